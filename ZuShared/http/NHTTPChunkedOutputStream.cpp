#include "ZuShared/http/NHTTPChunkedOutputStream.h"

#define kModule "NHTTPChunkedOutputStream"

NHTTPChunkedOutputStream::NHTTPChunkedOutputStream(NOutputStream* inner)
    : m_inner(inner)
{
}

NHTTPChunkedOutputStream::~NHTTPChunkedOutputStream() = default;

NResult NHTTPChunkedOutputStream::write(const void*, uint64_t)
{
    return NResult { kNResultFail };
}

void NHTTPChunkedOutputStream::close()
{
    NOutputStream::close();
    NMutexLocker locker(m_innerMutex);
    NSmartPtr<NOutputStream> inner = m_inner;
    locker.unlock();
    if (inner)
        inner->close();
}

NResult NHTTPChunkedOutputStream::writeAsync(NRunLoop*, const void*, uint64_t, NSmartPtr<NOutputStreamWriteCompletion>)
{
    return NResult { kNResultNotImplemented };
}

void NHTTPChunkedOutputStream::cancelAsyncWrite()
{
    NMutexLocker locker(m_innerMutex);
    NSmartPtr<NOutputStream> inner = m_inner;
    locker.unlock();
    if (MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(inner))
        writer->cancelAsyncWrite();
}
