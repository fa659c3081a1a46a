#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NMutableDictionary;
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
// The snapshot, the original modes and the listener list are guarded by the
// manager's mutex; watching and rebuilds run on the main thread, and so do
// the listeners (without the mutex held). applyMode runs on the caller's
// thread.
class QVDisplayManager : public NObject {
    N_CLASS(QVDisplayManager, NObject)
public:
    ~QVDisplayManager() override;

    // A new manager of the first registered implementation, or null.
    static void newInstance(NSmartPtr<QVDisplayManager>& out);

    // Nothing to prepare on this platform.
    virtual void prepare() { }
    virtual void startWatching() = 0;
    virtual void stopWatching() = 0;
    // The current snapshot, retained.
    virtual void copyCurrentConfig(NSmartPtr<QVDisplayConfig>& out);
    // 0, or -1 for a null mode, a mode the display does not offer, or a
    // refused configuration (the display keeps its mode).
    virtual NResult applyMode(int32_t displayId, QVDisplayMode* mode) = 0;
    // Applies every display's first recorded mode again; the record stays.
    virtual void restoreOriginalModes();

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

    NMutexInlineRec m_mutex;
    NSmartPtr<QVDisplayConfig> m_currentConfig;
    // Display id to the mode id it had before the first applyMode.
    NSmartPtr<NMutableDictionary> m_originalModes;
};
