#include "ZuShared/thread/NThreadWorker.h"

#include "ZuShared/thread/NThreadWorkerPool.h"

NThreadWorker::NThreadWorker(NSmartPtr<NSelector> step, const char* name)
    : m_step(step.leak())
    , m_name(name)
{
}

NThreadWorker::~NThreadWorker()
{
    if (m_holdsTarget)
        m_step->releaseTarget();
    NReleaseObject(m_step);
    NReleaseObject(m_next);
}

void NThreadWorker::create(NSmartPtr<NSelector> step, const char* name, NSmartPtr<NThreadWorker>& out)
{
    out = nullptr;
    if (!step)
        return;
    NSmartPtr<NThreadWorker> job(new NThreadWorker(std::move(step), name));
    // The step runs later on another thread: its target lives until the job
    // is finished and dropped.
    job->m_step->retainTarget();
    job->m_holdsTarget = true;
    out = job;
}

void NThreadWorker::schedule(NThreadWorker* job)
{
    NSmartPtr<NThreadWorkerPool> pool;
    NThreadWorkerPool::sharedInstance(pool);
    if (pool)
        pool->addWorker(job);
}

void NThreadWorker::markDone()
{
    NMutexLocker locker(m_mutex);
    m_done = true;
}

bool NThreadWorker::isDone()
{
    NMutexLocker locker(m_mutex);
    return m_done;
}

void NThreadWorker::step(NSmartPtr<NSelector>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_step;
}

double NThreadWorker::nextRunTime()
{
    NMutexLocker locker(m_mutex);
    return m_nextRunTime;
}

void NThreadWorker::setNextRunTime(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_nextRunTime = seconds;
}

void NThreadWorker::releaseStepTarget()
{
    bool held;
    {
        NMutexLocker locker(m_mutex);
        held = m_holdsTarget;
        m_holdsTarget = false;
    }
    if (held)
        m_step->releaseTarget();
}
