#pragma once

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace vmac {

struct GnomeModule;
struct LibXss;
class X11SessionInhibitor;

// The X screen saver and display power saving (DPMS), as the machine's
// power asks: suspended while the display is kept awake, through
// MIT-SCREEN-SAVER 1.1 (XScreenSaverSuspend, which holds DPMS off as well),
// and woken when a user is declared active. The server ends a suspension of
// a client that goes; stop() ends it at once. The extension's library is
// opened at the first suspension (LibXss).
//
// A desktop that times idleness itself (GNOME's session or Xfce's power
// manager on this display) would still blank or lock the screen: while the
// display is kept awake, an idle inhibitor is held on the X session's bus
// (SessionBus.h: DBUS_SESSION_BUS_ADDRESS, else the runtime folder's bus;
// never one that would have to be started) as well, through the GNOME
// module's inhibitor
// (org.gnome.SessionManager, else org.freedesktop.ScreenSaver), which is
// opened with its bus connection at the first keep-awake. The bus is reached
// on a thread of the inhibitor's own (X11SessionInhibitor): a bus that does
// not answer holds up neither the X thread nor stop(). A session without a
// bus, or a bus without either service, is logged once and the X screen
// saver and DPMS alone are held off; the person is told as well
// (DesktopIdleNotice.h), from the thread that finds it.
//
// Lives on the X thread.
class X11ScreenSaver {
public:
    explicit X11ScreenSaver(Display* display);
    ~X11ScreenSaver();

    void start();
    // Lets the screen saver work again, and the session go idle (its bus
    // connection closes).
    void stop();
    void keepAwake(bool awake);
    void wake();

    bool isSuspended() const { return m_suspended; }
    // Whether an idle inhibitor of the session's bus is held, as its thread
    // last found.
    bool isSessionInhibited() const;

    // Tests: the module's calls and the session bus to use instead of the
    // module beside the program and DBUS_SESSION_BUS_ADDRESS. Before the
    // first keepAwake.
    void setSessionBusForTesting(const GnomeModule* module, const std::string& address);
    // Tests: the module's calls only; the bus is found as the host finds
    // it. Before the first keepAwake.
    void setGnomeModuleForTesting(const GnomeModule* module) { m_module = module; }
    // Tests: waits until the session bus's thread has done what was asked
    // (false after `seconds`).
    bool waitForSessionBusForTesting(double seconds);

private:
    // Loads the extension's library and asks the server for the extension
    // at the first call; whether the screen saver can be suspended.
    bool openSuspension();
    // The session bus's inhibitor, made at the first call that keeps the
    // display awake (once: a session without a bus is not asked again).
    void keepSessionAwake(bool awake);

    Display* m_display;
    const LibXss* m_calls = nullptr;
    bool m_askedSuspension = false;
    bool m_canSuspend = false;
    bool m_hasDPMS = false;
    bool m_saidUnsupported = false;
    bool m_suspended = false;
    // What keepAwake was last asked.
    bool m_awake = false;
    const GnomeModule* m_module = nullptr;
    bool m_busGiven = false;
    std::string m_busAddress;
    bool m_askedSessionBus = false;
    std::unique_ptr<X11SessionInhibitor> m_sessionInhibitor;
};

} // namespace vmac
