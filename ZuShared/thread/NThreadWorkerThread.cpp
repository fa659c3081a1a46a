#include "ZuShared/thread/NThreadWorkerThread.h"

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "ZuShared/thread/NThreadWorker.h"
#include "ZuShared/thread/NThreadWorkerQueue.h"

#define kModule "NThreadWorkerThread"

namespace {

double workerThreadNow()
{
    return double(NTime::now()) / 1000000.0;
}

// A yielded job waits at least this long before it runs again.
constexpr double kWorkerYieldDelay = 0.01;
// A sleep this much longer than asked for is worth a log line.
constexpr double kWorkerLongSleep = 0.05;

} // namespace

NThreadWorkerThread::NThreadWorkerThread(NThreadWorkerQueue* queue)
    : m_queue(queue)
{
    NRetainObject(m_queue);
}

NThreadWorkerThread::~NThreadWorkerThread()
{
    NReleaseObject(m_current);
    NReleaseObject(m_thread);
    NReleaseObject(m_queue);
}

void NThreadWorkerThread::create(NThreadWorkerQueue* queue, NSmartPtr<NThreadWorkerThread>& out)
{
    NSmartPtr<NThreadWorkerThread> worker(new NThreadWorkerThread(queue));
    worker->start();
    out = worker;
}

// Started only once the worker is held: the running body keeps it alive.
void NThreadWorkerThread::start()
{
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(this, &NThreadWorkerThread::run), "NThreadWorker", true, thread);
    {
        NMutexLocker locker(m_mutex);
        m_thread = thread.get();
        NRetainObject(m_thread);
    }
    thread->start();
}

void NThreadWorkerThread::stopLocked(NSmartPtr<NThread>& stopped)
{
    stopped = m_thread;
    if (!m_thread)
        return;
    m_thread->cancel();
    NReleaseObject(m_thread);
    m_thread = nullptr;
}

void NThreadWorkerThread::stop(NSmartPtr<NThread>& stopped)
{
    NMutexLocker locker(m_mutex);
    stopLocked(stopped);
}

bool NThreadWorkerThread::stopIfIdle(NSmartPtr<NThread>& stopped)
{
    stopped = nullptr;
    NMutexLocker locker(m_mutex);
    if (m_current)
        return false;
    stopLocked(stopped);
    return true;
}

bool NThreadWorkerThread::hasJob()
{
    NMutexLocker locker(m_mutex);
    return m_current != nullptr;
}

void NThreadWorkerThread::run()
{
    NSmartPtr<NThread> self;
    NThread::currentThread(self);
    NMutexLocker locker(m_mutex);
    for (;;) {
        if (NThread::isCurrentThreadCancelled())
            return;

        NSmartPtr<NThreadWorker> job;
        // Taken without this worker's lock: dropping finished jobs gives back
        // their steps' targets, whose destructors may call into the pool, and
        // the pool takes this lock under its own. A stop that comes in
        // meanwhile finds no current job; the one taken then goes back to
        // the queue unrun, for another worker.
        locker.unlock();
        m_queue->takeDue(workerThreadNow(), job);
        locker.relock();
        if (!job) {
            double before = workerThreadNow();
            locker.unlock();
            NThread::sleep(NThreadWorkerQueue::kIdleStep);
            locker.relock();
            double slept = workerThreadNow() - before;
            if (slept > kWorkerLongSleep)
                NLog(kModule, this, 3, "EPIC SLEEP %f", slept);
            continue;
        }

        m_current = job.get();
        NRetainObject(m_current);
        if (self && job->name())
            self->setName(job->name());

        int32_t answer = kNThreadWorkerStepAgain;
        while (answer == kNThreadWorkerStepAgain && !NThread::isCurrentThreadCancelled()) {
            NSmartPtr<NSelector> step;
            job->step(step);
            step->retainTarget();
            locker.unlock();
            answer = int32_t(step->invoke());
            locker.relock();
            step->releaseTarget();
        }
        if (answer == kNThreadWorkerStepDone)
            job->markDone();
        job->setNextRunTime(workerThreadNow() + kWorkerYieldDelay);
        m_queue->requeue(job);
        NReleaseObject(m_current);
        m_current = nullptr;
    }
}
