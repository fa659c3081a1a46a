#include "ZuShared/system/NDirectoryEnumeratorPosix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NFileManagerPosix.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NDirectoryEnumeratorPosix"

NDirectoryEnumeratorPosix::NDirectoryEnumeratorPosix(NFileManager* fileManager)
    : m_fileManager(fileManager)
{
}

NDirectoryEnumeratorPosix::~NDirectoryEnumeratorPosix()
{
    if (m_directory && closedir(m_directory) != 0)
        NLog(kModule, this, 1, "closedir() error: %s.", NResultText(NResultFromLastErrno()));
}

NResult NDirectoryEnumeratorPosix::open(NString* path)
{
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    if (!bytes)
        return NResult { kNResultInvalidArguments };
    DIR* directory = opendir(bytes);
    if (!directory)
        return NResult { NResultFromLastErrno() };
    if (m_directory)
        closedir(m_directory);
    m_directory = directory;
    m_path = path;
    return NResult { kNResultOK };
}

void NDirectoryEnumeratorPosix::nextObject(NSmartPtr<NObject>& out)
{
    out = nullptr;
    m_currentName = nullptr;
    m_currentAttributes = nullptr;
    m_currentSize = -1;
    m_currentType = DT_UNKNOWN;
    if (!m_directory)
        return;
    while (dirent* entry = readdir(m_directory)) {
        // Skipped by name alone: a file system that reports no types would
        // otherwise let "." and ".." through.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        NSmartPtr<NString> name;
        NFileManagerPosix::stringFromFileSystemRepresentation(entry->d_name, strlen(entry->d_name), name);
        if (!name)
            continue;
        m_currentName = name;
        m_currentType = entry->d_type;
        out = name.get();
        return;
    }
}

void NDirectoryEnumeratorPosix::currentPath(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!m_path || !m_currentName)
        return;
    m_path->stringByAppendingPathComponent(m_currentName, out);
}

int64_t NDirectoryEnumeratorPosix::currentSize()
{
    if (m_currentSize >= 0)
        return m_currentSize;
    NSmartPtr<NString> path;
    currentPath(path);
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    struct stat status;
    if (!bytes || lstat(bytes, &status) != 0)
        return -1;
    m_currentSize = int64_t(status.st_size);
    return m_currentSize;
}

NString* NDirectoryEnumeratorPosix::fileTypeForEntryType(unsigned entryType)
{
    switch (entryType) {
    case DT_FIFO:
        return kNFileManagerFileTypeFIFO;
    case DT_CHR:
        return kNFileManagerFileTypeCharacterSpecial;
    case DT_DIR:
        return kNFileManagerFileTypeDirectory;
    case DT_BLK:
        return kNFileManagerFileTypeBlockSpecial;
    case DT_REG:
        return kNFileManagerFileTypeRegular;
    case DT_LNK:
        return kNFileManagerFileTypeSymbolicLink;
    case DT_SOCK:
        return kNFileManagerFileTypeSocket;
    default:
        return kNFileManagerFileTypeUnknown;
    }
}

NString* NDirectoryEnumeratorPosix::currentFileType()
{
    return fileTypeForEntryType(m_currentType);
}

void NDirectoryEnumeratorPosix::currentAttributes(NSmartPtr<NDictionary>& out)
{
    if (!m_currentAttributes && m_fileManager) {
        NSmartPtr<NString> path;
        currentPath(path);
        NSmartPtr<NMutableDictionary> attributes;
        if (path)
            m_fileManager->attributesOfItem(path, attributes, nullptr);
        m_currentAttributes = attributes.get();
    }
    out = m_currentAttributes;
}
