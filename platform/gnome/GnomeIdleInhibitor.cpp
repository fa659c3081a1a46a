#include "platform/gnome/GnomeIdleInhibitor.h"

#include <gio/gio.h>

#include <algorithm>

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

bool nobodyAnswers(const GError* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

const char* pathOf(const char* service)
{
    return service == kScreenSaverName ? kScreenSaverPath : kSessionManagerPath;
}

// The two services spell the giving back differently.
const char* uninhibitOf(const char* service)
{
    return service == kScreenSaverName ? "UnInhibit" : "Uninhibit";
}

} // namespace

// One method call under way. Its answer comes on the inhibitor's own
// context; a call given up on at its time bound stays listed until then.
struct GnomeIdleInhibitor::Call {
    const char* service = nullptr;
    bool inhibit = false;
    bool done = false;
    GVariant* reply = nullptr;
    GError* error = nullptr;
    GCancellable* cancellable = nullptr;

    ~Call()
    {
        if (reply)
            g_variant_unref(reply);
        g_clear_error(&error);
        if (cancellable)
            g_object_unref(cancellable);
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* call = static_cast<Call*>(data);
        call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call->error);
        call->done = true;
    }
};

GnomeIdleInhibitor::GnomeIdleInhibitor(GDBusConnection* connection)
    : m_connection(connection)
    , m_calls(g_main_context_new())
    , m_home(g_main_context_ref_thread_default())
{
}

GnomeIdleInhibitor::~GnomeIdleInhibitor()
{
    if (m_lateWatch) {
        g_source_destroy(m_lateWatch);
        g_source_unref(m_lateWatch);
    }
    // A late answer that came is given back; those still awaited end here
    // (the session manager drops what they bring with the connection).
    for (Call* call : m_late)
        g_cancellable_cancel(call->cancellable);
    while (std::any_of(m_late.begin(), m_late.end(), [](const Call* call) { return !call->done; }))
        g_main_context_iteration(m_calls, TRUE);
    collectLateAnswers();
    g_main_context_unref(m_calls);
    g_main_context_unref(m_home);
}

void GnomeIdleInhibitor::runCalls(const Call* call, int milliseconds)
{
    bool late = false;
    GSource* timer = g_timeout_source_new(guint(milliseconds));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, m_calls);
    auto finished = [&] {
        if (call)
            return call->done;
        return std::all_of(m_late.begin(), m_late.end(), [](const Call* each) { return each->done; });
    };
    while (!late && !finished())
        g_main_context_iteration(m_calls, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

GVariant* GnomeIdleInhibitor::call(const char* service, const char* path, const char* method, GVariant* parameters,
    const GVariantType* replyType, bool inhibit, GError** error)
{
    auto* call = new Call;
    call->service = service;
    call->inhibit = inhibit;
    call->cancellable = g_cancellable_new();
    // No time bound of the bus's own: it would drop a late answer, and an
    // inhibitor a late Inhibit brought would never be given back.
    g_main_context_push_thread_default(m_calls);
    g_dbus_connection_call(m_connection, service, path, service, method, parameters, replyType,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, call->cancellable, &Call::answered, call);
    g_main_context_pop_thread_default(m_calls);
    runCalls(call, kInhibitTimeoutMs);
    if (!call->done) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %d ms", kInhibitTimeoutMs);
        if (inhibit) {
            m_late.push_back(call);
            watchLateAnswers();
        } else {
            // Nothing comes back with a late answer to anything else.
            g_cancellable_cancel(call->cancellable);
            while (!call->done)
                g_main_context_iteration(m_calls, TRUE);
            delete call;
        }
        return nullptr;
    }
    GVariant* reply = call->reply;
    call->reply = nullptr;
    if (!reply && error) {
        *error = call->error;
        call->error = nullptr;
    }
    delete call;
    return reply;
}

bool GnomeIdleInhibitor::collectLateAnswers()
{
    while (g_main_context_iteration(m_calls, FALSE)) { }
    for (auto each = m_late.begin(); each != m_late.end();) {
        Call* call = *each;
        if (!call->done) {
            ++each;
            continue;
        }
        if (call->reply && m_wanted && !m_held) {
            // Still wanted: the viewer who came while the bus did not
            // answer is kept awake now.
            g_variant_get(call->reply, "(u)", &m_cookie);
            m_held = true;
            m_heldByScreenSaver = call->service == kScreenSaverName;
            m_whyNotHeld.clear();
            NLog(kModule, nullptr, kNLogLevelInfo,
                "the session is kept from going idle (inhibitor %u of %s, answered late)", m_cookie, call->service);
        } else if (call->reply) {
            uint32_t cookie = 0;
            g_variant_get(call->reply, "(u)", &cookie);
            // Asked for nothing back, so that nothing waits for the answer.
            g_dbus_connection_call(m_connection, call->service, pathOf(call->service), call->service,
                uninhibitOf(call->service), g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                nullptr, nullptr, nullptr);
            NLog(kModule, nullptr, kNLogLevelInfo,
                "%s answered a given-up Inhibit late: inhibitor %u given back at once", call->service, cookie);
        }
        delete call;
        each = m_late.erase(each);
    }
    return !m_late.empty();
}

void GnomeIdleInhibitor::waitForLateAnswers(int milliseconds)
{
    if (m_late.empty())
        return;
    runCalls(nullptr, milliseconds);
    collectLateAnswers();
}

void GnomeIdleInhibitor::watchLateAnswers()
{
    // An owner whose thread runs a GLib context of its own has the late
    // answers looked for there; another calls collectLateAnswers itself.
    if (m_lateWatch || m_home == g_main_context_default())
        return;
    m_lateWatch = g_timeout_source_new(kLateAnswerPollMs);
    g_source_set_callback(
        m_lateWatch,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GnomeIdleInhibitor*>(data);
            if (self->collectLateAnswers())
                return G_SOURCE_CONTINUE;
            g_source_unref(self->m_lateWatch);
            self->m_lateWatch = nullptr;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(m_lateWatch, m_home);
}

void GnomeIdleInhibitor::keepAwake(bool awake)
{
    m_wanted = awake;
    collectLateAnswers();
    if (awake == m_held || !m_connection)
        return;
    GError* error = nullptr;
    if (awake) {
        // The bus has not answered the last Inhibit yet: it is not asked
        // again before it does (the late answer is given back then).
        if (!m_late.empty()) {
            m_whyNotHeld = "the desktop did not answer within " + std::to_string(kInhibitTimeoutMs)
                + " ms when asked to keep it awake";
            NLog(kModule, nullptr, kNLogLevelWarn, "the session bus has not answered the last Inhibit: not asked again");
            return;
        }
        const char* service = kSessionManagerName;
        GVariant* reply = call(kSessionManagerName, kSessionManagerPath, "Inhibit",
            g_variant_new("(susu)", kApplicationId, 0u, kReason, kInhibitIdle), G_VARIANT_TYPE("(u)"), true, &error);
        if (!reply && nobodyAnswers(error)) {
            g_clear_error(&error);
            service = kScreenSaverName;
            reply = call(kScreenSaverName, kScreenSaverPath, "Inhibit", g_variant_new("(ss)", kApplicationId, kReason),
                G_VARIANT_TYPE("(u)"), true, &error);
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
    // The cookie goes back to the service that gave it.
    const char* service = m_heldByScreenSaver ? kScreenSaverName : kSessionManagerName;
    GVariant* reply = call(service, pathOf(service), uninhibitOf(service), g_variant_new("(u)", m_cookie), nullptr,
        false, &error);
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
