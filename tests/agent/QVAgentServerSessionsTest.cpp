// The session path of direct viewers: which login sessions a viewer is
// offered, the console behind the screen locker, the session chosen for a
// waiting admission and why none fits, the queue of admissions waiting for
// a session agent (kickstarts, the agents' table, asking through an agent,
// new login sessions, the time-outs), the check that ends local-account
// sessions a user may no longer hold, and two direct viewers end to end:
// one that finds no session agent and ends with -10150, one whose agent
// the test plays.
#include "agent/QVAgentServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/mac/NScreenLockerMacSS.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NThread.h"
#include "agent/QVAgentKickstarter.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "platform/machine/Machine.h"
#include "platform/sessions/WindowServerSessions.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace agentservertest;

// Ada (uid 501) on the console in session 256, Bob (an administrator) in
// session 257, Cy without a session.
const char kAdaOnConsole[] = R"({
  "directory": {
    "users": [
      { "name": "ada", "uid": 501, "fullName": "Ada Lovelace", "password": "analytical" },
      { "name": "bob", "uid": 502, "fullName": "Robert", "password": "builder" },
      { "name": "cy", "uid": 503, "fullName": "Cy", "password": "cypher" } ],
    "groups": [ { "name": "admin", "members": [ "bob" ] } ] },
  "sessions": {
    "list": [
      { "id": 256, "uid": 501, "user": "ada", "longUser": "Ada Lovelace", "onConsole": true },
      { "id": 257, "uid": 502, "user": "bob", "longUser": "Robert" } ],
    "current": 256 } })";
// The login window on the console (300), Bob in 257.
const char kLoginWindowOnConsole[] = R"({
  "directory": {
    "users": [
      { "name": "bob", "uid": 502, "fullName": "Robert", "password": "builder" },
      { "name": "cy", "uid": 503, "fullName": "Cy", "password": "cypher" } ] },
  "sessions": {
    "list": [
      { "id": 300, "uid": 0, "user": "root", "onConsole": true },
      { "id": 257, "uid": 502, "user": "bob", "longUser": "Robert" } ],
    "current": 257 } })";
// Nobody on the console.
const char kNoConsole[] = R"({
  "sessions": { "list": [ { "id": 257, "uid": 502, "user": "bob" } ], "current": 257 } })";

NSmartPtr<NString> sessionText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withStdString(text, kNStringEncodingUTF8, out);
    return out;
}

NSmartPtr<QVPServerAuthCredentials> sessionCredentials(int32_t method, const char* user = nullptr,
    const char* password = nullptr, int32_t intent = 101)
{
    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = method;
    credentials->m_intent = intent;
    if (user)
        credentials->m_user = sessionText(user);
    if (password)
        credentials->m_password = sessionText(password);
    return credentials;
}

std::string sessionIDs(NArray* entries)
{
    if (!entries)
        return "null";
    std::string text;
    for (uint64_t i = 0; i < entries->count(); ++i) {
        NSmartPtr<NString> id;
        if (NDictionary* entry = NCast<NDictionary>(entries->objectAtIndexNoRetain(i)))
            entry->getString(NSTR("sessionID"), id);
        text += (i ? " " : "") + (id ? id->stdString() : std::string("?"));
    }
    return text;
}

std::string identifierOf(NSystemSession* session)
{
    NSmartPtr<NString> id;
    if (session)
        session->copyIdentifier(id);
    return id ? id->stdString() : std::string("null");
}

// The kickstarter a test plays: it answers the scripted result and records
// every call.
class ScriptedKickstarter : public QVAgentKickstarter {
    N_CLASS(ScriptedKickstarter, QVAgentKickstarter)
public:
    int32_t kickstart(NString* sessionID, NString* role, double seconds) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::ostringstream call;
        call << "kickstart " << (sessionID ? sessionID->stdString() : "null") << " " << role->stdString() << " "
             << seconds;
        m_calls.push_back(call.str());
        return m_result;
    }
    void cancel(NString* sessionID, NString* role) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("cancel " + (sessionID ? sessionID->stdString() : std::string("null")) + " "
            + role->stdString());
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int32_t m_result = 0;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A session agent's entry of the agents' table.
NSmartPtr<NDictionary> agentEntry(const char* session, const char* role, const std::string& endpoint,
    const char* secret)
{
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    if (session)
        entry->setObjectForKey(sessionText(session).get(), NSTR("systemSessionID"));
    if (role)
        entry->setObjectForKey(sessionText(role).get(), NSTR("role"));
    if (!endpoint.empty())
        entry->setObjectForKey(sessionText(endpoint).get(), NSTR("ep1"));
    if (secret) {
        NSmartPtr<NData> bytes;
        NData::withBytes(secret, strlen(secret), bytes);
        entry->setObjectForKey(bytes.get(), NSTR("secret"));
    }
    entry->setObjectForKey(NSTR("agent-token-7f3a"), NSTR("token"));
    entry->setObjectForKey(NSTR("ada"), NSTR("user"));
    return NSmartPtr<NDictionary>(entry.get());
}

NSmartPtr<NDictionary> agentTable(std::initializer_list<NDictionary*> entries)
{
    NSmartPtr<NMutableDictionary> table;
    NMutableDictionary::create(table);
    int index = 0;
    for (NDictionary* entry : entries)
        table->setObjectForKey(entry, sessionText("agent-" + std::to_string(index++)).get());
    return NSmartPtr<NDictionary>(table.get());
}

// A listener the test owns in the place of a session agent.
struct AgentEndpoint {
    AgentEndpoint()
    {
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::createWithString(NSTR("127.0.0.1"), 0, endpoint);
        NServerSocket::createBound(endpoint, true, listener);
        if (listener && listener->listen(4).ok()) {
            NSmartPtr<NSocketEndpoint> local;
            listener->localEndpoint(local);
            port = local ? local->port() : 0;
        }
    }
    std::string url() const { return "ip://127.0.0.1:" + std::to_string(port); }
    // What the first connection sends within `seconds`.
    std::string firstBytes(double seconds)
    {
        NSmartPtr<NSocket> peer;
        if (!listener || listener->acceptWithTimeout(seconds, peer).failed() || !peer)
            return std::string();
        return nettest::receiveUntil(peer, [](const std::string& got) { return got.size() > 200; }, seconds);
    }
    NSmartPtr<NServerSocket> listener;
    int64_t port = 0;
};

class SessionRig {
public:
    explicit SessionRig(const char* scenario, bool creation = false, bool adminAny = false)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(serverTestBool(creation), kQVAgentAllowKobaSessionCreation);
        settings->setObjectForKey(serverTestBool(adminAny), kQVAgentAllowAdminConnectAnyKobaSession);
        QVAgentAccessCodeSettings code;
        code.m_mode = kQVAccessCodeModeCustom;
        hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        m_settings = settings;
        m_test = std::make_unique<ServerUnderTest>(settings);
        // The direct edition's own flag: not quick-connect, so the informer
        // agents are asked for too.
        m_test->server->setSettings(settings, false);
        m_test->server->setAuthResultHookForTesting([this](QVPServer* server, int32_t result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.emplace_back(server, result);
        });
        m_test->server->start();
        EXPECT_TRUE(serverThreadSettled(m_test->server));
    }
    ~SessionRig()
    {
        for (const NSmartPtr<QVPServer>& server : m_servers)
            server->stop();
        m_test->server->setAuthResultHookForTesting(nullptr);
        m_test->server->setKickstarterForTesting(nullptr);
        m_test->server->stop();
        m_test.reset();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // A direct viewer's protocol server (session path).
    NSmartPtr<QVPServer> viewer()
    {
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->m_requireAuth = true;
        params->m_requireAuthForRC = true;
        params->setMachineUid(sessionText("tcp://10.0.0.9:" + std::to_string(40000 + m_servers.size())));
        transporttest::StreamPair viewerEnd, host;
        EXPECT_TRUE(transporttest::socketPair(viewerEnd, host));
        m_viewers.push_back(viewerEnd);
        NSmartPtr<QVPServer> server;
        m_test->server->createServer(host.input, host.output, nullptr, params, true, server);
        m_servers.push_back(server);
        return server;
    }

    // Hands in what the protocol server asks for once the viewer opened a
    // channel; answers the viewer's last result, or 1 while it waits.
    int32_t agentRequest(QVPServer* server, QVPServerAuthCredentials* credentials, const char* session = nullptr,
        bool remoteControl = true)
    {
        m_test->server->sessionAgentRequestForTesting(server, credentials,
            session ? sessionText(session).get() : nullptr, remoteControl ? 1 : 0, 0);
        return lastResult(server);
    }
    int32_t lastResult(QVPServer* server)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int32_t result = 1;
        for (const auto& entry : m_results) {
            if (entry.first == server)
                result = entry.second;
        }
        return result;
    }
    bool waitResult(QVPServer* server, int32_t result, double seconds = 5.0)
    {
        return transporttest::waitUntil([&] { return lastResult(server) == result; }, seconds);
    }

    QVAgentServer* server() { return m_test->server.get(); }
    QVAgentSettings* settings() { return m_settings.get(); }

private:
    NSmartPtr<QVAgentSettings> m_settings;
    std::unique_ptr<ServerUnderTest> m_test;
    std::mutex m_mutex;
    std::vector<std::pair<QVPServer*, int32_t>> m_results;
    std::vector<transporttest::StreamPair> m_viewers;
    std::vector<NSmartPtr<QVPServer>> m_servers;
};

} // namespace

// The sessions a viewer is offered, by scenario, method, intent and user:
// file transfer never gets the login window; a local account gets its own
// sessions (every session for an administrator when allowed), the login
// window on the console only without a session of its own, and a new
// session when creation is allowed; without a console nothing is offered.
TEST(QVAgentServerSessions, SessionsOffered)
{
    struct Case {
        const char* name;
        const char* scenario;
        int32_t method;
        const char* user;
        int32_t intent;
        bool creation;
        bool adminAny;
        const char* offered;
    };
    const Case cases[] = {
        { "code, console", kAdaOnConsole, 5, nullptr, 101, false, false, "cgssid_256" },
        { "code, file transfer", kAdaOnConsole, 5, nullptr, 102, false, false, "cgssid_256" },
        { "code, login window", kLoginWindowOnConsole, 5, nullptr, 101, false, false, "cgssid_300" },
        { "code, login window, file transfer", kLoginWindowOnConsole, 5, nullptr, 102, false, false, "" },
        { "account, own session", kAdaOnConsole, 6, "bob", 101, true, false, "cgssid_257" },
        { "account, administrator", kAdaOnConsole, 6, "BOB", 101, false, true, "cgssid_256 cgssid_257" },
        { "account, no session, creation", kAdaOnConsole, 6, "cy", 101, true, false, "__newSession__" },
        { "account, no session", kAdaOnConsole, 6, "cy", 101, false, false, "" },
        { "account, login window", kLoginWindowOnConsole, 6, "cy", 101, true, false, "cgssid_300 __newSession__" },
        { "account with a session, login window", kLoginWindowOnConsole, 6, "bob", 101, true, false, "cgssid_257" },
        { "account, login window, file transfer", kLoginWindowOnConsole, 6, "cy", 102, false, false, "" },
        { "no console", kNoConsole, 5, nullptr, 101, false, false, "null" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(c.scenario, c.creation, c.adminAny);
        NSmartPtr<NArray> entries;
        rig.server()->sessionsForCredentials(sessionCredentials(c.method, c.user, nullptr, c.intent), entries);
        EXPECT_EQ(sessionIDs(entries), c.offered);
    }
}

// A user name is compared whole: one that goes on after a zero character
// is not the name before it, and gets no session of that user's.
TEST(QVAgentServerSessions, UserNameWithAZeroIsAnotherName)
{
    SessionRig rig(kAdaOnConsole, true, false);
    NSmartPtr<QVPServerAuthCredentials> credentials = sessionCredentials(6);
    const std::string name("bob\0x", 5);
    NString::withBytes(name.data(), name.size(), kNStringEncodingUTF8, credentials->m_user);
    NSmartPtr<NArray> entries;
    rig.server()->sessionsForCredentials(credentials, entries);
    EXPECT_EQ(sessionIDs(entries), "__newSession__");
}

// A session entry carries what the viewer shows, and no key without a value.
TEST(QVAgentServerSessions, SessionEntries)
{
    SessionRig rig(kAdaOnConsole);
    NSmartPtr<NArray> entries;
    rig.server()->sessionsForCredentials(sessionCredentials(5), entries);
    ASSERT_TRUE(entries && entries->count() == 1);
    NDictionary* entry = NCast<NDictionary>(entries->objectAtIndexNoRetain(0));
    NSmartPtr<NString> text;
    entry->getString(NSTR("username"), text);
    EXPECT_EQ(text->stdString(), "ada");
    entry->getString(NSTR("longUsername"), text);
    EXPECT_EQ(text->stdString(), "Ada Lovelace");
    entry->getString(NSTR("protocol"), text);
    EXPECT_EQ(text->stdString(), "console");
    EXPECT_TRUE(entry->boolForKey(NSTR("isConsole")));
    EXPECT_FALSE(entry->boolForKey(NSTR("isRoot")));
    NSmartPtr<NObject> domain;
    entry->objectForKey(NSTR("domain"), domain);
    EXPECT_FALSE(domain);
}

// The session a waiting admission goes to, or why there is none: an ask
// needs a person at an unlocked console (-10121 behind the lock screen,
// -10119 with only the login window); a local account gets its own session
// (the one it named when it may use it); other methods get nothing
// (-10131).
TEST(QVAgentServerSessions, SessionForRequest)
{
    struct Case {
        const char* name;
        const char* scenario;
        bool lockScreen;
        int32_t method;
        const char* user;
        const char* specific;
        bool adminAny;
        const char* session;
        int32_t failCode;
    };
    const Case cases[] = {
        { "code", kAdaOnConsole, false, 5, nullptr, nullptr, false, "cgssid_256", -10131 },
        { "none", kLoginWindowOnConsole, false, 0, nullptr, nullptr, false, "cgssid_300", -10131 },
        { "ask", kAdaOnConsole, false, 3, nullptr, nullptr, false, "cgssid_256", -10131 },
        { "ask, locked", kAdaOnConsole, true, 3, nullptr, nullptr, false, "null", -10121 },
        { "ask, login window", kLoginWindowOnConsole, false, 2, nullptr, nullptr, false, "null", -10119 },
        { "account", kAdaOnConsole, false, 6, "bob", nullptr, false, "cgssid_257", -10131 },
        { "account, named a session it may not use", kAdaOnConsole, false, 6, "bob", "cgssid_256", false,
            "cgssid_257", -10131 },
        { "administrator, named session", kAdaOnConsole, false, 6, "bob", "cgssid_256", true, "cgssid_256", -10131 },
        { "account without a session", kAdaOnConsole, false, 6, "cy", nullptr, false, "null", -10131 },
        { "unknown method", kAdaOnConsole, false, 7, nullptr, nullptr, false, "null", -10131 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(c.scenario, false, c.adminAny);
        NSmartPtr<NScreenLocker> locker;
        NScreenLocker::sharedInstance(locker);
        NSmartPtr<NSystemSessionsManager> manager;
        NSystemSessionsManager::sharedInstance(manager);
        if (c.lockScreen) {
            NSmartPtr<NSystemSession> console;
            manager->copyConsoleSession(console);
            ASSERT_EQ(locker->lock(nullptr, console), 0);
            ASSERT_TRUE(transporttest::waitUntil([&] { return locker->isLocked(); }, 5.0));
            // Behind the lock screen, Ada's session is the console that counts.
            bool locked = false;
            NSmartPtr<NSystemSession> virtualConsole;
            rig.server()->findConsoleSession(locked, virtualConsole);
            EXPECT_TRUE(locked);
            EXPECT_EQ(identifierOf(virtualConsole), "cgssid_256");
        }
        int32_t failCode = 0;
        NSmartPtr<NSystemSession> session;
        rig.server()->sessionForRequest(manager, sessionCredentials(c.method, c.user),
            failCode, c.specific ? sessionText(c.specific).get() : nullptr, session);
        EXPECT_EQ(identifierOf(session), c.session);
        EXPECT_EQ(failCode, c.failCode);
        if (c.lockScreen) {
            (void)locker->unlock();
            EXPECT_TRUE(transporttest::waitUntil([&] { return !locker->isLocked(); }, 5.0));
        }
    }
}

// Without a kickstarter (this system registers none) a request that finds no
// session agent ends at once with -10150.
TEST(QVAgentServerSessions, NoKickstarterFailsAtOnce)
{
    SessionRig rig(kAdaOnConsole);
    NSmartPtr<QVPServer> viewer = rig.viewer();
    NLogCapture log;
    EXPECT_EQ(rig.agentRequest(viewer, sessionCredentials(5)), -10150);
    EXPECT_EQ(rig.server()->agentAuthQueueCountForTesting(), 0u);
    std::string text = log.text();
    EXPECT_NE(text.find("no session-agent kickstarter in this system"), std::string::npos);
    EXPECT_NE(text.find("failed to kickstart"), std::string::npos);
}

// A kickstarted request waits for its agent: the next queue step does not
// kickstart again; the "authreq4" time-out ends it with -10150 and cancels
// the start; an agent that appears in time is reached instead, with the
// entry's endpoint, and the session is recorded under the agent's session.
TEST(QVAgentServerSessions, KickstartedRequestWaitsForItsAgent)
{
    struct Case {
        const char* name;
        bool agentAppears;
        int32_t result;
    };
    const Case cases[] = {
        { "agent never appears", false, -10150 },
        { "agent appears", true, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(kAdaOnConsole);
        NSmartPtr<ScriptedKickstarter> kickstarter = NMakeObject<ScriptedKickstarter>();
        rig.server()->setKickstarterForTesting(kickstarter);
        rig.server()->setAgentRequestTimerForTesting(0.3);
        NSmartPtr<QVPServer> viewer = rig.viewer();
        NLogCapture log;
        EXPECT_EQ(rig.agentRequest(viewer, sessionCredentials(5)), 1);
        // Another agent (of another session) appears: a queue step.
        rig.server()->updateSessionAgents(agentTable({ agentEntry("cgssid_257", "remoteControl", "ip://127.0.0.1:9", "s") }));
        EXPECT_EQ(rig.lastResult(viewer), 1);
        AgentEndpoint agent;
        if (c.agentAppears)
            rig.server()->updateSessionAgents(
                agentTable({ agentEntry("cgssid_256", "remoteControl", agent.url(), "agent-secret-1") }));
        EXPECT_TRUE(rig.waitResult(viewer, c.result));
        EXPECT_EQ(rig.server()->agentAuthQueueCountForTesting(), 0u);
        std::vector<std::string> calls = kickstarter->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "kickstart cgssid_256 remoteControl 3");
        size_t kickstarts = 0;
        for (const std::string& call : calls)
            kickstarts += call.rfind("kickstart cgssid_256 remoteControl", 0) == 0 ? 1 : 0;
        EXPECT_EQ(kickstarts, 1u);
        EXPECT_EQ(calls.back() == "cancel cgssid_256 remoteControl", !c.agentAppears);
        std::string text = log.text();
        EXPECT_NE(text.find("already kickstarted for session id cgssid_256"), std::string::npos);
        // The agents' secrets stay out of the log.
        EXPECT_EQ(text.find("agent-secret-1"), std::string::npos);
        EXPECT_EQ(text.find("agent-token-7f3a"), std::string::npos);
        EXPECT_NE(text.find("--redacted--"), std::string::npos);
        NSmartPtr<QVAgentServerSessionInfo> record;
        rig.server()->sessionInfoForServer(viewer, record);
        EXPECT_EQ(record != nullptr, c.agentAppears);
        if (record)
            EXPECT_EQ(record->m_sessionID->stdString(), "cgssid_256");
    }
}

// Entries of the agents' table: one without a role serves every role, one
// without an endpoint is passed over, one of another role does not count.
TEST(QVAgentServerSessions, AgentTableEntries)
{
    SessionRig rig(kAdaOnConsole);
    rig.server()->updateSessionAgents(agentTable({
        agentEntry("cgssid_256", "task", "ip://127.0.0.1:7001", "t"),
        agentEntry("cgssid_256", "remoteControl", "", "r"),
        agentEntry("cgssid_257", nullptr, "ip://127.0.0.1:7002", "any"),
    }));
    struct Case {
        const char* session;
        const char* role;
        int64_t port; // -1: none found
        bool onConsole;
    };
    const Case cases[] = {
        { "cgssid_256", "task", 7001, true },
        { "cgssid_256", "remoteControl", -1, false },
        { nullptr, "task", 7001, true },
        { "cgssid_257", "remoteControl", 7002, false },
        { "cgssid_257", "task", 7002, false },
        { "cgssid_999", "task", -1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session ? c.session : "console") + " " + c.role);
        NSmartPtr<NString> agentSession;
        NSmartPtr<NObject> user;
        bool onConsole = false;
        NSmartPtr<NData> secret;
        NSmartPtr<NSocketEndpoint> endpoint;
        rig.server()->findSessionAgent(c.session ? sessionText(c.session).get() : nullptr, sessionText(c.role),
            agentSession, user, onConsole, secret, endpoint);
        EXPECT_EQ(endpoint ? endpoint->port() : -1, c.port);
        if (endpoint)
            EXPECT_EQ(onConsole, c.onConsole);
    }
}

// Asking through a session agent: the link to the agent starts at once (the
// agent asks the person) and the request waits; the agent's yes records the
// session; no confirmation in time gives the viewer -3.
TEST(QVAgentServerSessions, AskThroughTheSessionAgent)
{
    for (bool confirmed : { true, false }) {
        SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
        SessionRig rig(kAdaOnConsole);
        rig.server()->setAgentRequestTimerForTesting(0.3);
        AgentEndpoint agent;
        rig.server()->updateSessionAgents(
            agentTable({ agentEntry("cgssid_256", "remoteControl", agent.url(), "ask-secret") }));
        NSmartPtr<QVPServer> viewer = rig.viewer();
        // The protocol server keeps the credentials it asks with.
        NSmartPtr<QVPServerAuthCredentials> ask = sessionCredentials(3);
        EXPECT_EQ(rig.agentRequest(viewer, ask), 1);
        EXPECT_EQ(rig.server()->agentAuthQueueCountForTesting(), 1u);
        if (confirmed) {
            rig.server()->agentAskAuthResponseForTesting(viewer, 0);
            EXPECT_EQ(rig.server()->agentAuthQueueCountForTesting(), 0u);
            NSmartPtr<QVAgentServerSessionInfo> record;
            rig.server()->sessionInfoForServer(viewer, record);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->m_sessionID->stdString(), "cgssid_256");
        } else {
            EXPECT_TRUE(rig.waitResult(viewer, -3));
            EXPECT_EQ(rig.server()->agentAuthQueueCountForTesting(), 0u);
        }
    }
}

// Local accounts and new login sessions: a viewer that asks for a new
// session gets one made with its password and waits for its agent there; a
// wrong password ends it with -10132; without permission it takes the user's
// own session; a local-account request whose agent never comes ends with
// -10132 too.
TEST(QVAgentServerSessions, NewLoginSessions)
{
    struct Case {
        const char* name;
        bool creation;
        const char* user;
        const char* password;
        int32_t result;       // 1: still waiting
        const char* kicked;   // the session kickstarted, or ""
    };
    const Case cases[] = {
        { "made", true, "cy", "cypher", 1, "new" },
        { "wrong password", true, "cy", "wrong", -10132, "" },
        { "not permitted", false, "bob", "builder", 1, "cgssid_257" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(kAdaOnConsole, c.creation);
        NSmartPtr<ScriptedKickstarter> kickstarter = NMakeObject<ScriptedKickstarter>();
        rig.server()->setKickstarterForTesting(kickstarter);
        NSmartPtr<QVPServer> viewer = rig.viewer();
        NSmartPtr<vmac::WindowServerSessions> sessions;
        vmac::WindowServerSessions::current(sessions);
        size_t before = sessions->sessionCount();
        NLogCapture log;
        EXPECT_EQ(rig.agentRequest(viewer, sessionCredentials(6, c.user, c.password), "__newSession__"), c.result);
        // The password goes to the session manager, not to the log.
        EXPECT_EQ(log.text().find(c.password), std::string::npos);
        // The session agent, then the informer agent of the same session.
        std::vector<std::string> calls = kickstarter->calls();
        if (std::string(c.kicked) == "new") {
            EXPECT_EQ(sessions->sessionCount(), before + 1);
            ASSERT_EQ(calls.size(), 2u);
            std::string session = calls[0].substr(10, calls[0].find(' ', 10) - 10);
            EXPECT_EQ(session.rfind("cgssid_", 0), 0u);
            EXPECT_NE(session, "cgssid_256");
            EXPECT_NE(session, "cgssid_257");
            EXPECT_EQ(calls, (std::vector<std::string> { "kickstart " + session + " remoteControl 3",
                                 "kickstart " + session + " task 0" }));
        } else if (*c.kicked) {
            EXPECT_EQ(calls, (std::vector<std::string> { std::string("kickstart ") + c.kicked + " remoteControl 3",
                                 std::string("kickstart ") + c.kicked + " task 0" }));
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(sessions->sessionCount(), before);
        }
    }
    // A local-account request whose agent never comes.
    SessionRig rig(kAdaOnConsole);
    NSmartPtr<ScriptedKickstarter> kickstarter = NMakeObject<ScriptedKickstarter>();
    rig.server()->setKickstarterForTesting(kickstarter);
    rig.server()->setAgentRequestTimerForTesting(0.3);
    NSmartPtr<QVPServer> viewer = rig.viewer();
    EXPECT_EQ(rig.agentRequest(viewer, sessionCredentials(6, "bob", "builder")), 1);
    EXPECT_TRUE(rig.waitResult(viewer, -10132));
}

// A session-token reconnect whose original record is gone cannot find its
// credentials: -10134.
TEST(QVAgentServerSessions, TokenReconnectWithoutItsRecord)
{
    SessionRig rig(kAdaOnConsole);
    NSmartPtr<QVPServer> viewer = rig.viewer();
    NSmartPtr<QVPServerAuthCredentials> token = sessionCredentials(9);
    NData::withBytes("0123456789012345678901234567890123456789012345678901234567890123", 64, token->m_token);
    EXPECT_EQ(rig.agentRequest(viewer, token), -10134);
}

// The console check: an administrator working in Ada's console session
// through a local account is dropped once administrators may no longer take
// any session; Ada herself stays.
TEST(QVAgentServerSessions, ConsoleCheckDropsWhoMayNoLongerStay)
{
    SessionRig rig(kAdaOnConsole, false, true);
    NSmartPtr<QVPServer> bob = rig.viewer();
    NSmartPtr<QVPServer> ada = rig.viewer();
    rig.server()->recordSession(bob, NSTR("cgssid_256"), sessionCredentials(6, "bob", "builder"), 0);
    rig.server()->recordSession(ada, NSTR("cgssid_256"), sessionCredentials(6, "ada", "analytical"), 0);
    rig.server()->checkAgentAuthQueue();
    EXPECT_EQ(rig.lastResult(bob), 1);
    NSmartPtr<QVAgentSettings> stricter;
    NSmartPtr<NObject> copy;
    rig.settings()->copy(copy);
    stricter = NCast<QVAgentSettings>(copy.get());
    stricter->setObjectForKey(serverTestBool(false), kQVAgentAllowAdminConnectAnyKobaSession);
    rig.server()->setSettings(stricter, false);
    NLogCapture log;
    // The login sessions changed: the queue step runs on the server thread.
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    center->postNotificationName(sessionText(kNSystemSessionsChangedNotification), nullptr, nullptr);
    EXPECT_TRUE(rig.waitResult(bob, -10131));
    EXPECT_EQ(rig.lastResult(ada), 1);
    EXPECT_TRUE(log.contains("user bob is not permitted to connect to current console session, dropping"));
}

namespace {

std::string sessionsViewerPath()
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/agent/peers/direct_viewer.py";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/direct_viewer.py";
}

std::vector<std::string> runSessionsViewer(int64_t port, const std::string& steps)
{
    std::string output;
    (void)NOracle::run(std::string(NOracle::kPython) + " " + sessionsViewerPath() + " " + std::to_string(port)
            + " --code Ab1234 " + steps,
        {}, output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The sessions whose console the agent server wanted locked.
class WorkstationLocks : public NObject {
    N_CLASS(WorkstationLocks, NObject)
public:
    void wanted(NSmartPtr<QVAgentServer>, NSmartPtr<NString> session)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions += (m_sessions.empty() ? "" : " ") + (session ? session->stdString() : std::string("null"));
    }
    std::string sessions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

private:
    std::mutex m_mutex;
    std::string m_sessions;
};

// Sets `port` to the port the listener holds (another, when a program took
// the one asked for first).
void enableDirectTCP(SessionRig& rig, int64_t& port)
{
    NSmartPtr<NObject> copy;
    rig.settings()->copy(copy);
    QVAgentSettings* settings = NCast<QVAgentSettings>(copy.get());
    settings->setObjectForKey(serverTestBool(true), kQVAgentEnableDirectConnections);
    settings->setObjectForKey(serverTestBool(true), kQVAgentAllowDirectKobaRC);
    settings->setObjectForKey(serverTestBool(true), kQVAgentAllowDirectTCP);
    settings->setIntForKey(int32_t(port), kQVAgentDirectPort);
    settings->setObjectForKey(serverTestBool(true), kQVAgentLockScreenOnConsoleSessionDisconnect);
    rig.server()->setSettings(settings, true);
    port = settleOnDirectPort(rig.server(), settings, port);
    ASSERT_GT(port, 0);
}

} // namespace

// A direct TCP viewer with the access code is offered the console session,
// chooses it, and opening its first channel needs a session agent: none can
// be started in this system, so it ends with -10150 "fail".
TEST(QVAgentServerSessions, DirectViewerWithoutSessionAgent)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    SessionRig rig(kAdaOnConsole);
    int64_t port = hypertest::freePort(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(enableDirectTCP(rig, port));
    std::vector<std::string> lines
        = runSessionsViewer(port, "methods auth encrypt sessions select=cgssid_256 open=INPUT");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "{\"methods\": [6, 5, 9]}");
    EXPECT_EQ(lines[1], "{\"auth\": 0}");
    EXPECT_EQ(lines[2], "{\"encryption\": 0}");
    EXPECT_NE(lines[3].find("\"sessionID\": \"cgssid_256\""), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\"isConsole\": true"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\"username\": \"ada\""), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "{\"select\": 0}");
    EXPECT_EQ(lines[5], "{\"error\": -10150, \"text\": \"fail\"}");
}

// With a session agent in the table (a listener this test owns), the same
// viewer is admitted: the protocol server links to the agent's endpoint and
// proves the entry's secret, and the session is recorded in the console
// session.
TEST(QVAgentServerSessions, DirectViewerReachesItsSessionAgent)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    SessionRig rig(kAdaOnConsole);
    int64_t port = hypertest::freePort(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(enableDirectTCP(rig, port));
    AgentEndpoint agent;
    ASSERT_GT(agent.port, 0);
    rig.server()->updateSessionAgents(
        agentTable({ agentEntry("cgssid_256", "remoteControl", agent.url(), "e2e-agent-secret") }));
    NSmartPtr<WorkstationLocks> locks = NMakeObject<WorkstationLocks>();
    rig.server()->lockWorkstationWanted.add(locks.get(), &WorkstationLocks::wanted);
    NLogCapture log;
    std::vector<std::string> lines
        = runSessionsViewer(port, "methods auth encrypt sessions select=cgssid_256 open=INPUT:2");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "{\"auth\": 0}");
    EXPECT_EQ(lines[4], "{\"select\": 0}");
    // The agent (this test) never answers the channel.
    EXPECT_EQ(lines[5], "{\"timeout\": true}");
    std::string link = agent.firstBytes(5.0);
    NSmartPtr<NData> secret, hash;
    NData::withBytes("e2e-agent-secret", 16, secret);
    NSHA::sha256OfData(secret, hash);
    ASSERT_TRUE(hash);
    EXPECT_NE(link.find(std::string(reinterpret_cast<const char*>(hash->bytes()), size_t(hash->length()))),
        std::string::npos);
    std::string text = log.text();
    EXPECT_NE(text.find("session agent found for '"), std::string::npos) << text;
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
    EXPECT_EQ(text.find("e2e-agent-secret"), std::string::npos);
    // The remote-control session in the console session ended: the console
    // is locked as the settings ask.
    EXPECT_TRUE(transporttest::waitUntil([&] { return locks->sessions() == "cgssid_256"; }, 5.0)) << locks->sessions();
}

// The agent that shows the connections in a session is asked for off the
// quick-connect path only, in a user's session (not the login window), and
// not again while the table holds one.
TEST(QVAgentServerSessions, InformerAgent)
{
    struct Case {
        const char* name;
        const char* scenario;
        bool quickConnect;
        bool informerListed;
        const char* calls;
    };
    const Case cases[] = {
        { "console user", kAdaOnConsole, false, false, "kickstart cgssid_256 task 0" },
        { "quick-connect", kAdaOnConsole, true, false, "" },
        { "informer already there", kAdaOnConsole, false, true, "" },
        { "login window", kLoginWindowOnConsole, false, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(c.scenario);
        rig.server()->setSettings(rig.settings(), c.quickConnect);
        NSmartPtr<ScriptedKickstarter> kickstarter = NMakeObject<ScriptedKickstarter>();
        rig.server()->setKickstarterForTesting(kickstarter);
        if (c.informerListed)
            rig.server()->updateSessionAgents(agentTable({ agentEntry("cgssid_256", "task", "ip://127.0.0.1:7", "s") }));
        rig.server()->startAgentForInformer(nullptr);
        std::string calls;
        for (const std::string& call : kickstarter->calls())
            calls += (calls.empty() ? "" : ", ") + call;
        EXPECT_EQ(calls, c.calls);
    }
}

// A token reconnect of a local-account session is held to the session it
// worked in: offered that one alone while it exists, refused with -9 once
// it is gone.
TEST(QVAgentServerSessions, ReconnectKeepsItsSession)
{
    for (bool sessionGone : { false, true }) {
        SCOPED_TRACE(sessionGone ? "session gone" : "session there");
        SessionRig rig(kAdaOnConsole);
        NSmartPtr<QVPServer> first = rig.viewer();
        rig.server()->recordSession(first, NSTR("cgssid_257"), sessionCredentials(6, "bob", "builder"), 0);
        NSmartPtr<NData> token;
        first->sessionToken(token);
        first->stop();
        rig.server()->endSessionForTesting(first, -1);
        if (sessionGone) {
            NSmartPtr<vmac::WindowServerSessions> sessions;
            vmac::WindowServerSessions::current(sessions);
            ASSERT_TRUE(sessions->removeSession(257));
        }
        NSmartPtr<QVPServer> again = rig.viewer();
        NSmartPtr<QVPServerAuthCredentials> credentials = sessionCredentials(9);
        credentials->m_token = token;
        NLogCapture log;
        rig.server()->authRequestForTesting(again, credentials);
        EXPECT_EQ(rig.lastResult(again), sessionGone ? -9 : 0);
        EXPECT_TRUE(log.contains(sessionGone ? "Forced session cgssid_257 not found, rejecting auth"
                                             : "Found forced session cgssid_257"));
        if (!sessionGone) {
            NSmartPtr<NString> chosen;
            again->selectedSessionID(chosen);
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->stdString(), "cgssid_257");
        }
    }
}
