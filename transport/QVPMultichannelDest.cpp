#include "transport/QVPMultichannelDest.h"

#include "ZuShared/system/NLog.h"
#include "transport/QVPMultichannelWriter.h"

#define kModule "QVPMultichannelDest"

QVPMultichannelDest::QVPMultichannelDest(QVPMultichannelWriter* writer, int64_t channel, uint64_t bufferSize)
    : m_writer(writer)
    , m_channel(channel)
    , m_buffer(bufferSize)
{
    NConditionInitMonotonic(&m_taken);
}

QVPMultichannelDest::~QVPMultichannelDest()
{
    pthread_cond_destroy(&m_taken);
}

NResult QVPMultichannelDest::write(const void* buffer, uint64_t length)
{
    return append(m_buffer, buffer, length);
}

NResult QVPMultichannelDest::writePreRaw(const void* buffer, uint64_t length)
{
    return append(m_preBuffer, buffer, length);
}

NResult QVPMultichannelDest::append(NRingBuffer& buffer, const void* bytes, uint64_t length)
{
    if (length && !bytes)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<QVPMultichannelWriter> writer;
    {
        NMutexLocker locker(m_mutex);
        if (m_closed)
            return NResult { kNResultCancelled };
        if (!length)
            return NResult { kNResultOK };
        NResult result = buffer.write(bytes, length);
        if (result.failed()) {
            NLog(kModule, this, 1, "channel %lld cannot buffer %llu more bytes", (long long)m_channel,
                (unsigned long long)length);
            return result;
        }
        addBytesWritten(length);
        // A writer on its way out (its count already at zero) has closed or
        // is closing this stream; nothing is left to wake.
        if (m_writer && m_writer->retainUnlessReleased())
            writer = NSmartPtr<QVPMultichannelWriter>::adopt(m_writer);
    }
    // Without the stream's mutex: the writer takes its own first, then ours.
    if (writer)
        writer->wake();
    return NResult { kNResultOK };
}

void QVPMultichannelDest::close()
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return;
    NOutputStream::close();
    m_writer = nullptr;
    pthread_cond_broadcast(&m_taken);
}

void QVPMultichannelDest::setPriority(int32_t priority)
{
    NMutexLocker locker(m_mutex);
    m_priority = priority;
}

int32_t QVPMultichannelDest::priority()
{
    NMutexLocker locker(m_mutex);
    return m_priority;
}

uint64_t QVPMultichannelDest::bufferedBytes()
{
    NMutexLocker locker(m_mutex);
    return m_buffer.size() + m_preBuffer.size();
}

NResult QVPMultichannelDest::waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds)
{
    NMutexLocker locker(m_mutex);
    if (m_closed)
        return NResult { kNResultCancelled };
    if (m_buffer.size() <= limit)
        return NResult { kNResultOK };
    if (timeoutMicroseconds != 0)
        NConditionWaitSeconds(&m_taken, &m_mutex.m_mutex, double(timeoutMicroseconds) / 1e6);
    if (m_closed)
        return NResult { kNResultCancelled };
    if (m_buffer.size() <= limit)
        return NResult { kNResultOK };
    return NResult { kNResultSocketInProgress };
}

uint64_t QVPMultichannelDest::takeData(uint8_t* destination, uint64_t size)
{
    NMutexLocker locker(m_mutex);
    uint64_t n = m_buffer.read(destination, size);
    if (n)
        pthread_cond_broadcast(&m_taken);
    return n;
}

uint64_t QVPMultichannelDest::takePreRaw(uint8_t* destination, uint64_t size)
{
    NMutexLocker locker(m_mutex);
    uint64_t n = m_preBuffer.read(destination, size);
    if (n)
        pthread_cond_broadcast(&m_taken);
    return n;
}

bool QVPMultichannelDest::hasData()
{
    NMutexLocker locker(m_mutex);
    return m_buffer.size() != 0;
}

bool QVPMultichannelDest::hasPreRaw()
{
    NMutexLocker locker(m_mutex);
    return m_preBuffer.size() != 0;
}
