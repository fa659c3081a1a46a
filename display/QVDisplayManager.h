#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class QVDisplayConfig;
class QVDisplayManager;
class QVDisplayMode;

// Called on the main thread, with the manager, after a new snapshot replaced
// the old one.
using QVDisplayManagerListeners = NSelectorList<void(QVDisplayManager*)>;

// Keeps the current display snapshot, rebuilds it when the system reports a
// reconfiguration (once, a second after the last report of a burst), tells
// its listeners, switches a display to a chosen mode and puts the original
// modes back. The platform's implementation is the first registered under
// "QVDisplayManager".
//
// One manager serves every channel of a connection. Each user watches from
// its startWatching to its stopWatching; the system is listened to while
// any user watches, and a user that starts watching when none did (or
// prepares) gets the layout as it is then, not a snapshot that missed the
// changes made meanwhile. A mode is changed on behalf of an owner (a video
// channel): the display's mode before the first owner's change is its
// original, and an owner's restore puts back only displays that no other
// owner still holds changed and that still show the mode set through a
// manager (a mode the person chose since stays), then forgets them. A mode
// the person chose between two changes is the display's original from then
// on: the later change puts it back.
//
// The displays are the machine's, whichever connection changes them: the
// records of changed displays (original mode, mode last set, owners) are
// one table for the process, shared by every manager, so that the last
// owner to let go of a display puts back the mode it had before the first
// change, whatever connections changed it in between. The table belongs to
// the display system it was made for: a new one (a test's new virtual
// machine) starts with none.
//
// The snapshot, the watcher count and the listener list are guarded by the
// manager's mutex, the records by the table's own (taken before any
// manager's); registration and rebuilds run on the main thread, and so do
// the listeners (without the mutex held). applyMode runs on the caller's
// thread.
class QVDisplayManager : public NObject {
    N_CLASS(QVDisplayManager, NObject)
public:
    ~QVDisplayManager() override;

    // A new manager of the first registered implementation, or null.
    static void newInstance(NSmartPtr<QVDisplayManager>& out);

    // Brings the snapshot up to date: called by a user that takes the
    // manager, which may have missed changes while nobody watched.
    virtual void prepare() { }
    // Counted: the system is watched from the first start to the last stop.
    virtual void startWatching() = 0;
    virtual void stopWatching() = 0;
    // The current snapshot, retained.
    virtual void copyCurrentConfig(NSmartPtr<QVDisplayConfig>& out);
    // 0, or -1 for a null mode, a mode the display does not offer, or a
    // refused configuration (the display keeps its mode). Records the
    // display's original mode before its first change.
    virtual NResult applyMode(int32_t displayId, QVDisplayMode* mode) = 0;
    // Applies every changed display's original mode again (whoever changed
    // it) and forgets the records.
    virtual void restoreOriginalModes();

    // applyMode on behalf of `owner`, which then holds the display changed.
    NResult applyModeFor(const void* owner, int32_t displayId, QVDisplayMode* mode);
    // The displays `owner` changed: those no other owner holds changed are
    // put back to their original mode while they still show the mode last
    // set through the manager, and forgotten.
    void restoreModesOf(const void* owner);
    // Lets go of `owner`'s changes without putting anything back: the modes
    // it set stay, and no later restore (of any owner) undoes them.
    void forgetModesOf(const void* owner);

    // Adds a listener under the manager's lock.
    template<typename T, typename Method>
    void addListener(T* target, Method method)
    {
        NMutexLocker locker(m_mutex);
        listeners.add(target, method);
    }
    void removeListenersForTarget(const void* target)
    {
        NMutexLocker locker(m_mutex);
        listeners.removeTarget(target);
    }

    // Filled by users directly before watching starts, or under the lock
    // (addListener).
    QVDisplayManagerListeners listeners;

protected:
    QVDisplayManager();

    // The mode the display shows now, asked of the system (the snapshot may
    // be older); -1 for an unknown display.
    virtual NResult systemModeId(int32_t displayId, int32_t& out) = 0;
    // The display system the modes are of (the records are kept for it).
    virtual void currentSystem(NSmartPtr<NObject>& out) = 0;
    // For applyMode, before a change of the display: records the mode it
    // shows now as its original unless it has a record (the first change's
    // original stays); nothing for a display the system does not know.
    void recordOriginal(int32_t displayId);
    // For applyMode, once the display shows `modeId` set through a manager.
    void recordApplied(int32_t displayId, int32_t modeId);

    NMutexInlineRec m_mutex;
    NSmartPtr<QVDisplayConfig> m_currentConfig;

private:
    // Before a change through a manager: a display whose mode is no longer
    // the one last set through a manager was changed by someone else since;
    // its record goes, so that the change records the mode it shows as the
    // original. The table's mutex is held.
    void forgetChangedSince(int32_t displayId, NObject* system);
    // Puts one display back (when it still shows the mode set through a
    // manager) and forgets it. The table's mutex is held.
    void restoreRecorded(int32_t displayId);
};
