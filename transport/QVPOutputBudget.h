#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "transport/MStreamPriority.h"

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
// The connection sends the data of its high-priority streams (priority
// kNStreamPriorityHigh and above) before all other data, and the budget
// keeps that order: a producer of high-priority data waits only while the
// high-priority data held is over the limit, never behind lower-priority
// data that filled the budget (which would leave the link to that data
// first). So what a connection holds stays below twice the limit, with
// one write of each kind beyond it.
//
// The connection's reader does not stop for the budget: what the viewer
// sends that adds no answer, or only a small one (input, acknowledgements,
// uploads, pings), is acted on at once, and the channels hold back, in
// order, only the requests whose answers add to the output. The small
// answers made at once while the output is over the limit are counted
// apart (AnswerScope marks the thread that makes them): once they pass
// kAnswerRoom the reader too waits until the output is back at the limit,
// so that a viewer that asks and never reads still holds no more than the
// limit, the producers' last writes and that room.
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

    // 256 KiB of small answers beyond the limit: thousands of pongs or
    // upload receipts, far more than a viewer that reads at any speed
    // leaves unread, and little memory.
    static constexpr uint64_t kAnswerRoom = 256 << 10;

    // While one lives, what the calling thread adds to any budget counts as
    // answers made at once (`atOnce`), or not: the reader marks its
    // dispatch, a channel that serves a request it held back unmarks it.
    class AnswerScope {
    public:
        explicit AnswerScope(bool atOnce = true);
        ~AnswerScope();
        AnswerScope(const AnswerScope&) = delete;
        AnswerScope& operator=(const AnswerScope&) = delete;

    private:
        bool m_previous;
    };

    explicit QVPOutputBudget(uint64_t limit = kDefaultLimit);
    ~QVPOutputBudget() override;

    // Bytes queued for the connection on a stream of `priority`.
    void add(uint64_t bytes, int32_t priority = kNStreamPriorityDefault);
    // Bytes taken out (sent, or dropped with their stream): releases the
    // waiters once a count they wait on is back at the limit or below.
    void remove(uint64_t bytes, int32_t priority = kNStreamPriorityDefault);
    // A stream holding `bytes` changed its priority.
    void reprioritize(uint64_t bytes, int32_t from, int32_t to);
    // All the bytes held, and those of high-priority streams.
    uint64_t held() const { return m_held.load(); }
    // Bytes taken out since the budget was made: while it is over, a count
    // that grows is output the connection's path takes.
    uint64_t taken() const { return m_taken.load(std::memory_order_relaxed); }
    uint64_t heldHigh() const { return m_heldHigh.load(); }
    uint64_t limit() const { return m_limit.load(); }
    // The budget is open and a producer of data of `priority` is over it:
    // at high priority when the high-priority data held is over the limit,
    // otherwise when all the data held is.
    bool isOver(int32_t priority = kNStreamPriorityDefault) const;
    bool isClosed() const { return m_closed.load(); }
    // The budget is open, all the data held is over the limit, and the
    // answers made at once since the output was last at the limit or below
    // passed kAnswerRoom: the reader waits for room before it acts on more.
    bool answersOverRoom() const;
    // The answers made at once since the output was last at its limit.
    uint64_t answeredWhileOver() const { return m_answered.load(); }
    // Waits while isOver(priority), at most `seconds` (a negative time:
    // without limit): 0 once there is room; -101 when the time ran out
    // first; -3 once closed.
    NResult waitForRoom(double seconds, int32_t priority = kNStreamPriorityDefault);
    // Ends every wait, now and later.
    void close();
    // How many times a waiter began to wait (tests read whether a flow was
    // held back).
    uint64_t waitCount() const { return m_waits.load(); }

    void setLimitForTesting(uint64_t limit);

private:
    static bool isHigh(int32_t priority) { return priority >= kNStreamPriorityHigh; }
    // Takes `bytes` off `count`, never below zero; answers what is left.
    static uint64_t subtract(std::atomic<uint64_t>& count, uint64_t bytes);
    void wakeWaiters();

    std::atomic<uint64_t> m_held { 0 };
    std::atomic<uint64_t> m_taken { 0 };
    std::atomic<uint64_t> m_answered { 0 };
    std::atomic<uint64_t> m_heldHigh { 0 };
    std::atomic<uint64_t> m_limit;
    std::atomic<bool> m_closed { false };
    std::atomic<uint32_t> m_waiters { 0 };
    std::atomic<uint64_t> m_waits { 0 };
    NMutexInlineRec m_mutex;
    pthread_cond_t m_condition;
};
