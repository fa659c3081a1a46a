// The screen lock a viewer asks for: "lockScreen" and "unlockScreen" posted
// for real protocol servers, answered with the curtain status, against the
// virtual Mac's screen locker, console session and main display.
#include "agent/QVAgentServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/mac/NScreenLockerMacSS.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NThread.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace agentservertest;

using CurtainStatus = std::tuple<QVPServer*, int32_t, bool>;

NSmartPtr<NScreenLocker> sharedLocker()
{
    NSmartPtr<NScreenLocker> locker;
    NScreenLocker::sharedInstance(locker);
    return locker;
}

class ScreenLockRig {
public:
    explicit ScreenLockRig(const char* scenario)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        // The locker's worker polls the lock screen every half second.
        if (auto* locker = NCast<NScreenLockerMacSS>(sharedLocker().get()))
            locker->setSleepForTesting([](double) { NThread::sleep(0.01); });
        m_test.server->setCurtainStatusHookForTesting([this](QVPServer* server, int32_t code, bool locked) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers.emplace_back(server, code, locked);
        });
        m_test.server->start();
        EXPECT_TRUE(serverThreadSettled(m_test.server));
    }
    ~ScreenLockRig()
    {
        for (const NSmartPtr<QVPServer>& server : m_servers)
            server->stop();
        m_test.server->setCurtainStatusHookForTesting(nullptr);
        m_test.server->stop();
        if (NSmartPtr<NScreenLocker> locker = sharedLocker()) {
            if (locker->isLocked())
                (void)locker->unlock();
            transporttest::waitUntil([&] { return !locker->isLocked(); }, 5.0);
        }
        if (auto* locker = NCast<NScreenLockerMacSS>(sharedLocker().get()))
            locker->setSleepForTesting(nullptr);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    NSmartPtr<QVPServer> viewer()
    {
        NSmartPtr<QVPServerParams> params = gatewayParams("T", nullptr);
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

    // Posts the request as a protocol server does and waits for its answer.
    CurtainStatus request(QVPServer* server, bool lock)
    {
        size_t before = answerCount();
        NSmartPtr<NMutableDictionary> info;
        NMutableDictionary::create(info);
        info->setObjectForKey(server, NSTR("qvpserver"));
        if (lock)
            info->setObjectForKey(NSTR("Back soon"), NSTR("message"));
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        center->postNotificationName(lock ? NSTR("lockScreen") : NSTR("unlockScreen"), nullptr, info);
        EXPECT_TRUE(transporttest::waitUntil([&] { return answerCount() > before; }, 5.0));
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_answers.empty() ? CurtainStatus { nullptr, 1, false } : m_answers.back();
    }

    size_t answerCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.size();
    }
    QVPServer* owner()
    {
        NSmartPtr<QVPServer> server;
        m_test.server->screenLockServerForTesting(server);
        return server.get();
    }
    QVAgentServer* server() { return m_test.server.get(); }

private:
    ServerUnderTest m_test { agenttest::freshSettings() };
    std::mutex m_mutex;
    std::vector<CurtainStatus> m_answers;
    std::vector<transporttest::StreamPair> m_viewers;
    std::vector<NSmartPtr<QVPServer>> m_servers;
};

bool lockScreenShows(bool shows)
{
    NSmartPtr<NScreenLocker> locker = sharedLocker();
    return transporttest::waitUntil([&] { return locker && locker->isLocked() == shows; }, 5.0);
}

} // namespace

// Two viewers: A locks and owns the lock; B's lock and unlock both report
// the screen locked and change nothing; A's leaving unlocks the screen.
TEST(QVAgentServerScreenLock, OneOwnerUntilItLeaves)
{
    ScreenLockRig rig(nullptr);
    NSmartPtr<QVPServer> a = rig.viewer();
    NSmartPtr<QVPServer> b = rig.viewer();
    EXPECT_EQ(rig.request(a, true), CurtainStatus(a.get(), 0, true));
    EXPECT_EQ(rig.owner(), a.get());
    ASSERT_TRUE(lockScreenShows(true));
    {
        NLogCapture log;
        EXPECT_EQ(rig.request(b, true), CurtainStatus(b.get(), 0, true));
        EXPECT_EQ(rig.request(b, false), CurtainStatus(b.get(), 0, true));
        std::string text = log.text();
        EXPECT_NE(text.find("screen is already locked"), std::string::npos);
        EXPECT_NE(text.find("an attempt to unlock screen from different QVP, ignoring"), std::string::npos);
    }
    EXPECT_EQ(rig.owner(), a.get());
    EXPECT_TRUE(sharedLocker()->isLocked());
    NLogCapture log;
    a->stop();
    rig.server()->endSessionForTesting(a, -1);
    EXPECT_TRUE(log.contains("this QVP holds screen lock, unlocking"));
    EXPECT_EQ(rig.owner(), nullptr);
    EXPECT_TRUE(lockScreenShows(false));
    // The lock is free again: B may take it, and release it.
    EXPECT_EQ(rig.request(b, true), CurtainStatus(b.get(), 0, true));
    EXPECT_EQ(rig.request(b, false), CurtainStatus(b.get(), 0, false));
    EXPECT_EQ(rig.owner(), nullptr);
    EXPECT_TRUE(lockScreenShows(false));
}

// A lock screen that was already up is reported as locked but not owned: the
// viewer's unlock finds nothing to unlock and the screen stays locked.
TEST(QVAgentServerScreenLock, AlreadyLockedConsoleIsNotOwned)
{
    ScreenLockRig rig(nullptr);
    NSmartPtr<NSystemSessionsManager> sessions;
    NSystemSessionsManager::sharedInstance(sessions);
    NSmartPtr<NSystemSession> console;
    sessions->copyConsoleSession(console);
    ASSERT_EQ(sharedLocker()->lock(nullptr, console), 0);
    ASSERT_TRUE(lockScreenShows(true));
    NSmartPtr<QVPServer> viewer = rig.viewer();
    NLogCapture log;
    EXPECT_EQ(rig.request(viewer, true), CurtainStatus(viewer.get(), 0, true));
    EXPECT_EQ(rig.owner(), nullptr);
    EXPECT_EQ(rig.request(viewer, false), CurtainStatus(viewer.get(), 0, false));
    std::string text = log.text();
    EXPECT_NE(text.find("locker already active."), std::string::npos);
    EXPECT_NE(text.find("screen is not locked"), std::string::npos);
    EXPECT_TRUE(sharedLocker()->isLocked());
}

// What keeps the screen from being locked: the login window on the console
// (-1) and a main display that an application holds (-10125); nobody owns
// the lock and no lock screen appears.
TEST(QVAgentServerScreenLock, RefusedLocks)
{
    struct Case {
        const char* name;
        const char* scenario;
        int32_t code;
        const char* log;
    };
    const Case cases[] = {
        { "login window on the console",
            R"({"sessions": {"list": [{"id": 300, "uid": 0, "user": "root", "onConsole": true}], "current": 300}})", -1,
            "loginwindow active." },
        { "main display captured",
            R"({"displays": {"list": [{"id": 7, "width": 1280, "height": 800, "captured": true}]}})", -10125,
            "main display 0x7 is captured." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenLockRig rig(c.scenario);
        NSmartPtr<QVPServer> viewer = rig.viewer();
        NLogCapture log;
        EXPECT_EQ(rig.request(viewer, true), CurtainStatus(viewer.get(), c.code, false));
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_EQ(rig.owner(), nullptr);
        EXPECT_FALSE(sharedLocker()->isLocked());
    }
}
