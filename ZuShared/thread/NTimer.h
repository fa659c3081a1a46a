#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NTimer;

// Called with the timer that fired.
using NTimerCallback = NSelectorBase<void(NTimer*)>;

// Calls a callback after an interval, once or repeatedly, always on the main
// thread: it rides on the main thread's perform-after-delay, not on a run loop
// of its own. Created and invalidated from any thread.
//
// A valid timer keeps its callback's target retained: from scheduling until
// invalidate(), or until a one-shot timer has fired. So an owner invalidates
// its timers when it stops, not in its destructor. The pending firing keeps
// the timer itself alive; a caller may drop its reference at once.
//
// A repeating timer schedules its next firing only after the callback has
// returned, so it fires every interval plus the callback's running time.
class NTimer : public NObject {
    N_CLASS(NTimer, NObject)
public:
    ~NTimer() override;

    // A new timer, retained, already scheduled to fire after `interval`
    // seconds (a negative or NaN interval counts as 0). `userInfo` may be null.
    static void scheduledTimer(NSmartPtr<NTimerCallback> target, bool repeats, NObject* userInfo, double interval,
        NSmartPtr<NTimer>& out);

    // A pending firing does nothing and the timer is not scheduled again; the
    // callback's target is let go. May be called from the callback itself.
    void invalidate();
    // False once invalidated, and after a one-shot timer has fired.
    bool isValid();
    void userInfo(NSmartPtr<NObject>& out);
    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }

private:
    NTimer(NSmartPtr<NTimerCallback> target, bool repeats, NObject* userInfo, double interval);
    void schedule();
    void fire();
    // Called with m_mutex held; answers the target reference to give back
    // once the lock is let go (null when none was held).
    NTimerCallback* endLocked();

    NMutexInlineRec m_mutex;
    const double m_interval;
    NTimerCallback* m_target; // retained, and its target retained while m_holdsTarget
    const bool m_repeats;
    bool m_invalidated = false;
    bool m_holdsTarget = false;
    NObject* m_userInfo; // retained, may be null
};
