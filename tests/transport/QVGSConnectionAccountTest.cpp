#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/QVGSConnectionTestSupport.h"
#include "transport/MQVGSManagementLink.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

namespace {

using namespace gstest;

std::string gsAccountHeader(NDictionary* request, const char* name)
{
    return gsString(gsDictionary(request, "headers"), name);
}

std::string gsAccountParam(NDictionary* request, const char* name)
{
    return gsString(gsDictionary(request, "params"), name);
}

// A management-agent link the test answers by hand.
class GSFakeLink : public NObject, public MQVGSManagementLink {
    N_CLASS(GSFakeLink, NObject, MQVGSManagementLink)
public:
    GSManagementLinkResult& connectResultListeners() override { return m_connect; }
    GSManagementLinkResult& keyUpdaterResultListeners() override { return m_keys; }
    void connect() override { ++connects; }
    void reset() override { ++resets; }
    void url(NSmartPtr<NURL>& out) override { out = linkURL; }
    void token(NSmartPtr<NString>& out) override { out = NSTR("LINK-TOKEN"); }

    void answer(int32_t code) { m_connect.invoke(this, code); }
    void keys(int32_t code) { m_keys.invoke(this, code); }

    int connects = 0;
    int resets = 0;
    NSmartPtr<NURL> linkURL;

private:
    GSManagementLinkResult m_connect;
    GSManagementLinkResult m_keys;
};

class GSTokenCounter : public NObject {
    N_CLASS(GSTokenCounter, NObject)
public:
    void onTokens() { ++calls; }
    int calls = 0;
};

using GatewayAccountTest = GatewayClientTest;

TEST_F(GatewayAccountTest, RegisterCarriesTheCredentialsHeld)
{
    configure();
    connection->setLogin(NSTR("ann"), NSTR("pw-1"));
    connection->start();
    EXPECT_EQ(kQVGSLoginStateLoggingIn, connection->loginState());
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    EXPECT_EQ(kQVGSLoginStateLoggedIn, connection->loginState());

    // An empty password changes only the login; a new one restarts.
    connection->setLogin(NSTR("bob"), NSTR(""));
    EXPECT_TRUE(connection->isConnected());
    connection->setLoginHashingPassword(NSTR("bob"), NSTR("secret"));
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());
    EXPECT_EQ(kQVGSLoginStateLoggingIn, connection->loginState());
    ASSERT_TRUE(pumpUntil([&] { return connection->isConnected(); }));
    // Tokens win over the login.
    connection->setTokens(NSTR("AT-1"), NSTR("RT-1"));
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 3 && connection->isConnected(); }));

    auto registers = gateway.requestsNamed("register");
    EXPECT_EQ("ann", gsAccountParam(registers[0], "login"));
    EXPECT_EQ("pw-1", gsAccountParam(registers[0], "password"));
    EXPECT_EQ("bob", gsAccountParam(registers[1], "login"));
    // hashlib.md5(b"secret").hexdigest()
    EXPECT_EQ("5ebe2294ecd0e0f08eab7690d2a6ee69", gsAccountParam(registers[1], "password"));
    EXPECT_EQ("AT-1", gsAccountParam(registers[2], "access_token"));
    EXPECT_EQ("<none>", gsAccountParam(registers[2], "login"));
    EXPECT_EQ("<none>", gsAccountParam(registers[2], "password"));
}

TEST_F(GatewayAccountTest, ExpiredAccessTokenIsRefreshed)
{
    NLogCapture log;
    configure();
    NSmartPtr<GSTokenCounter> counter = NMakeObject<GSTokenCounter>();
    connection->tokenListeners.add(counter.get(), &GSTokenCounter::onTokens);
    connection->setTokens(NSTR("AT-1"), NSTR("RT-1"));
    ASSERT_TRUE(gateway.queue("register", { "login:-1" }));
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return counter->calls == 1 && connection->isConnected(); }));
    EXPECT_EQ(kQVGSLoginStateLoggedIn, connection->loginState());
    NSmartPtr<NString> access, refresh;
    connection->accessToken(access);
    connection->refreshToken(refresh);
    EXPECT_EQ("AT2", access->stdString());
    EXPECT_EQ("RT2", refresh->stdString());

    auto refreshes = gateway.requestsNamed("token");
    ASSERT_EQ(1u, refreshes.size());
    EXPECT_EQ("com.example.host", gsAccountParam(refreshes[0], "client_id"));
    EXPECT_EQ("AT-1", gsAccountParam(refreshes[0], "access_token"));
    EXPECT_EQ("RT-1", gsAccountParam(refreshes[0], "refresh_token"));
    EXPECT_EQ("refresh_token", gsAccountParam(refreshes[0], "grant_type"));
    auto registers = gateway.requestsNamed("register");
    ASSERT_EQ(2u, registers.size());
    EXPECT_EQ("AT2", gsAccountParam(registers[1], "access_token"));
    connection->stop();
    for (const char* secret : { "AT-1", "RT-1", "AT2", "RT2" })
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// A refresh that fails (refused, malformed, or an empty access token,
// which is no token) keeps the refresh token held and tells no token
// listener.
TEST_F(GatewayAccountTest, RefreshAnswersReachTheirStates)
{
    const struct {
        const char* mode;
        QVGSConnState state;
        QVGSLoginState login;
        bool reconnect;
    } cases[] = {
        { "status:3", kQVGSConnStateConnected, kQVGSLoginStateWrongLogin, false },
        { "nostatus", kQVGSConnStateConnected, kQVGSLoginStateWrongLogin, false },
        { "emptytoken", kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin, true },
        { "html", kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin, true },
    };
    configure();
    NSmartPtr<GSTokenCounter> counter = NMakeObject<GSTokenCounter>();
    connection->tokenListeners.add(counter.get(), &GSTokenCounter::onTokens);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        connection->stop();
        scheduled.clear();
        connection->setTokens(NSTR("AT-1"), NSTR("RT-1"));
        ASSERT_TRUE(gateway.queue("register", { "login:-1" }));
        ASSERT_TRUE(gateway.queue("token", { c.mode }));
        size_t before = gateway.requestsNamed("token").size();
        connection->start();
        ASSERT_TRUE(pumpUntil([&] {
            return gateway.requestsNamed("token").size() > before && connection->connectionState() == c.state
                && connection->loginState() == c.login && scheduled.empty() != c.reconnect;
        }));
        NSmartPtr<NString> access, refresh;
        connection->accessToken(access);
        connection->refreshToken(refresh);
        EXPECT_FALSE(access);
        ASSERT_TRUE(refresh);
        EXPECT_EQ("RT-1", refresh->stdString());
        EXPECT_EQ(0, counter->calls);
    }
    // After a failed refresh the next registration goes without the token;
    // the gateway still wants a login, and the expired token marks it wrong.
    ASSERT_TRUE(gateway.queue("register", { "login:-1" }));
    runScheduled();
    ASSERT_TRUE(pumpUntil([&] {
        return connection->isConnected() && connection->loginState() == kQVGSLoginStateWrongLogin;
    }));
    EXPECT_EQ("<none>", gsAccountParam(gateway.requestsNamed("register").back(), "access_token"));
}

TEST_F(GatewayAccountTest, RefreshWithoutTokensRestartsWithoutLogin)
{
    configure();
    connection->setTokens(NSTR("AT-1"), NSTR("RT-1"));
    ASSERT_TRUE(gateway.queue("register", { "login:-1" }));
    ASSERT_TRUE(gateway.queue("token", { "empty" }));
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 2 && connection->isConnected(); }));
    NSmartPtr<NString> access;
    connection->accessToken(access);
    EXPECT_FALSE(access);
    bool restartedWithoutLogin = false;
    for (size_t i = 1; i < recorder->states.size(); ++i)
        restartedWithoutLogin |= recorder->states[i] == std::make_pair(kQVGSConnStateConnecting, kQVGSLoginStateNoLogin);
    EXPECT_TRUE(restartedWithoutLogin);
}

TEST_F(GatewayAccountTest, LogoutForgetsTheUserAndRegistersAgain)
{
    configure();
    connection->setLogin(NSTR("ann"), NSTR("pw-1"));
    // Not connected: nothing is sent, the state stays LoggingOut.
    connection->logout();
    EXPECT_EQ(kQVGSLoginStateLoggingOut, connection->loginState());
    connection->setLogin(NSTR("ann"), NSTR("pw-1"));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    EXPECT_TRUE(gateway.requestsNamed("logout").empty());

    connection->logout();
    EXPECT_EQ(kQVGSLoginStateLoggingOut, connection->loginState());
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 2 && connection->isConnected(); }));
    EXPECT_EQ(1u, gateway.requestsNamed("logout").size());
    EXPECT_EQ("<none>", gsAccountParam(gateway.requestsNamed("register")[1], "login"));
    bool sawLoggedOut = false;
    for (const auto& state : recorder->states)
        sawLoggedOut |= state == std::make_pair(kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin);
    EXPECT_TRUE(sawLoggedOut);
    NSmartPtr<NString> password;
    connection->password(password);
    EXPECT_FALSE(password);
}

TEST_F(GatewayAccountTest, PushTokenGoesOutOncePerConnection)
{
    configure();
    connection->setPushToken(NSTR("PUSH-1"), 0x100000003ull);
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("pushtokenupdate").size() == 1; }));
    connection->setPushToken(NSTR("PUSH-2"), 1);
    connection->stop();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    NMainRunLoop::shared()->runFor(0.2);
    auto updates = gateway.requestsNamed("pushtokenupdate");
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ("PUSH-1", gsAccountParam(updates[0], "push_token"));
    NSmartPtr<NNumber> types;
    gsDictionary(updates[0], "params")->getNumber(NSTR("notification_types"), types);
    ASSERT_TRUE(types);
    EXPECT_EQ(int64_t(0x100000003ll), types->int64Value());
    EXPECT_NE("<none>", gsAccountParam(updates[0], "locale"));
}

TEST_F(GatewayAccountTest, PingRunsEveryMinuteUntilItFails)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    ASSERT_TRUE(gateway.queue("ping", { "newsession", "ok", "status:-10002" }));
    connection->startPing();
    ASSERT_TRUE(pumpUntil([&] { return scheduled.size() == 1; }));
    EXPECT_EQ(60.0, scheduled.front().second);
    NSmartPtr<NString> session;
    connection->sessionId(session);
    EXPECT_EQ("S2", session->stdString());
    runScheduled();
    ASSERT_TRUE(pumpUntil([&] { return scheduled.size() == 1; }));
    runScheduled();
    // A failed ping is a server error without any reconnect.
    ASSERT_TRUE(waitForState(kQVGSConnStateServerError));
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(3u, gateway.requestsNamed("ping").size());

    // A stop outdates a ping already scheduled.
    connection->stop();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    connection->startPing();
    ASSERT_TRUE(pumpUntil([&] { return scheduled.size() == 1; }));
    connection->stop();
    runScheduled();
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(4u, gateway.requestsNamed("ping").size());
}

TEST_F(GatewayAccountTest, LoginChallengesAreAnsweredOnce)
{
    NLogCapture log;
    configure();
    connection->setLogin(NSTR("ann"), NSTR("pw-1"));
    ASSERT_TRUE(gateway.queue("register", { "challenge" }));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    auto registers = gateway.requestsNamed("register");
    ASSERT_EQ(2u, registers.size());
    // base64("ann:pw-1")
    EXPECT_EQ("Basic YW5uOnB3LTE=", gsAccountHeader(registers[1], "Authorization"));

    // The second challenge is a wrong login; the message gives up.
    connection->stop();
    ASSERT_TRUE(gateway.queue("register", { "challenge" }));
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return connection->loginState() == kQVGSLoginStateWrongLogin; }));
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());

    // Without a password there is nothing to answer with.
    connection->stop();
    connection->logout();
    ASSERT_TRUE(gateway.queue("register", { "challenge" }));
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 4; }));
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_EQ(kQVGSLoginStateNoLogin, connection->loginState());
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());
    connection->stop();
    EXPECT_FALSE(log.contains("pw-1"));
    EXPECT_FALSE(log.contains("YW5uOnB3LTE="));
}

TEST_F(GatewayAccountTest, CloudAccessTokenComesBeforeRegistration)
{
    NLogCapture log;
    configure();
    connection->setCloudAccess(gateway.url("/acct"), NSTR("client-1"), NSTR("client-secret"));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    auto requests = gateway.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("/acct/api/2/idp/token/", gsString(requests[0], "path"));
    EXPECT_EQ("/acct/bc/idp/token", gsString(requests[1], "path"));
    EXPECT_EQ("register", gsString(requests[2], "name"));
    EXPECT_EQ("bearer ACCESS", gsAccountHeader(requests[2], "Authorization"));

    // A failed token request is a reconnect of its own kind: the delay grows.
    connection->stop();
    scheduled.clear();
    ASSERT_TRUE(gateway.queue("access-token", { "notoken" }));
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); }));
    EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
    EXPECT_EQ(5.0, scheduled.front().second);
    EXPECT_EQ(10.0, connection->reconnectDelay());
    connection->stop();
    EXPECT_FALSE(log.contains("client-secret"));
    EXPECT_FALSE(log.contains("bearer ACCESS"));
}

TEST_F(GatewayAccountTest, ManagementLinkSetsAddressAndToken)
{
    configure();
    NSmartPtr<GSFakeLink> link = NMakeObject<GSFakeLink>();
    link->linkURL = gsURL("http://127.0.0.1:" + std::to_string(gateway.port()) + "/elsewhere?x=1");
    connection->setManagementLink(link.get());
    connection->start();
    EXPECT_EQ(1, link->connects);
    link->answer(0);
    NSmartPtr<NURL> base;
    connection->baseURL(base);
    NSmartPtr<NString> path, token, agent;
    base->path(path);
    EXPECT_EQ("/gw", path->stdString());
    connection->cloudAccessToken(token);
    EXPECT_EQ("LINK-TOKEN", token->stdString());
    ASSERT_EQ(1u, scheduled.size());
    runScheduled();
    // Client mode: connected without registering.
    EXPECT_EQ(kQVGSConnStateConnected, connection->connectionState());
    EXPECT_EQ(kQVGSLoginStateLoggedIn, connection->loginState());
    EXPECT_EQ("", connection->machineUID->stdString());
    connection->sessionId(token);
    EXPECT_EQ("outdated", token->stdString());
    connection->userAgent(agent);
    EXPECT_EQ("zoro-d 1.2.3", agent->stdString());
    EXPECT_TRUE(gateway.requestsNamed("register").empty());

    // The key updater's refusal resets the link and drops the token.
    int resets = link->resets;
    link->keys(-1);
    EXPECT_TRUE(connection->isConnected());
    link->keys(kQVGSResultUnauthorized);
    EXPECT_EQ(resets + 1, link->resets);
    EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
    connection->cloudAccessToken(token);
    EXPECT_FALSE(token);

    // A failed link is a reconnect; a restart with a token skips the link.
    runScheduled();
    EXPECT_EQ(2, link->connects);
    link->answer(-5);
    EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
    ASSERT_EQ(1u, scheduled.size());
    connection->setCloudAccessToken(NSTR("HELD"));
    runScheduled();
    EXPECT_EQ(2, link->connects);
    runScheduled();
    EXPECT_TRUE(connection->isConnected());
    connection->stop();
    connection->setManagementLink(nullptr);
    link->answer(0);
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(GatewayAccountTest, ClientTokenRegistersOnce)
{
    configure();
    connection->setClientTokenForTesting(NSTR("CLIENT-1"));
    connection->start();
    EXPECT_EQ(kQVGSLoginStateLoggingIn, connection->loginState());
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    auto registers = gateway.requestsNamed("register");
    ASSERT_EQ(1u, registers.size());
    EXPECT_EQ("CLIENT-1", gsAccountParam(registers[0], "token"));
    // An expired session in client mode stays expired.
    connection->sessionExpired();
    runScheduled();
    EXPECT_EQ(kQVGSConnStateSessionExpired, connection->connectionState());
    // A restart after the client registered sends nothing.
    connection->setForcedSettings(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(kQVGSConnStateConnecting, connection->connectionState());
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(1u, gateway.requestsNamed("register").size());
}

TEST_F(GatewayAccountTest, DataCentreAndChatLocation)
{
    configure();
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    std::string centre = "http://127.0.0.1:" + std::to_string(gateway.port());
    connection->onDataCentreSelected(0, gsText(centre));
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsNamed("register").size() == 2; }));
    EXPECT_EQ("/share/api/zelto_desktop_service/v1/qa/register", gsString(gateway.requestsNamed("register")[1], "path"));
    NSmartPtr<NString> selected;
    connection->selectedDataCentre(selected);
    EXPECT_EQ(centre, selected->stdString());
    connection->onDataCentreSelected(-3, nullptr);
    EXPECT_EQ(kQVGSConnStateNoConnection, connection->connectionState());
    EXPECT_EQ(1u, scheduled.size());

    NSmartPtr<QVGSMessage> chat;
    connection->onChatLocation(-1, NSTR("unit-1"));
    connection->newChatServiceMessage(NSTR("chat"), nullptr, chat);
    EXPECT_FALSE(chat);
    connection->onChatLocation(0, NSTR("unit-1"));
    connection->newChatServiceMessage(NSTR("chat"), nullptr, chat);
    ASSERT_TRUE(chat);
    NSmartPtr<NURL> url;
    chat->url(url);
    NSmartPtr<NString> path;
    url->path(path);
    EXPECT_EQ("/api/zelto_chat_service/v1/chat", path->stdString());
}

TEST_F(GatewayAccountTest, UserInformationAndPermissions)
{
    configure();
    connection->setLogin(NSTR("ann"), nullptr);
    NSmartPtr<NString> text;
    connection->email(text);
    EXPECT_EQ("ann", text->stdString());
    // Without permissions from the gateway every query answers true.
    EXPECT_TRUE(connection->canEditGroups() && connection->canEditMachines() && connection->canViewReports()
        && connection->canRemoteControl() && connection->canRunSystemActions() && connection->canChat());

    ASSERT_TRUE(gateway.queue("register", { "user" }));
    connection->start();
    ASSERT_TRUE(waitForState(kQVGSConnStateConnected));
    connection->email(text);
    EXPECT_EQ("ann@example.net", text->stdString());
    connection->name(text);
    EXPECT_EQ("Ann", text->stdString());
    connection->authToken(text);
    EXPECT_EQ("A1", text->stdString());
    NSmartPtr<NData> image;
    connection->profileImage(image);
    ASSERT_TRUE(image);
    EXPECT_EQ(4u, image->length());
    EXPECT_TRUE(connection->canChat());
    EXPECT_TRUE(connection->canViewReports());
    EXPECT_FALSE(connection->canEditGroups());
    EXPECT_FALSE(connection->canEditMachines());
    EXPECT_FALSE(connection->canRemoteControl());
    EXPECT_FALSE(connection->canRunSystemActions());
}

} // namespace
