#include "ZuShared/stream/NDestStreamingBuffer.h"

#include <utility>
#include <vector>

#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NDestStreamingBuffer"

namespace {

// The buffer may end on its own writer thread (a write-error listener lets
// go of it). That thread cannot be joined from itself: it is left to end on
// its own and detach, which a thread nobody joins does.
void destJoinUnlessCurrent(NThread* thread)
{
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    if (current.get() != thread)
        thread->join();
}

} // namespace

NDestStreamingBuffer::NDestStreamingBuffer(NOutputStream* destination, uint64_t size)
    : m_destination(destination)
{
    NConditionInitMonotonic(&m_dataQueued);
    NConditionInitMonotonic(&m_spaceFreed);
    if (m_ring.resize(size).failed()) {
        NLog(kModule, this, 1, "cannot queue %llu bytes", (unsigned long long)size);
        m_writeState = kNResultOverflow;
        NOutputStream::close();
        return;
    }
    // The thread holds no reference: destruction closes the buffer and joins
    // it before any member goes away.
    NThread::create(NSelectorWithTarget::create(this, &NDestStreamingBuffer::writerLoop), "NDestStreamingBuffer",
        false, m_thread);
    m_thread->start();
}

NDestStreamingBuffer::~NDestStreamingBuffer()
{
    {
        NMutexLocker locker(m_bufferMutex);
        m_destroying = true;
    }
    close();
    // After a destination failure close() does nothing, but the writer
    // thread may still be on its way out: wait for it.
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_bufferMutex);
        thread = std::move(m_thread);
    }
    if (thread)
        destJoinUnlessCurrent(thread);
    pthread_cond_destroy(&m_dataQueued);
    pthread_cond_destroy(&m_spaceFreed);
}

void NDestStreamingBuffer::create(NOutputStream* destination, uint64_t size, NSmartPtr<NDestStreamingBuffer>& out)
{
    out = NMakeObject<NDestStreamingBuffer>(destination, size);
}

NResult NDestStreamingBuffer::write(const void* buffer, uint64_t length)
{
    if (length && !buffer)
        return NResult { kNResultInvalidArguments };
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    NMutexLocker locker(m_bufferMutex);
    while (length && m_writeState >= 0) {
        uint64_t n = m_ring.freeSpace();
        if (n > length)
            n = length;
        if (!n) {
            NConditionWaitSeconds(&m_spaceFreed, &m_bufferMutex.m_mutex, -1);
            continue;
        }
        // Fits, so the ring never grows here.
        NResult queued = m_ring.write(bytes, n);
        (void)queued;
        bytes += n;
        length -= n;
        pthread_cond_signal(&m_dataQueued);
    }
    if (m_writeState < 0)
        return NResult { m_writeState };
    return NResult { kNResultOK };
}

void NDestStreamingBuffer::writerLoop()
{
    NMutexLocker locker(m_bufferMutex);
    for (;;) {
        if (isClosed())
            return;
        uint64_t n = m_ring.contiguousReadable();
        // Queued bytes without a destination wait for setDestination().
        if (!n || !m_destination) {
            NConditionWaitSeconds(&m_dataQueued, &m_bufferMutex.m_mutex, -1);
            continue;
        }
        NSmartPtr<NOutputStream> destination = m_destination;
        const uint8_t* piece = m_ring.readPointer();
        // Writers keep queueing behind this piece while the destination
        // blocks; the piece itself is not touched until it is consumed.
        locker.unlock();
        NResult result = destination->write(piece, n);
        destination = nullptr; // a replaced destination may end here, outside the mutex
        locker.relock();
        if (result.failed()) {
            destinationFailed(result.m_code, locker);
            return;
        }
        m_ring.consume(n);
        if (m_ring.freeSpace())
            pthread_cond_broadcast(&m_spaceFreed);
    }
}

void NDestStreamingBuffer::destinationFailed(int32_t code, NMutexLocker& locker)
{
    // Declared first so that it is let go of last: this may be the last
    // reference, and nothing after it touches the buffer.
    NSmartPtr<NDestStreamingBuffer> protectedThis;
    std::vector<NSmartPtr<NDestStreamingBufferErrorCallback>> listeners;
    // A failure caused by close() (which closes the destination) is no news.
    bool report = !isClosed();
    if (report) {
        NLog(kModule, this, 2, "destination failed with %d", int(code));
        m_writeState = code;
        NOutputStream::close();
        // A buffer whose count has reached zero is being destroyed and must
        // not be retained again; the owner may let go of it at any moment, so
        // the check and the retain are one step.
        if (!m_destroying && retainUnlessReleased()) {
            protectedThis = NSmartPtr<NDestStreamingBuffer>::adopt(this);
            listeners.reserve(m_writeErrorListeners.count());
            for (uint64_t i = 0; i < m_writeErrorListeners.count(); ++i) {
                NDestStreamingBufferErrorCallback* listener = m_writeErrorListeners.at(i);
                // A target being destroyed is not revived for a call.
                if (listener->retainTargetUnlessReleased())
                    listeners.emplace_back(listener);
            }
        }
    }
    pthread_cond_broadcast(&m_spaceFreed);
    pthread_cond_broadcast(&m_dataQueued);
    // Listeners may call back into the buffer (close, write, remove
    // themselves), so they run without its mutex.
    locker.unlock();
    for (const NSmartPtr<NDestStreamingBufferErrorCallback>& listener : listeners) {
        listener->invoke(this, code);
        listener->releaseTarget();
    }
}

void NDestStreamingBuffer::close()
{
    NSmartPtr<NThread> thread;
    NSmartPtr<NOutputStream> destination;
    {
        NMutexLocker locker(m_bufferMutex);
        if (isClosed())
            return;
        NOutputStream::close();
        m_writeState = kNResultCancelled;
        destination = m_destination;
        if (destination)
            destination->close();
        pthread_cond_broadcast(&m_dataQueued);
        pthread_cond_broadcast(&m_spaceFreed);
        thread = m_thread;
        if (thread)
            thread->cancel();
    }
    if (thread)
        destJoinUnlessCurrent(thread);
    NMutexLocker locker(m_bufferMutex);
    if (m_thread == thread)
        m_thread = nullptr;
}

uint64_t NDestStreamingBuffer::freeSpace()
{
    NMutexLocker locker(m_bufferMutex);
    return m_ring.freeSpace();
}

uint64_t NDestStreamingBuffer::capacity()
{
    NMutexLocker locker(m_bufferMutex);
    return m_ring.capacity();
}

NResult NDestStreamingBuffer::flush()
{
    NMutexLocker locker(m_bufferMutex);
    while (!isClosed() && m_ring.size())
        NConditionWaitSeconds(&m_spaceFreed, &m_bufferMutex.m_mutex, -1);
    return NResult { kNResultOK };
}

NResult NDestStreamingBuffer::waitForSpace(uint64_t n, double timeoutSeconds)
{
    NMutexLocker locker(m_bufferMutex);
    if (m_writeState < 0)
        return NResult { m_writeState };
    if (m_ring.freeSpace() >= n)
        return NResult { kNResultOK };
    if (timeoutSeconds > 0)
        NConditionWaitSeconds(&m_spaceFreed, &m_bufferMutex.m_mutex, timeoutSeconds);
    // A failure during the wait is answered with its own code (-3 after
    // close).
    if (m_writeState < 0)
        return NResult { m_writeState };
    if (m_ring.freeSpace() >= n)
        return NResult { kNResultOK };
    return NResult { kNResultSocketInProgress };
}

void NDestStreamingBuffer::setDestination(NOutputStream* destination)
{
    NSmartPtr<NOutputStream> previous;
    NMutexLocker locker(m_bufferMutex);
    previous = std::move(m_destination);
    m_destination = destination;
    pthread_cond_signal(&m_dataQueued);
    locker.unlock();
}

uint32_t NDestStreamingBuffer::fillPercent()
{
    NMutexLocker locker(m_bufferMutex);
    if (!m_ring.capacity())
        return 0;
    return uint32_t(m_ring.size() * 100 / m_ring.capacity());
}

void NDestStreamingBuffer::addWriteErrorListener(NSmartPtr<NDestStreamingBufferErrorCallback> callback)
{
    NMutexLocker locker(m_bufferMutex);
    m_writeErrorListeners.add(std::move(callback));
}

void NDestStreamingBuffer::removeWriteErrorListeners(const void* target)
{
    NMutexLocker locker(m_bufferMutex);
    m_writeErrorListeners.removeTarget(target);
}
