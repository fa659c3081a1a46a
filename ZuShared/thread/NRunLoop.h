#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NRunLoop;
class NString;

// Called with (source, event bits): the event the source was added for (1
// read, 2 write), plus 4 when the descriptor carries an error and 8 at the
// end of the stream.
using NRunLoopSourceCallback = NSelectorBase<void(MRunLoopSource*, uint32_t)>;
// Called with (run loop, timer id).
using NRunLoopTimerCallback = NSelectorBase<void(NRunLoop*, int32_t)>;
// Called with (resolve id, host name, the host's socket addresses or null when
// the name does not resolve).
using NRunLoopResolveCallback = NSelectorBase<void(int64_t, NString*, NArray*)>;

// What a resolver calls when its resolution ends: (resolver, host name,
// addresses or null), on any thread, at most once.
using NRunLoopResolveCompletion = NSelectorBase<void(NObject*, NString*, NArray*)>;
// Starts resolving `host` asynchronously and answers the resolver (which
// casts to MCancellable) through `resolver`; `completion` is called when the
// resolution ends, unless the resolver was cancelled first. The networking
// layer provides it; the run loop's addResolve cannot resolve without one.
using NRunLoopResolveStarter = NResult (*)(NString* host, NSmartPtr<NRunLoopResolveCompletion> completion, NSmartPtr<NObject>& resolver);
// Installs the starter for every run loop; answers the one it replaces.
NRunLoopResolveStarter NRunLoopSetResolveStarter(NRunLoopResolveStarter starter);
NRunLoopResolveStarter NRunLoopResolveStarterInstalled();

// Owns one timer of a run loop: destroying or invalidating the handle removes
// the timer. Move-only.
class NRunLoopTimerHandle {
public:
    NRunLoopTimerHandle() = default;
    NRunLoopTimerHandle(NRunLoop* runLoop, int64_t id);
    NRunLoopTimerHandle(NRunLoopTimerHandle&& other) noexcept;
    // Removes this handle's own timer first, then takes the other's.
    NRunLoopTimerHandle& operator=(NRunLoopTimerHandle&& other) noexcept;
    NRunLoopTimerHandle(const NRunLoopTimerHandle&) = delete;
    NRunLoopTimerHandle& operator=(const NRunLoopTimerHandle&) = delete;
    ~NRunLoopTimerHandle();

    // Removes the timer and lets go of the loop; nothing when empty.
    void invalidate();
    int64_t id() const { return m_id; }
    NRunLoop* runLoop() const { return m_runLoop; }

private:
    NRunLoop* m_runLoop = nullptr; // retained
    int64_t m_id = -1;             // -1: no timer
};

// The event loop of a thread other than the main one: it watches sources,
// runs work queued from any thread, fires timers and delayed work. One thread
// runs it (inside run()); every other operation may be called from any
// thread. Every callback runs on the loop's thread, without the loop's lock,
// with its target retained for the call.
class NRunLoop : public NObject {
    N_CLASS(NRunLoop, NObject)
public:
    // A new loop of the registered implementation ("NRunLoop"), or null. The
    // caller runs it on a thread of its own.
    static void newInstance(NSmartPtr<NRunLoop>& out);
    // One process-wide loop, made on first use. Nothing runs it by itself.
    static void sharedInstance(NSmartPtr<NRunLoop>& out);

    // Turns until stopped, or for `seconds` when positive; answers the last
    // poll's result (0 or -102), or the poller's failure.
    virtual NResult run(double seconds) = 0;
    // run(-1), then stop().
    virtual NResult runUntilStopped();
    // From any thread, also from a callback: run() returns at the end of its
    // current round, queued work is dropped and new work refused.
    virtual void stop() = 0;
    // Queues the call; it runs on the loop's thread. Never waits, whatever
    // `wait` says.
    virtual void performSelector(NSmartPtr<NSelector> callback, bool wait) = 0;
    virtual void performSelectorAfterDelay(NSmartPtr<NSelector> callback, double seconds) = 0;
    // Drops queued and delayed work whose target is `target`.
    virtual void cancelPerformSelectors(const void* target) = 0;
    virtual int64_t sourceCount() = 0;
    // Watches `source` (native or polled) for `event` (2 write, anything else
    // read). Adding the same source and event again changes nothing.
    virtual NResult addSource(MRunLoopSource* source, NSmartPtr<NRunLoopSourceCallback> callback, uint32_t event, const char* tag) = 0;
    virtual NResult removeSource(MRunLoopSource* source, uint32_t event) = 0;
    // Timer entries, delayed work included.
    virtual int64_t timerCount() = 0;
    // Calls `callback` every `interval` seconds (once unless `repeats`) until
    // the handle goes.
    virtual NRunLoopTimerHandle addTimer(NSmartPtr<NRunLoopTimerCallback> callback, bool repeats, const char* tag, double interval) = 0;
    virtual void removeTimer(int64_t id) = 0;
    // Resolves `host` on another thread; `callback` runs on the loop's thread
    // with the answer. Answers the resolve id, or a negative code when no
    // resolution could start (-7 when no resolver is installed).
    virtual int64_t addResolve(NString* host, NSmartPtr<NRunLoopResolveCallback> callback, const char* tag) = 0;
    // Forgets the resolve and cancels its resolver; nothing for unknown ids.
    virtual void removeResolve(int64_t id) = 0;
    virtual void dumpDebugInfo() = 0;
};

// Runs a bound call on `runLoop` without waiting, or on the main thread when
// `runLoop` is null (where `wait` is honoured).
void NPerformSelector(NSmartPtr<NSelector> callback, NRunLoop* runLoop, bool wait);
// The same after a delay.
void NPerformSelectorAfterDelay(NSmartPtr<NSelector> callback, NRunLoop* runLoop, double seconds);
