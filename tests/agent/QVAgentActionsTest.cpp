#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/agent/BonjourTestSupport.h"
#include "tests/agent/QVAgentTestSupport.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "agent/MQVTaskManagerClient.h"
#include "tests/support/NLogCapture.h"

namespace {

using namespace agenttest;

// The stream key of the tests: bytes 0 to 15.
constexpr char kActionKeyBase64[] = "AAECAwQFBgcICQoLDA0ODw==";
constexpr char kActionKeyHex[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kActionToken[] = "TOKEN-7f3a9c";
constexpr char kActionTicket[] = "TICKET-51be02";

NSmartPtr<NDictionary> actionParams(NDictionary* request)
{
    NSmartPtr<NDictionary> params;
    request->getDictionary(NSTR("params"), params);
    return params;
}

double actionTimestamp(NDictionary* request)
{
    NSmartPtr<NNumber> ts;
    actionParams(request)->getNumber(NSTR("ts"), ts);
    return ts ? ts->doubleValue() : -1;
}

std::string actionTunnelConnect(const std::string& key, bool userInfo, const char* forcibly)
{
    std::string json = std::string("{\"status\":0,\"msgtype\":\"tunnelconnect\",\"token\":\"") + kActionToken
        + "\",\"ticket\":\"" + kActionTicket + "\",\"machineuid\":\"viewer-1\",\"crypt\":\"aes128_cbc\","
        + "\"tunnels\":[{\"entries\":[\"tcp://127.0.0.1:7001\"]}],\"info\":{},\"cryptkey\":" + key;
    if (userInfo)
        json += ",\"userinfo\":{\"email\":\"tech@example.net\",\"name\":\"Tech\"}";
    if (forcibly)
        json += std::string(",\"forcibly\":") + forcibly;
    return json + "}";
}

// The log of the whole program, read back at its end: no token, ticket or
// stream key used by these tests may show in it, in any form.
class AgentSecretsLogCheck : public ::testing::Environment {
public:
    void SetUp() override { m_log = std::make_unique<NLogCapture>(); }
    void TearDown() override
    {
        std::string lines = m_log->text();
        for (const char* secret : { kActionToken, kActionTicket, kActionKeyBase64, kActionKeyHex, "00010203 04050607",
                 "00 01 02 03 04 05 06 07" })
            EXPECT_EQ(std::string::npos, lines.find(secret)) << secret;
        m_log.reset();
    }

private:
    std::unique_ptr<NLogCapture> m_log;
};

[[maybe_unused]] ::testing::Environment* const gAgentSecretsLogCheck
    = ::testing::AddGlobalTestEnvironment(new AgentSecretsLogCheck);

class AgentActionsTest : public AgentTest {
protected:
    // Hands the held poll an answer and waits for the next poll.
    bool answerPoll(const std::string& json)
    {
        size_t polls = requestCount("agentaction");
        if (!gateway.action(json))
            return false;
        return pumpUntil([&] { return requestCount("agentaction") > polls; });
    }

    void startPolling()
    {
        startConnected();
        ASSERT_TRUE(pumpUntil([&] { return requestCount("agentaction") == 1 && requestCount("svcupdate") == 1; }));
    }
};

TEST_F(AgentActionsTest, PollKeepsItsStampAfterATimeOutOnly)
{
    agent->setWallClockForTesting([this] { return wallClock += 1; });
    agent->setActionPollTimeoutForTesting(0.5);
    // The first poll is held past the client's time-out; the second is
    // answered "timeout" at once; the third times out again.
    ASSERT_TRUE(gateway.queue("agentaction", { "hold:2", "ok", "hold:2" }));
    ASSERT_TRUE(gateway.action("{\"status\":0,\"msgtype\":\"timeout\"}"));
    startConnected();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("agentaction") >= 4; }, 8.0));
    auto polls = gateway.requestsNamed("agentaction");
    double first = actionTimestamp(polls[0]);
    EXPECT_GT(first, kStart);
    EXPECT_EQ(first, actionTimestamp(polls[1]));
    EXPECT_GT(actionTimestamp(polls[2]), first);
    EXPECT_EQ(actionTimestamp(polls[2]), actionTimestamp(polls[3]));
    EXPECT_EQ(kQVAgentStateConnected, agent->state());
}

TEST_F(AgentActionsTest, TunnelConnectBuildsTheServerParams)
{
    NLogCapture log;
    startPolling();
    const struct {
        std::string key;
        bool userInfo;
        const char* forcibly;
        bool accepted;
    } cases[] = {
        { std::string("\"") + kActionKeyBase64 + "\"", true, "true", true },
        { std::string("{\"$data\":\"") + kActionKeyBase64 + "\"}", false, nullptr, true },
        { "\"!!not base64!!\"", true, "false", false },
        { "\"\"", true, nullptr, false },
    };
    size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(answerPoll(actionTunnelConnect(c.key, c.userInfo, c.forcibly)));
        accepted += c.accepted ? 1 : 0;
        ASSERT_EQ(accepted, fakeServerRecord().requests.size());
        if (!c.accepted)
            continue;
        QVPServerParams* params = fakeServerRecord().requests.back();
        EXPECT_EQ(kActionToken, params->m_token->stdString());
        EXPECT_EQ(kActionTicket, params->m_ticket->stdString());
        EXPECT_EQ("123456789", params->m_hostMachineUid->stdString());
        EXPECT_EQ("viewer-1", params->m_machineUid->stdString());
        ASSERT_TRUE(params->m_cryptKey);
        ASSERT_EQ(16u, params->m_cryptKey->length());
        for (uint8_t i = 0; i < 16; ++i)
            EXPECT_EQ(i, params->m_cryptKey->bytes()[i]);
        EXPECT_TRUE(params->isQC());
        EXPECT_EQ(c.forcibly != nullptr && std::string(c.forcibly) == "true", params->m_forcibly);
        EXPECT_TRUE(params->m_rcIntentEnabled);
        EXPECT_TRUE(params->m_ftIntentEnabled);
        ASSERT_EQ(1u, fakeServerRecord().requestTunnels.back()->count());
        if (c.userInfo) {
            ASSERT_TRUE(params->m_sessionInfo);
            EXPECT_EQ("viewer-1", gstest::Gateway::field(params->m_sessionInfo, "machineuid"));
            EXPECT_EQ("tech@example.net", gstest::Gateway::field(params->m_sessionInfo, "email"));
        } else {
            EXPECT_FALSE(params->m_sessionInfo);
        }
    }
    // The settings decide the intents.
    NSmartPtr<QVAgentSettings> changed;
    agent->copySettings(changed);
    changed->setObjectForKey(integer(0), kQVAgentSettingQVPFT);
    agent->applySettings(changed);
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    ASSERT_TRUE(answerPoll(actionTunnelConnect(std::string("\"") + kActionKeyBase64 + "\"", true, nullptr)));
    ASSERT_EQ(accepted + 1, fakeServerRecord().requests.size());
    EXPECT_FALSE(fakeServerRecord().requests.back()->m_ftIntentEnabled);
    agent->stop();
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("--redacted--"));
    for (const char* secret : { kActionToken, kActionTicket, kActionKeyBase64, kActionKeyHex, "00010203 04050607" })
        EXPECT_EQ(std::string::npos, lines.find(secret)) << secret;
}

TEST_F(AgentActionsTest, DispatchTableActsByType)
{
    NLogCapture log;
    startPolling();
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"ping\"}"));
    ASSERT_TRUE(pumpUntil([&] { return requestCount("agentpong") == 1; }));

    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"updateacl\",\"teams\":[\"t0\"]}"));
    NSmartPtr<QVAgentSettings> current;
    agent->copySettings(current);
    EXPECT_EQ(std::string::npos, propOf(current, kQVAgentTeams).find("t0"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"updateacl\",\"users\":[\"ann@example.net\"],\"teams\":[\"t1\"]}"));
    agent->copySettings(current);
    EXPECT_NE(std::string::npos, propOf(current, kQVAgentACL).find("ann@example.net"));
    // The new trusted users go out with the next registration.
    NSmartPtr<NArray> sent;
    actionParams(gateway.requestsNamed("register").back())->getArray(NSTR("acl"), sent);
    ASSERT_TRUE(sent);
    ASSERT_EQ(1u, sent->count());
    EXPECT_TRUE(NIsEqual(sent->objectAtIndexNoRetain(0), NSTR("ann@example.net")));

    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":{\"enable_chat\":true}}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"task\",\"action\":\"systemReport\",\"token\":\"tk\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"name_changed\",\"name\":\"renamed\"}"));
    NSmartPtr<NString> name;
    agent->copyMachineName(name);
    ASSERT_TRUE(name);
    EXPECT_EQ("renamed", name->stdString());
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"reportlocation\"}"));
    EXPECT_EQ(1, recorder->locationWants);
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"badges_update\"}"));
    EXPECT_TRUE(recorder->chats.empty());
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"badges_update\",\"counters\":{\"c\":2}}"));
    ASSERT_EQ(1u, recorder->chats.size());
    EXPECT_EQ("iq", gstest::Gateway::field(recorder->chats[0], "tag"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"chat\",\"text\":\"hi\"}"));
    ASSERT_EQ(2u, recorder->chats.size());
    EXPECT_EQ("hi", gstest::Gateway::field(recorder->chats[1], "text"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"accesscode\",\"code\":\"Zz1234\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"frobnicate\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"Ping\"}"));
    EXPECT_EQ(1u, requestCount("agentpong"));

    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("Settings parsed successfully"));
    EXPECT_NE(std::string::npos, lines.find("performing taskServer action:"));
    EXPECT_NE(std::string::npos, lines.find("unknown action type frobnicate, ignoring"));
    EXPECT_NE(std::string::npos, lines.find("unknown action type Ping, ignoring"));
    EXPECT_EQ(std::string::npos, lines.find("Zz1234"));
}

TEST_F(AgentActionsTest, HubSettingsUpdatesCanBeTurnedOff)
{
    NLogCapture log;
    settings->setObjectForKey(integer(0), kQVAgentAllowHubSettingsUpdate);
    startPolling();
    NSmartPtr<QVAgentSettings> before, after;
    agent->copySettings(before);
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":\"[x]\\nenable_chat=true\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":\"enable_chat=true\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":{\"enable_chat\":true}}"));
    agent->copySettings(after);
    EXPECT_TRUE(before->isEqual(after));
    EXPECT_EQ(kQVAgentStateConnected, agent->state());
    EXPECT_EQ(0, recorder->settingsChanges);
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("hub settings update is disabled"));
    EXPECT_EQ(std::string::npos, lines.find("There was an error in settings"));
}

TEST_F(AgentActionsTest, PushedSettingsApplyAsTextOrDictionary)
{
    NLogCapture log;
    startPolling();
    int changes = recorder->settingsChanges;
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\","
                           "\"settings\":\"; from the hub\\r\\nenable_chat = TRUE\\nvnc_port=5905\\n\"}"));
    NSmartPtr<QVAgentSettings> current;
    agent->copySettings(current);
    EXPECT_EQ("NNumber:true", propOf(current, kQVAgentSettingChat));
    EXPECT_EQ("NNumber:5905", propOf(current, kQVAgentVNCPort));
    EXPECT_GT(recorder->settingsChanges, changes);

    changes = recorder->settingsChanges;
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":"
                           "{\"enable_screenshots\":true,\"trusted_users\":[\"Ann\",\"bob\"],"
                           "\"access_code_type\":\"custom\",\"access_code_value\":\"Sesame42\"}}"));
    agent->copySettings(current);
    EXPECT_EQ("NNumber:true", propOf(current, kQVAgentSettingScreenshot));
    EXPECT_EQ("NArray:[ann, bob]", propOf(current, kQVAgentACL));
    EXPECT_EQ(1, current->accessCodeMode());
    NSmartPtr<NString> expected, hash;
    hashAccessCode(agentText("Sesame42"), expected);
    current->accessCodeHash(hash);
    EXPECT_EQ(text(expected), text(hash));
    EXPECT_GT(recorder->settingsChanges, changes);

    // A push that fails validation changes nothing at all, though the
    // import wrote its values before validating.
    NSmartPtr<QVAgentSettings> before;
    agent->copySettings(before);
    changes = recorder->settingsChanges;
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":"
                           "\"enable_chat=false\\nenable_vnc=true\\nvnc_port=0\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":\"[x]\"}"));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"update_settings\",\"settings\":7}"));
    agent->copySettings(current);
    EXPECT_TRUE(before->isEqual(current));
    EXPECT_EQ(changes, recorder->settingsChanges);
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("There was an error in settings Bad or missing VNC port value"));
    EXPECT_NE(std::string::npos, lines.find("There was an error in settings Error while parsing the .ini file."));
    EXPECT_EQ(std::string::npos, lines.find("Sesame42"));
}

TEST_F(AgentActionsTest, BadAnswerReconnectsWithoutAPoll)
{
    startPolling();
    for (const char* answer : { "{\"status\":0}", "{\"status\":0,\"msgtype\":7}" }) {
        SCOPED_TRACE(answer);
        size_t polls = requestCount("agentaction");
        ASSERT_TRUE(gateway.action(answer));
        ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateServerError; }));
        NMainRunLoop::shared()->runFor(0.3);
        EXPECT_EQ(polls, requestCount("agentaction"));
        ASSERT_EQ(1u, scheduled.size());
        EXPECT_GE(scheduled.front().second, 30.0);
        runScheduled();
        ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
        ASSERT_TRUE(pumpUntil([&] { return requestCount("agentaction") == polls + 1; }));
    }
}

TEST_F(AgentActionsTest, RefusedPollIsALostConnection)
{
    // A gateway code on the poll never reaches the dispatch: the message's
    // failure path takes it as a plain loss of the connection.
    startPolling();
    size_t polls = requestCount("agentaction");
    ASSERT_TRUE(gateway.action("{\"status\":-10002,\"msgtype\":\"ping\"}"));
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateNoConnection; }));
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_EQ(polls, requestCount("agentaction"));
    EXPECT_EQ(0u, requestCount("agentpong"));
    ASSERT_EQ(1u, scheduled.size());
    EXPECT_EQ(5.0, scheduled.front().second);
}

// A refused name is the gateway's answer, not a lost connection: the
// rename's own handler logs the reply and its status (debug lines), the name
// stays and the client stays connected; an accepted name replaces it; no
// answer at all reconnects, and tells no status.
TEST_F(AgentActionsTest, RenameKeepsTheNameUntilAccepted)
{
    startPolling();
    {
        NLogCapture log;
        NLogCapture info(kNLogLevelInfo);
        ASSERT_TRUE(gateway.queue("machine-rename", { "status:5" }));
        agent->renameMachine(NSTR("first"));
        ASSERT_TRUE(pumpUntil([&] { return requestCount("machine-rename") == 1; }));
        NMainRunLoop::shared()->runFor(0.3);
        NSmartPtr<NString> name;
        agent->copyMachineName(name);
        EXPECT_EQ("h", name->stdString());
        EXPECT_EQ("first", gstest::Gateway::field(actionParams(gateway.requestsNamed("machine-rename")[0]), "name"));
        EXPECT_TRUE(scheduled.empty());
        EXPECT_EQ(kQVAgentStateConnected, agent->state());
        std::string lines = log.text();
        size_t finished = lines.find("did finish machine rename");
        EXPECT_NE(std::string::npos, finished);
        EXPECT_LT(finished, lines.find("failed to set machine name, status 5"));
        EXPECT_EQ(std::string::npos, lines.find("notifying disconnect"));
        std::string important = info.text();
        EXPECT_EQ(std::string::npos, important.find("did finish machine rename"));
        EXPECT_EQ(std::string::npos, important.find("failed to set machine name"));
    }
    {
        NLogCapture log;
        size_t states = recorder->states.size();
        agent->renameMachine(NSTR("second"));
        ASSERT_TRUE(pumpUntil([&] {
            NSmartPtr<NString> now;
            agent->copyMachineName(now);
            return now && now->stdString() == "second";
        }));
        EXPECT_GT(recorder->states.size(), states);
        EXPECT_TRUE(log.contains("did finish machine rename"));
    }

    // A rename that gets no answer at all is a lost connection, as for the
    // other requests: the client reconnects. No reply, no status.
    NLogCapture lost;
    ASSERT_TRUE(gateway.queue("machine-rename", { "drop" }));
    agent->renameMachine(NSTR("third"));
    ASSERT_TRUE(pumpUntil([&] { return agent->state() != kQVAgentStateConnected; }));
    std::string lines = lost.text();
    EXPECT_EQ(std::string::npos, lines.find("failed to set machine name")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("did finish machine rename")) << lines;
    EXPECT_NE(std::string::npos, lines.find("machine rename got no answer"));
    EXPECT_EQ(1u, scheduled.size());
    NSmartPtr<NString> name;
    agent->copyMachineName(name);
    EXPECT_EQ("second", name->stdString());
}

namespace {

using bonjourtest::ScriptedPublication;
using bonjourtest::ScriptedPublisher;

// The agent's TXT record: "uid=" with the computer id, "os=macOS", "qvp=1"
// and "qvp_ft=1", each after its length byte.
const std::string kAgentTXTUid = "0d7569643d313233343536373839";
const std::string kAgentTXTSystem = "086f733d6d61634f53";
const std::string kAgentTXTRC = "057176703d31";
const std::string kAgentTXTFT = "087176705f66743d31";

std::string agentAnnouncement(const std::string& name, bool rc, bool ft)
{
    return "_zurovavereve._tcp. 5850 [][" + name + "] " + kAgentTXTUid + kAgentTXTSystem + (rc ? kAgentTXTRC : "")
        + (ft ? kAgentTXTFT : "");
}

} // namespace

class AgentBonjourTest : public AgentActionsTest {
protected:
    void SetUp() override
    {
        AgentActionsTest::SetUp();
        ScriptedPublisher::install();
        ScriptedPublisher::s_available = true;
        ScriptedPublication::s_startResult = 0;
        settings->setObjectForKey(integer(1), kQVAgentPublishBonjour);
        m_before = ScriptedPublisher::published().size();
        m_startedBefore = ScriptedPublication::s_started.load();
        m_aliveBefore = ScriptedPublication::s_alive.load();
    }
    void TearDown() override
    {
        ScriptedPublisher::s_available = false;
        ScriptedPublication::s_startResult = 0;
        AgentActionsTest::TearDown();
    }
    std::vector<std::string> announced() { return ScriptedPublisher::publishedSince(m_before); }

    size_t m_before = 0;
    int m_startedBefore = 0;
    int m_aliveBefore = 0;
};

// Once connected the agent is announced under the gateway's machine name,
// and again under each new name: the gateway's "name_changed" and an
// accepted rename; stopping the agent withdraws it.
TEST_F(AgentBonjourTest, AnnouncedUnderTheMachineNameAndAgainWhenItChanges)
{
    NLogCapture log;
    startPolling();
    ASSERT_TRUE(pumpUntil([&] { return announced().size() == 1; }));
    ASSERT_TRUE(answerPoll("{\"status\":0,\"msgtype\":\"name_changed\",\"name\":\"renamed\"}"));
    ASSERT_TRUE(pumpUntil([&] { return announced().size() == 2; }));
    agent->renameMachine(NSTR("second"));
    ASSERT_TRUE(pumpUntil([&] { return announced().size() == 3; }));
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(announced(),
        (std::vector<std::string> { agentAnnouncement("h", true, true), agentAnnouncement("renamed", true, true),
            agentAnnouncement("second", true, true) }));
    EXPECT_EQ(3, ScriptedPublication::s_started.load() - m_startedBefore);
    std::string lines = log.text();
    for (const char* name : { "h", "renamed", "second" })
        EXPECT_NE(std::string::npos, lines.find(std::string("did publish bonjour ") + name + "\n")) << name;
    // One announcement at a time, withdrawn when the agent stops.
    EXPECT_EQ(1, ScriptedPublication::s_alive.load() - m_aliveBefore);
    agent->stop();
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_EQ(0, ScriptedPublication::s_alive.load() - m_aliveBefore);
}

// What the settings and the publisher allow, applied while connected: each
// change withdraws the announcement and makes the one that is due.
TEST_F(AgentBonjourTest, AnnouncementFollowsTheSettings)
{
    startPolling();
    ASSERT_TRUE(pumpUntil([&] { return announced().size() == 1; }));
    struct Case {
        const char* name;
        bool publish, rc, ft, available;
        int32_t outcome;
        std::vector<std::string> announced;
        const char* log;
    };
    const Case cases[] = {
        { "publishing off", false, true, true, true, 0, {}, nullptr },
        { "neither service", true, false, false, true, 0, {}, nullptr },
        { "file transfer only", true, false, true, true, 0, { agentAnnouncement("h", false, true) },
            "did publish bonjour h" },
        { "remote control only", true, true, false, true, 0, { agentAnnouncement("h", true, false) },
            "did publish bonjour h" },
        { "no publisher", true, true, true, false, 0, {}, "no Bonjour publisher available" },
        { "announcement fails", true, true, true, true, -1, { agentAnnouncement("h", true, true) },
            "did not publish bonjour" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPublisher::s_available = c.available;
        ScriptedPublication::s_startResult = c.outcome;
        NSmartPtr<QVAgentSettings> changed;
        agent->copySettings(changed);
        changed->setObjectForKey(integer(c.publish ? 1 : 0), kQVAgentPublishBonjour);
        changed->setObjectForKey(integer(c.rc ? 1 : 0), kQVAgentSettingQVP2);
        changed->setObjectForKey(integer(c.ft ? 1 : 0), kQVAgentSettingQVPFT);
        m_before = ScriptedPublisher::published().size();
        NLogCapture log;
        agent->applySettings(changed);
        NMainRunLoop::shared()->runFor(0.1);
        EXPECT_EQ(announced(), c.announced);
        if (c.log)
            EXPECT_TRUE(log.contains(c.log));
        EXPECT_FALSE(log.contains(c.outcome == 0 ? "did not publish bonjour" : "did publish bonjour"));
        EXPECT_EQ(kQVAgentStateConnected, agent->state());
    }
}

namespace {

// What the scripted task-manager clients were told.
struct TaskClientRecord {
    int made = 0;
    int stops = 0;
    std::vector<std::string> routes;
};

inline TaskClientRecord& taskClientRecord()
{
    static TaskClientRecord record;
    return record;
}

inline bool& taskClientEnabled()
{
    static bool enabled = false;
    return enabled;
}

// A task-manager client whose lists the test fires from a thread of its own.
class ScriptedTaskClient : public NObject, public MQVTaskManagerClient {
    N_CLASS(ScriptedTaskClient, NObject, MQVTaskManagerClient)
public:
    QVTaskManagerClientTasks& taskListeners() override { return m_tasks; }
    QVTaskManagerClientFailures& failureListeners() override { return m_failures; }
    void setRouteInfo(NURL* url, NString* sessionId, NString* token) override
    {
        NSmartPtr<NString> address;
        if (url)
            url->absoluteString(address);
        taskClientRecord().routes.push_back((address ? address->stdString() : "-") + " "
            + (sessionId ? sessionId->stdString() : "-") + " " + (token ? token->stdString() : "-"));
    }
    void stop() override { ++taskClientRecord().stops; }

    void fireTask(NDictionary* task)
    {
        NSmartPtr<MQVTaskManagerClient> self(this);
        NSmartPtr<NDictionary> held(task);
        std::thread([&] { m_tasks.invoke(self, held); }).join();
    }
    void fireFailure(int32_t code)
    {
        NSmartPtr<MQVTaskManagerClient> self(this);
        std::thread([&] { m_failures.invoke(self, code); }).join();
    }
    bool isUnbound() const { return m_tasks.isEmpty() && m_failures.isEmpty(); }

    QVTaskManagerClientTasks m_tasks;
    QVTaskManagerClientFailures m_failures;
};

std::vector<NSmartPtr<ScriptedTaskClient>>& scriptedTaskClients()
{
    static std::vector<NSmartPtr<ScriptedTaskClient>> clients;
    return clients;
}

NObject* createScriptedTaskClient()
{
    if (!taskClientEnabled())
        return nullptr;
    ++taskClientRecord().made;
    NSmartPtr<ScriptedTaskClient> client = NMakeObject<ScriptedTaskClient>();
    // The list keeps it; the caller's holder takes its own reference.
    scriptedTaskClients().push_back(client);
    return client.get();
}

void registerScriptedTaskClient()
{
    static bool registered = [] {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(ScriptedTaskClient::kClassName, MQVTaskManagerClient::kClassName,
            &createScriptedTaskClient, 0);
        return true;
    }();
    (void)registered;
}

} // namespace

class AgentTaskClientTest : public AgentActionsTest {
protected:
    void SetUp() override
    {
        AgentActionsTest::SetUp();
        registerScriptedTaskClient();
        taskClientRecord() = TaskClientRecord();
        scriptedTaskClients().clear();
        taskClientEnabled() = true;
    }
    void TearDown() override
    {
        AgentActionsTest::TearDown();
        taskClientEnabled() = false;
        scriptedTaskClients().clear();
    }
};

// Bound when the gateway connects: its tasks reach the dispatch (on the main
// thread, though fired on another), its failures are logged, and -604
// stops it and has the gateway client authorise again; the next connection
// binds a new one, and stopping the agent lets it go.
TEST_F(AgentTaskClientTest, BoundWhileConnected)
{
    NLogCapture log;
    startPolling();
    ASSERT_EQ(1, taskClientRecord().made);
    ScriptedTaskClient* client = scriptedTaskClients()[0].get();
    NSmartPtr<NURL> url;
    NSmartPtr<NString> address, session;
    connection->baseURL(url);
    ASSERT_TRUE(url);
    url->absoluteString(address);
    connection->sessionId(session);
    ASSERT_EQ(1u, taskClientRecord().routes.size());
    EXPECT_EQ(address->stdString() + " " + (session ? session->stdString() : "-") + " -",
        taskClientRecord().routes[0]);

    NSmartPtr<NMutableDictionary> task;
    NMutableDictionary::create(task);
    task->setObjectForKey(NSTR("cancelTask"), NSTR("action"));
    task->setObjectForKey(NSTR("tm-1"), NSTR("token"));
    client->fireTask(task);
    ASSERT_TRUE(pumpUntil([&] { return requestCount("task") == 1; }));
    NSmartPtr<NDictionary> result = actionParams(gateway.requestsNamed("task")[0]);
    EXPECT_EQ("tm-1", gstest::Gateway::field(result, "token"));
    NSmartPtr<NNumber> status;
    result->getNumber(NSTR("status"), status);
    ASSERT_TRUE(status);
    EXPECT_EQ(-5, status->intValue());

    client->fireFailure(-1);
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_EQ(0, taskClientRecord().stops);
    EXPECT_EQ(kQVAgentStateConnected, agent->state());
    EXPECT_TRUE(scheduled.empty());

    client->fireFailure(-604);
    ASSERT_TRUE(pumpUntil([&] { return agent->state() != kQVAgentStateConnected; }));
    EXPECT_EQ(1, taskClientRecord().stops);
    EXPECT_TRUE(client->isUnbound());
    ASSERT_EQ(1u, scheduled.size());
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("Got fail from task client: -1\n"));
    EXPECT_NE(std::string::npos, lines.find("Got fail from task client: -604\n"));
    EXPECT_NE(std::string::npos, lines.find("notify unauthorized"));

    runScheduled();
    ASSERT_TRUE(pumpUntil([&] { return agent->state() == kQVAgentStateConnected; }));
    ASSERT_EQ(2, taskClientRecord().made);
    ScriptedTaskClient* second = scriptedTaskClients()[1].get();
    EXPECT_FALSE(second->isUnbound());
    agent->stop();
    EXPECT_EQ(2, taskClientRecord().stops);
    EXPECT_TRUE(second->isUnbound());
}

TEST_F(AgentActionsTest, LocationsAndOneReportPerRun)
{
    // Due before the connection: the services report goes first, the
    // locations follow its answer.
    settings->setObjectForKey(integer(0), kQVAgentEnableCloudConnections);
    agent->applySettings(settings);
    agent->start();
    NSmartPtr<NMutableArray> none;
    NMutableArray::create(none);
    agent->setLocations(3, none);
    NSmartPtr<QVAgentSettings> cloud;
    agent->copySettings(cloud);
    cloud->setObjectForKey(integer(1), kQVAgentEnableCloudConnections);
    agent->applySettings(cloud);
    ASSERT_TRUE(pumpUntil([&] { return requestCount("locationupdate") == 1; }));
    auto requests = gateway.requests();
    size_t services = requests.size(), location = requests.size();
    for (size_t i = 0; i < requests.size(); ++i) {
        std::string kind = gstest::Gateway::field(requests[i], "name");
        if (kind == "svcupdate" && services == requests.size())
            services = i;
        if (kind == "locationupdate")
            location = i;
    }
    EXPECT_LT(services, location);
    NSmartPtr<NDictionary> params = actionParams(gateway.requestsNamed("locationupdate")[0]);
    NSmartPtr<NNumber> status;
    params->getNumber(NSTR("status"), status);
    ASSERT_TRUE(status);
    EXPECT_EQ(3, status->intValue());
    NSmartPtr<NArray> fixes;
    params->getArray(NSTR("locations"), fixes);
    ASSERT_TRUE(fixes);
    EXPECT_EQ(0u, fixes->count());

    // No fixes at all: nothing is sent.
    agent->setLocations(4, nullptr);
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(1u, requestCount("locationupdate"));
}

TEST_F(AgentActionsTest, ChatAndTaskResultsGoToTheGateway)
{
    NSmartPtr<NMutableDictionary> message;
    NMutableDictionary::create(message);
    message->setObjectForKey(NSTR("hello"), NSTR("text"));
    EXPECT_EQ(-1, agent->sendChatMessages(message));
    startPolling();
    EXPECT_EQ(0, agent->sendChatMessages(message));
    ASSERT_TRUE(pumpUntil([&] { return recorder->chats.size() == 1; }));
    auto chats = gateway.requestsNamed("chat");
    ASSERT_EQ(1u, chats.size());
    EXPECT_EQ("send", gstest::Gateway::field(actionParams(chats[0]), "action"));
    EXPECT_EQ("hello", gstest::Gateway::field(actionParams(chats[0]), "text"));

    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    result->setObjectForKey(NSTR("tk-1"), NSTR("token"));
    result->setObjectForKey(NSTR("systemReport"), NSTR("action"));
    EXPECT_EQ(0, agent->sendTaskResults(result));
    ASSERT_TRUE(pumpUntil([&] { return requestCount("task") == 1; }));
    EXPECT_EQ("tk-1", gstest::Gateway::field(actionParams(gateway.requestsNamed("task")[0]), "token"));
}

} // namespace

namespace {

using namespace agenttest;

TEST_F(AgentTest, FullAgentReportsItsUserSessions)
{
    NSmartPtr<NMutableArray> capabilities;
    NMutableArray::create(capabilities);
    agent->stateChanged.removeTarget(recorder.get());
    agent = NMakeObject<QVAgent>(NSTR("com.example.zu"), NSTR("zoro-d"), NSTR("1.0.0"), false, capabilities.get(),
        NSTR("hw-1"), NSTR("sw-1"), nullptr);
    agent->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) { });
    agent->applySettings(settings);
    agent->start();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("systemsessionschange") == 1; }));
    // The local service discovery of a full agent reports once it has run.
    EXPECT_TRUE(pumpUntil([&] { return requestCount("svcupdate") == 1; }));
    NSmartPtr<NDictionary> params;
    gateway.requestsNamed("systemsessionschange")[0]->getDictionary(NSTR("params"), params);
    ASSERT_TRUE(params);
    NSmartPtr<NArray> sessions;
    params->getArray(NSTR("systemSessions"), sessions);
    ASSERT_TRUE(sessions);
    for (uint64_t i = 0; i < sessions->count(); ++i) {
        NDictionary* session = NCast<NDictionary>(sessions->objectAtIndexNoRetain(i));
        ASSERT_TRUE(session);
        NSmartPtr<NNumber> console;
        session->getNumber(NSTR("isOnConsole"), console);
        EXPECT_TRUE(console);
    }
    // The same sessions again: nothing new to report.
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    NSmartPtr<NString> name;
    NString::withUTF8String(kNSystemSessionsChangedNotification, name);
    center->postNotificationName(name, nullptr, nullptr);
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(1u, requestCount("systemsessionschange"));
}

} // namespace
