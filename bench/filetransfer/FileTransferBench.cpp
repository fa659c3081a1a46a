// One file moved through the file channel of a protocol server over
// loopback TCP, with an in-process viewer at the other end, in the clear and
// with stream encryption: a send session (StartSend), the file read with
// pipelined ReadFile requests (256 KiB, four in flight) and a receive
// session (StartReceive). Beside them, in the same run, the anchor: the same
// bytes read from the file and copied with plain read and write calls
// between the two ends of a loopback TCP pair, dropped at the far end (for
// the send and the reads) or written to a file (for the receive).
// A last pair runs a video channel (the virtual Mac's scrolling scene,
// openh264, every frame acknowledged) on the same connection: its frame rate
// alone and while send sessions run back to back.
//
// Goals: at least 80 % of the anchor's rate in the clear ("of_anchor"), at
// least 50 % with encryption.
//
// The file is 256 MiB; ZU_FTBENCH_BYTES sets another size (suffix K, M or
// G, for example ZU_FTBENCH_BYTES=1G). It lies in /dev/shm when there is
// one, so the disk does not set the pace.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "bench/filetransfer/FileBenchViewer.h"
#include "bench/net/NetBenchSupport.h"
#include "platform/machine/Machine.h"

namespace {

constexpr uint64_t kFileBenchDefaultBytes = 256ull << 20;
constexpr uint64_t kFileBenchAnchorPiece = 128 << 10;
constexpr uint64_t kFileBenchReadChunk = 256 << 10;
constexpr int kFileBenchReadsInFlight = 4;
constexpr double kFileBenchVideoSeconds = 3.0;
constexpr char kFileBenchVideoScenario[] = R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1920, "height": 1080}], "scene": {"name": "scroll", "fps": 60, "animate": true}}})";

void fileBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

uint64_t fileBenchSize()
{
    const char* text = std::getenv("ZU_FTBENCH_BYTES");
    if (!text || !*text)
        return kFileBenchDefaultBytes;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    switch (end && *end ? *end : ' ') {
    case 'G':
    case 'g':
        value <<= 30;
        break;
    case 'M':
    case 'm':
        value <<= 20;
        break;
    case 'K':
    case 'k':
        value <<= 10;
        break;
    default:
        break;
    }
    // Whole pattern words, and at least one read's worth.
    value &= ~7ull;
    return value < kFileBenchReadChunk ? kFileBenchReadChunk : value;
}

// The share, its source file and the folder that receives; removed at exit.
struct FileBenchFiles {
    FileBenchFiles()
    {
        size = fileBenchSize();
        struct stat status;
        const char* tmp = std::getenv("TMPDIR");
        std::string base = stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) && access("/dev/shm", W_OK) == 0
            ? "/dev/shm"
            : (tmp && *tmp ? tmp : "/tmp");
        std::string pattern = base + "/zu-ftbench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            return;
        root = name.data();
        share = root + "/share";
        incoming = share + "/incoming";
        source = share + "/source.bin";
        ok = mkdir(share.c_str(), 0755) == 0 && mkdir(incoming.c_str(), 0755) == 0
            && fileBenchWritePattern(source, size);
    }
    ~FileBenchFiles()
    {
        if (root.empty())
            return;
        ::unlink(source.c_str());
        ::rmdir(incoming.c_str());
        ::rmdir(share.c_str());
        ::rmdir(root.c_str());
    }

    bool ok = false;
    uint64_t size = 0;
    std::string root;
    std::string share;
    std::string incoming;
    std::string source;
};

const FileBenchFiles& fileBenchFiles()
{
    static const FileBenchFiles files;
    return files;
}

// Whether the file at `path` holds the same bytes as the source.
bool fileBenchSameAsSource(const std::string& path)
{
    const FileBenchFiles& files = fileBenchFiles();
    int a = ::open(files.source.c_str(), O_RDONLY);
    int b = ::open(path.c_str(), O_RDONLY);
    struct stat status;
    bool same = a >= 0 && b >= 0 && fstat(b, &status) == 0 && uint64_t(status.st_size) == files.size;
    void* x = same ? mmap(nullptr, files.size, PROT_READ, MAP_SHARED, a, 0) : MAP_FAILED;
    void* y = same ? mmap(nullptr, files.size, PROT_READ, MAP_SHARED, b, 0) : MAP_FAILED;
    same = same && x != MAP_FAILED && y != MAP_FAILED && std::memcmp(x, y, files.size) == 0;
    if (x != MAP_FAILED)
        munmap(x, files.size);
    if (y != MAP_FAILED)
        munmap(y, files.size);
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    return same;
}

// The anchors' rates (bytes per second) of this run: dropped at the far
// end, written to a file there.
double g_anchorRate[2] = { 0, 0 };

// The processor time of every thread of the process so far (user and
// system), in seconds: on a loaded machine the cost of a transfer shows
// better in it than in the wall time.
double fileBenchCPUSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void fileBenchRates(benchmark::State& state, uint64_t bytes, double seconds, double cpu, int anchor)
{
    state.SetBytesProcessed(int64_t(bytes));
    double rate = seconds > 0 ? double(bytes) / seconds : 0;
    state.counters["MiB_s"] = rate / double(1 << 20);
    // Processor seconds per GiB moved, both ends and every thread.
    state.counters["cpu_s_GiB"] = bytes ? cpu / (double(bytes) / double(1 << 30)) : 0;
    if (anchor >= 0 && g_anchorRate[anchor] > 0)
        state.counters["of_anchor"] = rate / g_anchorRate[anchor];
}

bool fileBenchSendAll(int fd, const uint8_t* bytes, uint64_t length)
{
    while (length) {
        ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        length -= uint64_t(n);
    }
    return true;
}

void FileTransferAnchor(benchmark::State& state, bool toFile)
{
    fileBenchQuiet();
    const FileBenchFiles& files = fileBenchFiles();
    if (!files.ok) {
        state.SkipWithError("no source file");
        return;
    }
    const std::string target = files.incoming + "/anchor.bin";
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        int fds[2];
        int source = ::open(files.source.c_str(), O_RDONLY);
        int sink = toFile ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
        if (!netBenchLoopbackPair(fds) || source < 0 || (toFile && sink < 0)) {
            state.SkipWithError("no sockets or files");
            return;
        }
        double cpuStart = fileBenchCPUSeconds();
        int64_t start = NTime::now();
        uint64_t received = 0;
        std::thread receiver([&] {
            std::vector<uint8_t> buffer(kFileBenchAnchorPiece);
            while (received < files.size) {
                ssize_t n = ::recv(fds[1], buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                if (toFile && ::write(sink, buffer.data(), size_t(n)) != n)
                    return;
                received += uint64_t(n);
            }
        });
        std::vector<uint8_t> buffer(kFileBenchAnchorPiece);
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(source, buffer.data(), buffer.size());
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (!fileBenchSendAll(fds[0], buffer.data(), uint64_t(n))) {
                ok = false;
                break;
            }
        }
        if (!ok)
            ::shutdown(fds[0], SHUT_RDWR);
        receiver.join();
        double elapsed = double(NTime::now() - start) / 1e6;
        cpu += fileBenchCPUSeconds() - cpuStart;
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(source);
        if (sink >= 0)
            ::close(sink);
        ::unlink(target.c_str());
        if (!ok || received != files.size) {
            state.SkipWithError("the copy failed");
            return;
        }
        state.SetIterationTime(elapsed);
        bytes += files.size;
        seconds += elapsed;
    }
    g_anchorRate[toFile ? 1 : 0] = seconds > 0 ? double(bytes) / seconds : 0;
    fileBenchRates(state, bytes, seconds, cpu, -1);
}

enum class FileBenchPath { Send, Read, Receive };

void FileTransfer(benchmark::State& state, FileBenchPath path, bool encrypted)
{
    fileBenchQuiet();
    const FileBenchFiles& files = fileBenchFiles();
    if (!files.ok) {
        state.SkipWithError("no source file");
        return;
    }
    FileBenchViewer viewer;
    FileBenchViewer::Options options;
    options.encrypted = encrypted;
    options.share = files.share;
    if (!viewer.open(options)) {
        state.SkipWithError(viewer.failure().c_str());
        return;
    }
    const std::string target = files.incoming + "/received.bin";
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        double elapsed = 0;
        bool ok = false;
        double cpuStart = fileBenchCPUSeconds();
        switch (path) {
        case FileBenchPath::Send:
            ok = viewer.sendSession(files.source, files.size, elapsed);
            break;
        case FileBenchPath::Read:
            ok = viewer.readFile(files.source, files.size, kFileBenchReadChunk, kFileBenchReadsInFlight, elapsed);
            break;
        case FileBenchPath::Receive:
            ok = viewer.receiveSession(files.incoming, "received.bin", files.source, files.size, elapsed);
            cpu += fileBenchCPUSeconds() - cpuStart;
            if (ok && !fileBenchSameAsSource(target)) {
                state.SkipWithError("the received file differs from the source");
                ::unlink(target.c_str());
                return;
            }
            ::unlink(target.c_str());
            break;
        }
        if (path != FileBenchPath::Receive)
            cpu += fileBenchCPUSeconds() - cpuStart;
        if (!ok) {
            state.SkipWithError(viewer.failure().c_str());
            return;
        }
        state.SetIterationTime(elapsed);
        bytes += files.size;
        seconds += elapsed;
    }
    fileBenchRates(state, bytes, seconds, cpu, path == FileBenchPath::Receive ? 1 : 0);
}

// The video channel's frame rate alone, then while send sessions run back
// to back on the same connection.
void FileTransferVideo(benchmark::State& state, bool encrypted)
{
    fileBenchQuiet();
    const FileBenchFiles& files = fileBenchFiles();
    static const bool machine = vmac::Machine::resetForTesting(kFileBenchVideoScenario).ok();
    if (!files.ok || !machine) {
        state.SkipWithError("no source file or no virtual Mac");
        return;
    }
    FileBenchViewer viewer;
    FileBenchViewer::Options options;
    options.encrypted = encrypted;
    options.video = true;
    options.share = files.share;
    if (!viewer.open(options)) {
        state.SkipWithError(viewer.failure().c_str());
        return;
    }
    double aloneFrames = 0;
    double aloneSeconds = 0;
    double sendFrames = 0;
    double sendSeconds = 0;
    uint64_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        int64_t frames = viewer.videoFrames();
        int64_t start = NTime::now();
        NMainRunLoop::shared()->runFor(kFileBenchVideoSeconds);
        aloneFrames += double(viewer.videoFrames() - frames);
        aloneSeconds += double(NTime::now() - start) / 1e6;

        frames = viewer.videoFrames();
        start = NTime::now();
        double cpuStart = fileBenchCPUSeconds();
        double elapsed = 0;
        while (elapsed < kFileBenchVideoSeconds) {
            double session = 0;
            if (!viewer.sendSession(files.source, files.size, session)) {
                state.SkipWithError(viewer.failure().c_str());
                return;
            }
            bytes += files.size;
            elapsed = double(NTime::now() - start) / 1e6;
        }
        sendFrames += double(viewer.videoFrames() - frames);
        sendSeconds += elapsed;
        cpu += fileBenchCPUSeconds() - cpuStart;
        state.SetIterationTime(elapsed);
    }
    state.counters["fps_alone"] = aloneSeconds > 0 ? aloneFrames / aloneSeconds : 0;
    state.counters["fps_during_send"] = sendSeconds > 0 ? sendFrames / sendSeconds : 0;
    fileBenchRates(state, bytes, sendSeconds, cpu, 0);
}

} // namespace

BENCHMARK_CAPTURE(FileTransferAnchor, to_memory, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, send_clear, FileBenchPath::Send, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, read_clear, FileBenchPath::Read, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, send_encrypted, FileBenchPath::Send, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, read_encrypted, FileBenchPath::Read, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransferAnchor, to_file, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, receive_clear, FileBenchPath::Receive, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransfer, receive_encrypted, FileBenchPath::Receive, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FileTransferVideo, clear, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(FileTransferVideo, encrypted, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
