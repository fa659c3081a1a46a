// Goodput of a reliable UDP connection between two network namespaces joined
// by a veth pair that drops a share of the packets leaving either end
// (nftables), beside two anchors over the same veth with the same drop rule,
// in the same run: the kernel's TCP, and the model of the least the reliable
// UDP sender's rules allow (BM_NUDPModelGoodput): a sending thread writes a
// pass of 4 datagrams of 1,372 bytes, then waits at most 1 ms on a condition
// that a receiving thread signals when the peer's acknowledgement arrives;
// the peer acknowledges every third datagram (as the acknowledgement pacing
// writes one at once when the cumulative point moves on by more than two),
// so a pass brings 1.33 acknowledgements, each a wake and a wait. The model
// has no reader: its receiving thread counts what came. The reliable UDP
// socket's rules also ask for one (its receiver hands every packet to the
// connection's queue and wakes its readers once per batch of datagrams it
// took from the system), so a third anchor, BM_NUDPModelReaderGoodput, is the
// same model with a reading thread that the peer's receiving thread wakes,
// through a condition, once per batch (when the socket has nothing more): the
// least the product's own rules allow, reader included. Needs root, iproute2
// and nftables; without them it says so and exits.
//
// Counters per transfer: the packets the link dropped (a run of datagrams
// segmented by the system, like a TCP segment run, crosses the veth and is
// dropped as one), the packets sent again (TCP's retransmitted segments),
// reliable UDP's window reductions and timer expiries and the data packets
// written per acknowledgement the receiving side wrote, and the
// processor time the whole process spent per transfer (every thread, user
// and system: what the transfer costs, whoever waits for whom) with its
// context switches (threads handing work to each other). Runs vary
// a lot on a shared machine: compare medians of interleaved repetitions,
//   nudp_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuShared/system/NLogger.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPSender.h"

namespace {

constexpr uint64_t kNUDPBenchBytes = 32ull << 20;

nudpsock::LossyLink& nudpBenchLink()
{
    static nudpsock::LossyLink* link = [] {
        NLogger::shared()->removeAllOutputs();
        auto* made = new nudpsock::LossyLink("znb" + std::to_string(getpid() % 100000), 77);
        if (!made->ready() || !made->setLoss(0)) {
            std::fprintf(stderr, "nudp_bench: %s; nothing to measure.\n", made->why().c_str());
            delete made;
            std::exit(0);
        }
        std::atexit([] { delete link; });
        return made;
    }();
    return *link;
}

void nudpBenchSetLoss(benchmark::State& state, int percent)
{
    if (!nudpBenchLink().setLoss(percent)) {
        std::fprintf(stderr, "nudp_bench: %s\n", nudpBenchLink().why().c_str());
        std::exit(0);
    }
}

// What one transfer cost beyond its time: packets sent again (and, for
// reliable UDP, the window reductions and timer expiries).
struct NUDPBenchCounts {
    double retransmitted = 0;
    double reductions = 0;
    double timeouts = 0;
    double dataPackets = 0;
    double acks = 0;
    double dropped = 0;
    double processorSeconds = 0;
    double switches = 0;
};

// Processor time and context switches of the whole process so far, threads
// that ended included.
struct ProcessUsage {
    double seconds = 0;
    double switches = 0;
};

ProcessUsage processUsage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    ProcessUsage out;
    out.seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.switches = double(usage.ru_nvcsw + usage.ru_nivcsw);
    return out;
}

void countUsage(NUDPBenchCounts& counts, const ProcessUsage& before)
{
    ProcessUsage after = processUsage();
    counts.processorSeconds += after.seconds - before.seconds;
    counts.switches += after.switches - before.switches;
}

// One NUDP transfer of kNUDPBenchBytes on channel 1: seconds, or -1.
double nudpBenchTransferOnce(NUDPBenchCounts& counts)
{
    nudpsock::LossyLink& link = nudpBenchLink();
    NSmartPtr<NSocket> listenUDP = link.udpSocket(true);
    NSmartPtr<NSocket> clientUDP = link.udpSocket(false);
    if (!listenUDP || !clientUDP)
        return -1;
    NSmartPtr<NSocketEndpoint> target;
    listenUDP->localEndpoint(target);
    nudpsock::Pair pair = nudpsock::connectPair(listenUDP, clientUDP, target, 10.0);
    if (!pair.server)
        return -1;
    ProcessUsage usageBefore = processUsage();
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    std::thread writer([&] {
        NSmartPtr<NOutputStream> stream;
        pair.client->channelOutputStream(1, stream);
        auto* buffered = static_cast<NUDPDestStream*>(stream.get());
        std::vector<uint8_t> piece(65536, 0x42);
        for (uint64_t done = 0; done < kNUDPBenchBytes; done += piece.size()) {
            // Past 512 KiB queued, the writer waits until half of it has
            // gone, as the kernel wakes a TCP writer only once a good part of
            // its send buffer is free: one wake-up per few pieces, not one
            // per piece.
            if (buffered->bufferedBytes() > 512 * 1024) {
                while (buffered->bufferedBytes() > 256 * 1024) {
                    if (buffered->waitUntilBufferedBelow(256 * 1024, 20000).m_code == kNResultCancelled)
                        return;
                }
            }
            if (stream->write(piece.data(), piece.size()).failed())
                return;
        }
    });
    std::vector<uint8_t> buffer(65536);
    uint64_t received = 0;
    while (received < kNUDPBenchBytes && nudpsock::secondsSince(start) < 300) {
        int64_t channel = 0;
        uint64_t count = 0;
        if (pair.server->readChannelData(&channel, buffer.data(), buffer.size(), &count).m_code == 0) {
            received += count;
            continue;
        }
        NResult waited = pair.server->pollReadWithTimeout(0.05);
        (void)waited;
    }
    double seconds = nudpsock::secondsSince(start);
    writer.join();
    countUsage(counts, usageBefore);
    NSmartPtr<NUDPSender> sender;
    pair.client->senderForTesting(sender);
    if (sender) {
        NUDPSenderState state = sender->stateForTesting();
        counts.retransmitted += double(state.retransmissions);
        counts.reductions += double(state.reductions);
        counts.timeouts += double(state.timerExpiries);
        // Every payload but the last is full, unencrypted.
        counts.dataPackets += double((kNUDPBenchBytes + 1365) / 1366 + state.retransmissions);
    }
    // The acknowledgements the receiving side wrote, window updates too.
    NSmartPtr<NUDPSender> receiving;
    pair.server->senderForTesting(receiving);
    if (receiving)
        counts.acks += double(receiving->stateForTesting().acksWritten);
    pair.client->close();
    pair.server->close();
    return received == kNUDPBenchBytes ? seconds : -1;
}

// A UDP socket made in namespace a or b, bound to its address, connected to
// `peer` (an address of the other end and its port): -1 when it cannot be.
int modelSocket(bool first, const sockaddr_in* peer)
{
    nudpsock::LossyLink& link = nudpBenchLink();
    int fd = -1;
    link.inNamespace(first, [&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, (first ? link.addressA() : link.addressB()).c_str(), &address.sin_addr);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    });
    if (fd < 0)
        return -1;
    // The reliable UDP socket's buffer sizes.
    int send = int(NSocketNUDP::kSendBufferSize);
    int receive = int(NSocketNUDP::kReceiveBufferSize);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    // Receiving threads look at the end of the transfer this often.
    timeval timeout { 0, 20000 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (peer && ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in modelAddress(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// The model of the sender's rules (see the top): kNUDPBenchBytes received by
// the peer (with `withReader`, taken by its reading thread), in seconds, or
// -1. Nothing is sent again: what the peer received counts, so with loss the
// model only sends more.
double modelTransferOnce(NUDPBenchCounts& counts, bool withReader)
{
    int sender = modelSocket(true, nullptr);
    int peer = sender >= 0 ? modelSocket(false, nullptr) : -1;
    if (sender < 0 || peer < 0) {
        ::close(sender);
        ::close(peer);
        return -1;
    }
    sockaddr_in senderAddress = modelAddress(sender);
    sockaddr_in peerAddress = modelAddress(peer);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress) != 0
        || ::connect(peer, reinterpret_cast<sockaddr*>(&senderAddress), sizeof senderAddress) != 0) {
        ::close(sender);
        ::close(peer);
        return -1;
    }
    constexpr uint64_t kSegment = NSocketNUDP::kSegmentSize;
    std::atomic<bool> done { false };
    std::mutex mutex;
    std::condition_variable acknowledged;
    uint64_t acks = 0;
    uint64_t received = 0;
    uint64_t acksWritten = 0;
    uint64_t datagramsSent = 0;
    // The reading side: what the peer received and the reader has not yet
    // taken, and when the reader had taken everything.
    std::mutex readerMutex;
    std::condition_variable readable;
    uint64_t unread = 0;
    bool peerDone = false;
    double readSeconds = -1;

    ProcessUsage usageBefore = processUsage();
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    std::thread readerThread;
    if (withReader) {
        readerThread = std::thread([&] {
            uint64_t taken = 0;
            std::unique_lock<std::mutex> lock(readerMutex);
            while (taken < kNUDPBenchBytes && !peerDone) {
                if (unread) {
                    taken += unread;
                    unread = 0;
                    continue;
                }
                readable.wait_for(lock, std::chrono::milliseconds(50));
            }
            taken += unread;
            if (taken >= kNUDPBenchBytes)
                readSeconds = nudpsock::secondsSince(start);
        });
    }
    // The peer: counts the payload received and acknowledges every third
    // datagram; with a reader, hands the payload over and wakes the reader
    // once the socket has nothing more.
    std::thread peerThread([&] {
        std::vector<uint8_t> datagram(2048);
        uint8_t ack[NUDPPacket::kAckHeaderLength] = { uint8_t(NUDP_Ack) };
        uint64_t datagrams = 0;
        bool handed = false;
        while (received < kNUDPBenchBytes && nudpsock::secondsSince(start) < 300) {
            ssize_t n = ::recv(peer, datagram.data(), datagram.size(), withReader ? MSG_DONTWAIT : 0);
            if (n < 0 && withReader) {
                if (handed) {
                    readable.notify_all();
                    handed = false;
                }
                n = ::recv(peer, datagram.data(), datagram.size(), 0);
            }
            if (n <= 0)
                continue;
            uint64_t payload = uint64_t(n) - NUDPPacket::kDataHeaderLength;
            received += payload;
            if (withReader) {
                std::lock_guard<std::mutex> guard(readerMutex);
                unread += payload;
                handed = true;
            }
            if (++datagrams % 3 == 0 && ::send(peer, ack, sizeof ack, 0) > 0)
                ++acksWritten;
        }
        if (withReader) {
            std::lock_guard<std::mutex> guard(readerMutex);
            peerDone = true;
            readable.notify_all();
        }
        done = true;
        std::lock_guard<std::mutex> guard(mutex);
        acknowledged.notify_one();
    });
    // The sender's receiving thread: every acknowledgement wakes the sender.
    std::thread ackThread([&] {
        uint8_t datagram[2048];
        while (!done) {
            if (::recv(sender, datagram, sizeof datagram, 0) <= 0)
                continue;
            std::lock_guard<std::mutex> guard(mutex);
            ++acks;
            acknowledged.notify_one();
        }
    });
    // The sender: a pass of four datagrams in one call, then at most 1 ms
    // for an acknowledgement that came since the pass began.
    std::vector<uint8_t> payload(kSegment, 0x42);
    payload[0] = uint8_t(NUDP_Data);
    iovec pieces[4];
    mmsghdr messages[4] {};
    for (int i = 0; i < 4; ++i) {
        pieces[i] = iovec { payload.data(), kSegment };
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!done) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(mutex);
            seen = acks;
        }
        int sent = ::sendmmsg(sender, messages, 4, 0);
        if (sent > 0)
            datagramsSent += uint64_t(sent);
        std::unique_lock<std::mutex> lock(mutex);
        acknowledged.wait_for(lock, std::chrono::milliseconds(1), [&] { return acks != seen || done; });
    }
    peerThread.join();
    ackThread.join();
    double seconds = nudpsock::secondsSince(start);
    if (withReader) {
        readerThread.join();
        seconds = readSeconds;
    }
    countUsage(counts, usageBefore);
    counts.dataPackets += double(datagramsSent);
    counts.acks += double(acksWritten);
    ::close(sender);
    ::close(peer);
    return received >= kNUDPBenchBytes ? seconds : -1;
}

double modelOnlyTransferOnce(NUDPBenchCounts& counts)
{
    return modelTransferOnce(counts, false);
}

double modelReaderTransferOnce(NUDPBenchCounts& counts)
{
    return modelTransferOnce(counts, true);
}

// The anchor: one TCP connection over the same link, same byte count.
double tcpBenchTransferOnce(NUDPBenchCounts& counts)
{
    nudpsock::LossyLink& link = nudpBenchLink();
    int listener = -1;
    int client = -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, link.addressA().c_str(), &address.sin_addr);
    link.inNamespace(true, [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(listener, 1) == 0;
    });
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    link.inNamespace(false, [&] {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return client >= 0;
    });
    if (listener < 0 || client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(listener);
        ::close(client);
        return -1;
    }
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ProcessUsage usageBefore = processUsage();
    nudpsock::Clock::time_point start = nudpsock::Clock::now();
    std::thread writer([&] {
        std::vector<uint8_t> piece(65536, 0x42);
        for (uint64_t done = 0; done < kNUDPBenchBytes;) {
            ssize_t n = ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += uint64_t(n);
        }
    });
    std::vector<uint8_t> buffer(65536);
    uint64_t received = 0;
    while (received < kNUDPBenchBytes) {
        ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += uint64_t(n);
    }
    double seconds = nudpsock::secondsSince(start);
    writer.join();
    countUsage(counts, usageBefore);
    tcp_info info {};
    socklen_t infoLength = sizeof info;
    if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0)
        counts.retransmitted += double(info.tcpi_total_retrans);
    ::close(client);
    ::close(server);
    return received == kNUDPBenchBytes ? seconds : -1;
}

void runTransfers(benchmark::State& state, double (*once)(NUDPBenchCounts&))
{
    nudpBenchSetLoss(state, int(state.range(0)));
    NUDPBenchCounts counts;
    for (auto _ : state) {
        uint64_t droppedBefore = nudpBenchLink().droppedPackets();
        double seconds = once(counts);
        counts.dropped += double(nudpBenchLink().droppedPackets() - droppedBefore);
        if (seconds < 0) {
            state.SkipWithError("transfer did not complete");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNUDPBenchBytes));
    using Counter = benchmark::Counter;
    state.counters["retransmitted"] = Counter(counts.retransmitted, Counter::kAvgIterations);
    state.counters["dropped"] = Counter(counts.dropped, Counter::kAvgIterations);
    state.counters["cpu_ms"] = Counter(counts.processorSeconds * 1e3, Counter::kAvgIterations);
    state.counters["switches"] = Counter(counts.switches, Counter::kAvgIterations);
    if (once == nudpBenchTransferOnce) {
        state.counters["reductions"] = Counter(counts.reductions, Counter::kAvgIterations);
        state.counters["timeouts"] = Counter(counts.timeouts, Counter::kAvgIterations);
    }
    if (once != tcpBenchTransferOnce) {
        state.counters["packets_per_ack"] = counts.acks > 0 ? counts.dataPackets / counts.acks : 0;
        // Four-packet passes per transfer, the unit of the futex calls per
        // pass that strace -f -c counts over a run.
        state.counters["passes"] = Counter(counts.dataPackets / 4, Counter::kAvgIterations);
    }
}

void BM_NUDPGoodput(benchmark::State& state)
{
    runTransfers(state, nudpBenchTransferOnce);
}

void BM_NUDPModelGoodput(benchmark::State& state)
{
    runTransfers(state, modelOnlyTransferOnce);
}

void BM_NUDPModelReaderGoodput(benchmark::State& state)
{
    runTransfers(state, modelReaderTransferOnce);
}

void BM_TCPGoodput(benchmark::State& state)
{
    runTransfers(state, tcpBenchTransferOnce);
}

} // namespace

BENCHMARK(BM_NUDPGoodput)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NUDPModelGoodput)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NUDPModelReaderGoodput)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TCPGoodput)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
