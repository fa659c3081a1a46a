#pragma once

#include <cstdint>

#include "ZuShared/mac/MMouseEventsMonitor.h"
#include "ZuShared/object/NMutex.h"

class NMouseEventsHandlerMac;

namespace vmac {
class CursorServer;
class Power;
}

// The cursor monitor of one remote session. While started it is listed with
// the process-wide NMouseEventsHandlerMac (which hands it the local pointer's
// positions and new cursor images on the main thread), follows the window
// server's cursor show and hide notifications, and holds an assertion that
// keeps the display awake. Registered as "MMouseEventsMonitor".
//
// start and stop may be called on any thread and pair up: a second start
// while started changes nothing. Listeners are called without the monitor's
// mutex held; the destructor stops a started monitor.
class NMouseEventsMonitorMac : public NObject, public MMouseEventsMonitor {
    N_CLASS(NMouseEventsMonitorMac, NObject, MMouseEventsMonitor)
public:
    // The display-sleep assertion's type and name, and the user activity
    // declared with it.
    static constexpr char kAssertionType[] = "NoDisplaySleepAssertion";
    static constexpr char kAssertionName[] = "MZD: remote connection active";
    static constexpr char kUserActivityName[] = "MZD: wake action";

    NMouseEventsMonitorMac();
    ~NMouseEventsMonitorMac() override;

    NResult start() override;
    void stop() override;
    NResult copyCursor(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale, bool* shown) override;

    // From the handler, on the main thread.
    void deliverCursor(NBitmapGeneric* image, int64_t hotSpotX, int64_t hotSpotY, double scale);
    void deliverPosition(double x, double y);

    bool isStarted();
    // The display-sleep assertion held (0: none).
    uint32_t assertionID();
    bool isCursorShown();

private:
    void keepAwake();
    void releaseAssertion();
    static void cursorNotification(int32_t type, void* data, uint32_t dataLength, void* userData);
    void visibilityChanged(bool shown);

    NMutexInlineRec m_mutex;
    uint32_t m_assertionID = 0;
    bool m_cursorShown = true;
    bool m_started = false;
    // What start registered with, so that stop undoes it there.
    NSmartPtr<NMouseEventsHandlerMac> m_handler;
    NSmartPtr<vmac::CursorServer> m_cursor;
    NSmartPtr<vmac::Power> m_power;
};
