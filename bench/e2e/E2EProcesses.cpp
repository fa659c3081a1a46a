#include "bench/e2e/E2EProcesses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/NTestGnomeSession.h"
#include "tests/support/TestTemporaryPath.h"

extern char** environ;

namespace e2ebench {

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr double kStartSeconds = 60.0;
constexpr char kReadyStatus[] = "Ready for connection";

std::string sourcePath(const std::string& relative)
{
    return std::string(ZU_SOURCE_DIR) + "/" + relative;
}

// The number after "key": in a JSON line, or `fallback`.
double jsonNumber(const std::string& line, const char* key, double fallback)
{
    std::string needle = std::string("\"") + key + "\": ";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return fallback;
    char* end = nullptr;
    double value = std::strtod(line.c_str() + at + needle.size(), &end);
    return end == line.c_str() + at + needle.size() ? fallback : value;
}

std::string jsonText(const std::string& line, const char* key)
{
    std::string needle = std::string("\"") + key + "\": \"";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return std::string();
    size_t start = at + needle.size();
    size_t end = line.find('"', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

bool readyStatus(const std::string& line, std::string& computerId, std::string& code)
{
    static const std::string kHead = "[ui] status | Computer ID: ";
    static const std::string kCode = " | Access code: ";
    static const std::string kStatus = " | Status: ";
    if (line.compare(0, kHead.size(), kHead) != 0)
        return false;
    size_t codeAt = line.find(kCode, kHead.size());
    if (codeAt == std::string::npos)
        return false;
    size_t statusAt = line.find(kStatus, codeAt + kCode.size());
    if (statusAt == std::string::npos || line.compare(statusAt + kStatus.size(), std::string::npos, kReadyStatus) != 0)
        return false;
    std::string id = line.substr(kHead.size(), codeAt - kHead.size());
    std::string shown = line.substr(codeAt + kCode.size(), statusAt - codeAt - kCode.size());
    if (id.empty() || shown.empty())
        return false;
    computerId = id;
    code = shown;
    return true;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string freePort(bool udp)
{
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return "0";
    }
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

long statusKB(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

Process::Process(const std::vector<std::string>& words, const std::vector<std::string>& environment,
    const std::string& errors)
{
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv, envp;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    m_output = out[0];
    m_input = in[1];
}

Process::~Process()
{
    stop();
}

bool Process::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t got = waitpid(m_pid, &status, WNOHANG);
    if (got == m_pid) {
        m_status = status;
        m_pid = -1;
        return false;
    }
    return got == 0;
}

bool Process::readLine(std::string& out, double seconds)
{
    double deadline = now() + seconds;
    for (;;) {
        size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            out = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        if (m_output < 0)
            return false;
        double left = deadline - now();
        pollfd entry { m_output, POLLIN, 0 };
        if (poll(&entry, 1, left > 0 ? int(left * 1000) + 1 : 0) <= 0)
            return false;
        char buffer[4096];
        ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            close(m_output);
            m_output = -1;
            if (!m_pending.empty()) {
                out.swap(m_pending);
                m_pending.clear();
                return true;
            }
            return false;
        }
        m_pending.append(buffer, size_t(got));
    }
}

bool Process::waitFor(const std::string& needle, double seconds, std::string* line)
{
    double deadline = now() + seconds;
    std::string text;
    while (now() < deadline) {
        if (!readLine(text, deadline - now()))
            return false;
        if (text.find(needle) != std::string::npos) {
            if (line)
                *line = text;
            return true;
        }
    }
    return false;
}

void Process::write(const std::string& text)
{
    if (m_input >= 0)
        (void)!::write(m_input, text.data(), text.size());
}

void Process::closeInput()
{
    if (m_input >= 0)
        close(m_input);
    m_input = -1;
}

void Process::drainOutput()
{
    if (m_output < 0 || m_drain.joinable())
        return;
    int fd = m_output;
    m_drain = std::thread([fd] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
}

int Process::stop(double seconds)
{
    if (m_pid > 0) {
        int status = 0;
        auto waitUntil = [&](double limit) {
            double deadline = now() + limit;
            while (now() < deadline) {
                if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        };
        bool ended = seconds > 0 && waitUntil(seconds);
        if (!ended) {
            kill(m_pid, SIGTERM);
            ended = waitUntil(15);
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_status = status;
        m_pid = -1;
    }
    closeInput();
    // The program has ended: its end of the pipe is closed, so the drain
    // sees the end of the output before the descriptor goes.
    if (m_drain.joinable())
        m_drain.join();
    if (m_output >= 0)
        close(m_output);
    m_output = -1;
    return m_status;
}

Home::Home()
{
    std::string pattern = testpath::temporaryPattern("zu-e2e-bench");
    m_made = mkdtemp(pattern.data()) != nullptr;
    m_root = m_made ? pattern : "/tmp";
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // An X display is shared only where a benchmark names its own.
        if (text.rfind("XDG_", 0) != 0 && text.rfind("HOME=", 0) != 0 && text.rfind("ZU_VMAC_SCENARIO=", 0) != 0
            && text.rfind("DISPLAY=", 0) != 0)
            m_environment.push_back(text);
    }
    for (const char* name :
        { "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME" }) {
        std::string folder = path(name);
        mkdir(folder.c_str(), 0700);
        m_environment.push_back(std::string(name) + "=" + folder);
    }
}

Home::~Home()
{
    // Only the folder mkdtemp made, wherever TMPDIR put it: never the /tmp
    // it falls back to. remove_all takes a link inside as the link.
    if (m_made && !std::getenv("ZU_KEEP_E2E")) {
        std::error_code error;
        std::filesystem::remove_all(m_root, error);
    }
}

std::vector<std::string> Home::environment(const std::string& scenario) const
{
    std::vector<std::string> out = m_environment;
    if (!scenario.empty())
        out.push_back("ZU_VMAC_SCENARIO=" + scenario);
    return out;
}

bool Home::writeFile(const std::string& name, const std::string& text) const
{
    std::ofstream out(path(name));
    out << text;
    return bool(out);
}

Cloud::Cloud(const Home& home)
{
    std::string tunnelPort = freePort();
    std::string ready = home.path("tunnel.ready");
    home.writeFile("tunnel.json",
        "{\"address\": \"127.0.0.1\", \"tcp\": " + tunnelPort + ", \"log\": \"" + home.path("tunnel.jsonl")
            + "\", \"ready\": \"" + ready + "\"}");
    m_tunnel = std::make_unique<Process>(
        std::vector<std::string> { kPython, sourcePath("tests/transport/peers/test_tunnel.py"),
            home.path("tunnel.json") },
        home.environment(), home.path("tunnel.err"));
    m_gatewayPort = freePort();
    m_gateway = std::make_unique<Process>(
        std::vector<std::string> { kPython, sourcePath("tests/transport/peers/test_gateway.py"), m_gatewayPort,
            home.path("gateway.jsonl"), "--tunnel", "tcp://127.0.0.1:" + tunnelPort },
        home.environment(), home.path("gateway.err"));
    double deadline = now() + 10;
    while (now() < deadline && !m_ok) {
        struct stat info {};
        bool tunnelReady = stat(ready.c_str(), &info) == 0;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(std::atoi(m_gatewayPort.c_str())));
        bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        m_ok = tunnelReady && listening;
        if (!m_ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XDisplay::XDisplay(const Home& home, int width, int height, const std::string& mode)
{
    // The server writes the display number it took on the descriptor named.
    m_server = std::make_unique<Process>(
        std::vector<std::string> { "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset" },
        home.environment(), home.path("xvfb.err"));
    std::string number;
    if (!m_server->readLine(number, kStartSeconds) || number.empty())
        return;
    m_name = ":" + number;
    std::vector<std::string> environment = home.environment();
    environment.push_back(variable());
    m_client = std::make_unique<Process>(
        std::vector<std::string> { kPython, sourcePath("bench/e2e/x_desktop.py"), mode, std::to_string(width),
            std::to_string(height) },
        environment, home.path("x_desktop.err"));
    m_ready = m_client->waitFor("ready", kStartSeconds);
}

GnomeDisplay::GnomeDisplay(const Home& home, int width, int height, const std::string& mode)
    : m_session(std::make_unique<NTestGnomeSession>(std::to_string(width) + "x" + std::to_string(height)))
{
    if (!m_session->started()) {
        m_why = m_session->why();
        return;
    }
    // Ended with SIGTERM should this process die first, as the session's
    // own programs are.
    m_client = std::make_unique<Process>(
        std::vector<std::string> { "/usr/bin/setpriv", "--pdeathsig", "TERM", "--", kPython,
            sourcePath("tests/e2e/wlpainter.py"), mode },
        withVariables(home.environment(), m_session->environment()), home.path("wlpainter.err"));
    std::string line;
    m_ready = m_client->waitFor("ready", kStartSeconds, &line)
        && line == "ready " + std::to_string(width) + " " + std::to_string(height);
    if (!m_ready)
        m_why = "wlpainter did not show its window full screen (" + line + ")";
    else
        m_client->drainOutput();
}

GnomeDisplay::~GnomeDisplay()
{
    if (m_client) {
        m_client->closeInput();
        m_client->stop(5);
    }
}

std::vector<std::string> GnomeDisplay::variables() const
{
    static const char* const kNames[] = { "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_RUNTIME_DIR",
        "PULSE_SERVER", "PULSE_RUNTIME_PATH", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND" };
    std::vector<std::string> out;
    for (const std::string& variable : m_session->environment()) {
        for (const char* name : kNames) {
            if (variable.compare(0, std::strlen(name) + 1, std::string(name) + "=") == 0)
                out.push_back(variable);
        }
    }
    return out;
}

pid_t GnomeDisplay::compositorPid() const
{
    return m_session->mutterPid();
}

std::vector<std::string> withVariables(std::vector<std::string> base, const std::vector<std::string>& more)
{
    for (const std::string& variable : more) {
        std::string name = variable.substr(0, variable.find('=') + 1);
        base.erase(std::remove_if(base.begin(), base.end(),
                       [&](const std::string& held) { return held.compare(0, name.size(), name) == 0; }),
            base.end());
        base.push_back(variable);
    }
    return base;
}

double processorSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the
    // first, utime and stime the 12th and 13th.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 1; index <= 13 && (fields >> field); ++index) {
        if (index == 12)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 13)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

Host::Host(const Home& home, const Cloud& cloud, const std::string& scenario,
    const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    const std::pair<const char*, std::string> settings[] = {
        { "kQVAgentSettingGSURL1New", "\"" + cloud.gatewayURL() + "\"" },
        { "disable_udp", "true" },
        { "disable_local_tcp", "true" },
    };
    for (const auto& [key, value] : settings) {
        Process set({ ZU_NTOOL_PATH, "prefs-set", key, value }, home.environment(), home.path("prefs.err"));
        if (set.stop(30) != 0)
            return;
    }
    std::vector<std::string> words { ZU_HOST_PATH, "--ui=plain" };
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = home.environment(scenario);
    variables.insert(variables.end(), environment.begin(), environment.end());
    m_process = std::make_unique<Process>(words, variables, home.path("host.err"));
    double deadline = now() + kStartSeconds;
    std::string line;
    while (!m_ready && m_process->readLine(line, deadline - now()))
        m_ready = readyStatus(line, m_computerId, m_code);
    if (!m_ready)
        return;
    // The informer rewrites a row every second: its lines must go somewhere.
    m_process->drainOutput();
}

void Host::stop()
{
    if (!m_process)
        return;
    m_process->write("quit\n");
    m_process->stop(30);
}

TestHost::TestHost(const Home& home, const std::string& scenario, const std::string& code)
{
    m_process = std::make_unique<Process>(
        std::vector<std::string> { ZU_QVP_TEST_HOST_PATH, "--code", code, "--stop-delay", "0.3" },
        home.environment(scenario), home.path("test-host.err"));
    std::string line;
    if (!m_process->waitFor("\"port\"", kStartSeconds, &line))
        return;
    double port = jsonNumber(line, "port", 0);
    if (port > 0)
        m_port = std::to_string(int(port));
    m_process->drainOutput();
}

Viewer::Viewer(const Home& home, const Target& target, double seconds, double report)
{
    std::vector<std::string> words = { kPython, sourcePath("bench/e2e/e2e_viewer.py"), "--code", target.code,
        "--machineuid", target.machineUid, "--codec", target.codec, "--seconds", std::to_string(seconds), "--report", std::to_string(report) };
    if (target.keys > 0)
        words.insert(words.end(), { "--keys", std::to_string(target.keys) });
    if (!target.gateway.empty()) {
        words.insert(words.end(), { "--gateway", target.gateway, "--id", target.computerId });
    } else {
        words.insert(words.end(), { "--port", target.port });
    }
    m_errors = home.path("viewer.err");
    m_process = std::make_unique<Process>(words, home.environment(), m_errors);
}

void Viewer::take(const std::string& line)
{
    std::string event = jsonText(line, "event");
    if (event == "first-frame") {
        firstFrameSeconds = jsonNumber(line, "seconds", -1);
    } else if (event == "frames") {
        frames = int64_t(jsonNumber(line, "count", 0));
        counts[jsonNumber(line, "seconds", 0)] = frames;
    } else if (event == "end") {
        frames = int64_t(jsonNumber(line, "frames", 0));
        rate = jsonNumber(line, "rate", 0);
    } else if (event == "key") {
        keyMilliseconds.push_back(jsonNumber(line, "ms", -1));
        keyEncodeMicroseconds.push_back(jsonNumber(line, "encode_us", -1));
    } else if (event == "error") {
        error = jsonText(line, "text");
    }
}

bool Viewer::poll(double seconds)
{
    std::string line;
    double wait = seconds;
    while (!ended) {
        if (!m_process->readLine(line, wait)) {
            if (!m_process->running())
                ended = true;
            break;
        }
        take(line);
        wait = 0;
    }
    return !ended;
}

bool Viewer::finish(double seconds)
{
    double deadline = now() + seconds;
    while (poll(0.1) && now() < deadline) {
    }
    bool finished = ended;
    int status = m_process->stop(1);
    ended = true;
    // A viewer that died of an exception of its own, or did not end in
    // time, wrote no error event: what it left on its standard error says
    // why.
    if (error.empty() && (status != 0 || !finished)) {
        std::ifstream file(m_errors);
        std::string line, last;
        while (std::getline(file, line)) {
            if (!line.empty())
                last = line;
        }
        std::string how = WIFSIGNALED(status) ? "on signal " + std::to_string(WTERMSIG(status))
                                              : "with status " + std::to_string(WEXITSTATUS(status));
        error = (finished ? "the viewer ended " + how
                          : "the viewer did not end within " + std::to_string(int(seconds)) + " s")
            + (last.empty() ? std::string() : ": " + last);
    }
    return status == 0 && error.empty();
}

} // namespace e2ebench
