// The multichannel transport against plain socket writes in the same run:
// 256 MiB through one channel over loopback TCP (the anchor writes the same
// 64 KiB buffers straight to the socket; goal: at least 90 % of its rate),
// eight channels at mixed priorities with the latency of a control packet
// queued behind 64 KiB packets, and the parsing of a prebuilt packet stream
// fed in 8 KiB reads (goal: at least 1 GB/s with 64 KiB packets).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLogger.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MQVPTransportCallback.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPMultichannelWriter.h"
#include "transport/QVPTransportSrc.h"

namespace {

constexpr uint64_t kMultichannelBenchTotal = 256ull << 20;
constexpr uint64_t kMultichannelBenchChunk = 64 << 10;
// Producers hold back while this much waits, as the file server does.
constexpr uint64_t kMultichannelBenchBacklog = 0x80000;

void multichannelBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

// A connected loopback TCP pair: the sending end and the receiving end.
struct BenchConnection {
    NSmartPtr<NSocket> sender;
    NSmartPtr<NSocket> receiver;

    bool open()
    {
        NSmartPtr<NSocketAddressPosix> address;
        NSocketAddressPosix::loopbackIPv4(address);
        NSmartPtr<NSocketEndpoint> where;
        NSocketEndpoint::create(address, 0, where);
        NSmartPtr<NServerSocket> listener;
        NServerSocket::createBound(where, true, listener);
        if (!listener || listener->listen(1).failed())
            return false;
        NSmartPtr<NSocketEndpoint> endpoint;
        listener->localEndpoint(endpoint);
        NSocket::createTCP(kNSocketAddressTypeIPv4, sender);
        if (!sender || sender->connectWithTimeout(endpoint, 5.0).failed())
            return false;
        bool accepted = listener->acceptWithTimeout(5.0, receiver).ok();
        listener->close();
        return accepted;
    }
    ~BenchConnection()
    {
        if (sender)
            sender->close();
        if (receiver)
            receiver->close();
    }
};

// Counts the bytes of every channel and the latency of control packets that
// carry their send time (network-information requests).
class BenchSink : public NObject, public MQVPTransportCallback {
    N_CLASS(BenchSink, NObject, MQVPTransportCallback)
public:
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        m_bytes.fetch_add(length, std::memory_order_release);
        return NResult { kNResultOK };
    }
    void stamped(int64_t sentAt)
    {
        int64_t latency = NTime::now() - sentAt;
        m_latencySum += latency;
        m_latencyMax = std::max(m_latencyMax.load(), latency);
        m_latencyCount.fetch_add(1, std::memory_order_release);
    }
    void waitFor(uint64_t bytes)
    {
        while (m_bytes.load(std::memory_order_acquire) < bytes)
            std::this_thread::yield();
    }

    std::atomic<uint64_t> m_bytes { 0 };
    std::atomic<int64_t> m_latencySum { 0 };
    std::atomic<int64_t> m_latencyMax { 0 };
    std::atomic<int64_t> m_latencyCount { 0 };
};

// A writer on the sending end of a loopback connection and, when asked for,
// a transport source on the receiving end feeding a sink.
struct BenchTransport {
    BenchConnection connection;
    NSmartPtr<BenchSink> sink;
    NSmartPtr<QVPTransportSrc> source;
    NSmartPtr<QVPMultichannelWriter> writer;

    bool open(bool withSource)
    {
        if (!connection.open())
            return false;
        sink = NMakeObject<BenchSink>();
        if (withSource) {
            NSmartPtr<NSocketInputStream> input;
            NSocketInputStream::create(connection.receiver, input);
            QVPTransportSrc::create(nullptr, source);
            source->setInputStream(input);
            source->enableMultichannel();
        }
        NSmartPtr<NSocketOutputStream> output;
        NSocketOutputStream::create(connection.sender, output);
        QVPMultichannelWriter::create(output, writer);
        return true;
    }
    void start()
    {
        if (source)
            source->start();
        writer->start();
    }
    ~BenchTransport()
    {
        if (writer)
            writer->cancel();
        if (source)
            source->cancel();
    }
};

// Writes `total` bytes into a channel stream in 64 KiB pieces, holding back
// while too much waits.
void produce(NOutputStream* channel, uint64_t total, uint8_t fill)
{
    std::vector<uint8_t> chunk(kMultichannelBenchChunk, fill);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(channel);
    for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
        while (info->bufferedBytes() > kMultichannelBenchBacklog) {
            NResult waited = info->waitUntilBufferedBelow(kMultichannelBenchBacklog, 10000);
            (void)waited;
        }
        if (channel->write(chunk.data(), chunk.size()).failed())
            return;
    }
}

// Reads and drops `total` bytes, 64 KiB at a time.
void drain(NSocket* socket, uint64_t total)
{
    std::vector<uint8_t> buffer(kMultichannelBenchChunk);
    uint64_t received = 0;
    while (received < total) {
        uint64_t got = 0;
        NResult result = socket->receive(buffer.data(), buffer.size(), &got, nullptr);
        if (result.m_code == kNResultSocketEmpty) {
            NResult waited = socket->pollReadWithTimeout(1.0);
            (void)waited;
            continue;
        }
        if (result.failed())
            break;
        received += got;
    }
}

// The anchor: the same buffers written straight to the socket stream,
// drained by a thread reading 64 KiB at a time.
void BM_PlainSocketWrite(benchmark::State& state)
{
    multichannelBenchQuiet();
    std::vector<uint8_t> chunk(kMultichannelBenchChunk, 0x5a);
    for (auto _ : state) {
        BenchConnection connection;
        if (!connection.open()) {
            state.SkipWithError("no loopback connection");
            return;
        }
        NSmartPtr<NSocketOutputStream> output;
        NSocketOutputStream::create(connection.sender, output);
        std::thread reader([&] { drain(connection.receiver, kMultichannelBenchTotal); });
        for (uint64_t sent = 0; sent < kMultichannelBenchTotal; sent += chunk.size()) {
            if (output->write(chunk.data(), chunk.size()).failed())
                break;
        }
        reader.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kMultichannelBenchTotal));
}
BENCHMARK(BM_PlainSocketWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same buffers through one channel of a multichannel writer, read back
// by a transport source on the other end.
void BM_MultichannelOneChannel(benchmark::State& state)
{
    multichannelBenchQuiet();
    for (auto _ : state) {
        BenchTransport transport;
        if (!transport.open(true)) {
            state.SkipWithError("no loopback connection");
            return;
        }
        transport.source->addChannelHandler(1, transport.sink.get(), nullptr);
        transport.start();
        NSmartPtr<NOutputStream> channel;
        transport.writer->channelOutputStream(1, channel);
        produce(channel, kMultichannelBenchTotal, 0x5a);
        transport.sink->waitFor(kMultichannelBenchTotal);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kMultichannelBenchTotal));
}
BENCHMARK(BM_MultichannelOneChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writing side alone: one channel through the writer, the packets
// drained as plain bytes.
void BM_MultichannelWriterOnly(benchmark::State& state)
{
    multichannelBenchQuiet();
    // Each 64 KiB packet has a 5-byte header.
    const uint64_t wire = kMultichannelBenchTotal + kMultichannelBenchTotal / kMultichannelBenchChunk * 5;
    for (auto _ : state) {
        BenchTransport transport;
        if (!transport.open(false)) {
            state.SkipWithError("no loopback connection");
            return;
        }
        std::thread reader([&] { drain(transport.connection.receiver, wire); });
        transport.start();
        NSmartPtr<NOutputStream> channel;
        transport.writer->channelOutputStream(1, channel);
        produce(channel, kMultichannelBenchTotal, 0x5a);
        reader.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kMultichannelBenchTotal));
}
BENCHMARK(BM_MultichannelWriterOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight producers, two of them at high priority, 32 MiB each; every 2 ms a
// control packet stamped with its send time is queued behind the data.
void BM_MultichannelEightChannels(benchmark::State& state)
{
    multichannelBenchQuiet();
    constexpr int channels = 8;
    constexpr uint64_t perChannel = 32ull << 20;
    int64_t latencySum = 0;
    int64_t latencyCount = 0;
    int64_t latencyMax = 0;
    for (auto _ : state) {
        BenchTransport transport;
        if (!transport.open(true)) {
            state.SkipWithError("no loopback connection");
            return;
        }
        BenchSink* sink = transport.sink.get();
        transport.source->addNetInfoRequestListener(sink, &BenchSink::stamped);
        for (int64_t number = 1; number <= channels; ++number)
            transport.source->addChannelHandler(number, sink, nullptr);
        transport.start();

        std::atomic<bool> producing { true };
        std::vector<std::thread> producers;
        for (int64_t number = 1; number <= channels; ++number) {
            NSmartPtr<NOutputStream> channel;
            transport.writer->channelOutputStream(number, channel);
            NCast<MStreamPriority>(channel)->setPriority(number <= 2 ? kNStreamPriorityHigh : kNStreamPriorityDefault);
            producers.emplace_back([channel] { produce(channel, perChannel, 0x33); });
        }
        std::thread stamper([&] {
            while (producing.load()) {
                NWriteByteBuffer packet;
                NWriteByteBuffer payload;
                NResult written = payload.writeVarint(NTime::now());
                written = QVPWriteControlPacket(packet, QVPC_NetInfoRequest, payload.bytes(), payload.length());
                written = transport.writer->appendControlPacket(packet.bytes(), packet.length());
                (void)written;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (std::thread& producer : producers)
            producer.join();
        sink->waitFor(channels * perChannel);
        producing = false;
        stamper.join();
        latencySum += sink->m_latencySum.load();
        latencyCount += sink->m_latencyCount.load();
        latencyMax = std::max(latencyMax, sink->m_latencyMax.load());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * channels * perChannel));
    state.counters["ack_latency_mean_us"] = latencyCount ? double(latencySum) / double(latencyCount) : 0;
    state.counters["ack_latency_max_us"] = double(latencyMax);
}
BENCHMARK(BM_MultichannelEightChannels)->Unit(benchmark::kMillisecond)->UseRealTime();

// A prebuilt stream of data packets of the given payload size, fed to a
// transport source 8 KiB at a time, as its reader reads.
void BM_ParsePacketStream(benchmark::State& state)
{
    multichannelBenchQuiet();
    const uint64_t payload = uint64_t(state.range(0));
    constexpr uint64_t total = 64ull << 20;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> bytes(payload, 0x77);
    for (uint64_t built = 0; built < total; built += payload) {
        uint8_t header[kQVPMaxPacketHeader];
        uint64_t length = QVPEncodePacketHeader(QVPC_ChannelData, int64_t(built / payload % 3 + 1), 0, payload, header);
        stream.insert(stream.end(), header, header + length);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    NSmartPtr<BenchSink> sink = NMakeObject<BenchSink>();
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    for (int64_t number = 1; number <= 3; ++number)
        source->addChannelHandler(number, sink.get(), nullptr);
    for (auto _ : state) {
        for (size_t position = 0; position < stream.size(); position += 8192) {
            size_t piece = std::min<size_t>(8192, stream.size() - position);
            NResult result = source->processInput(stream.data() + position, piece);
            if (result.failed()) {
                state.SkipWithError("parse failed");
                return;
            }
        }
    }
    benchmark::DoNotOptimize(sink->m_bytes.load());
    state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
    source->cancel();
}
BENCHMARK(BM_ParsePacketStream)->Arg(65536)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace
