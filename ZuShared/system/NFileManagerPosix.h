#pragma once

#include <cstdint>

#include "ZuShared/system/NFileManager.h"

// The file manager on POSIX calls, registered under "NFileManager".
//
// What this system records differs from the Mac's, so some attributes are
// mapped:
//   - creation date: the birth time (statx) where the file system keeps one;
//     elsewhere the earlier of the modification and status-change times,
//     the closest the system knows to when the content came to be. It
//     cannot be set.
//   - attribute modification date: the status-change time; it cannot be
//     set (the system moves it on every change).
//   - hidden: a name that starts with "." (other than "." and ".."). It
//     follows the name, so setting it to another value is logged and
//     ignored rather than renaming the item.
//   - extended attributes: a name given to setAttributesOfItemAtPath is
//     stored as "user." followed by the name, the namespace unprivileged
//     processes may write, whatever the name already starts with; so "a.b"
//     is stored as "user.a.b" and reads back under that name.
//   - Finder information and the text-encoding hint do not exist here: the
//     keys are left out.
//   - the lock flag does not exist: unlockItem succeeds when the item is
//     there.
//   - bookmarks: a short tag followed by the item's absolute path; starting
//     and stopping access succeed while the item can be found there.
class NFileManagerPosix : public NFileManager {
    N_CLASS(NFileManagerPosix, NFileManager)
public:
    // A file name as the file system stores it: UTF-8, where bytes that are
    // not UTF-8 become lone surrogates and convert back to the same bytes.
    static void stringFromFileSystemRepresentation(const char* bytes, uint64_t length, NSmartPtr<NString>& out);

    NResult createDirectory(NString* path, bool withIntermediates, NDictionary* attributes) override;
    bool itemExists(NString* path, bool followLinks, bool* isDirectory) override;
    bool isSymbolicLink(NString* path) override;
    void attributesOfItem(NString* path, NSmartPtr<NMutableDictionary>& out, NSmartPtr<NError>* outError) override;
    NResult setAttributesOfItemAtPath(NDictionary* attributes, NString* path) override;
    NResult removeItem(NString* path) override;
    void contentsOfDirectory(NString* path, NSmartPtr<NMutableArray>& out, NSmartPtr<NError>* outError) override;
    NResult createEnumerator(NString* path, NSmartPtr<NDirectoryEnumerator>& out) override;
    NResult copyItem(NString* sourcePath, NString* destinationPath) override;
    NResult moveItem(NString* sourcePath, NString* destinationPath) override;
    NResult createSymbolicLink(NString* linkPath, NString* destinationPath) override;
    NResult destinationOfSymbolicLink(NString* path, NSmartPtr<NString>& out) override;
    NResult unlockItem(NString* path) override;
    NResult startAccessingBookmark(NData* bookmark, NSmartPtr<NString>& path) override;
    NResult stopAccessingBookmark(NData* bookmark) override;
    NResult resolveBookmark(NData* bookmark, NSmartPtr<NString>& path) override;
    NResult sandboxBookmarkDataForPath(NString* path, NSmartPtr<NData>& out) override;

private:
    NResult removeTree(const char* path);
    NResult applyAttribute(NString* key, NObject* value, const char* path, NResult& answer);
};
