// The calls the program looks up in the GNOME back end's module.

#include <memory>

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
// never: the service drops the inhibitor when the connection goes.
struct ZuSessionIdleInhibitor {
    GDBusConnection* connection = nullptr;
    std::unique_ptr<vmac::GnomeIdleInhibitor> inhibitor;
};

} // namespace

int32_t zu_gnome_idle_inhibitor_open(const char* address, void*& out, std::string& reason)
{
    out = nullptr;
    if (!address || !*address) {
        reason = "no session bus address";
        return kNResultInvalidArguments;
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address,
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        reason = std::string("the session bus cannot be reached: ") + (error ? error->message : "no answer");
        g_clear_error(&error);
        return kNResultNotFound;
    }
    // A bus that goes ends the inhibitor, not the program.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto* made = new ZuSessionIdleInhibitor;
    made->connection = connection;
    made->inhibitor = std::make_unique<vmac::GnomeIdleInhibitor>(connection);
    out = made;
    return 0;
}

bool zu_gnome_idle_inhibitor_keep_awake(void* inhibitor, bool awake)
{
    auto* held = static_cast<ZuSessionIdleInhibitor*>(inhibitor);
    if (!held)
        return false;
    held->inhibitor->keepAwake(awake);
    return held->inhibitor->isInhibiting();
}

void zu_gnome_idle_inhibitor_close(void* inhibitor)
{
    auto* held = static_cast<ZuSessionIdleInhibitor*>(inhibitor);
    if (!held)
        return;
    held->inhibitor->stop();
    held->inhibitor.reset();
    g_dbus_connection_close_sync(held->connection, nullptr, nullptr);
    g_object_unref(held->connection);
    delete held;
}
