#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// org.freedesktop.ScreenSaver on a test bus, as Xfce's power manager and
// screen saver offer their inhibitors (Inhibit(application_name, reason) ->
// cookie, UnInhibit(cookie)), recording every call it gets; the rest of the
// service is not there. Its own connection and thread; the name goes with
// the object.
class ScreenSaverServiceStandIn {
public:
    static constexpr char kName[] = "org.freedesktop.ScreenSaver";

    struct Call {
        std::string method;
        std::string application;
        std::string reason;
        uint32_t cookie = 0;
    };

    explicit ScreenSaverServiceStandIn(const std::string& busAddress)
    {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<bool> ready;
        std::future<bool> answered = ready.get_future();
        m_thread = std::thread([this, busAddress, &ready] {
            g_main_context_push_thread_default(m_context);
            m_serving = serve(busAddress);
            ready.set_value(m_serving);
            g_main_loop_run(m_loop);
            if (m_registration)
                g_dbus_connection_unregister_object(m_connection, m_registration);
            if (m_serving) {
                GVariant* released = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kName),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (released)
                    g_variant_unref(released);
            }
            if (m_connection) {
                g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
                g_object_unref(m_connection);
            }
            while (g_main_context_iteration(m_context, FALSE)) { }
            g_main_context_pop_thread_default(m_context);
        });
        answered.wait();
    }
    ~ScreenSaverServiceStandIn()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    ScreenSaverServiceStandIn(const ScreenSaverServiceStandIn&) = delete;
    ScreenSaverServiceStandIn& operator=(const ScreenSaverServiceStandIn&) = delete;

    bool serving() const { return m_serving; }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    static constexpr char kInterface[] = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)";

    bool serve(const std::string& busAddress)
    {
        m_connection = g_dbus_connection_new_for_address_sync(busAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_connection)
            return false;
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = { &ScreenSaverServiceStandIn::methodCall, nullptr, nullptr, {} };
        m_registration = g_dbus_connection_register_object(m_connection, "/org/freedesktop/ScreenSaver",
            node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        if (!m_registration)
            return false;
        // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return false;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        return answer == 1;
    }

    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<ScreenSaverServiceStandIn*>(data);
        Call call;
        call.method = method;
        if (call.method == "Inhibit") {
            const gchar* application = nullptr;
            const gchar* reason = nullptr;
            g_variant_get(parameters, "(&s&s)", &application, &reason);
            call.application = application;
            call.reason = reason;
            std::lock_guard<std::mutex> lock(self->m_mutex);
            call.cookie = ++self->m_lastCookie * 104729;
            self->m_calls.push_back(call);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.cookie));
            return;
        }
        g_variant_get(parameters, "(u)", &call.cookie);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_calls.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool m_serving = false;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    GDBusConnection* m_connection = nullptr;
    unsigned m_registration = 0;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    uint32_t m_lastCookie = 0;
};
