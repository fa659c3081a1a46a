// The idle host's resident memory: the host program started with private
// XDG folders against the loopback test gateway, measured a second after
// its window reads "Ready for connection". Goal: at most 30 MB resident; a
// run above it is reported as an error. The anchor, in the same run: `ntool
// ui-demo --ui=plain`, the same windows and libraries over a stand-in agent,
// so the difference is what the agent, its server and the gateway client
// keep. The time is how long the host took to be ready.

#include <benchmark/benchmark.h>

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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double kMostResidentMB = 30.0;
constexpr double kStartSeconds = 30.0;

struct Child {
    pid_t pid = -1;
    int output = -1; // the child's standard output
    int input = -1;  // its standard input, kept open
};

Child memorySpawn(const std::vector<std::string>& words, const std::vector<std::string>& environment)
{
    Child child;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    child.output = out[0];
    child.input = in[1];
    return child;
}

void memoryStop(Child& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(child.pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(child.pid, &status, WNOHANG) == 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
    }
    for (int fd : { child.output, child.input }) {
        if (fd >= 0)
            close(fd);
    }
    child = Child();
}

// Reads the child's output until a line holds `needle`; false on its end or
// after the time limit.
bool memoryWaitForLine(const Child& child, const std::string& needle)
{
    std::string pending;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry { child.output, POLLIN, 0 };
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending.append(buffer, size_t(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            if (pending.compare(0, end, needle) == 0 || pending.substr(0, end).find(needle) != std::string::npos)
                return true;
            pending.erase(0, end + 1);
        }
    }
    return false;
}

// A /proc/PID/status value in kB, or -1.
long memoryStatus(pid_t pid, const char* key)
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

std::string memoryFreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

// Whether something listens on the loopback port, asked until `seconds` pass.
bool memoryWaitForPort(const std::string& port, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(std::atoi(port.c_str())));
        bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (listening)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct MemoryHome {
    MemoryHome()
    {
        char pattern[] = "/tmp/zu-host-memory-XXXXXX";
        root = mkdtemp(pattern) ? pattern : "";
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            if (text.rfind("XDG_", 0) != 0 && text.rfind("HOME=", 0) != 0 && text.rfind("ZU_VMAC_SCENARIO=", 0) != 0)
                environment.push_back(text);
        }
        for (const char* name : { "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME" }) {
            std::string folder = root + "/" + name;
            mkdir(folder.c_str(), 0700);
            environment.push_back(std::string(name) + "=" + folder);
        }
    }
    ~MemoryHome()
    {
        if (!root.empty())
            (void)std::system(("rm -rf '" + root + "'").c_str());
    }
    int run(const std::vector<std::string>& words)
    {
        Child child = memorySpawn(words, environment);
        close(child.input);
        child.input = -1;
        int status = -1;
        if (child.pid > 0)
            waitpid(child.pid, &status, 0);
        close(child.output);
        return status;
    }

    std::string root;
    std::vector<std::string> environment;
};

void memoryReport(benchmark::State& state, pid_t pid, bool withGoal)
{
    // Settled: whatever start-up allocated for a moment is given back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double resident = double(memoryStatus(pid, "VmRSS")) / 1024.0;
    state.counters["resident_MB"] = resident;
    state.counters["anonymous_MB"] = double(memoryStatus(pid, "RssAnon")) / 1024.0;
    state.counters["threads"] = double(memoryStatus(pid, "Threads"));
    if (!withGoal)
        return;
    state.counters["goal_MB"] = kMostResidentMB;
    if (resident > kMostResidentMB)
        state.SkipWithError(("resident memory " + std::to_string(resident) + " MB is over the goal").c_str());
}

void BM_IdleHostResidentMemory(benchmark::State& state)
{
    MemoryHome home;
    std::string port = memoryFreePort();
    Child gateway = memorySpawn({ "/usr/bin/python3", ZU_SOURCE_DIR "/tests/transport/peers/test_gateway.py", port,
                                    home.root + "/gateway.jsonl" },
        home.environment);
    home.run({ ZU_NTOOL_PATH, "prefs-set", "kQVAgentSettingGSURL1New", "\"http://127.0.0.1:" + port + "/\"" });
    if (!memoryWaitForPort(port, 10)) {
        memoryStop(gateway);
        state.SkipWithError("the test gateway did not start");
        return;
    }
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        Child host = memorySpawn({ ZU_HOST_PATH, "--ui=plain" }, home.environment);
        bool ready = host.pid > 0 && memoryWaitForLine(host, "Status: Ready for connection");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!ready) {
            memoryStop(host);
            state.SkipWithError("the host did not become ready");
            break;
        }
        memoryReport(state, host.pid, true);
        memoryStop(host);
    }
    memoryStop(gateway);
}
BENCHMARK(BM_IdleHostResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleWindowsAnchorResidentMemory(benchmark::State& state)
{
    MemoryHome home;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        Child demo = memorySpawn({ ZU_NTOOL_PATH, "ui-demo", "--ui=plain" }, home.environment);
        bool shown = demo.pid > 0 && memoryWaitForLine(demo, "Status: Ready for connection");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!shown) {
            memoryStop(demo);
            state.SkipWithError("the demo did not show its window");
            break;
        }
        memoryReport(state, demo.pid, false);
        memoryStop(demo);
    }
}
BENCHMARK(BM_IdleWindowsAnchorResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
