#include "ZuShared/object/NMutex.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <thread>

namespace {

// Waits this long or longer (about 31 years), and waits that are not a
// number, have no deadline worth computing: they wait without limit. A
// deadline computed from them would overflow and lie in the past, and the
// wait would return at once.
constexpr double kConditionUnlimitedSeconds = 1e9;

bool conditionWaitsWithoutLimit(double seconds)
{
    return seconds < 0 || std::isnan(seconds) || seconds >= kConditionUnlimitedSeconds;
}

} // namespace

NMutexInlineRec::~NMutexInlineRec()
{
    pthread_mutex_destroy(&m_mutex);
}

void NMutexInlineRec::letWaitersIn()
{
    if (m_waiting.load(std::memory_order_acquire) == 0)
        return;
    uint32_t letIn = m_waitersLetIn.load(std::memory_order_acquire);
    pthread_mutex_unlock(&m_mutex);
    // A woken waiter may need a while to be scheduled on a busy machine;
    // the mutex stays free for it meanwhile.
    while (m_waiting.load(std::memory_order_acquire) != 0
        && m_waitersLetIn.load(std::memory_order_acquire) == letIn)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    lock();
}

void NConditionInitMonotonic(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

NCondition::NCondition()
{
    NConditionInitMonotonic(&m_condition);
}

NCondition::~NCondition()
{
    pthread_cond_destroy(&m_condition);
}

int NCondition::waitWithTimeout(NMutexInlineRec& mutex, double seconds)
{
    return NConditionWaitSeconds(&m_condition, &mutex.m_mutex, seconds);
}

timespec NConditionDeadline(int64_t nowMilliseconds, double seconds)
{
    if (conditionWaitsWithoutLimit(seconds))
        seconds = kConditionUnlimitedSeconds;
    int64_t deadline = nowMilliseconds + int64_t(seconds * 1000.0);
    timespec result;
    result.tv_sec = time_t(deadline / 1000);
    result.tv_nsec = long(deadline % 1000) * 1000000L;
    return result;
}

int NConditionWaitSeconds(pthread_cond_t* condition, pthread_mutex_t* mutex, double seconds)
{
    int error;
    if (conditionWaitsWithoutLimit(seconds)) {
        error = pthread_cond_wait(condition, mutex);
    } else {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t nowMilliseconds = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        timespec deadline = NConditionDeadline(nowMilliseconds, seconds);
        error = pthread_cond_timedwait(condition, mutex, &deadline);
    }
    if (error == 0)
        return 0;
    return error == ETIMEDOUT ? -2 : -1;
}
