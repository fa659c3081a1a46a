// zu_test_gnome_session [WIDTHxHEIGHT]: the tests' GNOME session
// (NTestGnomeSession: a private session bus, PipeWire with its session
// manager and PulseAudio server, a headless mutter with one virtual monitor)
// for the programs that cannot link it, the end-to-end tests and the
// benchmarks in Python. It writes one line each:
//   "environment NAME=value"   what a program of the session runs with
//   "mutter PID"               the compositor's process id
//   "ready"                    (or "failed WHY", and it ends with status 1)
// and then takes commands on its standard input, one a line:
//   "screenshot PATH"  the primary monitor as mutter's ScreenCast gives it to
//                      a reader of its own (a ScreenCast session of this
//                      program's, the pointer left out), written into PATH
//                      as WIDTH x HEIGHT pixels of B, G, R, X; answered
//                      "screenshot WIDTH HEIGHT" or "screenshot failed WHY"
//   "pointer X Y"      moves the pointer to X, Y of the primary monitor as
//                      another program would, through a remote-desktop
//                      session of this program's own (to the top left
//                      corner, then by X, Y), closed again after; answered
//                      "pointer X Y" or "pointer failed WHY"
//   "stop-mutter"      ends the compositor as a logout does; "mutter stopped"
// Its standard input ending, SIGTERM or SIGINT ends the session: every
// program stopped by its process id, the session's folder removed.

#include "tests/support/NTestGnomeSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int gSignalPipe[2] = { -1, -1 };

void onSignal(int)
{
    char byte = 1;
    [[maybe_unused]] ssize_t written = write(gSignalPipe[1], &byte, 1);
}

void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// One frame of a PipeWire video stream, read once.
struct FrameReader {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener {};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    bool streaming = false;
    std::string error;
    std::vector<uint8_t> pixels;
    // Set by the stream's data thread once the pixels are written, read by
    // the main thread before it reads them.
    std::atomic<bool> done { false };

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<FrameReader*>(data);
        self->streaming = state == PW_STREAM_STATE_STREAMING;
        if (state == PW_STREAM_STATE_ERROR)
            self->error = std::string("the stream failed: ") + (error ? error : "no reason");
    }

    static void paramChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<FrameReader*>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info {};
        if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0
            || info.size.width > 16384 || info.size.height > 16384) {
            self->error = "a format that cannot be read";
            return;
        }
        self->width = info.size.width;
        self->height = info.size.height;
        self->format = info.format;
        uint8_t buffer[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers,
            SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(self->stream, params, 1);
    }

    static void process(void* data)
    {
        auto* self = static_cast<FrameReader*>(data);
        while (pw_buffer* taken = pw_stream_dequeue_buffer(self->stream)) {
            spa_data& plane = taken->buffer->datas[0];
            bool whole = plane.data && plane.chunk && plane.chunk->size > 0
                && !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && self->width > 0 && !self->done;
            int64_t stride = whole ? plane.chunk->stride : 0;
            if (stride <= 0)
                stride = int64_t(self->width) * 4;
            whole = whole && stride >= int64_t(self->width) * 4
                && uint64_t(plane.chunk->offset) + uint64_t(stride) * self->height <= plane.maxsize;
            if (whole) {
                bool rgb = self->format == SPA_VIDEO_FORMAT_RGBx || self->format == SPA_VIDEO_FORMAT_RGBA;
                const auto* source = static_cast<const uint8_t*>(plane.data) + plane.chunk->offset;
                self->pixels.resize(size_t(self->width) * self->height * 4);
                for (uint32_t y = 0; y < self->height; ++y) {
                    const uint8_t* row = source + int64_t(y) * stride;
                    uint8_t* out = self->pixels.data() + size_t(y) * self->width * 4;
                    for (uint32_t x = 0; x < self->width; ++x) {
                        out[x * 4 + 0] = rgb ? row[x * 4 + 2] : row[x * 4 + 0];
                        out[x * 4 + 1] = row[x * 4 + 1];
                        out[x * 4 + 2] = rgb ? row[x * 4 + 0] : row[x * 4 + 2];
                        out[x * 4 + 3] = 0xff;
                    }
                }
                self->done = true;
            }
            pw_stream_queue_buffer(self->stream, taken);
        }
    }
};

GVariant* call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
    GVariant* arguments, const char* replyType, std::string& why)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast", path.c_str(), interface,
        method, arguments, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    if (!reply) {
        why = std::string(method) + ": " + (error ? error->message : "no answer");
        g_clear_error(&error);
    }
    return reply;
}

void streamAdded(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
    gpointer data)
{
    g_variant_get(parameters, "(u)", static_cast<uint32_t*>(data));
}

// The primary monitor's pixels through a ScreenCast session of our own.
bool screenshot(const NTestGnomeSession& session, std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
    std::string& why)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        why = std::string("no session bus: ") + (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    std::string sessionPath;
    GVariant* reply = call(bus, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
        g_variant_new_parsed("(@a{sv} {},)"), "(o)", why);
    bool ok = false;
    if (reply) {
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        sessionPath = path;
        g_variant_unref(reply);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(0));
        reply = call(bus, sessionPath, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
            g_variant_new("(sa{sv})", "", &properties), "(o)", why);
    }
    if (reply) {
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string streamPath = path;
        g_variant_unref(reply);
        uint32_t node = SPA_ID_INVALID;
        guint subscription = g_dbus_connection_signal_subscribe(bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream",
            "PipeWireStreamAdded", streamPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, streamAdded, &node,
            nullptr);
        reply = call(bus, sessionPath, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, nullptr, why);
        if (reply) {
            g_variant_unref(reply);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (node == SPA_ID_INVALID && Clock::now() < deadline) {
                if (!g_main_context_iteration(nullptr, FALSE))
                    usleep(5000);
            }
            if (node == SPA_ID_INVALID)
                why = "mutter named no PipeWire stream within 10 s";
        }
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (node != SPA_ID_INVALID) {
            FrameReader reader;
            reader.loop = pw_main_loop_new(nullptr);
            pw_context* context = pw_context_new(pw_main_loop_get_loop(reader.loop), nullptr, 0);
            pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
            if (core) {
                reader.stream = pw_stream_new(core, "zu-test screenshot",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Screen", nullptr));
            }
            if (reader.stream) {
                pw_stream_events events {};
                events.version = PW_VERSION_STREAM_EVENTS;
                events.state_changed = FrameReader::stateChanged;
                events.param_changed = FrameReader::paramChanged;
                events.process = FrameReader::process;
                pw_stream_add_listener(reader.stream, &reader.listener, &events, &reader);
                uint8_t buffer[1024];
                spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
                spa_rectangle defaultSize = SPA_RECTANGLE(1280, 720);
                spa_rectangle smallest = SPA_RECTANGLE(1, 1);
                spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
                spa_fraction anyRate = SPA_FRACTION(0, 1);
                spa_fraction rate = SPA_FRACTION(30, 1);
                spa_fraction slowest = SPA_FRACTION(1, 1);
                const spa_pod* params[1];
                params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder,
                    SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                    SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                    SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                        SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                    SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
                    SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
                    SPA_POD_CHOICE_RANGE_Fraction(&rate, &anyRate, &slowest)));
                int connected = pw_stream_connect(reader.stream, PW_DIRECTION_INPUT, node,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
                if (connected < 0)
                    why = std::string("cannot connect to the stream: ") + spa_strerror(connected);
                // Mutter records a frame when the stream starts, which is
                // lost when it comes before the stream has its buffers, and
                // a still screen sends no other: a stream without a frame is
                // paused and started again, which records the screen anew.
                auto deadline = Clock::now() + std::chrono::seconds(10);
                auto nudge = Clock::now() + std::chrono::milliseconds(500);
                while (connected >= 0 && !reader.done && reader.error.empty() && Clock::now() < deadline) {
                    pw_loop_iterate(pw_main_loop_get_loop(reader.loop), 20);
                    if (reader.streaming && Clock::now() > nudge) {
                        pw_stream_set_active(reader.stream, false);
                        pw_stream_set_active(reader.stream, true);
                        nudge = Clock::now() + std::chrono::milliseconds(500);
                    }
                }
                if (reader.done) {
                    pixels = std::move(reader.pixels);
                    width = reader.width;
                    height = reader.height;
                    ok = true;
                } else if (connected >= 0) {
                    why = reader.error.empty() ? "no frame within 10 s" : reader.error;
                }
                spa_hook_remove(&reader.listener);
                pw_stream_destroy(reader.stream);
            } else if (why.empty()) {
                why = "no PipeWire connection";
            }
            if (core)
                pw_core_disconnect(core);
            if (context)
                pw_context_destroy(context);
            pw_main_loop_destroy(reader.loop);
        }
    }
    if (!sessionPath.empty()) {
        std::string ignored;
        if (GVariant* stopped
            = call(bus, sessionPath, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr, ignored))
            g_variant_unref(stopped);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

// The pointer moved by a remote-desktop session of our own, as another
// program moves it.
bool movePointer(const NTestGnomeSession& session, double x, double y, std::string& why)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        why = std::string("no session bus: ") + (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    auto remote = [&](const std::string& path, const char* interface, const char* method, GVariant* arguments,
                      const char* replyType) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface,
            method, arguments, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            &failure);
        if (!reply && why.empty())
            why = std::string(method) + ": " + (failure ? failure->message : "no answer");
        g_clear_error(&failure);
        return reply;
    };
    constexpr char kSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
    std::string sessionPath;
    bool ok = false;
    if (GVariant* reply = remote("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
            nullptr, "(o)")) {
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        sessionPath = path;
        g_variant_unref(reply);
    }
    if (!sessionPath.empty()) {
        GVariant* started = remote(sessionPath, kSession, "Start", nullptr, nullptr);
        // Mutter moves its virtual pointer by what it is told, clamped to
        // the monitors: the corner first, then the point.
        GVariant* corner = started
            ? remote(sessionPath, kSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", -100000.0, -100000.0),
                nullptr)
            : nullptr;
        GVariant* moved = corner
            ? remote(sessionPath, kSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", x, y), nullptr)
            : nullptr;
        ok = moved != nullptr;
        for (GVariant* reply : { started, corner, moved }) {
            if (reply)
                g_variant_unref(reply);
        }
        if (GVariant* stopped = remote(sessionPath, kSession, "Stop", nullptr, nullptr))
            g_variant_unref(stopped);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Answers one command line.
void answer(NTestGnomeSession& session, const std::string& line)
{
    if (line.rfind("screenshot ", 0) == 0) {
        std::vector<uint8_t> pixels;
        uint32_t width = 0;
        uint32_t height = 0;
        std::string why;
        if (!screenshot(session, pixels, width, height, why))
            say("screenshot failed " + why);
        else if (!writeFile(line.substr(11), pixels))
            say("screenshot failed cannot write " + line.substr(11));
        else
            say("screenshot " + std::to_string(width) + " " + std::to_string(height));
    } else if (line.rfind("pointer ", 0) == 0) {
        double x = 0;
        double y = 0;
        std::string why;
        if (std::sscanf(line.c_str() + 8, "%lf %lf", &x, &y) != 2)
            say("pointer failed not two numbers");
        else if (!movePointer(session, x, y, why))
            say("pointer failed " + why);
        else
            say("pointer " + line.substr(8));
    } else if (line == "stop-mutter") {
        session.stopMutter();
        say("mutter stopped");
    } else if (!line.empty()) {
        say("unknown command " + line);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    pw_init(&argc, &argv);

    NTestGnomeSession session(argc > 1 ? argv[1] : "1280x720");
    if (!session.started()) {
        say("failed " + session.why());
        return 1;
    }
    // This program's own reader needs the session's PipeWire.
    session.exportEnvironment();
    for (const std::string& variable : session.environment())
        say("environment " + variable);
    say("mutter " + std::to_string(session.mutterPid()));
    say("ready");

    std::string pending;
    for (;;) {
        pollfd watched[2] = { { STDIN_FILENO, POLLIN, 0 }, { gSignalPipe[0], POLLIN, 0 } };
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents)
            break;
        if (!watched[0].revents)
            continue;
        char buffer[4096];
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            break;
        pending.append(buffer, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            answer(session, line);
        }
    }
    session.restoreEnvironment();
    return 0;
}
