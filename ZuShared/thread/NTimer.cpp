#include "ZuShared/thread/NTimer.h"

#include "ZuShared/system/NPlatformBridge.h"

NTimer::NTimer(NSmartPtr<NTimerCallback> target, bool repeats, NObject* userInfo, double interval)
    : m_interval(interval > 0 ? interval : 0.0) // NaN too
    , m_target(target.leak())
    , m_repeats(repeats)
    , m_userInfo(userInfo)
{
    NRetainObject(m_userInfo);
}

NTimer::~NTimer()
{
    // The last firing or invalidate() has given the target back already: a
    // valid timer is kept alive by its pending firing.
    if (m_holdsTarget && m_target)
        m_target->releaseTarget();
    NReleaseObject(m_target);
    NReleaseObject(m_userInfo);
}

void NTimer::scheduledTimer(NSmartPtr<NTimerCallback> target, bool repeats, NObject* userInfo, double interval,
    NSmartPtr<NTimer>& out)
{
    out = nullptr;
    if (!target)
        return;
    NSmartPtr<NTimer> timer(new NTimer(std::move(target), repeats, userInfo, interval));
    {
        NMutexLocker locker(timer->m_mutex);
        timer->m_target->retainTarget();
        timer->m_holdsTarget = true;
        timer->schedule();
    }
    out = timer;
}

// The helper keeps the timer retained until the firing has run.
void NTimer::schedule()
{
    NPerformAfterDelay(NSelectorWithTarget::create(this, &NTimer::fire), m_interval);
}

NTimerCallback* NTimer::endLocked()
{
    m_invalidated = true;
    if (!m_holdsTarget)
        return nullptr;
    m_holdsTarget = false;
    return m_target;
}

void NTimer::invalidate()
{
    NTimerCallback* release;
    {
        NMutexLocker locker(m_mutex);
        if (m_invalidated)
            return;
        release = endLocked();
    }
    // Outside the lock: letting go of the target may run its destructor.
    if (release)
        release->releaseTarget();
}

bool NTimer::isValid()
{
    NMutexLocker locker(m_mutex);
    return !m_invalidated;
}

void NTimer::userInfo(NSmartPtr<NObject>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_userInfo;
}

void NTimer::fire()
{
    NMutexLocker locker(m_mutex);
    if (m_invalidated)
        return;
    NSmartPtr<NTimerCallback> target(m_target);
    target->retainTarget(); // for this call, whatever invalidate() does meanwhile
    locker.unlock();

    target->invoke(this);

    locker.relock();
    NTimerCallback* release = nullptr;
    if (!m_invalidated) {
        if (m_repeats)
            schedule();
        else
            release = endLocked();
    }
    locker.unlock();
    if (release)
        release->releaseTarget();
    target->releaseTarget();
}
