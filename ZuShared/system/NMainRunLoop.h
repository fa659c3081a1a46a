#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

// The main thread's loop. Work reaches the main thread only through it: calls
// performed from any thread run here in the order they were queued, delayed
// calls run once their time (on the monotonic clock) has come. main() runs it
// until stop(); tests pump it with runFor() and runUntil(), since the test
// runner's thread is the process's main thread.
//
// Every pending call keeps its selector and the selector's target retained
// until it has run. A call queued on a loop that never turns again keeps both
// alive.
class NMainRunLoop : public NObject {
    N_CLASS(NMainRunLoop, NObject)
public:
    // The process's one main loop; lives as long as the process (not retained).
    static NMainRunLoop* shared();
    // True only on the thread that runs main().
    static bool isMainThread();

    // Runs `call` on the main thread. On the main thread with `wait` it runs at
    // once; otherwise it is queued and runs on a later turn, and a caller on
    // another thread with `wait` blocks until the main thread has run it (so a
    // worker that waits while nothing pumps the main loop waits for ever).
    void perform(NSmartPtr<NSelector> call, bool wait);
    // Runs `call` once on the main thread after `seconds`. Asked from another
    // thread, the delay starts when the main thread takes the request.
    void performAfterDelay(NSmartPtr<NSelector> call, double seconds);

    // The pump; main thread only (elsewhere it logs and returns at once).
    // run() turns until stop() is called from anywhere (a stop while run() is
    // not running is ignored); runFor() turns for
    // `seconds`; runUntil() turns until `condition` holds (checked between
    // calls, and at least every 10 ms) or `timeoutSeconds` pass, and answers
    // the condition's last value.
    void run();
    void stop();
    void runFor(double seconds);
    bool runUntil(const std::function<bool()>& condition, double timeoutSeconds);

    // Runs the calls performed to the main thread as they come, and no
    // delayed call, until `condition` holds (checked between calls and at
    // least every 10 ms); main thread only. For a wait of the main thread
    // on another thread that may itself wait for a performed call.
    void serveQueueUntil(const std::function<bool()>& condition);

    // Calls queued or due, for tests and the debugger.
    uint64_t pendingCount();

    NMainRunLoop();
    ~NMainRunLoop() override;

private:
    struct Waiter;
    struct Queued {
        NSelector* call;    // retained, its target retained
        Waiter* waiter;     // the blocked caller, or null
        double delay;       // < 0: run it; otherwise schedule it after `delay`
    };
    struct Delayed {
        int64_t due;        // monotonic microseconds
        uint64_t sequence;  // equal due times run in the order they were asked
        NSelector* call;    // retained, its target retained
    };
    struct LaterFirst {
        bool operator()(const Delayed& a, const Delayed& b) const
        {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    void enqueue(const Queued& item);
    void wake();
    void schedule(NSelector* call, double seconds);
    uint32_t turn();
    // The calls queued when it begins; answers how many were taken.
    uint32_t runQueued();
    void runCall(NSelector* call);
    void waitForWork(int64_t deadline);
    // Reads the wake descriptor empty after a wait.
    void drainWake();
    bool checkMainThread(const char* operation);

    NMutexInlineRec m_mutex;
    std::deque<Queued> m_queue;
    std::priority_queue<Delayed, std::vector<Delayed>, LaterFirst> m_delayed;
    uint64_t m_nextSequence = 0;
    int m_wakeDescriptor = -1;
    std::atomic<bool> m_wakePending { false };
    bool m_stopRequested = false;
    int m_runDepth = 0;
};
