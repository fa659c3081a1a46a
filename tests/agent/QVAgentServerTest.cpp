// The agent server: its thread and run loop, broker connections through the
// Python test tunnel service with a broker in the connecting role as the
// viewer, the protocol servers it makes and their auth-method lists, session
// actions and the activity guard.
#include "agent/QVAgentServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NAppNap.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVHyperConnection.h"
#include "transport/QVHyperSettings.h"
#include "tests/support/NTestRealServers.h"

namespace {

using namespace agentservertest;

std::string serverTestHex(QVPServer* server)
{
    NSmartPtr<NData> token;
    server->sessionToken(token);
    NSmartPtr<NMutableString> hex;
    if (token)
        token->hexString(hex);
    return hex ? hex->stdString() : std::string();
}

// Counts the client lists published.
class ServerTestCounter : public NObject {
    N_CLASS(ServerTestCounter, NObject)
public:
    void clients(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray>) { ++m_count; }
    int count() const { return m_count.load(); }

private:
    std::atomic<int> m_count { 0 };
};

bool serverTestWait(const std::function<bool()>& condition, double seconds = 10.0)
{
    return transporttest::waitUntil(condition, seconds);
}

} // namespace

// start twice makes one thread; stop and start again makes a new loop and
// thread; stop without a thread only logs its request.
TEST(QVAgentServer, StartStopStartAgain)
{
    ServerUnderTest t(agenttest::freshSettings());
    t.server->start();
    NSmartPtr<NRunLoop> first;
    t.server->runLoopForTesting(first);
    t.server->start();
    NSmartPtr<NRunLoop> same;
    t.server->runLoopForTesting(same);
    EXPECT_EQ(first.get(), same.get());
    EXPECT_TRUE(t.server->isThreadRunningForTesting());
    t.server->stop();
    EXPECT_FALSE(t.server->isThreadRunningForTesting());
    t.server->start();
    NSmartPtr<NRunLoop> second;
    t.server->runLoopForTesting(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(t.server->isThreadRunningForTesting());
    t.server->stop();

    NLogCapture log;
    t.server->stop();
    std::string text = log.text();
    EXPECT_NE(text.find("stop request"), std::string::npos);
    EXPECT_EQ(text.find("thread terminating"), std::string::npos);
}

// Settings given before the start apply when the thread starts, not
// before; each later call re-applies the listener settings on the server
// thread.
TEST(QVAgentServer, SettingsAreAppliedOnTheServerThread)
{
    const int64_t port = hypertest::freePort(SOCK_STREAM);
    NSmartPtr<QVAgentSettings> direct = agenttest::freshSettings();
    direct->setObjectForKey(serverTestBool(true), kQVAgentEnableDirectConnections);
    direct->setObjectForKey(serverTestBool(true), kQVAgentAllowDirectKobaRC);
    direct->setObjectForKey(serverTestBool(true), kQVAgentAllowDirectTCP);
    direct->setIntForKey(int32_t(port), kQVAgentDirectPort);
    ServerUnderTest t(direct);
    NSmartPtr<NServerSocket> listener;
    t.server->tcpListenerForTesting(listener);
    EXPECT_FALSE(listener);
    NLogCapture log;
    t.server->start();
    ASSERT_TRUE(serverThreadSettled(t.server));
    t.server->tcpListenerForTesting(listener);
    ASSERT_TRUE(listener);
    listener = nullptr;
    t.server->setSettings(agenttest::freshSettings(), true);
    ASSERT_TRUE(serverThreadSettled(t.server));
    t.server->tcpListenerForTesting(listener);
    EXPECT_FALSE(listener);
    t.server->stop();
    EXPECT_TRUE(log.contains("starting local TCP server at 0.0.0.0:" + std::to_string(port)));
}

// Before the start and after the stop a request is refused at once and the
// activity it began ends.
TEST(QVAgentServer, RequestWithoutThreadIsRefused)
{
    ServerUnderTest t(agenttest::freshSettings());
    NLogCapture log;
    t.server->connectionRequest(nullptr, gatewayParams("T", nullptr), nullptr);
    EXPECT_EQ(t.appNap->begins.load(), 1);
    EXPECT_EQ(t.appNap->ends.load(), 1);
    t.server->start();
    t.server->stop();
    t.server->connectionRequest(nullptr, gatewayParams("T", nullptr), nullptr);
    EXPECT_EQ(t.server->hyperConnectionCountForTesting(), 0u);
    EXPECT_EQ(t.appNap->begins.load(), 2);
    EXPECT_EQ(t.appNap->ends.load(), 2);
    EXPECT_TRUE(log.contains("connection request refused: the agent server is not running"));
}

// Gateway requests whose paths never reach a peer (the tunnel service says
// nothing): one viewer keeps eight, each of its later requests taking the
// place of its oldest; beyond 64 in all the oldest path of all gives way to
// each newcomer, whoever holds it.
TEST(QVAgentServer, GatewayPathsAreBoundedPerViewerAndInAll)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService silent;
    ASSERT_TRUE(silent.start("127.0.0.1", true, false, false, {}, "silent"));
    ServerUnderTest t(relaySettings());
    t.server->start();
    NLogCapture log;
    auto tokens = [&] {
        std::vector<std::string> out;
        t.server->hyperConnectionTokensForTesting(out);
        return out;
    };
    auto range = [](const char* prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back(prefix + std::to_string(i));
        return out;
    };
    for (int i = 0; i < 12; ++i)
        t.server->connectionRequest(silent.tunnels(),
            gatewayParams("intruder-" + std::to_string(i), silent.tunnels(), "intruder"), nullptr);
    ASSERT_TRUE(serverThreadSettled(t.server));
    EXPECT_EQ(tokens(), range("intruder-", 4, 12));
    EXPECT_TRUE(log.holdsNow("8 paths of viewer intruder are not admitted yet: closing its oldest silent one for a newcomer"));

    for (int i = 0; i < 60; ++i) {
        std::string viewer = "stranger-" + std::to_string(i);
        t.server->connectionRequest(silent.tunnels(), gatewayParams(viewer, silent.tunnels(), viewer.c_str()),
            nullptr);
    }
    ASSERT_TRUE(serverThreadSettled(t.server));
    std::vector<std::string> expected = range("intruder-", 8, 12);
    for (const std::string& stranger : range("stranger-", 0, 60))
        expected.push_back(stranger);
    EXPECT_EQ(tokens(), expected);
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 64u);
    EXPECT_TRUE(log.holdsNow("64 paths not admitted yet: closing the oldest silent one (of viewer intruder) for a newcomer"));
    // A newcomer of the intruder, down to four, closes the oldest of all:
    // its own.
    t.server->connectionRequest(silent.tunnels(), gatewayParams("intruder-again", silent.tunnels(), "intruder"),
        nullptr);
    t.server->connectionRequest(silent.tunnels(), gatewayParams("late", silent.tunnels(), "late"), nullptr);
    ASSERT_TRUE(serverThreadSettled(t.server));
    expected.erase(expected.begin(), expected.begin() + 2);
    expected.push_back("intruder-again");
    expected.push_back("late");
    EXPECT_EQ(tokens(), expected);
    t.server->stop();
    EXPECT_EQ(t.server->unadmittedPathCountForTesting(), 0u);
}

// The authentication flags from the gateway's user information and the
// settings, and the method list of the protocol server made for the stream.
TEST(QVAgentServer, AuthMethodLists)
{
    struct Case {
        const char* name;
        bool hasUserInfo;
        bool trusted;
        bool codeValid;
        bool trustedWithoutAuth;
        bool askSetting;
        int32_t codeMode;
        std::vector<int64_t> methods;
        bool requireAuth;
        bool requireAuthForRC;
        const char* log;
    };
    const Case cases[] = {
        { "trusted, admitted without auth", true, true, false, true, false, kQVAccessCodeModeAutomatic, { 6, 0, 9 },
            false, false, "user is trusted, allowing entry without auth" },
        { "trusted, code enabled", true, true, false, false, false, kQVAccessCodeModeAutomatic, { 6, 5, 2, 3, 9 },
            false, true, "user is trusted, but we still require him to authenticate" },
        { "trusted, code disabled", true, true, false, false, false, kQVAccessCodeModeDisabled, { 6, 2, 3, 9 },
            false, true, "user is trusted, but we still require him to authenticate" },
        { "untrusted, asking allowed", true, false, false, false, true, kQVAccessCodeModeCustom, { 5, 2, 3, 9 },
            true, true, "user is not trusted, we only allow access code auth and ask auth" },
        { "untrusted, nothing allowed", true, false, false, false, false, kQVAccessCodeModeDisabled, { 9 }, true, true,
            "disabling ask auth, not enabled in server settings" },
        { "untrusted, old client's valid code", true, false, true, false, false, kQVAccessCodeModeAutomatic, { 5, 9 },
            false, true, "access code is valid (old client), disabling main auth" },
        { "no user info", false, false, false, true, true, kQVAccessCodeModeAutomatic, { 5, 2, 3, 9 }, true, true,
            "no user info" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(serverTestBool(c.trustedWithoutAuth), kQVAgentAllowTrustedWithoutAuth);
        settings->setObjectForKey(serverTestBool(c.askSetting), kQVAgentAllowAskForKobaOrFT);
        QVAgentAccessCodeSettings code;
        code.m_mode = c.codeMode;
        hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        ServerUnderTest t(settings);
        t.server->start();

        NSmartPtr<QVPServerParams> params = gatewayParams("T", nullptr);
        if (c.hasUserInfo) {
            NSmartPtr<NMutableDictionary> user;
            NMutableDictionary::create(user);
            user->setObjectForKey(serverTestBool(c.trusted), NSTR("trusted"));
            user->setObjectForKey(serverTestBool(c.codeValid), NSTR("access_code_valid"));
            params->m_sessionInfo = user.get();
        }
        NLogCapture log;
        bool systemAuth = false;
        t.server->prepareServerParams(params, systemAuth);
        transporttest::StreamPair viewer, host;
        ASSERT_TRUE(transporttest::socketPair(viewer, host));
        NSmartPtr<QVPServer> server;
        t.server->createServer(host.input, host.output, nullptr, params, systemAuth, server);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->mode(), QVPServer::ModeQuickConnect);
        std::vector<int64_t> methods;
        for (uint64_t i = 0; params->m_authMethods && i < params->m_authMethods->count(); ++i)
            methods.push_back(NCast<NNumber>(params->m_authMethods->objectAtIndexNoRetain(i))->int64Value());
        EXPECT_EQ(methods, c.methods);
        EXPECT_EQ(params->m_requireAuth, c.requireAuth);
        EXPECT_EQ(params->m_requireAuthForRC, c.requireAuthForRC);
        EXPECT_EQ(params->m_accessCodeHash != nullptr, c.codeMode != kQVAccessCodeModeDisabled);
        EXPECT_FALSE(params->m_requireServiceAuth);
        EXPECT_TRUE(log.contains(c.log));
        server->stop();
    }
}

// A gateway request through the relay on loopback: the viewer's broker and
// the host's meet at the test tunnel service, the host's stream gets a
// protocol server that answers the hello; "disconnect" by the session id
// sends the viewer -10135; the viewer's leaving ends the server and the
// activity.
TEST(QVAgentServer, RelayedRequestReachesProtocolServer)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}));
    ServerUnderTest t(relaySettings());
    t.server->start();

    ViewerSide viewer;
    viewer.token = "relay-1";
    viewer.tunnels = tunnel.tunnels();
    // After the hello the server frames with varints.
    std::string error = qvpservertest::textOf(
        qvpservertest::varintFrame(101, qvpservertest::errorBody(-10135, "user initiated disconnect")));
    viewer.extra = error.size();
    viewer.mayReadExtra = false;
    viewer.start();
    t.server->connectionRequest(tunnel.tunnels(), gatewayParams("relay-1", tunnel.tunnels()), nullptr);
    EXPECT_TRUE(serverTestWait([&] { return viewer.helloDone.load(); }, 20.0));
    EXPECT_EQ(viewer.mode, QVHyperModeTunnel);
    EXPECT_EQ(viewer.helloAnswer, helloFrame(1));
    EXPECT_EQ(t.server->hyperConnectionCountForTesting(), 0u);
    NSmartPtr<NArray> servers;
    t.server->hyperServersForTesting(servers);
    ASSERT_EQ(servers->count(), 1u);
    QVPServer* server = NCast<QVPServer>(servers->objectAtIndexNoRetain(0));
    EXPECT_EQ(server->mode(), QVPServer::ModeQuickConnect);
    EXPECT_EQ(t.appNap->begins.load(), 1);
    EXPECT_EQ(t.appNap->ends.load(), 0);

    NLogCapture log;
    NSmartPtr<NString> id;
    NString::withStdString(serverTestHex(server), kNStringEncodingUTF8, id);
    t.server->sessionAction(NSTR("00ff"), NSTR("disconnect"), nullptr);
    t.server->sessionAction(id, NSTR("rename"), nullptr);
    t.server->sessionAction(id, NSTR("disconnect"), nullptr);
    viewer.mayReadExtra = true;
    viewer.join();
    EXPECT_EQ(viewer.extraBytes, error);
    std::string text = log.text();
    EXPECT_NE(text.find("no server for session token."), std::string::npos);
    EXPECT_NE(text.find("unknown session action: rename."), std::string::npos);
    EXPECT_NE(text.find("disconnecting session."), std::string::npos);
    EXPECT_TRUE(serverTestWait([&] { return t.server->hyperServerCountForTesting() == 0; }));
    EXPECT_EQ(t.appNap->begins.load(), 1);
    EXPECT_EQ(t.appNap->ends.load(), 1);
}

// Twenty requests at once, ten of them at a tunnel service that drops the
// host before the peer information: every broker ends, the activity begins
// and ends once, and no protocol server is left.
TEST(QVAgentServer, ManyRequestsHalfFailing)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService good;
    ASSERT_TRUE(good.start("127.0.0.1", true, false, false, {}));
    hypertest::TunnelService bad;
    ASSERT_TRUE(bad.start("127.0.0.1", true, false, false, {}, "close-before-peerinfo"));
    ServerUnderTest t(relaySettings());
    t.server->start();

    std::vector<std::unique_ptr<ViewerSide>> viewers;
    for (int i = 0; i < 10; ++i) {
        auto viewer = std::make_unique<ViewerSide>();
        viewer->token = "good-" + std::to_string(i);
        viewer->tunnels = good.tunnels();
        viewer->start();
        viewers.push_back(std::move(viewer));
    }
    // Twenty viewers, each with a request of its own.
    for (int i = 0; i < 10; ++i) {
        std::string goodViewer = "viewer-good-" + std::to_string(i), badViewer = "viewer-bad-" + std::to_string(i);
        t.server->connectionRequest(good.tunnels(),
            gatewayParams("good-" + std::to_string(i), good.tunnels(), goodViewer.c_str()), nullptr);
        t.server->connectionRequest(bad.tunnels(),
            gatewayParams("bad-" + std::to_string(i), bad.tunnels(), badViewer.c_str()), nullptr);
    }
    for (auto& viewer : viewers)
        viewer->join();
    int answered = 0;
    for (auto& viewer : viewers)
        answered += viewer->helloAnswer.empty() ? 0 : 1;
    EXPECT_EQ(answered, 10);
    EXPECT_TRUE(serverTestWait([&] {
        return t.server->hyperConnectionCountForTesting() == 0 && t.server->hyperServerCountForTesting() == 0;
    }, 20.0));
    EXPECT_EQ(t.appNap->begins.load(), 1);
    EXPECT_EQ(t.appNap->ends.load(), 1);
}

// Stopping with brokers waiting and protocol servers running neither
// deadlocks nor calls back afterwards; the thread is joined.
TEST(QVAgentServer, ShutDownWithWorkInFlight)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}));
    ServerUnderTest t(relaySettings());
    t.server->start();
    auto counter = NMakeObject<ServerTestCounter>();
    t.server->remoteClientsChanged.add(counter.get(), &ServerTestCounter::clients);

    ViewerSide viewer;
    viewer.token = "live-1";
    viewer.tunnels = tunnel.tunnels();
    viewer.extra = 1;
    viewer.mayReadExtra = false;
    viewer.start();
    t.server->connectionRequest(tunnel.tunnels(), gatewayParams("live-1", tunnel.tunnels()), nullptr);
    for (int i = 0; i < 5; ++i)
        t.server->connectionRequest(tunnel.tunnels(), gatewayParams("waiting-" + std::to_string(i), tunnel.tunnels()),
            nullptr);
    ASSERT_TRUE(serverTestWait([&] { return viewer.helloDone.load(); }, 20.0));
    EXPECT_EQ(t.server->hyperServerCountForTesting(), 1u);
    EXPECT_EQ(t.server->hyperConnectionCountForTesting(), 5u);

    t.server->stop();
    EXPECT_FALSE(t.server->isThreadRunningForTesting());
    EXPECT_EQ(t.server->hyperServerCountForTesting(), 0u);
    EXPECT_EQ(t.server->hyperConnectionCountForTesting(), 0u);
    int after = counter->count();
    viewer.mayReadExtra = true;
    viewer.join();
    // The viewer saw its path end; nothing reached the module afterwards.
    EXPECT_TRUE(viewer.extraBytes.empty());
    EXPECT_EQ(counter->count(), after);
}
