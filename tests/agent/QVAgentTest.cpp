#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "tests/agent/QVAgentTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestProgramFolder.h"

namespace {

using namespace agenttest;

// The software device id is stored in the settings store: keep it out of
// the user's own.
struct AgentStoreDirectory {
    AgentStoreDirectory()
    {
        std::string folder = testProgramFolder("zu-agent-store");
        if (!folder.empty())
            setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
} gAgentStoreDirectory;

std::string agentParam(NDictionary* request, const char* key)
{
    NSmartPtr<NDictionary> params;
    request->getDictionary(NSTR("params"), params);
    return params ? gstest::Gateway::field(params, key) : std::string("<none>");
}

NSmartPtr<NDictionary> agentParams(NDictionary* request)
{
    NSmartPtr<NDictionary> params;
    request->getDictionary(NSTR("params"), params);
    return params;
}

// ^[1-9A-HJ-NP-Za-ikmnp-z]{2}[0-9]{4}$, spelled out.
bool agentCodeShape(const std::string& code)
{
    auto inRanges = [](char c) {
        const char ranges[][2] = { { '1', '9' }, { 'A', 'H' }, { 'J', 'N' }, { 'P', 'Z' }, { 'a', 'i' }, { 'k', 'k' },
            { 'm', 'n' }, { 'p', 'z' } };
        for (const auto& range : ranges) {
            if (c >= range[0] && c <= range[1])
                return true;
        }
        return false;
    };
    if (code.size() != 6 || !inRanges(code[0]) || !inRanges(code[1]))
        return false;
    for (size_t i = 2; i < 6; ++i) {
        if (code[i] < '0' || code[i] > '9')
            return false;
    }
    return true;
}

int agentCount(const std::string& haystack, const std::string& needle)
{
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

TEST_F(AgentTest, StateFollowsTheConnectionSettings)
{
    const struct {
        bool cloud;
        bool direct;
        int32_t state;
    } cases[] = { { false, true, kQVAgentStateDirectOnly }, { false, false, kQVAgentStateNoConnection } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(kQVAgentStateStopped, agent->state());
        settings->setObjectForKey(c.cloud ? integer(1) : integer(0), kQVAgentEnableCloudConnections);
        settings->setObjectForKey(c.direct ? integer(1) : integer(0), kQVAgentEnableDirectConnections);
        agent->applySettings(settings);
        agent->start();
        EXPECT_EQ(c.state, agent->state());
        // Without a gateway the start itself tells the windows.
        EXPECT_EQ(c.state, recorder->states.back());
        NSmartPtr<NString> id;
        agent->copyComputerId(id);
        EXPECT_FALSE(id);
        agent->stop();
    }
    EXPECT_EQ(kQVAgentStateStopped, agent->state());
    EXPECT_EQ(2, fakeServerRecord().starts);
    EXPECT_EQ(2, fakeServerRecord().stops);
}

TEST_F(AgentTest, StartAndStopAreRefusedTwice)
{
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    NLogCapture log;
    agent->stop();
    agent->start();
    agent->start();
    EXPECT_TRUE(agent->isStarted());
    agent->stop();
    std::string lines = log.text();
    EXPECT_EQ(1, agentCount(lines, "agent is already started"));
    EXPECT_EQ(1, agentCount(lines, "agent is already stopped"));
    EXPECT_EQ(1, agentCount(lines, "agent is starting"));
    EXPECT_EQ(1, fakeServerRecord().starts);
    NSmartPtr<QVAgentSettings> copy;
    agent->copySettings(copy);
    EXPECT_EQ("NNumber:false", propOf(copy, kQVAgentShouldStart));
}

TEST_F(AgentTest, SettingsBeforeStartAreOnlyStored)
{
    NLogCapture log;
    agent->applySettings(settings);
    EXPECT_EQ(std::string::npos, log.text().find("[QVAgent "));
    EXPECT_TRUE(recorder->states.empty());
    EXPECT_EQ(0, recorder->settingsChanges);
    NSmartPtr<QVAgentSettings> copy;
    agent->copySettings(copy);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(settings));
    EXPECT_NE(copy.get(), settings.get());
}

TEST_F(AgentTest, RegistersAndReportsItsServices)
{
    settings->setObjectForKey(integer(1), kQVAgentSettingChat);
    agent->applySettings(settings);
    agent->start();
    EXPECT_EQ(kQVAgentStateConnecting, agent->state());
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    EXPECT_TRUE(agent->isChatAvailable());
    NSmartPtr<NString> id, name;
    agent->copyComputerId(id);
    ASSERT_TRUE(id);
    EXPECT_EQ("123456789", id->stdString());
    agent->copyMachineName(name);
    EXPECT_EQ("h", name->stdString());
    ASSERT_TRUE(pumpUntil([&] { return requestCount("svcupdate") == 1 && requestCount("agentaction") >= 1; }));

    auto registers = gateway.requestsNamed("register");
    ASSERT_EQ(1u, registers.size());
    NSmartPtr<NDictionary> params = agentParams(registers[0]);
    EXPECT_EQ("sw-1", agentParam(registers[0], "deviceuidsw"));
    EXPECT_EQ("hw-1", agentParam(registers[0], "deviceuid"));
    EXPECT_EQ("com.example.zu", agentParam(registers[0], "product_id"));
    NSmartPtr<NDictionary> permissions;
    params->getDictionary(NSTR("permissions"), permissions);
    ASSERT_TRUE(permissions);
    EXPECT_EQ(8u, permissions->count());
    const struct {
        const char* key;
        bool value;
    } expected[] = { { "location_reporting", false }, { "system_reporting", false }, { "system_actions", false },
        { "remote_console", false }, { "screenshot", false }, { "chat", true }, { "auto_update", false },
        { "allow_hub_settings_update", true } };
    for (const auto& e : expected) {
        NSmartPtr<NNumber> value;
        permissions->getNumber(agentText(e.key), value);
        ASSERT_TRUE(value) << e.key;
        EXPECT_EQ(e.value, value->boolValue()) << e.key;
    }
    NSmartPtr<NArray> capabilities;
    params->getArray(NSTR("capabilities"), capabilities);
    ASSERT_TRUE(capabilities);
    ASSERT_EQ(2u, capabilities->count());
    EXPECT_TRUE(NIsEqual(capabilities->objectAtIndexNoRetain(0), NSTR("rc")));
    EXPECT_TRUE(NIsEqual(capabilities->objectAtIndexNoRetain(1), NSTR("ft")));
    NSmartPtr<NDictionary> agentSettings;
    params->getDictionary(NSTR("agent_settings"), agentSettings);
    ASSERT_TRUE(agentSettings);
    NSmartPtr<QVAgentSettings> current;
    agent->copySettings(current);
    NSmartPtr<NString> code;
    current->accessCode(code);
    ASSERT_TRUE(code);
    std::string all;
    for (const auto& request : gateway.requests()) {
        NSmartPtr<NString> description;
        request->description(description);
        all += description->stdString();
    }
    EXPECT_EQ(std::string::npos, all.find(code->stdString()));

    // The service report lists the agent's own two services.
    NSmartPtr<NDictionary> report = agentParams(gateway.requestsNamed("svcupdate")[0]);
    NSmartPtr<NArray> services;
    report->getArray(NSTR("services"), services);
    ASSERT_TRUE(services);
    ASSERT_EQ(2u, services->count());
    const char* types[] = { "qvp", "qvp_ft" };
    for (uint64_t i = 0; i < 2; ++i) {
        NDictionary* service = NCast<NDictionary>(services->objectAtIndexNoRetain(i));
        ASSERT_TRUE(service);
        EXPECT_EQ(types[i], gstest::Gateway::field(service, "type"));
        NSmartPtr<NNumber> port;
        service->getNumber(NSTR("port"), port);
        ASSERT_TRUE(port);
        EXPECT_EQ(0, port->intValue());
    }
    // The lists of the registration reply reached the settings.
    NSmartPtr<NObject> teams;
    current->props()->objectForKey(kQVAgentTeams, teams);
    EXPECT_TRUE(NCast<NArray>(teams.get()));
    EXPECT_GE(fakeServerRecord().settingsGiven, 3);
}

TEST_F(AgentTest, NetworkChangesReconnectAndOthersDoNot)
{
    settings->setObjectForKey(NSTR("custom"), kQVAgentProxyMode);
    settings->setObjectForKey(NSTR("127.0.0.1"), kQVAgentProxyHost);
    settings->setObjectForKey(integer(1080), kQVAgentProxyPort);
    startConnected();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("svcupdate") == 1; }));
    size_t registers = requestCount("register");

    // Only the access-code mode: no new registration, settings still change.
    NSmartPtr<QVAgentSettings> changed;
    agent->copySettings(changed);
    changed->setObjectForKey(integer(kQVAccessCodeModeDisabled), kQVAgentAccessCodeMode);
    agent->applySettings(changed);
    EXPECT_EQ(1, recorder->settingsChanges);
    EXPECT_EQ(kQVAgentStateConnected, agent->state());
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(registers, requestCount("register"));

    // A permission the registration carries: the same connection registers
    // again with it.
    agent->copySettings(changed);
    changed->setObjectForKey(integer(1), kQVAgentSettingScreenshot);
    agent->applySettings(changed);
    ASSERT_TRUE(pumpUntil([&] { return requestCount("register") == registers + 1; }));
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    NSmartPtr<NDictionary> permissions;
    agentParams(gateway.requestsNamed("register").back())->getDictionary(NSTR("permissions"), permissions);
    ASSERT_TRUE(permissions);
    NSmartPtr<NNumber> screenshot;
    permissions->getNumber(NSTR("screenshot"), screenshot);
    ASSERT_TRUE(screenshot);
    EXPECT_TRUE(screenshot->boolValue());
    registers = requestCount("register");

    // Another proxy port: the gateway client registers again.
    agent->copySettings(changed);
    changed->setObjectForKey(integer(1081), kQVAgentProxyPort);
    agent->applySettings(changed);
    EXPECT_EQ(3, recorder->settingsChanges);
    ASSERT_TRUE(pumpUntil([&] { return requestCount("register") == registers + 1; }));
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    NSmartPtr<NProxySettings> proxy;
    NProxySettings::current(proxy);
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->isSystem());
}

TEST_F(AgentTest, LostGatewayReconnectsOnTheBackOffClock)
{
    ASSERT_TRUE(gateway.queue("agentaction", { "drop" }));
    agent->applySettings(settings);
    agent->start();
    ASSERT_TRUE(pumpUntil([&] { return !scheduled.empty(); }));
    EXPECT_EQ(kQVAgentStateNoConnection, agent->state());
    EXPECT_EQ(kQVAgentStateNoConnection, recorder->states.back());
    EXPECT_EQ(5.0, scheduled.front().second);
    runScheduled();
    EXPECT_EQ(kQVAgentStateConnecting, agent->state());
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
}

TEST_F(AgentTest, ComputerIdChangeRegistersAgain)
{
    startConnected();
    agent->changeComputerId();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("register") == 2 && agent->state() == kQVAgentStateConnected; }));
    auto registers = gateway.requestsNamed("register");
    EXPECT_NE("sw-1", agentParam(registers[1], "deviceuidsw"));
    EXPECT_NE("<none>", agentParam(registers[1], "deviceuidsw"));
}

TEST_F(AgentTest, AccessCodeCheckHonoursModeAndExpiry)
{
    const double kFiveHours = 21600;
    const struct {
        int32_t mode;
        int32_t timeout;
        bool withHash;
        double age;
        bool renewed;
    } cases[] = {
        { kQVAccessCodeModeAutomatic, 21600, false, 0, true },
        { kQVAccessCodeModeAutomatic, 21600, true, kFiveHours, false },
        { kQVAccessCodeModeAutomatic, 21600, true, kFiveHours + 1, true },
        { kQVAccessCodeModeAutomatic, -1, true, 1e9, false },
        { kQVAccessCodeModeAutomatic, 0, true, 1e9, false },
        { kQVAccessCodeModeCustom, 21600, false, 1e9, false },
        { kQVAccessCodeModeDisabled, 21600, true, 1e9, false },
    };
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.timeout) + "/" + std::to_string(c.age));
        QVAgentAccessCodeSettings info;
        info.m_mode = c.mode;
        info.m_expirationTimeout = c.timeout;
        info.m_accessCode = c.withHash ? NSTR("AB1234") : nullptr;
        if (c.withHash)
            hashAccessCode(info.m_accessCode, info.m_accessCodeHash);
        info.m_lastUpdateTS = kStart;
        settings->setAccessCodeInfo(info);
        agent->applySettings(settings);
        // The check at start finds the code as old as the case says.
        wallClock = kStart + c.age;
        recorder->states.clear();
        int given = fakeServerRecord().settingsGiven;
        agent->start();
        NSmartPtr<QVAgentSettings> after;
        agent->copySettings(after);
        QVAgentAccessCodeSettings now = after->accessCodeInfo();
        EXPECT_EQ(c.renewed, !NIsEqual(now.m_accessCode.get(), info.m_accessCode.get()));
        EXPECT_EQ(c.mode, now.m_mode);
        EXPECT_EQ(c.timeout, now.m_expirationTimeout);
        if (c.renewed) {
            EXPECT_EQ(kStart + c.age, now.m_lastUpdateTS);
            NSmartPtr<NString> hash;
            hashAccessCode(now.m_accessCode, hash);
            EXPECT_TRUE(NIsEqual(hash.get(), now.m_accessCodeHash.get()));
            // The agent server got the new hash before the windows heard of it.
            EXPECT_GE(fakeServerRecord().settingsGiven, given + 2);
        } else {
            EXPECT_EQ(kStart, now.m_lastUpdateTS);
        }
        // The timer's next check, one second later, renews what expired by then.
        ASSERT_TRUE(timerCall);
        EXPECT_EQ(60.0, timerInterval);
        agent->stop();
    }
}

TEST_F(AgentTest, TimerCheckRenewsAnExpiredCode)
{
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    agent->start();
    NSmartPtr<QVAgentSettings> after;
    agent->copySettings(after);
    NSmartPtr<NString> first;
    after->accessCode(first);
    ASSERT_TRUE(first);
    ASSERT_TRUE(timerCall);
    wallClock = kStart + 21600;
    timerCall->invoke();
    agent->copySettings(after);
    NSmartPtr<NString> second;
    after->accessCode(second);
    EXPECT_TRUE(NIsEqual(first.get(), second.get()));
    wallClock = kStart + 21601;
    size_t states = recorder->states.size();
    timerCall->invoke();
    agent->copySettings(after);
    after->accessCode(second);
    EXPECT_FALSE(NIsEqual(first.get(), second.get()));
    EXPECT_EQ(states + 1, recorder->states.size());
    // A stopped agent's timer call does nothing.
    agent->stop();
    wallClock = kStart + 99999;
    timerCall->invoke();
    agent->copySettings(after);
    NSmartPtr<NString> third;
    after->accessCode(third);
    EXPECT_TRUE(NIsEqual(second.get(), third.get()));
}

TEST_F(AgentTest, NoCodeWithoutRandomBytes)
{
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    // Five bytes for a six-character code: the read of the sixth fails.
    agent->setCodeSourceForTesting(NMakeObject<AgentBytesStream>(std::vector<uint8_t> { 1, 2, 3, 4, 5 }).get());
    agent->start();
    NSmartPtr<QVAgentSettings> after;
    agent->copySettings(after);
    QVAgentAccessCodeSettings info = after->accessCodeInfo();
    EXPECT_FALSE(info.m_accessCode);
    EXPECT_FALSE(info.m_accessCodeHash);
    EXPECT_EQ(0.0, info.m_lastUpdateTS);
    // The next check with working bytes makes the code; the documented
    // mapping of bytes 0, 55, 56, 255, 9, 10 gives "1z6590".
    agent->setCodeSourceForTesting(
        NMakeObject<AgentBytesStream>(std::vector<uint8_t> { 0, 55, 56, 255, 9, 10 }).get());
    timerCall->invoke();
    agent->copySettings(after);
    info = after->accessCodeInfo();
    ASSERT_TRUE(info.m_accessCode);
    EXPECT_EQ("1z6590", info.m_accessCode->stdString());
}

TEST_F(AgentTest, GeneratedCodesMatchTheAlphabetAndPythonsHash)
{
    std::vector<std::string> codes;
    for (int i = 0; i < 300; ++i) {
        NSmartPtr<NString> code;
        agent->generateAccessCode(6, code);
        ASSERT_TRUE(code);
        codes.push_back(code->stdString());
        EXPECT_TRUE(agentCodeShape(codes.back())) << codes.back();
    }
    std::string script = "import hashlib,sys\nfor c in sys.argv[1:]: print(hashlib.pbkdf2_hmac('sha256', c.encode(), "
                         "b'quivertoadsy', 5000, 32).hex())";
    std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    for (size_t i = 0; i < 8; ++i)
        command += " '" + codes[i] + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[256];
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(fgets(line, sizeof line, pipe));
        std::string expected(line);
        expected.erase(expected.find_last_not_of('\n') + 1);
        NSmartPtr<NString> hash;
        hashAccessCode(agentText(codes[i]), hash);
        ASSERT_TRUE(hash);
        EXPECT_EQ(expected, hash->stdString()) << codes[i];
    }
    EXPECT_EQ(0, pclose(pipe));
}

TEST_F(AgentTest, RunsOnWithoutAnAgentServer)
{
    fakeServerEnabled() = false;
    NLogCapture log;
    startConnected();
    EXPECT_TRUE(log.contains("no agent server is registered"));
    NSmartPtr<NMutableDictionary> action;
    NMutableDictionary::create(action);
    action->setObjectForKey(NSTR("AAAAAAAAAAAAAAAAAAAAAA=="), NSTR("cryptkey"));
    EXPECT_EQ(-1, agent->tunnelConnect(action));
    agent->sessionAction(NSTR("ab"), NSTR("disconnect"), nullptr);
    EXPECT_TRUE(fakeServerRecord().sessionActions.empty());
}

TEST_F(AgentTest, ServerListsArriveOnTheMainThreadRedacted)
{
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    agent->start();
    agent->sessionAction(NSTR("0a1b"), NSTR("disconnect"), nullptr);
    ASSERT_EQ(1u, fakeServerRecord().sessionActions.size());
    EXPECT_EQ("0a1b:disconnect", fakeServerRecord().sessionActions[0]);
    NSmartPtr<NMutableDictionary> agents;
    NMutableDictionary::create(agents);
    agent->updateSessionAgents(agents);
    ASSERT_EQ(1u, fakeServerRecord().sessionAgents.size());
    EXPECT_EQ(agents.get(), fakeServerRecord().sessionAgents[0].get());

    MQVAgentServerDesktop* server = NCast<MQVAgentServerDesktop>(fakeServerRecord().lastServer.get());
    ASSERT_TRUE(server);
    NSmartPtr<NMutableDictionary> client;
    NMutableDictionary::create(client);
    client->setObjectForKey(NSTR("5e551070abc123"), NSTR("sessionID"));
    client->setObjectForKey(NSTR("viewer"), NSTR("name"));
    NSmartPtr<NMutableArray> clients;
    NMutableArray::create(clients);
    clients->addObject(client);
    NLogCapture log;
    size_t states = recorder->states.size();
    // The server fires its lists on its own thread.
    std::thread serverThread([&] {
        NSmartPtr<MQVAgentServerDesktop> sender(server);
        NSmartPtr<NArray> list(clients.get());
        server->remoteClientsChanged.invoke(sender, list);
    });
    serverThread.join();
    EXPECT_EQ(states, recorder->states.size());
    ASSERT_TRUE(pumpUntil([&] { return recorder->states.size() == states + 1; }));
    NSmartPtr<NArray> stored;
    agent->copyRemoteClients(stored);
    ASSERT_TRUE(stored);
    ASSERT_EQ(1u, stored->count());
    EXPECT_EQ("5e551070abc123",
        gstest::Gateway::field(NCast<NDictionary>(stored->objectAtIndexNoRetain(0)), "sessionID"));
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("--redacted--"));
    EXPECT_EQ(std::string::npos, lines.find("5e551070abc123"));
}

TEST_F(AgentTest, ChecksAnswerThroughTheirLists)
{
    settings->setObjectForKey(NSTR("0123abcd"), kQVAgentSettingsPasswordHash);
    agent->applySettings(settings);
    agent->settingsPasswordChecked.add(recorder.get(), &AgentRecorder::onCheck);
    agent->connectivityChecked.add(recorder.get(), &AgentRecorder::onCheck);
    agent->systemAccountChecked.add(recorder.get(), &AgentRecorder::onCheck);
    NSmartPtr<NString> context = agentText("ctx");
    agent->checkSettingsPassword(NSTR("0123abcd"), context);
    agent->checkSettingsPassword(NSTR("other"), context);
    agent->checkSettingsPassword(nullptr, context);
    ASSERT_EQ(3u, recorder->checks.size());
    EXPECT_EQ(0, recorder->checks[0].second);
    EXPECT_EQ(-1, recorder->checks[1].second);
    EXPECT_EQ(-1, recorder->checks[2].second);
    EXPECT_EQ(context.get(), recorder->checks[0].first.get());

    agent->checkSystemAccount(NSTR("nobody-here"), NSTR("wrong"), context);
    ASSERT_EQ(4u, recorder->checks.size());
    EXPECT_LT(recorder->checks[3].second, 0);

    agent->checkConnectivity(gateway.url("/gw"), context);
    ASSERT_TRUE(pumpUntil([&] { return recorder->checks.size() == 5; }));
    EXPECT_EQ(kQVGSConnStateConnected, recorder->checks[4].second);
    EXPECT_EQ(context.get(), recorder->checks[4].first.get());
}

} // namespace

namespace {

using namespace agenttest;

TEST_F(AgentTest, ReleasingAStartedAgentStopsItSilently)
{
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    agent->start();
    size_t states = recorder->states.size();
    agent = nullptr;
    EXPECT_EQ(1, fakeServerRecord().stops);
    EXPECT_EQ(states, recorder->states.size());
}

} // namespace

namespace {

using namespace agenttest;

TEST_F(AgentTest, ProxyModeSetsTheProcessProxy)
{
    const struct {
        const char* mode;
        const char* scheme; // of the proxy for "https", null for the system's settings
    } cases[] = { { "custom", "socks" }, { "http", "https" }, { "none", nullptr }, { "odd", nullptr } };
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    settings->setObjectForKey(NSTR("proxy.example.net"), kQVAgentProxyHost);
    settings->setObjectForKey(integer(3128), kQVAgentProxyPort);
    settings->setObjectForKey(NSTR("pw-proxy-9"), kQVAgentProxyPassword);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        NProxySettings::setCurrent(nullptr);
        settings->setObjectForKey(agentText(c.mode), kQVAgentProxyMode);
        agent->applySettings(settings);
        NLogCapture log;
        agent->start();
        NSmartPtr<NProxySettings> current;
        NProxySettings::current(current);
        if (!c.scheme) {
            // The environment's proxies, whatever they are.
            ASSERT_TRUE(current);
            EXPECT_TRUE(current->isSystem());
        } else {
            ASSERT_TRUE(current);
            EXPECT_FALSE(current->isSystem());
            NSmartPtr<NProxyInfo> proxy;
            current->proxyFor(NSTR("https"), proxy);
            ASSERT_TRUE(proxy);
            NSmartPtr<NString> scheme, host;
            proxy->scheme(scheme);
            proxy->host(host);
            EXPECT_EQ(c.scheme, scheme->stdString());
            EXPECT_EQ("proxy.example.net", host->stdString());
            EXPECT_EQ(3128, proxy->port());
        }
        agent->stop();
        EXPECT_FALSE(log.contains("pw-proxy-9"));
    }
}

} // namespace

// The crash handler names the signal in its report: a trap, not the illegal
// instruction a compiler's trap builtin gives. No fixture: the death test's
// child runs the test again, and a fixture's gateway would outlive it.
TEST(QVAgentCrash, CrashForTestingStopsWithATrapSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            NSmartPtr<QVAgent> agent = NMakeObject<QVAgent>(NSTR("com.example.zu"), NSTR("zoro-d"), NSTR("1.0.0"),
                true, nullptr, NSTR("hw-1"), NSTR("sw-1"), nullptr);
            agent->crashForTesting();
        },
        testing::KilledBySignal(SIGTRAP), "");
}
