#include "ZuShared/stream/NStreamingBuffer.h"

#include <cstring>
#include <utility>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"

#define kModule "NStreamingBuffer"

namespace {

constexpr uint64_t kStreamingBufferChunk = 8192;
// How long the reader thread rests when the source has nothing, and how
// long a waiting reader waits for it at most before looking again.
constexpr double kStreamingBufferPoll = 0.01;

double streamingBufferNow()
{
    return double(NTime::now()) / 1e6;
}

} // namespace

NStreamingBuffer::NStreamingBuffer(NInputStream* source, uint64_t size)
    : m_source(source)
{
    NConditionInitMonotonic(&m_changed);
    if (!m_source || m_ring.resize(size).failed()) {
        NLog(kModule, this, 1, "cannot prefetch %llu bytes", (unsigned long long)size);
        m_ended = true;
        NInputStream::close();
        return;
    }
    // The thread holds no reference: close() joins it, and destruction
    // closes first.
    NThread::create(NSelectorWithTarget::create(this, &NStreamingBuffer::readerLoop), "NStreamingBuffer", false,
        m_thread);
    m_thread->start();
}

NStreamingBuffer::~NStreamingBuffer()
{
    close();
    pthread_cond_destroy(&m_changed);
}

void NStreamingBuffer::create(NInputStream* source, uint64_t size, NSmartPtr<NStreamingBuffer>& out)
{
    out = NMakeObject<NStreamingBuffer>(source, size);
}

void NStreamingBuffer::readerLoop()
{
    uint8_t chunk[kStreamingBufferChunk];
    NMutexLocker locker(m_bufferMutex);
    for (;;) {
        if (isClosed())
            return;
        NResult ready = m_source->wait(0);
        if (ready.m_code == kNResultSocketEmpty || ready.m_code == kNResultTimeout) {
            pthread_cond_broadcast(&m_changed);
            NConditionWaitSeconds(&m_changed, &m_bufferMutex.m_mutex, kStreamingBufferPoll);
            continue;
        }
        if (ready.failed()) {
            // The end (or a failure) shows in wait() as well as in read().
            endReading();
            return;
        }
        NSmartPtr<NInputStream> source = m_source;
        locker.unlock();
        uint64_t got = 0;
        double started = streamingBufferNow();
        NResult result = source->read(chunk, sizeof chunk, &got);
        double duration = streamingBufferNow() - started;
        source = nullptr;
        locker.relock();
        if (result.m_code == kNResultSocketEmpty || got > sizeof chunk)
            got = 0;
        else if (result.m_code != kNResultOK) {
            endReading();
            return;
        }
        m_readTime += duration;
        m_lastReadBytes = got;
        if (!got) {
            // A source that said it was ready and then gave nothing is
            // given a rest, so that it cannot keep this thread spinning.
            NConditionWaitSeconds(&m_changed, &m_bufferMutex.m_mutex, kStreamingBufferPoll);
            continue;
        }
        store(chunk, got);
    }
}

void NStreamingBuffer::store(const uint8_t* bytes, uint64_t length)
{
    while (length && !isClosed()) {
        uint64_t piece = m_ring.contiguousFree();
        if (!piece) {
            // Full: readers broadcast when they take bytes.
            NConditionWaitSeconds(&m_changed, &m_bufferMutex.m_mutex, kStreamingBufferPoll);
            continue;
        }
        if (piece > length)
            piece = length;
        std::memcpy(m_ring.writePointer(), bytes, size_t(piece));
        m_ring.commitWrite(piece);
        bytes += piece;
        length -= piece;
        pthread_cond_broadcast(&m_changed);
    }
}

void NStreamingBuffer::endReading()
{
    m_ended = true;
    NInputStream::close();
    pthread_cond_broadcast(&m_changed);
}

NResult NStreamingBuffer::wait(double)
{
    NMutexLocker locker(m_bufferMutex);
    if (m_closeCalled)
        return NResult { kNResultCancelled };
    if (!m_ring.size() && !isClosed())
        NConditionWaitSeconds(&m_changed, &m_bufferMutex.m_mutex, 5 * kStreamingBufferPoll);
    if (m_closeCalled)
        return NResult { kNResultCancelled };
    // What was prefetched before the source ended is still handed out.
    if (m_ring.size())
        return NResult { kNResultOK };
    if (isClosed())
        return NResult { kNResultCancelled };
    return NResult { kNResultSocketEmpty };
}

NResult NStreamingBuffer::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_bufferMutex);
    uint64_t count = m_ring.read(buffer, length);
    if (got)
        *got = count;
    if (count) {
        addBytesRead(count);
        pthread_cond_broadcast(&m_changed);
    }
    double now = streamingBufferNow();
    if (now - m_lastReportTime > 1.0) {
        double rate = m_readTime > 0 ? double(m_lastReadBytes) / 1024.0 / m_readTime : 0;
        NLog(kModule, this, 3, "Buffer status diff %d, %d Kb/sec", int(m_ring.size()), int(rate));
        m_lastReportTime = now;
        m_lastReadBytes = 0;
        m_readTime = 0;
    }
    return NResult { kNResultOK };
}

void NStreamingBuffer::close()
{
    NInputStream::close();
    NSmartPtr<NThread> thread;
    NSmartPtr<NInputStream> source;
    {
        NMutexLocker locker(m_bufferMutex);
        m_closeCalled = true;
        source = m_source;
        pthread_cond_broadcast(&m_changed);
        thread = std::move(m_thread);
    }
    // The source's close releases a read the reader thread may be blocked
    // in; it is called without the buffer's mutex, which that thread needs
    // to finish.
    if (source)
        source->close();
    if (thread)
        thread->join();
}

NResult NStreamingBuffer::seek(uint64_t position)
{
    NMutexLocker locker(m_bufferMutex);
    MStreamSeeking* seeking = NCast<MStreamSeeking>(m_source);
    return seeking ? seeking->seek(position) : NResult { kNResultFail };
}

uint64_t NStreamingBuffer::tell()
{
    NMutexLocker locker(m_bufferMutex);
    MStreamSeeking* seeking = NCast<MStreamSeeking>(m_source);
    return seeking ? seeking->tell() : UINT64_MAX;
}

uint64_t NStreamingBuffer::seekToEnd()
{
    NMutexLocker locker(m_bufferMutex);
    MStreamSeeking* seeking = NCast<MStreamSeeking>(m_source);
    return seeking ? seeking->seekToEnd() : UINT64_MAX;
}

double NStreamingBuffer::freePercent()
{
    NMutexLocker locker(m_bufferMutex);
    if (!m_ring.capacity())
        return 0;
    return double(m_ring.freeSpace()) * 100.0 / double(m_ring.capacity());
}
