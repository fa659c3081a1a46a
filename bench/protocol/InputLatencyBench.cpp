// The time from a mouse message written by a viewer to the injection call
// on the host, over loopback TCP through the protocol server (multichannel
// packet, module framing, decoding, the position mapped through the shared
// display manager), beside the anchor in the same run: a bare socketpair
// carrying the same encoded message to a thread that reads and decodes it.
// Each iteration sends one message and waits for it to arrive; p50 and p99
// of the latencies (monotonic clock) are reported as counters.
// Goal: p99 at most 2 ms, and no worse than ten times the anchor's p99.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NLogger.h"
#include "bench/net/NetBenchSupport.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPInputMessages.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "tests/support/QVPTestHost.h"

namespace {

constexpr int64_t kInputBenchChannel = 3;

void inputBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

void inputBenchVarint(std::vector<uint8_t>& out, int64_t value)
{
    uint64_t n = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    while (n >= 0x80) {
        out.push_back(uint8_t(n) | 0x80);
        n >>= 7;
    }
    out.push_back(uint8_t(n));
}

// A message behind its varint length.
std::vector<uint8_t> inputBenchFramed(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> out;
    inputBenchVarint(out, int64_t(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A channel-data packet.
std::vector<uint8_t> inputBenchPacket(int64_t channel, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out = { 0x00 };
    inputBenchVarint(out, channel);
    inputBenchVarint(out, int64_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A command in the varint framing; in multichannel mode it travels on
// channel 0.
std::vector<uint8_t> inputBenchCommand(int64_t code, const std::vector<uint8_t>& body, bool multichannel = true)
{
    std::vector<uint8_t> inner;
    inputBenchVarint(inner, code);
    inner.insert(inner.end(), body.begin(), body.end());
    return multichannel ? inputBenchPacket(0, inputBenchFramed(inner)) : inputBenchFramed(inner);
}

std::vector<uint8_t> inputBenchEncoded(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    if (buffer.encode(message).failed())
        return {};
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

bool inputBenchWrite(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Counts arrivals and stamps the last one.
class InputBenchArrivals {
public:
    void arrived()
    {
        int64_t now = NTime::now();
        std::lock_guard<std::mutex> lock(m_lock);
        m_last = now;
        ++m_count;
        m_changed.notify_all();
    }
    // The stamp of arrival `count`, or 0 when it did not come within a second.
    int64_t waitFor(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return m_count >= count; }))
            return 0;
        return m_last;
    }
    uint64_t count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_count;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_count = 0;
    int64_t m_last = 0;
};

// An injection that only stamps each mouse call.
class InputBenchInjection : public NSystemEventInjection {
    N_CLASS(InputBenchInjection, NSystemEventInjection)
public:
    NResult injectMouse(uint8_t, bool, double, double, double, double, double) override
    {
        m_arrivals.arrived();
        return NResult {};
    }
    NResult injectWheel(bool, double, double, double, double) override { return NResult {}; }
    NResult injectKey(int32_t, uint32_t, bool) override { return NResult {}; }
    NResult injectText(NString*) override { return NResult {}; }
    NPoint lastMousePosition() override { return NPoint { -1, -1 }; }
    void releaseModifiers() override { }
    void releaseHeldInput() override { }
    NResult injectTabletPoint(const NSystemEventTabletPoint*) override { return NResult {}; }
    NResult injectTabletProximity(const NSystemEventTabletProximity*) override { return NResult {}; }
    bool hasInjectPermission() override { return true; }

    InputBenchArrivals m_arrivals;
};

void inputBenchReport(benchmark::State& state, std::vector<double>& latencies)
{
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.back();
}

std::vector<uint8_t> inputBenchMouseMessage()
{
    auto mouse = NMakeObject<QVPInputMessageMouse>();
    mouse->m_x = 100;
    mouse->m_y = 200;
    mouse->m_time = 1;
    return inputBenchEncoded(mouse);
}

// Ours: a viewer on a loopback TCP connection to the protocol server.
void BM_InputMouseToInjection(benchmark::State& state)
{
    inputBenchQuiet();
    int fds[2] = { -1, -1 };
    if (!netBenchLoopbackPair(fds)) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    NSmartPtr<NSocketPosix> hostSocket = NMakeObject<NSocketPosix>(fds[1], 0);
    NSmartPtr<NSocketInputStream> in;
    NSmartPtr<NSocketOutputStream> out;
    NSocketInputStream::create(hostSocket, in);
    NSocketOutputStream::create(hostSocket, out);

    auto injection = NMakeObject<InputBenchInjection>();
    auto host = NMakeObject<QVPTestHost>(QVPTestHostOptions {});
    host->m_configureParams = [&](QVPServerParams* params) { params->setEventInjection(injection.get()); };
    if (host->serve(in, out).failed()) {
        state.SkipWithError("no server");
        return;
    }
    NSmartPtr<QVPServer> server;
    host->server(server);

    const char version[] = "QVP001.004.000";
    std::vector<uint8_t> hello = { 0, 0, uint8_t(sizeof version), 0 };
    hello.insert(hello.end(), version, version + sizeof version);
    bool ready = inputBenchWrite(fds[0], hello);
    // The answer: the same frame with code 1.
    std::vector<uint8_t> answer(hello.size());
    size_t got = 0;
    while (ready && got < answer.size()) {
        ssize_t n = ::recv(fds[0], answer.data() + got, answer.size() - got, 0);
        ready = n > 0;
        got += ready ? size_t(n) : 0;
    }
    // The admission is taken as done; then multichannel packets.
    server->setAdmissionForTesting(true, true, false);
    ready = ready && inputBenchWrite(fds[0], inputBenchCommand(QVPCmd_StartMultichannel, {}, false));

    // Whatever the host sends from now on is read and dropped.
    std::atomic<bool> closing { false };
    std::thread drain([&] {
        std::vector<uint8_t> buffer(65536);
        while (!closing.load() && ::recv(fds[0], buffer.data(), buffer.size(), 0) > 0) { }
    });

    std::vector<uint8_t> open;
    inputBenchVarint(open, kInputBenchChannel);
    inputBenchVarint(open, 5);
    open.insert(open.end(), { 'I', 'N', 'P', 'U', 'T' });
    ready = ready && inputBenchWrite(fds[0], inputBenchCommand(QVPCmd_OpenChannel, open));
    for (int i = 0; ready && i < 200 && server->modules().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto display = NMakeObject<QVPInputMessageSetDisplay>();
    display->m_displayId = 1;
    ready = ready && !server->modules().empty()
        && inputBenchWrite(fds[0], inputBenchPacket(kInputBenchChannel, inputBenchFramed(inputBenchEncoded(display))));

    std::vector<uint8_t> packet = inputBenchPacket(kInputBenchChannel, inputBenchFramed(inputBenchMouseMessage()));
    std::vector<double> latencies;
    uint64_t sent = 0;
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("the input channel did not open");
            break;
        }
        int64_t start = NTime::now();
        if (!inputBenchWrite(fds[0], packet)) {
            state.SkipWithError("write failed");
            break;
        }
        int64_t arrived = injection->m_arrivals.waitFor(++sent);
        if (!arrived) {
            state.SkipWithError("the mouse message was not injected");
            break;
        }
        latencies.push_back(double(arrived - start));
    }
    inputBenchReport(state, latencies);

    closing.store(true);
    ::shutdown(fds[0], SHUT_RDWR);
    host->close();
    drain.join();
    ::close(fds[0]);
}
BENCHMARK(BM_InputMouseToInjection)->UseRealTime()->Iterations(5000);

// The anchor: the same framed message over a socketpair to a thread that
// reads and decodes it.
void BM_InputMouseSocketpairAnchor(benchmark::State& state)
{
    inputBenchQuiet();
    int fds[2] = { -1, -1 };
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    InputBenchArrivals arrivals;
    std::thread reader([&] {
        std::vector<uint8_t> pending;
        uint8_t buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            pending.insert(pending.end(), buffer, buffer + n);
            // One byte of length: the message is short.
            while (!pending.empty() && pending.size() >= size_t(1 + (pending[0] >> 1))) {
                size_t length = pending[0] >> 1;
                NBinaryDecoder decoder;
                uint8_t type = 0;
                QVPInputMessageMouse mouse;
                if (QVPChannelMessageOpen(decoder, pending.data() + 1, length, type).ok() && mouse.decode(&decoder).ok())
                    arrivals.arrived();
                pending.erase(pending.begin(), pending.begin() + long(1 + length));
            }
        }
    });
    std::vector<uint8_t> framed = inputBenchFramed(inputBenchMouseMessage());
    std::vector<double> latencies;
    uint64_t sent = 0;
    for (auto _ : state) {
        int64_t start = NTime::now();
        if (!inputBenchWrite(fds[0], framed)) {
            state.SkipWithError("write failed");
            break;
        }
        int64_t arrived = arrivals.waitFor(++sent);
        if (!arrived) {
            state.SkipWithError("the message was not decoded");
            break;
        }
        latencies.push_back(double(arrived - start));
    }
    inputBenchReport(state, latencies);
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_InputMouseSocketpairAnchor)->UseRealTime()->Iterations(5000);

} // namespace
