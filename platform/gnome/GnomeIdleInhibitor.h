#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GError GError;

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
// Each call waits kInhibitTimeoutMs for its answer at most. A bus that does
// not answer in time (a stopped or hung daemon) still delivers the call
// once it recovers: an Inhibit given up on is kept waiting for its late
// answer. The inhibitor that answer brings is held when the display is
// still to be kept awake then (the viewer who came while the bus did not
// answer is kept awake once it does), and given back at once otherwise, so
// that nothing keeps the session awake for a viewer who no longer wants
// it. Late answers are looked for by collectLateAnswers(), which the
// inhibitor runs itself from the owner's GLib context when the owner runs
// one (the GNOME desktop's thread), and which the owner calls otherwise.
//
// Lives on the desktop's thread and uses its bus connection; the session
// manager also drops the inhibitor when that connection goes.
class GnomeIdleInhibitor {
public:
    // The idle flag of Inhibit.
    static constexpr uint32_t kInhibitIdle = 8;
    // How long a call waits for its answer.
    static constexpr int kInhibitTimeoutMs = 3000;
    // How often the owner's context looks for late answers while one is
    // awaited.
    static constexpr int kLateAnswerPollMs = 100;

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

    // Gives back the inhibitors that late answers to given-up Inhibit
    // calls brought; answers whether a late answer is still awaited.
    bool collectLateAnswers();
    // Waits up to `milliseconds` for the late answers still awaited (the
    // connection is about to go), giving back what they bring.
    void waitForLateAnswers(int milliseconds);

private:
    struct Call;

    // `method` of `service` at `path` with its answer, waited for
    // kInhibitTimeoutMs at most: the reply, or null with `error` set (a
    // call not answered in time is kept, its late answer awaited).
    GVariant* call(const char* service, const char* path, const char* method, GVariant* parameters,
        const GVariantType* replyType, bool inhibit, GError** error);
    // Runs the calls' context until `done` or `milliseconds` pass.
    void runCalls(const Call* call, int milliseconds);
    void watchLateAnswers();

    GDBusConnection* m_connection;
    // The calls' answers come on a context of the inhibitor's own, which
    // only it runs; the owner's (thread-default at construction) looks for
    // late ones.
    GMainContext* m_calls = nullptr;
    GMainContext* m_home = nullptr;
    GSource* m_lateWatch = nullptr;
    std::vector<Call*> m_late;
    // What keepAwake was last asked.
    bool m_wanted = false;
    bool m_held = false;
    // The cookie is the common screen-saver service's, not the session
    // manager's.
    bool m_heldByScreenSaver = false;
    uint32_t m_cookie = 0;
    bool m_saidMissing = false;
    std::string m_whyNotHeld;
};

} // namespace vmac
