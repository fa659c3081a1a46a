// The records over a real connection: a host side built of the transport's
// destination and source, and a viewer that writes and reads the bytes of
// the wire by hand, so the two sides share no encoder.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPCommand.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

using namespace protocoltest;
using transporttest::EventRecorder;
using transporttest::sendAll;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::waitUntil;

namespace {

// The host's side: answers the hello with its own version, switching both
// directions to the varint framing for clients above 1.2, and answers the
// intents with the methods 5 and 9.
class ControlChannelHost {
public:
    explicit ControlChannelHost(const StreamPair& streams)
    {
        QVPTransportDest::create(m_dest);
        m_dest->setOutputStream(streams.output, false);
        QVPTransportSrc::create(m_dest, m_source);
        m_source->setInputStream(streams.input);
        m_recorder = NMakeObject<EventRecorder>();
        m_recorder->listenTo(m_source.get());
        m_recorder->m_onMessage = [this](int32_t type, const std::vector<uint8_t>& body) { received(type, body); };
        m_source->start();
    }
    ~ControlChannelHost()
    {
        m_source->cancel();
        m_dest->cancel();
        m_source->waitUntilStopped();
        m_recorder->m_onMessage = nullptr;
    }

    std::atomic<int32_t> m_helloResult { 1 };
    std::atomic<int32_t> m_intent { 0 };
    NSmartPtr<EventRecorder> m_recorder;

private:
    void received(int32_t type, const std::vector<uint8_t>& body)
    {
        NByteReader reader { body.data(), body.size(), 0 };
        if (type == QVPCmd_ClientHello) {
            QVPRecordingHeader client;
            m_helloResult = client.decode(reader).m_code;
            if (m_helloResult != 0)
                return;
            QVPRecordingHeader server = QVPServerVersion();
            NResult sent = m_dest->sendMessage(QVPCmd_ServerHello, &server);
            (void)sent;
            if (QVPVersionUsesVarintFraming(client)) {
                m_source->setVarintFraming();
                m_dest->setVarintFraming();
            }
            return;
        }
        if (type == QVPCmd_Intents) {
            QVPCmdIntents intents;
            if (intents.decode(reader).failed())
                return;
            m_intent = intents.intent();
            QVPCmdAuthMethods methods;
            methods.m_methods = { 5, 9 };
            NResult sent = m_dest->sendMessage(QVPCmd_AuthMethods, &methods);
            (void)sent;
        }
    }

    NSmartPtr<QVPTransportDest> m_dest;
    NSmartPtr<QVPTransportSrc> m_source;
};

std::string stringOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// The hellos always travel in the legacy framing; what follows them uses the
// varint framing only for a client above 1.2.
TEST(QVPControlChannel, SwitchesTheFramingAfterTheHellos)
{
    const std::string serverHello = "01 00 0f 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00";
    struct Case {
        const char* version;
        const char* intents;
        const char* methods;
    };
    const Case cases[] = {
        { "QVP001.004.000", "08 16 04 66 65", "08 18 04 05 09" },
        { "QVP001.003.000", "08 16 04 66 65", "08 18 04 05 09" },
        { "QVP001.002.999", "0b 00 03 00 04 66 65", "0c 00 03 00 04 05 09" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        StreamPair viewer;
        StreamPair host;
        ASSERT_TRUE(socketPair(viewer, host));
        ControlChannelHost server(host);

        std::vector<uint8_t> hello = fromHex("00 00 0f 00");
        hello.insert(hello.end(), c.version, c.version + 15); // with the zero byte
        ASSERT_TRUE(sendAll(viewer.socket, hello));
        std::vector<uint8_t> expected = fromHex(serverHello);
        std::string answer = nettest::receiveAll(viewer.socket, expected.size());
        EXPECT_EQ(answer, stringOf(expected));
        EXPECT_EQ(server.m_helloResult.load(), 0);

        ASSERT_TRUE(sendAll(viewer.socket, fromHex(c.intents)));
        expected = fromHex(c.methods);
        answer = nettest::receiveAll(viewer.socket, expected.size());
        EXPECT_EQ(answer, stringOf(expected));
        EXPECT_EQ(server.m_intent.load(), QVPCmdIntents::kIntentFileTransfer);
    }
}

// A hello that is no version string is refused by its reader, and nothing
// is answered.
TEST(QVPControlChannel, RefusesAWrongHello)
{
    struct Case {
        const char* name;
        const char* frame;
        int32_t result;
    };
    const Case cases[] = {
        { "14 bytes", "00 00 0e 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30", kNResultInsufficientData },
        { "16 bytes", "00 00 10 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00 00", kNResultFail },
        { "wrong zero byte", "00 00 0f 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 2e", kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair viewer;
        StreamPair host;
        ASSERT_TRUE(socketPair(viewer, host));
        ControlChannelHost server(host);
        ASSERT_TRUE(sendAll(viewer.socket, fromHex(c.frame)));
        ASSERT_TRUE(waitUntil([&] { return server.m_helloResult.load() != 1; }));
        EXPECT_EQ(server.m_helloResult.load(), c.result);
        EXPECT_EQ(nettest::receiveAll(viewer.socket, 1, 0.1), "");
    }
}
