#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NMutableArray;
class NThread;
class NThreadWorker;
class NThreadWorkerQueue;

// Runs cooperative jobs (NThreadWorker) on a small, self-sizing set of
// worker threads. A manager thread "NThreadWorkerPool" keeps between the
// minimum and the maximum number of workers (4 and 8): about once a second it
// looks how idle the workers were, adds one when they were busy (idle under
// 0.3 per worker) and removes the first one, once it has no job, when they
// were idle (over 0.8). All threads are registered, so the class factory's
// termination cancels and joins them. Every operation may be called from any
// thread.
//
// Lock order: the pool's lock, then a worker's or the queue's.
class NThreadWorkerPool : public NObject {
    N_CLASS(NThreadWorkerPool, NObject)
public:
    NThreadWorkerPool();
    ~NThreadWorkerPool() override;

    // The process-wide pool, the class factory's singleton
    // "NThreadWorkerPool", its manager running; null after termination.
    static void sharedInstance(NSmartPtr<NThreadWorkerPool>& out);
    // A pool of its own, its manager running; stop() ends it.
    static void create(NSmartPtr<NThreadWorkerPool>& out);

    // Puts the job at the front of the queue, unless the pool is stopping.
    void addWorker(NThreadWorker* job);
    // Ignored (and logged) unless 1 <= minimum <= maximum.
    void setThreadLimits(int32_t minimum, int32_t maximum);
    int32_t threadCount();
    // Jobs queued or running.
    int32_t jobCount();

    // Refuses new jobs, cancels the manager and every worker and waits for
    // their threads to end. Jobs stay queued. Not from a step.
    void stop();

    // How often the pool is sized (1 second unless changed), for tests.
    void setSizingIntervalForTesting(double seconds);

private:
    void start();
    void manage();
    void addWorkerThreadLocked();
    void sizeLocked(double now);

    NMutexInlineRec m_mutex;
    NThreadWorkerQueue* m_queue;  // retained
    NMutableArray* m_workers;     // of NThreadWorkerThread
    bool m_stopping = false;
    NThread* m_manager = nullptr; // retained
    int32_t m_minimum = 4;
    int32_t m_maximum = 8;
    // Monotonic seconds of the last sizing; 0, so the first turn sizes.
    double m_lastSizing = 0;
    double m_sizingInterval = 1.0;
    // Manager turns since the last sizing.
    int64_t m_turnsSinceSizing = 0;
    // The last sizing found the workers idle: the first one goes once it has
    // no job.
    bool m_removalPending = false;
};
