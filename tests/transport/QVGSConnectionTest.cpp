#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/ProxyPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/QVGSConnectionTestSupport.h"
#include "tests/transport/QVGSTestGateway.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

namespace {

using namespace gstest;

TEST(GatewayMessageURL, JoinsBasePathAndName)
{
    const struct {
        const char* base;
        const char* url;
    } cases[] = {
        { "https://gw.example:8443", "https://gw.example:8443/register" },
        { "https://gw.example/gw", "https://gw.example/gw/register" },
        { "https://gw.example/gw/", "https://gw.example/gw/register" },
        { "http://user:pw@gw.example/gw?x=1#frag", "http://gw.example/gw/register" },
    };
    for (const auto& c : cases) {
        NSmartPtr<NURL> url;
        QVGSMessage::messageURL(gsURL(c.base), NSTR("register"), url);
        ASSERT_TRUE(url) << c.base;
        NSmartPtr<NString> text;
        url->absoluteString(text);
        EXPECT_EQ(c.url, text->stdString()) << c.base;
    }
}

TEST(GatewayMessageFailureKind, MapsTransportCodes)
{
    const struct {
        int32_t code;
        int32_t kind;
    } cases[] = {
        { -12000, kQVGSReconnectTLS }, { -12001, kQVGSReconnectTLS }, { -12003, kQVGSReconnectTLS },
        { -12002, kQVGSReconnectDisconnect }, { -12004, kQVGSReconnectDisconnect },
        { -700, kQVGSReconnectProxy }, { -702, kQVGSReconnectProxy }, { -601, kQVGSReconnectServer },
        { -2, kQVGSReconnectDisconnect }, { -10001, kQVGSReconnectDisconnect }, { -1, kQVGSReconnectDisconnect },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind, QVGSMessage::failureKindForCode(c.code)) << c.code;
}

TEST(GatewayConnectionConfigure, RefusesEmptyDeviceIds)
{
    NSmartPtr<QVGSConnection> connection = NMakeObject<QVGSConnection>();
    ASSERT_EQ(0, connection->configure(gsURL("http://gw.example/"), NSTR("p"), NSTR("zoro-d"), NSTR("1.0"), 1,
                     nullptr, NSTR("a"), NSTR("b"), nullptr));
    EXPECT_EQ(-1, connection->configure(gsURL("http://other.example/"), NSTR("p"), NSTR("x"), NSTR("9"), 1,
                      nullptr, NSTR("a"), NSTR(""), nullptr));
    EXPECT_EQ(-1, connection->configure(gsURL("http://other.example/"), NSTR("p"), NSTR("x"), NSTR("9"), 1,
                      nullptr, nullptr, NSTR("b"), nullptr));
    NSmartPtr<NString> agent;
    connection->userAgent(agent);
    EXPECT_EQ("zoro-d 1.0", agent->stdString());
    NSmartPtr<NURL> base;
    connection->baseURL(base);
    NSmartPtr<NString> host;
    base->host(host);
    EXPECT_EQ("gw.example", host->stdString());
}

TEST(GatewayConnectionStates, Names)
{
    EXPECT_EQ("NoConnection", QVGSConnection::connectionStateName(0)->stdString());
    EXPECT_EQ("SessionExpired", QVGSConnection::connectionStateName(7)->stdString());
    EXPECT_EQ(nullptr, QVGSConnection::connectionStateName(8));
    EXPECT_EQ("LoggingOut", QVGSConnection::loginStateName(4)->stdString());
    EXPECT_EQ(nullptr, QVGSConnection::loginStateName(kQVGSLoginStateHalfLogin));
}

TEST_F(GatewayClientTest, RegistersAndLearnsTheAnswer)
{
    configure(1, "dev-1", "dev-1");
    connection->start();
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    EXPECT_EQ(kQVGSLoginStateLoggedIn, connection->loginState());
    EXPECT_EQ("123456789", connection->machineUID->stdString());
    EXPECT_EQ("h", connection->machineName->stdString());
    NSmartPtr<NString> session, agent;
    connection->sessionId(session);
    EXPECT_EQ("S1", session->stdString());
    EXPECT_TRUE(connection->connInfoTimeoutKnown);
    EXPECT_EQ(60.0, connection->connInfoTimeout);
    connection->userAgent(agent);
    EXPECT_EQ("zoro-d 1.2.3 123456789", agent->stdString());

    auto registers = gateway.requestsNamed("register");
    ASSERT_EQ(1u, registers.size());
    NDictionary* request = registers[0];
    EXPECT_EQ("/gw/register", gsString(request, "path"));
    NSmartPtr<NDictionary> headers = gsDictionary(request, "headers");
    EXPECT_EQ("application/x-plist", gsString(headers, "Content-Type"));
    EXPECT_EQ("zoro-d 1.2.3", gsString(headers, "User-Agent"));
    EXPECT_EQ("<none>", gsString(headers, "Authorization"));
    std::string corr = gsString(headers, "X-Corr-Token");
    ASSERT_EQ(8u, corr.size());
    EXPECT_EQ(std::string::npos, corr.find_first_not_of("0123456789ABCDEF")) << corr;
    NSmartPtr<NDictionary> params = gsDictionary(request, "params");
    EXPECT_EQ("dev-1", gsString(params, "deviceuid"));
    EXPECT_EQ("<none>", gsString(params, "deviceuidsw"));
    EXPECT_EQ("com.example.host", gsString(params, "product_id"));
    EXPECT_EQ("1.2.3", gsString(params, "product_version"));
    EXPECT_NE("<none>", gsString(params, "machinename"));
    NSmartPtr<NDictionary> info = gsDictionary(params, "deviceinfodict");
    EXPECT_EQ("dev-1", gsString(info, "deviceuid"));
    EXPECT_EQ("dev-1", gsString(info, "deviceuidsw"));

    // A message made now carries the computer id, and the jar returns the
    // route cookie the register answer set.
    NSmartPtr<QVGSMessage> pong;
    connection->newMessage(NSTR("agentpong"), nullptr, false, pong);
    pong->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    pong->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    auto pongs = gateway.requestsNamed("agentpong");
    ASSERT_EQ(1u, pongs.size());
    NSmartPtr<NDictionary> pongHeaders = gsDictionary(pongs[0], "headers");
    EXPECT_EQ("zoro-d 1.2.3 123456789", gsString(pongHeaders, "User-Agent"));
    EXPECT_NE(std::string::npos, gsString(pongHeaders, "Cookie").find("ROVUDOZUROZAZODIV=r1"));
    // No parameters: no body and no Content-Type.
    EXPECT_EQ("<none>", gsString(pongHeaders, "Content-Type"));
}

TEST_F(GatewayClientTest, DeviceIdsDifferAndForcedSettingsGoOutUntilAnswered)
{
    configure(1, "dev-1", "dev-sw");
    NSmartPtr<NMutableArray> acl;
    NMutableArray::create(acl);
    acl->addObject(NSTR("user@example"));
    NSmartPtr<NMutableDictionary> config;
    NMutableDictionary::create(config);
    config->setObjectForKey(NSTR("7"), NSTR("config_version"));
    config->setObjectForKey(NSTR("tok"), NSTR("config_token"));
    config->setObjectForKey(NSTR("other"), NSTR("ignored"));
    connection->setForcedSettings(acl, nullptr, nullptr, config);
    NSmartPtr<NMutableArray> capabilities;
    NMutableArray::create(capabilities);
    capabilities->addObject(NSTR("rc"));
    connection->setForcedSettings(nullptr, nullptr, capabilities, nullptr);
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    // A restart re-registers; the answered ACL is not sent again.
    connection->setForcedSettings(nullptr, nullptr, capabilities, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 2 && connection->isConnected(); }));

    auto registers = gateway.requestsNamed("register");
    NSmartPtr<NDictionary> first = gsDictionary(registers[0], "params");
    EXPECT_EQ("dev-sw", gsString(first, "deviceuidsw"));
    NSmartPtr<NArray> sentACL, sentCapabilities;
    first->getArray(NSTR("acl"), sentACL);
    first->getArray(NSTR("capabilities"), sentCapabilities);
    ASSERT_TRUE(sentACL);
    EXPECT_EQ(1u, sentACL->count());
    ASSERT_TRUE(sentCapabilities);
    NSmartPtr<NDictionary> settings = gsDictionary(first, "agent_settings");
    EXPECT_EQ("7", gsString(settings, "config_version"));
    EXPECT_EQ("tok", gsString(settings, "config_token"));
    EXPECT_EQ("<none>", gsString(settings, "ignored"));
    NSmartPtr<NDictionary> second = gsDictionary(registers[1], "params");
    NSmartPtr<NArray> secondACL, secondCapabilities;
    second->getArray(NSTR("acl"), secondACL);
    second->getArray(NSTR("capabilities"), secondCapabilities);
    EXPECT_FALSE(secondACL);
    EXPECT_TRUE(secondCapabilities);
}

TEST_F(GatewayClientTest, SessionCookieWinsAndLoginStatusMaps)
{
    configure();
    ASSERT_TRUE(gateway.queue("register", { "sessioncookie" }));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    NSmartPtr<NString> session;
    connection->sessionId(session);
    EXPECT_EQ("C1", session->stdString());

    const struct {
        const char* mode;
        QVGSLoginState login;
    } cases[] = { { "login:-2", kQVGSLoginStateHalfLogin }, { "login:7", kQVGSLoginStateNoLogin },
        { "login:-1", kQVGSLoginStateNoLogin }, { "login:1", kQVGSLoginStateLoggedIn } };
    for (const auto& c : cases) {
        connection->stop();
        ASSERT_TRUE(gateway.queue("register", { c.mode }));
        connection->start();
        ASSERT_TRUE(pumpUntil([&] {
            return connection->isConnected() && gateway.requestsNamed("register").size() >= 2;
        })) << c.mode;
        ASSERT_TRUE(pumpUntil([&] { return connection->loginState() == c.login; })) << c.mode;
    }
}

TEST_F(GatewayClientTest, PlainFailuresBackOffUpToTwoMinutes)
{
    configure(1);
    ASSERT_TRUE(gateway.queue("register", { "drop", "drop", "drop", "drop", "drop", "drop", "drop" }));
    connection->start();
    std::vector<double> delays;
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); })) << i;
        EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
        delays.push_back(scheduled.front().second);
        runScheduled();
    }
    EXPECT_EQ((std::vector<double> { 5, 10, 20, 40, 80, 120, 120 }), delays);
    // The eighth attempt is answered: the delay comes back to 5.
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    EXPECT_EQ(5.0, connection->reconnectDelay());
}

TEST_F(GatewayClientTest, OtherModesKeepThePlainDelayButServerFailuresGrowIt)
{
    configure(0);
    ASSERT_TRUE(gateway.queue("register", { "drop", "drop", "html" }));
    connection->start();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); }));
        EXPECT_EQ(5.0, scheduled.front().second);
        runScheduled();
    }
    ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); }));
    // text/html is no valid answer: a server failure, 30 to 89 seconds.
    EXPECT_EQ(kQVGSConnStateServerError, connection->connectionState());
    double delay = scheduled.front().second;
    EXPECT_GE(delay, 30.0);
    EXPECT_LE(delay, 89.0);
    EXPECT_EQ(std::min(delay * 2, 120.0), connection->reconnectDelay());
    // A second failure while the restart is pending changes nothing.
    connection->scheduleReconnect(kQVGSReconnectTLS);
    EXPECT_EQ(kQVGSConnStateServerError, connection->connectionState());
    EXPECT_EQ(1u, scheduled.size());
    // Reachable again while the restart is pending: registration starts at
    // once; the pending start later finds the connection busy.
    connection->reachabilityChanged(true);
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    size_t registers = gateway.requestsNamed("register").size();
    runScheduled();
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(registers, gateway.requestsNamed("register").size());
    // Reachable with nothing pending does nothing; stop tells nobody.
    size_t changes = recorder->states.size();
    connection->reachabilityChanged(true);
    connection->stop();
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(changes, recorder->states.size());
}

TEST_F(GatewayClientTest, StopVoidsAPendingReconnect)
{
    configure(1);
    ASSERT_TRUE(gateway.queue("register", { "drop", "unauth" }));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        connection->start();
        ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); }));
        connection->stop();
        runScheduled();
        EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
        EXPECT_FALSE(connection->isStarted());
    }
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(2u, gateway.requestsNamed("register").size());
    // Started again, it registers.
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
}

TEST_F(GatewayClientTest, FailureAnswersReachTheirReactions)
{
    const struct {
        const char* mode;
        QVGSConnState state;
    } cases[] = {
        { "nostatus", kQVGSConnStateServerError }, { "nosession", kQVGSConnStateServerError },
        { "status:-10002", kQVGSConnStateNoConnection }, { "upgrade", kQVGSConnStateUpgradeRequired },
        { "unauth", kQVGSConnStateNoConnection },
    };
    configure();
    for (const auto& c : cases) {
        connection->stop();
        scheduled.clear();
        ASSERT_TRUE(gateway.queue("register", { c.mode }));
        size_t before = gateway.requestsNamed("register").size();
        connection->start();
        ASSERT_TRUE(pumpUntil([&] {
            return gateway.requestsNamed("register").size() > before && connection->connectionState() == c.state
                && (c.state == kQVGSConnStateUpgradeRequired || !scheduled.empty());
        })) << c.mode;
    }
    // Nothing restarts from UpgradeRequired except stop and start.
    connection->stop();
    ASSERT_TRUE(gateway.queue("register", { "upgrade" }));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateUpgradeRequired));
    connection->start();
    EXPECT_EQ(kQVGSConnStateUpgradeRequired, connection->connectionState());
}

TEST_F(GatewayClientTest, UnauthorizedMessageWaitsAndIsSentAgainAfterReconnect)
{
    configure();
    connection->setCloudAccessToken(NSTR("secret-token"));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("svcupdate", { "unauth" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("svcupdate"), nullptr, false, report);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return report->isWaitingForReconnect() && !scheduled.empty(); }));
    EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
    EXPECT_EQ(5.0, scheduled.front().second);
    // The token is dropped on 401: the first request carried it, the resend does not.
    runScheduled();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    EXPECT_FALSE(report->isWaitingForReconnect());
    auto reports = gateway.requestsNamed("svcupdate");
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ("bearer secret-token", gsString(gsDictionary(reports[0], "headers"), "Authorization"));
    EXPECT_EQ("<none>", gsString(gsDictionary(reports[1], "headers"), "Authorization"));
}

TEST_F(GatewayClientTest, AnsweredCodeWinsOverUnauthorizedStatus)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("locationupdate", { "unauth-ok" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("locationupdate"), nullptr, false, report);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    EXPECT_EQ(0, report->result());
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(GatewayClientTest, SessionExpiredTwiceSubscribesOnceAndResendsOnce)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("svcupdate", { "expired", "expired" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("svcupdate"), nullptr, false, report);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return report->isWaitingForReconnect() && scheduled.size() == 1; }));
    // Expired again before the connection has reconnected.
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return scheduled.size() == 2; }));
    EXPECT_EQ(0.0, scheduled.front().second);
    while (!scheduled.empty())
        runScheduled();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1 && connection->isConnected(); }));
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(1, recorder->replies);
    EXPECT_FALSE(report->isWaitingForReconnect());
    EXPECT_EQ(3u, gateway.requestsNamed("svcupdate").size());
    EXPECT_GE(gateway.requestsNamed("register").size(), 2u);
}

TEST_F(GatewayClientTest, CancelledWaitingMessageIsNotResent)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("svcupdate", { "unauth" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("svcupdate"), nullptr, false, report);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return report->isWaitingForReconnect(); }));
    report->cancel();
    EXPECT_FALSE(report->isWaitingForReconnect());
    runScheduled();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(1u, gateway.requestsNamed("svcupdate").size());
}

TEST_F(GatewayClientTest, LongPollTimeoutGoesToTimeoutListenersOrFailureListeners)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setObjectForKey(NSTR("1"), NSTR("ts"));
    for (bool withFailureListener : { false, true }) {
        ASSERT_TRUE(gateway.queue("agentaction", { "hold:3" }));
        NSmartPtr<QVGSMessage> poll;
        connection->newMessage(NSTR("agentaction"), params, true, poll);
        poll->setTimeout(0.5);
        poll->timeoutListeners.add(recorder.get(), &GSRecorder::onTimeout);
        if (withFailureListener)
            poll->failureListeners.add(recorder.get(), &GSRecorder::onFailure);
        poll->send();
        ASSERT_TRUE(pumpUntil([&] { return recorder->timeouts + int(recorder->failures.size()) == 1; }))
            << withFailureListener;
        if (withFailureListener)
            EXPECT_EQ(std::vector<int32_t> { -2 }, recorder->failures);
        else
            EXPECT_EQ(1, recorder->timeouts);
        EXPECT_TRUE(connection->isConnected());
        EXPECT_TRUE(scheduled.empty());
        recorder->timeouts = 0;
        recorder->failures.clear();
    }
    // An action handed over while the poll is held answers it.
    NSmartPtr<QVGSMessage> poll;
    connection->newMessage(NSTR("agentaction"), params, true, poll);
    poll->setTimeout(90);
    poll->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    poll->send();
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("agentaction").size() == 3; }));
    ASSERT_TRUE(gateway.action("{\"status\":0,\"msgtype\":\"ping\"}"));
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    EXPECT_EQ("ping", gsString(recorder->lastReply, "msgtype"));
}

TEST_F(GatewayClientTest, EachExchangeCompletesOnce)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    // A reply, a failure with a listener, an answer that waits for the
    // reconnection and is answered after it; a cancelled exchange never
    // completes.
    ASSERT_TRUE(gateway.queue("connection_state", { "ok", "status:-10002", "expired", "ok", "hold:1" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("connection_state"), nullptr, false, report);
    report->completionListeners.add(recorder.get(), &GSRecorder::onComplete);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
    EXPECT_EQ(1, recorder->replies);
    report->failureListeners.add(recorder.get(), &GSRecorder::onFailure);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 2; }));
    EXPECT_EQ(std::vector<int32_t> { -10002 }, recorder->failures);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return report->isWaitingForReconnect() && !scheduled.empty(); }));
    EXPECT_EQ(2, recorder->completions);
    runScheduled();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 3; }));
    EXPECT_EQ(2, recorder->replies);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("connection_state").size() == 5; }));
    report->cancel();
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_EQ(3, recorder->completions);
}

TEST_F(GatewayClientTest, JSONMessagesCheckTheCode)
{
    configure();
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setObjectForKey(NSTR("hello"), NSTR("text"));
    params->setObjectForKey(NSTR("abc"), NSTR("ticket"));
    NSmartPtr<QVGSMessage> chat;
    connection->newMessage(NSTR("chat"), params, false, chat);
    chat->setJSON(true);
    chat->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    chat->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    auto chats = gateway.requestsNamed("chat");
    ASSERT_EQ(1u, chats.size());
    EXPECT_EQ("application/json", gsString(gsDictionary(chats[0], "headers"), "Content-Type"));
    // The wire carries the real values; only the log hides them.
    EXPECT_EQ("abc", gsString(gsDictionary(chats[0], "params"), "ticket"));

    NSmartPtr<QVGSMessage> none;
    connection->newChatServiceMessage(NSTR("chat"), params, none);
    EXPECT_FALSE(none);
}

// The last reports of an exchange whose message has just gone (the
// exchange thread may be past its last check for a cancel) reach nobody:
// the message is held weakly, so nothing touches the freed message and no
// reply is heard.
TEST_F(GatewayClientTest, ReportsAfterTheMessageIsGoneReachNobody)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("connection_state", { "hold:1" }));
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("connection_state"), nullptr, false, report);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->failureListeners.add(recorder.get(), &GSRecorder::onFailure);
    report->send();
    NSmartPtr<NHTTPConnection> exchange;
    report->httpConnectionForTesting(exchange);
    ASSERT_TRUE(exchange);
    report = nullptr;
    std::thread late([&] {
        NSmartPtr<NError> error;
        NError::withCode(-103, nullptr, error);
        exchange->responseListeners().invoke(exchange, nullptr);
        exchange->failureListeners().invoke(exchange, error);
        exchange->finishedListeners().invoke(exchange);
    });
    late.join();
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(0, recorder->replies);
    EXPECT_TRUE(recorder->failures.empty());
}

// A connection report names each session by its reconnect token: the wire
// carries it, the log shows "<redacted>" for it and for every other secret
// key, however deep in the parameters.
TEST_F(GatewayClientTest, LogHidesSecretsAtAnyDepth)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    const char kSession[] = "0500cc74ab375d0a0562184705134b7d";
    NSmartPtr<NMutableDictionary> session, nested, params;
    NMutableDictionary::create(session);
    session->setObjectForKey(gsText(kSession), NSTR("sessionID"));
    session->setObjectForKey(NSTR("Test Viewer"), NSTR("name"));
    NMutableDictionary::create(nested);
    nested->setObjectForKey(NSTR("tok-e7a1"), NSTR("token"));
    session->setObjectForKey(nested, NSTR("inner"));
    NSmartPtr<NMutableArray> connections;
    NMutableArray::create(connections);
    connections->addObject(session);
    NMutableDictionary::create(params);
    params->setObjectForKey(connections, NSTR("connections"));
    params->setObjectForKey(NSTR("tic-93b0"), NSTR("ticket"));

    NLogCapture log;
    NSmartPtr<QVGSMessage> report;
    connection->newMessage(NSTR("connection_state"), params, false, report);
    report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
    report->send();
    ASSERT_TRUE(pumpUntil([&] { return recorder->replies == 1; }));
    auto reports = gateway.requestsNamed("connection_state");
    ASSERT_EQ(1u, reports.size());
    NSmartPtr<NArray> sent;
    gsDictionary(reports[0], "params")->getArray(NSTR("connections"), sent);
    ASSERT_TRUE(sent && sent->count() == 1);
    EXPECT_EQ(kSession, gsString(NCast<NDictionary>(sent->objectAtIndexNoRetain(0)), "sessionID"));
    for (const char* secret : { kSession, "tok-e7a1", "tic-93b0" })
        EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_TRUE(log.contains("Test Viewer"));
    EXPECT_TRUE(log.contains("sessionID: <redacted>"));
}

// Each through a real failing exchange: a certificate that neither the own
// check nor the system's trust accepts puts the client into "SSLError"
// with the certificate's code in its failure line, and a proxy that fails
// puts it into "ProxyError".
TEST_F(GatewayClientTest, CertificateAndProxyFailuresReachTheirStates)
{
    tlspeer::Certificates files;
    ASSERT_TRUE(files.ready());
    {
        // The system's store holds neither the test CA nor the self-signed leaf.
        tlspeer::ScopedEnvironment store("SSL_CERT_FILE", files.path("self.key"));
        const struct {
            const char* cert;
            const char* key;
            int32_t code;
            const char* text;
        } cases[] = {
            { "self.pem", "self.key", kNSSLErrorSelfSigned, "SSL: self-signed certificate" },
            { "leaf.pem", "leaf.key", kNSSLErrorUntrusted, "SSL: certificate chain not trusted" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cert);
            connection->stop();
            scheduled.clear();
            tlspeer::Peer server;
            ASSERT_TRUE(tlspeer::startServer(server, files, c.cert, c.key));
            ASSERT_EQ(0, connection->configure(gsURL("https://localhost:" + std::to_string(server.port()) + "/gw"),
                             gsText("com.example.host"), gsText("zoro-d"), gsText("1.2.3"), 1, nullptr,
                             gsText("dev-1"), gsText("dev-1"), nullptr));
            NLogCapture log;
            connection->start();
            ASSERT_TRUE(waitForState(kQVGSConnStateSSLError)) << log.text();
            std::string line = std::string("err ") + c.text + " (" + std::to_string(c.code) + ")";
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
            EXPECT_EQ(1u, scheduled.size());
        }
    }

    proxypeer::Microsocks socks;
    if (!socks.start("zu", "s3cret"))
        ZU_REAL_SERVER_MISSING("microsocks could not be started");
    nettest::Listener closed = nettest::listenOnLoopback();
    ASSERT_TRUE(closed.socket);
    int64_t nobody = closed.endpoint->port();
    closed.socket->close();
    const struct {
        const char* name;
        int64_t port;
        const char* user;
        const char* password;
        int32_t code;
    } proxies[] = {
        { "nobody listening", nobody, "zu", "s3cret", kNResultProxyFailed },
        { "wrong password", socks.port(), "zu", "wrong", kNResultProxyBadCredentials },
        { "no credentials for a proxy that wants them", socks.port(), nullptr, nullptr, kNResultProxyInvalidAuthType },
    };
    for (const auto& p : proxies) {
        SCOPED_TRACE(p.name);
        connection->stop();
        scheduled.clear();
        // 127.0.0.1 would go direct: the connector takes no proxy to the
        // local host. The exchange ends at the proxy before any address
        // behind it matters.
        ASSERT_EQ(0, connection->configure(gsURL("http://127.0.0.2:" + std::to_string(gateway.port()) + "/gw"),
                         gsText("com.example.host"), gsText("zoro-d"), gsText("1.2.3"), 1, nullptr, gsText("dev-1"),
                         gsText("dev-1"), nullptr));
        NSmartPtr<NProxyInfo> proxy;
        NProxyInfo::create(NSTR("socks"), NSTR("127.0.0.1"), p.port, p.user ? gsText(p.user).get() : nullptr,
            p.password ? gsText(p.password).get() : nullptr, proxy);
        NSmartPtr<NProxySettingsCustom> settings(new NProxySettingsCustom());
        settings->addProxy(proxy);
        NProxySettings::setCurrent(settings);
        NLogCapture log;
        connection->start();
        bool reached = waitForState(kQVGSConnStateProxyError);
        NProxySettings::setCurrent(nullptr);
        ASSERT_TRUE(reached) << log.text();
        EXPECT_TRUE(log.contains("(" + std::to_string(p.code) + ")")) << log.text();
        EXPECT_FALSE(log.contains("err Unknown")) << log.text();
    }
    // Without the proxy the gateway is reached again.
    connection->stop();
    scheduled.clear();
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
}

// A gateway answer is taken into memory only up to a bound: a larger one,
// announced or not, fails the exchange with its own code and a log line
// while it arrives, and the client stops reading it.
TEST_F(GatewayClientTest, OversizedAnswersAreRefusedWhileTheyArrive)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    for (const char* mode : { "huge", "huge-stream" }) {
        SCOPED_TRACE(mode);
        recorder->failures.clear();
        size_t before = gateway.requestsNamed("svcupdate:sent").size();
        ASSERT_TRUE(gateway.queue("svcupdate", { mode }));
        NLogCapture log;
        NSmartPtr<QVGSMessage> report;
        connection->newMessage(NSTR("svcupdate"), nullptr, false, report);
        report->failureListeners.add(recorder.get(), &GSRecorder::onFailure);
        report->replyListeners.add(recorder.get(), &GSRecorder::onReply);
        report->send();
        ASSERT_TRUE(pumpUntil([&] { return !recorder->failures.empty(); }, 20.0)) << log.text();
        EXPECT_EQ(kNResultHTTPBodyTooLarge, recorder->failures[0]);
        EXPECT_EQ(0, recorder->replies);
        EXPECT_TRUE(log.contains("err HTTP: body too large (-607)")) << log.text();
        EXPECT_TRUE(log.contains("refused")) << log.text();
        NSmartPtr<NData> body;
        report->body(body);
        EXPECT_LE(int64_t(body ? body->length() : 0), kQVGSMaxAnswerBytes);
        // The gateway could hand over only what the socket buffers held.
        std::vector<NSmartPtr<NDictionary>> sent;
        ASSERT_TRUE(pumpUntil([&] {
            sent = gateway.requestsNamed("svcupdate:sent");
            return sent.size() > before;
        }, 20.0));
        NSmartPtr<NNumber> count;
        sent.back()->getNumber(NSTR("sent"), count);
        ASSERT_TRUE(count);
        EXPECT_LT(count->int64Value(), 32 * 1024 * 1024);
    }
    EXPECT_TRUE(connection->isConnected());
}

} // namespace
