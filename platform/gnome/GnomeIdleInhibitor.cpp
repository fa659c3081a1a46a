#include "platform/gnome/GnomeIdleInhibitor.h"

#include <gio/gio.h>

#include "ZuShared/system/NLog.h"

#define kModule "vmac.GnomeIdleInhibitor"

namespace vmac {

namespace {

constexpr char kSessionManagerName[] = "org.gnome.SessionManager";
constexpr char kSessionManagerPath[] = "/org/gnome/SessionManager";
// The desktops' common screen-saver service (Xfce's power manager and
// screen saver, GNOME's proxy of the session manager): Inhibit(application,
// reason) -> cookie, UnInhibit(cookie). Asked when the session has no
// GNOME session manager.
constexpr char kScreenSaverName[] = "org.freedesktop.ScreenSaver";
constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";
// What the session shows for the inhibitor (the log-out dialog lists it).
constexpr char kApplicationId[] = "zu-host";
constexpr char kReason[] = "A remote connection is active";
// The session manager answers at once; a hung one must not hold the
// desktop's thread (input waits behind it) for long.
constexpr int kInhibitTimeoutMs = 3000;

bool nobodyAnswers(const GError* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

} // namespace

GnomeIdleInhibitor::GnomeIdleInhibitor(GDBusConnection* connection)
    : m_connection(connection)
{
}

GnomeIdleInhibitor::~GnomeIdleInhibitor() = default;

void GnomeIdleInhibitor::keepAwake(bool awake)
{
    if (awake == m_held || !m_connection)
        return;
    GError* error = nullptr;
    if (awake) {
        const char* service = kSessionManagerName;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, kSessionManagerName, kSessionManagerPath,
            kSessionManagerName, "Inhibit", g_variant_new("(susu)", kApplicationId, 0u, kReason, kInhibitIdle),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kInhibitTimeoutMs, nullptr, &error);
        if (!reply && nobodyAnswers(error)) {
            g_clear_error(&error);
            service = kScreenSaverName;
            reply = g_dbus_connection_call_sync(m_connection, kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                "Inhibit", g_variant_new("(ss)", kApplicationId, kReason), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NO_AUTO_START, kInhibitTimeoutMs, nullptr, &error);
        }
        if (!reply) {
            if (nobodyAnswers(error)) {
                m_whyNotHeld = std::string("the desktop has no service that keeps it awake (its session bus has "
                                           "neither ")
                    + kSessionManagerName + " nor " + kScreenSaverName + ")";
                if (!m_saidMissing) {
                    m_saidMissing = true;
                    NLog(kModule, nullptr, kNLogLevelWarn,
                        "the session bus has no %s nor %s: the session's own idle settings may blank or lock the "
                        "screen while a viewer watches",
                        kSessionManagerName, kScreenSaverName);
                }
            } else {
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                    m_whyNotHeld = "the desktop did not answer within " + std::to_string(kInhibitTimeoutMs)
                        + " ms when asked to keep it awake";
                } else {
                    // The service's own words, without the bus's error name.
                    GError* plain = error ? g_error_copy(error) : nullptr;
                    if (plain)
                        g_dbus_error_strip_remote_error(plain);
                    m_whyNotHeld = std::string("the desktop refused to keep it awake (")
                        + (plain ? plain->message : "no answer") + ")";
                    g_clear_error(&plain);
                }
                NLog(kModule, nullptr, kNLogLevelWarn, "%s refused an idle inhibitor: %s",
                    service == kScreenSaverName ? kScreenSaverName : "the session manager",
                    error ? error->message : "no answer");
            }
            g_clear_error(&error);
            return;
        }
        g_variant_get(reply, "(u)", &m_cookie);
        g_variant_unref(reply);
        m_held = true;
        m_whyNotHeld.clear();
        m_heldByScreenSaver = service == kScreenSaverName;
        NLog(kModule, nullptr, kNLogLevelInfo, "the session is kept from going idle (inhibitor %u of %s)", m_cookie,
            service);
        return;
    }
    m_held = false;
    // The cookie goes back to the service that gave it (the two spell the
    // call differently).
    const char* service = m_heldByScreenSaver ? kScreenSaverName : kSessionManagerName;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, service,
        m_heldByScreenSaver ? kScreenSaverPath : kSessionManagerPath, service,
        m_heldByScreenSaver ? "UnInhibit" : "Uninhibit", g_variant_new("(u)", m_cookie), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kInhibitTimeoutMs, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        NLog(kModule, nullptr, kNLogLevelInfo, "the session may go idle again (inhibitor %u given back)", m_cookie);
    } else {
        // A session manager that went has dropped it with everything else.
        NLog(kModule, nullptr, kNLogLevelInfo, "inhibitor %u was not given back: %s", m_cookie,
            error ? error->message : "no answer");
        g_clear_error(&error);
    }
    m_cookie = 0;
}

} // namespace vmac
