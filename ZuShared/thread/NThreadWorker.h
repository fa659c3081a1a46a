#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

// What a job's step answers.
constexpr int32_t kNThreadWorkerStepAgain = 0; // call the step again at once
constexpr int32_t kNThreadWorkerStepYield = 1; // any value but 0 and 2: run again 10 ms later at the earliest
constexpr int32_t kNThreadWorkerStepDone = 2;  // the job is finished

class NThreadWorkerQueue;

// One cooperative job of the worker pool: a step callback that a worker
// thread calls over and over. Each answer says whether to call it again at
// once, to yield to the other jobs, or that the job is finished. A job lives
// in the pool's queue until it is done and reaches the head of the queue
// again; until then it keeps its step's target retained.
class NThreadWorker : public NObject {
    N_CLASS(NThreadWorker, NObject)
public:
    ~NThreadWorker() override;

    // A new job, due at once; null without a step. The name (given to the
    // worker thread while the job runs) is not copied: pass a string that
    // outlives the job.
    static void create(NSmartPtr<NSelector> step, const char* name, NSmartPtr<NThreadWorker>& out);
    // Hands the job to the shared pool.
    static void schedule(NThreadWorker* job);

    // The job is dropped the next time it reaches the head of the queue.
    void markDone();
    bool isDone();
    const char* name() const { return m_name; }

    // Monotonic seconds after which the job may run again; for tests.
    void setNextRunTimeForTesting(double seconds) { setNextRunTime(seconds); }

private:
    friend class NThreadWorkerQueue;
    friend class NThreadWorkerThread;

    NThreadWorker(NSmartPtr<NSelector> step, const char* name);
    void step(NSmartPtr<NSelector>& out);
    double nextRunTime();
    void setNextRunTime(double seconds);
    // Gives back the step's target once the job has left the queue for good.
    void releaseStepTarget();

    NMutexInlineRec m_mutex;
    NSelector* m_step; // retained, its target retained while m_holdsTarget
    bool m_holdsTarget = false;
    bool m_done = false;
    const char* m_name;
    // Monotonic seconds; 0 for a new job, which is due at once.
    double m_nextRunTime = 0;
    // The next job in the queue (retained), and whether the job belongs to a
    // queue (waiting or running); guarded by the queue's lock.
    NThreadWorker* m_next = nullptr;
    bool m_inQueue = false;
};
