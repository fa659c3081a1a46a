// The logger on its hot path, beside spdlog writing the same lines to a
// rotating file of the same size in the same run: a call that no output
// wants, an enabled call to the log file, and eight threads logging at once.
//
// Every line of ours reaches the file (one write) before NLog returns, so a
// crash loses nothing already logged. spdlog buffers lines in its FILE and
// writes them in blocks; its flushed variant (a flush after every line) is
// the like-for-like anchor, the buffered one shows what the buffering buys.
//
// Lines: "YYYY-MM-DD HH:MM:SS.mmm thread [module          ] [object] message".

#include <benchmark/benchmark.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "ZuShared/text/NString.h"
#include "bench/foundation/NAllocationCounter.h"

#define kModule "QVAgentServer"

namespace {

// Both loggers write to files in one temporary directory, removed at exit.
class LoggerBenchFiles {
public:
    LoggerBenchFiles()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zu-logger-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_directory = pattern;

        // The shared logger, as NLog reaches it, with only the log file, at
        // the info level: debug records are the filtered ones.
        NLogger* logger = NLogger::shared();
        logger->removeAllOutputs();
        NSmartPtr<NString> path;
        NString::withFileSystemRepresentation((m_directory + "/" + kNLogFileName).c_str(), path);
        NSmartPtr<NLoggerOutputStream> output;
        (void)logger->addRotatingFileOutput(path, kNLogFileMaximumSize, kNLogFileMaximumCount, output);
        output->setLevel(kNLogLevelInfo);

        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(m_directory + "/spdlog.log",
            size_t(kNLogFileMaximumSize), size_t(kNLogFileMaximumCount));
        m_spdlog = std::make_shared<spdlog::logger>(kModule, sink);
        m_spdlog->set_pattern("%Y-%m-%d %H:%M:%S.%e %t [%-16n] %v");
        m_spdlog->set_level(spdlog::level::info);

        auto flushedSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(m_directory + "/spdlog-flushed.log",
            size_t(kNLogFileMaximumSize), size_t(kNLogFileMaximumCount));
        m_spdlogFlushed = std::make_shared<spdlog::logger>(kModule, flushedSink);
        m_spdlogFlushed->set_pattern("%Y-%m-%d %H:%M:%S.%e %t [%-16n] %v");
        m_spdlogFlushed->set_level(spdlog::level::info);
        m_spdlogFlushed->flush_on(spdlog::level::info);
    }
    ~LoggerBenchFiles()
    {
        NLogger::shared()->removeAllOutputs();
        m_spdlog.reset();
        m_spdlogFlushed.reset();
        std::error_code error;
        if (!m_directory.empty())
            std::filesystem::remove_all(m_directory, error);
    }

    spdlog::logger& spdlog() { return *m_spdlog; }
    spdlog::logger& spdlogFlushed() { return *m_spdlogFlushed; }

private:
    std::string m_directory;
    std::shared_ptr<spdlog::logger> m_spdlog;
    std::shared_ptr<spdlog::logger> m_spdlogFlushed;
};

LoggerBenchFiles& loggerBenchFiles()
{
    static LoggerBenchFiles files;
    return files;
}

const int kLoggerBenchObject = 0;

void BM_NLogFiltered(benchmark::State& state)
{
    loggerBenchFiles();
    int64_t count = 0;
    for (auto _ : state)
        NLog(kModule, &kLoggerBenchObject, kNLogLevelDebug, "connection %d from %s", int(++count), "10.0.0.7");
}
BENCHMARK(BM_NLogFiltered)->Threads(1)->Threads(8);

void BM_SpdlogFiltered(benchmark::State& state)
{
    spdlog::logger& logger = loggerBenchFiles().spdlog();
    int64_t count = 0;
    for (auto _ : state)
        logger.debug("[{}] connection {} from {}", fmt::ptr(&kLoggerBenchObject), int(++count), "10.0.0.7");
}
BENCHMARK(BM_SpdlogFiltered)->Threads(1)->Threads(8);

void BM_NLogFile(benchmark::State& state)
{
    loggerBenchFiles();
    int64_t count = 0;
    uint64_t allocations = NAllocationCount();
    for (auto _ : state)
        NLog(kModule, &kLoggerBenchObject, kNLogLevelInfo, "connection %d from %s", int(++count), "10.0.0.7");
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NLogFile)->Threads(1)->Threads(8)->UseRealTime();

void spdlogFileLines(benchmark::State& state, spdlog::logger& logger)
{
    int64_t count = 0;
    uint64_t allocations = NAllocationCount();
    for (auto _ : state)
        logger.info("[{}] connection {} from {}", fmt::ptr(&kLoggerBenchObject), int(++count), "10.0.0.7");
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
void BM_SpdlogFileFlushed(benchmark::State& state)
{
    spdlogFileLines(state, loggerBenchFiles().spdlogFlushed());
}
BENCHMARK(BM_SpdlogFileFlushed)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogFileBuffered(benchmark::State& state)
{
    spdlogFileLines(state, loggerBenchFiles().spdlog());
}
BENCHMARK(BM_SpdlogFileBuffered)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
