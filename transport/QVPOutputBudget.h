#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// The share of the host one connection's output may hold: the bytes that its
// channels' output streams (channel 0 among them) and its queue of control
// packets hold and the socket has not taken yet. The streams count what
// producers put in and what the sending thread takes out; nothing refuses a
// write, so the count may go beyond the limit by what one producer writes
// at once. While the count is above the limit, the connection's reader reads
// no more of the viewer's requests (TCP, and reliable UDP's window, then hold
// the viewer back) and the threads that make output on their own (frames,
// sound, file data) wait before they make more, with their locks released:
// a viewer that reads nothing holds the limit and one answer, not all it
// asked for.
//
// Any thread may call any operation; counting takes no lock unless a waiter
// sleeps. close() ends every wait for good (the connection's output is gone:
// what is still counted will never leave).
class QVPOutputBudget : public NObject {
    N_CLASS(QVPOutputBudget, NObject)
public:
    // 4 MiB: several times what any flow keeps queued while its viewer
    // reads (a file send keeps 512 KiB per channel, the video stream a few
    // frames), so a working link never meets it; and small beside the
    // host's memory, so that a viewer that stopped reading costs little.
    static constexpr uint64_t kDefaultLimit = 4 << 20;

    explicit QVPOutputBudget(uint64_t limit = kDefaultLimit);
    ~QVPOutputBudget() override;

    // Bytes queued for the connection.
    void add(uint64_t bytes);
    // Bytes taken out (sent, or dropped with their stream): releases the
    // waiters once the count is back at the limit or below.
    void remove(uint64_t bytes);
    uint64_t held() const { return m_held.load(); }
    // Bytes taken out since the budget was made: while it is over, a count
    // that grows is output the connection's path takes.
    uint64_t taken() const { return m_taken.load(std::memory_order_relaxed); }
    uint64_t limit() const { return m_limit.load(); }
    // More than the limit is held, and the budget is open.
    bool isOver() const { return !m_closed.load() && m_held.load() > m_limit.load(); }
    bool isClosed() const { return m_closed.load(); }
    // Waits while more than the limit is held, at most `seconds` (a
    // negative time: without limit): 0 once the count is at the limit or
    // below; -101 when the time ran out first; -3 once closed.
    NResult waitForRoom(double seconds);
    // Ends every wait, now and later.
    void close();
    // How many times a waiter began to wait (tests read whether a flow was
    // held back).
    uint64_t waitCount() const { return m_waits.load(); }

    void setLimitForTesting(uint64_t limit);

private:
    void wakeWaiters();

    std::atomic<uint64_t> m_held { 0 };
    std::atomic<uint64_t> m_taken { 0 };
    std::atomic<uint64_t> m_limit;
    std::atomic<bool> m_closed { false };
    std::atomic<uint32_t> m_waiters { 0 };
    std::atomic<uint64_t> m_waits { 0 };
    NMutexInlineRec m_mutex;
    pthread_cond_t m_condition;
};
