// How long a tool takes from its start to its end: `ntool json-format` of
// "[]", a command whose own work is nothing, so that its time is the
// dynamic loader's and the static initialisers'. Each iteration runs it
// twice, alternating: as built, and (the anchor) with libavcodec, libpulse
// and libtiff preloaded, which maps them and the libraries they bring in
// before the program starts, as when the program was linked against them.
// Reported: the wall time of the program as built (the benchmark's time);
// the medians of both programs' wall and processor time (user and system,
// from wait4) in milliseconds and their ratios; and the shared objects each
// loads, as the dynamic loader reports them with LD_DEBUG=libs. Goal: the
// anchor's wall time at least 5 times the program's.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/app/ToolStartSupport.h"

extern char** environ;

namespace {

constexpr double kStartGoalRatio = 5.0;

struct ToolRun {
    bool ok = false;
    double wallMs = 0;
    double cpuMs = 0;
    std::string errors;
};

std::vector<std::string> toolEnvironment()
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry)
        out.emplace_back(*entry);
    return out;
}

// Runs `words` with `environment`, "[]" on its standard input, its output
// dropped and its standard error kept.
ToolRun toolRun(const std::vector<std::string>& words, const std::vector<std::string>& environment)
{
    ToolRun run;
    int input[2];
    int errors[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return run;
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return run;
    }
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(errors[1]);
    if (spawned == 0) {
        (void)!write(input[1], "[]", 2);
    }
    close(input[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;)
        run.errors.append(buffer, size_t(got));
    close(errors[0]);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    run.cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The shared objects the loader mapped, as LD_DEBUG=libs tells them.
double toolLibraries(const std::vector<std::string>& words, std::vector<std::string> environment)
{
    environment.push_back("LD_DEBUG=libs");
    ToolRun run = toolRun(words, environment);
    double count = 0;
    for (size_t at = 0; (at = run.errors.find("find library=", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_NtoolStart(benchmark::State& state)
{
    const std::vector<std::string> words { ZU_NTOOL_PATH, "json-format" };
    const std::vector<std::string> plain = toolEnvironment();
    const std::vector<std::string> preloaded = toolstart::withCodecLibrariesPreloaded(plain);
    std::vector<double> wall, cpu, anchorWall, anchorCpu;
    for (auto _ : state) {
        ToolRun run = toolRun(words, plain);
        ToolRun anchor = toolRun(words, preloaded);
        if (!run.ok || !anchor.ok) {
            state.SkipWithError(("ntool json-format failed: " + run.errors + anchor.errors).c_str());
            return;
        }
        state.SetIterationTime(run.wallMs / 1e3);
        wall.push_back(run.wallMs);
        cpu.push_back(run.cpuMs);
        anchorWall.push_back(anchor.wallMs);
        anchorCpu.push_back(anchor.cpuMs);
    }
    double ratio = median(anchorWall) / std::max(median(wall), 1e-3);
    state.counters["wall_ms"] = median(wall);
    state.counters["cpu_ms"] = median(cpu);
    state.counters["preloaded_wall_ms"] = median(anchorWall);
    state.counters["preloaded_cpu_ms"] = median(anchorCpu);
    state.counters["ratio"] = ratio;
    state.counters["cpu_ratio"] = median(anchorCpu) / std::max(median(cpu), 1e-3);
    state.counters["libraries"] = toolLibraries(words, plain);
    state.counters["preloaded_libraries"] = toolLibraries(words, preloaded);
    state.counters["goal_ratio"] = kStartGoalRatio;
    if (ratio < kStartGoalRatio)
        std::fprintf(stderr, "missed: ntool starts %.1f times faster than with the codec libraries loaded, goal %.0f\n", ratio,
            kStartGoalRatio);
}
BENCHMARK(BM_NtoolStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
