#include "ZuShared/thread/NThreadWorkerQueue.h"

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThreadWorker.h"

#define kModule "NThreadWorkerQueue"

NThreadWorkerQueue::NThreadWorkerQueue() = default;

NThreadWorkerQueue::~NThreadWorkerQueue()
{
    // Unlinked one by one: releasing the head alone would free a long chain
    // recursively.
    NThreadWorker* job = m_head;
    while (job) {
        NThreadWorker* next = job->m_next;
        job->m_next = nullptr;
        job->release();
        job = next;
    }
}

void NThreadWorkerQueue::push(NThreadWorker* job)
{
    if (!job)
        return;
    NMutexLocker locker(m_mutex);
    // Linking a job twice would tie the list into a loop.
    if (job->m_inQueue) {
        locker.unlock();
        NLog(kModule, job, 1, "job %s is already scheduled", job->name() ? job->name() : "");
        return;
    }
    job->m_inQueue = true;
    ++m_count;
    job->retain();
    NReleaseObject(job->m_next);
    job->m_next = m_head; // takes over the head's reference
    m_head = job;
    if (!m_tail)
        m_tail = job;
}

void NThreadWorkerQueue::requeue(NThreadWorker* job)
{
    if (!job)
        return;
    NMutexLocker locker(m_mutex);
    job->retain();
    NReleaseObject(job->m_next);
    job->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = job;
    else
        m_head = job;
    m_tail = job;
}

// Answers the head with the reference the list held.
NThreadWorker* NThreadWorkerQueue::unlinkHeadLocked()
{
    NThreadWorker* job = m_head;
    m_head = job->m_next;
    job->m_next = nullptr;
    if (!m_head)
        m_tail = nullptr;
    return job;
}

void NThreadWorkerQueue::takeDue(double now, NSmartPtr<NThreadWorker>& out)
{
    out = nullptr;
    NGrowableArray<NThreadWorker*> dropped {};
    {
        NMutexLocker locker(m_mutex);
        while (m_head && m_head->isDone()) {
            NThreadWorker* job = unlinkHeadLocked();
            job->m_inQueue = false;
            dropped.append(job);
            --m_count;
        }
        if (m_head && now > m_head->nextRunTime())
            out = NSmartPtr<NThreadWorker>::adopt(unlinkHeadLocked());
        else
            m_idle += kIdleStep;
    }
    // Outside the lock: giving back a step's target may run its destructor.
    for (uint64_t i = 0; i < dropped.count; ++i) {
        dropped.items[i]->releaseStepTarget();
        dropped.items[i]->release();
    }
    dropped.freeStorage();
}

int32_t NThreadWorkerQueue::count()
{
    NMutexLocker locker(m_mutex);
    return m_count;
}

double NThreadWorkerQueue::takeIdleTime()
{
    NMutexLocker locker(m_mutex);
    double idle = m_idle;
    m_idle = 0;
    return idle;
}
