#include "transport/NUDPDestStream.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ZuShared/object/NMemory.h"
#include "ZuShared/stream/NRingBuffer.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "transport/QVPOutputBudget.h"

#define kModule "NUDPDestStream"

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
    "the wake word is a plain 32-bit word to the system");

// The system's wait on a word: sleeps while *word equals `expected`, for at
// most `seconds` (none or a negative number: without limit). It may return
// early (a signal); the caller looks at the word again.
void nudpFutexWait(std::atomic<uint32_t>* word, uint32_t expected, double seconds)
{
    timespec timeout {};
    timespec* limit = nullptr;
    if (seconds >= 0 && seconds < 1e9) {
        timeout.tv_sec = time_t(seconds);
        timeout.tv_nsec = long((seconds - double(timeout.tv_sec)) * 1e9);
        limit = &timeout;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void nudpFutexWake(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

void NUDPWakeSignal::raise()
{
    if (m_state.fetch_or(kRaised, std::memory_order_acq_rel) & kSleeping)
        nudpFutexWake(&m_state);
}

void NUDPWakeSignal::wait(NMutexInlineRec& mutex, double seconds)
{
    // Raised since the last wait: no sleep.
    if (m_state.exchange(0, std::memory_order_acq_rel) & kRaised)
        return;
    mutex.unlock();
    // A raise from here on either finds the sleeper's mark (and wakes it)
    // or comes before it (and the mark is not set): it cannot slip in unseen.
    uint32_t expected = 0;
    if (m_state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        bool limited = seconds >= 0 && seconds < 1e9;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limited ? seconds : 0);
        while (m_state.load(std::memory_order_acquire) == kSleeping) {
            double left = -1;
            if (limited) {
                left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0)
                    break;
            }
            nudpFutexWait(&m_state, kSleeping, left);
        }
    }
    m_state.store(0, std::memory_order_release);
    mutex.lock();
}

bool NUDPWakeSignal::takeForTesting()
{
    return (m_state.exchange(0, std::memory_order_acq_rel) & kRaised) != 0;
}

namespace {

// The blocks given back, for the whole process. Never destroyed: a packet
// may give its block back while the process exits.
struct NUDPChunkPool {
    std::mutex mutex;
    std::vector<NUDPStreamChunk*> chunks;
};

NUDPChunkPool& nudpChunkPool()
{
    static NUDPChunkPool* pool = new NUDPChunkPool;
    return *pool;
}

} // namespace

NUDPStreamChunk* NUDPStreamChunk::make()
{
    NUDPStreamChunk* chunk = nullptr;
    {
        NUDPChunkPool& pool = nudpChunkPool();
        std::lock_guard<std::mutex> guard(pool.mutex);
        if (!pool.chunks.empty()) {
            chunk = pool.chunks.back();
            pool.chunks.pop_back();
        }
    }
    if (!chunk) {
        void* memory = NMalloc(sizeof(NUDPStreamChunk));
        if (!memory)
            return nullptr;
        // The bytes are written before they are read: left as they are.
        chunk = new (memory) NUDPStreamChunk;
    }
    chunk->references.store(1, std::memory_order_relaxed);
    chunk->used = 0;
    chunk->next = nullptr;
    return chunk;
}

void NUDPStreamChunk::release()
{
    // Whoever drops the last reference sees every write of the others.
    if (references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    {
        NUDPChunkPool& pool = nudpChunkPool();
        std::lock_guard<std::mutex> guard(pool.mutex);
        if (pool.chunks.size() < kPooled) {
            pool.chunks.push_back(this);
            return;
        }
    }
    NFree(this);
}

void NUDPStreamChunk::releaseList(NUDPStreamChunk* first)
{
    while (first) {
        NUDPStreamChunk* next = first->next;
        first->release();
        first = next;
    }
}

uint64_t NUDPStreamChunk::pooledCount()
{
    NUDPChunkPool& pool = nudpChunkPool();
    std::lock_guard<std::mutex> guard(pool.mutex);
    return pool.chunks.size();
}

NUDPDestStream::NUDPDestStream(NUDPWakeSignal* senderWake, NCondition* writeCondition, uint8_t channel,
    uint64_t capacity, QVPOutputBudget* budget)
    : m_capacity(capacity)
    , m_senderWake(senderWake)
    , m_writeCondition(writeCondition)
    , m_budget(budget)
    , m_channel(channel)
{
}

NUDPDestStream::~NUDPDestStream()
{
    // What never left no longer counts.
    if (m_budget)
        m_budget->remove(m_count, m_priority);
    NUDPStreamChunk::releaseList(m_head);
}

void NUDPDestStream::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = m_budget;
}

void NUDPDestStream::dropReadBlocks()
{
    // The block being written stays until it is full.
    while (m_head && m_readOffset == m_head->used && m_head->used == NUDPStreamChunk::kSize) {
        NUDPStreamChunk* next = m_head->next;
        m_head->release();
        m_head = next;
        m_readOffset = 0;
        if (!m_head)
            m_tail = nullptr;
    }
}

NResult NUDPDestStream::write(const void* buffer, uint64_t length)
{
    if (length && !buffer)
        return NResult { kNResultInvalidArguments };
    // Writers take turns; the stream's mutex is held only to look and to
    // append, not while the bytes are copied, so the sender's takes do not
    // wait for a writer's copy.
    NMutexLocker writing(m_writeMutex);
    NMutexLocker locker(m_streamMutex);
    if (isClosed())
        return NResult { kNResultCancelled };
    if (!length)
        return NResult { kNResultOK };
    auto refuse = [&] {
        NLog(kModule, this, 1, "channel %d cannot buffer %llu more bytes", int(m_channel),
            (unsigned long long)length);
        return NResult { kNResultOverflow };
    };
    if (freeSpace() < length) {
        uint64_t raised = length > UINT64_MAX - m_count ? 0 : NRingBuffer::roundUpCapacity(m_count + length);
        if (!raised)
            return refuse();
        m_capacity = raised;
    }
    // The bytes go after the last block's, and into new blocks. The last
    // block stays in the list meanwhile: the sender drops a block only once
    // it is full and read, and it is not full while it has room. A full one
    // may go, and is not written.
    NUDPStreamChunk* last = m_tail;
    uint64_t lastUsed = last ? last->used : 0;
    uint64_t room = last ? NUDPStreamChunk::kSize - lastUsed : 0;
    locker.unlock();

    // Every block the bytes need is made before any byte is appended, so a
    // write that cannot have its memory appends nothing.
    NUDPStreamChunk* added = nullptr;
    NUDPStreamChunk* addedTail = nullptr;
    for (uint64_t covered = room; covered < length; covered += NUDPStreamChunk::kSize) {
        NUDPStreamChunk* chunk = NUDPStreamChunk::make();
        if (!chunk) {
            NUDPStreamChunk::releaseList(added);
            return refuse();
        }
        (addedTail ? addedTail->next : added) = chunk;
        addedTail = chunk;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t intoLast = std::min(room, length);
    if (intoLast)
        std::memcpy(last->bytes + lastUsed, bytes, size_t(intoLast));
    uint64_t left = length - intoLast;
    bytes += intoLast;
    for (NUDPStreamChunk* chunk = added; chunk; chunk = chunk->next) {
        uint64_t piece = std::min(left, NUDPStreamChunk::kSize);
        std::memcpy(chunk->bytes, bytes, size_t(piece));
        chunk->used = piece;
        bytes += piece;
        left -= piece;
    }

    locker.relock();
    if (intoLast)
        last->used = lastUsed + intoLast;
    if (added) {
        if (m_tail)
            m_tail->next = added;
        else
            m_head = added;
        m_tail = addedTail;
    }
    m_count += length;
    addBytesWritten(length);
    if (m_budget)
        m_budget->add(length, m_priority);
    // Every write wakes the sender, which then looks at once instead of
    // after its wait between passes.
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
            if (m_count == 0)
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
    // What the stream holds moves to the new priority in the budget's
    // counts.
    if (m_budget)
        m_budget->reprioritize(m_count, m_priority, priority);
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
    return m_count;
}

NResult NUDPDestStream::waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds)
{
    NMutexLocker locker(m_streamMutex);
    if (m_count > limit && !isClosed() && timeoutMicroseconds > 0 && m_writeCondition) {
        ++m_belowWaiters;
        m_belowMark = std::max(m_belowMark, limit);
        (void)m_writeCondition->waitWithTimeout(m_streamMutex, double(timeoutMicroseconds) / 1e6);
        if (--m_belowWaiters == 0)
            m_belowMark = 0;
    }
    if (isClosed())
        return NResult { kNResultCancelled };
    if (m_count > limit)
        return NResult { kNResultSocketInProgress };
    return NResult { kNResultOK };
}

NResult NUDPDestStream::hasFreeSpace()
{
    NMutexLocker locker(m_streamMutex);
    return NResult { freeSpace() ? kNResultOK : kNResultSocketInProgress };
}

uint64_t NUDPDestStream::take(void* buffer, uint64_t maximum)
{
    uint8_t* const buffers[1] = { static_cast<uint8_t*>(buffer) };
    uint32_t length = 0;
    return takePackets(buffers, &length, 1, maximum) ? length : 0;
}

uint64_t NUDPDestStream::takePackets(uint8_t* const* buffers, uint32_t* lengths, uint64_t count, uint64_t maximum,
    const uint8_t** external, NUDPStreamChunk** chunks)
{
    NMutexLocker locker(m_streamMutex);
    bool wasFull = freeSpace() == 0;
    uint64_t before = m_count;
    uint64_t filled = 0;
    while (filled < count && m_count && maximum) {
        uint64_t taken = std::min(maximum, m_count);
        uint64_t here = m_head->used - m_readOffset;
        if (external && taken <= here) {
            external[filled] = m_head->bytes + m_readOffset;
            chunks[filled] = m_head;
            m_head->retain();
            m_readOffset += taken;
        } else {
            if (external) {
                external[filled] = nullptr;
                chunks[filled] = nullptr;
            }
            for (uint64_t copied = 0; copied < taken;) {
                // A full block read to its end: on to the next.
                if (m_readOffset == m_head->used)
                    dropReadBlocks();
                uint64_t piece = std::min(taken - copied, m_head->used - m_readOffset);
                std::memcpy(buffers[filled] + copied, m_head->bytes + m_readOffset, size_t(piece));
                m_readOffset += piece;
                copied += piece;
            }
        }
        m_count -= taken;
        dropReadBlocks();
        lengths[filled++] = uint32_t(taken);
        if (taken < maximum)
            break;
    }
    if (m_budget && before > m_count)
        m_budget->remove(before - m_count, m_priority);
    bool letsOn = wasFull || (m_belowWaiters && m_count <= m_belowMark);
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
    *buffered = m_count;
}
