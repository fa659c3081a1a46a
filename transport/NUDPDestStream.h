#pragma once

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MOutputStreamFlush.h"
#include "ZuShared/stream/NOutputStream.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MStreamPriority.h"

class QVPOutputBudget;

// Wakes a thread that drains streams without taking that thread's lock. A
// waker raises the signal; the drainer, holding its own mutex, sleeps on it
// unless it was raised since its last wait, so a raise that comes between the
// drainer's last look at the streams and its sleep is not lost. The flag and
// the sleeper's presence share one word that both sides change atomically:
// a raise costs a system call only when the drainer sleeps, and a woken
// drainer takes no lock of the signal's (a condition variable's mutex would
// cost a second system call at every wake-up).
class NUDPWakeSignal {
public:
    NUDPWakeSignal() = default;
    NUDPWakeSignal(const NUDPWakeSignal&) = delete;
    NUDPWakeSignal& operator=(const NUDPWakeSignal&) = delete;

    void raise();
    // With `mutex` held once: sleeps up to `seconds` (with `mutex` released)
    // unless raised since the last wait; clears the signal.
    void wait(NMutexInlineRec& mutex, double seconds);
    // Tests: whether it was raised since the last wait, clearing it.
    bool takeForTesting();

private:
    static constexpr uint32_t kRaised = 1;
    static constexpr uint32_t kSleeping = 2;
    std::atomic<uint32_t> m_state { 0 };
};

// A block of a channel stream's bytes. The sender's packets point into it
// rather than copy their payloads out, so a block lives while its stream
// still reads it or a queued packet still points into it (one reference
// each), and then goes back to a pool the process keeps for the next.
struct NUDPStreamChunk {
    static constexpr uint64_t kSize = 65536;
    // Blocks the pool keeps (4 MiB); more are freed.
    static constexpr uint64_t kPooled = 64;

    std::atomic<uint32_t> references;
    // Bytes written from the start.
    uint64_t used;
    // The stream's next block.
    NUDPStreamChunk* next;
    uint8_t bytes[kSize];

    // A block with one reference, empty; null when memory is out.
    static NUDPStreamChunk* make();
    void retain() { references.fetch_add(1, std::memory_order_relaxed); }
    // Drops a reference; the last one gives the block back.
    void release();
    // Releases every block of the list from `first`.
    static void releaseList(NUDPStreamChunk* first);
    static uint64_t pooledCount();
};

// The output stream of one channel of a reliable UDP connection. Writers put
// bytes into it and return at once; the connection's sender thread
// takes them out a packet at a time (serving streams of priority
// kNStreamPriorityHigh and above first). Made by the sender only.
//
// The bytes wait in a list of blocks (NUDPStreamChunk) that grows as
// writers need; the capacity is a mark the writers respect (hasFreeSpace),
// raised to a power of two when a write goes beyond it.
//
// Any thread may write, wait and close. A write takes only the stream's own
// mutexes, so it never waits for the sender: one that writers take turns on,
// and the stream's, which it lets go while it copies its bytes (the sender's
// takes do not wait for a copy); the sender takes the stream's mutex inside
// its own. writeCondition (the socket's "writable" condition) is
// broadcast on close and when a take lets a writer on: the stream was full, or
// it fell to the mark a waiting writer waits for (a broadcast for every
// packet would wake the writers thousands of times a second for nothing).
class NUDPDestStream : public NOutputStream,
                       public MOutputStreamBufferInfo,
                       public MOutputStreamFlush,
                       public MStreamPriority {
    N_CLASS(NUDPDestStream, NOutputStream, MOutputStreamBufferInfo, MOutputStreamFlush, MStreamPriority)
public:
    // `senderWake` is not retained: the sender closes its streams (which
    // detaches it) before it goes away. `writeCondition` is retained.
    // `budget` (retained; may be null) counts the bytes the stream holds.
    NUDPDestStream(NUDPWakeSignal* senderWake, NCondition* writeCondition, uint8_t channel, uint64_t capacity,
        QVPOutputBudget* budget = nullptr);
    ~NUDPDestStream() override;

    // Appends every byte, raising the capacity when they do not fit, and
    // wakes the sender: 0; -3 once closed (the sender has stopped); -4 when
    // no memory is left (nothing is appended then). Writers that respect
    // the capacity ask hasFreeSpace or bufferedBytes first.
    NResult write(const void* buffer, uint64_t length) override;
    // Detaches the sender, sets the closed flag and wakes the waiters.
    void close() override;
    // Checks every 10 ms until the stream is empty (0); -3 when the stream is
    // closed with bytes still in it.
    NResult flush() override;
    void setPriority(int32_t priority) override;
    int32_t priority() override;
    uint64_t bufferedBytes() override;
    // Waits at most once, for at most the timeout, when more than `limit`
    // bytes are buffered and the stream is open; then -3 when closed, -101
    // when still above the limit, 0 otherwise.
    NResult waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds) override;
    void outputBudget(NSmartPtr<QVPOutputBudget>& out) override;

    // The sender's side. 0 below the capacity, -101 at it.
    NResult hasFreeSpace();
    // Moves up to `maximum` bytes into `buffer` (one packet's payload) and
    // wakes the writers it lets on: the count taken.
    uint64_t take(void* buffer, uint64_t maximum);
    // Up to `count` packets' payloads at once, each up to `maximum` bytes,
    // under one hold of the stream's mutex (a packet at a time, the sender
    // and a writer would meet on it for every packet): the bytes go into
    // `buffers[i]` and their count into `lengths[i]`. Answers how many
    // buffers were filled; all but the last are full. Wakes the writers it
    // lets on, once.
    // With `external` and `chunks`, a payload that lies in one block is not
    // copied: external[i] points to it in the block, and chunks[i] is that
    // block, with a reference for the caller to release once the packet no
    // longer needs the bytes. A payload that spans two blocks is copied into
    // buffers[i] (external[i] and chunks[i] null).
    uint64_t takePackets(uint8_t* const* buffers, uint32_t* lengths, uint64_t count, uint64_t maximum,
        const uint8_t** external = nullptr, NUDPStreamChunk** chunks = nullptr);
    // The priority and the buffered byte count, read together.
    void peek(int32_t* priority, uint64_t* buffered);
    uint8_t channel() const { return m_channel; }

private:
    uint64_t freeSpace() const { return m_capacity > m_count ? m_capacity - m_count : 0; }
    // Drops the blocks read to their end.
    void dropReadBlocks();

    NMutexInlineRec m_writeMutex;
    NMutexInlineRec m_streamMutex;
    // The blocks from the one read next to the one written next, where the
    // next byte to take and the bytes not yet taken.
    NUDPStreamChunk* m_head = nullptr;
    NUDPStreamChunk* m_tail = nullptr;
    uint64_t m_readOffset = 0;
    uint64_t m_count = 0;
    uint64_t m_capacity;
    NUDPWakeSignal* m_senderWake;
    NSmartPtr<NCondition> m_writeCondition;
    const NSmartPtr<QVPOutputBudget> m_budget;
    const uint8_t m_channel;
    int32_t m_priority = kNStreamPriorityDefault;
    // Writers inside waitUntilBufferedBelow, and the highest mark among them.
    uint64_t m_belowWaiters = 0;
    uint64_t m_belowMark = 0;
};
