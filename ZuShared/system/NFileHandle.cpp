#include "ZuShared/system/NFileHandle.h"

#include <fcntl.h>

#include <cstdint>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NFileHandlePosix.h"
#include "ZuShared/text/NString.h"

namespace {

// One read of readToEnd is capped at the largest signed 32-bit count.
constexpr int64_t kFileHandleLargestRead = 2147483647;
// Whole-file reads grow the data by this much per read.
constexpr uint64_t kFileHandleReadStep = 2048;

NResult fileHandleOpen(NString* path, int flags, NSmartPtr<NFileHandle>& out)
{
    NSmartPtr<NFileHandlePosix> handle = NMakeObject<NFileHandlePosix>();
    NResult result = handle->openPath(path, flags);
    if (result.m_code != 0)
        return result;
    out = handle.get();
    return NResult { kNResultOK };
}

void fileHandleStandard(int descriptor, NSmartPtr<NFileHandle>& out)
{
    NFileHandle::withFileDescriptor(descriptor, false, out);
}

} // namespace

void NFileHandle::handleForReading(NString* path, NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    (void)fileHandleOpen(path, O_RDONLY, out);
}

void NFileHandle::handleForWriting(NString* path, NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    (void)fileHandleOpen(path, O_WRONLY | O_CREAT | O_TRUNC, out);
}

void NFileHandle::handleForAppending(NString* path, NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    (void)fileHandleOpen(path, O_WRONLY | O_APPEND, out);
}

NResult NFileHandle::openForReading(NString* path, NSmartPtr<NFileHandle>& out)
{
    return fileHandleOpen(path, O_RDONLY, out);
}

NResult NFileHandle::openForWriting(NString* path, NSmartPtr<NFileHandle>& out)
{
    return fileHandleOpen(path, O_WRONLY | O_CREAT | O_TRUNC, out);
}

NResult NFileHandle::openForAppending(NString* path, NSmartPtr<NFileHandle>& out)
{
    return fileHandleOpen(path, O_WRONLY | O_APPEND, out);
}

void NFileHandle::withFileDescriptor(int descriptor, bool owns, NSmartPtr<NFileHandle>& out)
{
    NSmartPtr<NFileHandlePosix> handle = NMakeObject<NFileHandlePosix>();
    (void)handle->setDescriptor(descriptor, owns);
    out = handle.get();
}

NResult NFileHandle::openWithFileDescriptor(int descriptor, NSmartPtr<NFileHandle>& out, bool owns)
{
    withFileDescriptor(descriptor, owns, out);
    return NResult { kNResultOK };
}

void NFileHandle::standardInput(NSmartPtr<NFileHandle>& out)
{
    fileHandleStandard(0, out);
}

void NFileHandle::standardOutput(NSmartPtr<NFileHandle>& out)
{
    fileHandleStandard(1, out);
}

void NFileHandle::standardError(NSmartPtr<NFileHandle>& out)
{
    fileHandleStandard(2, out);
}

void NFileHandle::readToEnd(NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    int64_t start = offset();
    if (start < 0)
        return;
    int64_t end = seekToEnd();
    if (end < 0)
        return;
    if (seek(start).m_code != 0)
        return;
    // Positioned past the end: nothing to read, as at the end itself.
    if (end <= start)
        return;
    int64_t wanted = end - start;
    if (wanted > kFileHandleLargestRead)
        wanted = kFileHandleLargestRead;
    NSmartPtr<NMutableData> data = NMakeObject<NMutableData>(uint64_t(wanted), NDataSize::ZeroFill);
    uint64_t count = 0;
    if (read(data->mutableBytes(), uint64_t(wanted), &count).m_code != 0)
        return;
    data->setLength(count);
    out = data;
}

// The whole-file readers live here because they open the file through the
// handle; their classes are below this one.

void NData::withContentsOfFile(NString* path, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    NSmartPtr<NFileHandle> handle;
    if (NFileHandle::openForReading(path, handle).m_code != 0)
        return;
    NSmartPtr<NMutableData> data = NMakeObject<NMutableData>();
    for (;;) {
        uint64_t oldLength = data->length();
        data->setLength(oldLength + kFileHandleReadStep);
        uint64_t count = 0;
        NResult result = handle->read(data->mutableBytes() + oldLength, kFileHandleReadStep, &count);
        if (result.m_code == kNResultEOF) {
            data->setLength(oldLength);
            break;
        }
        if (result.m_code != 0)
            return;
        data->setLength(oldLength + count);
    }
    out = data;
}

void NString::withContentsOfFile(NString* path, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NMutableData> data;
    NData::withContentsOfFile(path, data);
    withData(data, encoding, out);
}
