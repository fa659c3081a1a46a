#include "ZuShared/system/NFileManager.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NDirectoryEnumerator.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLog.h"

#define kModule "FileManagerPosix"

namespace {

// Files above this size are not read whole: the data would pass 2 GiB.
constexpr int64_t kFileManagerLargestFile = 2147483646;

} // namespace

void NFileManager::sharedInstance(NSmartPtr<NFileManager>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NFileManager::contentsAtPath(NString* path, NSmartPtr<NData>& out)
{
    NSmartPtr<NMutableData> data;
    NResult result = readFile(path, data);
    out = result.m_code < 0 ? nullptr : data.get();
}

NResult NFileManager::readFile(NString* path, NSmartPtr<NMutableData>& out)
{
    NSmartPtr<NFileHandle> handle;
    NResult result = NFileHandle::openForReading(path, handle);
    if (result.m_code != 0)
        return result;
    int64_t size = handle->seekToEnd();
    if (size < 0 || size > kFileManagerLargestFile)
        return NResult { kNResultFileTooLarge };
    NSmartPtr<NMutableData> data = NMakeObject<NMutableData>(uint64_t(size), NDataSize::ZeroFill);
    out = data;
    if (size == 0)
        return NResult { kNResultOK };
    result = handle->seek(0);
    if (result.m_code != 0)
        return result;
    // The system hands out a large file in several reads (Linux stops one
    // read just below 2 GiB), so read on until the size is reached or the
    // file ends early.
    uint64_t total = 0;
    while (total < uint64_t(size)) {
        uint64_t count = 0;
        result = handle->read(data->mutableBytes() + total, uint64_t(size) - total, &count);
        if (result.m_code == kNResultEOF)
            break;
        if (result.m_code != 0)
            return result;
        total += count;
    }
    if (total < uint64_t(size)) {
        NLog(kModule, nullptr, 3, "file read less bytes %lld than requested %lld", (long long)total,
            (long long)size);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

NResult NFileManager::writeFile(NString* path, NData* data)
{
    if (!data)
        return NResult { kNResultFail };
    NSmartPtr<NFileHandle> handle;
    NFileHandle::handleForWriting(path, handle);
    if (!handle)
        return NResult { kNResultFail };
    // A write to a regular file is short only when the system stops it (a
    // size limit, a full disk): go on until every byte is written or a write
    // makes no progress.
    const uint8_t* bytes = data->bytes();
    uint64_t remaining = data->length();
    while (remaining > 0) {
        uint64_t count = 0;
        if (handle->write(bytes, remaining, &count).m_code != 0 || count == 0)
            return NResult { kNResultFail };
        bytes += count;
        remaining -= count;
    }
    return NResult { kNResultOK };
}

bool NFileManager::fileExists(NString* path, bool* isDirectory)
{
    return itemExists(path, true, isDirectory);
}

bool NFileManager::isSymbolicLink(NString* path)
{
    return false;
}

NResult NFileManager::setAttributesOfItemAtPath(NDictionary* attributes, NString* path)
{
    return NResult { kNResultFail };
}

void NFileManager::enumeratorAtPath(NString* path, NSmartPtr<NDirectoryEnumerator>& out)
{
    NSmartPtr<NDirectoryEnumerator> enumerator;
    NResult result = createEnumerator(path, enumerator);
    out = result.m_code == 0 ? enumerator.get() : nullptr;
}

NResult NFileManager::copyItem(NString* sourcePath, NString* destinationPath)
{
    return NResult { kNResultFail };
}

NResult NFileManager::moveItem(NString* sourcePath, NString* destinationPath)
{
    return NResult { kNResultFail };
}

NResult NFileManager::createSymbolicLink(NString* linkPath, NString* destinationPath)
{
    return NResult { kNResultFail };
}

NResult NFileManager::destinationOfSymbolicLink(NString* path, NSmartPtr<NString>& out)
{
    return NResult { kNResultNotImplemented };
}

NResult NFileManager::unlockItem(NString* path)
{
    return NResult { kNResultFail };
}

NResult NFileManager::openFileForReading(NString* path, NSmartPtr<NFileHandle>& out)
{
    return NFileHandle::openForReading(path, out);
}

NResult NFileManager::openFileForWriting(NString* path, NSmartPtr<NFileHandle>& out)
{
    return NFileHandle::openForWriting(path, out);
}

NResult NFileManager::openFileForAppending(NString* path, NSmartPtr<NFileHandle>& out)
{
    return NFileHandle::openForAppending(path, out);
}

NResult NFileManager::startAccessingBookmark(NData* bookmark, NSmartPtr<NString>& path)
{
    return NResult { kNResultFail };
}

NResult NFileManager::stopAccessingBookmark(NData* bookmark)
{
    return NResult { kNResultFail };
}

NResult NFileManager::resolveBookmark(NData* bookmark, NSmartPtr<NString>& path)
{
    return NResult { kNResultFail };
}

NResult NFileManager::sandboxBookmarkDataForPath(NString* path, NSmartPtr<NData>& out)
{
    return NResult { kNResultFail };
}
