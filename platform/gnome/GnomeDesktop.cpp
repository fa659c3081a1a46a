#include "platform/gnome/GnomeDesktop.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "ZuShared/system/NLog.h"
#include "platform/display/CursorServer.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/gnome/GnomeCapture.h"
#include "platform/gnome/GnomeIdleInhibitor.h"
#include "platform/gnome/GnomeSeat.h"
#include "platform/machine/DesktopIdleNotice.h"
#include "platform/machine/DesktopThreadWork.h"
#include "platform/machine/SessionBus.h"
#include "platform/machine/Threads.h"
#include "platform/x11/X11Keyboard.h"

#define kModule "vmac.GnomeDesktop"

namespace vmac {

namespace {

constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kRemoteSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char kCastSession[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr char kCastStream[] = "org.gnome.Mutter.ScreenCast.Stream";
constexpr char kDisplayConfigName[] = "org.gnome.Mutter.DisplayConfig";
constexpr char kDisplayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";
// How long a method call of mutter may take.
constexpr int kCallTimeoutMs = 10000;
// How long the session's start waits for mutter to name the monitors'
// PipeWire streams.
constexpr int kStreamWaitMs = 10000;
// The pointer as metadata of the frames, not drawn into them.
constexpr uint32_t kCursorModeMetadata = 2;
// ApplyMonitorsConfig's method: until the next change or logout, not
// stored in the person's monitors.xml.
constexpr uint32_t kApplyTemporary = 1;
// Linux input button codes (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, then BTN_SIDE
// and the further ones up to BTN_TASK).
constexpr int32_t kButtonLeft = 0x110;
constexpr int32_t kButtonRight = 0x111;
constexpr int32_t kButtonMiddle = 0x112;
constexpr int32_t kButtonLast = 0x117;
constexpr int32_t kMostWheelClicks = 20;
// What makes mutter's virtual keyboard while reaching no program: a press
// of Linux's key code 0 (KEY_RESERVED), which is no key: mutter makes the
// device for it and drops it as invalid.
constexpr uint32_t kKeyReserved = 0;
// How long the session's opening waits for the seat to show its new
// keyboard and pointer, and for the compositor's socket.
constexpr double kSeatWait = 5.0;
// How long after the seat showed them new devices the programs are given
// to bind them before a viewer's input is played: nothing a client of the
// compositor sees tells when another has bound them (on a busy machine
// wev bound its pointer after a click played as soon as the seat showed
// it, 3 of 30 sessions, and the tests' editor its keyboard more than half
// a second after, beside stress-ng).
constexpr double kSeatSettle = 1.0;

double gnomeNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

GDBusConnection* connectBus(const char* address, std::string& reason)
{
    GError* error = nullptr;
    std::string chosen = address && address[0] ? std::string(address) : std::string();
    if (chosen.empty()) {
        SessionBus bus = SessionBus::find();
        if (!bus.usable()) {
            reason = bus.reason;
            return nullptr;
        }
        chosen = bus.address;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(chosen.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        reason = std::string("the session bus cannot be reached: ") + (error ? error->message : "no address");
        g_clear_error(&error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

bool hasOwner(GDBusConnection* connection, const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// What the bus lacks for sharing the screen, or empty.
std::string missingInterfaces(GDBusConnection* connection)
{
    std::string missing;
    for (const char* name : { kRemoteDesktopName, kScreenCastName, kDisplayConfigName }) {
        if (!hasOwner(connection, name))
            missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    return missing;
}

// Work handed to the desktop's thread through its GLib main context. GLib
// orders the hand-over with locks of its own (futexes) that a thread
// checker does not see: the release and acquire on `handed` state the same
// order where it can.
struct Work {
    explicit Work(std::function<void()> work)
        : call(std::move(work))
    {
        handed.store(true, std::memory_order_release);
    }
    std::function<void()> call;
    std::atomic<bool> handed { false };
};

gboolean runWork(gpointer data)
{
    auto* work = static_cast<Work*>(data);
    (void)work->handed.load(std::memory_order_acquire);
    work->call();
    return G_SOURCE_REMOVE;
}

void freeWork(gpointer data)
{
    auto* work = static_cast<Work*>(data);
    (void)work->handed.load(std::memory_order_acquire);
    delete work;
}

} // namespace

bool GnomeDesktop::offered(const char* address, std::string& reason)
{
    GDBusConnection* connection = connectBus(address, reason);
    if (!connection)
        return false;
    std::string missing = missingInterfaces(connection);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    if (!missing.empty()) {
        reason = "the session bus offers no " + missing;
        return false;
    }
    return true;
}

GnomeDesktop::GnomeDesktop()
    : m_seatWait(kSeatWait)
    , m_seatSettle(kSeatSettle)
{
}

GnomeDesktop::~GnomeDesktop()
{
    stop();
}

NResult GnomeDesktop::open(const char* address, NSmartPtr<GnomeDesktop>& out, std::string& reason)
{
    out = nullptr;
    NSmartPtr<GnomeDesktop> desktop(new GnomeDesktop());
    NResult started = desktop->start(address, reason);
    if (started.failed()) {
        NLog(kModule, nullptr, kNLogLevelInfo, "cannot share the GNOME session: %s", reason.c_str());
        return started;
    }
    out = desktop;
    return NResult {};
}

NResult GnomeDesktop::start(const char* address, std::string& reason)
{
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    std::promise<std::string> outcome;
    std::future<std::string> answered = outcome.get_future();
    std::string chosen = address ? address : "";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = true;
    }
    NResult threaded = startThread("gnome.thread", "the GNOME session", [this, chosen, &outcome] {
        pthread_setname_np(pthread_self(), "GNOME");
        g_main_context_push_thread_default(m_context);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threadId = std::this_thread::get_id();
        }
        std::string why;
        m_connection = connectBus(chosen.empty() ? nullptr : chosen.c_str(), why);
        if (m_connection) {
            std::string missing = missingInterfaces(m_connection);
            if (!missing.empty())
                why = "the session bus offers no " + missing + " (GNOME's mutter does not run on it)";
        }
        if (why.empty()) {
            g_signal_connect(m_connection, "closed",
                G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                    static_cast<GnomeDesktop*>(data)->sessionEnded("the session bus closed");
                }),
                this);
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, nullptr, kDisplayConfigName,
                "MonitorsChanged", kDisplayConfigPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                    static_cast<GnomeDesktop*>(data)->monitorsChanged();
                },
                this, nullptr));
            m_nameWatch = g_bus_watch_name_on_connection(m_connection, kRemoteDesktopName,
                G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                +[](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<GnomeDesktop*>(data)->sessionEnded("mutter left the session bus");
                },
                this, nullptr);
            m_desktopSubscriptions = m_subscriptions.size();
            m_idleInhibitor = std::make_unique<GnomeIdleInhibitor>(m_connection);
            watchKeyboardLayout();
            readDisplays();
            // The remote-desktop session opens when a viewer first needs
            // it; the session's PipeWire is checked now, so that a session
            // that cannot share its screen is told at once.
            GnomeCapture probe;
            if (probe.start(nullptr, nullptr, nullptr, why))
                probe.stop();
        }
        bool failed = !why.empty();
        outcome.set_value(why);
        if (!failed)
            g_main_loop_run(m_loop);
        stopSessionOnThread();
        dropSeat();
        unwatchKeyboardLayout();
        if (m_idleInhibitor)
            m_idleInhibitor->stop();
        m_idleInhibitor.reset();
        if (m_nameWatch)
            g_bus_unwatch_name(m_nameWatch);
        m_nameWatch = 0;
        for (unsigned subscription : m_subscriptions)
            g_dbus_connection_signal_unsubscribe(m_connection, subscription);
        m_subscriptions.clear();
        if (m_connection) {
            g_signal_handlers_disconnect_by_data(m_connection, this);
            g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
            m_connection = nullptr;
        }
        // What is still queued for this context is dropped with it.
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_context_pop_thread_default(m_context);
    }, m_thread);
    if (threaded.failed()) {
        reason = "no thread could be made for the session bus";
        stop();
        return threaded;
    }
    reason = answered.get();
    if (!reason.empty()) {
        stop();
        return NResult { kNResultNotFound };
    }
    std::string opening;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        opening = "sharing the GNOME session (" + std::to_string(m_displays.displays.size()) + " monitors)";
        m_openingNotes = { { kNLogLevelInfo, opening } };
    }
    NLog(kModule, this, kNLogLevelInfo, "%s", opening.c_str());
    return NResult {};
}

void GnomeDesktop::copyOpeningNotes(std::vector<DesktopNote>& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_openingNotes;
}

void GnomeDesktop::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running && !m_thread.joinable())
            return;
        m_running = false;
    }
    if (m_loop) {
        // Quit from inside the loop as well: a quit asked before the thread
        // began to run it (a stop right after open) would be lost, and the
        // loop would run on for ever.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop, nullptr);
        g_source_attach(quit, m_context);
        g_source_unref(quit);
        g_main_loop_quit(m_loop);
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_loop)
        g_main_loop_unref(m_loop);
    m_loop = nullptr;
    if (m_context)
        g_main_context_unref(m_context);
    m_context = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_displays = DesktopDisplays {};
}

void GnomeDesktop::perform(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || !m_context)
        return;
    g_main_context_invoke_full(m_context, G_PRIORITY_DEFAULT, runWork, new Work(std::move(work)), freeWork);
}

bool GnomeDesktop::performAndWait(std::function<void()> work, double seconds)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return false;
        if (m_threadId == std::this_thread::get_id()) {
            work();
            return true;
        }
    }
    if (runOnDesktopThread([this](std::function<void()> task) { perform(std::move(task)); }, std::move(work), seconds))
        return true;
    NLog(kModule, this, kNLogLevelWarn, "the GNOME thread did not take work within %.0f s", seconds);
    return false;
}

GVariant* GnomeDesktop::call(const char* destination, const std::string& path, const char* interface,
    const char* method, GVariant* parameters, const char* replyType, std::string& error)
{
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, destination, path.c_str(), interface, method,
        parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &failure);
    if (!reply) {
        error = std::string(method) + ": " + (failure ? failure->message : "no answer");
        g_clear_error(&failure);
    }
    return reply;
}

void GnomeDesktop::send(const std::string& path, const char* interface, const char* method, GVariant* parameters)
{
    if (!m_connection || !m_sessionStarted) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_call(m_connection, kRemoteDesktopName, path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply)
                g_variant_unref(reply);
            if (error) {
                NLog(kModule, nullptr, kNLogLevelInfo, "%s refused: %s", static_cast<const char*>(data),
                    error->message);
                g_error_free(error);
            }
        },
        const_cast<char*>(method));
}

bool GnomeDesktop::readDisplays()
{
    std::string error;
    GVariant* state = call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
        "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", error);
    if (!state) {
        NLog(kModule, this, kNLogLevelWarn, "the monitors cannot be read: %s", error.c_str());
        return false;
    }
    guint32 serial = 0;
    GVariant* monitors = nullptr;
    GVariant* logicals = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial, &monitors,
        &logicals, &properties);
    std::vector<Monitor> read;
    // Monitors that a logical monitor shows; a monitor off is no display.
    GVariantIter logicalIter;
    g_variant_iter_init(&logicalIter, logicals);
    gint32 x;
    gint32 y;
    gdouble scale;
    guint32 transform;
    gboolean primary;
    GVariantIter* specs;
    GVariant* logicalProperties;
    GVariant* specArray = nullptr;
    while (g_variant_iter_next(&logicalIter, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &specArray,
        &logicalProperties)) {
        g_variant_unref(logicalProperties);
        specs = g_variant_iter_new(specArray);
        const gchar* connector;
        while (g_variant_iter_next(specs, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr)) {
            if (read.size() >= WindowServer::kMostDisplays)
                break;
            Monitor monitor;
            monitor.connector = connector;
            monitor.rect.x = x;
            monitor.rect.y = y;
            monitor.scale = scale;
            monitor.transform = transform;
            monitor.primary = primary;
            read.push_back(monitor);
        }
        g_variant_iter_free(specs);
        g_variant_unref(specArray);
    }
    // Their modes.
    DesktopDisplays displays;
    GVariantIter monitorIter;
    g_variant_iter_init(&monitorIter, monitors);
    GVariant* monitor = nullptr;
    while ((monitor = g_variant_iter_next_value(&monitorIter))) {
        const gchar* connector = nullptr;
        GVariant* modes = nullptr;
        g_variant_get(monitor, "((&s&s&s&s)@a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr, &modes,
            nullptr);
        auto found = std::find_if(read.begin(), read.end(), [&](const Monitor& m) { return m.connector == connector; });
        if (found != read.end()) {
            auto known = m_idsByConnector.find(connector);
            if (known == m_idsByConnector.end())
                known = m_idsByConnector.emplace(connector, uint32_t(m_idsByConnector.size() + 1)).first;
            found->id = known->second;
            DesktopDisplay display;
            display.id = found->id;
            display.origin = NIntPoint { found->rect.x, found->rect.y };
            GVariantIter modeIter;
            g_variant_iter_init(&modeIter, modes);
            const gchar* modeId;
            gint32 width;
            gint32 height;
            gdouble refresh;
            GVariant* modeProperties;
            int32_t number = 0;
            while (g_variant_iter_next(&modeIter, "(&siidd@ad@a{sv})", &modeId, &width, &height, &refresh, nullptr,
                nullptr, &modeProperties)) {
                ++number;
                gboolean current = FALSE;
                g_variant_lookup(modeProperties, "is-current", "b", &current);
                g_variant_unref(modeProperties);
                if (width <= 0 || height <= 0 || width > Framebuffer::kLargestSide
                    || height > Framebuffer::kLargestSide)
                    continue;
                found->modes[number] = modeId;
                // A monitor turned on its side shows its modes turned too.
                bool sideways = found->transform % 2 == 1;
                int64_t w = sideways ? height : width;
                int64_t h = sideways ? width : height;
                display.modes.push_back(DisplayModeFacts { number, w, h, w, h, refresh, 0, true });
                if (current) {
                    found->currentMode = number;
                    found->rect.width = w;
                    found->rect.height = h;
                }
            }
            display.currentModeID = found->currentMode;
            if (found->primary || displays.mainDisplay == 0)
                displays.mainDisplay = found->id;
            if (found->currentMode != 0)
                displays.displays.push_back(std::move(display));
        }
        g_variant_unref(modes);
        g_variant_unref(monitor);
    }
    read.erase(std::remove_if(read.begin(), read.end(), [](const Monitor& m) { return m.currentMode == 0; }),
        read.end());
    g_variant_unref(monitors);
    g_variant_unref(logicals);
    g_variant_unref(properties);
    g_variant_unref(state);

    // Streams belong to connectors.
    for (Monitor& each : read) {
        for (const Monitor& old : m_monitors) {
            if (old.connector == each.connector)
                each.streamPath = old.streamPath;
        }
    }
    bool changed = read.size() != m_monitors.size();
    for (size_t i = 0; !changed && i < read.size(); ++i) {
        changed = read[i].connector != m_monitors[i].connector || read[i].rect.x != m_monitors[i].rect.x
            || read[i].rect.y != m_monitors[i].rect.y || read[i].rect.width != m_monitors[i].rect.width
            || read[i].rect.height != m_monitors[i].rect.height || read[i].currentMode != m_monitors[i].currentMode
            || read[i].primary != m_monitors[i].primary || read[i].modes != m_monitors[i].modes;
    }
    m_serial = serial;
    m_monitors = std::move(read);
    if (!changed)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    displays.generation = m_displays.generation + 1;
    m_displays = std::move(displays);
    return true;
}

bool GnomeDesktop::startSession(std::string& reason, bool cast)
{
    std::string error;
    GVariant* reply = call(kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "CreateSession", nullptr,
        "(o)", error);
    if (!reply) {
        reason = "mutter refused a remote-desktop session: " + error;
        return false;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    m_remotePath = path;
    g_variant_unref(reply);
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, nullptr, kRemoteSession, "Closed",
        m_remotePath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            static_cast<GnomeDesktop*>(data)->sessionEnded("mutter closed the remote-desktop session");
        },
        this, nullptr));

    reply = call(kRemoteDesktopName, m_remotePath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRemoteSession, "SessionId"), "(v)", error);
    if (!reply) {
        reason = "the remote-desktop session has no id: " + error;
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string sessionId = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                              : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    m_sessionCast = cast;
    if (!cast)
        return startRemoteDesktop(reason);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_new_string(sessionId.c_str()));
    reply = call(kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
        g_variant_new("(a{sv})", &properties), "(o)", error);
    if (!reply) {
        reason = "mutter refused a screen-cast session: " + error;
        return false;
    }
    g_variant_get(reply, "(&o)", &path);
    m_castPath = path;
    g_variant_unref(reply);

    // PipeWireStreamAdded is told on a context of its own, which only the
    // wait for the streams runs: work queued on the thread meanwhile (a
    // viewer's keys behind the one that opened the session) stays queued,
    // in its order.
    m_streamContext = g_main_context_new();
    g_main_context_push_thread_default(m_streamContext);
    for (Monitor& monitor : m_monitors) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeMetadata));
        reply = call(kScreenCastName, m_castPath, kCastSession, "RecordMonitor",
            g_variant_new("(sa{sv})", monitor.connector.c_str(), &options), "(o)", error);
        if (!reply) {
            NLog(kModule, this, kNLogLevelWarn, "monitor %s cannot be recorded: %s", monitor.connector.c_str(),
                error.c_str());
            continue;
        }
        g_variant_get(reply, "(&o)", &path);
        monitor.streamPath = path;
        g_variant_unref(reply);
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, nullptr, kCastStream,
            "PipeWireStreamAdded", monitor.streamPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* objectPath, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
                guint32 node = 0;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
                    g_variant_get(parameters, "(u)", &node);
                static_cast<GnomeDesktop*>(data)->streamAdded(objectPath, node);
            },
            this, nullptr));
    }
    g_main_context_pop_thread_default(m_streamContext);

    m_capture = std::make_unique<GnomeCapture>();
    std::string why;
    bool captured = m_capture->start(
        [](int64_t width, int64_t height, std::vector<uint8_t> pixels, NPoint hotSpot) {
            NSmartPtr<CursorServer> cursor;
            CursorServer::current(cursor);
            if (cursor)
                cursor->setCursorImage(width, height, width * 4, pixels, hotSpot);
        },
        [this](NIntPoint position) {
            // The person's own moves; the remote side's own it knows.
            perform([this, position] {
                if (m_moved && position.x == m_position.x && position.y == m_position.y)
                    return;
                NSmartPtr<EventSystem> events;
                EventSystem::current(events);
                if (events)
                    events->postLocalMouseMove(NPoint { double(position.x), double(position.y) });
            });
        },
        [this] { perform([this] { sessionEnded("the session's PipeWire daemon went away"); }); }, why);
    if (!captured) {
        reason = why;
        m_capture.reset();
        return false;
    }
    return startRemoteDesktop(reason);
}

bool GnomeDesktop::startRemoteDesktop(std::string& reason)
{
    std::string error;
    GVariant* reply = call(kRemoteDesktopName, m_remotePath, kRemoteSession, "Start", nullptr, nullptr, error);
    if (!reply) {
        reason = "the remote-desktop session does not start: " + error;
        return false;
    }
    g_variant_unref(reply);
    m_sessionStarted = true;
    enableClipboard();
    prepareSeat();
    return true;
}

void GnomeDesktop::prepareSeat()
{
    // Mutter makes the session's virtual keyboard and pointer on their
    // first use, and drops them when the session closes. On a seat with
    // no keyboard or pointer of its own (a headless session, a machine
    // with nothing plugged in) that device is the seat's only one: a
    // program binds its keyboard or pointer once the seat tells it one
    // came, and an event played before reaches no program (the one that
    // made the device included). Such devices are made here, and the
    // viewer's input is held until the seat shows them: the keyboard by a
    // key that is none, the pointer by a move by nothing (mutter makes a
    // pointer only for a move, a button press or the wheel); the input
    // then waits a moment more for the programs to bind them. A seat that
    // has its own needs nothing, and gets nothing: the session's devices
    // join the seat's own. The seat is read as it tells (its socket
    // watched on this thread), so the thread's other work (the first
    // frame, the clipboard) goes on meanwhile.
    m_seatPreparing = true;
    m_seatAsked = false;
    m_seatShown = false;
    m_seatMade = 0;
    armSeatTimer(m_seatWait);
    if (!m_seat) {
        m_seat = std::make_unique<GnomeSeat>();
        std::string why;
        if (!m_seat->begin(why)) {
            m_seat.reset();
            seatPrepared(why);
            return;
        }
        // A new connection tells the seat as it is now: devices of a
        // closed session it still shows are gone from its view later, or
        // never were there.
        m_seatGoneAwaited = 0;
        m_seatWatch = g_unix_fd_source_new(m_seat->fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(
            m_seatWatch,
            G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                static_cast<GnomeDesktop*>(data)->seatReadable();
                return G_SOURCE_CONTINUE;
            }),
            this, nullptr);
        g_source_attach(m_seatWatch, m_context);
        // Sends the requests that ask for the seat.
        (void)m_seat->dispatch();
    }
    seatProgress();
}

void GnomeDesktop::seatReadable()
{
    if (!m_seat)
        return;
    bool ok = m_seat->dispatch();
    // The devices of a closed session are gone once the seat said so.
    m_seatGoneAwaited &= ~m_seat->takeGone();
    if (!ok) {
        std::string why = m_seat->failure();
        dropSeat();
        if (m_seatPreparing)
            seatPrepared(why);
        return;
    }
    seatProgress();
}

void GnomeDesktop::dropSeat()
{
    if (m_seatWatch) {
        g_source_destroy(m_seatWatch);
        g_source_unref(m_seatWatch);
    }
    m_seatWatch = nullptr;
    m_seat.reset();
}

void GnomeDesktop::seatProgress()
{
    if (!m_seatPreparing || m_seatShown || !m_seat || !m_seat->ready())
        return;
    uint32_t wanted = GnomeSeat::kKeyboard | GnomeSeat::kPointer;
    // Devices of the session closed before this one are missing until the
    // seat has shown them gone: the seat may still show them a moment
    // after the close, and mutter makes none for this session until asked.
    uint32_t present = m_seat->devices() & ~m_seatGoneAwaited;
    if (!m_seatAsked) {
        m_seatAsked = true;
        m_seatMade = wanted & ~present;
        if (!m_seatMade) {
            seatPrepared({});
            return;
        }
        if (m_seatMade & GnomeSeat::kKeyboard)
            send(m_remotePath, kRemoteSession, "NotifyKeyboardKeycode", g_variant_new("(ub)", kKeyReserved, TRUE));
        if (m_seatMade & GnomeSeat::kPointer)
            send(m_remotePath, kRemoteSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    }
    if ((present & wanted) != wanted)
        return;
    // Shown: the programs have their moment to bind them.
    m_seatShown = true;
    armSeatTimer(m_seatSettle);
}

void GnomeDesktop::armSeatTimer(double seconds)
{
    if (m_seatTimer) {
        g_source_destroy(m_seatTimer);
        g_source_unref(m_seatTimer);
    }
    m_seatTimer = g_timeout_source_new(guint(seconds * 1000));
    g_source_set_callback(
        m_seatTimer,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GnomeDesktop*>(data);
            const char* why = self->m_seatShown               ? ""
                : self->m_seat && self->m_seat->ready() ? "the seat did not get them in time"
                                                        : "the compositor did not answer in time";
            // A compositor that did not answer is asked anew next time.
            if (self->m_seat && !self->m_seat->ready())
                self->dropSeat();
            self->seatPrepared(why);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(m_seatTimer, m_context);
}

void GnomeDesktop::seatPrepared(const std::string& why)
{
    if (m_seatTimer) {
        g_source_destroy(m_seatTimer);
        g_source_unref(m_seatTimer);
    }
    m_seatTimer = nullptr;
    if (!m_seatPreparing)
        return;
    m_seatPreparing = false;
    if (why.empty()) {
        m_seatFailure.clear();
    } else {
        // Unwatched, the devices are made all the same.
        if (!m_seatAsked && m_sessionStarted) {
            m_seatAsked = true;
            m_seatMade = GnomeSeat::kKeyboard | GnomeSeat::kPointer;
            send(m_remotePath, kRemoteSession, "NotifyKeyboardKeycode", g_variant_new("(ub)", kKeyReserved, TRUE));
            send(m_remotePath, kRemoteSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
        }
        if (why != m_seatFailure)
            NLog(kModule, this, kNLogLevelWarn,
                "the session's seat cannot be watched (%s): the viewer's first key or click may reach no program",
                why.c_str());
        m_seatFailure = why;
    }
    // Played in order; a session that closes meanwhile drops the rest.
    bool played = false;
    while (!m_heldInput.empty() && !m_seatPreparing && m_sessionStarted) {
        NSmartPtr<Event> event = m_heldInput.front();
        m_heldInput.pop_front();
        playEvent(event.get());
        played = true;
    }
    m_heldInput.clear();
    if (played) {
        m_lingerUntil = std::max(m_lingerUntil, gnomeNow() + m_linger);
        queueCloseCheck();
    }
}

void GnomeDesktop::stopSessionOnThread()
{
    // The devices this session made leave the seat with it: the seat shows
    // them gone a moment later, and until then they count as missing.
    if (m_sessionStarted)
        m_seatGoneAwaited |= m_seatMade;
    m_seatMade = 0;
    m_seatPreparing = false;
    m_heldInput.clear();
    seatPrepared({});
    endClipboardTransfers();
    if (m_sessionStarted && !lost())
        releaseAll();
    if (m_capture)
        m_capture->stop();
    m_capture.reset();
    if (m_connection && !m_remotePath.empty() && !lost()) {
        std::string error;
        // Stopping the remote-desktop session stops the screen cast bound to it.
        if (GVariant* reply = call(kRemoteDesktopName, m_remotePath, kRemoteSession, "Stop", nullptr, nullptr, error))
            g_variant_unref(reply);
    }
    // The session's signals go with it; mutter drops what the host offered
    // on its clipboard.
    for (size_t i = m_desktopSubscriptions; i < m_subscriptions.size(); ++i) {
        if (m_connection)
            g_dbus_connection_signal_unsubscribe(m_connection, m_subscriptions[i]);
    }
    if (m_subscriptions.size() > m_desktopSubscriptions)
        m_subscriptions.resize(m_desktopSubscriptions);
    if (m_streamContext) {
        while (g_main_context_iteration(m_streamContext, FALSE)) { }
        g_main_context_unref(m_streamContext);
        m_streamContext = nullptr;
    }
    for (Monitor& monitor : m_monitors)
        monitor.streamPath.clear();
    m_streamsAdded = 0;
    m_moved = false;
    m_owning = false;
    m_ownCopyHolds = false;
    m_ownAnnouncementsAwaited = 0;
    m_offered.clear();
    m_sessionStarted = false;
    m_sessionCast = false;
    m_remotePath.clear();
    m_castPath.clear();
}

bool GnomeDesktop::useSession(bool linger, const char* whom, bool cast)
{
    if (lost() || !m_connection)
        return false;
    // A session opened without the screen cast (for the host's own copy)
    // is opened again with it: mutter records the screen only for a
    // session that had its cast before it started. What the host offered
    // on the clipboard is offered again in the new one.
    bool reopened = false;
    bool owned = false;
    bool ownCopy = false;
    if (m_sessionStarted && cast && !m_sessionCast) {
        owned = m_owning;
        ownCopy = m_ownCopyHolds;
        stopSessionOnThread();
        reopened = true;
    }
    if (!m_sessionStarted) {
        std::string why;
        if (!startSession(why, cast)) {
            stopSessionOnThread();
            if (why != m_sessionFailure)
                NLog(kModule, this, kNLogLevelWarn, "no remote-desktop session: %s", why.c_str());
            m_sessionFailure = why;
            return false;
        }
        if (cast)
            waitForStreams();
        readKeyboardLayout();
        m_sessionFailure.clear();
        if (reopened) {
            m_ownCopyHolds = ownCopy;
            if (owned && offerBoard(true))
                m_owning = true;
            NLog(kModule, this, kNLogLevelInfo, "remote-desktop session opened again, with the screen, for %s", whom);
        } else {
            NLog(kModule, this, kNLogLevelInfo, "remote-desktop session opened for %s%s", whom,
                cast ? "" : " (without the screen)");
        }
    }
    // From the use on, not from before a start that may have taken seconds.
    if (linger)
        m_lingerUntil = std::max(m_lingerUntil, gnomeNow() + m_linger);
    closeSessionWhenUnused();
    return true;
}

void GnomeDesktop::closeSessionWhenUnused()
{
    // Transfers of the host's data under way hold it too: closed, it would
    // cut their pastes short, which their programs take as complete (a
    // Wayland paste has no way to fail but a short read). They are
    // bounded; the last one's end looks again.
    // So does input held while the seat is prepared: its linger counts
    // from when it is played.
    if (!m_sessionStarted || m_closeCheckQueued || !m_watchedDisplays.empty() || m_clipboardWatchers > 0
        || m_ownCopyHolds || !m_heldInput.empty())
        return;
    double left = m_lingerUntil - gnomeNow();
    if (left > 0) {
        m_closeCheckQueued = true;
        GSource* timer = g_timeout_source_new(guint(left * 1000) + 1);
        g_source_set_callback(
            timer,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<GnomeDesktop*>(data);
                self->m_closeCheckQueued = false;
                self->closeSessionWhenUnused();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, m_context);
        g_source_unref(timer);
        return;
    }
    // No viewer is left: pastes that take nothing end.
    if (transfersUnderWay() > 0) {
        endUnheldSilentTransfers();
        return;
    }
    stopSessionOnThread();
    NLog(kModule, this, kNLogLevelInfo, "remote-desktop session closed: no viewer needs it");
}

void GnomeDesktop::watchClipboard(bool watching)
{
    perform([this, watching] {
        if (watching) {
            ++m_clipboardWatchers;
            (void)useSession(false);
        } else if (m_clipboardWatchers > 0) {
            --m_clipboardWatchers;
            closeSessionWhenUnused();
        }
    });
}

void GnomeDesktop::streamAdded(const std::string& streamPath, uint32_t node)
{
    for (const Monitor& monitor : m_monitors) {
        if (monitor.streamPath == streamPath && m_capture) {
            m_capture->addStream(monitor.id, node, NIntPoint { monitor.rect.x, monitor.rect.y });
            ++m_streamsAdded;
            return;
        }
    }
}

void GnomeDesktop::waitForStreams()
{
    size_t recorded = size_t(std::count_if(
        m_monitors.begin(), m_monitors.end(), [](const Monitor& monitor) { return !monitor.streamPath.empty(); }));
    bool late = false;
    GSource* timeout = g_timeout_source_new(kStreamWaitMs);
    g_source_set_callback(
        timeout,
        +[](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timeout, m_streamContext);
    while (!late && !lost() && m_streamsAdded < recorded)
        g_main_context_iteration(m_streamContext, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    if (m_streamsAdded < recorded)
        NLog(kModule, this, kNLogLevelWarn, "%zu of %zu monitors' streams came within %d ms: the others are not shared",
            m_streamsAdded, recorded, kStreamWaitMs);
}

void GnomeDesktop::monitorsChanged()
{
    if (!readDisplays())
        return;
    if (m_capture) {
        for (const Monitor& monitor : m_monitors)
            m_capture->setOrigin(monitor.id, NIntPoint { monitor.rect.x, monitor.rect.y });
    }
    for (const Monitor& monitor : m_monitors) {
        if (m_sessionStarted && m_sessionCast && monitor.streamPath.empty())
            NLog(kModule, this, kNLogLevelWarn, "monitor %s came after the session started: it is not shared",
                monitor.connector.c_str());
    }
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    if (server)
        server->desktopDisplaysChanged();
}

void GnomeDesktop::sessionEnded(const char* why)
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lost || !m_running)
            return;
        m_lost = true;
        handler = m_lostHandler;
    }
    NLog(kModule, this, kNLogLevelWarn, "lost the GNOME session (%s): nothing of it is shared any more", why);
    m_sessionStarted = false;
    if (handler)
        handler();
}

void GnomeDesktop::setLostHandler(std::function<void()> handler)
{
    bool already;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lostHandler = handler;
        already = m_lost;
    }
    if (already && handler)
        handler();
}

bool GnomeDesktop::lost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost;
}

void GnomeDesktop::copyDisplays(DesktopDisplays& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_displays;
}

int32_t GnomeDesktop::applyModes(const std::vector<DesktopModeChange>& changes)
{
    int32_t result = kDisplayErrorCannotComplete;
    bool answered = performAndWait([this, &result, changes] {
        std::vector<Monitor> wanted = m_monitors;
        for (const DesktopModeChange& change : changes) {
            auto monitor = std::find_if(wanted.begin(), wanted.end(), [&](const Monitor& m) { return m.id == change.display; });
            if (monitor == wanted.end() || !monitor->modes.count(change.modeID)) {
                result = kDisplayErrorIllegalArgument;
                return;
            }
            monitor->currentMode = change.modeID;
        }
        // One logical monitor per place, as mutter showed them.
        GVariantBuilder logicals;
        g_variant_builder_init(&logicals, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
        std::vector<bool> done(wanted.size(), false);
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (done[i])
                continue;
            GVariantBuilder shown;
            g_variant_builder_init(&shown, G_VARIANT_TYPE("a(ssa{sv})"));
            for (size_t k = i; k < wanted.size(); ++k) {
                if (done[k] || wanted[k].rect.x != wanted[i].rect.x || wanted[k].rect.y != wanted[i].rect.y)
                    continue;
                done[k] = true;
                g_variant_builder_add(&shown, "(ss@a{sv})", wanted[k].connector.c_str(),
                    wanted[k].modes[wanted[k].currentMode].c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            }
            g_variant_builder_add(&logicals, "(iiduba(ssa{sv}))", gint32(wanted[i].rect.x), gint32(wanted[i].rect.y),
                wanted[i].scale, wanted[i].transform, gboolean(wanted[i].primary), &shown);
        }
        std::string error;
        GVariant* reply = call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "ApplyMonitorsConfig",
            g_variant_new("(uua(iiduba(ssa{sv}))a{sv})", m_serial, kApplyTemporary, &logicals, nullptr), nullptr,
            error);
        if (!reply) {
            NLog(kModule, this, kNLogLevelWarn, "mutter refused the modes: %s", error.c_str());
            result = kDisplayErrorCannotComplete;
            return;
        }
        g_variant_unref(reply);
        result = kDisplayErrorNone;
        monitorsChanged();
    });
    return answered ? result : kDisplayErrorCannotComplete;
}

void GnomeDesktop::watchFramebuffer(uint32_t display, Framebuffer* framebuffer, bool watching)
{
    NSmartPtr<Framebuffer> held(framebuffer);
    GnomeCapture* capture = nullptr;
    // A display listed as watched holds the session (and its capture)
    // open until it is unlisted, after the capture let go of it.
    performAndWait(
        [this, &capture, display, watching] {
            if (watching) {
                if (std::find(m_watchedDisplays.begin(), m_watchedDisplays.end(), display) == m_watchedDisplays.end())
                    m_watchedDisplays.push_back(display);
                if (!useSession(false))
                    return;
            }
            capture = m_capture.get();
        },
        double(kCallTimeoutMs + kStreamWaitMs) / 1000 * 2);
    if (capture)
        capture->watch(display, held.get(), watching);
    if (!watching) {
        perform([this, display] {
            m_watchedDisplays.erase(std::remove(m_watchedDisplays.begin(), m_watchedDisplays.end(), display),
                m_watchedDisplays.end());
            // The end of a watch is a use too: a video that starts again at
            // once (the encoder changed, another display or quality asked
            // for) finds the session open. Closed and opened again, it
            // would take the seat's keyboard and pointer from the programs
            // under the viewer and give them new ones.
            if (m_sessionStarted)
                m_lingerUntil = std::max(m_lingerUntil, gnomeNow() + m_linger);
            closeSessionWhenUnused();
        });
    }
}

void GnomeDesktop::postEvent(Event* event)
{
    NSmartPtr<Event> held(event);
    perform([this, held] {
        // A session closed let go of everything (releaseAll): a release that
        // comes afterwards (a viewer's input going) opens none.
        if (!m_sessionStarted && onlyLetsGo(held.get()))
            return;
        if (!useSession(true))
            return;
        // Held while the session's seat is prepared, in order. Input that
        // comes faster than the seat is ready for it is played at once
        // (its first events may then reach no program).
        if (m_seatPreparing) {
            if (m_heldInput.size() < kMostHeldInput) {
                m_heldInput.push_back(held);
                return;
            }
            m_heldInput.push_back(held);
            NLog(kModule, this, kNLogLevelWarn, "more than %zu input events came while the session's seat was "
                "prepared: they are played without waiting for it", kMostHeldInput);
            seatPrepared({});
            return;
        }
        playEvent(held.get());
    });
}

void GnomeDesktop::pointerButton(int64_t number, bool down)
{
    // Linux's codes: left, right, middle, then side, extra, forward, back
    // and task, the last there is.
    int32_t code = 0;
    if (number == 0)
        code = kButtonLeft;
    else if (number == 1)
        code = kButtonRight;
    else if (number >= 2 && number <= 2 + kButtonLast - kButtonMiddle)
        code = kButtonMiddle + int32_t(number) - 2;
    if (code)
        button(code, down);
}

void GnomeDesktop::wheelClicks(int64_t vertical, int64_t horizontal)
{
    // Mac wheels count up and left as positive; mutter's steps count down and right.
    vertical = std::clamp<int64_t>(vertical, -kMostWheelClicks, kMostWheelClicks);
    horizontal = std::clamp<int64_t>(horizontal, -kMostWheelClicks, kMostWheelClicks);
    if (vertical)
        send(m_remotePath, kRemoteSession, "NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, gint32(-vertical)));
    if (horizontal)
        send(m_remotePath, kRemoteSession, "NotifyPointerAxisDiscrete",
            g_variant_new("(ui)", 1u, gint32(-horizontal)));
}

const GnomeDesktop::Monitor* GnomeDesktop::monitorAt(double x, double y, NIntPoint& clamped) const
{
    if (std::isnan(x))
        x = 0;
    if (std::isnan(y))
        y = 0;
    const Monitor* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Monitor& monitor : m_monitors) {
        const NIntRect& rect = monitor.rect;
        double px = std::clamp(x, double(rect.x), double(rect.x + std::max<int64_t>(rect.width, 1) - 1));
        double py = std::clamp(y, double(rect.y), double(rect.y + std::max<int64_t>(rect.height, 1) - 1));
        double distance = (px - x) * (px - x) + (py - y) * (py - y);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &monitor;
            clamped = NIntPoint { int64_t(std::floor(px)), int64_t(std::floor(py)) };
        }
    }
    return best;
}

void GnomeDesktop::move(double x, double y)
{
    NIntPoint point {};
    const Monitor* monitor = monitorAt(x, y, point);
    if (!monitor || monitor->streamPath.empty())
        return;
    if (m_moved && point.x == m_position.x && point.y == m_position.y)
        return;
    m_position = point;
    m_moved = true;
    send(m_remotePath, kRemoteSession, "NotifyPointerMotionAbsolute",
        g_variant_new("(sdd)", monitor->streamPath.c_str(), double(point.x - monitor->rect.x),
            double(point.y - monitor->rect.y)));
}

void GnomeDesktop::button(int32_t code, bool down)
{
    auto held = std::find(m_buttonsDown.begin(), m_buttonsDown.end(), code);
    // A release of a button not held would reach a program as a stray click.
    if (!down && held == m_buttonsDown.end())
        return;
    if (down && held == m_buttonsDown.end())
        m_buttonsDown.push_back(code);
    if (!down)
        m_buttonsDown.erase(held);
    if (code < kButtonLeft || code > kButtonLast)
        return;
    send(m_remotePath, kRemoteSession, "NotifyPointerButton", g_variant_new("(ib)", code, gboolean(down)));
}

void GnomeDesktop::key(uint32_t keysym, bool down)
{
    send(m_remotePath, kRemoteSession, "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
}

void GnomeDesktop::playKey(uint16_t keyCode, bool down)
{
    if (!down) {
        auto held = m_keysDown.find(keyCode);
        if (held == m_keysDown.end())
            return;
        key(held->second, false);
        m_keysDown.erase(held);
        return;
    }
    unsigned long keysym = keysymForMacKey(keyCode);
    if (keysym == 0 || keysym > 0x1fffffff) {
        NLog(kModule, nullptr, kNLogLevelInfo, "keySym conversion failed.");
        return;
    }
    auto held = m_keysDown.find(keyCode);
    if (held != m_keysDown.end())
        key(held->second, false);
    m_keysDown[keyCode] = uint32_t(keysym);
    key(uint32_t(keysym), true);
}

void GnomeDesktop::readKeyboardLayout()
{
    // GNOME Shell gives mutter the person's input sources; mutter alone
    // starts with evdev's "us". Only the current source's layout counts:
    // mutter looks a keysym up in the current group.
    std::string layout = "us";
    std::string variant;
    std::string options;
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema = schemas
        ? g_settings_schema_source_lookup(schemas, "org.gnome.desktop.input-sources", TRUE)
        : nullptr;
    if (schema) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        for (const char* list : { "mru-sources", "sources" }) {
            if (!g_settings_schema_has_key(schema, list))
                continue;
            GVariant* sources = g_settings_get_value(settings, list);
            GVariantIter iter;
            g_variant_iter_init(&iter, sources);
            const gchar* type = nullptr;
            const gchar* id = nullptr;
            bool found = false;
            while (!found && g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
                if (std::strcmp(type, "xkb") != 0)
                    continue;
                std::string source = id;
                size_t plus = source.find('+');
                layout = source.substr(0, plus);
                variant = plus == std::string::npos ? std::string() : source.substr(plus + 1);
                found = true;
            }
            g_variant_unref(sources);
            if (found)
                break;
        }
        gchar** chosen = g_settings_get_strv(settings, "xkb-options");
        for (gchar** each = chosen; each && *each; ++each)
            options += std::string(options.empty() ? "" : ",") + *each;
        g_strfreev(chosen);
        g_object_unref(settings);
        g_settings_schema_unref(schema);
    }
    m_layout = variant.empty() ? layout : layout + "+" + variant;
    m_typeable.clear();
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names { "evdev", "pc105+inet", layout.c_str(), variant.c_str(), options.c_str() };
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap) {
        NLog(kModule, this, kNLogLevelWarn, "the keyboard layout %s cannot be read: text is typed unchecked",
            m_layout.c_str());
        m_layout.clear();
    } else {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            // Mutter plays a key's first level alone, the second with Shift,
            // the third with AltGr, and no other.
            xkb_level_index_t levels = std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(keymap, code, 0), 3);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < count; ++i)
                    m_typeable.push_back(syms[i]);
            }
        }
        std::sort(m_typeable.begin(), m_typeable.end());
        m_typeable.erase(std::unique(m_typeable.begin(), m_typeable.end()), m_typeable.end());
        xkb_keymap_unref(keymap);
    }
    if (context)
        xkb_context_unref(context);
}

void GnomeDesktop::watchKeyboardLayout()
{
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema = schemas
        ? g_settings_schema_source_lookup(schemas, "org.gnome.desktop.input-sources", TRUE)
        : nullptr;
    if (!schema)
        return;
    // Made on this thread's context, which then hears of its changes.
    m_inputSources = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    g_signal_connect(m_inputSources, "changed",
        G_CALLBACK(+[](GSettings*, const gchar* key, gpointer data) {
            if (std::strcmp(key, "mru-sources") != 0 && std::strcmp(key, "sources") != 0
                && std::strcmp(key, "xkb-options") != 0)
                return;
            auto* desktop = static_cast<GnomeDesktop*>(data);
            // Read at the session's opening otherwise.
            if (!desktop->m_sessionStarted)
                return;
            std::string before = desktop->m_layout;
            desktop->readKeyboardLayout();
            if (desktop->m_layout != before)
                NLog(kModule, desktop, kNLogLevelInfo, "the session's keyboard layout is now %s",
                    desktop->m_layout.empty() ? "unknown" : desktop->m_layout.c_str());
        }),
        this);
    // GSettings tells of changes only to keys read once.
    for (const char* key : { "mru-sources", "sources", "xkb-options" }) {
        GVariant* value = g_settings_get_value(m_inputSources, key);
        g_variant_unref(value);
    }
}

void GnomeDesktop::unwatchKeyboardLayout()
{
    if (!m_inputSources)
        return;
    g_signal_handlers_disconnect_by_data(m_inputSources, this);
    g_object_unref(m_inputSources);
    m_inputSources = nullptr;
}

void GnomeDesktop::playText(const std::u16string& text)
{
    std::string dropped;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t character = text[i];
        if (character >= 0xD800 && character < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] < 0xE000) {
            character = 0x10000 + ((character - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        unsigned long keysym = keysymForCharacter(character);
        if (keysym == 0 || keysym > 0x1fffffff) {
            NLog(kModule, nullptr, kNLogLevelInfo, "keySym conversion failed.");
            continue;
        }
        // Mutter drops a keysym no key of its layout has, silently: say
        // which characters were lost, once each.
        if (!m_layout.empty() && !std::binary_search(m_typeable.begin(), m_typeable.end(), uint32_t(keysym))) {
            if (std::find(m_toldDropped.begin(), m_toldDropped.end(), character) == m_toldDropped.end()) {
                m_toldDropped.push_back(character);
                char utf8[8] = {};
                g_unichar_to_utf8(gunichar(character), utf8);
                dropped += utf8;
            }
            continue;
        }
        key(uint32_t(keysym), true);
        key(uint32_t(keysym), false);
    }
    if (!dropped.empty())
        NLog(kModule, this, kNLogLevelWarn,
            "typed characters dropped: \"%s\" (no key of the session's keyboard layout %s has them, and mutter "
            "types only what a key of its layout has)",
            dropped.c_str(), m_layout.c_str());
}

void GnomeDesktop::releaseAll()
{
    for (auto& [code, keysym] : m_keysDown)
        key(keysym, false);
    m_keysDown.clear();
    std::vector<int32_t> buttons = m_buttonsDown;
    for (int32_t code : buttons)
        button(code, false);
    forgetLegacyButtons();
    if (m_connection)
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
}

void GnomeDesktop::keepDisplayAwake(bool awake)
{
    perform([this, awake] {
        if (!m_idleInhibitor)
            return;
        m_idleInhibitor->keepAwake(awake);
        if (awake && !m_idleInhibitor->isInhibiting())
            tellDesktopIdleTimersNotHeld(m_idleInhibitor->whyNotHeld());
    });
}

void GnomeDesktop::wakeDisplay()
{
    // Input is what the session counts as somebody's activity: a move by
    // nothing through the remote-desktop session sets mutter's idle time
    // back, and what watches it (the screen shield, the power settings)
    // lifts the blank screen and turns the monitors on. A locked screen
    // stays locked.
    perform([this] {
        if (useSession(true))
            send(m_remotePath, kRemoteSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    });
}

bool GnomeDesktop::inhibitsIdleForTesting()
{
    bool held = false;
    performAndWait([this, &held] { held = m_idleInhibitor && m_idleInhibitor->isInhibiting(); });
    return held;
}

bool GnomeDesktop::sessionOpenForTesting()
{
    bool open = false;
    performAndWait([this, &open] { open = m_sessionStarted; });
    return open;
}

void GnomeDesktop::setSessionLingerForTesting(double seconds)
{
    performAndWait([this, seconds] { m_linger = seconds; });
}

void GnomeDesktop::setUnheldSilentPasteForTesting(double seconds)
{
    performAndWait([this, seconds] { m_unheldSilentPaste = seconds; });
}

void GnomeDesktop::setSeatWaitForTesting(double seconds)
{
    performAndWait([this, seconds] { m_seatWait = seconds; });
}

void GnomeDesktop::setSeatSettleForTesting(double seconds)
{
    performAndWait([this, seconds] { m_seatSettle = seconds; });
}

void GnomeDesktop::setOwnerRestoreWindowForTesting(double seconds)
{
    performAndWait([this, seconds] { m_ownerRestoreWindow = seconds; });
}

uint64_t GnomeDesktop::framesTakenForTesting()
{
    uint64_t frames = 0;
    performAndWait([this, &frames] { frames = m_capture ? m_capture->framesTaken() : 0; });
    return frames;
}

uint64_t GnomeDesktop::pixelsWrittenForTesting()
{
    uint64_t pixels = 0;
    performAndWait([this, &pixels] { pixels = m_capture ? m_capture->pixelsWritten() : 0; });
    return pixels;
}

void GnomeDesktop::syncForTesting()
{
    performAndWait([this] {
        if (!m_connection)
            return;
        // A round trip to mutter: everything sent before it has been handled.
        std::string error;
        if (GVariant* reply = call(kRemoteDesktopName, kRemoteDesktopPath, "org.freedesktop.DBus.Peer", "Ping",
                nullptr, nullptr, error))
            g_variant_unref(reply);
    });
}

} // namespace vmac
