// The idle host's resident memory: the host program started with private
// XDG folders against the loopback test gateway, measured a second after
// its window reads "Ready for connection". Goal: at most 20 MB resident; a
// run above it is reported as an error. Anchors, in the same run: `ntool
// ui-demo --ui=plain`, the same windows and libraries over a stand-in agent,
// so the difference is what the agent, its server and the gateway client
// keep; and the same host with libavcodec, libpulse and libtiff
// preloaded (LD_PRELOAD), which maps them and every library they bring in at start,
// as the host did when it was linked against them. The time is how long the host took to be ready.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/ToolStartSupport.h"
#include "bench/e2e/E2EProcesses.h"

namespace {

using e2ebench::Home;
using e2ebench::Process;

constexpr double kMostResidentMB = 20.0;
constexpr double kStartSeconds = 30.0;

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

void memoryReport(benchmark::State& state, pid_t pid, bool withGoal)
{
    // Settled: whatever start-up allocated for a moment is given back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double resident = e2ebench::residentMB(pid);
    state.counters["resident_MB"] = resident;
    state.counters["anonymous_MB"] = double(e2ebench::statusKB(pid, "RssAnon")) / 1024.0;
    state.counters["threads"] = double(e2ebench::statusKB(pid, "Threads"));
    if (!withGoal)
        return;
    state.counters["goal_MB"] = kMostResidentMB;
    if (resident > kMostResidentMB)
        state.SkipWithError(("resident memory " + std::to_string(resident) + " MB is over the goal").c_str());
}

// Starts `words` and measures it once its window reads "Ready for
// connection"; the time is how long that took.
void memoryMeasure(benchmark::State& state, const std::vector<std::string>& environment,
    const std::vector<std::string>& words, bool withGoal, const char* failure)
{
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        Process program(words, environment);
        bool ready = program.pid() > 0 && program.waitFor("Status: Ready for connection", kStartSeconds);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!ready) {
            program.stop();
            state.SkipWithError(failure);
            break;
        }
        memoryReport(state, program.pid(), withGoal);
        program.stop();
    }
}

// The host against a test gateway of its own; the codec libraries preloaded or not.
void memoryMeasureHost(benchmark::State& state, bool preloaded, bool withGoal)
{
    Home home;
    std::string port = e2ebench::freePort();
    Process gateway({ "/usr/bin/python3", ZU_SOURCE_DIR "/tests/transport/peers/test_gateway.py", port,
                        home.path("gateway.jsonl") },
        home.environment());
    Process set({ ZU_NTOOL_PATH, "prefs-set", "kQVAgentSettingGSURL1New", "\"http://127.0.0.1:" + port + "/\"" },
        home.environment());
    set.stop(30);
    if (!memoryWaitForPort(port, 10)) {
        state.SkipWithError("the test gateway did not start");
        return;
    }
    std::vector<std::string> environment = home.environment();
    if (preloaded)
        environment = toolstart::withCodecLibrariesPreloaded(environment);
    memoryMeasure(state, environment, { ZU_HOST_PATH, "--ui=plain" }, withGoal, "the host did not become ready");
}

void BM_IdleHostResidentMemory(benchmark::State& state)
{
    memoryMeasureHost(state, false, true);
}
BENCHMARK(BM_IdleHostResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleHostLibrariesPreloadedResidentMemory(benchmark::State& state)
{
    memoryMeasureHost(state, true, false);
}
BENCHMARK(BM_IdleHostLibrariesPreloadedResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleWindowsAnchorResidentMemory(benchmark::State& state)
{
    Home home;
    memoryMeasure(state, home.environment(), { ZU_NTOOL_PATH, "ui-demo", "--ui=plain" }, false,
        "the demo did not show its window");
}
BENCHMARK(BM_IdleWindowsAnchorResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
