#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NThread;
class NThreadWorker;
class NThreadWorkerQueue;

// One worker of the pool: a registered thread "NThreadWorker" that takes due
// jobs from the queue and runs their steps. It holds its own lock except
// while a step runs and while it sleeps for lack of a due job.
class NThreadWorkerThread : public NObject {
    N_CLASS(NThreadWorkerThread, NObject)
public:
    ~NThreadWorkerThread() override;

    // A new worker over the queue, its thread already started.
    static void create(NThreadWorkerQueue* queue, NSmartPtr<NThreadWorkerThread>& out);

    // Cancels the thread and lets go of it, answered through `stopped` for a
    // join. A running step finishes first; its job goes back to the queue.
    void stop(NSmartPtr<NThread>& stopped);
    // The same, but only while no job runs; false (and nothing stopped)
    // otherwise.
    bool stopIfIdle(NSmartPtr<NThread>& stopped);
    bool hasJob();

private:
    explicit NThreadWorkerThread(NThreadWorkerQueue* queue);
    void start();
    void run();
    void stopLocked(NSmartPtr<NThread>& stopped);

    NMutexInlineRec m_mutex;
    // Retained: a stopped worker may still be finishing its last step when
    // the pool that made it goes away.
    NThreadWorkerQueue* m_queue;
    NThread* m_thread = nullptr;        // retained until stopped
    NThreadWorker* m_current = nullptr; // retained while it runs
};
