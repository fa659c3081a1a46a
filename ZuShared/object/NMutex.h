#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NObject.h"

// A recursive POSIX mutex held by value inside the object it guards. The
// owner may call back into itself while holding it. Made by the static
// initialiser, so that an object with a mutex costs nothing more to build
// (streams and coders are made per message).
//
// It counts the threads that wait in lock(), so that a thread that holds it
// for long stretches of work can let them in between two (letWaitersIn):
// a POSIX mutex let go and taken again at once is most often taken again
// by the same thread, and a waiter may never get its turn.
struct NMutexInlineRec {
    NMutexInlineRec() = default;
    ~NMutexInlineRec();
    NMutexInlineRec(const NMutexInlineRec&) = delete;
    NMutexInlineRec& operator=(const NMutexInlineRec&) = delete;

    void lock()
    {
        if (pthread_mutex_trylock(&m_mutex) == 0)
            return;
        m_waiting.fetch_add(1, std::memory_order_acq_rel);
        pthread_mutex_lock(&m_mutex);
        m_waiting.fetch_sub(1, std::memory_order_acq_rel);
        m_waitersLetIn.fetch_add(1, std::memory_order_acq_rel);
    }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool tryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    // For a thread that holds the mutex exactly once: when other threads
    // wait in lock(), lets it go until one of them has taken it (or none
    // waits any more), then takes it again behind them. Returns at once
    // when nobody waits.
    void letWaitersIn();

    pthread_mutex_t m_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    // Threads inside lock() that found the mutex taken.
    std::atomic<uint32_t> m_waiting { 0 };
    // How many such threads have taken it.
    std::atomic<uint32_t> m_waitersLetIn { 0 };
};

// Holds a mutex for a scope; unlock() lets go early (before calling out).
class NMutexLocker {
public:
    explicit NMutexLocker(NMutexInlineRec& mutex)
        : m_mutex(&mutex)
    {
        m_mutex->lock();
    }
    ~NMutexLocker()
    {
        if (m_locked)
            m_mutex->unlock();
    }
    NMutexLocker(const NMutexLocker&) = delete;
    NMutexLocker& operator=(const NMutexLocker&) = delete;

    void unlock()
    {
        m_locked = false;
        m_mutex->unlock();
    }
    void relock()
    {
        m_mutex->lock();
        m_locked = true;
    }

private:
    NMutexInlineRec* m_mutex;
    bool m_locked = true;
};

class NMutex : public NObject {
    N_CLASS(NMutex, NObject)
public:
    NMutexInlineRec m_mutex;
};

// A POSIX condition variable on the monotonic clock, paired by its users with
// a mutex of their own.
class NCondition : public NObject {
    N_CLASS(NCondition, NObject)
public:
    NCondition();
    ~NCondition() override;

    // 0 when woken, -2 when the time ran out, -1 on another error. A negative
    // timeout, one of 10^9 seconds or more, and one that is not a number
    // wait without limit. The caller holds the mutex.
    int waitWithTimeout(NMutexInlineRec& mutex, double seconds);
    int waitWithTimeout(NMutex* mutex, double seconds) { return waitWithTimeout(mutex->m_mutex, seconds); }
    void broadcast() { pthread_cond_broadcast(&m_condition); }
    void signal() { pthread_cond_signal(&m_condition); }

    pthread_cond_t m_condition;
};

// Initialises a condition variable on the monotonic clock, the clock every
// deadline of NConditionWaitSeconds is computed on.
void NConditionInitMonotonic(pthread_cond_t* condition);

// The deadline of a wait of `seconds` from `nowMilliseconds`: the current
// whole millisecond plus the timeout truncated to whole milliseconds. A
// timeout that waits without limit gives a deadline 10^9 seconds on.
timespec NConditionDeadline(int64_t nowMilliseconds, double seconds);

// Waits on a condition made by NConditionInitMonotonic: 0 when woken, -2 on
// time-out, -1 on any other error; a negative, huge (10^9 seconds or more)
// or not-a-number timeout waits without limit.
int NConditionWaitSeconds(pthread_cond_t* condition, pthread_mutex_t* mutex, double seconds);
