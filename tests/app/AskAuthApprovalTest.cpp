// Approval end to end inside one process: the agent server with real
// protocol servers over socket pairs hands a viewer's request to the
// dialog's owner (a turn of the main loop later, as the application gets
// it), the dialog shows the question in the plain renderer's lines, and a
// person's click there reaches the viewer as its authorisation result.
#include "app/QVAAskAuthDialogController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/AskAuthTestSupport.h"
#include "tests/transport/TransportTestSupport.h"

using namespace apptest;
using namespace asktest;

namespace {

// Delivers the agent server's requests (fired on whatever thread asks, with
// its lock held) to the dialog's owner on the main thread, without waiting.
class AskBridge : public NObject {
    N_CLASS(AskBridge, NObject)
public:
    void wanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
        NSmartPtr<QVPServerAuthCredentials> credentials)
    {
        MQVAgentServerAskAuth* answerer = agentServer.get();
        NMainRunLoop::shared()->perform(
            NSelectorWithTarget::create(m_owner.get(), &DialogOwner::askAuth, answerer, server.get(), credentials.get()),
            false);
    }
    // The end of a request, delivered the same way.
    void ended(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer> server, NSmartPtr<QVPServerAuthCredentials> credentials)
    {
        NMainRunLoop::shared()->perform(
            NSelectorWithTarget::create(m_owner.get(), &DialogOwner::askAuthEnded, server.get(), credentials.get()),
            false);
    }
    NSmartPtr<DialogOwner> m_owner;
};

class AskAuthApprovalTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        NSmartPtr<QVAgentSettings> settings = agentservertest::relaySettings();
        settings->setObjectForKey(agentservertest::serverTestBool(true), kQVAgentAllowAskForKobaOrFT);
        QVAgentAccessCodeSettings code;
        code.m_mode = kQVAccessCodeModeCustom;
        hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        m_test = std::make_unique<agentservertest::ServerUnderTest>(settings);
        agentServer()->setClockForTesting([this] { return m_clock.load(); });
        agentServer()->setAuthTimersForTesting(0.02, 30.0);
        agentServer()->setAuthResultHookForTesting([this](QVPServer* server, int32_t result) {
            std::lock_guard<std::mutex> lock(m_resultsMutex);
            m_results.emplace_back(server, result);
        });
        owner = NMakeObject<DialogOwner>();
        m_bridge = NMakeObject<AskBridge>();
        m_bridge->m_owner = owner;
        agentServer()->askAuthWanted.add(m_bridge.get(), &AskBridge::wanted);
        agentServer()->start();
        NUiRenderer::create(NUiRenderer::Mode::Plain, -1, -1, m_renderer);
    }
    void TearDown() override
    {
        m_renderer = nullptr;
        for (const NSmartPtr<QVPServer>& server : m_servers)
            server->stop();
        agentServer()->setAuthResultHookForTesting(nullptr);
        agentServer()->stop();
        agentServer()->askAuthWanted.removeTarget(m_bridge.get());
        agentServer()->askAuthEnded.removeTarget(m_bridge.get());
        // Requests still queued for the main loop run and open dialogs
        // nobody answers; they go with the owner.
        NMainRunLoop::shared()->runFor(0.01);
        owner->m_open.clear();
        m_test.reset();
        m_servers.clear();
        m_viewers.clear();
        AppTest::TearDown();
    }

    QVAgentServer* agentServer() { return m_test->server.get(); }

    // The protocol server of a gateway viewer with this machine uid.
    NSmartPtr<QVPServer> viewer(const std::string& uid)
    {
        NSmartPtr<QVPServerParams> params = agentservertest::gatewayParams("T", nullptr);
        params->setMachineUid(str(uid));
        bool systemAuth = false;
        agentServer()->prepareServerParams(params, systemAuth);
        transporttest::StreamPair viewerEnd, host;
        EXPECT_TRUE(transporttest::socketPair(viewerEnd, host));
        m_viewers.push_back(viewerEnd);
        NSmartPtr<QVPServer> server;
        agentServer()->createServer(host.input, host.output, nullptr, params, systemAuth, server);
        m_servers.push_back(server);
        return server;
    }

    // Hands in an attempt as the viewer's protocol server would; answers
    // the result the viewer got at once, or 1 while it waits.
    int32_t attempt(QVPServer* server, int32_t method, NDictionary* info = nullptr, const char* code = nullptr)
    {
        size_t before = results().size();
        NSmartPtr<QVPServerAuthCredentials> credentials = askCredentials(method, info);
        if (code)
            credentials->m_password = str(code);
        agentServer()->authRequestForTesting(server, credentials);
        std::vector<std::pair<QVPServer*, int32_t>> now = results();
        return now.size() > before ? now.back().second : 1;
    }

    std::vector<std::pair<QVPServer*, int32_t>> results()
    {
        std::lock_guard<std::mutex> lock(m_resultsMutex);
        return m_results;
    }
    std::vector<int32_t> resultsOf(QVPServer* server)
    {
        std::vector<int32_t> out;
        for (const auto& [who, result] : results()) {
            if (who == server)
                out.push_back(result);
        }
        return out;
    }

    // The plain renderer's lines of approval dialogs, in window order.
    std::vector<std::string> dialogLines()
    {
        std::vector<std::pair<std::string, std::string>> lines;
        NCast<NUiPlainRenderer>(m_renderer.get())->currentLines(lines);
        std::vector<std::string> out;
        for (const auto& [key, line] : lines) {
            if (key.rfind("AskAuthDialog", 0) == 0)
                out.push_back(line);
        }
        return out;
    }
    bool waitForDialogs(size_t count)
    {
        return driver.pumpUntil([&] { return owner->m_open.size() == count; }, 5.0);
    }

    void advance(double seconds) { m_clock += int64_t(seconds * 1000000); }
    // The dialogs' owner closes a dialog whose request ended, as the
    // application does.
    void closeEndedDialogs() { agentServer()->askAuthEnded.add(m_bridge.get(), &AskBridge::ended); }
    // The viewer of the index-th server made leaves without a word.
    void hangUp(size_t index) { m_viewers.at(index).socket->close(); }

    NSmartPtr<DialogOwner> owner;
    NUiDriver driver;
    NSmartPtr<NUiRenderer> m_renderer;

private:
    std::unique_ptr<agentservertest::ServerUnderTest> m_test;
    NSmartPtr<AskBridge> m_bridge;
    std::atomic<int64_t> m_clock { 9000 * 1000000LL };
    std::mutex m_resultsMutex;
    std::vector<std::pair<QVPServer*, int32_t>> m_results;
    std::vector<transporttest::StreamPair> m_viewers;
    std::vector<NSmartPtr<QVPServer>> m_servers;
};

constexpr char kAnnQuestion[] = "[ui] AskAuthDialog | Ann (E1) would like to access your screen. | [Deny] | [Allow]";


// A viewer asking to control the screen shows the question; the person's
// Allow admits it.
TEST_F(AskAuthApprovalTest, AllowAdmitsTheViewer)
{
    NSmartPtr<QVPServer> ann = viewer("uid-ann");
    EXPECT_EQ(attempt(ann, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    // The request reaches the dialog's owner on a later turn of the main loop.
    EXPECT_TRUE(owner->m_open.empty());
    ASSERT_TRUE(waitForDialogs(1));
    EXPECT_EQ(dialogLines(), std::vector<std::string> { kAnnQuestion });
    EXPECT_TRUE(driver.window("AskAuthDialog")->isKey());
    EXPECT_TRUE(NUiApplication::shared()->isActive());

    m_renderer->handleLine("click AskAuthDialog m_allowButton");
    EXPECT_EQ(resultsOf(ann), std::vector<int32_t> { 0 });
    EXPECT_TRUE(dialogLines().empty());
    EXPECT_TRUE(owner->m_open.empty());
    NSmartPtr<NDictionary> client;
    agentServer()->clientInfo(ann, client);
    EXPECT_TRUE(client);
}

// Deny refuses the viewer with -5 and is no failed attempt: six denials of
// one party leave it unbanned, and the right access code right after is
// answered at once (a failure would have slowed it down by a second).
TEST_F(AskAuthApprovalTest, DenyRefusesWithoutCountingAFailure)
{
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        NSmartPtr<QVPServer> bob = viewer("uid-bob");
        EXPECT_EQ(attempt(bob, 2, userInfo({ { "email", "E2" } })), 1);
        ASSERT_TRUE(waitForDialogs(1));
        // Each dialog a name of its own, never an earlier one's.
        std::string name = i ? "AskAuthDialog#" + std::to_string(i + 1) : std::string("AskAuthDialog");
        EXPECT_EQ(dialogLines(),
            std::vector<std::string> { "[ui] " + name + " | E2 would like to observe your screen. | [Deny] | [Allow]" });
        m_renderer->handleLine("click " + name + " m_denyButton");
        EXPECT_EQ(resultsOf(bob), std::vector<int32_t> { -5 });
        advance(0.1);
    }
    NSmartPtr<QVPServer> again = viewer("uid-bob");
    EXPECT_EQ(attempt(again, 5, nullptr, "Ab1234"), 0);
}

// Two viewers asking at once get two dialogs; each answer reaches only its
// own viewer, in whatever order the person answers.
TEST_F(AskAuthApprovalTest, TwoViewersTwoDialogs)
{
    NSmartPtr<QVPServer> ann = viewer("uid-ann");
    NSmartPtr<QVPServer> bob = viewer("uid-bob");
    EXPECT_EQ(attempt(ann, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    EXPECT_EQ(attempt(bob, 8, userInfo({ { "name", "Bob" }, { "machineuid", "M1" } })), 1);
    ASSERT_TRUE(waitForDialogs(2));
    EXPECT_EQ(dialogLines(),
        (std::vector<std::string> { kAnnQuestion,
            "[ui] AskAuthDialog#2 | Bob (Remote user M1) would like to access your files. | [Deny] | [Allow]" }));

    ASSERT_TRUE(owner->dialogFor(bob));
    EXPECT_TRUE(owner->dialogFor(bob)->denyButton()->performClick());
    EXPECT_EQ(resultsOf(bob), std::vector<int32_t> { -5 });
    EXPECT_TRUE(resultsOf(ann).empty());
    EXPECT_EQ(dialogLines(), std::vector<std::string> { kAnnQuestion });

    m_renderer->handleLine("click AskAuthDialog m_allowButton");
    EXPECT_EQ(resultsOf(ann), std::vector<int32_t> { 0 });
    EXPECT_EQ(resultsOf(bob), std::vector<int32_t> { -5 });
    EXPECT_TRUE(owner->m_open.empty());
}

// The dialog has no timer: after the agent server refused the viewer for
// want of an answer (-3), the dialog still shows; a click then changes
// nothing for the viewer and closes the dialog. A viewer that left before
// the answer is not admitted either.
TEST_F(AskAuthApprovalTest, LateAnswersChangeNothing)
{
    agentServer()->setAuthTimersForTesting(0.02, 0.05);
    NSmartPtr<QVPServer> late = viewer("uid-late");
    EXPECT_EQ(attempt(late, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    ASSERT_TRUE(driver.pumpUntil([&] { return !resultsOf(late).empty(); }, 5.0));
    EXPECT_EQ(resultsOf(late), std::vector<int32_t> { -3 });
    EXPECT_EQ(dialogLines(), std::vector<std::string> { kAnnQuestion });
    m_renderer->handleLine("click AskAuthDialog m_allowButton");
    EXPECT_EQ(resultsOf(late), std::vector<int32_t> { -3 });
    EXPECT_TRUE(owner->m_open.empty());
    EXPECT_EQ(owner->m_finished, 1);

    agentServer()->setAuthTimersForTesting(0.02, 30.0);
    NSmartPtr<QVPServer> gone = viewer("uid-gone");
    EXPECT_EQ(attempt(gone, 3, userInfo({ { "email", "E3" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    gone->stop();
    // The second dialog: a name of its own, never the first's.
    m_renderer->handleLine("click AskAuthDialog#2 m_allowButton");
    EXPECT_TRUE(resultsOf(gone).empty());
    EXPECT_TRUE(owner->m_open.empty());
}

// A viewer may ask again on the same connection after its first attempt
// expired: the first dialog's late Allow does not answer the second
// attempt, whose own dialog still decides.
TEST_F(AskAuthApprovalTest, AnAnswerReachesOnlyItsOwnAttempt)
{
    agentServer()->setAuthTimersForTesting(0.02, 0.05);
    NSmartPtr<QVPServer> ann = viewer("uid-ann");
    EXPECT_EQ(attempt(ann, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    ASSERT_TRUE(driver.pumpUntil([&] { return !resultsOf(ann).empty(); }, 5.0));
    NSmartPtr<QVAAskAuthDialogController> first = owner->m_open[0];

    agentServer()->setAuthTimersForTesting(0.02, 30.0);
    advance(2);
    EXPECT_EQ(attempt(ann, 2, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    ASSERT_TRUE(waitForDialogs(2));
    NSmartPtr<QVAAskAuthDialogController> second = owner->m_open[1];

    EXPECT_TRUE(first->allowButton()->performClick());
    EXPECT_EQ(resultsOf(ann), std::vector<int32_t> { -3 });
    EXPECT_EQ(owner->m_open.size(), 1u);
    EXPECT_TRUE(second->denyButton()->performClick());
    EXPECT_EQ(resultsOf(ann), (std::vector<int32_t> { -3, -5 }));
    EXPECT_TRUE(owner->m_open.empty());
}

// A dialog whose request ended without its answer closes and lets the
// request go: the request expired (the viewer got -3), or its viewer left.
// A dialog answered by the person closes as it always did.
TEST_F(AskAuthApprovalTest, ADialogClosesWhenItsRequestEnds)
{
    closeEndedDialogs();
    agentServer()->setAuthTimersForTesting(0.02, 0.05);
    NSmartPtr<QVPServer> late = viewer("uid-late");
    EXPECT_EQ(attempt(late, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    NSmartPtr<NWeakReference> expired;
    owner->m_open.back()->weakReference(expired);
    ASSERT_TRUE(driver.pumpUntil([&] { return owner->m_open.empty(); }, 5.0));
    EXPECT_EQ(resultsOf(late), std::vector<int32_t> { -3 });
    EXPECT_TRUE(dialogLines().empty());
    EXPECT_FALSE(expired->isAlive());

    agentServer()->setAuthTimersForTesting(0.02, 30.0);
    NSmartPtr<QVPServer> gone = viewer("uid-gone");
    EXPECT_EQ(attempt(gone, 3, userInfo({ { "email", "E3" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    owner->m_open.back()->weakReference(expired);
    hangUp(1);
    ASSERT_TRUE(driver.pumpUntil([&] { return owner->m_open.empty(); }, 5.0));
    EXPECT_TRUE(gone->isStopped());
    EXPECT_TRUE(resultsOf(gone).empty());
    EXPECT_TRUE(dialogLines().empty());
    EXPECT_FALSE(expired->isAlive());
    EXPECT_EQ(agentServer()->authCountsForTesting().askRequests, 0u);

    NSmartPtr<QVPServer> ann = viewer("uid-ann");
    EXPECT_EQ(attempt(ann, 3, userInfo({ { "email", "E1" }, { "name", "Ann" } })), 1);
    ASSERT_TRUE(waitForDialogs(1));
    m_renderer->handleLine("click AskAuthDialog#3 m_allowButton");
    EXPECT_EQ(resultsOf(ann), std::vector<int32_t> { 0 });
    EXPECT_TRUE(owner->m_open.empty());
    // The end the answer also announces finds the dialog gone.
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(owner->m_finished, 3);
}

} // namespace
