#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NThreadWorker;

// The worker pool's jobs, a singly linked list. New jobs go to the front,
// jobs that have just run to the back; only the head is ever taken, so a job
// further back never runs before the head. The lock guards the list, the
// count and the idle accumulator.
class NThreadWorkerQueue : public NObject {
    N_CLASS(NThreadWorkerQueue, NObject)
public:
    NThreadWorkerQueue();
    ~NThreadWorkerQueue() override;

    // A new job at the front; the count grows by one. A job already in the
    // queue (waiting or running) is refused and logged.
    void push(NThreadWorker* job);
    // A job that has just run, at the back; the count is unchanged.
    void requeue(NThreadWorker* job);
    // Drops finished jobs from the head (count − 1 each) and hands out the
    // head when it is due (`now`, monotonic seconds, after its next run
    // time); it stays counted while it runs. Otherwise hands out nothing and
    // adds 0.01 s to the idle accumulator.
    void takeDue(double now, NSmartPtr<NThreadWorker>& out);
    // Jobs queued or running.
    int32_t count();
    // The idle accumulator, reset to 0 in the same step.
    double takeIdleTime();

    // The idle time a worker adds each time it finds nothing to run.
    static constexpr double kIdleStep = 0.01;

private:
    NThreadWorker* unlinkHeadLocked();

    NMutexInlineRec m_mutex;
    NThreadWorker* m_head = nullptr; // retained; each job retains the next
    NThreadWorker* m_tail = nullptr; // the last job of that chain
    int32_t m_count = 0;
    // Starts high, so that the first sizing sees an idle pool.
    double m_idle = 100.0;
};
