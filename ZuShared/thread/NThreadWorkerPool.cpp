#include "ZuShared/thread/NThreadWorkerPool.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "ZuShared/thread/NThreadWorker.h"
#include "ZuShared/thread/NThreadWorkerQueue.h"
#include "ZuShared/thread/NThreadWorkerThread.h"

#define kModule "NThreadWorkerPool"

N_REGISTER_CLASS_NAME(NThreadWorkerPool);

namespace {

double workerPoolNow()
{
    return double(NTime::now()) / 1000000.0;
}

// The manager's turn, the same step as a worker's idle sleep.
constexpr double kWorkerPoolTurn = NThreadWorkerQueue::kIdleStep;
// Idle time per worker and window below which the pool grows, above which
// it shrinks.
constexpr double kWorkerPoolBusyBelow = 0.3;
constexpr double kWorkerPoolIdleAbove = 0.8;

} // namespace

NThreadWorkerPool::NThreadWorkerPool()
    : m_queue(NMakeObject<NThreadWorkerQueue>().leak())
{
    NSmartPtr<NMutableArray> workers;
    NMutableArray::create(workers);
    m_workers = workers.leak();
}

NThreadWorkerPool::~NThreadWorkerPool()
{
    {
        NMutexLocker locker(m_mutex);
        m_stopping = true;
        for (uint64_t i = 0; i < m_workers->count(); ++i) {
            NSmartPtr<NThread> stopped;
            static_cast<NThreadWorkerThread*>(m_workers->objectAtIndexNoRetain(i))->stop(stopped);
        }
    }
    NReleaseObject(m_manager);
    NReleaseObject(m_workers);
    NReleaseObject(m_queue);
}

void NThreadWorkerPool::sharedInstance(NSmartPtr<NThreadWorkerPool>& out)
{
    NClassFactory::sharedInstanceOf(out);
    if (out)
        out->start();
}

void NThreadWorkerPool::create(NSmartPtr<NThreadWorkerPool>& out)
{
    NSmartPtr<NThreadWorkerPool> pool = NMakeObject<NThreadWorkerPool>();
    pool->start();
    out = pool;
}

// The manager starts once the pool is held by someone: its running body
// keeps the pool alive until it is cancelled.
void NThreadWorkerPool::start()
{
    NSmartPtr<NThread> manager;
    {
        NMutexLocker locker(m_mutex);
        if (m_manager || m_stopping)
            return;
        NThread::create(NSelectorWithTarget::create(this, &NThreadWorkerPool::manage), "NThreadWorkerPool", true,
            manager);
        m_manager = manager.get();
        NRetainObject(m_manager);
    }
    manager->start();
}

void NThreadWorkerPool::addWorker(NThreadWorker* job)
{
    if (!job)
        return;
    NMutexLocker locker(m_mutex);
    if (m_stopping)
        return;
    m_queue->push(job);
}

void NThreadWorkerPool::setThreadLimits(int32_t minimum, int32_t maximum)
{
    if (minimum < 1 || maximum < minimum) {
        NLog(kModule, this, 1, "thread limits %d to %d refused", int(minimum), int(maximum));
        return;
    }
    NMutexLocker locker(m_mutex);
    m_minimum = minimum;
    m_maximum = maximum;
}

int32_t NThreadWorkerPool::threadCount()
{
    NMutexLocker locker(m_mutex);
    return int32_t(m_workers->count());
}

int32_t NThreadWorkerPool::jobCount()
{
    NMutexLocker locker(m_mutex);
    return m_queue->count();
}

void NThreadWorkerPool::setSizingIntervalForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_sizingInterval = seconds;
}

void NThreadWorkerPool::addWorkerThreadLocked()
{
    NSmartPtr<NThreadWorkerThread> worker;
    NThreadWorkerThread::create(m_queue, worker);
    m_workers->addObject(worker);
}

// The idle accumulator holds 0.01 s for every time a worker found nothing to
// run and slept a turn. It is weighed against the manager's own turns in the
// window rather than against the clock, so that on a loaded machine, where
// every 10 ms sleep runs long, idle workers are still seen as idle. On an
// unloaded machine a one-second window holds 100 turns and the measure is the
// accumulator per worker.
void NThreadWorkerPool::sizeLocked(double now)
{
    m_lastSizing = now;
    double idle = m_queue->takeIdleTime();
    double window = double(m_turnsSinceSizing) * kWorkerPoolTurn;
    m_turnsSinceSizing = 0;
    int32_t count = int32_t(m_workers->count());
    double idlePerThread = idle / double(count) / window;
    m_removalPending = false;
    if (count < m_maximum && idlePerThread < kWorkerPoolBusyBelow) {
        NLog(kModule, this, 3, "added thread");
        addWorkerThreadLocked();
    } else if (count > m_minimum && idlePerThread > kWorkerPoolIdleAbove) {
        m_removalPending = true;
    }
}

void NThreadWorkerPool::manage()
{
    for (;;) {
        {
            NMutexLocker locker(m_mutex);
            if (NThread::isCurrentThreadCancelled())
                return;
            ++m_turnsSinceSizing;
            while (int32_t(m_workers->count()) < m_minimum)
                addWorkerThreadLocked();

            double now = workerPoolNow();
            if (now - m_lastSizing > m_sizingInterval && m_workers->count() > 0)
                sizeLocked(now);

            // The first worker goes once it is between jobs; until then it is
            // looked at again every turn.
            if (m_removalPending && int32_t(m_workers->count()) <= m_minimum)
                m_removalPending = false;
            if (m_removalPending) {
                NSmartPtr<NThread> stopped;
                auto* first = static_cast<NThreadWorkerThread*>(m_workers->objectAtIndexNoRetain(0));
                if (first->stopIfIdle(stopped)) {
                    NLog(kModule, this, 3, "removed thread");
                    m_workers->removeObjectAtIndex(0);
                    m_removalPending = false;
                }
            }
        }
        NThread::sleep(kWorkerPoolTurn);
    }
}

void NThreadWorkerPool::stop()
{
    NSmartPtr<NThread> manager;
    {
        NMutexLocker locker(m_mutex);
        m_stopping = true;
        manager = m_manager;
    }
    if (manager) {
        manager->cancel();
        manager->join();
    }

    NGrowableArray<NThread*> threads {};
    {
        NMutexLocker locker(m_mutex);
        for (uint64_t i = 0; i < m_workers->count(); ++i) {
            NSmartPtr<NThread> stopped;
            static_cast<NThreadWorkerThread*>(m_workers->objectAtIndexNoRetain(i))->stop(stopped);
            if (stopped)
                threads.append(stopped.leak());
        }
        m_workers->removeAllObjects();
    }
    // Joined without the lock: a worker's last step may still be running.
    for (uint64_t i = 0; i < threads.count; ++i) {
        threads.items[i]->join();
        threads.items[i]->release();
    }
    threads.freeStorage();
}
