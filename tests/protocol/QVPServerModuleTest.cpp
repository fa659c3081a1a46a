// The channel modules: their framing, the shared shape of channel messages,
// and the server's channel commands, keep-alive and network information
// seen by a viewer that speaks multichannel packets.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <thread>

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/NSHA.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/QVPEchoModule.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVPMultichannelFormat.h"

using namespace qvpservertest;
using transporttest::fromHex;
using transporttest::hex;

namespace {

// A module that records what its framing hands over; a message whose first
// byte is 0xEE fails with -1.
class RecordingModule : public QVPServerModule {
    N_CLASS(RecordingModule, QVPServerModule)
public:
    bool acceptsChannel(int64_t, NData*) override { return false; }
    bool requiresRemoteControl() override { return false; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        m_messages.emplace_back(bytes, bytes + length);
        return NResult { length > 0 && bytes[0] == 0xEE ? kNResultFail : kNResultOK };
    }
    NResult start(QVPChannelParams*) override { return NResult { kNResultOK }; }
    void stop() override { }
    void useStream(NOutputStream* stream) { setChannelStream(stream); }

    void failed(QVPServerModule*, int32_t code, NString* detail, bool)
    {
        m_failures.push_back(std::to_string(code) + " " + (detail ? detail->stdString() : std::string("-")));
    }

    std::vector<std::vector<uint8_t>> m_messages;
    std::vector<std::string> m_failures;
};

NSmartPtr<RecordingModule> recordingModule()
{
    NSmartPtr<RecordingModule> module = NMakeObject<RecordingModule>();
    // Held weakly: the module must not keep itself alive.
    module->addFailureListener(NSelectorBase<QVPServerModuleFailureEvent>::createWeak(module.get(), &RecordingModule::failed));
    return module;
}

void feed(QVPServerModule* module, const std::vector<uint8_t>& bytes)
{
    NResult result = module->onChannelData(1, bytes.data(), bytes.size());
    EXPECT_EQ(result.m_code, 0);
}

std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& messages)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& message : messages)
        out = concat(concat(out, zigzag(int64_t(message.size()))), message);
    return out;
}

} // namespace

// Two messages of 3 and 5 bytes in one piece are two calls; a piece that
// ends inside the second leaves it until the rest comes.
TEST(QVPServerModule, FramesMessagesAcrossPieces)
{
    std::vector<uint8_t> first = { 1, 2, 3 };
    std::vector<uint8_t> second = { 4, 5, 6, 7, 8 };
    std::vector<uint8_t> stream = framed({ first, second });
    EXPECT_EQ(hex(stream.data(), 2), "06 01");
    EXPECT_EQ(stream[4], 0x0A);

    NSmartPtr<RecordingModule> whole = recordingModule();
    feed(whole, stream);
    EXPECT_EQ(whole->m_messages, (std::vector<std::vector<uint8_t>> { first, second }));

    NSmartPtr<RecordingModule> partial = recordingModule();
    feed(partial, std::vector<uint8_t>(stream.begin(), stream.begin() + 7));
    EXPECT_EQ(partial->m_messages.size(), 1u);
    feed(partial, std::vector<uint8_t>(stream.begin() + 7, stream.end()));
    EXPECT_EQ(partial->m_messages, (std::vector<std::vector<uint8_t>> { first, second }));

    // Cut at every byte, three messages (an empty one among them) arrive
    // once each, in order.
    std::vector<std::vector<uint8_t>> messages = { first, {}, std::vector<uint8_t>(200, 0x33) };
    std::vector<uint8_t> all = framed(messages);
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        NSmartPtr<RecordingModule> module = recordingModule();
        feed(module, std::vector<uint8_t>(all.begin(), all.begin() + long(cut)));
        feed(module, std::vector<uint8_t>(all.begin() + long(cut), all.end()));
        EXPECT_EQ(module->m_messages, messages) << "cut at " << cut;
        EXPECT_TRUE(module->m_failures.empty());
    }
}

// A message whose handling fails is reported with the handler's code and
// then skipped: the next message is handed over, and the failed one never
// again.
TEST(QVPServerModule, ReportsAndSkipsAFailedMessage)
{
    NSmartPtr<RecordingModule> module = recordingModule();
    NLogCapture log;
    feed(module, framed({ { 1 }, { 0xEE, 2 }, { 3 } }));
    feed(module, framed({ { 4 } }));
    EXPECT_EQ(module->m_messages,
        (std::vector<std::vector<uint8_t>> { { 1 }, { 0xEE, 2 }, { 3 }, { 4 } }));
    EXPECT_EQ(module->m_failures, (std::vector<std::string> { "-1 decoding message failed" }));
    EXPECT_TRUE(log.contains("decoding message failed"));
    EXPECT_FALSE(module->framingLost());
}

// A length below 0 or above 16 MiB, or a varint that never ends, loses the
// framing: one failure, and nothing of the channel is handed over after it.
TEST(QVPServerModule, LosesTheFramingOnceOnABadLength)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> prefix;
        const char* log;
    };
    const Case cases[] = {
        { "negative", zigzag(-1), "out of range" },
        { "above 16 MiB", zigzag((int64_t(16) << 20) + 1), "out of range" },
        { "endless varint", std::vector<uint8_t>(11, 0xFF), "read varint failed" },
    };
    for (const Case& c : cases) {
        NSmartPtr<RecordingModule> module = recordingModule();
        NLogCapture log;
        feed(module, concat(framed({ { 7 } }), c.prefix));
        feed(module, framed({ { 8 } }));
        EXPECT_EQ(module->m_messages, (std::vector<std::vector<uint8_t>> { { 7 } })) << c.name;
        EXPECT_EQ(module->m_failures.size(), 1u) << c.name;
        EXPECT_TRUE(module->framingLost()) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    // Exactly 16 MiB is a length the framing waits for.
    NSmartPtr<RecordingModule> waiting = recordingModule();
    feed(waiting, zigzag(int64_t(16) << 20));
    EXPECT_TRUE(waiting->m_failures.empty());
    EXPECT_FALSE(waiting->framingLost());
}

// sendMessageData writes the length prefix, then the message.
TEST(QVPServerModule, SendsTheLengthPrefixThenTheMessage)
{
    NSmartPtr<RecordingModule> module = recordingModule();
    std::vector<uint8_t> message = { 0x00, 0x24, 0x10, 0x02 };
    EXPECT_EQ(module->sendMessageData(message.data(), message.size()).m_code, kNResultFail);
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NDataOutputStream> stream;
    NDataOutputStream::withData(data, stream);
    module->useStream(stream);
    EXPECT_EQ(module->sendMessageData(message.data(), message.size()).m_code, 0);
    EXPECT_EQ(module->sendMessageData(nullptr, 0).m_code, 0);
    EXPECT_EQ(hex(data->bytes(), size_t(data->length())), "08 00 24 10 02 00");
}

namespace {

// A message of field 0 and an optional flag in field 1, the shape of the
// cursor-visibility message of the video channel.
class FlagMessage : public QVPVideoMessage {
    N_CLASS(FlagMessage, QVPVideoMessage)
public:
    FlagMessage(uint8_t type, int32_t flag)
        : m_type(type)
        , m_flag(flag)
    {
    }
    NResult encode(MDataEncoder* encoder) override
    {
        NResult result = QVPChannelMessageEncodeType(encoder, m_type);
        if (result.failed() || m_flag < 0)
            return result;
        return encoder->encodeInt8(int8_t(m_flag), 1);
    }
    NResult decode(MDataDecoder* decoder) override
    {
        if (decoder->countOfField(1) == 0)
            return NResult { kNResultOK };
        int8_t flag = 0;
        NResult result = decoder->decodeInt8(flag, 1, 0);
        if (result.ok())
            m_flag = flag;
        return result;
    }
    uint8_t m_type;
    int32_t m_flag;
};

} // namespace

// The two whole messages of the wire examples, in both directions, through
// one reused send buffer.
TEST(QVPChannelMessage, CodesTheTypeInFieldZero)
{
    QVPChannelMessageBuffer buffer(64);
    NSmartPtr<FlagMessage> show = NMakeObject<FlagMessage>(18, 1);
    ASSERT_EQ(buffer.encode(show).m_code, 0);
    EXPECT_EQ(hex(buffer.bytes(), size_t(buffer.length())), "00 24 10 02");
    EXPECT_EQ(buffer.length(), 4u);
    NSmartPtr<FlagMessage> stop = NMakeObject<FlagMessage>(5, -1);
    ASSERT_EQ(buffer.encode(stop).m_code, 0);
    EXPECT_EQ(hex(buffer.bytes(), size_t(buffer.length())), "00 0a");

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
        uint8_t type;
        int32_t flag; // after decode; -1 untouched
    };
    const Case cases[] = {
        { "field 0 only", fromHex("00 0A"), 0, 5, -1 },
        { "with field 1", fromHex("00 24 10 02"), 0, 18, 1 },
        { "fields swapped", fromHex("10 02 00 24"), 0, 18, 1 },
        { "field 1 twice: the first", fromHex("00 24 10 02 10 00"), 0, 18, 1 },
        { "unknown field skipped", fromHex("00 24 F0 01 05 10 02"), 0, 18, 1 },
        { "no field 0", fromHex("10 02"), -9, 0, -1 },
        { "field 0 a string", fromHex("04 02 41 42"), -9, 0, -1 },
        { "empty", {}, -9, 0, -1 },
        { "cut key", fromHex("80"), -1, 0, -1 },
    };
    for (const Case& c : cases) {
        NBinaryDecoder decoder;
        uint8_t type = 0;
        NResult opened = QVPChannelMessageOpen(decoder, c.bytes.data(), c.bytes.size(), type);
        EXPECT_EQ(opened.m_code, c.result) << c.name;
        if (opened.failed())
            continue;
        EXPECT_EQ(type, c.type) << c.name;
        FlagMessage message(type, -1);
        EXPECT_EQ(message.decode(&decoder).m_code, 0) << c.name;
        EXPECT_EQ(message.m_flag, c.flag) << c.name;
    }
    // A required field of another wire type fails with -9.
    std::vector<uint8_t> mistyped = fromHex("00 24 14 02 41 42");
    NBinaryDecoder decoder;
    uint8_t type = 0;
    ASSERT_EQ(QVPChannelMessageOpen(decoder, mistyped.data(), mistyped.size(), type).m_code, 0);
    int8_t flag = 0;
    EXPECT_EQ(decoder.decodeInt8(flag, 1, 0).m_code, -9);
    // The family base answers casts by name.
    EXPECT_EQ(show->castTo(QVPVideoMessage::kClassName), show.get());
    EXPECT_NE(NCast<MDataCoding>(show.get()), nullptr);
    EXPECT_EQ(show->castTo(QVPInputMessage::kClassName), nullptr);
}

TEST(QVPServer, KnowsClipboardChannelNames)
{
    struct Case {
        const char* name;
        bool clipboard;
    };
    const Case cases[] = { { "CLIPBOARD", true }, { "CLIPBOARD2", true }, { "CLIPBOAR", false }, { "clipboard", false } };
    for (const Case& c : cases) {
        NSmartPtr<NData> name;
        NData::withBytes(c.name, strlen(c.name), name);
        EXPECT_EQ(QVPServer::isClipboardChannelName(name), c.clipboard) << c.name;
    }
    EXPECT_FALSE(QVPServer::isClipboardChannelName(nullptr));
}

namespace {

// The viewer's side of a connection in multichannel mode: packets out and
// in, channel-zero messages in the varint framing.
class PacketViewer {
public:
    explicit PacketViewer(ServerConnection& connection)
        : m_connection(connection)
    {
    }

    bool start()
    {
        if (m_connection.hello("QVP001.004.000") != m_connection.frame(1, versionBody("QVP001.004.000")))
            return false;
        m_connection.m_framing = Framing::Varint;
        m_connection.m_server->setAdmissionForTesting(true, true, false);
        return m_connection.sendCommand(QVPCmd_StartMultichannel);
    }

    bool sendData(int64_t channel, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> packet = concat(concat({ 0x00 }, zigzag(channel)), zigzag(int64_t(payload.size())));
        return m_connection.send(concat(packet, payload));
    }
    bool sendCommand(int64_t code, const std::vector<uint8_t>& body = {})
    {
        return sendData(0, varintFrame(code, body));
    }
    bool openChannel(int64_t channel, const std::string& name)
    {
        std::vector<uint8_t> body = concat(zigzag(channel), zigzag(int64_t(name.size())));
        body.insert(body.end(), name.begin(), name.end());
        return sendCommand(QVPCmd_OpenChannel, body);
    }

    // Reads what arrives for up to `seconds`, until `done` holds.
    bool readUntil(const std::function<bool()>& done, double seconds = 5.0)
    {
        NTimeDeadline deadline(seconds);
        while (!done()) {
            if (deadline.expired())
                return false;
            std::string more = nettest::receiveAll(m_connection.m_viewer.socket, 1, 0.05);
            m_bytes.insert(m_bytes.end(), more.begin(), more.end());
            parse();
        }
        return true;
    }

    struct Message {
        int32_t code;
        std::vector<uint8_t> body;
    };
    std::vector<Message> m_messages;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> m_controls;
    std::map<int64_t, std::vector<uint8_t>> m_channels;

    size_t countOf(int32_t code) const
    {
        size_t n = 0;
        for (const Message& message : m_messages)
            n += message.code == code ? 1 : 0;
        return n;
    }
    const Message* last(int32_t code) const
    {
        for (size_t i = m_messages.size(); i > 0; --i) {
            if (m_messages[i - 1].code == code)
                return &m_messages[i - 1];
        }
        return nullptr;
    }

private:
    struct NTimeDeadline {
        explicit NTimeDeadline(double seconds)
            : m_end(NTime::now() + int64_t(seconds * 1e6))
        {
        }
        bool expired() const { return NTime::now() > m_end; }
        int64_t m_end;
    };

    void parse()
    {
        for (;;) {
            QVPMultichannelPacket packet;
            if (QVPParseMultichannelPacket(m_bytes.data(), m_bytes.size(), packet).failed())
                break;
            if (packet.type == QVPC_ChannelData && packet.channel == 0)
                m_zero.insert(m_zero.end(), packet.payload, packet.payload + packet.length);
            else if (packet.type == QVPC_ChannelData)
                m_channels[packet.channel].insert(m_channels[packet.channel].end(), packet.payload,
                    packet.payload + packet.length);
            else
                m_controls.emplace_back(packet.type, std::vector<uint8_t>(packet.payload, packet.payload + packet.length));
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + long(packet.size));
        }
        for (;;) {
            QVPChannelZeroMessage message;
            if (QVPParseChannelZeroMessage(QVPChannelZeroFraming::Varint, m_zero.data(), m_zero.size(), message).failed())
                break;
            m_messages.push_back({ message.type, std::vector<uint8_t>(message.body, message.body + message.length) });
            m_zero.erase(m_zero.begin(), m_zero.begin() + long(message.size));
        }
    }

    ServerConnection& m_connection;
    std::vector<uint8_t> m_bytes;
    std::vector<uint8_t> m_zero;
};

QVPTestHostOptions echoOptions(int32_t mode = QVPServer::ModeQuickConnect)
{
    QVPTestHostOptions options;
    options.mode = mode;
    options.echoModule = true;
    options.netInfoInterval = 0.1;
    return options;
}

std::vector<uint8_t> openResult(int64_t channel, int64_t status)
{
    return concat(zigzag(channel), zigzag(status));
}

} // namespace

// "ECHO" is taken, "FOO" by nobody; after the first open one acknowledgement
// request of 500 ms and network information at the period; messages split
// anywhere and packed together come back once each; closing the channel
// stops the module.
TEST(QVPServerChannels, OpensEchoesAndClosesChannels)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.openChannel(5, "ECHO"));
    ASSERT_TRUE(viewer.openChannel(6, "FOO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 2; }));
    EXPECT_EQ(viewer.m_messages[0].body, openResult(5, 0));
    EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(6, -1));
    EXPECT_EQ(connection.m_server->modules().size(), 1u);

    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_NetworkInfo) >= 3; }));
    size_t ackRequests = 0;
    for (auto& control : viewer.m_controls) {
        if (control.first == QVPC_AckRequest) {
            ++ackRequests;
            EXPECT_EQ(control.second, zigzag(500000));
        }
    }
    EXPECT_EQ(ackRequests, 1u);
    // The connection's own writer answers for the link: has-info 1 (a
    // 32-bit field), then the round-trip time.
    std::vector<uint8_t> info = viewer.last(QVPCmd_NetworkInfo)->body;
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(hex(info.data(), 4), "01 00 00 00");

    std::vector<uint8_t> messages = framed({ fromHex("00 24 10 02"), fromHex("00 0A"), fromHex("00 02 08 F0 01") });
    for (size_t cut = 1; cut < messages.size(); ++cut) {
        ASSERT_TRUE(viewer.sendData(5, std::vector<uint8_t>(messages.begin(), messages.begin() + long(cut))));
        ASSERT_TRUE(viewer.sendData(5, std::vector<uint8_t>(messages.begin() + long(cut), messages.end())));
    }
    size_t expected = messages.size() * (messages.size() - 1);
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.m_channels[5].size() >= expected; }));
    std::vector<uint8_t> echoed;
    for (size_t cut = 1; cut < messages.size(); ++cut)
        echoed = concat(echoed, messages);
    EXPECT_EQ(viewer.m_channels[5], echoed);

    NLogCapture log;
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_CloseChannel, zigzag(5)));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
    EXPECT_TRUE(log.contains("Request to close channel 5 (ECHO)"));
    // Closing a channel without handler changes nothing; data for the
    // closed one goes nowhere.
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_CloseChannel, zigzag(9)));
    ASSERT_TRUE(viewer.sendData(5, framed({ fromHex("00 0A") })));
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_Disconnect, zigzag(-10108)));
    ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
    EXPECT_EQ(connection.m_host->count("stopped"), 1u);
    EXPECT_EQ(viewer.m_channels[5].size(), expected);
    EXPECT_NE(connection.m_host->events().back().find("-10108"), std::string::npos);
}

// Channel numbers are 64-bit varints: one beyond 32 bits is logged whole
// when it opens and when it closes, and echoes like any other.
TEST(QVPServerChannels, LogsAChannelNumberBeyond32BitsWhole)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    constexpr int64_t kWide = (int64_t(1) << 32) + 1;
    {
        NLogCapture log;
        ASSERT_TRUE(viewer.openChannel(kWide, "ECHO"));
        ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
        EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(kWide, 0));
        std::string lines = log.text();
        EXPECT_NE(lines.find("opening channel 4294967297 (ECHO)"), std::string::npos) << lines;
        EXPECT_NE(lines.find("add handler for channel 4294967297"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("channel 1 "), std::string::npos);
    }
    std::vector<uint8_t> message = framed({ fromHex("00 0A") });
    ASSERT_TRUE(viewer.sendData(kWide, message));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.m_channels[kWide].size() >= message.size(); }));
    EXPECT_EQ(viewer.m_channels[kWide], message);

    NLogCapture log;
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_CloseChannel, zigzag(kWide)));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
    std::string lines = log.text();
    EXPECT_NE(lines.find("close channel 4294967297"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Request to close channel 4294967297 (ECHO)"), std::string::npos) << lines;
}

// A message the module cannot decode reaches the viewer as an error with
// the module's text, and the channel goes on; a lost framing is reported
// once and closes the channel.
TEST(QVPServerChannels, ReportsModuleFailures)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.openChannel(3, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));

    ASSERT_TRUE(viewer.sendData(3, framed({ fromHex("10 02"), fromHex("00 0A") })));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Error) == 1 && viewer.m_channels[3].size() == 3; }));
    EXPECT_EQ(viewer.last(QVPCmd_Error)->body,
        errorBody(-9, "Module QVPEchoModule failure (decoding message failed)"));
    EXPECT_EQ(viewer.m_channels[3], framed({ fromHex("00 0A") }));

    ASSERT_TRUE(viewer.sendData(3, concat(zigzag(-5), framed({ fromHex("00 0A") }))));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Error) == 2; }));
    EXPECT_EQ(viewer.last(QVPCmd_Error)->body,
        errorBody(-1, "Module QVPEchoModule failure (decoding message failed)"));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
    ASSERT_TRUE(viewer.sendData(3, framed({ fromHex("00 0A") })));
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_Ping));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Pong) == 1; }));
    EXPECT_EQ(viewer.countOf(QVPCmd_Error), 2u);
    EXPECT_EQ(viewer.m_channels[3].size(), 3u);
}

// A message that fails and a lost framing in one piece: the first failure
// reaches the server's loop after the framing is already lost, and still
// only the loss closes the channel, each with its own error.
TEST(QVPServerChannels, ReportsEveryFailureBeforeALostFramingClosesTheChannel)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.openChannel(3, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));

    ASSERT_TRUE(viewer.sendData(3, concat(framed({ fromHex("10 02") }), zigzag(-5))));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Error) == 2; }));
    std::vector<std::vector<uint8_t>> errors;
    for (const auto& message : viewer.m_messages) {
        if (message.code == QVPCmd_Error)
            errors.push_back(message.body);
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], errorBody(-9, "Module QVPEchoModule failure (decoding message failed)"));
    EXPECT_EQ(errors[1], errorBody(-1, "Module QVPEchoModule failure (decoding message failed)"));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
}

// With the remote-control modules needing authentication, an
// unauthenticated viewer's channel is refused and no timer starts.
TEST(QVPServerChannels, RefusesRemoteControlChannelsWithoutAuthentication)
{
    ServerConnection connection(echoOptions(), [](QVPServerParams* params) { params->m_requireAuthForRC = true; params->m_requireAuth = false; });
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_Ping));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Pong) == 1; }));
    connection.m_server->setAdmissionForTesting(false, true, false);
    NSmartPtr<NData> name;
    NData::withBytes("ECHO", 4, name);
    connection.m_server->openChannel(2, name);
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    EXPECT_EQ(viewer.m_messages.back().body, openResult(2, -10102));
    EXPECT_FALSE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_NetworkInfo) > 0; }, 0.4));
    EXPECT_TRUE(connection.m_server->modules().empty());
}

// Channel 0 (the control channel), a negative number and a number already
// open are refused with a negative status and start no module; the open
// channel keeps its module and keeps working.
TEST(QVPServerChannels, RefusesChannelZeroNegativeAndTakenNumbers)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.openChannel(3, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    ASSERT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(3, 0));

    struct Case {
        int64_t channel;
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        { 0, "ECHO", "channel 0 is the control channel" },
        { -2, "ECHO", "no channel number below zero" },
        { 3, "ECHO", "channel 3 is open" },
        { 3, "INPUT", "channel 3 is open" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        NLogCapture log;
        size_t before = viewer.countOf(QVPCmd_OpenChannelResult);
        ASSERT_TRUE(viewer.openChannel(c.channel, c.name));
        ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == before + 1; }));
        EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(c.channel, kNResultInvalidArguments));
        EXPECT_TRUE(log.contains("refused"));
    }
    EXPECT_EQ(connection.m_server->modules().size(), 1u);

    // The open channel still echoes, once, and closes as before.
    std::vector<uint8_t> message = framed({ fromHex("00 0A") });
    ASSERT_TRUE(viewer.sendData(3, message));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.m_channels[3].size() >= message.size(); }));
    EXPECT_FALSE(viewer.readUntil([&] { return viewer.m_channels[3].size() > message.size(); }, 0.2));
    EXPECT_EQ(viewer.m_channels[3], message);
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_CloseChannel, zigzag(3)));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
    EXPECT_EQ(viewer.countOf(QVPCmd_Error), 0u);
}

// In service mode the remote-control channel is left to the session agent;
// a viewer that lists the ping is pinged once silent for the limit, and
// stopped with -2 when no pong comes.
TEST(QVPServerChannels, PingsASilentViewerAndStopsWithoutPong)
{
    QVPTestHostOptions options = echoOptions(QVPServer::ModeService);
    options.pingInterval = 0.05;
    options.pingTimeout = 0.3;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    QVPCmdClientInfo info;
    info.m_secondList = { QVPCmd_Ping };
    NWriteByteBuffer writer;
    ASSERT_EQ(info.encode(writer).m_code, 0);
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_ClientInfo, std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length())));
    ASSERT_TRUE(viewer.openChannel(4, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(4, -10136));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Ping) == 1; }));
    // A pong clears the outstanding ping; the next silence pings again.
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_Pong));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Ping) == 2; }));
    ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
    EXPECT_NE(connection.m_host->events().back().find("\"code\": -2"), std::string::npos);
}

// In quick-connect mode nothing pings, whatever the viewer lists.
TEST(QVPServerChannels, NeverPingsInQuickConnectMode)
{
    QVPTestHostOptions options = echoOptions();
    options.pingInterval = 0.05;
    options.pingTimeout = 0.1;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    QVPCmdClientInfo info;
    info.m_secondList = { QVPCmd_Ping };
    NWriteByteBuffer writer;
    ASSERT_EQ(info.encode(writer).m_code, 0);
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_ClientInfo, std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length())));
    ASSERT_TRUE(viewer.openChannel(4, "ECHO"));
    EXPECT_FALSE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Ping) > 0; }, 0.5));
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

// The viewer's notices: recording sticks, observe mode follows the value
// and reports a state change each time.
TEST(QVPServerChannels, TakesTheViewersNotices)
{
    ServerConnection connection(echoOptions());
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_NotifyRecording, zigzag(1)));
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_NotifyRecording, zigzag(0)));
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_NotifyObserveMode, zigzag(1)));
    ASSERT_TRUE(connection.m_host->waitForEvent("stateChanged", 1));
    EXPECT_TRUE(connection.m_server->isObserving());
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_NotifyObserveMode, zigzag(0)));
    ASSERT_TRUE(connection.m_host->waitForEvent("stateChanged", 2));
    EXPECT_FALSE(connection.m_server->isObserving());
    EXPECT_TRUE(connection.m_server->isRecording());
    EXPECT_NE(connection.m_host->events().back().find("\"flag\": 1"), std::string::npos);
}

namespace {

// The session agent's end of a user-proxy link: a listener on loopback
// whose one connection a mode-0 server (with the echo module) serves, fed
// without a hello as a service feeds it.
class SessionAgentEnd {
public:
    explicit SessionAgentEnd(NData* expectedSecretHash)
    {
        NSmartPtr<NSocketEndpoint> any;
        NSocketEndpoint::createIPv4(0x0100007F, 0, any);
        NServerSocket::createBound(any, true, m_listener);
        if (!m_listener || m_listener->listen(1).failed())
            return;
        m_listener->localEndpoint(m_endpoint);
        QVPTestHostOptions options = echoOptions(QVPServer::ModeSessionAgent);
        m_host = NMakeObject<QVPTestHost>(options);
        NSmartPtr<NData> hash(expectedSecretHash);
        m_host->m_configureParams = [hash](QVPServerParams* params) {
            params->setImmediateMultichannel(true);
            params->m_requireServiceAuth = true;
            params->m_requireAuth = false;
            params->m_requireAuthForRC = false;
            params->m_expectedSecretHash = hash;
        };
        m_acceptor = std::thread([this] {
            NSmartPtr<NSocket> accepted;
            if (m_listener->acceptWithTimeout(5.0, accepted).failed() || !accepted)
                return;
            m_link = transporttest::streamsOver(accepted.get());
            m_served = m_host->serve(m_link.input, m_link.output).m_code == 0;
        });
    }
    ~SessionAgentEnd()
    {
        if (m_acceptor.joinable())
            m_acceptor.join();
        if (m_host)
            m_host->close();
        if (m_listener)
            m_listener->close();
    }
    // The link is cut from the session agent's side.
    void cut()
    {
        if (m_acceptor.joinable())
            m_acceptor.join();
        m_host->close();
        if (m_link.socket)
            m_link.socket->close();
    }
    void server(NSmartPtr<QVPServer>& out)
    {
        if (m_acceptor.joinable())
            m_acceptor.join();
        m_host->server(out);
    }

    NSmartPtr<NServerSocket> m_listener;
    NSmartPtr<NSocketEndpoint> m_endpoint;
    NSmartPtr<QVPTestHost> m_host;
    transporttest::StreamPair m_link;
    std::thread m_acceptor;
    bool m_served = false;
};

} // namespace

// A service passes the viewer's "ECHO" channel (it needs remote control)
// over the link to the session agent, whose server takes it: the viewer
// gets the agent's open result and its echoed messages. Cutting the link
// tells the viewer "Session change" and keeps its control channel; the next
// remote-control channel asks the agent core for a session agent again.
TEST(QVPServerServiceMode, PassesRemoteControlChannelsOverTheLink)
{
    NLogCapture log;
    NSmartPtr<NData> secret;
    NData::withBytes("shared secret", 13, secret);
    NSmartPtr<NData> hash;
    NSHA::sha256OfData(secret, hash);
    SessionAgentEnd agent(hash);
    ASSERT_TRUE(agent.m_endpoint);

    ServerConnection connection(echoOptions(QVPServer::ModeService));
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    connection.m_server->setProxyEndpoint(1, agent.m_endpoint, secret, nullptr, 1);
    ASSERT_TRUE(viewer.openChannel(4, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(4, 0));
    EXPECT_TRUE(connection.m_server->isProxyConnected());
    // The service's own modules took nothing: the agent's server did.
    EXPECT_TRUE(connection.m_server->modules().empty());
    NSmartPtr<QVPServer> agentServer;
    agent.server(agentServer);
    ASSERT_TRUE(agentServer);
    EXPECT_TRUE(agentServer->isServiceAuthenticated());
    EXPECT_EQ(agentServer->modules().size(), 1u);

    ASSERT_TRUE(viewer.sendData(4, framed({ fromHex("00 0A"), fromHex("00 0A") })));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.m_channels[4].size() >= 6; }));
    EXPECT_EQ(viewer.m_channels[4], framed({ fromHex("00 0A"), fromHex("00 0A") }));
    // A message the agent's module refuses comes back as the agent's error,
    // in the viewer's framing.
    ASSERT_TRUE(viewer.sendData(4, framed({ fromHex("10 02") })));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Error) == 1; }));
    EXPECT_EQ(viewer.last(QVPCmd_Error)->body, errorBody(-9, "Module QVPEchoModule failure (decoding message failed)"));

    agent.cut();
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Error) == 2; }));
    EXPECT_EQ(viewer.last(QVPCmd_Error)->body, errorBody(-10118, "Session change"));
    EXPECT_FALSE(connection.m_server->isProxyConnected());
    ASSERT_TRUE(viewer.sendCommand(QVPCmd_Ping));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_Pong) == 1; }));
    EXPECT_TRUE(connection.m_server->needStartUserAgent());
    ASSERT_TRUE(viewer.openChannel(5, "ECHO"));
    ASSERT_TRUE(connection.m_host->waitForEvent("startSessionAgent"));
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
    EXPECT_TRUE(log.contains("Got peer info"));
    EXPECT_TRUE(log.contains("service authenticated"));
    EXPECT_TRUE(log.contains("need start user agent"));
}

// Without a reachable session agent the channel is refused with -10136.
TEST(QVPServerServiceMode, RefusesTheChannelWhenTheAgentCannotBeReached)
{
    NSmartPtr<NSocketEndpoint> closed;
    {
        SessionAgentEnd agent(nullptr);
        ASSERT_TRUE(agent.m_endpoint);
        closed = agent.m_endpoint;
        agent.m_listener->close();
    }
    ServerConnection connection(echoOptions(QVPServer::ModeService));
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    connection.m_server->setProxyEndpoint(1, closed, nullptr, nullptr, 0);
    ASSERT_TRUE(viewer.openChannel(4, "ECHO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    EXPECT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(4, -10136));
}

namespace {

// The agent core's handling of the curtain notifications: answers each with
// the curtain's state, as the agent does once the locker acted.
class CurtainAgentCore : public NObject {
    N_CLASS(CurtainAgentCore, NObject)
public:
    void notified(NNotification* notification)
    {
        NSmartPtr<NString> name;
        notification->name(name);
        NSmartPtr<NDictionary> userInfo;
        notification->userInfo(userInfo);
        NSmartPtr<NString> message;
        NSmartPtr<NObject> server;
        if (userInfo) {
            userInfo->getString(NSTR("message"), message);
            userInfo->objectForKey(NSTR("qvpserver"), server);
        }
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_heard.push_back(name->stdString() + " " + (message ? message->stdString() : "-"));
        }
        if (auto* qvp = NCast<QVPServer>(server))
            qvp->sendCurtainStatus(7, name->stdString() == "lockScreen" ? 1 : 0);
    }
    // Notifications arrive on the notification center's thread.
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_heard;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_heard;
};

// The link's packets as the session agent reads them.
struct LinkReader {
    bool readUntil(NSocket* socket, const std::function<bool()>& done)
    {
        for (int i = 0; i < 100 && !done(); ++i) {
            std::string more = nettest::receiveAll(socket, 1, 0.05);
            bytes.insert(bytes.end(), more.begin(), more.end());
            for (;;) {
                QVPMultichannelPacket packet;
                if (QVPParseMultichannelPacket(bytes.data(), bytes.size(), packet).failed())
                    break;
                packets.emplace_back(packet.type, hex(packet.payload, size_t(packet.length)));
                bytes.erase(bytes.begin(), bytes.begin() + long(packet.size));
            }
        }
        return done();
    }
    size_t countOf(uint8_t type) const
    {
        size_t n = 0;
        for (const auto& packet : packets)
            n += packet.first == type ? 1 : 0;
        return n;
    }
    std::string last(uint8_t type) const
    {
        for (size_t i = packets.size(); i > 0; --i) {
            if (packets[i - 1].first == type)
                return packets[i - 1].second;
        }
        return "";
    }
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint8_t, std::string>> packets;
};

} // namespace

// The session agent's requests over the link: curtain on and off become
// the "lockScreen" and "unlockScreen" notifications whose answers go back
// as curtain status; the status query asks the screen locker; file-server
// statistics are kept; a network-information request arms the "ni proxy"
// timer.
TEST(QVPServerServiceMode, AnswersTheSessionAgentsRequests)
{
    NSmartPtr<NSocketEndpoint> any;
    NSocketEndpoint::createIPv4(0x0100007F, 0, any);
    NSmartPtr<NServerSocket> listener;
    NServerSocket::createBound(any, true, listener);
    ASSERT_TRUE(listener);
    ASSERT_EQ(listener->listen(1).m_code, 0);
    NSmartPtr<NSocketEndpoint> endpoint;
    listener->localEndpoint(endpoint);

    NSmartPtr<CurtainAgentCore> core = NMakeObject<CurtainAgentCore>();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    center->addObserver(NNotificationCallback::create(core.get(), &CurtainAgentCore::notified), NSTR("lockScreen"), nullptr);
    center->addObserver(NNotificationCallback::create(core.get(), &CurtainAgentCore::notified), NSTR("unlockScreen"), nullptr);

    ServerConnection connection(echoOptions(QVPServer::ModeService));
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    connection.m_server->setProxyEndpoint(1, endpoint, nullptr, nullptr, 1);
    ASSERT_TRUE(viewer.openChannel(4, "ECHO"));
    NSmartPtr<NSocket> link;
    ASSERT_EQ(listener->acceptWithTimeout(5.0, link).m_code, 0);
    LinkReader reader;
    // The peer information (no secret: no hash), then the open command.
    ASSERT_TRUE(reader.readUntil(link, [&] { return reader.packets.size() >= 2; }));
    EXPECT_EQ(reader.packets[0].first, QVPC_PeerInfo);
    EXPECT_EQ(reader.packets[1], std::make_pair(uint8_t(QVPC_ChannelData), std::string("32 00 06 00 08 08 45 43 48 4f")));

    auto send = [&](const std::string& packetHex) { return transporttest::sendAll(link, fromHex(packetHex)); };
    ASSERT_TRUE(send("09 00 08 01 04 48 69"));
    ASSERT_TRUE(reader.readUntil(link, [&] { return reader.countOf(QVPC_CurtainModeStatus) == 1; }));
    EXPECT_EQ(reader.last(QVPC_CurtainModeStatus), "01 01 0e");
    ASSERT_TRUE(send("09 00 02 00"));
    ASSERT_TRUE(reader.readUntil(link, [&] { return reader.countOf(QVPC_CurtainModeStatus) == 2; }));
    EXPECT_EQ(reader.last(QVPC_CurtainModeStatus), "00 01 0e");
    EXPECT_EQ(core->heard(), (std::vector<std::string> { "lockScreen Hi", "unlockScreen -" }));
    // No lock screen runs on the machine.
    ASSERT_TRUE(send("0b 00 00"));
    ASSERT_TRUE(reader.readUntil(link, [&] { return reader.countOf(QVPC_CurtainModeStatus) == 3; }));
    EXPECT_EQ(reader.last(QVPC_CurtainModeStatus), "00 01 00");

    ASSERT_TRUE(send("0d 00 04 0a 14"));
    ASSERT_TRUE(send("03 00 06 c0 9a 0c"));
    ASSERT_TRUE(reader.readUntil(link, [&] { return reader.countOf(QVPC_NetInfo) >= 2; }));
    int64_t first = 0, second = 0;
    connection.m_server->lastFileServerStats(first, second);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 10);
    // A zero interval stops the timer.
    ASSERT_TRUE(send("03 00 02 00"));
    center->removeObserver(core.get(), nullptr, nullptr);
    link->close();
    listener->close();
}

namespace {

// The video messages of a channel's stream (zig-zag length, message) as
// (type, bytes).
std::vector<std::pair<int, std::vector<uint8_t>>> videoMessagesOf(const std::vector<uint8_t>& stream)
{
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    size_t at = 0;
    while (at < stream.size()) {
        uint64_t raw = 0;
        int shift = 0;
        size_t next = at;
        bool complete = false;
        while (next < stream.size() && shift < 64) {
            raw |= uint64_t(stream[next] & 0x7f) << shift;
            shift += 7;
            if (!(stream[next++] & 0x80)) {
                complete = true;
                break;
            }
        }
        int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
        if (!complete || length < 2 || next + size_t(length) > stream.size())
            break;
        std::vector<uint8_t> message(stream.begin() + long(next), stream.begin() + long(next) + length);
        out.emplace_back(message[1] >> 1, message);
        at = next + size_t(length);
    }
    return out;
}

} // namespace

// A viewer's video channel in service mode runs in the session agent: its
// hello queries the curtain over the link and the service answers, a
// curtain request reaches the service as "lockScreen" or "unlockScreen",
// and each status the service sends back becomes one curtain status on the
// channel, however many hellos the viewer sent.
TEST(QVPServerServiceMode, CurtainOfTheVideoChannelReachesTheService)
{
    NSmartPtr<NData> secret;
    NData::withBytes("shared secret", 13, secret);
    NSmartPtr<NData> hash;
    NSHA::sha256OfData(secret, hash);
    SessionAgentEnd agent(hash);
    ASSERT_TRUE(agent.m_endpoint);
    NSmartPtr<CurtainAgentCore> core = NMakeObject<CurtainAgentCore>();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    center->addObserver(NNotificationCallback::create(core.get(), &CurtainAgentCore::notified), NSTR("lockScreen"), nullptr);
    center->addObserver(NNotificationCallback::create(core.get(), &CurtainAgentCore::notified), NSTR("unlockScreen"), nullptr);

    ServerConnection connection(echoOptions(QVPServer::ModeService));
    ASSERT_TRUE(connection.m_ok);
    PacketViewer viewer(connection);
    ASSERT_TRUE(viewer.start());
    connection.m_server->setProxyEndpoint(1, agent.m_endpoint, secret, nullptr, 1);
    ASSERT_TRUE(viewer.openChannel(4, "VIDEO"));
    ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) == 1; }));
    ASSERT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(4, 0));

    auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& [type, message] : videoMessagesOf(viewer.m_channels[4])) {
            if (type == 13)
                out.push_back(hex(message.data(), message.size()));
        }
        return out;
    };
    const std::vector<uint8_t> hello = fromHex("00 00 10 02");
    // The hello's query: the service has no lock screen up.
    ASSERT_TRUE(viewer.sendData(4, framed({ hello })));
    ASSERT_TRUE(viewer.readUntil([&] { return statuses().size() == 1; }));
    // Curtain on with "Hi": the agent core answers locked.
    ASSERT_TRUE(viewer.sendData(4, framed({ fromHex("00 18 10 02 28 04 48 69") })));
    ASSERT_TRUE(viewer.readUntil([&] { return statuses().size() == 2; }));
    // A second hello queries again; lock 2 means off.
    ASSERT_TRUE(viewer.sendData(4, framed({ hello })));
    ASSERT_TRUE(viewer.readUntil([&] { return statuses().size() == 3; }));
    ASSERT_TRUE(viewer.sendData(4, framed({ fromHex("00 18 10 04") })));
    ASSERT_TRUE(viewer.readUntil([&] { return statuses().size() == 4; }));
    viewer.readUntil([] { return false; }, 0.2);
    std::vector<std::string> seen = statuses();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].substr(0, 8), "00 1a 10");
    EXPECT_EQ(seen[1].substr(9, 2), "02");
    EXPECT_EQ(seen[3].substr(9, 2), "00");
    EXPECT_EQ(core->heard(), (std::vector<std::string> { "lockScreen Hi", "unlockScreen -" }));
    center->removeObserver(core.get(), nullptr, nullptr);
}

// A viewer that opens and closes channels without end on one connection:
// every closed channel gives back what it held (its module and its output
// stream with the buffers the writer keeps for it), so the connection
// holds only what its open channels need. Measured as the heap the whole
// process holds, a few cycles after the start against many cycles later;
// each channel's stream alone used to keep 128 KiB.
TEST(QVPServerChannels, ClosedChannelsGiveTheirMemoryBack)
{
    if (NAllocationHook::processHeapBytes() < 0)
        GTEST_SKIP() << "no heap figures in this build";
    struct Case {
        const char* name;
        int cycles;
    };
    const Case cases[] = { { "ECHO", 200 }, { "INPUT", 200 }, { "CLIPBOARD", 100 }, { "FILE", 100 }, { "VIDEO", 50 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConnection connection(echoOptions());
        ASSERT_TRUE(connection.m_ok);
        PacketViewer viewer(connection);
        ASSERT_TRUE(viewer.start());
        int64_t channel = 10;
        auto cycle = [&] {
            size_t answers = viewer.countOf(QVPCmd_OpenChannelResult);
            ASSERT_TRUE(viewer.openChannel(channel, c.name));
            ASSERT_TRUE(viewer.readUntil([&] { return viewer.countOf(QVPCmd_OpenChannelResult) > answers; }));
            ASSERT_EQ(viewer.last(QVPCmd_OpenChannelResult)->body, openResult(channel, 0));
            ASSERT_TRUE(viewer.sendCommand(QVPCmd_CloseChannel, zigzag(channel)));
            ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().empty(); }));
            ++channel;
        };
        for (int i = 0; i < 10; ++i)
            cycle();
        int64_t before = NAllocationHook::processHeapBytes();
        for (int i = 0; i < c.cycles; ++i)
            cycle();
        int64_t grown = NAllocationHook::processHeapBytes() - before;
        std::cerr << c.name << ": the heap grew " << grown << " bytes over " << c.cycles << " cycles\n";
        EXPECT_LT(grown, int64_t(c.cycles) * 4096) << grown / c.cycles << " bytes a cycle";
    }
}
