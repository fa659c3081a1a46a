// Viewer authorisation in the agent server: the ban schedule, the slow-down
// after a failure and its bounded queue, parties of direct viewers, the
// approval of the person at the Mac with its time-out, and the session-token
// reconnect. Each viewer is a real protocol server made by the agent server
// over a socket pair; its credentials are handed in as the server would, on
// an injected monotonic clock.
#include "agent/QVAgentServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NSystemAuth.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace agentservertest;

const char kAuthTestCode[] = "Ab1234";

class AuthRig {
public:
    explicit AuthRig(bool singleSession = false)
        : m_test(settings(singleSession))
    {
        m_test.server->setClockForTesting([this] { return m_clock.load(); });
        m_test.server->setAuthTimersForTesting(0.02, 0.05);
        m_test.server->setAuthResultHookForTesting([this](QVPServer* server, int32_t result) {
            std::lock_guard<std::mutex> lock(m_resultsMutex);
            m_results.emplace_back(server, result);
        });
        m_test.server->start();
    }
    ~AuthRig()
    {
        // Each protocol server is stopped (its reader joined) before its
        // last reference goes.
        for (const NSmartPtr<QVPServer>& server : m_servers)
            server->stop();
        m_test.server->setAuthResultHookForTesting(nullptr);
        m_test.server->stop();
    }

    static NSmartPtr<QVAgentSettings> settings(bool singleSession)
    {
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(serverTestBool(singleSession), kQVAgentForceSingleKobaSession);
        settings->setObjectForKey(serverTestBool(true), kQVAgentAllowAskForKobaOrFT);
        QVAgentAccessCodeSettings code;
        code.m_mode = kQVAccessCodeModeCustom;
        hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        return settings;
    }

    // A protocol server of a gateway viewer with this uid, or of a direct
    // viewer from `address` and `port`.
    NSmartPtr<QVPServer> viewer(const std::string& uid, const std::string& address = "", int port = 0)
    {
        NSmartPtr<QVPServerParams> params = gatewayParams("T", nullptr);
        if (!address.empty()) {
            NSmartPtr<NSocketAddressPosix> peer;
            NString::withStdString(address, kNStringEncodingUTF8, m_text);
            NSocketAddressPosix::createWithString(m_text, peer);
            params->m_peerAddress = peer.get();
            NString::withStdString("tcp://" + address + ":" + std::to_string(port), kNStringEncodingUTF8, m_text);
            params->setMachineUid(m_text);
        } else {
            NString::withStdString(uid, kNStringEncodingUTF8, m_text);
            params->setMachineUid(m_text);
        }
        bool systemAuth = false;
        m_test.server->prepareServerParams(params, systemAuth);
        transporttest::StreamPair viewerEnd, host;
        EXPECT_TRUE(transporttest::socketPair(viewerEnd, host));
        m_viewers.push_back(viewerEnd);
        NSmartPtr<QVPServer> server;
        m_test.server->createServer(host.input, host.output, nullptr, params, systemAuth, server);
        m_servers.push_back(server);
        return server;
    }

    static NSmartPtr<QVPServerAuthCredentials> credentials(int32_t method, const std::string& password = "",
        NData* token = nullptr, const std::string& user = "")
    {
        NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
        credentials->m_method = method;
        credentials->m_intent = 101;
        if (!password.empty())
            NString::withStdString(password, kNStringEncodingUTF8, credentials->m_password);
        if (!user.empty())
            NString::withStdString(user, kNStringEncodingUTF8, credentials->m_user);
        credentials->m_token = token;
        return credentials;
    }

    // Hands the credentials in; answers the result the viewer got at once,
    // or 1 when none came yet.
    int32_t attempt(QVPServer* server, int32_t method, const std::string& password = "", NData* token = nullptr,
        const std::string& user = "")
    {
        size_t before = resultCount();
        m_test.server->authRequestForTesting(server, credentials(method, password, token, user));
        std::lock_guard<std::mutex> lock(m_resultsMutex);
        return m_results.size() > before ? m_results.back().second : 1;
    }

    size_t resultCount()
    {
        std::lock_guard<std::mutex> lock(m_resultsMutex);
        return m_results.size();
    }
    std::vector<int32_t> resultsOf(QVPServer* server)
    {
        std::lock_guard<std::mutex> lock(m_resultsMutex);
        std::vector<int32_t> out;
        for (const auto& result : m_results) {
            if (result.first == server)
                out.push_back(result.second);
        }
        return out;
    }
    std::vector<QVPServer*> answeredOrder()
    {
        std::lock_guard<std::mutex> lock(m_resultsMutex);
        std::vector<QVPServer*> out;
        for (const auto& result : m_results)
            out.push_back(result.first);
        return out;
    }

    void advance(double seconds) { m_clock += int64_t(seconds * 1000000); }
    QVAgentServer* server() { return m_test.server.get(); }
    // The viewer of the index-th server made goes away without a word.
    void hangUp(size_t index) { m_viewers.at(index).socket->close(); }

    std::atomic<int64_t> m_clock { 7000 * 1000000LL };

private:
    ServerUnderTest m_test;
    std::mutex m_resultsMutex;
    std::vector<std::pair<QVPServer*, int32_t>> m_results;
    std::vector<transporttest::StreamPair> m_viewers;
    std::vector<NSmartPtr<QVPServer>> m_servers;
    NSmartPtr<NString> m_text;
};

// The local-account checker the agent server makes through the class
// factory, ahead of the system's own: while scripted it answers the given
// code and verdict; otherwise it hands the check to the next checker.
class ScriptedSystemAuth : public NSystemAuth {
    N_CLASS(ScriptedSystemAuth, NSystemAuth)
public:
    NResult authenticate(NString* user, NString* domain, NString* password, bool* outVerified,
        NSmartPtr<NString>& outDomain) override
    {
        if (!s_scripted) {
            NSmartPtr<NClassFactory> factory;
            NClassFactory::instance(factory);
            NSmartPtr<NObject> next;
            factory->createInstance(NNameMatch::ByPointer, NSystemAuth::kClassName, 1, next);
            NSystemAuth* system = NCast<NSystemAuth>(next.get());
            return system ? system->authenticate(user, domain, password, outVerified, outDomain)
                          : NResult { kNResultFail };
        }
        ++s_calls;
        *outVerified = s_verified;
        return NResult { s_code.load() };
    }

    static void install()
    {
        static bool installed = [] {
            NSmartPtr<NClassFactory> factory;
            NClassFactory::instance(factory);
            factory->registerClass(kClassName, NSystemAuth::kClassName, &NClassFactoryConstruct<ScriptedSystemAuth>, 0);
            return true;
        }();
        (void)installed;
    }

    static std::atomic<bool> s_scripted;
    static std::atomic<int32_t> s_code;
    static std::atomic<bool> s_verified;
    static std::atomic<int> s_calls;
};
std::atomic<bool> ScriptedSystemAuth::s_scripted { false };
std::atomic<int32_t> ScriptedSystemAuth::s_code { 0 };
std::atomic<bool> ScriptedSystemAuth::s_verified { false };
std::atomic<int> ScriptedSystemAuth::s_calls { 0 };

// Which viewers the agent server asked the person at the Mac about.
class AuthAskRecorder : public NObject {
    N_CLASS(AuthAskRecorder, NObject)
public:
    void approval(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_approvals.push_back(server.get());
    }
    void elevation(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_elevations.push_back(server.get());
    }
    void ended(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended.push_back(server.get());
    }
    std::vector<QVPServer*> endedRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    std::vector<QVPServer*> approvals()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_approvals;
    }
    std::vector<QVPServer*> elevations()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_elevations;
    }

private:
    std::mutex m_mutex;
    std::vector<QVPServer*> m_approvals;
    std::vector<QVPServer*> m_elevations;
    std::vector<QVPServer*> m_ended;
};

// The user's email a viewer's session info names.
void setViewerEmail(QVPServer* server, const char* email)
{
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NString> text;
    NString::withUTF8String(email, text);
    info->setObjectForKey(text.get(), NSTR("email"));
    params->m_sessionInfo = info.get();
    server->setParams(params);
}

void setViewerQC(QVPServer* server, bool on)
{
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    params->setQC(on);
    server->setParams(params);
}

int64_t oldSessionsSeconds(QVAgentServer* agentServer, QVPServer* server)
{
    NSmartPtr<NDictionary> client;
    agentServer->clientInfo(server, client);
    NSmartPtr<NNumber> number;
    if (client)
        client->getNumber(NSTR("oldSessionsDuration"), number);
    return number ? number->int64Value() : -1;
}

bool authWait(const std::function<bool()>& condition, double seconds = 5.0)
{
    return transporttest::waitUntil(condition, seconds);
}

} // namespace

// Each wrong code's answer and the ban it leaves: five free, then 2, 4, 8,
// 16, 32 and 60 s, and 60 s again. During a ban even the right code gets -8
// at once and the ban is not extended; after it the right code clears the
// record.
TEST(QVAgentServerAuth, BanSchedule)
{
    AuthRig rig;
    NSmartPtr<QVPServer> viewer = rig.viewer("uid-A");
    const int64_t bans[] = { 0, 0, 0, 0, 0, 2, 4, 8, 16, 32, 60, 60 };
    for (size_t i = 0; i < sizeof bans / sizeof bans[0]; ++i) {
        SCOPED_TRACE(i + 1);
        rig.advance(1.5);
        EXPECT_EQ(rig.attempt(viewer, 5, "wrong"), -1);
        if (bans[i] == 0) {
            rig.advance(0.5);
            continue;
        }
        rig.advance(bans[i] - 0.5);
        EXPECT_EQ(rig.attempt(viewer, 5, kAuthTestCode), -8);
        rig.advance(0.5);
    }
    rig.advance(1.0);
    EXPECT_EQ(rig.attempt(viewer, 5, kAuthTestCode), 0);
    // Cleared: five more failures are free again.
    for (int i = 0; i < 5; ++i) {
        rig.advance(1.5);
        EXPECT_EQ(rig.attempt(viewer, 5, "wrong"), -1);
    }
}

// Two parties failing within a second: the second attempt waits for the
// slow-down and is answered afterwards; one beyond 64 waiting is refused at
// once.
TEST(QVAgentServerAuth, SlowDownAfterAFailure)
{
    AuthRig rig;
    NSmartPtr<QVPServer> first = rig.viewer("uid-1");
    NSmartPtr<QVPServer> second = rig.viewer("uid-2");
    EXPECT_EQ(rig.attempt(first, 5, "wrong"), -1);
    rig.advance(0.5);
    EXPECT_EQ(rig.attempt(second, 5, "wrong"), 1);
    ASSERT_TRUE(authWait([&] { return rig.resultsOf(second).size() == 1; }));
    EXPECT_EQ(rig.resultsOf(second), std::vector<int32_t> { -1 });
}

// Attempts of one party that wait for the slow-down and whose turn comes
// after a waiting failure banned it: the right code is refused (-8) for as
// long as the ban runs, and the refusal neither counts nor lengthens it.
TEST(QVAgentServerAuth, WaitingAttemptsMeetTheBan)
{
    AuthRig rig;
    rig.server()->setAuthTimersForTesting(0.02, 60.0);
    std::vector<NSmartPtr<QVPServer>> viewers;
    for (int i = 0; i < 5; ++i) {
        viewers.push_back(rig.viewer("uid-q"));
        rig.advance(1.5);
        ASSERT_EQ(rig.attempt(viewers.back(), 5, "wrong"), -1);
    }
    // Within the second after the fifth failure both wait; the sixth
    // failure bans the party for 2 s before the right code's turn.
    NSmartPtr<QVPServer> sixth = rig.viewer("uid-q");
    NSmartPtr<QVPServer> right = rig.viewer("uid-q");
    rig.advance(0.5);
    EXPECT_EQ(rig.attempt(sixth, 5, "wrong"), 1);
    EXPECT_EQ(rig.attempt(right, 5, kAuthTestCode), 1);
    ASSERT_TRUE(authWait([&] { return rig.resultsOf(right).size() == 1; }));
    EXPECT_EQ(rig.resultsOf(sixth), std::vector<int32_t> { -1 });
    EXPECT_EQ(rig.resultsOf(right), std::vector<int32_t> { -8 });
    EXPECT_FALSE(right->isAuthenticated());
    // The ban is the sixth failure's 2 s: over after them, and the right
    // code clears the record.
    rig.advance(2.1);
    NSmartPtr<QVPServer> after = rig.viewer("uid-q");
    EXPECT_EQ(rig.attempt(after, 5, kAuthTestCode), 0);
}

TEST(QVAgentServerAuth, DelayedAttemptsAreBounded)
{
    AuthRig rig;
    // No waiting attempt is taken while the 200 are made, however long that
    // takes (ThreadSanitizer: more than 30 s): taken, its place would go to
    // one more.
    rig.server()->setAuthTimersForTesting(3600.0, 60.0);
    NSmartPtr<QVPServer> failing = rig.viewer("uid-0");
    EXPECT_EQ(rig.attempt(failing, 5, "wrong"), -1);
    std::vector<NSmartPtr<QVPServer>> viewers;
    int waiting = 0;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        viewers.push_back(rig.viewer("uid-w" + std::to_string(i)));
        // The paths' hello limit runs on a clock that stands still: on the
        // real one a slow run (ThreadSanitizer, 40 s for the 200) closed
        // the first waiting path, and its place went to one more.
        viewers.back()->setAdmissionTimingForTesting([] { return 0.0; }, 60.0);
        int32_t answer = rig.attempt(viewers.back(), 5, "wrong");
        waiting += answer == 1 ? 1 : 0;
        refused += answer == -8 ? 1 : 0;
    }
    EXPECT_EQ(waiting, 64);
    EXPECT_EQ(refused, 136);
}

// A direct viewer is its address: 100 attempts from 100 source ports count
// against one party.
TEST(QVAgentServerAuth, DirectPortsAreOneParty)
{
    AuthRig rig;
    int banned = 0;
    for (int i = 0; i < 100; ++i) {
        NSmartPtr<QVPServer> viewer = rig.viewer("", "10.0.0.5", 40000 + i);
        rig.advance(1.5);
        banned += rig.attempt(viewer, 5, "wrong") == -8 ? 1 : 0;
    }
    // Five free failures, then attempts made 1.5 s apart meet the bans of
    // one party: 88 of them are refused.
    EXPECT_EQ(banned, 88);
}

// An approval unanswered within the time-out gets -3 and a late answer
// changes nothing; two approvals are answered each on its own.
TEST(QVAgentServerAuth, ApprovalsAndTheirTimeOut)
{
    AuthRig rig;
    NSmartPtr<QVPServer> late = rig.viewer("uid-late");
    EXPECT_EQ(rig.attempt(late, 3), 1);
    ASSERT_TRUE(authWait([&] { return rig.resultsOf(late).size() == 1; }));
    EXPECT_EQ(rig.resultsOf(late), std::vector<int32_t> { -3 });
    rig.server()->answerAskAuth(0, late, nullptr);
    EXPECT_EQ(rig.resultsOf(late), std::vector<int32_t> { -3 });

    rig.server()->setAuthTimersForTesting(0.02, 30.0);
    NSmartPtr<QVPServer> allowed = rig.viewer("uid-yes");
    NSmartPtr<QVPServer> declined = rig.viewer("uid-no");
    EXPECT_EQ(rig.attempt(allowed, 3), 1);
    EXPECT_EQ(rig.attempt(declined, 2), 1);
    rig.server()->answerAskAuth(-5, declined, nullptr);
    rig.server()->answerAskAuth(0, allowed, nullptr);
    EXPECT_EQ(rig.resultsOf(allowed), std::vector<int32_t> { 0 });
    EXPECT_EQ(rig.resultsOf(declined), std::vector<int32_t> { -5 });
}

// Approval requests waiting for the person: two per viewer, and a third of
// the same viewer is refused at once with -5 (no failed attempt); sixteen
// in all, and a newcomer is then refused too, whoever holds the most: no
// request put to the person ends to make room. A request ends (and its
// dialog is told) when it is answered, when it expires and when its viewer
// goes, which frees its place.
TEST(QVAgentServerAuth, ApprovalRequestsAreBoundedAndEndWithTheirViewer)
{
    AuthRig rig;
    rig.server()->setAuthTimersForTesting(0.02, 30.0);
    NSmartPtr<AuthAskRecorder> recorder = NMakeObject<AuthAskRecorder>();
    rig.server()->askAuthWanted.add(recorder.get(), &AuthAskRecorder::approval);
    rig.server()->askAuthEnded.add(recorder.get(), &AuthAskRecorder::ended);
    std::vector<NSmartPtr<QVPServer>> same;
    for (int i = 0; i < 3; ++i)
        same.push_back(rig.viewer("uid-same"));
    EXPECT_EQ(rig.attempt(same[0], 3), 1);
    EXPECT_EQ(rig.attempt(same[1], 2), 1);
    EXPECT_EQ(rig.attempt(same[2], 3), -5);
    std::vector<NSmartPtr<QVPServer>> others;
    for (int i = 0; i < 14; ++i) {
        others.push_back(rig.viewer("uid-" + std::to_string(i)));
        EXPECT_EQ(rig.attempt(others.back(), 3), 1) << i;
    }
    EXPECT_EQ(rig.server()->authCountsForTesting().askRequests, 16u);
    // The seventeenth is refused; uid-same, holding two, keeps both.
    NSmartPtr<QVPServer> beyond = rig.viewer("uid-beyond");
    EXPECT_EQ(rig.attempt(beyond, 3), -5);
    EXPECT_TRUE(rig.resultsOf(same[0]).empty());
    EXPECT_TRUE(recorder->endedRequests().empty());
    EXPECT_EQ(rig.server()->authCountsForTesting().askRequests, 16u);
    EXPECT_EQ(recorder->approvals().size(), 16u);
    // No refused ask is a failed attempt: the right code right after is
    // answered at once.
    EXPECT_EQ(rig.attempt(rig.viewer("uid-beyond"), 5, kAuthTestCode), 0);

    // The viewer of a request leaves: its request ends, and its party may
    // ask again.
    rig.hangUp(3);
    ASSERT_TRUE(authWait([&] { return recorder->endedRequests().size() == 1; }));
    EXPECT_EQ(recorder->endedRequests()[0], others[0].get());
    EXPECT_EQ(rig.server()->authCountsForTesting().askRequests, 15u);
    EXPECT_EQ(rig.attempt(rig.viewer("uid-0"), 3), 1);
    // An answer ends its request too.
    rig.server()->answerAskAuth(-5, others[1], nullptr);
    EXPECT_EQ(recorder->endedRequests().size(), 2u);
    EXPECT_EQ(rig.server()->authCountsForTesting().askRequests, 15u);
    // And so does the time-out.
    rig.server()->setAuthTimersForTesting(0.02, 0.05);
    NSmartPtr<QVPServer> expiring = rig.viewer("uid-expiring");
    EXPECT_EQ(rig.attempt(expiring, 3), 1);
    ASSERT_TRUE(authWait([&] { return rig.resultsOf(expiring) == std::vector<int32_t> { -3 }; }));
    // The viewer hears the expiry before the dialog is told: wait for both.
    ASSERT_TRUE(authWait([&] {
        std::vector<QVPServer*> ended = recorder->endedRequests();
        return std::find(ended.begin(), ended.end(), expiring.get()) != ended.end();
    }));
    // The lists are the server thread's to walk: its listeners leave once
    // that thread is gone, not while a timer of it may be calling them.
    rig.server()->stop();
    rig.server()->askAuthWanted.removeTarget(recorder.get());
    rig.server()->askAuthEnded.removeTarget(recorder.get());
}

// A crowd of fresh identities, one ask each, never ends a request already
// put to the person: the technician's, asked first, stays while sixty
// others ask (those beyond the table refused with -5), and the person's
// answer admits him. What remains: a technician who asks while the crowd
// holds the whole table is refused like any newcomer, and gets in once a
// place is free.
TEST(QVAgentServerAuth, AShownRequestStaysThroughACrowdOfFreshIdentities)
{
    AuthRig rig;
    rig.server()->setAuthTimersForTesting(0.02, 30.0);
    NSmartPtr<AuthAskRecorder> recorder = NMakeObject<AuthAskRecorder>();
    rig.server()->askAuthWanted.add(recorder.get(), &AuthAskRecorder::approval);
    rig.server()->askAuthEnded.add(recorder.get(), &AuthAskRecorder::ended);
    NSmartPtr<QVPServer> technician = rig.viewer("technician");
    EXPECT_EQ(rig.attempt(technician, 3), 1);
    std::vector<NSmartPtr<QVPServer>> crowd;
    for (int i = 0; i < 60; ++i) {
        crowd.push_back(rig.viewer("fresh-" + std::to_string(i)));
        EXPECT_EQ(rig.attempt(crowd.back(), 3), i < 15 ? 1 : -5) << i;
    }
    EXPECT_EQ(rig.server()->authCountsForTesting().askRequests, 16u);
    EXPECT_TRUE(rig.resultsOf(technician).empty());
    EXPECT_TRUE(recorder->endedRequests().empty());
    rig.server()->answerAskAuth(0, technician, nullptr);
    EXPECT_EQ(rig.resultsOf(technician), std::vector<int32_t> { 0 });

    // The table full of the crowd's requests: a newcomer is refused, not
    // banned, and asks again once the person has answered one of them.
    EXPECT_EQ(rig.attempt(rig.viewer("fresh-60"), 3), 1);
    EXPECT_EQ(rig.attempt(rig.viewer("late-technician"), 3), -5);
    rig.server()->answerAskAuth(-5, crowd[0], nullptr);
    NSmartPtr<QVPServer> late = rig.viewer("late-technician");
    EXPECT_EQ(rig.attempt(late, 3), 1);
    rig.server()->answerAskAuth(0, late, nullptr);
    EXPECT_EQ(rig.resultsOf(late), std::vector<int32_t> { 0 });
    rig.server()->stop();
    rig.server()->askAuthWanted.removeTarget(recorder.get());
    rig.server()->askAuthEnded.removeTarget(recorder.get());
}

// A reconnect with a token disconnected 61 s ago gets -2; an end with
// -10108 removes the record at once.
TEST(QVAgentServerAuth, ReconnectWindowAndGracefulEnd)
{
    AuthRig rig;
    NSmartPtr<QVPServer> first = rig.viewer("uid-r");
    EXPECT_EQ(rig.attempt(first, 5, kAuthTestCode), 0);
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
    NSmartPtr<NData> token;
    first->sessionToken(token);
    first->stop();
    rig.server()->endSessionForTesting(first, -1);
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
    rig.advance(61.0);
    NSmartPtr<QVPServer> again = rig.viewer("uid-r");
    EXPECT_EQ(rig.attempt(again, 9, "", token), -2);
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 0u);

    rig.advance(2.0);
    NSmartPtr<QVPServer> graceful = rig.viewer("uid-g");
    EXPECT_EQ(rig.attempt(graceful, 5, kAuthTestCode), 0);
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
    rig.server()->endSessionForTesting(graceful, -10108);
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 0u);
}

// A server already stopped (its viewer gone while its attempt waited) that
// hands in a running session's token takes nothing over: the session stays
// with its server, and the stopped server's own token opens nothing.
TEST(QVAgentServerAuth, AStoppedServerTakesNoSessionOver)
{
    AuthRig rig;
    NSmartPtr<QVPServer> first = rig.viewer("uid-s");
    EXPECT_EQ(rig.attempt(first, 5, kAuthTestCode), 0);
    NSmartPtr<NData> token;
    first->sessionToken(token);
    ASSERT_TRUE(token);
    NSmartPtr<QVPServer> gone = rig.viewer("uid-s");
    gone->stop();
    (void)rig.attempt(gone, 9, "", token);
    EXPECT_FALSE(first->isStopped());
    EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
    NSmartPtr<NData> goneToken;
    gone->sessionToken(goneToken);
    ASSERT_TRUE(goneToken);
    NSmartPtr<QVPServer> third = rig.viewer("uid-s");
    EXPECT_EQ(rig.attempt(third, 9, "", goneToken), -2);
    NSmartPtr<QVPServer> fourth = rig.viewer("uid-s");
    rig.advance(3.0);
    EXPECT_EQ(rig.attempt(fourth, 9, "", token), 0);
}

// An unknown method (4) is refused and counts as a failure; without the
// quick-connect flag a viewer is admitted with the console session to
// choose.
TEST(QVAgentServerAuth, UnknownMethodAndTheSessionPath)
{
    AuthRig rig;
    NSmartPtr<QVPServer> unknown = rig.viewer("uid-u");
    EXPECT_EQ(rig.attempt(unknown, 4), -1);
    // Counted: the next attempt within the second waits.
    NSmartPtr<QVPServer> next = rig.viewer("uid-n");
    EXPECT_EQ(rig.attempt(next, 5, kAuthTestCode), 1);
    ASSERT_TRUE(authWait([&] { return rig.resultsOf(next).size() == 1; }));
    EXPECT_EQ(rig.resultsOf(next), std::vector<int32_t> { 0 });

    rig.advance(2.0);
    NSmartPtr<QVPServer> direct = rig.viewer("", "192.168.1.20", 50512);
    NSmartPtr<QVPServerParams> params;
    direct->params(params);
    params->setQC(false);
    EXPECT_EQ(rig.attempt(direct, 5, kAuthTestCode), 0);
    EXPECT_TRUE(direct->needStartUserAgent());
}

// A reconnect with the session token: within the time-out (60 s, the edge
// included) it succeeds and the new session carries the earlier one's
// duration; a still-running old connection is dropped; past the time-out
// the token is unknown (-2) and counts as a failure.
TEST(QVAgentServerAuth, TokenReconnectCarriesTheDuration)
{
    struct Case {
        const char* name;
        bool oldStillRunning;
        double gap; // seconds from the drop to the reconnect
        int32_t answer;
        int64_t carried; // whole seconds of the earlier connection
    };
    const Case cases[] = {
        { "at once", false, 1.0, 0, 25 },
        { "at the time-out", false, 60.0, 0, 25 },
        { "old still running", true, 10.0, 0, 35 },
        { "past the time-out", false, 60.5, -2, 0 },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthRig rig;
        const std::string uid = "uid-t" + std::to_string(index++);
        NSmartPtr<QVPServer> first = rig.viewer(uid);
        ASSERT_EQ(rig.attempt(first, 5, kAuthTestCode), 0);
        // A connection's time is counted from its protocol server's
        // authorisation time: the test clock starts from that clock.
        rig.m_clock = NTime::now();
        NSmartPtr<NData> token;
        first->sessionToken(token);
        ASSERT_TRUE(token);
        rig.advance(25.0);
        if (!c.oldStillRunning) {
            first->stop();
            rig.server()->endSessionForTesting(first, -1);
        }
        rig.advance(c.gap);
        NSmartPtr<QVPServer> again = rig.viewer(uid);
        EXPECT_EQ(rig.attempt(again, 9, "", token), c.answer);
        if (c.answer != 0) {
            EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 0u);
            // Counted: an attempt within the second waits.
            NSmartPtr<QVPServer> next = rig.viewer(uid + "-next");
            EXPECT_EQ(rig.attempt(next, 5, kAuthTestCode), 1);
            continue;
        }
        EXPECT_TRUE(first->isStopped());
        // The earlier connection's time is carried, the gap is not.
        EXPECT_EQ(oldSessionsSeconds(rig.server(), again), c.carried);
        NSmartPtr<NData> newToken;
        again->sessionToken(newToken);
        ASSERT_TRUE(newToken);
        EXPECT_FALSE(newToken->isEqual(token.get()));
        // The new session's record, and the old one waiting to expire.
        EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 2u);
        // The second connection lasts 5 s; a reconnect with its token carries
        // both.
        rig.m_clock = NTime::now();
        rig.advance(5.0);
        again->stop();
        rig.server()->endSessionForTesting(again, -1);
        rig.advance(1.0);
        NSmartPtr<QVPServer> third = rig.viewer(uid);
        EXPECT_EQ(rig.attempt(third, 9, "", newToken), 0);
        EXPECT_EQ(oldSessionsSeconds(rig.server(), third), c.carried + 5);
    }
}

// With "force_single_koba_session" a viewer of another user is refused with
// -10138 while a session exists; the same user and any user without the
// setting are let through.
TEST(QVAgentServerAuth, SingleSessionRefusesAnotherUser)
{
    struct Case {
        bool single;
        const char* email;
        int32_t answer;
    };
    const Case cases[] = {
        { true, "b@example.com", -10138 },
        { true, "a@example.com", 0 },
        { false, "b@example.com", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.single ? "single, " : "any, ") + c.email);
        AuthRig rig(c.single);
        NSmartPtr<QVPServer> first = rig.viewer("uid-a");
        setViewerEmail(first, "a@example.com");
        // No session yet: the first viewer is let through.
        rig.server()->intentsReceivedForTesting(first);
        EXPECT_EQ(rig.resultsOf(first), std::vector<int32_t> { 0 });
        ASSERT_EQ(rig.attempt(first, 5, kAuthTestCode), 0);
        EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);

        NSmartPtr<QVPServer> second = rig.viewer("uid-b");
        setViewerEmail(second, c.email);
        rig.server()->intentsReceivedForTesting(second);
        EXPECT_EQ(rig.resultsOf(second), std::vector<int32_t> { c.answer });
    }
}

// A local account (method 6) is checked by the system's checker: on the
// quick-connect path a good one asks the person at the Mac (elevation, not
// approval) and their answer decides; a wrong one gets -1, an unreachable
// logon server -13. On the session path the viewer is offered its sessions
// at once (the console's for the access code); a local account without a
// session of its own gets -9.
TEST(QVAgentServerAuth, LocalAccountsAndTheSessionPath)
{
    ScriptedSystemAuth::install();
    struct Case {
        const char* name;
        bool qc;
        int32_t method;
        int32_t checkerCode;
        bool verified;
        int32_t answer; // 1: waits for the person's answer
        bool counted;   // a failure: the next attempt is slowed down
        const char* user = "";
    };
    const Case cases[] = {
        { "quick-connect, good account", true, 6, 0, true, 1, false },
        { "quick-connect, wrong password", true, 6, 0, false, -1, true },
        { "quick-connect, logon server down", true, 6, -10142, false, -13, true },
        { "quick-connect, checker failed", true, 6, -1, true, -1, true },
        { "session path, account without a session", false, 6, 0, true, -9, false, "nobody" },
        { "session path, account with its session", false, 6, 0, true, 0, false, "user" },
        { "session path, access code", false, 5, 0, true, 0, false },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<AuthAskRecorder> asks = NMakeObject<AuthAskRecorder>();
        AuthRig rig;
        rig.server()->askAuthWanted.add(asks.get(), &AuthAskRecorder::approval);
        rig.server()->elevationWanted.add(asks.get(), &AuthAskRecorder::elevation);
        ScriptedSystemAuth::s_scripted = true;
        ScriptedSystemAuth::s_code = c.checkerCode;
        ScriptedSystemAuth::s_verified = c.verified;
        int calls = ScriptedSystemAuth::s_calls.load();

        NSmartPtr<QVPServer> viewer = rig.viewer("uid-l" + std::to_string(index++));
        setViewerQC(viewer, c.qc);
        std::string password = c.method == 6 ? "secret" : kAuthTestCode;
        EXPECT_EQ(rig.attempt(viewer, c.method, password, nullptr, c.user), c.answer);
        EXPECT_EQ(ScriptedSystemAuth::s_calls.load() - calls, c.method == 6 ? 1 : 0);
        EXPECT_TRUE(asks->approvals().empty());
        if (c.answer == 1) {
            EXPECT_EQ(asks->elevations(), std::vector<QVPServer*> { viewer.get() });
            rig.server()->answerAskAuth(0, viewer, nullptr);
            EXPECT_EQ(rig.resultsOf(viewer), std::vector<int32_t> { 0 });
            EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 1u);
        } else {
            EXPECT_TRUE(asks->elevations().empty());
            EXPECT_EQ(rig.server()->sessionInfoCountForTesting(), 0u);
        }
        NSmartPtr<QVPServer> next = rig.viewer("uid-next");
        EXPECT_EQ(rig.attempt(next, 5, kAuthTestCode), c.counted ? 1 : 0);
        ScriptedSystemAuth::s_scripted = false;
    }
}

namespace {

// What an ended session freed goes back to the system on the agent's next
// pass, and once more a few seconds later, when the session's own threads
// have let go of their frames and buffers; a second end before then moves
// that later pass rather than adding one.
TEST(QVAgentServerAuth, EndedSessionsMemoryGoesBackTwice)
{
    AuthRig rig;
    QVAgentServer* agent = rig.server();
    auto releasesReach = [agent](uint64_t count) {
        for (int i = 0; i < 500 && agent->memoryReleaseCountForTesting() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return agent->memoryReleaseCountForTesting() >= count;
    };
    NSmartPtr<QVPServer> first = rig.viewer("memory-1");
    NSmartPtr<QVPServer> second = rig.viewer("memory-2");
    ASSERT_EQ(rig.attempt(first, 5, kAuthTestCode), 0);
    ASSERT_EQ(rig.attempt(second, 5, kAuthTestCode), 0);
    EXPECT_EQ(agent->memoryReleaseCountForTesting(), 0u);

    rig.hangUp(0);
    ASSERT_TRUE(releasesReach(1));
    EXPECT_TRUE(first->isStopped());
    rig.advance(2.0);
    rig.hangUp(1);
    ASSERT_TRUE(releasesReach(2));
    EXPECT_TRUE(second->isStopped());

    struct Tick {
        double after;
        uint64_t releases;
    };
    // Seconds after the second end, and the releases counted then.
    const Tick ticks[] = { { 0.0, 2 }, { 2.9, 2 }, { 3.1, 3 }, { 10.0, 3 }, { 70.0, 3 } };
    double at = 0;
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.after);
        rig.advance(tick.after - at);
        at = tick.after;
        agent->sessionExpireTickForTesting();
        EXPECT_EQ(agent->memoryReleaseCountForTesting(), tick.releases);
    }
}

} // namespace
