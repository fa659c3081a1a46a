// The protocol server over a socket pair, driven by a viewer that writes and
// reads the wire by hand, with the test host standing in for the agent core.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/QVPTestHost.h"

using namespace protocoltest;
using transporttest::sendAll;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::waitUntil;

using namespace qvpservertest;

// The hello is answered with 1.4.0 in the legacy framing; a client above 1.2
// then has both directions in the varint framing, a 1.2 client keeps the
// legacy one. The command after the hello shows which framing each side
// speaks: a Ping the server reads, refused with an error in its framing.
TEST(QVPServer, AnswersTheHelloAndSwitchesTheFraming)
{
    struct Case {
        const char* version;
        Framing after;
    };
    const Case cases[] = {
        { "QVP001.004.000", Framing::Varint },
        { "QVP001.003.000", Framing::Varint },
        { "QVP002.000.000", Framing::Varint },
        { "QVP001.002.999", Framing::Legacy },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ServerConnection connection;
        ASSERT_TRUE(connection.m_ok);
        EXPECT_EQ(connection.hello(c.version), textOf(legacyFrame(1, versionBody("QVP001.004.000"))));
        connection.m_framing = c.after;
        ASSERT_TRUE(connection.sendCommand(QVPCmd_Ping));
        std::string expected = connection.frame(QVPCmd_Error, errorBody(-10102, "Authentication required"));
        EXPECT_EQ(connection.receive(expected.size()), expected);
        EXPECT_EQ(connection.m_server->clientVersion().m_major, c.version[5] - '0');
        EXPECT_EQ(connection.m_host->count("stopped"), 0u);
    }
}

// A second hello is answered again, in the framing then in force.
TEST(QVPServer, AnswersASecondHello)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    std::string second = connection.hello("QVP001.004.000");
    EXPECT_EQ(hex(transporttest::bytesOf(second)).substr(0, 5), "20 02");
    EXPECT_EQ(second, textOf(varintFrame(1, versionBody("QVP001.004.000"))));
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

// What stops the server before or at the hello, each reported once: any
// command before the hello (-1), a hello of 14 bytes (-10) or 16 bytes (-1),
// and every command, the hello included, while a service must prove itself
// first.
TEST(QVPServer, StopsOnWhatComesBeforeAValidHello)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool requireServiceAuth;
        int32_t code;
    };
    std::vector<uint8_t> shortHello = legacyFrame(0, transporttest::bytesOf("QVP001.004.000"));
    std::vector<uint8_t> longHello = legacyFrame(0, concat(versionBody("QVP001.004.000"), { 0 }));
    const Case cases[] = {
        { "ping first", legacyFrame(QVPCmd_Ping, {}), false, -1 },
        { "intents first", legacyFrame(QVPCmd_Intents, { 0x02, 0x65 }), false, -1 },
        { "disconnect first", legacyFrame(QVPCmd_Disconnect, zigzag(-10108)), false, -1 },
        { "14-byte hello", shortHello, false, -10 },
        { "16-byte hello", longHello, false, -1 },
        { "service not proven", legacyFrame(0, versionBody("QVP001.004.000")), true, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool requireServiceAuth = c.requireServiceAuth;
        ServerConnection connection({}, [requireServiceAuth](QVPServerParams* params) {
            params->m_requireServiceAuth = requireServiceAuth;
        });
        ASSERT_TRUE(connection.m_ok);
        ASSERT_TRUE(connection.send(c.bytes));
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": " + std::to_string(c.code) + "}");
        EXPECT_TRUE(connection.seesEnd());
        EXPECT_TRUE(connection.m_server->isStopped());
        EXPECT_EQ(connection.m_host->count("stopped"), 1u);
    }
}

// The admission rules in their order. A refusal sends QVPCmd_Error and keeps
// the connection (a second hello is still answered); a command that passes
// admission without a handler, or that only the server may send, stops the
// server with -1.
TEST(QVPServer, AdmitsCommandsInTheRulesOrder)
{
    struct Case {
        const char* name;
        int32_t mode;
        bool requireAuth;
        bool requireAuthForRC;
        bool authenticated;
        bool encrypted;
        bool dhResponseSeen;
        int32_t code;
        std::vector<uint8_t> body;
        const char* error; // null: no error
        int32_t stopCode;  // 1: keeps running
    };
    const int32_t qc = QVPServer::ModeQuickConnect;
    const int32_t service = QVPServer::ModeService;
    const int32_t agent = QVPServer::ModeSessionAgent;
    const Case cases[] = {
        { "ping before authentication", qc, true, true, false, false, false, QVPCmd_Ping, {}, "Authentication required", 1 },
        { "ping before encryption", qc, false, true, false, false, false, QVPCmd_Ping, {}, "Encryption required", 1 },
        { "service mode, before encryption", service, false, false, false, false, false, QVPCmd_SessionListRequest, {}, "Encryption required", 1 },
        { "server-only code before encryption", qc, false, false, false, false, false, QVPCmd_AuthMethods, { 0x02, 0x05 }, "Encryption required", 1 },
        { "remote control before authentication", qc, false, true, false, true, false, QVPCmd_Ping, {}, "Authentication required", 1 },
        { "one attempt only", qc, true, true, true, true, true, QVPCmd_Intents, { 0x02, 0x65 }, "Authentication already failed", 1 },
        { "one attempt, method request", qc, true, true, false, false, true, QVPCmd_AuthMethodRequest, { 0x05 }, "Authentication already failed", 1 },
        { "pong once admitted", qc, true, true, true, true, false, QVPCmd_Pong, {}, nullptr, 1 },
        { "session agent needs no encryption", agent, false, false, false, false, false, QVPCmd_Pong, {}, nullptr, 1 },
        { "server-only code once admitted", qc, true, true, true, true, false, QVPCmd_AuthMethods, { 0x02, 0x05 }, nullptr, -1 },
        { "unassigned code once admitted", qc, true, true, true, true, false, 77, {}, nullptr, -1 },
        { "error code from the client", agent, false, false, false, false, false, QVPCmd_Error, {}, nullptr, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPTestHostOptions options;
        options.mode = c.mode;
        const Case* row = &c;
        ServerConnection connection(options, [row](QVPServerParams* params) {
            params->m_requireAuth = row->requireAuth;
            params->m_requireAuthForRC = row->requireAuthForRC;
        });
        ASSERT_TRUE(connection.m_ok);
        connection.hello("QVP001.004.000");
        connection.m_framing = Framing::Varint;
        connection.m_server->setAdmissionForTesting(c.authenticated, c.encrypted, c.dhResponseSeen);
        ASSERT_TRUE(connection.sendCommand(c.code, c.body));
        if (c.stopCode != 1) {
            ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
            EXPECT_EQ(connection.m_host->events().back(),
                "{\"event\": \"stopped\", \"code\": " + std::to_string(c.stopCode) + "}");
            EXPECT_TRUE(connection.seesEnd());
            continue;
        }
        if (c.error) {
            std::string expected = connection.frame(QVPCmd_Error, errorBody(-10102, c.error));
            EXPECT_EQ(connection.receive(expected.size()), expected);
        }
        // Still served: the next hello is answered, and nothing else came.
        std::string answer = connection.hello("QVP001.004.000");
        EXPECT_EQ(answer, textOf(varintFrame(1, versionBody("QVP001.004.000"))));
        EXPECT_EQ(connection.m_host->count("stopped"), 0u);
    }
}

// The viewer's Disconnect stops the server with its reason, reported once;
// a Disconnect whose reason does not parse stops it with the parser's code.
TEST(QVPServer, DisconnectReportsItsReason)
{
    struct Case {
        std::vector<uint8_t> body;
        int32_t code;
    };
    const Case cases[] = {
        { zigzag(-10108), -10108 },
        { zigzag(0), 0 },
        { zigzag(-3), -3 },
        { {}, -10 },
        // Beyond 32 bits: reported as a plain failure, not cut to another code.
        { zigzag(int64_t(1) << 40), -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ServerConnection connection;
        ASSERT_TRUE(connection.m_ok);
        connection.hello("QVP001.004.000");
        connection.m_framing = Framing::Varint;
        // No authentication is needed to leave.
        ASSERT_TRUE(connection.sendCommand(QVPCmd_Disconnect, c.body));
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": " + std::to_string(c.code) + "}");
        EXPECT_TRUE(connection.seesEnd());
        EXPECT_EQ(connection.m_host->count("stopped"), 1u);
    }
}

// The viewer going away is a transport failure: the end of the stream.
TEST(QVPServer, ReportsTheEndOfTheStream)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_viewer.socket->close();
    ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
    EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": -103}");
}

// terminate() sends its error, reports the state change and stops with 0
// once the delay has passed on the main loop.
TEST(QVPServer, TerminateSendsItsErrorAndStopsLater)
{
    QVPTestHostOptions options;
    options.stopDelay = 0.2;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;

    NSmartPtr<NString> text;
    NString::withCString("user initiated disconnect", text);
    connection.m_server->terminate(-10135, text);
    std::string expected = connection.frame(QVPCmd_Error, errorBody(-10135, "user initiated disconnect"));
    EXPECT_EQ(connection.receive(expected.size()), expected);
    EXPECT_EQ(connection.m_host->events(), std::vector<std::string>({ "{\"event\": \"stateChanged\", \"flag\": 1}" }));
    EXPECT_EQ(connection.m_server->activityState(), QVPServer::ActivityTerminating);
    EXPECT_FALSE(connection.m_server->isStopped());

    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return connection.m_host->count("stopped") > 0; }, 5.0));
    EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": 0}");
    EXPECT_TRUE(connection.seesEnd());
}

// A stop before the delay has passed wins: the viewer's Disconnect is
// reported, once, and the delayed stop then does nothing.
TEST(QVPServer, AnEarlierStopWinsOverTerminate)
{
    QVPTestHostOptions options;
    options.stopDelay = 0.3;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    connection.m_server->terminate(-10135, nullptr);
    // No text: a count of 0.
    std::string expected = connection.frame(QVPCmd_Error, concat(zigzag(-10135), { 0x00 }));
    EXPECT_EQ(connection.receive(expected.size()), expected);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_Disconnect, zigzag(-10108)));
    ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
    NMainRunLoop::shared()->runFor(0.5);
    EXPECT_EQ(connection.m_host->count("stopped"), 1u);
    EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": -10108}");
}

// stop() may be called again; it cancels the pending delayed stop (and
// with it the reference that held the server), and reports nothing: the
// agent core stopped the server itself. terminate() after it does nothing.
TEST(QVPServer, StopMayBeCalledAgain)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_server->terminate(-10135, nullptr);
    int32_t held = connection.m_server->retainCount();
    connection.m_server->stop();
    EXPECT_LT(connection.m_server->retainCount(), held);
    connection.m_server->stop();
    connection.m_server->terminate(-1, nullptr);
    EXPECT_TRUE(connection.m_server->isStopped());
    EXPECT_TRUE(connection.seesEnd());
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
    EXPECT_EQ(connection.m_host->count("stateChanged"), 1u);
}

// setActive reports the first activity once, and nothing while terminating.
TEST(QVPServer, ReportsTheFirstActivityOnce)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.m_server->setActive(true);
    connection.m_server->setActive(false);
    EXPECT_EQ(connection.m_host->events(), std::vector<std::string>({ "{\"event\": \"stateChanged\", \"flag\": 1}" }));
    EXPECT_EQ(connection.m_server->activityState(), QVPServer::ActivityActive);
}

// Listeners run without the server's mutex: a listener that has another
// thread call into the server, and waits for it, does not deadlock.
TEST(QVPServer, ListenersMayCallBackFromAnotherThread)
{
    QVPTestHostOptions options;
    options.stopDelay = 0.05;
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    std::atomic<int> callsBack { 0 };
    connection.m_host->m_afterEvent = [&](QVPServer* server, const std::string& event) {
        std::thread other([&, server] {
            NSmartPtr<QVPServerParams> params;
            server->params(params);
            (void)server->isObserving();
            (void)server->activityState();
            if (event == "stopped") {
                server->stop();
                server->terminate(-1, nullptr);
            }
            ++callsBack;
        });
        other.join();
    };
    connection.hello("QVP001.004.000");
    connection.m_server->terminate(-10135, nullptr);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return connection.m_host->count("stopped") > 0; }, 5.0));
    EXPECT_GE(callsBack.load(), 2);
    EXPECT_EQ(connection.m_host->count("stopped"), 1u);
    connection.m_host->m_afterEvent = nullptr;
}

// The secure-attention notification becomes the QVPC_InjectSAS control
// packet once the connection carries multichannel packets.
TEST(QVPServer, PassesTheSecureAttentionSequenceOn)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    connection.m_server->setAdmissionForTesting(true, true, false);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartMultichannel));
    // The next command travels in a packet: a second hello on channel 0.
    std::vector<uint8_t> hello = varintFrame(0, versionBody("QVP001.004.000"));
    ASSERT_TRUE(connection.send(concat(concat({ 0x00, 0x00 }, zigzag(int64_t(hello.size()))), hello)));
    std::vector<uint8_t> answer = varintFrame(1, versionBody("QVP001.004.000"));
    std::string expected = textOf(concat(concat({ 0x00, 0x00 }, zigzag(int64_t(answer.size()))), answer));
    EXPECT_EQ(connection.receive(expected.size()), expected);

    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    NLogCapture log;
    center->postNotificationName(kMSystemEventInjectionNotificationInjectSAS, nullptr, nullptr);
    EXPECT_EQ(connection.receive(3), textOf({ 0x08, 0x00, 0x00 }));
    EXPECT_TRUE(log.contains("telling daemon to do SAS"));
}

// A server that was never started has no transport for the notification.
TEST(QVPServer, IgnoresTheSecureAttentionSequenceBeforeStart)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    NSmartPtr<QVPServer> server;
    QVPServer::create(nullptr, nullptr, nullptr, nullptr, params, QVPServer::ModeQuickConnect, server);
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    NLogCapture log;
    center->postNotificationName(kMSystemEventInjectionNotificationInjectSAS, nullptr, nullptr);
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_TRUE(log.contains("no transport to injectSAS"));
    NSmartPtr<NData> token;
    server->sessionToken(token);
    EXPECT_EQ(token->length(), 64u);
    EXPECT_TRUE(server->isStopped());
}

// When the parameters ask for immediate multichannel, the hello counts as
// received and the first bytes are already packets: a command on channel 0
// in the legacy framing is admitted (and refused) as after a hello.
TEST(QVPServer, ImmediateMultichannelNeedsNoHello)
{
    ServerConnection connection({}, [](QVPServerParams* params) { params->setImmediateMultichannel(true); });
    ASSERT_TRUE(connection.m_ok);
    std::vector<uint8_t> ping = legacyFrame(QVPCmd_Ping, {});
    ASSERT_TRUE(connection.send(concat(concat({ 0x00, 0x00 }, zigzag(int64_t(ping.size()))), ping)));
    std::vector<uint8_t> error = legacyFrame(QVPCmd_Error, errorBody(-10102, "Authentication required"));
    std::string expected = textOf(concat(concat({ 0x00, 0x00 }, zigzag(int64_t(error.size()))), error));
    EXPECT_EQ(connection.receive(expected.size()), expected);
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

// Each server has its own random identifier from construction on, the same
// object every time it is asked for; its text is the upper-case
// 8-4-4-4-12 form the gateway names sessions by.
TEST(QVPServer, HasItsOwnGUIDFromConstruction)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    NSmartPtr<QVPServer> first = NMakeObject<QVPServer>(nullptr, nullptr, nullptr, nullptr, params.get(), 2);
    NSmartPtr<QVPServer> second = NMakeObject<QVPServer>(nullptr, nullptr, nullptr, nullptr, params.get(), 2);
    NSmartPtr<NGUID> a, again, b;
    first->guid(a);
    first->guid(again);
    second->guid(b);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a.get(), again.get());
    EXPECT_FALSE(a->isEqual(b));
    NSmartPtr<NString> text;
    a->string(text);
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(text->stdString(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << text->stdString();
}
