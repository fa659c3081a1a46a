#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"

class NBitmapGeneric;
class NMouseEventsMonitorMac;

namespace vmac {
class Event;
class EventTap;
}

// Watches the Mac's own pointer for the started cursor monitors: one
// listen-only event tap for mouse moves on the main run loop, installed by
// the first monitor and removed with the last. On every move a person makes
// (moves the injection posts carry its marker and are left out) the monitors
// hear the position; when the window server's cursor seed changed since the
// last move, they first get the new cursor image.
//
// One process-wide object: the class factory's shared
// "NMouseEventsHandlerMac", cancelled (tap removed) at termination.
// Monitors are added and removed on any thread under the recursive mutex;
// the tap's callback runs on the main thread, and monitors are called
// without the mutex held. Monitors are not retained: each removes itself
// before it goes away.
class NMouseEventsHandlerMac : public NObject, public MCancellable {
    N_CLASS(NMouseEventsHandlerMac, NObject, MCancellable)
public:
    NMouseEventsHandlerMac();
    ~NMouseEventsHandlerMac() override;

    // The factory's shared handler (null after termination).
    static void shared(NSmartPtr<NMouseEventsHandlerMac>& out);

    // Lists the monitor, installing the tap when it is not installed (a
    // failure is only logged; a later addMonitor tries again).
    void addMonitor(NMouseEventsMonitorMac* monitor);
    // Removes the first listing of the monitor; the last removal removes
    // the tap.
    void removeMonitor(NMouseEventsMonitorMac* monitor);
    // 0 with a new BGRA image of the global cursor, its hot spot and scale
    // 1.0; -1 when the cursor cannot be read or its data do not add up.
    NResult copyCursorImage(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale);

    // Removes the tap; the monitors stay listed.
    void cancel() override;

    bool isInstalled();
    uint64_t monitorCount();
    // The last cursor seed seen (0 before the first move).
    int32_t cursorSeed();

private:
    NResult installEventTap();
    // Takes the tap out under the mutex; the caller finishes the removal
    // with finishTapRemoval once the mutex is no longer held, because taking
    // the tap off the run loop waits for a callback that may want the mutex.
    NSmartPtr<vmac::EventTap> detachEventTap();
    void finishTapRemoval(NSmartPtr<vmac::EventTap> tap);

    static vmac::Event* tapCallback(vmac::EventTap* tap, int32_t type, vmac::Event* event, void* userInfo);
    void handleTapEvent(vmac::EventTap* tap, int32_t type, vmac::Event* event);
    void publishCursorImage();
    void publishPosition(vmac::Event* event);
    // The listed monitors that are not going away, retained.
    void copyLiveMonitors(std::vector<NSmartPtr<NMouseEventsMonitorMac>>& out);

    NMutexInlineRec m_mutex;
    NGrowableArray<NMouseEventsMonitorMac*> m_monitors;
    // The tap while it is on the main run loop.
    NSmartPtr<vmac::EventTap> m_source;
    int32_t m_cursorSeed = 0;
    bool m_installed = false;
};
