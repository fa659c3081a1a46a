#include "transport/QVPOutputBudget.h"

#include "ZuShared/collections/NTime.h"
#include "transport/MMultichannelDest.h"
#include "transport/MOutputStreamBufferInfo.h"

void MMultichannelDest::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = nullptr;
}

void MOutputStreamBufferInfo::outputBudget(NSmartPtr<QVPOutputBudget>& out)
{
    out = nullptr;
}

namespace {

// Whether what this thread adds now is an answer made at once.
thread_local bool tAnsweringAtOnce = false;

} // namespace

QVPOutputBudget::AnswerScope::AnswerScope(bool atOnce)
    : m_previous(tAnsweringAtOnce)
{
    tAnsweringAtOnce = atOnce;
}

QVPOutputBudget::AnswerScope::~AnswerScope()
{
    tAnsweringAtOnce = m_previous;
}

QVPOutputBudget::QVPOutputBudget(uint64_t limit)
    : m_limit(limit)
{
    NConditionInitMonotonic(&m_condition);
}

QVPOutputBudget::~QVPOutputBudget()
{
    pthread_cond_destroy(&m_condition);
}

void QVPOutputBudget::add(uint64_t bytes, int32_t priority)
{
    if (isHigh(priority))
        m_heldHigh.fetch_add(bytes);
    m_held.fetch_add(bytes);
    if (tAnsweringAtOnce)
        m_answered.fetch_add(bytes);
}

uint64_t QVPOutputBudget::subtract(std::atomic<uint64_t>& count, uint64_t bytes)
{
    // Never below zero: a count gone wrong would hold every waiter for good.
    uint64_t held = count.load();
    uint64_t next;
    do {
        next = held > bytes ? held - bytes : 0;
    } while (!count.compare_exchange_weak(held, next));
    return next;
}

void QVPOutputBudget::remove(uint64_t bytes, int32_t priority)
{
    uint64_t limit = m_limit.load();
    bool room = false;
    if (isHigh(priority))
        room = subtract(m_heldHigh, bytes) <= limit;
    bool allRoom = subtract(m_held, bytes) <= limit;
    room = allRoom || room;
    // Back at the limit: the answers made at once start from nothing.
    if (allRoom)
        m_answered.store(0);
    m_taken.fetch_add(bytes, std::memory_order_relaxed);
    // Either a waiter sees the new count before it sleeps, or this sees the
    // waiter (both sequentially consistent) and wakes it.
    if (room && m_waiters.load() != 0)
        wakeWaiters();
}

void QVPOutputBudget::reprioritize(uint64_t bytes, int32_t from, int32_t to)
{
    if (isHigh(from) == isHigh(to) || !bytes)
        return;
    if (isHigh(to)) {
        m_heldHigh.fetch_add(bytes);
        return;
    }
    if (subtract(m_heldHigh, bytes) <= m_limit.load() && m_waiters.load() != 0)
        wakeWaiters();
}

bool QVPOutputBudget::isOver(int32_t priority) const
{
    if (m_closed.load())
        return false;
    const std::atomic<uint64_t>& count = isHigh(priority) ? m_heldHigh : m_held;
    return count.load() > m_limit.load();
}

bool QVPOutputBudget::answersOverRoom() const
{
    return isOver() && m_answered.load() > kAnswerRoom;
}

void QVPOutputBudget::wakeWaiters()
{
    // Taking the mutex once makes sure a waiter that counted itself has
    // begun its wait.
    {
        NMutexLocker locker(m_mutex);
    }
    pthread_cond_broadcast(&m_condition);
}

NResult QVPOutputBudget::waitForRoom(double seconds, int32_t priority)
{
    if (m_closed.load())
        return NResult { kNResultCancelled };
    if (!isOver(priority))
        return NResult { kNResultOK };
    m_waits.fetch_add(1);
    int64_t deadline = seconds < 0 ? -1 : NTime::now() + int64_t(seconds * 1e6);
    NMutexLocker locker(m_mutex);
    m_waiters.fetch_add(1);
    NResult result { kNResultOK };
    for (;;) {
        if (m_closed.load()) {
            result = NResult { kNResultCancelled };
            break;
        }
        if (!isOver(priority))
            break;
        double left = -1;
        if (deadline >= 0) {
            int64_t remaining = deadline - NTime::now();
            if (remaining <= 0) {
                result = NResult { kNResultSocketInProgress };
                break;
            }
            // Whole milliseconds, rounded up: a wait never turns into a
            // spin for want of a millisecond.
            left = double((remaining + 999) / 1000) / 1e3;
        }
        NConditionWaitSeconds(&m_condition, &m_mutex.m_mutex, left);
    }
    m_waiters.fetch_sub(1);
    return result;
}

void QVPOutputBudget::close()
{
    m_closed.store(true);
    wakeWaiters();
}

void QVPOutputBudget::setLimitForTesting(uint64_t limit)
{
    m_limit.store(limit);
    wakeWaiters();
}
