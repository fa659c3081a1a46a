// The stream relay's copy rate over loopback TCP, beside the two plain ways
// of moving the same bytes between two sockets in the same run: a blocking
// read/write loop with the relay's 32 KiB buffer, and splice through a pipe.
// Each iteration pushes 16 MiB from a source thread through the middle to a
// sink thread; only the middle differs. One direction runs at a time, as in
// a bulk transfer; the other direction of the relay stays idle.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ZuShared/net/NIORelay.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/thread/NIOLoop.h"
#include "bench/net/NetBenchSupport.h"

namespace {

constexpr size_t kRelayBenchBytes = 16 * 1024 * 1024;
constexpr size_t kRelayBenchChunk = 32 * 1024;

// The outer ends: a source writing into `in` and a sink reading `out`, and
// the two middle descriptors the variant copies between.
struct RelayBenchRig {
    RelayBenchRig()
    {
        ok = netBenchLoopbackPair(viewer) && netBenchLoopbackPair(service);
    }
    ~RelayBenchRig()
    {
        for (int fd : { viewer[0], viewer[1], service[0], service[1] })
            if (fd >= 0)
                close(fd);
    }
    int source() const { return viewer[0]; }
    int middleIn() const { return viewer[1]; }
    int middleOut() const { return service[0]; }
    int sink() const { return service[1]; }

    // Runs one transfer with `middle` on this thread; `middle` returns when
    // `done` is set.
    bool transfer(const std::function<void(const std::atomic<bool>& done)>& middle)
    {
        std::atomic<bool> done { false };
        std::thread source([this] {
            std::vector<char> buffer(kRelayBenchChunk, 'r');
            size_t left = kRelayBenchBytes;
            while (left) {
                ssize_t n = write(viewer[0], buffer.data(), std::min(left, buffer.size()));
                if (n <= 0)
                    return;
                left -= size_t(n);
            }
        });
        size_t received = 0;
        std::thread sink([this, &done, &received] {
            std::vector<char> buffer(256 * 1024);
            while (received < kRelayBenchBytes) {
                ssize_t n = read(service[1], buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received += size_t(n);
            }
            done = true;
        });
        middle(done);
        source.join();
        sink.join();
        return received == kRelayBenchBytes;
    }

    int viewer[2] = { -1, -1 };
    int service[2] = { -1, -1 };
    bool ok = false;
};

void relayBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

void BM_RelayNIORelay(benchmark::State& state)
{
    relayBenchQuiet();
    RelayBenchRig rig;
    if (!rig.ok) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    for (int fd : { rig.middleIn(), rig.middleOut() })
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<NSocketPosix> cSocket = NMakeObject<NSocketPosix>(rig.middleIn(), 0);
    NSmartPtr<NSocketPosix> aSocket = NMakeObject<NSocketPosix>(rig.middleOut(), 0);
    // The rig closes the descriptors.
    (void)cSocket->setNoClose();
    (void)aSocket->setNoClose();
    NSmartPtr<NIORelay> relay;
    NIORelay::createWithSockets(loop, cSocket, aSocket, "bench", relay);
    relay->start();
    for (auto _ : state) {
        bool complete = rig.transfer([&](const std::atomic<bool>& done) {
            while (!done)
                (void)loop->run(0.001);
        });
        if (!complete) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    relay->stop();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRelayBenchBytes));
}
BENCHMARK(BM_RelayNIORelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayReadWriteLoop(benchmark::State& state)
{
    RelayBenchRig rig;
    if (!rig.ok) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    std::vector<char> buffer(kRelayBenchChunk);
    for (auto _ : state) {
        bool complete = rig.transfer([&](const std::atomic<bool>&) {
            size_t moved = 0;
            while (moved < kRelayBenchBytes) {
                ssize_t n = read(rig.middleIn(), buffer.data(), buffer.size());
                if (n <= 0)
                    return;
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(rig.middleOut(), buffer.data() + done, size_t(n - done));
                    if (w <= 0)
                        return;
                    done += w;
                }
                moved += size_t(n);
            }
        });
        if (!complete) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRelayBenchBytes));
}
BENCHMARK(BM_RelayReadWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelaySplice(benchmark::State& state)
{
    RelayBenchRig rig;
    int pipeFds[2];
    if (!rig.ok || pipe(pipeFds) != 0) {
        state.SkipWithError("no loopback sockets or pipe");
        return;
    }
    for (auto _ : state) {
        bool complete = rig.transfer([&](const std::atomic<bool>&) {
            size_t moved = 0;
            while (moved < kRelayBenchBytes) {
                ssize_t n = splice(rig.middleIn(), nullptr, pipeFds[1], nullptr, kRelayBenchChunk, SPLICE_F_MOVE);
                if (n <= 0)
                    return;
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = splice(pipeFds[0], nullptr, rig.middleOut(), nullptr, size_t(n - done), SPLICE_F_MOVE);
                    if (w <= 0)
                        return;
                    done += w;
                }
                moved += size_t(n);
            }
        });
        if (!complete) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRelayBenchBytes));
}
BENCHMARK(BM_RelaySplice)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
