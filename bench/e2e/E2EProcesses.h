#pragma once

// The processes of the end-to-end benchmarks: programs started with pipes on
// their standard input and output (standard error to a file), read line by
// line, and stopped by their own process id; a private folder with XDG
// folders for the host; the loopback test gateway and tunnel service; the
// host program as a person starts it; the timed Python viewer.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class NTestGnomeSession;

namespace e2ebench {

// Monotonic seconds (the clock the Python viewer's time.monotonic() reads).
double now();

std::string freePort(bool udp = false);

// The computer id and the access code of the host's status line, which it
// writes whenever its code or status changes, whichever window is in front:
//     [ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection
// False for any other line, and while the status is not "Ready for
// connection".
bool readyStatus(const std::string& line, std::string& computerId, std::string& code);

// A /proc/PID/status value in kB, or -1.
long statusKB(pid_t pid, const char* key);
inline double residentMB(pid_t pid) { return double(statusKB(pid, "VmRSS")) / 1024.0; }

class Process {
public:
    Process(const std::vector<std::string>& words, const std::vector<std::string>& environment,
        const std::string& errors = "/dev/null");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // The next output line, or false at its end or after `seconds`.
    bool readLine(std::string& out, double seconds);
    // Reads lines until one holds `needle` (answered in `line`).
    bool waitFor(const std::string& needle, double seconds, std::string* line = nullptr);
    void write(const std::string& text);
    // Closes standard input: the viewer and the test host end on it.
    void closeInput();
    // Reads and drops the rest of the output on a thread of its own, so a
    // program that writes on is never held up by a full pipe.
    void drainOutput();
    // Waits up to `seconds` for the end, then SIGTERM, then SIGKILL.
    int stop(double seconds = 0);

private:
    pid_t m_pid = -1;
    int m_output = -1;
    int m_input = -1;
    int m_status = -1;
    std::string m_pending;
    std::thread m_drain;
};

// A private folder with HOME and XDG folders, and the environment naming
// them (the rest of this process's environment, without any scenario).
class Home {
public:
    Home();
    ~Home();
    std::vector<std::string> environment(const std::string& scenario = "") const;
    std::string path(const std::string& name) const { return m_root + "/" + name; }
    bool writeFile(const std::string& name, const std::string& text) const;

private:
    std::string m_root;
    bool m_made = false; // m_root is the folder made for this home
    std::vector<std::string> m_environment;
};

// The loopback test tunnel service (one TCP entry) and the test gateway
// that hands out its entry.
class Cloud {
public:
    explicit Cloud(const Home& home);
    bool ok() const { return m_ok; }
    std::string gatewayURL() const { return "http://127.0.0.1:" + m_gatewayPort + "/"; }

private:
    std::unique_ptr<Process> m_tunnel;
    std::unique_ptr<Process> m_gateway;
    std::string m_gatewayPort;
    bool m_ok = false;
};

// An Xvfb of its own (on a display number it picks free) at `width` x
// `height`, showing bench/e2e/x_desktop.py in `mode` ("scroll" or
// "editor"); both stopped by their process ids when it goes.
class XDisplay {
public:
    XDisplay(const Home& home, int width, int height, const std::string& mode);
    bool ready() const { return m_ready; }
    // "DISPLAY=:N", for the host's environment.
    std::string variable() const { return "DISPLAY=" + m_name; }
    pid_t serverPid() const { return m_server ? m_server->pid() : -1; }

private:
    std::unique_ptr<Process> m_server;
    std::unique_ptr<Process> m_client;
    std::string m_name;
    bool m_ready = false;
};

// A GNOME session on Wayland of its own (tests/support/NTestGnomeSession.h:
// a private session bus, PipeWire, a headless mutter with one monitor of
// `width` x `height`) showing tests/e2e/wlpainter.py in `mode` ("scroll" or
// "editor") full screen; all stopped by their process ids when it goes.
class GnomeDisplay {
public:
    GnomeDisplay(const Home& home, int width, int height, const std::string& mode);
    ~GnomeDisplay();
    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }
    // The session's bus, runtime folder, PipeWire, sound server and session
    // type, for the host's environment (not its home: the run's own).
    std::vector<std::string> variables() const;
    pid_t compositorPid() const;

private:
    std::unique_ptr<::NTestGnomeSession> m_session;
    std::unique_ptr<Process> m_client;
    bool m_ready = false;
    std::string m_why;
};

// `base` ("NAME=value" each) with `more` put in, replacing the same names.
std::vector<std::string> withVariables(std::vector<std::string> base, const std::vector<std::string>& more);

// The user and system processor seconds process `pid` has used, or -1.
double processorSeconds(pid_t pid);

// zu-host --ui=plain with the gateway in its store and only the relay
// allowed, ready once its status line shows the id, the code and "Ready for
// connection"; `arguments` and `environment` are added to its own.
class Host {
public:
    Host(const Home& home, const Cloud& cloud, const std::string& scenario,
        const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {});
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    const std::string& computerId() const { return m_computerId; }
    const std::string& code() const { return m_code; }
    void stop();

private:
    std::unique_ptr<Process> m_process;
    std::string m_computerId;
    std::string m_code;
    bool m_ready = false;
};

// The test host (one protocol server at a time on a loopback port).
class TestHost {
public:
    TestHost(const Home& home, const std::string& scenario, const std::string& code);
    bool ready() const { return !m_port.empty(); }
    const std::string& port() const { return m_port; }

private:
    std::unique_ptr<Process> m_process;
    std::string m_port;
};

// One timed viewer (bench/e2e/e2e_viewer.py) and what it reported.
class Viewer {
public:
    struct Target {
        std::string gateway; // with computerId: through the relay
        std::string computerId;
        std::string port; // otherwise: directly
        std::string code;
        std::string machineUid = "viewer-1";
        std::string codec = "h264"; // or "nvs"
        int keys = 0; // types this many keys instead of streaming
    };
    // `seconds` 0 streams until stop().
    Viewer(const Home& home, const Target& target, double seconds, double report = 1.0);
    // Reads what is there (at most `seconds` waiting for a line); false once
    // the viewer has ended.
    bool poll(double seconds = 0);
    // Reads until the viewer ends; false when it failed.
    bool finish(double seconds);
    // Asks the viewer to end its session.
    void stop() { m_process->closeInput(); }

    double firstFrameSeconds = -1;
    int64_t frames = 0;
    double rate = 0;
    // Frame counts as reported, by seconds since the first frame.
    std::map<double, int64_t> counts;
    // With keys: each key's time to the first frame showing it, and that
    // frame's encoding time as the host reported it (microseconds).
    std::vector<double> keyMilliseconds;
    std::vector<double> keyEncodeMicroseconds;
    std::string error;
    bool ended = false;

private:
    void take(const std::string& line);
    std::unique_ptr<Process> m_process;
    std::string m_errors;
};

} // namespace e2ebench
