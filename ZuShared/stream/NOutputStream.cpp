#include "ZuShared/stream/NOutputStream.h"

NOutputStream::~NOutputStream() = default;

void NOutputStream::close()
{
    NMutexLocker locker(m_mutex);
    m_closed = true;
}

void NOutputStream::setTimeout(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_timeout = seconds;
}

uint64_t NOutputStream::totalBytesWritten()
{
    NMutexLocker locker(m_mutex);
    return m_bytesWritten;
}

bool NOutputStream::isClosed()
{
    NMutexLocker locker(m_mutex);
    return m_closed;
}

double NOutputStream::timeout()
{
    NMutexLocker locker(m_mutex);
    return m_timeout;
}

void NOutputStream::addBytesWritten(uint64_t count)
{
    NMutexLocker locker(m_mutex);
    m_bytesWritten += count;
}
