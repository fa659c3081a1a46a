#include "ZuShared/stream/NFileOutputStream.h"

#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/text/NString.h"

NFileOutputStream::NFileOutputStream() = default;

NFileOutputStream::~NFileOutputStream() = default;

void NFileOutputStream::withFileHandle(NFileHandle* handle, NSmartPtr<NFileOutputStream>& out)
{
    out = nullptr;
    if (!handle)
        return;
    NSmartPtr<NFileOutputStream> stream = NMakeObject<NFileOutputStream>();
    (void)stream->setFileHandle(handle);
    out = stream;
}

void NFileOutputStream::withPath(NString* path, NSmartPtr<NFileOutputStream>& out)
{
    out = nullptr;
    (void)open(path, out);
}

void NFileOutputStream::create(NSmartPtr<NFileOutputStream>& out)
{
    out = NMakeObject<NFileOutputStream>();
}

NResult NFileOutputStream::open(NString* path, NSmartPtr<NFileOutputStream>& out)
{
    NSmartPtr<NFileOutputStream> stream = NMakeObject<NFileOutputStream>();
    NResult result = stream->openPath(path);
    if (result.m_code == 0)
        out = stream;
    return result;
}

void NFileOutputStream::standardOutput(NSmartPtr<NFileOutputStream>& out)
{
    NSmartPtr<NFileHandle> handle;
    NFileHandle::standardOutput(handle);
    withFileHandle(handle, out);
}

NResult NFileOutputStream::setFileHandle(NFileHandle* handle)
{
    NMutexLocker locker(m_handleMutex);
    m_handle = handle;
    return NResult { handle ? kNResultOK : kNResultFail };
}

NResult NFileOutputStream::openPath(NString* path)
{
    NSmartPtr<NFileHandle> handle;
    NFileHandle::handleForWriting(path, handle);
    if (!handle)
        return NResult { kNResultFail };
    return setFileHandle(handle);
}

void NFileOutputStream::fileHandle(NSmartPtr<NFileHandle>& out)
{
    NMutexLocker locker(m_handleMutex);
    out = m_handle;
}

NResult NFileOutputStream::write(const void* buffer, uint64_t length)
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle)
        return NResult { kNResultNotReady };
    uint64_t count = 0;
    NResult result = handle->write(buffer, length, &count);
    if (result.m_code != 0)
        return result;
    return NResult { count == length ? kNResultOK : kNResultEOF };
}

NResult NFileOutputStream::sync()
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle)
        return NResult { kNResultNotReady };
    return handle->sync();
}

NResult NFileOutputStream::flush()
{
    return sync();
}

NResult NFileOutputStream::seek(int64_t position)
{
    if (position < 0)
        return NResult { kNResultFail };
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    if (!handle)
        return NResult { kNResultFail };
    return handle->seek(position);
}

int64_t NFileOutputStream::tell()
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    return handle ? handle->offset() : -1;
}

int64_t NFileOutputStream::seekToEnd()
{
    NSmartPtr<NFileHandle> handle;
    fileHandle(handle);
    return handle ? handle->seekToEnd() : -1;
}
