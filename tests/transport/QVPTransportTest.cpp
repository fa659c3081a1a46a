// Two whole transports, a viewer's and a host's, over a socketpair, over
// loopback TCP and over a reliable UDP connection (whose own channels carry
// the transport's once it is in multichannel mode): the hello in the legacy framing, messages in the varint
// framing, the switch to multichannel packets, many channels at mixed
// priorities, acknowledgements and the end of the connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/MOutputStreamBufferInfo.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPOutputBudget.h"
#include "transport/QVPRecordingHeader.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

using transporttest::EventRecorder;
using transporttest::hex;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::streamsOver;
using transporttest::waitUntil;

namespace {

constexpr int32_t kClientHello = 0;
constexpr int32_t kServerHello = 1;
constexpr int32_t kStartMultichannel = 10;
constexpr int32_t kClientInfo = 40;
constexpr int32_t kPing = 62;
constexpr int kChannels = 8;
constexpr size_t kBytesPerChannel = 256 * 1024;

// The anonymous resident memory of this process (RssAnon), in KiB.
int64_t residentAnonymousKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 8, "RssAnon:") == 0)
            return std::stoll(line.substr(8));
    }
    return -1;
}

// Counts the answers a viewer reads, checking each one's length.
class AnswerCounter : public NObject {
    N_CLASS(AnswerCounter, NObject)
public:
    AnswerCounter(int32_t type, size_t length)
        : m_type(type)
        , m_length(length)
    {
    }
    void message(int32_t type, const uint8_t*, uint64_t length)
    {
        if (type == m_type && length == m_length)
            ++m_answers;
        else
            ++m_others;
    }
    const int32_t m_type;
    const size_t m_length;
    std::atomic<int> m_answers { 0 };
    std::atomic<int> m_others { 0 };
};

uint8_t patternByte(int64_t channel, size_t index)
{
    return uint8_t(index * (channel + 1) + channel * 31);
}

// One end of the connection: a destination, a source reading into a
// recorder, started over the end's streams.
struct Side {
    void open(const StreamPair& pair)
    {
        streams = pair;
        QVPTransportDest::create(dest);
        dest->setOutputStream(streams.output, false);
        QVPTransportSrc::create(dest, source);
        source->setInputStream(streams.input);
        recorder = NMakeObject<EventRecorder>();
        recorder->listenTo(source.get());
    }
    void close()
    {
        if (!source)
            return;
        source->cancel();
        dest->cancel();
        // No listener may still be running when the test's objects go.
        source->waitUntilStopped();
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        if (writer)
            writer->waitUntilStopped();
        recorder->m_onMessage = nullptr;
    }
    void switchToVarint()
    {
        source->setVarintFraming();
        dest->setVarintFraming();
    }
    void switchToMultichannel()
    {
        source->enableMultichannel();
        dest->enableMultichannel();
    }

    StreamPair streams;
    NSmartPtr<QVPTransportDest> dest;
    NSmartPtr<QVPTransportSrc> source;
    NSmartPtr<EventRecorder> recorder;
};

enum class Carrier { SocketPair, LoopbackTCP, LoopbackNUDP };

class QVPTransportTest : public ::testing::TestWithParam<Carrier> {
protected:
    void SetUp() override
    {
        StreamPair a;
        StreamPair b;
        if (GetParam() == Carrier::SocketPair) {
            ASSERT_TRUE(socketPair(a, b));
        } else if (GetParam() == Carrier::LoopbackNUDP) {
            nudpsock::Pair pair = nudpsock::loopbackPair();
            ASSERT_TRUE(pair.server);
            a = streamsOver(pair.client);
            b = streamsOver(pair.server);
        } else {
            nettest::Pair pair = nettest::connectedPair();
            ASSERT_TRUE(pair.client && pair.server);
            a = streamsOver(pair.client);
            b = streamsOver(pair.server);
        }
        m_viewer.open(a);
        m_host.open(b);
    }
    void TearDown() override
    {
        m_viewer.close();
        m_host.close();
    }

    Side m_viewer;
    Side m_host;
};


TEST_P(QVPTransportTest, CarriesAWholeSession)
{
    // The host answers the hello in the legacy framing, then both
    // directions use varint framing; the viewer's request for multichannel
    // mode switches the host's two sides between two messages.
    std::atomic<bool> hostSwitched { false };
    m_host.recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>& body) {
        if (type == kClientHello) {
            NByteReader reader { body.data(), body.size(), 0 };
            QVPRecordingHeader client;
            if (client.decode(reader).failed())
                return;
            QVPRecordingHeader server(1, 4, 0);
            NResult sent = m_host.dest->sendMessage(kServerHello, &server);
            (void)sent;
            if (client.isAbove(1, 2))
                m_host.switchToVarint();
        } else if (type == kStartMultichannel) {
            m_host.switchToMultichannel();
            hostSwitched = true;
        }
    };
    std::atomic<bool> viewerSwitched { false };
    m_viewer.recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>&) {
        if (type == kServerHello) {
            m_viewer.switchToVarint();
            viewerSwitched = true;
        }
    };
    m_viewer.source->start();
    m_host.source->start();

    QVPRecordingHeader hello(1, 4, 0);
    ASSERT_EQ(m_viewer.dest->sendMessage(kClientHello, &hello).m_code, 0);
    // The hello is recorded before the viewer's handler switches its
    // framing: the next message waits for the switch, or it could leave in
    // the framing the host no longer reads.
    ASSERT_TRUE(waitUntil([&] { return m_viewer.recorder->count("message 1 ") == 1 && viewerSwitched; }));
    ASSERT_EQ(m_viewer.dest->sendRawMessage(kClientInfo, "abc", 3).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_host.recorder->count("message 40 [61 62 63]") == 1; }));

    // The viewer reads packets from its request on; the host answers in
    // packets only once it has read the request.
    m_viewer.source->enableMultichannel();
    ASSERT_EQ(m_viewer.dest->sendMessage(kStartMultichannel, nullptr).m_code, 0);
    m_viewer.dest->enableMultichannel();
    ASSERT_TRUE(waitUntil([&] { return m_host.recorder->count("message 10 ") == 1; }));
    // The message is recorded before the host's handler switches its sides.
    ASSERT_TRUE(waitUntil([&] { return hostSwitched.load(); }));

    // The host asks for acknowledgements and sends a packet type the viewer
    // does not know, which it skips.
    m_host.dest->sendAckRequest(20000);
    std::vector<uint8_t> unknown = { 50, 0, 6, 'a', 'b', 'c' };
    // A socket with channels of its own has no control packets.
    ASSERT_EQ(m_host.dest->queueControlPacket(unknown.data(), unknown.size()).m_code,
        GetParam() == Carrier::LoopbackNUDP ? kNResultFail : 0);

    // Eight channels, the first two at high priority, each written by its
    // own producer in uneven pieces, holding back while 256 KiB wait.
    NSmartPtr<MMultichannelDest> channels;
    m_host.dest->multichannelDest(channels);
    ASSERT_TRUE(channels);
    for (int64_t channel = 1; channel <= kChannels; ++channel)
        m_viewer.source->addChannelHandler(channel, m_viewer.recorder.get(), nullptr);
    std::vector<std::thread> producers;
    std::atomic<int> failures { 0 };
    for (int64_t channel = 1; channel <= kChannels; ++channel) {
        NSmartPtr<NOutputStream> stream;
        channels->channelOutputStream(channel, stream);
        ASSERT_TRUE(stream);
        if (channel <= 2)
            NCast<MStreamPriority>(stream)->setPriority(kNStreamPriorityHigh);
        producers.emplace_back([stream, channel, &failures] {
            MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream);
            std::vector<uint8_t> piece;
            size_t position = 0;
            size_t step = 1000 + size_t(channel) * 777;
            while (position < kBytesPerChannel) {
                size_t length = std::min(step, kBytesPerChannel - position);
                piece.resize(length);
                for (size_t i = 0; i < length; ++i)
                    piece[i] = patternByte(channel, position + i);
                if (stream->write(piece.data(), length).failed())
                    ++failures;
                position += length;
                step = step * 3 % 70001 + 1;
                while (info->bufferedBytes() > 256 * 1024) {
                    NResult waited = info->waitUntilBufferedBelow(256 * 1024, 10000);
                    (void)waited;
                }
            }
        });
    }
    // Channel-zero messages keep flowing both ways meanwhile.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(m_host.dest->sendRawMessage(kPing, nullptr, 0).m_code, 0);
        ASSERT_EQ(m_viewer.dest->sendRawMessage(kPing, nullptr, 0).m_code, 0);
    }
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_TRUE(waitUntil([&] {
        for (int64_t channel = 1; channel <= kChannels; ++channel) {
            if (m_viewer.recorder->channelBytes(channel) < kBytesPerChannel)
                return false;
        }
        return true;
    }, 30.0));
    for (int64_t channel = 1; channel <= kChannels; ++channel) {
        SCOPED_TRACE(channel);
        std::vector<uint8_t> received = m_viewer.recorder->channel(channel);
        ASSERT_EQ(received.size(), kBytesPerChannel);
        size_t wrong = 0;
        for (size_t i = 0; i < received.size(); ++i)
            wrong += received[i] != patternByte(channel, i);
        EXPECT_EQ(wrong, 0u);
    }
    ASSERT_TRUE(waitUntil([&] { return m_host.recorder->count("message 62 ") == 20; }));
    ASSERT_TRUE(waitUntil([&] { return m_viewer.recorder->count("message 62 ") == 20; }));

    // The viewer's acknowledgements give the host a round trip and a rate.
    NSmartPtr<MNetworkRateInfo> rate;
    m_host.dest->networkRateInfo(rate);
    ASSERT_TRUE(rate);
    // A rate needs two acknowledgements of data received at different
    // times; on a loaded machine the whole transfer may be acknowledged at
    // once, so a trickle of pings brings more.
    ASSERT_TRUE(waitUntil([&] {
        if (rate->rateInfo().rate > 0)
            return true;
        (void)m_host.dest->sendRawMessage(kPing, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    }));
    EXPECT_GE(rate->rateInfo().rtt, 0);
    EXPECT_TRUE(waitUntil([&] { return rate->rateInfo().buffered == 0; }));
    EXPECT_EQ(m_viewer.recorder->count("failure"), 0u);
    EXPECT_EQ(m_host.recorder->count("failure"), 0u);

    // The viewer leaves: the host hears the end of the stream once.
    m_viewer.close();
    ASSERT_TRUE(waitUntil([&] { return m_host.recorder->count("failure") == 1; }));
    EXPECT_FALSE(waitUntil([&] { return m_host.recorder->count("failure") > 1; }, 0.2));
    EXPECT_EQ(m_host.recorder->count("failure -103"), 1u);
}

TEST_P(QVPTransportTest, AnswersAcknowledgementRequests)
{
    if (GetParam() == Carrier::LoopbackNUDP)
        GTEST_SKIP() << "over a reliable UDP socket's own channels no acknowledgement packets travel";
    // The host end is driven by hand here: raw packets in, packets out.
    m_viewer.switchToMultichannel();
    m_viewer.source->start();
    NSocket* host = m_host.streams.socket;
    std::vector<uint8_t> pending;
    std::vector<uint32_t> acknowledged; // the byte count of every acknowledgement
    // Reads acknowledgements for `seconds`, or until `enough` holds.
    auto readFor = [&](double seconds, const std::function<bool()>& enough) {
        transporttest::Clock::time_point start = transporttest::Clock::now();
        while (std::chrono::duration<double>(transporttest::Clock::now() - start).count() < seconds) {
            if (enough && enough())
                return;
            uint8_t buffer[4096];
            uint64_t got = 0;
            if (host->receive(buffer, sizeof buffer, &got, nullptr).m_code != 0) {
                NResult waited = host->pollReadWithTimeout(0.01);
                (void)waited;
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + got);
            QVPMultichannelPacket packet;
            while (QVPParseMultichannelPacket(pending.data(), pending.size(), packet).m_code == 0) {
                EXPECT_EQ(packet.type, QVPC_Ack);
                EXPECT_EQ(packet.length, 12u);
                if (packet.type == QVPC_Ack && packet.length == 12) {
                    const uint8_t* p = packet.payload;
                    acknowledged.push_back(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                        | uint32_t(p[3]) << 24);
                }
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(packet.size));
            }
        }
    };

    // Every 20 ms, also while no data arrives. Timed from before the
    // request: the first acknowledgement may leave before a busy test
    // thread looks at the clock after sending.
    transporttest::Clock::time_point start = transporttest::Clock::now();
    ASSERT_TRUE(transporttest::sendAll(host, transporttest::fromHex("01 00 06 c0 b8 02")));
    readFor(10.0, [&] { return acknowledged.size() >= 5; });
    double elapsed = std::chrono::duration<double>(transporttest::Clock::now() - start).count();
    ASSERT_GE(acknowledged.size(), 5u);
    // Five take at least four intervals.
    EXPECT_GE(elapsed, 0.08);
    for (uint32_t bytes : acknowledged)
        EXPECT_EQ(bytes, 0u);

    // Data bytes of every channel count, channel 0 included.
    ASSERT_TRUE(transporttest::sendAll(host, transporttest::fromHex("00 02 0a 68 65 6c 6c 6f 00 00 08 3e 00 00 00")));
    readFor(10.0, [&] { return !acknowledged.empty() && acknowledged.back() == 9; });
    EXPECT_EQ(acknowledged.back(), 9u);

    // -1 turns acknowledging off: once the message behind the request has
    // arrived and what was already queued has drained, none come.
    ASSERT_TRUE(transporttest::sendAll(host, transporttest::fromHex("01 00 02 01 00 00 08 3e 00 00 00")));
    ASSERT_TRUE(waitUntil([&] { return m_viewer.recorder->count("message 62") == 2; }));
    readFor(0.3, nullptr);
    acknowledged.clear();
    readFor(0.2, nullptr);
    EXPECT_TRUE(acknowledged.empty());
}

// A viewer that sends requests and reads nothing. The host answers each
// with 64 KiB from its reader, as the protocol server answers a
// channel-zero request at once; once its output holds more than its budget
// and the answers made meanwhile pass their room, it reads no more requests
// (the viewer's own output backs up instead), so it holds about the budget,
// not every answer asked for. Once the viewer reads, every answer arrives,
// in order.
class QVPTransportBudgetTest : public QVPTransportTest {
protected:
    static constexpr int kRequests = 1000;
    static constexpr int32_t kRequest = 62;
    static constexpr int32_t kAnswer = 63;
    static constexpr size_t kAnswerLength = 65536;

    // Both sides in multichannel mode, the host answering, the viewer not
    // reading: sends every request and waits until the host's reader waits
    // for room.
    void stallTheHost()
    {
        m_host.switchToVarint();
        m_viewer.switchToVarint();
        m_host.switchToMultichannel();
        m_viewer.switchToMultichannel();
        m_counter = NMakeObject<AnswerCounter>(kAnswer, kAnswerLength);
        m_viewer.source->removeChannelZeroMessageListeners(m_viewer.recorder.get());
        m_viewer.source->addChannelZeroMessageListener(m_counter.get(), &AnswerCounter::message);
        std::vector<uint8_t> answer(kAnswerLength, 0x5a);
        m_host.recorder->m_onMessage = [this, answer](int32_t type, const std::vector<uint8_t>&) {
            if (type == kRequest)
                (void)m_host.dest->sendRawMessage(kAnswer, answer.data(), answer.size());
        };
        m_host.dest->outputBudget(m_budget);
        ASSERT_TRUE(m_budget);
        m_baseKiB = residentAnonymousKiB();
        m_host.source->start();
        for (int i = 0; i < kRequests; ++i)
            ASSERT_EQ(m_viewer.dest->sendRawMessage(kRequest, "r", 1).m_code, 0);
        ASSERT_TRUE(waitUntil([&] { return m_budget->waitCount() > 0; }, 30.0))
            << "the host's reader never waited; it answered " << m_host.recorder->count("message 62 ");
        // Settled: what the host reads no longer changes.
        size_t handled = 0;
        do {
            handled = m_host.recorder->count("message 62 ");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (m_host.recorder->count("message 62 ") != handled);
    }

    NSmartPtr<AnswerCounter> m_counter;
    NSmartPtr<QVPOutputBudget> m_budget;
    int64_t m_baseKiB = 0;
};

TEST_P(QVPTransportBudgetTest, HoldsAViewerThatDoesNotReadToTheBudget)
{
    stallTheHost();
    size_t handled = m_host.recorder->count("message 62 ");
    int64_t grownKiB = residentAnonymousKiB() - m_baseKiB;
    // The figures of a run, for the record: requests read, bytes held, memory grown.
    std::printf("host read %zu of %d requests, holds %llu bytes, grew %lld KiB\n", handled, kRequests,
        (unsigned long long)m_budget->held(), (long long)grownKiB);
    EXPECT_LT(handled, size_t(kRequests));
    EXPECT_LE(m_budget->held(), m_budget->limit() + QVPOutputBudget::kAnswerRoom + 2 * kAnswerLength);
    // All answers would be 64 MiB; the budget is 4.
    EXPECT_LT(grownKiB, 24 * 1024);

    m_viewer.source->start();
    ASSERT_TRUE(waitUntil([&] { return m_counter->m_answers.load() == kRequests; }, 60.0))
        << m_counter->m_answers.load() << " answers";
    EXPECT_EQ(m_counter->m_others.load(), 0);
    EXPECT_EQ(m_host.recorder->count("message 62 "), size_t(kRequests));
    EXPECT_TRUE(waitUntil([&] { return m_budget->held() == 0; }));
}

// The host ends while its reader waits for room: the wait ends with the
// connection, at once.
TEST_P(QVPTransportBudgetTest, EndsAReaderThatWaitsForRoom)
{
    stallTheHost();
    auto start = std::chrono::steady_clock::now();
    m_host.source->cancel();
    m_host.dest->cancel();
    m_host.source->waitUntilStopped();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(m_budget->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Carriers, QVPTransportBudgetTest,
    ::testing::Values(Carrier::SocketPair, Carrier::LoopbackTCP, Carrier::LoopbackNUDP),
    [](const ::testing::TestParamInfo<Carrier>& info) {
        switch (info.param) {
        case Carrier::SocketPair:
            return std::string("SocketPair");
        case Carrier::LoopbackTCP:
            return std::string("LoopbackTCP");
        default:
            return std::string("LoopbackNUDP");
        }
    });

INSTANTIATE_TEST_SUITE_P(Carriers, QVPTransportTest,
    ::testing::Values(Carrier::SocketPair, Carrier::LoopbackTCP, Carrier::LoopbackNUDP),
    [](const ::testing::TestParamInfo<Carrier>& info) {
        switch (info.param) {
        case Carrier::SocketPair:
            return std::string("SocketPair");
        case Carrier::LoopbackTCP:
            return std::string("LoopbackTCP");
        default:
            return std::string("LoopbackNUDP");
        }
    });

} // namespace
