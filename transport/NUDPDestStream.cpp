#include "transport/NUDPDestStream.h"

#include <algorithm>

#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NUDPDestStream"

NUDPWakeSignal::NUDPWakeSignal()
    : m_condition(NMakeObject<NCondition>())
{
}

void NUDPWakeSignal::raise()
{
    {
        NMutexLocker locker(m_lock);
        m_pending = true;
    }
    // Signalled with m_lock held, the sleeper would wake only to wait for
    // it. A sleeper that looked at the flag before it was set is waiting
    // already, and this signal reaches it.
    m_condition->signal();
}

void NUDPWakeSignal::wait(NMutexInlineRec& mutex, double seconds)
{
    m_lock.lock();
    if (!m_pending) {
        // A raise from here on finds the flag under m_lock, which the wait
        // releases only while it sleeps: it cannot slip in unseen.
        mutex.unlock();
        (void)m_condition->waitWithTimeout(m_lock, seconds);
        m_pending = false;
        m_lock.unlock();
        mutex.lock();
        return;
    }
    m_pending = false;
    m_lock.unlock();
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
    bool wasEmpty = m_buffer.size() == 0;
    NResult result = m_buffer.write(buffer, length);
    if (result.failed()) {
        NLog(kModule, this, 1, "channel %d cannot buffer %llu more bytes", int(m_channel),
            (unsigned long long)length);
        return result;
    }
    addBytesWritten(length);
    // Only bytes into an empty stream are news to the sender: while bytes
    // wait, it is either taking them or held back by a window that only an
    // acknowledgement (or its own timers) can open, and waking it for each
    // write would cost it a turn per write for nothing.
    if (m_senderWake && wasEmpty)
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
    if (m_buffer.size() > limit && !isClosed() && timeoutMicroseconds > 0 && m_writeCondition) {
        ++m_belowWaiters;
        m_belowMark = std::max(m_belowMark, limit);
        (void)m_writeCondition->waitWithTimeout(m_streamMutex, double(timeoutMicroseconds) / 1e6);
        if (--m_belowWaiters == 0)
            m_belowMark = 0;
    }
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
    uint8_t* const buffers[1] = { static_cast<uint8_t*>(buffer) };
    uint32_t length = 0;
    return takePackets(buffers, &length, 1, maximum) ? length : 0;
}

uint64_t NUDPDestStream::takePackets(uint8_t* const* buffers, uint32_t* lengths, uint64_t count, uint64_t maximum)
{
    NMutexLocker locker(m_streamMutex);
    bool wasFull = m_buffer.freeSpace() == 0;
    uint64_t filled = 0;
    while (filled < count) {
        uint64_t taken = m_buffer.read(buffers[filled], maximum);
        if (!taken)
            break;
        lengths[filled++] = uint32_t(taken);
        if (taken < maximum)
            break;
    }
    bool letsOn = wasFull || (m_belowWaiters && m_buffer.size() <= m_belowMark);
    NSmartPtr<NCondition> condition = filled && letsOn ? m_writeCondition : nullptr;
    locker.unlock();
    // After the unlock, or a woken writer would wait for the mutex first.
    if (condition)
        condition->broadcast();
    return filled;
}

void NUDPDestStream::peek(int32_t* priority, uint64_t* buffered)
{
    NMutexLocker locker(m_streamMutex);
    *priority = m_priority;
    *buffered = m_buffer.size();
}
