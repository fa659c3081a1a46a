// The calls the program looks up in the GNOME back end's module.

#include <memory>
#include <string>

#include <gio/gio.h>

#include "platform/gnome/GnomeDesktop.h"
#include "platform/gnome/GnomeIdleInhibitor.h"
#include "platform/gnome/GnomeModule.h"

int32_t zu_gnome_desktop_open(const char* address, NSmartPtr<vmac::Desktop>& out, std::string& reason)
{
    out = nullptr;
    NSmartPtr<vmac::GnomeDesktop> desktop;
    NResult opened = vmac::GnomeDesktop::open(address, desktop, reason);
    if (opened.failed())
        return opened.m_code ? opened.m_code : kNResultNotFound;
    out = desktop.get();
    return 0;
}

void zu_gnome_desktop_set_lost_handler(vmac::Desktop* desktop, const std::function<void()>& handler)
{
    if (desktop)
        static_cast<vmac::GnomeDesktop*>(desktop)->setLostHandler(handler);
}

void zu_gnome_desktop_stop(vmac::Desktop* desktop)
{
    if (desktop)
        static_cast<vmac::GnomeDesktop*>(desktop)->stop();
}

namespace {

// An inhibitor and the bus connection it was made on, which it outlives
// never: the service drops the inhibitor when the connection goes. The
// connection tells of its end on the context it was made on, a context of
// its own that runs once it is closed.
struct ZuSessionIdleInhibitor {
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    std::unique_ptr<vmac::GnomeIdleInhibitor> inhibitor;
};

// Runs what the connection left on `context` (its end told, sources of the
// open) and lets the context go.
void zuFinishContext(GMainContext* context)
{
    g_main_context_push_thread_default(context);
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// The connection's opening: the asynchronous open on a context of the
// opening thread's own, which a timer cancels (a stopped bus never finishes
// the authentication, which only a cancellation ends).
struct ZuBusOpening {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
    bool timedOut = false;
    GCancellable* cancellable = nullptr;
};

} // namespace

int32_t zu_gnome_idle_inhibitor_open(const char* address, int32_t timeout_ms, void*& out, std::string& reason)
{
    out = nullptr;
    if (!address || !*address) {
        reason = "no session bus address";
        return kNResultInvalidArguments;
    }
    if (timeout_ms <= 0) {
        reason = "no time to reach the session bus";
        return kNResultInvalidArguments;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ZuBusOpening opening;
    opening.cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(address,
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, opening.cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* opening = static_cast<ZuBusOpening*>(data);
            opening->connection = g_dbus_connection_new_for_address_finish(result, &opening->error);
            opening->done = true;
        },
        &opening);
    GSource* timer = g_timeout_source_new(guint(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto* opening = static_cast<ZuBusOpening*>(data);
            opening->timedOut = true;
            g_cancellable_cancel(opening->cancellable);
            return G_SOURCE_REMOVE;
        },
        &opening, nullptr);
    g_source_attach(timer, context);
    // The open's own thread ends at the cancellation, or once the bus
    // answers the message-bus hello it sends after the authentication.
    while (!opening.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(opening.cancellable);
    g_main_context_pop_thread_default(context);
    if (!opening.connection) {
        zuFinishContext(context);
        if (opening.timedOut)
            reason = "the session bus did not answer within " + std::to_string(timeout_ms) + " ms";
        else
            reason = std::string("the session bus cannot be reached: ")
                + (opening.error ? opening.error->message : "no answer");
        g_clear_error(&opening.error);
        return opening.timedOut ? kNResultTimeout : kNResultNotFound;
    }
    GDBusConnection* connection = opening.connection;
    // A bus that goes ends the inhibitor, not the program.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto* made = new ZuSessionIdleInhibitor;
    made->context = context;
    made->connection = connection;
    made->inhibitor = std::make_unique<vmac::GnomeIdleInhibitor>(connection);
    out = made;
    return 0;
}

bool zu_gnome_idle_inhibitor_keep_awake(void* inhibitor, bool awake, std::string& reason)
{
    auto* held = static_cast<ZuSessionIdleInhibitor*>(inhibitor);
    if (!held)
        return false;
    held->inhibitor->keepAwake(awake);
    if (awake && !held->inhibitor->isInhibiting())
        reason = held->inhibitor->whyNotHeld();
    return held->inhibitor->isInhibiting();
}

bool zu_gnome_idle_inhibitor_collect(void* inhibitor)
{
    auto* held = static_cast<ZuSessionIdleInhibitor*>(inhibitor);
    return held && held->inhibitor->collectLateAnswers();
}

void zu_gnome_idle_inhibitor_close(void* inhibitor)
{
    auto* held = static_cast<ZuSessionIdleInhibitor*>(inhibitor);
    if (!held)
        return;
    held->inhibitor->stop();
    held->inhibitor->waitForLateAnswers(vmac::GnomeIdleInhibitor::kInhibitTimeoutMs);
    held->inhibitor.reset();
    // What was given back leaves before the connection closes.
    g_dbus_connection_flush_sync(held->connection, nullptr, nullptr);
    g_dbus_connection_close_sync(held->connection, nullptr, nullptr);
    g_object_unref(held->connection);
    zuFinishContext(held->context);
    delete held;
}
