#pragma once

#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace vmac {

// Keeps the GNOME session from going idle while the machine keeps its
// display awake: one inhibitor of the session manager
// (org.gnome.SessionManager.Inhibit with the idle flag), which holds off
// the screen's dimming, blanking and locking and the idle suspend, given
// back with Uninhibit when the display may sleep again. A session bus
// without the session manager (a compositor alone, another desktop's
// session) is asked through the desktops' common screen-saver service
// instead (org.freedesktop.ScreenSaver.Inhibit and UnInhibit: Xfce's power
// manager and screen saver); a bus with neither has nobody to ask: that is
// logged once, and the session's own idle settings apply (whyNotHeld says
// so for the person; the callers tell, DesktopIdleNotice.h). The X desktop
// holds one too, through the module's calls (GnomeModule.h).
//
// Lives on the desktop's thread and uses its bus connection; the session
// manager also drops the inhibitor when that connection goes.
class GnomeIdleInhibitor {
public:
    // The idle flag of Inhibit.
    static constexpr uint32_t kInhibitIdle = 8;

    explicit GnomeIdleInhibitor(GDBusConnection* connection);
    ~GnomeIdleInhibitor();
    GnomeIdleInhibitor(const GnomeIdleInhibitor&) = delete;
    GnomeIdleInhibitor& operator=(const GnomeIdleInhibitor&) = delete;

    void keepAwake(bool awake);
    // Gives the inhibitor back.
    void stop() { keepAwake(false); }

    bool isInhibiting() const { return m_held; }
    // Why the last keepAwake(true) holds no inhibitor, in plain words for
    // the person ("the desktop refused to keep it awake (...)"); empty
    // while one is held.
    const std::string& whyNotHeld() const { return m_whyNotHeld; }

private:
    GDBusConnection* m_connection;
    bool m_held = false;
    // The cookie is the common screen-saver service's, not the session
    // manager's.
    bool m_heldByScreenSaver = false;
    uint32_t m_cookie = 0;
    bool m_saidMissing = false;
    std::string m_whyNotHeld;
};

} // namespace vmac
