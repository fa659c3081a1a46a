#pragma once

#include "tests/support/TestTemporaryPath.h"

#include <cstdio>

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/NTestProcess.h"
#include "tests/support/NTestRealServers.h"

// A GNOME session on Wayland of a test's own, as Debian's default desktop
// runs it but with no screen: a private session bus (dbus-daemon), the
// PipeWire daemon with its session manager and its PulseAudio server, and a
// headless mutter with one virtual monitor of the size asked for. Every
// program runs with a runtime folder (XDG_RUNTIME_DIR), a home and
// configuration folders of the session's own under /tmp, and is stopped by
// its process id (then the folder removed) when the object goes, whether
// the test passed or not. started() is false, and why() says why, when a
// program is missing or does not come up in time.
class NTestGnomeSession {
public:
    explicit NTestGnomeSession(const std::string& monitor = "1280x720")
    {
        std::string pattern = testpath::temporaryPattern("zu-gnome");
        if (!mkdtemp(pattern.data())) {
            m_why = "no folder for the session";
            return;
        }
        m_folder = pattern;
        m_runtime = m_folder + "/run";
        for (const char* sub : { "/run", "/home", "/config", "/data", "/state", "/cache" })
            mkdir((m_folder + sub).c_str(), 0700);
        m_bus = "unix:path=" + m_runtime + "/bus";
        // The session's settings are a key file of its own: mutter's
        // defaults, but new windows are not maximized for being large (a
        // test window made as large as the monitor would otherwise grow to
        // cover it, now and then after it was first drawn), and windows
        // appear without mutter's animation (a screen read while one still
        // grew differed from the finished one).
        mkdir((m_folder + "/config/glib-2.0").c_str(), 0700);
        mkdir((m_folder + "/config/glib-2.0/settings").c_str(), 0700);
        if (FILE* keyfile = std::fopen((m_folder + "/config/glib-2.0/settings/keyfile").c_str(), "w")) {
            std::fputs("[org/gnome/mutter]\nauto-maximize=false\n\n"
                       "[org/gnome/desktop/interface]\nenable-animations=false\n", keyfile);
            std::fclose(keyfile);
        }
        m_environment = { "XDG_RUNTIME_DIR=" + m_runtime, "DBUS_SESSION_BUS_ADDRESS=" + m_bus,
            "HOME=" + m_folder + "/home", "XDG_CONFIG_HOME=" + m_folder + "/config",
            "XDG_DATA_HOME=" + m_folder + "/data", "XDG_STATE_HOME=" + m_folder + "/state",
            "XDG_CACHE_HOME=" + m_folder + "/cache", "PIPEWIRE_RUNTIME_DIR=" + m_runtime,
            "PULSE_SERVER=unix:" + m_runtime + "/pulse/native", "PULSE_RUNTIME_PATH=" + m_runtime + "/pulse",
            "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=", "GSETTINGS_BACKEND=keyfile",
            "NO_AT_BRIDGE=1" };
        if (!startOne(m_dbus, { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_bus },
                [this] { return exists(m_runtime + "/bus"); }, "dbus-daemon"))
            return;
        if (!startOne(m_pipewire, { "pipewire" }, [this] { return exists(m_runtime + "/pipewire-0"); }, "pipewire"))
            return;
        if (!startOne(m_wireplumber, { "wireplumber" }, [] { return true; }, "wireplumber"))
            return;
        if (!startOne(m_pulse, { "pipewire-pulse" }, [this] { return exists(m_runtime + "/pulse/native"); },
                "pipewire-pulse"))
            return;
        if (!startOne(m_mutter,
                { "mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor },
                [this] {
                    return exists(m_runtime + "/wayland-0") && nameHasOwner("org.gnome.Mutter.RemoteDesktop")
                        && nameHasOwner("org.gnome.Mutter.ScreenCast") && nameHasOwner("org.gnome.Mutter.DisplayConfig");
                },
                "mutter"))
            return;
        m_started = true;
    }
    ~NTestGnomeSession()
    {
        stopMutter();
        m_pulse.reset();
        m_wireplumber.reset();
        m_pipewire.reset();
        m_dbus.reset();
        if (!m_folder.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_folder, error);
        }
    }
    NTestGnomeSession(const NTestGnomeSession&) = delete;
    NTestGnomeSession& operator=(const NTestGnomeSession&) = delete;

    bool started() const { return m_started; }
    const std::string& why() const { return m_why; }
    const std::string& runtimeFolder() const { return m_runtime; }
    const std::string& busAddress() const { return m_bus; }
    // What a program of the session has in its environment ("NAME=value").
    const std::vector<std::string>& environment() const { return m_environment; }
    pid_t mutterPid() const { return m_mutter ? m_mutter->pid() : -1; }

    // Puts the session's environment into this process (the desktop and
    // the sound back end read it), until restoreEnvironment(). This
    // process's own settings are kept in memory: GLib makes its settings
    // backend once a process, and a key file's would stay at the first
    // session's file, gone with that session.
    void exportEnvironment()
    {
        for (const std::string& variable : m_environment) {
            std::string name = variable.substr(0, variable.find('='));
            const char* held = std::getenv(name.c_str());
            m_saved.push_back({ name, held ? std::make_unique<std::string>(held) : nullptr });
            std::string value = name == "GSETTINGS_BACKEND" ? "memory" : variable.substr(name.size() + 1);
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    void restoreEnvironment()
    {
        for (auto each = m_saved.rbegin(); each != m_saved.rend(); ++each) {
            if (each->value)
                setenv(each->name.c_str(), each->value->c_str(), 1);
            else
                unsetenv(each->name.c_str());
        }
        m_saved.clear();
    }

    // Ends the compositor, as a person's logout does.
    void stopMutter() { m_mutter.reset(); }

    // A Wayland program of the session (wev, wl-copy, ...), its output
    // into `outputPath`.
    std::unique_ptr<NTestProcess> startProgram(const std::vector<std::string>& arguments,
        const std::string& outputPath = {}, const std::string& inputPath = {}) const
    {
        return std::make_unique<NTestProcess>(guarded(arguments), m_environment, inputPath, outputPath);
    }

    // Whether `name` has an owner on the session's bus now.
    bool nameHasOwner(const char* name) const
    {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_bus.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_clear_error(&error);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return owned;
    }

    // Runs a program of the session to its end (at most `seconds`) and
    // gives its output; empty when it failed.
    std::string run(const std::vector<std::string>& arguments, double seconds = 10) const
    {
        std::string path = m_folder + "/output-" + std::to_string(++m_outputs);
        NTestProcess process(arguments, m_environment, {}, path);
        if (process.wait(seconds) != 0)
            return {};
        return process.output();
    }

    // A file of the session's folder (removed with it).
    std::string pathFor(const std::string& name) const { return m_folder + "/" + name; }

private:
    struct Saved {
        std::string name;
        std::unique_ptr<std::string> value;
    };

    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // The program ended by SIGTERM when the test program dies without its
    // destructors (a sanitizer's report, a crash), so that no session
    // outlives it; setpriv runs it in its own place, with the same pid.
    static std::vector<std::string> guarded(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> out = { "setpriv", "--pdeathsig", "TERM", "--" };
        out.insert(out.end(), arguments.begin(), arguments.end());
        return out;
    }

    template <typename Ready>
    bool startOne(std::unique_ptr<NTestProcess>& slot, const std::vector<std::string>& arguments, Ready ready,
        const char* what)
    {
        slot = std::make_unique<NTestProcess>(guarded(arguments), m_environment, std::string(),
            m_folder + "/" + what + ".log");
        if (!slot->started()) {
            m_why = std::string(what) + " cannot be started (is its package installed? see scripts/deps.sh)";
            return false;
        }
        auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(int64_t(kNTestPeerStartSeconds * 1000));
        while (!ready()) {
            if (!slot->running() || std::chrono::steady_clock::now() > deadline) {
                m_why = std::string(what) + " did not come up";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string m_folder;
    std::string m_runtime;
    std::string m_bus;
    std::vector<std::string> m_environment;
    std::vector<Saved> m_saved;
    std::unique_ptr<NTestProcess> m_dbus;
    std::unique_ptr<NTestProcess> m_pipewire;
    std::unique_ptr<NTestProcess> m_wireplumber;
    std::unique_ptr<NTestProcess> m_pulse;
    std::unique_ptr<NTestProcess> m_mutter;
    mutable int m_outputs = 0;
    bool m_started = false;
    std::string m_why;
};
