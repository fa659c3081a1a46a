// The in-place relay to a local service over loopback TCP, clear and
// encrypted, beside a plain read/write copy between two loopback sockets in
// the same run. Each iteration moves 256 MiB from a source thread (the
// viewer) through the middle to a sink thread (the service); only the middle
// differs. The encrypted variant's source seals its bytes in the stream
// records as a viewer does, and the relay opens them.
// Goals: the clear relay at least 80 % of the plain copy's rate, the
// encrypted one at least 50 %.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/thread/NIOLoop.h"
#include "bench/net/NetBenchSupport.h"
#include "protocol/QVPRelayServer.h"
#include "transport/NCryptOutputStream.h"

namespace {

constexpr size_t kInPlaceBenchBytes = 256 * 1024 * 1024;
constexpr size_t kInPlaceBenchChunk = 32 * 1024;

void inPlaceBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

// The local service: accepts one connection and reads it to its end.
struct InPlaceBenchService {
    InPlaceBenchService()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && listen(listener, 4) == 0
            && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~InPlaceBenchService()
    {
        if (listener >= 0)
            close(listener);
    }
    // Reads one connection until `bytes` came; the count read.
    size_t sinkOne(size_t bytes)
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return 0;
        std::vector<char> buffer(256 * 1024);
        size_t received = 0;
        while (received < bytes) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            received += size_t(n);
        }
        close(fd);
        return received;
    }
    int listener = -1;
    uint16_t port = 0;
};

NSmartPtr<NData> inPlaceBenchKey()
{
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = uint8_t(0x5A ^ i);
    NSmartPtr<NData> key;
    NData::withBytes(bytes, sizeof bytes, key);
    return key;
}

void runInPlaceRelay(benchmark::State& state, bool encrypted)
{
    inPlaceBenchQuiet();
    InPlaceBenchService service;
    if (!service.port) {
        state.SkipWithError("no local service");
        return;
    }
    NSmartPtr<NData> key = inPlaceBenchKey();
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (auto _ : state) {
        int viewer[2] = { -1, -1 };
        if (!netBenchLoopbackPair(viewer)) {
            state.SkipWithError("no loopback sockets");
            break;
        }
        fcntl(viewer[1], F_SETFL, fcntl(viewer[1], F_GETFL) | O_NONBLOCK);
        NSmartPtr<NSocketPosix> middle = NMakeObject<NSocketPosix>(viewer[1], 0);
        NSmartPtr<NSocketInputStream> in;
        NSmartPtr<NSocketOutputStream> out;
        NSocketInputStream::create(middle, in);
        NSocketOutputStream::create(middle, out);
        NSmartPtr<QVPRelayServer> relay = NMakeObject<QVPRelayServer>(loop.get(), in.get(), out.get(), service.port,
            encrypted ? 1 : 0, encrypted ? key.get() : nullptr, false);
        std::atomic<bool> done { false };
        size_t received = 0;
        std::thread sink([&] {
            received = service.sinkOne(kInPlaceBenchBytes);
            done = true;
        });
        std::thread source([&] {
            NSmartPtr<NSocketPosix> socket = NMakeObject<NSocketPosix>(viewer[0], 0);
            (void)socket->setNoClose();
            NSmartPtr<NSocketOutputStream> raw;
            NSocketOutputStream::create(socket, raw);
            NSmartPtr<NOutputStream> stream = raw.get();
            if (encrypted) {
                NSmartPtr<NCryptOutputStream> sealed = NMakeObject<NCryptOutputStream>(raw.get());
                if (sealed->setKey(key).failed())
                    return;
                stream = sealed.get();
            }
            std::vector<char> buffer(kInPlaceBenchChunk, 'v');
            for (size_t left = kInPlaceBenchBytes; left;) {
                size_t n = std::min(left, buffer.size());
                if (stream->write(buffer.data(), n).failed())
                    return;
                left -= n;
            }
        });
        relay->start();
        while (!done)
            (void)loop->run(0.001);
        source.join();
        sink.join();
        relay->stop();
        (void)loop->run(0.001);
        close(viewer[0]);
        relay = nullptr;
        if (received != kInPlaceBenchBytes) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInPlaceBenchBytes));
}

void BM_RelayInPlaceClear(benchmark::State& state)
{
    runInPlaceRelay(state, false);
}
BENCHMARK(BM_RelayInPlaceClear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_RelayInPlaceEncrypted(benchmark::State& state)
{
    runInPlaceRelay(state, true);
}
BENCHMARK(BM_RelayInPlaceEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The anchor: a blocking read/write loop between two loopback sockets.
void BM_RelayInPlaceAnchorReadWrite(benchmark::State& state)
{
    int viewer[2] = { -1, -1 };
    int service[2] = { -1, -1 };
    if (!netBenchLoopbackPair(viewer) || !netBenchLoopbackPair(service)) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    for (auto _ : state) {
        size_t received = 0;
        std::thread source([&] {
            std::vector<char> buffer(kInPlaceBenchChunk, 'v');
            for (size_t left = kInPlaceBenchBytes; left;) {
                ssize_t n = write(viewer[0], buffer.data(), std::min(left, buffer.size()));
                if (n <= 0)
                    return;
                left -= size_t(n);
            }
        });
        std::thread sink([&] {
            std::vector<char> buffer(256 * 1024);
            while (received < kInPlaceBenchBytes) {
                ssize_t n = read(service[1], buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received += size_t(n);
            }
        });
        std::vector<char> buffer(kInPlaceBenchChunk);
        for (size_t moved = 0; moved < kInPlaceBenchBytes;) {
            ssize_t n = read(viewer[1], buffer.data(), buffer.size());
            if (n <= 0)
                break;
            for (ssize_t written = 0; written < n;) {
                ssize_t w = write(service[0], buffer.data() + written, size_t(n - written));
                if (w <= 0)
                    break;
                written += w;
            }
            moved += size_t(n);
        }
        source.join();
        sink.join();
        if (received != kInPlaceBenchBytes) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    for (int fd : { viewer[0], viewer[1], service[0], service[1] })
        close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInPlaceBenchBytes));
}
BENCHMARK(BM_RelayInPlaceAnchorReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
