#pragma once

#include <dirent.h>

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/NDirectoryEnumerator.h"

class NDictionary;
class NFileManager;
class NString;

// The directory enumerator on opendir/readdir. Entries come in the order the
// directory hands them out; "." and ".." never appear, other names starting
// with a dot do. The type of an entry is what the directory reports, without
// a system call; size and attributes are looked up once per entry, when
// first asked for.
class NDirectoryEnumeratorPosix : public NDirectoryEnumerator {
    N_CLASS(NDirectoryEnumeratorPosix, NDirectoryEnumerator)
public:
    // Made by the file manager, which it keeps for the attributes.
    explicit NDirectoryEnumeratorPosix(NFileManager* fileManager);
    ~NDirectoryEnumeratorPosix() override;

    // 0, or opendir's code (-5 for a null or unnameable path).
    NResult open(NString* path);

    // The next name, retained, or null at the end (and after it).
    void nextObject(NSmartPtr<NObject>& out) override;
    int64_t currentSize() override;
    NString* currentFileType() override;
    void currentAttributes(NSmartPtr<NDictionary>& out) override;

    // The kNFileManagerFileType... value of a directory entry's type byte.
    static NString* fileTypeForEntryType(unsigned entryType);

private:
    void currentPath(NSmartPtr<NString>& out);

    NSmartPtr<NString> m_path;
    NSmartPtr<NFileManager> m_fileManager;
    DIR* m_directory = nullptr;
    unsigned m_currentType = DT_UNKNOWN;
    NSmartPtr<NString> m_currentName;
    NSmartPtr<NDictionary> m_currentAttributes;
    int64_t m_currentSize = -1;
};
