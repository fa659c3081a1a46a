#include "ZuShared/stream/NFileInputStream.h"

#include <cstdint>

#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/text/NString.h"

NFileInputStream::NFileInputStream() = default;

NFileInputStream::~NFileInputStream() = default;

void NFileInputStream::withFileHandle(NFileHandle* handle, NSmartPtr<NFileInputStream>& out)
{
    out = nullptr;
    if (!handle)
        return;
    NSmartPtr<NFileInputStream> stream = NMakeObject<NFileInputStream>();
    (void)stream->setFileHandle(handle);
    out = stream;
}

void NFileInputStream::withPath(NString* path, NSmartPtr<NFileInputStream>& out)
{
    NSmartPtr<NFileHandle> handle;
    NFileHandle::handleForReading(path, handle);
    withFileHandle(handle, out);
}

void NFileInputStream::create(NSmartPtr<NFileInputStream>& out)
{
    out = NMakeObject<NFileInputStream>();
}

void NFileInputStream::createWithPath(NString* path, NSmartPtr<NFileInputStream>& out)
{
    out = nullptr;
    (void)open(path, out);
}

NResult NFileInputStream::open(NString* path, NSmartPtr<NFileInputStream>& out)
{
    NSmartPtr<NFileInputStream> stream = NMakeObject<NFileInputStream>();
    NResult result = stream->openPath(path);
    if (result.m_code == 0)
        out = stream;
    return result;
}

NResult NFileInputStream::setFileHandle(NFileHandle* handle)
{
    NMutexLocker locker(m_handleMutex);
    m_handle = handle;
    return NResult { handle ? kNResultOK : kNResultFail };
}

NResult NFileInputStream::openPath(NString* path)
{
    NSmartPtr<NFileHandle> handle;
    NFileHandle::handleForReading(path, handle);
    if (!handle)
        return NResult { kNResultFail };
    return setFileHandle(handle);
}

void NFileInputStream::fileHandle(NSmartPtr<NFileHandle>& out)
{
    NMutexLocker locker(m_handleMutex);
    out = m_handle;
}

NResult NFileInputStream::wait(double seconds)
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle)
        return NResult { kNResultNotReady };
    return handle->waitForData(seconds);
}

NResult NFileInputStream::read(void* buffer, uint64_t length, uint64_t* got)
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle) {
        if (got)
            *got = 0;
        return NResult { kNResultNotReady };
    }
    return handle->read(buffer, length, got);
}

void NFileInputStream::close()
{
    NInputStream::close();
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (handle)
        (void)handle->close();
}

void NFileInputStream::runLoopSource(NSmartPtr<MRunLoopSource>& out)
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    out = NCast<MRunLoopSource>(handle.get());
}

NResult NFileInputStream::seek(uint64_t position)
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle || position > uint64_t(INT64_MAX))
        return NResult { kNResultFail };
    return handle->seek(int64_t(position));
}

uint64_t NFileInputStream::tell()
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    return handle ? uint64_t(handle->offset()) : UINT64_MAX;
}

uint64_t NFileInputStream::seekToEnd()
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    return handle ? uint64_t(handle->seekToEnd()) : UINT64_MAX;
}
