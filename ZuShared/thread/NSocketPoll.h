#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MRunLoopSource.h"

// One readiness report: the source pointer given to add() (or a kernel
// timer's user value) and its kNPollEvent bits. The poller never
// dereferences the pointer.
struct NSocketPollItem {
    void* source;
    uint32_t events;
};

// The operating system's readiness mechanism under a run loop: watches
// descriptors for reading and writing, blocks for a bounded time until
// something is ready, and can be woken from any thread. One thread waits at a
// time (the run loop's); add, modify, remove and wake may come from any thread.
class NSocketPoll : public NObject {
    N_CLASS(NSocketPoll, NObject)
public:
    static constexpr uint32_t kMaximumEvents = 64;

    // A new poller of the registered implementation ("NSocketPoll"), or null.
    static void newInstance(NSmartPtr<NSocketPoll>& out);

    virtual bool canHandle(MRunLoopSource* source) = 0;
    // Watches the source's descriptor for the given directions in addition to
    // what it already watches.
    virtual NResult add(MRunLoopSourceNative* source, uint32_t events) = 0;
    // Watches exactly the given directions.
    virtual NResult modify(MRunLoopSourceNative* source, uint32_t events) = 0;
    // Stops watching; 0 also for a source never added.
    virtual NResult remove(MRunLoopSourceNative* source) = 0;
    // One wait of at most `timeoutMicroseconds` (0: do not block) for at most
    // `maximum` items: 0 when items were produced, -102 when none were (time
    // out or only a wake), otherwise the failure.
    virtual NResult wait(NSocketPollItem* items, uint32_t maximum, uint32_t* count, int64_t timeoutMicroseconds) = 0;
    virtual bool canBlock() { return false; }
    virtual void wake() { }
    virtual bool supportsTimers() { return false; }
    virtual NResult addTimer(int64_t* id, bool repeats, void* userValue, double intervalSeconds)
    {
        return NResult { kNResultNotImplemented };
    }
    virtual NResult removeTimer(int64_t id) { return NResult { kNResultNotImplemented }; }

protected:
    NMutexInlineRec m_mutex;
};
