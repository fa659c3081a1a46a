#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NSelector.h"

// A source whose readiness is asked for (byte streams). A run loop that
// watches it attaches a wake callback; the source calls wakeRunLoops()
// whenever its readiness may have changed, so that a blocked loop polls it
// again at once instead of at its next 10 ms round.
class MRunLoopSourcePoll : public MRunLoopSource {
    N_INTERFACE(MRunLoopSourcePoll, MRunLoopSource)
public:
    MRunLoopSourcePoll();
    ~MRunLoopSourcePoll() override;

    // The ready bits among `requested` (kNPollEvent...), 0 when nothing is.
    virtual uint32_t pollEvents(uint32_t requested) = 0;

    // Wake callbacks are owned by the list: added by a run loop, destroyed when
    // removed or with the source. They run with the list's lock held and must
    // only wake something, never call back into the source.
    void addWakeCallback(NSmartPtr<NSelector> callback);
    // Removes and destroys the callbacks whose target is `target`.
    void removeWakeCallbacks(const void* target);
    uint64_t wakeCallbackCount();
    // Calls every wake callback. Any thread; the source's own lock need not be
    // held (and should not be, so the callbacks stay short).
    void wakeRunLoops();

private:
    NMutexInlineRec m_wakeMutex;
    NGrowableArray<NSelector*> m_wakeCallbacks = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable);
};
