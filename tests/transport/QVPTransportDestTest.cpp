#include "transport/QVPTransportDest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/MMultichannelDest.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPProxyRateInfo.h"
#include "transport/QVPRecordingHeader.h"

using transporttest::hex;
using transporttest::RecordingOutputStream;
using transporttest::StubSocket;
using transporttest::waitUntil;

namespace {

// A socket with channels of its own: channel streams that record, and fixed
// link statistics. Only what the destination asks of it does anything.
class ChannelSocket : public StubSocket, public MMultichannelDest, public MNetworkRateInfo {
    N_CLASS(ChannelSocket, StubSocket, MMultichannelDest, MNetworkRateInfo)
public:
    void channelOutputStream(int64_t channel, NSmartPtr<NOutputStream>& out) override
    {
        NSmartPtr<RecordingOutputStream>& stream = m_channels[channel];
        if (!stream)
            stream = NMakeObject<RecordingOutputStream>();
        out = stream.get();
    }
    NResult sendMessage(int32_t, const void*, uint64_t, double) override { return NResult { kNResultOK }; }
    NNetworkRate rateInfo() override
    {
        NNetworkRate rate;
        rate.rtt = 1234;
        return rate;
    }

    std::map<int64_t, NSmartPtr<RecordingOutputStream>> m_channels;
};

// An output stream over such a socket.
class ChannelSocketStream : public RecordingOutputStream, public MStreamSocketInfo {
    N_CLASS(ChannelSocketStream, RecordingOutputStream, MStreamSocketInfo)
public:
    explicit ChannelSocketStream(NSocket* socket)
        : m_socket(socket)
    {
    }
    void socket(NSmartPtr<NSocket>& out) override { out = m_socket; }
    NSmartPtr<NSocket> m_socket;
};

class FailureRecorder : public NObject {
    N_CLASS(FailureRecorder, NObject)
public:
    void failed(int32_t code)
    {
        m_last = code;
        ++m_count;
    }
    std::atomic<int32_t> m_last { 0 };
    std::atomic<int> m_count { 0 };
};

// A destination over a recording stream, in multichannel mode when asked.
NSmartPtr<QVPTransportDest> destOver(NOutputStream* output, bool multichannel)
{
    NSmartPtr<QVPTransportDest> dest;
    QVPTransportDest::create(dest);
    dest->setOutputStream(output, false);
    if (multichannel)
        dest->enableMultichannel();
    return dest;
}

std::string helloFrame()
{
    return "01 00 0f 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00";
}

} // namespace

TEST(QVPTransportDest, WritesRawMessagesThenPackets)
{
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest = destOver(output, false);

    QVPRecordingHeader hello(1, 4, 0);
    ASSERT_EQ(dest->sendMessage(1, &hello).m_code, 0);
    ASSERT_EQ(dest->sendMessage(62, nullptr).m_code, 0);
    // No control packets before multichannel mode.
    dest->sendInjectSAS();
    ASSERT_TRUE(waitUntil([&] { return output->allBytes().size() == 23; }));
    EXPECT_EQ(hex(output->allBytes()), helloFrame() + " 3e 00 00 00");

    // The message written just before the switch is on the wire before the
    // first packet: the switch waits for the streaming buffer to drain.
    dest->setVarintFraming();
    size_t before = output->attempts();
    output->setOpen(false);
    ASSERT_EQ(dest->sendRawMessage(52, "\x02", 1).m_code, 0);
    ASSERT_TRUE(output->waitForAttempts(before + 1));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        output->setOpen(true);
    });
    dest->enableMultichannel();
    opener.join();
    ASSERT_EQ(dest->sendRawMessage(61, nullptr, 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return output->allBytes().size() == 23 + 3 + 5; }));
    std::vector<std::vector<uint8_t>> writes = output->writes();
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(hex(writes[before]), "04 68 02");
    // Channel-zero message 61 in a data packet on channel 0.
    EXPECT_EQ(hex(writes[before + 1]), "00 00 04 02 7a");

    NSmartPtr<MMultichannelDest> multichannel;
    dest->multichannelDest(multichannel);
    NSmartPtr<QVPMultichannelWriter> writer;
    dest->writerForTesting(writer);
    ASSERT_TRUE(writer);
    EXPECT_EQ(multichannel.get(), static_cast<MMultichannelDest*>(writer.get()));
    dest->cancel();
}

TEST(QVPTransportDest, SendsEveryWriteOfATCPSocketAtOnce)
{
    // The protocol's small writes must not wait for the peer's
    // acknowledgement of the previous one: the socket under the stream gets
    // no-delay, the accepted end as well as the connecting one.
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    for (NSocket* socket : { pair.client.get(), pair.server.get() }) {
        bool on = true;
        ASSERT_EQ(socket->noDelay(&on).m_code, 0);
        EXPECT_FALSE(on);
        NSmartPtr<NSocketOutputStream> output;
        NSocketOutputStream::create(socket, output);
        NSmartPtr<QVPTransportDest> dest = destOver(output, true);
        ASSERT_EQ(socket->noDelay(&on).m_code, 0);
        EXPECT_TRUE(on);
        dest->cancel();
    }
}

TEST(QVPTransportDest, QueuesControlPacketsByteExact)
{
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest = destOver(output, true);

    NSmartPtr<NString> x;
    NString::withCString("x", x);
    struct Case {
        const char* name;
        std::function<void()> send;
        const char* expected;
    };
    const Case cases[] = {
        { "curtain on without a message", [&] { dest->sendCurtainMode(true, nullptr); }, "09 00 02 01" },
        { "curtain off with a message", [&] { dest->sendCurtainMode(false, x); }, "09 00 06 00 02 78" },
        { "ack request 500000", [&] { dest->sendAckRequest(500000); }, "01 00 06 c0 84 3d" },
        { "ack request -1", [&] { dest->sendAckRequest(-1); }, "01 00 02 01" },
        { "net info request 1 s", [&] { dest->sendNetInfoRequest(1000000); }, "03 00 06 80 89 7a" },
        { "ask-auth response -1", [&] { dest->sendAskAuthResponse(-1); }, "06 00 02 01" },
        { "channel 3 at priority 9", [&] { dest->sendChannelPriority(3, 9); }, "07 00 04 06 09" },
        { "inject SAS", [&] { dest->sendInjectSAS(); }, "08 00 00" },
        { "file server stats 5 and 300", [&] { dest->sendFileServerStats(5, 300); }, "0d 00 06 0a d8 04" },
        { "query curtain status", [&] { dest->sendQueryCurtainModeStatus(); }, "0b 00 00" },
        // The byte count is sent modulo 2^32; little-endian fields.
        { "ack", [&] { dest->sendAck(0x01020304, 0x100000005ull, 0x0a0b0c0d); },
            "02 00 18 05 00 00 00 0d 0c 0b 0a 04 03 02 01" },
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        ++count;
        ASSERT_TRUE(output->waitForWrites(count));
        EXPECT_EQ(hex(output->writes()[count - 1]), c.expected);
    }
    dest->cancel();
}

TEST(QVPTransportDest, KeepsTheSentLogOnlyWhileAcknowledgementsAreAskedFor)
{
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest = destOver(output, true);
    NSmartPtr<QVPMultichannelWriter> writer;
    dest->writerForTesting(writer);
    NSmartPtr<NOutputStream> channel;
    writer->channelOutputStream(1, channel);

    dest->sendAckRequest(500000);
    ASSERT_EQ(channel->write("abc", 3).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return writer->sentLogCountForTesting() == 1; }));
    dest->sendAckRequest(-1000000);
    EXPECT_EQ(writer->sentLogCountForTesting(), 0u);
    ASSERT_EQ(channel->write("abc", 3).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return writer->bytesSent() == 6; }));
    EXPECT_EQ(writer->sentLogCountForTesting(), 0u);
    dest->cancel();
}

TEST(QVPTransportDest, UsesTheSocketsOwnChannels)
{
    NSmartPtr<ChannelSocket> socket = NMakeObject<ChannelSocket>();
    NSmartPtr<ChannelSocketStream> output = NMakeObject<ChannelSocketStream>(socket.get());
    NSmartPtr<QVPTransportDest> dest;
    QVPTransportDest::create(dest);
    NLogCapture log;
    dest->setOutputStream(output, false);
    // From the first message on, channel 0 of the socket carries them.
    ASSERT_EQ(dest->sendMessage(62, nullptr).m_code, 0);
    dest->enableMultichannel();
    dest->setVarintFraming();
    ASSERT_EQ(dest->sendMessage(62, nullptr).m_code, 0);
    dest->sendInjectSAS();

    EXPECT_FALSE(log.contains("let's create ours"));
    NSmartPtr<QVPMultichannelWriter> writer;
    dest->writerForTesting(writer);
    EXPECT_FALSE(writer);
    ASSERT_TRUE(socket->m_channels[0]);
    EXPECT_EQ(hex(socket->m_channels[0]->allBytes()), "3e 00 00 00 02 7c");
    EXPECT_TRUE(output->allBytes().empty());
    NSmartPtr<MMultichannelDest> multichannel;
    dest->multichannelDest(multichannel);
    EXPECT_EQ(multichannel.get(), static_cast<MMultichannelDest*>(socket.get()));
    NSmartPtr<MNetworkRateInfo> rate;
    dest->networkRateInfo(rate);
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->rateInfo().rtt, 1234);
    dest->cancel();
}

TEST(QVPTransportDest, AnswersForTheRate)
{
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest = destOver(output, false);
    NSmartPtr<MNetworkRateInfo> rate;
    dest->networkRateInfo(rate);
    EXPECT_FALSE(rate);
    // Network information without a rate proxy is ignored.
    dest->storeNetInfo(1, 2, 3);

    dest->enableMultichannel();
    dest->networkRateInfo(rate);
    NSmartPtr<QVPMultichannelWriter> writer;
    dest->writerForTesting(writer);
    EXPECT_EQ(rate.get(), static_cast<MNetworkRateInfo*>(writer.get()));

    // A rate proxy answers with what the peer reported, all 0 before.
    dest->setOutputStream(output, true);
    dest->networkRateInfo(rate);
    ASSERT_TRUE(NCast<QVPProxyRateInfo>(rate));
    NNetworkRate before = rate->rateInfo();
    EXPECT_EQ(before.rtt, 0);
    EXPECT_EQ(before.rate, 0u);
    EXPECT_EQ(before.buffered, 0u);
    EXPECT_EQ(before.timestamp, 0);
    int64_t start = NTime::now();
    dest->storeNetInfo(20000, 1000000, 4096);
    NNetworkRate after = rate->rateInfo();
    EXPECT_EQ(after.rtt, 20000);
    EXPECT_EQ(after.rate, 1000000u);
    EXPECT_EQ(after.buffered, 4096u);
    EXPECT_GE(after.timestamp, start);
    EXPECT_LE(after.timestamp, NTime::now());
    // A negative report is no rate, not an enormous one.
    dest->storeNetInfo(1, -5, -1);
    EXPECT_EQ(rate->rateInfo().rate, 0u);
    EXPECT_EQ(rate->rateInfo().buffered, 0u);
    dest->cancel();
}

TEST(QVPTransportDest, ReportsWriterFailuresUntilCancelled)
{
    struct Case {
        const char* name;
        bool cancelFirst;
        int expectedCount;
    };
    const Case cases[] = {
        { "running", false, 1 },
        { "cancelled", true, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPTransportDest> dest = destOver(output, true);
        NSmartPtr<FailureRecorder> recorder = NMakeObject<FailureRecorder>();
        dest->addFailureListener(recorder.get(), &FailureRecorder::failed);
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        NSmartPtr<NOutputStream> channel;
        writer->channelOutputStream(1, channel);
        NLogCapture log;
        output->setFailure(kNResultSocketResetByPeer);
        if (c.cancelFirst)
            dest->cancel();
        NResult written = channel->write("x", 1);
        (void)written; // refused once cancelled
        ASSERT_EQ(dest->sendRawMessage(62, nullptr, 0).m_code, c.cancelFirst ? kNResultCancelled : 0);
        EXPECT_EQ(waitUntil([&] { return recorder->m_count.load() > 0; }, c.cancelFirst ? 0.1 : 10.0),
            c.expectedCount > 0);
        EXPECT_EQ(recorder->m_count.load(), c.expectedCount);
        if (c.expectedCount) {
            EXPECT_EQ(recorder->m_last.load(), kNResultSocketResetByPeer);
            EXPECT_TRUE(log.contains("mcwriter fail -106"));
        }
        dest->cancel();
        dest->removeFailureListeners(recorder.get());
    }
}

TEST(QVPTransportDest, DrainsIntoTheOldStreamBeforeReplacingIt)
{
    NSmartPtr<RecordingOutputStream> first = NMakeObject<RecordingOutputStream>();
    NSmartPtr<RecordingOutputStream> second = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest;
    QVPTransportDest::create(dest);
    dest->setOutputStream(first, false);
    ASSERT_EQ(dest->sendRawMessage(7, "\x00\x00\x00\x00\x00", 5).m_code, 0);
    dest->setOutputStream(second, false);
    ASSERT_EQ(dest->sendRawMessage(62, nullptr, 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return second->allBytes().size() == 4; }));
    EXPECT_EQ(hex(first->allBytes()), "07 00 05 00 00 00 00 00 00");
    EXPECT_EQ(hex(second->allBytes()), "3e 00 00 00");
    // The replaced stream stays open for its owner.
    EXPECT_FALSE(first->isClosed());
    dest->cancel();
    EXPECT_TRUE(second->isClosed());
}

// The stream handed to another owner (an in-place relay): what was written
// before leaves first (a channel's bytes too), the last message last, and
// nothing after it; the stream stays open. The channel's bytes are written
// after the channel-0 message: written before it, the writer may already
// hold them in a packet under way when the message comes, and either may
// leave first.
TEST(QVPTransportDest, TheLastMessageLeavesLastAndNothingAfterIt)
{
    for (bool multichannel : { false, true }) {
        SCOPED_TRACE(multichannel ? "packets" : "raw");
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPTransportDest> dest = destOver(output, multichannel);
        // The peer reads nothing yet: everything waits in the destination.
        output->setOpen(false);
        ASSERT_EQ(dest->sendRawMessage(62, nullptr, 0).m_code, 0);
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        NSmartPtr<NOutputStream> channel;
        if (writer) {
            writer->channelOutputStream(1, channel);
            ASSERT_EQ(channel->write("abc", 3).m_code, 0);
        }
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            output->setOpen(true);
        });
        EXPECT_EQ(dest->sendLastMessage(3, nullptr, 10.0).m_code, 0);
        reader.join();
        std::string all = hex(output->allBytes());
        if (multichannel)
            EXPECT_EQ(all, "00 00 08 3e 00 00 00 00 02 06 61 62 63 00 00 08 03 00 00 00");
        else
            EXPECT_EQ(all, "3e 00 00 00 03 00 00 00");
        // Nothing more: messages, control packets and channel bytes stay out.
        EXPECT_EQ(dest->sendRawMessage(62, nullptr, 0).m_code, kNResultCancelled);
        dest->sendInjectSAS();
        if (channel)
            (void)channel->write("x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(hex(output->allBytes()), all);
        EXPECT_FALSE(output->isClosed());
        dest->cancel();
    }
}

// A peer that takes nothing: the last message cannot be the last thing on
// the stream within the time given, which is said, and nothing is handed
// over (the owner then cancels).
TEST(QVPTransportDest, ALastMessageThePeerDoesNotTakeIsRefused)
{
    for (bool multichannel : { false, true }) {
        SCOPED_TRACE(multichannel ? "packets" : "raw");
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPTransportDest> dest = destOver(output, multichannel);
        output->setOpen(false);
        ASSERT_EQ(dest->sendRawMessage(62, nullptr, 0).m_code, 0);
        int64_t start = NTime::now();
        EXPECT_EQ(dest->sendLastMessage(3, nullptr, 0.2).m_code, kNResultSocketInProgress);
        EXPECT_LT(NTime::now() - start, 5000000);
        // Nothing is queued behind the last message meanwhile.
        EXPECT_EQ(dest->sendRawMessage(61, nullptr, 0).m_code, kNResultCancelled);
        dest->cancel();
    }
}

TEST(QVPTransportDest, RefusesABodyTheFramingCannotCarry)
{
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest = destOver(output, false);
    std::vector<uint8_t> body(70000, 1);
    EXPECT_EQ(dest->sendRawMessage(43, body.data(), body.size()).m_code, kNResultOverflow);
    dest->setVarintFraming();
    ASSERT_EQ(dest->sendRawMessage(43, body.data(), body.size()).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return output->allBytes().size() == 3 + 1 + 70000; }));
    // L = 70001 (three varint bytes), the code 43 (one byte).
    std::vector<uint8_t> bytes = output->allBytes();
    EXPECT_EQ(hex(bytes.data(), 4), "e2 c5 08 56");
    dest->cancel();
}
