#include "transport/QVPTransportSrc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/MMultichannelSource.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPReceiver.h"
#include "transport/NUDPRecvQueue.h"
#include "transport/QVPTransportDest.h"
#include "tests/support/NTestRealServers.h"

using transporttest::bytesOf;
using transporttest::EventRecorder;
using transporttest::fromHex;
using transporttest::hex;
using transporttest::RecordingOutputStream;
using transporttest::sendAll;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::StubSocket;
using transporttest::waitUntil;

namespace {

// A property list holding {"k": "v"}, as hex.
std::string dictionaryHex()
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    NSmartPtr<NString> key;
    NSmartPtr<NString> value;
    NString::withCString("k", key);
    NString::withCString("v", value);
    dictionary->setObjectForKey(value, key);
    NSmartPtr<NMutableData> data;
    NPropertyList::binaryData(dictionary, data);
    return hex(data->bytes(), size_t(data->length()));
}

std::string varintHex(int64_t value)
{
    uint64_t u = NZigZagEncode(value);
    std::vector<uint8_t> bytes;
    while (u > 127) {
        bytes.push_back(uint8_t((u & 127) | 128));
        u >>= 7;
    }
    bytes.push_back(uint8_t(u));
    return hex(bytes);
}

// A control packet around a payload given as hex.
std::string controlHex(uint8_t type, const std::string& payloadHex)
{
    size_t length = fromHex(payloadHex).size();
    return hex(&type, 1) + " 00 " + varintHex(int64_t(length)) + " " + payloadHex;
}

// A source with its destination in multichannel mode (over a recording
// stream), a recorder on every list and handlers for channels 1 and 5.
struct SourceRig {
    SourceRig()
    {
        output = NMakeObject<RecordingOutputStream>();
        QVPTransportDest::create(dest);
        dest->setOutputStream(output, true);
        dest->enableMultichannel();
        QVPTransportSrc::create(dest, source);
        recorder = NMakeObject<EventRecorder>();
        recorder->listenTo(source.get());
        source->addChannelHandler(1, recorder.get(), nullptr);
        source->addChannelHandler(5, recorder.get(), nullptr);
    }
    ~SourceRig()
    {
        source->cancel();
        dest->cancel();
        NSmartPtr<QVPMultichannelWriter> writer;
        dest->writerForTesting(writer);
        if (writer)
            writer->waitUntilStopped();
    }
    NResult feed(const std::string& bytesHex)
    {
        std::vector<uint8_t> bytes = fromHex(bytesHex);
        return source->processInput(bytes.data(), bytes.size());
    }

    NSmartPtr<RecordingOutputStream> output;
    NSmartPtr<QVPTransportDest> dest;
    NSmartPtr<QVPTransportSrc> source;
    NSmartPtr<EventRecorder> recorder;
};


TEST(QVPTransportSrc, DispatchesEveryPacketType)
{
    const std::string plist = dictionaryHex();
    const std::string plistLength = varintHex(int64_t(fromHex(plist).size()));
    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        std::string events;
    };
    const Case cases[] = {
        { "data on channel 1", "00 02 0a 68 65 6c 6c 6f", 0, "data 1 5" },
        { "data on a channel without handler", "00 06 02 41", 0, "" },
        { "unknown type skipped whole", "32 00 06 aa bb cc 00 02 02 41", 0, "data 1 1" },
        { "unknown type above the recorded ones", "c8 00 00 02 aa 00 02 02 42", 0, "data 1 1" },
        { "channel-zero message", "00 00 0a 3e 00 01 00 41", 0, "message 62 [41]" },
        { "net info request", "03 00 06 80 89 7a", 0, "netInfoRequest 1000000" },
        { "ask-auth request with a dictionary", controlHex(5, "04 " + plistLength + " " + plist), 0,
            "askAuthRequest 2 dict(1,v)" },
        { "ask-auth request without dictionary", controlHex(5, "04 00"), 0, "askAuthRequest 2 none" },
        { "ask-auth request with no property list", controlHex(5, "04 06 01 02 03"), 0, "askAuthRequest 2 none" },
        { "ask-auth request cut short", controlHex(5, "04 0a 00"), kNResultInsufficientData, "" },
        { "ask-auth response", "06 00 02 01", 0, "askAuthResponse -1" },
        { "channel priority", "07 00 04 06 09", 0, "channelPriority 3 9" },
        { "channel priority without its byte", "07 00 02 06", kNResultInsufficientData, "" },
        { "inject SAS", "08 00 00", 0, "injectSAS" },
        { "curtain on", "09 00 02 01", 0, "curtainMode on none" },
        { "curtain off with a message", "09 00 06 00 02 78", 0, "curtainMode off x" },
        { "curtain without payload", "09 00 00", kNResultInsufficientData, "" },
        { "curtain message cut short", "09 00 06 01 0a 41", kNResultInsufficientData, "" },
        { "curtain status of one byte", "0a 00 02 01", kNResultInsufficientData, "" },
        { "curtain status of two bytes", "0a 00 04 01 00", 0, "curtainModeStatus 1 0 0" },
        { "curtain status with a value", "0a 00 06 00 01 0e", 0, "curtainModeStatus 0 1 7" },
        { "query curtain status", "0b 00 00", 0, "queryCurtainModeStatus" },
        { "peer info", controlHex(12, plist), 0, "peerInfo dict(1,v)" },
        { "peer info that is no dictionary", "0c 00 04 01 02", 0, "" },
        { "file server stats", "0d 00 06 0a d8 04", 0, "fileServerStats 5 300" },
        { "file server stats below zero", "0d 00 04 01 02", kNResultOverflow, "" },
        { "ack request without interval", "01 00 00", kNResultInsufficientData, "" },
        { "recorded data", "80 02 d0 0f 04 ab cd", 0, "data 1 2" },
        { "recorded channel open", "81 00 00 0a 02 06 41 42 43", 0, "recordedOpen 1 ABC" },
        { "recorded channel open with a name cut short", "81 00 00 06 02 0a 41", kNResultInsufficientData, "" },
        { "recorded channel close", "82 00 00 02 04", 0, "recordedClose 2" },
        { "recorded marker", "83 00 00 00", 0, "recordedMarker" },
        { "payload above 1 MiB", "00 02 82 80 80 01", kNResultOverflow, "" },
        { "channel varint of eleven bytes", "00 ff ff ff ff ff ff ff ff ff ff 01", kNResultFail, "" },
        // A bad packet ends the parsing: what follows is not dispatched.
        { "nothing after a bad packet", "07 00 02 06 08 00 00", kNResultInsufficientData, "" },
        { "packets before a bad one stay dispatched", "08 00 00 07 00 02 06", kNResultInsufficientData,
            "injectSAS" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceRig rig;
        EXPECT_EQ(rig.feed(c.bytes).m_code, c.result);
        EXPECT_EQ(rig.recorder->joined(), c.events);
    }
}

TEST(QVPTransportSrc, DispatchesAPacketOnlyOnceItIsComplete)
{
    SourceRig rig;
    std::vector<uint8_t> bytes = fromHex("00 02 0a 68 65 6c 6c 6f 08 00 00");
    for (size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(rig.source->processInput(&bytes[i], 1).m_code, 0);
        if (i < 7) {
            EXPECT_EQ(rig.recorder->joined(), "") << "after byte " << i;
        }
        if (i == 7) {
            EXPECT_EQ(rig.recorder->joined(), "data 1 5");
        }
    }
    EXPECT_EQ(rig.recorder->joined(), "data 1 5; injectSAS");
    std::vector<uint8_t> data = rig.recorder->channel(1);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
}

TEST(QVPTransportSrc, DeliversAChannelZeroMessageSplitOverPacketsOnce)
{
    SourceRig rig;
    // Legacy message 40 with body "abcdef", cut after 3 and after 7 bytes,
    // then a second message in the same packet as its last piece.
    EXPECT_EQ(rig.feed("00 00 06 28 00 06").m_code, 0);
    EXPECT_EQ(rig.feed("00 00 08 00 61 62 63").m_code, 0);
    EXPECT_EQ(rig.recorder->joined(), "");
    EXPECT_EQ(rig.feed("00 00 0e 64 65 66 3e 00 00 00").m_code, 0);
    EXPECT_EQ(rig.recorder->joined(), "message 40 [61 62 63 64 65 66]; message 62 []");
}

TEST(QVPTransportSrc, ReadsTheFramingAgainForEveryMessage)
{
    SourceRig rig;
    // The first message's listener switches to the varint framing; the
    // second message, in the same packet, is read in it.
    rig.recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>&) {
        if (type == 1)
            rig.source->setVarintFraming();
    };
    EXPECT_EQ(rig.feed("00 00 0c 01 00 00 00 02 7a").m_code, 0);
    EXPECT_EQ(rig.recorder->joined(), "message 1 []; message 61 []");
    // A varint message above 16 MiB is refused from its length alone.
    EXPECT_EQ(rig.feed("00 00 08 82 80 80 10").m_code, kNResultOverflow);
    rig.recorder->m_onMessage = nullptr;
}

TEST(QVPTransportSrc, GivesChannelDataToTheFirstHandler)
{
    SourceRig rig;
    NSmartPtr<EventRecorder> first = NMakeObject<EventRecorder>();
    NSmartPtr<EventRecorder> second = NMakeObject<EventRecorder>();
    rig.source->addChannelHandler(7, first.get(), nullptr);
    rig.source->addChannelHandler(7, second.get(), nullptr);
    NSmartPtr<QVPTransportChannelInfo> entry;
    rig.source->channelHandler(7, entry);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->m_handler.get(), static_cast<MQVPTransportCallback*>(first.get()));

    EXPECT_EQ(rig.feed("00 0e 02 41").m_code, 0);
    EXPECT_EQ(first->channelBytes(7), 1u);
    EXPECT_EQ(second->channelBytes(7), 0u);

    rig.source->removeChannelHandler(first.get());
    EXPECT_EQ(rig.feed("00 0e 02 42").m_code, 0);
    EXPECT_EQ(first->channelBytes(7), 1u);
    EXPECT_EQ(second->channelBytes(7), 1u);

    // A handler registered for two channels loses its first entry only.
    rig.source->removeChannelHandler(rig.recorder.get());
    EXPECT_EQ(rig.feed("00 0a 02 43").m_code, 0);
    EXPECT_EQ(rig.recorder->channelBytes(5), 1u);
    NLogCapture log;
    EXPECT_EQ(rig.feed("00 02 02 44").m_code, 0);
    EXPECT_EQ(rig.recorder->channelBytes(1), 0u);
    EXPECT_TRUE(log.contains("ignoring channel data on unknown channel 1"));

    rig.source->removeChannel(7);
    rig.source->channelHandler(7, entry);
    EXPECT_FALSE(entry);
    rig.source->removeAllChannelHandlers();
    rig.source->channelHandler(5, entry);
    EXPECT_FALSE(entry);
}

TEST(QVPTransportSrc, PassesAcknowledgementsAndNetworkInformationOn)
{
    SourceRig rig;
    NSmartPtr<QVPMultichannelWriter> writer;
    rig.dest->writerForTesting(writer);
    rig.dest->sendAckRequest(500000);
    NSmartPtr<NOutputStream> channel;
    writer->channelOutputStream(1, channel);
    ASSERT_EQ(channel->write("abcd", 4).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return writer->sentLogCountForTesting() == 1; }));

    // An acknowledgement of 11 bytes changes nothing.
    EXPECT_EQ(rig.feed("02 00 16 04 00 00 00 0a 00 00 00 0a 00 00").m_code, 0);
    EXPECT_EQ(writer->sentLogCountForTesting(), 1u);
    // With 12 it matches the packet sent.
    EXPECT_EQ(rig.feed("02 00 18 04 00 00 00 0a 00 00 00 0a 00 00 00").m_code, 0);
    EXPECT_EQ(writer->sentLogCountForTesting(), 0u);

    // Network information reaches the rate proxy.
    EXPECT_EQ(rig.feed(controlHex(4, varintHex(20000) + " " + varintHex(300000) + " " + varintHex(64))).m_code, 0);
    NSmartPtr<MNetworkRateInfo> rate;
    rig.dest->networkRateInfo(rate);
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->rateInfo().rtt, 20000);
    EXPECT_EQ(rate->rateInfo().rate, 300000u);
    EXPECT_EQ(rate->rateInfo().buffered, 64u);
    EXPECT_EQ(rig.feed("04 00 04 02 02").m_code, kNResultInsufficientData);

    NLogCapture log;
    EXPECT_EQ(rig.feed("01 00 06 c0 84 3d 01 00 02 01").m_code, 0);
    EXPECT_TRUE(log.contains("ack request - every 500 ms"));
    EXPECT_TRUE(log.contains("ack request - no acking"));
}

TEST(QVPTransportSrc, StopsAtTheRecordingsEnd)
{
    SourceRig rig;
    NResult result { 1 };
    std::thread reader([&] { result = rig.feed("84 00 0a 00 08 00 00"); });
    ASSERT_TRUE(waitUntil([&] { return rig.recorder->count("recordedEnd") == 1; }));
    EXPECT_TRUE(rig.source->isPaused());
    NLogCapture log;
    rig.source->resume();
    EXPECT_TRUE(log.contains("transport in 0 state, not resuming"));
    EXPECT_TRUE(rig.source->isPaused());
    // The packet after the end waits; cancelling ends the wait.
    EXPECT_EQ(rig.recorder->count("injectSAS"), 0u);
    rig.source->cancel();
    reader.join();
    EXPECT_EQ(result.m_code, kNResultCancelled);
    EXPECT_EQ(rig.recorder->count("injectSAS"), 0u);
}

TEST(QVPTransportSrc, ReadsWhatAnIndependentEncoderWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    // The packets, framing and varints written from their description alone.
    const char* program = R"PY(
import sys
def vz(v):
    u = ((v << 1) ^ (v >> 63)) & ((1 << 64) - 1)
    out = bytearray()
    while u > 127:
        out.append((u & 127) | 128)
        u >>= 7
    out.append(u)
    return bytes(out)
def packet(t, ch, payload):
    return bytes([t]) + vz(ch) + vz(len(payload)) + payload
def message(code, body):
    inner = vz(code) + body
    return vz(len(inner)) + inner
zero = message(40, b'client') + message(62, b'') + message(101, bytes(range(200)))
out = bytearray()
cuts = [0, 1, 5, 150, len(zero)]
for a, b in zip(cuts, cuts[1:]):
    out += packet(0, 0, zero[a:b])
one = bytes((i * 3) & 255 for i in range(70000))
for i in range(0, len(one), 4096):
    out += packet(0, 1, one[i:i + 4096])
    if i == 8192:
        out += packet(7, 0, vz(5) + bytes([9]))
out += packet(0, 5, b'five' * 1000)
out += packet(99, 0, b'xyz')
out += packet(9, 0, b'\x01' + vz(5) + b'hello')
sys.stdout.write(out.hex())
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output));
    std::vector<uint8_t> stream = NOracle::fromHex(output);
    ASSERT_GT(stream.size(), 70000u);

    SourceRig rig;
    rig.source->setVarintFraming();
    // Fed in pieces of every size from 1 to 9000 bytes.
    std::mt19937 random(11);
    size_t position = 0;
    while (position < stream.size()) {
        size_t piece = std::min<size_t>(stream.size() - position, 1 + random() % 9000);
        ASSERT_EQ(rig.source->processInput(stream.data() + position, piece).m_code, 0);
        position += piece;
    }
    std::vector<std::string> messages;
    for (const std::string& event : rig.recorder->events()) {
        if (event.compare(0, 5, "data ") != 0)
            messages.push_back(event);
    }
    std::vector<uint8_t> counting(200);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = uint8_t(i);
    std::string body = hex(counting);
    std::vector<std::string> expected = {
        "message 40 [63 6c 69 65 6e 74]",
        "message 62 []",
        "message 101 [" + body + "]",
        "channelPriority 5 9",
        "curtainMode on hello",
    };
    EXPECT_EQ(messages, expected);
    std::vector<uint8_t> one = rig.recorder->channel(1);
    ASSERT_EQ(one.size(), 70000u);
    bool same = true;
    for (size_t i = 0; i < one.size(); ++i)
        same = same && one[i] == uint8_t(i * 3);
    EXPECT_TRUE(same);
    EXPECT_EQ(rig.recorder->channelBytes(5), 4000u);
}

// The reader thread over one end of a socketpair; the test writes the other.
class QVPTransportSrcThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(socketPair(m_near, m_far));
        QVPTransportSrc::create(nullptr, m_source);
        m_source->setInputStream(m_near.input);
        m_recorder = NMakeObject<EventRecorder>();
        m_recorder->listenTo(m_source.get());
        m_source->addChannelHandler(1, m_recorder.get(), nullptr);
    }
    void TearDown() override
    {
        m_source->cancel();
        m_source->waitUntilStopped();
        m_recorder->m_onMessage = nullptr;
        m_far.socket->close();
        m_near.socket->close();
    }
    void send(const std::string& bytesHex) { ASSERT_TRUE(sendAll(m_far.socket, fromHex(bytesHex))); }

    StreamPair m_near;
    StreamPair m_far;
    NSmartPtr<QVPTransportSrc> m_source;
    NSmartPtr<EventRecorder> m_recorder;
};

TEST_F(QVPTransportSrcThreadTest, ReadsLegacyThenVarintMessages)
{
    m_recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>&) {
        if (type == 0)
            m_source->setVarintFraming();
    };
    m_source->start();
    // The hello arrives in two pieces.
    send("00 00 0f 00 51 56 50 30 30");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send("31 2e 30 30 34 2e 30 30 30 00");
    send("04 68 02 02 7a");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 3; }));
    EXPECT_EQ(m_recorder->joined(),
        "message 0 [51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00]; message 52 [02]; message 61 []");
}

TEST_F(QVPTransportSrcThreadTest, KeepsItsPlaceAcrossTimeouts)
{
    // A step that times out inside a message keeps what it read.
    m_source->setStepTimeoutForTesting(0.02);
    m_source->start();
    send("3e 00");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send("02 00 41");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send("42");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 1; }));
    EXPECT_EQ(m_recorder->joined(), "message 62 [41 42]");
}

TEST_F(QVPTransportSrcThreadTest, FailsOnAVarintThatDoesNotEnd)
{
    m_source->setVarintFraming();
    NLogCapture log;
    m_source->start();
    send("ff ff ff ff ff ff ff ff ff ff");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("failure") == 1; }));
    EXPECT_EQ(m_recorder->joined(), "failure -1");
    EXPECT_TRUE(log.contains("bad varint"));
}

TEST_F(QVPTransportSrcThreadTest, RefusesAHugeRawMessageBeforeReadingIt)
{
    m_source->setVarintFraming();
    m_source->start();
    send("82 80 80 10");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("failure") == 1; }));
    EXPECT_EQ(m_recorder->joined(), "failure -4");
}

TEST_F(QVPTransportSrcThreadTest, ReportsTheEndOfTheStreamOnce)
{
    struct Case {
        const char* name;
        bool multichannel;
    };
    const Case cases[] = { { "raw", false }, { "multichannel", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.multichannel)
            m_source->enableMultichannel();
        m_source->start();
        send(c.multichannel ? "08 00 00 00 02" : "3e 00 00 00 3e");
        m_far.socket->close();
        ASSERT_TRUE(waitUntil([&] { return m_recorder->count("failure") == 1; }));
        EXPECT_FALSE(waitUntil([&] { return m_recorder->count("failure") > 1; }, 0.1));
        EXPECT_EQ(m_recorder->joined(), std::string(c.multichannel ? "injectSAS" : "message 62 []") + "; failure -103");
    }
}

TEST_F(QVPTransportSrcThreadTest, EndsWithoutReportOnCancel)
{
    m_source->start();
    send("3e 00 00 00");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 1; }));
    // The reader waits on the stream; cancelling closes it.
    m_source->cancel();
    EXPECT_TRUE(m_near.input->isClosed());
    EXPECT_EQ(m_source->state(), QVPTransportSrc::Cancelled);
    EXPECT_FALSE(waitUntil([&] { return m_recorder->count("failure") > 0; }, 0.1));
    EXPECT_EQ(m_recorder->joined(), "message 62 []");
}

TEST_F(QVPTransportSrcThreadTest, LeavesADroppedStreamToItsNextOwner)
{
    m_source->start();
    send("3e 00 00 00");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 1; }));
    m_source->dropStream();
    // What arrives next is neither read nor reported by the source.
    send("3d 00 01 00 41");
    m_near.input->setTimeout(5.0);
    uint8_t buffer[5];
    uint64_t got = 0;
    ASSERT_EQ(m_near.input->readFully(buffer, 5, &got).m_code, 0);
    EXPECT_EQ(hex(buffer, 5), "3d 00 01 00 41");
    EXPECT_FALSE(m_near.input->isClosed());
    EXPECT_FALSE(waitUntil([&] { return m_recorder->count("failure") > 0; }, 0.1));
    EXPECT_EQ(m_recorder->joined(), "message 62 []");
}

TEST_F(QVPTransportSrcThreadTest, CanBeCancelledFromItsOwnListener)
{
    // The listener stops the source on the reader thread, and waiting for
    // the reader there returns at once.
    m_recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>&) {
        if (type == 1) {
            m_source->cancel();
            m_source->waitUntilStopped();
        }
    };
    m_source->start();
    send("01 00 00 00 02 00 00 00");
    ASSERT_TRUE(waitUntil([&] { return m_source->state() == QVPTransportSrc::Cancelled; }));
    m_source->waitUntilStopped();
    EXPECT_EQ(m_recorder->joined(), "message 1 []");
}

TEST_F(QVPTransportSrcThreadTest, PausesBetweenMessages)
{
    m_recorder->m_onMessage = [&](int32_t type, const std::vector<uint8_t>&) {
        if (type == 1)
            m_source->pause();
    };
    m_source->start();
    send("01 00 00 00 02 00 00 00");
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 1; }));
    // The message is recorded before its listener pauses the source.
    EXPECT_TRUE(waitUntil([&] { return m_source->isPaused(); }));
    EXPECT_FALSE(waitUntil([&] { return m_recorder->count("message") > 1; }, 0.1));
    m_source->resume();
    ASSERT_TRUE(waitUntil([&] { return m_recorder->count("message") == 2; }));
    EXPECT_FALSE(m_source->isPaused());
    NLogCapture log;
    m_source->resume();
    EXPECT_TRUE(log.contains("transport in 1 state, not resuming"));
}

// A socket with channels of its own, fed by the test: chunks of channel data,
// and messages beside the channels, which make the socket readable while no
// channel data waits, until they are read.
class ChannelSourceSocket : public StubSocket, public MMultichannelSource {
    N_CLASS(ChannelSourceSocket, StubSocket, MMultichannelSource)
public:
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }

    NResult readChannelData(int64_t* channel, void* buffer, uint64_t size, uint64_t* count) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_chunks.empty())
            return NResult { kNResultSocketEmpty };
        std::pair<int64_t, std::vector<uint8_t>> chunk = m_chunks.front();
        m_chunks.erase(m_chunks.begin());
        *channel = chunk.first;
        *count = std::min<uint64_t>(size, chunk.second.size());
        std::memcpy(buffer, chunk.second.data(), size_t(*count));
        return NResult { kNResultOK };
    }
    NResult readMessage(int32_t* tag, int32_t* reserved, NSmartPtr<NData>& out) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        out = nullptr;
        if (reserved)
            *reserved = 0;
        if (!m_messagesWaiting)
            return NResult { kNResultSocketEmpty };
        --m_messagesWaiting;
        *tag = 3;
        NData::withBytes("note", 4, out);
        return NResult { kNResultOK };
    }

    // Readable: a chunk or a message waits. -103 once closed.
    NResult readiness()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_closed)
            return NResult { kNResultEOF };
        return NResult { m_chunks.empty() && !m_messagesWaiting ? kNResultSocketEmpty : kNResultOK };
    }
    void add(int64_t channel, const std::string& bytesHex)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_chunks.emplace_back(channel, fromHex(bytesHex));
    }
    void addMessages(int count)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messagesWaiting += count;
    }
    int messagesWaiting()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messagesWaiting;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> m_chunks;
    int m_messagesWaiting = 0;
    bool m_closed = false;
};

// The input stream of such a socket.
class ChannelSourceStream : public NInputStream, public MStreamSocketInfo {
    N_CLASS(ChannelSourceStream, NInputStream, MStreamSocketInfo)
public:
    explicit ChannelSourceStream(ChannelSourceSocket* socket)
        : m_channels(socket)
    {
    }
    NResult wait(double seconds) override
    {
        transporttest::Clock::time_point start = transporttest::Clock::now();
        for (;;) {
            NResult ready = m_channels->readiness();
            if (ready.m_code != kNResultSocketEmpty || isClosed())
                return isClosed() ? NResult { kNResultCancelled } : ready;
            if (std::chrono::duration<double>(transporttest::Clock::now() - start).count() > seconds)
                return ready;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    NResult read(void*, uint64_t, uint64_t*) override { return NResult { kNResultNotImplemented }; }
    void socket(NSmartPtr<NSocket>& out) override { out = m_channels.get(); }

    NSmartPtr<ChannelSourceSocket> m_channels;
};

// Acknowledgement requests of a microsecond and of a millisecond, with
// nothing else arriving: the interval is raised to 10 ms, and the reader's
// wait until the next acknowledgement never rounds down to a poll that
// returns at once. Over half a second it writes about 50 acknowledgements
// and turns about as often, instead of spinning (tens of thousands).
TEST(QVPTransportSrc, KeepsAFloorUnderTheAcknowledgementInterval)
{
    StreamPair near;
    StreamPair far;
    ASSERT_TRUE(socketPair(near, far));
    NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
    NSmartPtr<QVPTransportDest> dest;
    QVPTransportDest::create(dest);
    dest->setOutputStream(output, false);
    dest->enableMultichannel();
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(dest, source);
    source->setInputStream(near.input);
    source->enableMultichannel();
    source->start();
    NLogCapture log;
    for (int64_t interval : { int64_t(1), int64_t(1000) }) {
        SCOPED_TRACE(interval);
        ASSERT_TRUE(sendAll(far.socket, fromHex(controlHex(1, varintHex(interval)))));
        ASSERT_TRUE(waitUntil([&] { return output->writes().size() >= 2; }));
        size_t writes = output->writes().size();
        uint64_t steps = source->readerStepsForTesting();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t acknowledgements = output->writes().size() - writes;
        uint64_t turns = source->readerStepsForTesting() - steps;
        std::printf("interval %lld us: %zu acknowledgements and %llu turns in %.2f s\n", (long long)interval,
            acknowledgements, (unsigned long long)turns, seconds);
        // One per 10 ms, with room for a busy machine's late wake-ups.
        EXPECT_LE(double(acknowledgements), seconds * 100 * 1.5 + 2);
        EXPECT_GE(acknowledgements, 5u);
        EXPECT_LE(double(turns), seconds * 100 * 3 + 5);
        for (const std::vector<uint8_t>& write : output->writes())
            EXPECT_EQ(hex(write).substr(0, 8), "02 00 18");
    }
    EXPECT_TRUE(log.contains("acknowledgement interval of 1 us raised to 10000 us"));
    source->cancel();
    dest->cancel();
    source->waitUntilStopped();
    NSmartPtr<QVPMultichannelWriter> writer;
    dest->writerForTesting(writer);
    if (writer)
        writer->waitUntilStopped();
}

TEST(QVPTransportSrc, ReadsTheSocketsOwnChannels)
{
    NSmartPtr<ChannelSourceSocket> socket = NMakeObject<ChannelSourceSocket>();
    NSmartPtr<ChannelSourceStream> stream = NMakeObject<ChannelSourceStream>(socket.get());
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    NSmartPtr<EventRecorder> recorder = NMakeObject<EventRecorder>();
    recorder->listenTo(source.get());
    source->addChannelHandler(4, recorder.get(), nullptr);
    source->setInputStream(stream);
    source->setVarintFraming();
    source->enableMultichannel();
    source->start();

    // Readable with only messages waiting, which nothing here takes: they are
    // read and dropped (logged once), which is no failure, and the reader
    // then waits instead of turning again at once.
    NLogCapture log;
    socket->addMessages(3);
    ASSERT_TRUE(waitUntil([&] { return socket->messagesWaiting() == 0; }));
    uint64_t steps = source->readerStepsForTesting();
    EXPECT_FALSE(waitUntil([&] { return source->readerStepsForTesting() > steps + 5; }, 0.2));
    const std::string& logged = log.text();
    size_t first = logged.find("dropping messages beside the channels");
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find("dropping messages beside the channels", first + 1), std::string::npos) << "logged once";
    EXPECT_NE(logged.find("(the first: tag 3, 4 bytes)"), std::string::npos) << logged;
    // Channel 0 carries framed messages, cut anywhere; the others go to
    // their handlers.
    socket->add(0, "04 68");
    socket->add(4, "61 62 63");
    socket->add(0, "02");
    ASSERT_TRUE(waitUntil([&] { return recorder->count("message") == 1; }));
    EXPECT_EQ(recorder->joined(), "data 4 3; message 52 [02]");
    EXPECT_EQ(source->state(), QVPTransportSrc::Running);
    socket->close();
    ASSERT_TRUE(waitUntil([&] { return recorder->count("failure") == 1; }));
    EXPECT_EQ(recorder->count("failure -103"), 1u);
    source->cancel();
    source->waitUntilStopped();
}

// Over a reliable UDP connection, a message nobody reads (the host reads none)
// is read and dropped: the reader then waits instead of finding the socket
// readable with no channel data and turning again at once; and the receive
// queue's head passes the message, so the data behind it is freed as it is
// read and keeps coming past the half of the sequence space (32,767 packets)
// where the queue would otherwise take it for stale.
TEST(QVPTransportSrc, ReadsAndDropsReliableUDPMessagesNobodyReads)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server);
    NSmartPtr<NUDPReceiver> receiver;
    pair.server->receiverForTesting(receiver);
    NSmartPtr<NUDPRecvQueue> queue;
    pair.server->recvQueueForTesting(queue);
    NSmartPtr<NSocketEndpoint> peer;
    pair.server->remoteEndpoint(peer);
    ASSERT_TRUE(receiver && queue && peer);

    NSmartPtr<NSocketInputStream> input;
    NSocketInputStream::create(pair.server.get(), input);
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    NSmartPtr<EventRecorder> channel = NMakeObject<EventRecorder>();
    source->addChannelHandler(1, channel.get(), nullptr);
    source->setInputStream(input);
    source->setVarintFraming();
    source->enableMultichannel();
    source->start();

    // The peer's packets as its receiver thread hands them over.
    auto arrive = [&](const NUDPPacket& packet) {
        uint8_t wire[NUDPPacket::kWriteBufferSize];
        uint64_t length = 0;
        ASSERT_EQ(packet.write(wire, &length).m_code, 0);
        receiver->handleDatagram(wire, length, peer);
    };
    NLogCapture log;
    NUDPPacket message = NUDPPacket::make(NUDP_MessageWhole);
    message.sequence = 1;
    message.transmission = 1;
    message.tag = 7;
    std::memcpy(message.payload, "unread", 6);
    message.payloadLength = 6;
    arrive(message);
    ASSERT_TRUE(waitUntil([&] { return queue->queuedRecords() == 0; })) << "the message was not taken";
    uint64_t steps = source->readerStepsForTesting();
    EXPECT_FALSE(waitUntil([&] { return source->readerStepsForTesting() > steps + 5; }, 0.2))
        << "the reader turns without anything to read";

    constexpr uint64_t kPackets = 40000;
    constexpr uint64_t kRound = 100;
    constexpr uint32_t kPayload = 100;
    std::vector<uint8_t> expected;
    uint64_t mostRecords = 0;
    for (uint64_t sent = 0; sent < kPackets;) {
        for (uint64_t i = 0; i < kRound; ++i, ++sent) {
            NUDPPacket data = NUDPPacket::make(NUDP_Data);
            data.sequence = uint16_t(2 + sent);
            data.transmission = uint16_t(2 + sent);
            data.channel = 1;
            for (uint32_t k = 0; k < kPayload; ++k)
                data.payload[k] = uint8_t(sent * 7 + k);
            data.payloadLength = kPayload;
            expected.insert(expected.end(), data.payload, data.payload + kPayload);
            arrive(data);
        }
        mostRecords = std::max<uint64_t>(mostRecords, queue->queuedRecords());
        ASSERT_TRUE(waitUntil([&] { return channel->channelBytes(1) == expected.size(); }))
            << channel->channelBytes(1) << " of " << expected.size() << " bytes delivered";
    }
    EXPECT_TRUE(channel->channel(1) == expected);
    EXPECT_LE(mostRecords, kRound) << "records behind the message are kept";
    EXPECT_TRUE(waitUntil([&] { return queue->queuedRecords() == 0; }));
    EXPECT_EQ(queue->nextExpected(), uint16_t(2 + kPackets));
    // A turn per read and per wake-up (at most one per packet that arrived),
    // nowhere near a busy loop's millions.
    EXPECT_LT(source->readerStepsForTesting(), 2 * kPackets + 1000) << "the reader spins";
    steps = source->readerStepsForTesting();
    EXPECT_FALSE(waitUntil([&] { return source->readerStepsForTesting() > steps + 5; }, 0.2));
    source->cancel();
    source->waitUntilStopped();
    pair.client->close();
    pair.server->close();
    pair.listener->close();
    const std::string& logged = log.text();
    EXPECT_NE(logged.find("dropping messages beside the channels, which nothing reads (the first: tag 7, 6 bytes)"),
        std::string::npos);
}

} // namespace

namespace {

// Takes the read-ahead bytes when a channel-zero message arrives, as the
// protocol server does when it layers an encrypted stream.
struct ReadAheadTaker : public NObject {
    N_CLASS(ReadAheadTaker, NObject)
public:
    void message(int32_t code, const uint8_t*, uint64_t)
    {
        codes.push_back(code);
        if (codes.size() == 1)
            source->takeUnreadInput(taken);
    }
    QVPTransportSrc* source = nullptr;
    std::vector<int32_t> codes;
    NSmartPtr<NData> taken;
};

} // namespace

// Bytes read beyond the packet of a stream switch go to the new stream and
// are never parsed in the clear; clear channel-zero bytes behind the
// switching message in its own packet are dropped.
TEST(QVPTransportSrc, HandsOverWhatItReadAheadOfASwitch)
{
    SourceRig rig;
    NSmartPtr<ReadAheadTaker> taker = NMakeObject<ReadAheadTaker>();
    taker->source = rig.source.get();
    rig.source->addChannelZeroMessageListener(taker.get(), &ReadAheadTaker::message);
    // One packet with StartEncryption (legacy framing: 06 00 01 00 01) and a
    // Ping behind it in the same packet, then a second packet with another
    // Ping.
    NLogCapture log;
    ASSERT_EQ(rig.feed("00 00 12 06 00 01 00 01 3e 00 00 00  00 00 08 3e 00 00 00").m_code, 0);
    EXPECT_EQ(taker->codes, std::vector<int32_t>({ 6 }));
    ASSERT_TRUE(taker->taken);
    EXPECT_EQ(hex(taker->taken->bytes(), size_t(taker->taken->length())), "00 00 08 3e 00 00 00");
    EXPECT_TRUE(log.contains("dropping 4 clear channel-zero bytes"));
    // Nothing left behind: the next bytes start a new packet.
    ASSERT_EQ(rig.feed("00 00 08 3d 00 00 00").m_code, 0);
    EXPECT_EQ(taker->codes, std::vector<int32_t>({ 6, 61 }));
}
