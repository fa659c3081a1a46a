#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/MRunLoopSourcePoll.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSocketPoll.h"

// The run loop on the readiness poller, registered as "NRunLoop".
//
// Each round polls (without waiting right after a poll that delivered events;
// otherwise up to 60 s, or 10 ms while any timer or polled source exists,
// or until the time given to run() is up), dispatches the descriptor events,
// asks the polled sources, runs the queued work and fires the due timers.
// Queued work does not shorten the wait but wakes the loop. Due times are on
// the monotonic clock, so a change of the wall clock moves no timer.
//
// The entry lists reuse their removed entries, so a loop in its steady state
// allocates nothing per event.
class NIOLoop : public NRunLoop {
    N_CLASS(NIOLoop, NRunLoop)
public:
    NIOLoop();
    ~NIOLoop() override;

    // A new loop, or null when no poller could be made.
    static void create(NSmartPtr<NIOLoop>& out);
    // The class factory's creator: a new loop with count 0, or null.
    static NObject* createForFactory();

    NResult run(double seconds) override;
    void stop() override;
    void performSelector(NSmartPtr<NSelector> callback, bool wait) override;
    void performSelectorAfterDelay(NSmartPtr<NSelector> callback, double seconds) override;
    void cancelPerformSelectors(const void* target) override;
    int64_t sourceCount() override;
    NResult addSource(MRunLoopSource* source, NSmartPtr<NRunLoopSourceCallback> callback, uint32_t event, const char* tag) override;
    NResult removeSource(MRunLoopSource* source, uint32_t event) override;
    int64_t timerCount() override;
    NRunLoopTimerHandle addTimer(NSmartPtr<NRunLoopTimerCallback> callback, bool repeats, const char* tag, double interval) override;
    void removeTimer(int64_t id) override;
    int64_t addResolve(NString* host, NSmartPtr<NRunLoopResolveCallback> callback, const char* tag) override;
    void removeResolve(int64_t id) override;
    void dumpDebugInfo() override;

    bool isStopped() const { return m_stopped.load(std::memory_order_acquire); }

    // Singly linked entries, newest first, with a free list of removed ones.
    template<typename Entry>
    struct EntryList {
        Entry* head = nullptr;
        Entry* freeEntries = nullptr;
        uint64_t count = 0;
    };

private:
    struct NativeEntry {
        NativeEntry* next;
        MRunLoopSourceNative* source; // retained
        NRunLoopSourceCallback* callback; // retained
        uint32_t event;
        const char* tag;
    };
    struct PollEntry {
        PollEntry* next;
        MRunLoopSourcePoll* source; // retained
        NRunLoopSourceCallback* callback; // retained
        uint32_t event;
        const char* tag;
        bool visited;
    };
    struct TimerEntry {
        TimerEntry* next;
        int64_t id;                     // -1 for delayed work
        NRunLoopTimerCallback* timer;   // retained, its target not
        NSelector* delayed;             // retained, its target retained
        bool repeats;
        int64_t due;                    // monotonic microseconds
        double interval;
        const char* tag;
    };
    struct ResolveEntry {
        ResolveEntry* next;
        int64_t id;
        NRunLoopResolveCallback* callback; // retained, its target retained
        NObject* resolver;                 // retained
        const char* tag;
    };
    class ResolveDelivery;

    template<typename Entry>
    Entry* newEntry(EntryList<Entry>& list);
    template<typename Entry>
    void unlinkEntry(EntryList<Entry>& list, Entry* entry);

    NativeEntry* findNative(MRunLoopSourceNative* source, uint32_t event);
    PollEntry* findPoll(MRunLoopSourcePoll* source, uint32_t event);
    void removeTimerEntry(TimerEntry* entry);
    void removeResolveEntry(ResolveEntry* entry, NGrowableArray<NObject*>& cancelLater);
    void resolveFinished(NObject* resolver, NString* host, NArray* addresses);
    void wakePoller();
    void wakeFromSource();

    NResult runRounds(double seconds);
    static void releaseWork(NGrowableArray<NSelector*>& work);

    void dispatchNative(void* source, uint32_t event, uint32_t bits);
    bool pollSources();
    void runQueuedWork();
    bool fireTimers();

    NMutexInlineRec m_mutex;
    std::atomic<bool> m_stopped { false };
    // Guards the queued work alone (m_queue, m_queueHead), taken for a few
    // instructions at a time and never while calling out, so that another
    // thread queueing work never waits for the loop, which holds m_mutex
    // for much of its round. It spins a little before it sleeps: whoever
    // holds it lets go within nanoseconds. Taken after m_mutex when both are
    // held; not recursive.
    struct QueueLock {
        explicit QueueLock(NIOLoop* loop)
            : m_lock(&loop->m_queueMutex)
        {
            pthread_mutex_lock(m_lock);
        }
        ~QueueLock()
        {
            if (m_lock)
                pthread_mutex_unlock(m_lock);
        }
        void unlock()
        {
            pthread_mutex_unlock(m_lock);
            m_lock = nullptr;
        }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;
        pthread_mutex_t* m_lock;
    };
    pthread_mutex_t m_queueMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    // How many callbacks wait in the queue, read by the loop without the
    // lock to pass over an empty queue.
    std::atomic<uint64_t> m_queued { 0 };
    NSocketPoll* m_poller = nullptr; // retained; fixed for the loop's life
    EntryList<NativeEntry> m_natives;
    EntryList<PollEntry> m_polls;
    EntryList<TimerEntry> m_timers;
    int64_t m_nextTimerId = 0;
    EntryList<ResolveEntry> m_resolves;
    int64_t m_nextResolveId = 0;
    // Queued work runs from m_queueHead on; each callback has its target
    // retained. Guarded by m_queueMutex.
    NGrowableArray<NSelector*> m_queue = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable | NGrowableArray<NSelector*>::kNeverShrink);
    uint64_t m_queueHead = 0;
    // The thread inside run() and how deep (a callback may run the loop
    // again). Guarded by m_mutex.
    pthread_t m_runThread {};
    int m_runDepth = 0;
    // Queued work that stop(), called from another thread while the loop
    // ran, took out of the queue: its targets live on the loop's thread
    // and may be in use there, so the loop's thread lets go of them as its
    // run ends. Guarded by m_mutex.
    NGrowableArray<NSelector*> m_droppedAtStop = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable);
};
