#include "transport/NUDPDestStream.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NUDPDestStream"

NUDPWakeSignal::NUDPWakeSignal()
    : m_condition(NMakeObject<NCondition>())
{
}

void NUDPWakeSignal::raise()
{
    m_pending.store(true, std::memory_order_release);
    m_condition->signal();
}

void NUDPWakeSignal::wait(NMutexInlineRec& mutex, double seconds)
{
    if (m_pending.exchange(false, std::memory_order_acq_rel))
        return;
    (void)m_condition->waitWithTimeout(mutex, seconds);
    m_pending.store(false, std::memory_order_release);
}

NUDPDestStream::NUDPDestStream(NUDPWakeSignal* senderWake, NCondition* writeCondition, uint8_t channel,
    uint64_t capacity)
    : m_buffer(capacity)
    , m_senderWake(senderWake)
    , m_writeCondition(writeCondition)
    , m_channel(channel)
{
}

NUDPDestStream::~NUDPDestStream() = default;

NResult NUDPDestStream::write(const void* buffer, uint64_t length)
{
    if (length && !buffer)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_streamMutex);
    if (isClosed())
        return NResult { kNResultCancelled };
    if (!length)
        return NResult { kNResultOK };
    NResult result = m_buffer.write(buffer, length);
    if (result.failed()) {
        NLog(kModule, this, 1, "channel %d cannot buffer %llu more bytes", int(m_channel),
            (unsigned long long)length);
        return result;
    }
    addBytesWritten(length);
    if (m_senderWake)
        m_senderWake->raise();
    return NResult { kNResultOK };
}

void NUDPDestStream::close()
{
    NMutexLocker locker(m_streamMutex);
    m_senderWake = nullptr;
    NOutputStream::close();
    if (m_writeCondition)
        m_writeCondition->broadcast();
}

NResult NUDPDestStream::flush()
{
    for (;;) {
        {
            NMutexLocker locker(m_streamMutex);
            if (m_buffer.size() == 0)
                return NResult { kNResultOK };
            if (isClosed())
                return NResult { kNResultCancelled };
        }
        NThread::sleep(0.01);
    }
}

void NUDPDestStream::setPriority(int32_t priority)
{
    NMutexLocker locker(m_streamMutex);
    m_priority = priority;
}

int32_t NUDPDestStream::priority()
{
    NMutexLocker locker(m_streamMutex);
    return m_priority;
}

uint64_t NUDPDestStream::bufferedBytes()
{
    NMutexLocker locker(m_streamMutex);
    return m_buffer.size();
}

NResult NUDPDestStream::waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds)
{
    NMutexLocker locker(m_streamMutex);
    if (m_buffer.size() > limit && !isClosed() && timeoutMicroseconds > 0 && m_writeCondition)
        (void)m_writeCondition->waitWithTimeout(m_streamMutex, double(timeoutMicroseconds) / 1e6);
    if (isClosed())
        return NResult { kNResultCancelled };
    if (m_buffer.size() > limit)
        return NResult { kNResultSocketInProgress };
    return NResult { kNResultOK };
}

NResult NUDPDestStream::hasFreeSpace()
{
    NMutexLocker locker(m_streamMutex);
    return NResult { m_buffer.freeSpace() ? kNResultOK : kNResultSocketInProgress };
}

uint64_t NUDPDestStream::take(void* buffer, uint64_t maximum)
{
    NMutexLocker locker(m_streamMutex);
    uint64_t count = m_buffer.read(buffer, maximum);
    if (count && m_writeCondition)
        m_writeCondition->broadcast();
    return count;
}
