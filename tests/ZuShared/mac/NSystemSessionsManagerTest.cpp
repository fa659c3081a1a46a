#include "ZuShared/mac/NSystemSessionsManagerMac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/mac/NSystemSessionMac.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "platform/machine/Faults.h"
#include "platform/sessions/WindowServerSessions.h"
#include "tests/support/NLogCapture.h"

namespace {

// ada (an administrator) on the console, the login window beside her, and
// bob who may log in.
constexpr char kManagerMachine[] = R"({
  "directory": {
    "users": [
      { "name": "ada", "uid": 501, "fullName": "Ada Lovelace", "password": "analytical" },
      { "name": "bob", "uid": 502, "fullName": "Robert", "password": "builder" } ],
    "groups": [ { "name": "admin", "members": [ "ada" ] } ] },
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "longUser": "Ada Lovelace", "onConsole": true },
    { "id": 301, "uid": 0, "user": "root" } ], "current": 300 } })";

// What an observer of the manager's notifications heard. Each call also
// checks, from another thread, that the manager's mutex is free: an
// observer never runs under it.
class SessionsObserver : public NObject {
    N_CLASS(SessionsObserver, NObject)
public:
    void changed(NNotification* notification)
    {
        heard.push_back("changed");
        check();
    }
    void consoleChanged(NNotification* notification)
    {
        heard.push_back("console");
        NSmartPtr<NDictionary> userInfo;
        notification->userInfo(userInfo);
        NSmartPtr<NObject> lastValid, current;
        if (userInfo) {
            userInfo->objectForKey(NSTR("kNConsoleSessionLastValid"), lastValid);
            userInfo->objectForKey(NSTR("kNConsoleSessionCurrent"), current);
        }
        auto* last = NCast<NSystemSessionMac>(lastValid);
        auto* now = NCast<NSystemSessionMac>(current);
        consoleUsers.push_back(std::to_string(last ? last->userID() : -1) + ">" + std::to_string(now ? now->userID() : -1));
        check();
    }

    void check()
    {
        onMainThread = onMainThread && NMainRunLoop::isMainThread();
        if (!manager)
            return;
        NSystemSessionsManagerMac* probed = manager;
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread probe([probed, done] {
            (void)probed->isTracking();
            done->set_value();
        });
        if (finished.wait_for(std::chrono::milliseconds(3000)) == std::future_status::ready) {
            probe.join();
            return;
        }
        // Held by this thread: the probe finishes once this call returns.
        mutexFree = false;
        stuck.push_back(std::move(probe));
    }

    ~SessionsObserver() override
    {
        for (std::thread& probe : stuck)
            probe.join();
    }

    std::vector<std::string> heard;
    std::vector<std::string> consoleUsers;
    bool onMainThread = true;
    bool mutexFree = true;
    NSystemSessionsManagerMac* manager = nullptr;
    std::vector<std::thread> stuck;
};

class NSystemSessionsManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kManagerMachine).m_code, 0);
        vmac::WindowServerSessions::current(windowServer);
        manager = NMakeObject<NSystemSessionsManagerMac>();
        observer = NMakeObject<SessionsObserver>();
        NNotificationCenter::defaultCenter(center);
        center->addObserver(NNotificationCallback::create(observer.get(), &SessionsObserver::changed),
            NSTR("kNSystemSessionsChangedNotification"), nullptr);
        center->addObserver(NNotificationCallback::create(observer.get(), &SessionsObserver::consoleChanged),
            NSTR("kNConsoleSessionChangedNotification"), nullptr);
    }
    void TearDown() override
    {
        observer->manager = nullptr;
        manager = nullptr;
        NMainRunLoop::shared()->runFor(0.01);
        center->removeObserver(observer.get(), nullptr, nullptr);
        EXPECT_TRUE(observer->onMainThread);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // What the observer heard once the main loop turned.
    // What the manager told since the last call. It tells through the main
    // run loop: the loop runs until the manager has told something and then
    // been quiet for 0.2 s, or has told nothing for a whole second (on a
    // busy machine a few milliseconds are not enough).
    std::vector<std::string> heard()
    {
        auto start = std::chrono::steady_clock::now();
        auto lastNew = start;
        size_t seen = observer->heard.size();
        for (;;) {
            NMainRunLoop::shared()->runFor(0.03);
            auto now = std::chrono::steady_clock::now();
            if (observer->heard.size() != seen) {
                seen = observer->heard.size();
                lastNew = now;
            }
            if (seen == 0 ? now - start >= std::chrono::seconds(1) : now - lastNew >= std::chrono::milliseconds(200))
                break;
        }
        std::vector<std::string> result = observer->heard;
        observer->heard.clear();
        return result;
    }

    std::string identifiers()
    {
        NSmartPtr<NArray> sessions;
        manager->copySessions(sessions);
        if (!sessions)
            return "(none)";
        std::string text;
        for (uint64_t i = 0; i < sessions->count(); ++i) {
            NSmartPtr<NString> identifier;
            static_cast<NSystemSession*>(sessions->objectAtIndexNoRetain(i))->copyIdentifier(identifier);
            text += (text.empty() ? "" : " ") + identifier->stdString();
        }
        return text;
    }

    std::string consoleIdentifier()
    {
        NSmartPtr<NSystemSession> console;
        manager->copyConsoleSession(console);
        NSmartPtr<NString> identifier;
        if (console)
            console->copyIdentifier(identifier);
        return identifier ? identifier->stdString() : "(none)";
    }

    NSmartPtr<vmac::WindowServerSessions> windowServer;
    NSmartPtr<NSystemSessionsManagerMac> manager;
    NSmartPtr<SessionsObserver> observer;
    NSmartPtr<NNotificationCenter> center;
};

typedef std::vector<std::string> Heard;

TEST_F(NSystemSessionsManagerTest, QueriesRefreshWhileNotTracking)
{
    EXPECT_FALSE(manager->isTracking());
    EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301");
    EXPECT_EQ(heard(), Heard { "changed" });
    // The same list again: nothing changed.
    EXPECT_EQ(consoleIdentifier(), "cgssid_300");
    EXPECT_EQ(heard(), Heard {});
    // Only the logging-out flag changed: nothing to tell.
    ASSERT_TRUE(windowServer->logOutSession(300));
    EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301");
    EXPECT_EQ(heard(), Heard {});
    // The console moved to another user, but without tracking no one
    // compares console users.
    int32_t bob = windowServer->addSession({ 0, 502, "bob", "Robert", true, false });
    ASSERT_EQ(bob, 302);
    EXPECT_EQ(consoleIdentifier(), "cgssid_302");
    EXPECT_EQ(heard(), Heard { "changed" });

    NSmartPtr<NSystemSession> found;
    manager->copySessionWithIdentifier(NSTR("cgssid_301"), found);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isLoginWindow());
    manager->copySessionWithIdentifier(NSTR("cgssid_999"), found);
    EXPECT_FALSE(found);
    manager->copySessionWithIdentifier(nullptr, found);
    EXPECT_FALSE(found);

    NSmartPtr<NMutableArray> users;
    manager->copyUserSessions(users);
    ASSERT_EQ(users->count(), 2u); // root's session left out
    NSmartPtr<NArray> sessions;
    manager->copySessions(sessions);
    NSmartPtr<NArray> names;
    NSystemSessionsManagerMac::copyUserNames(sessions, names);
    EXPECT_EQ(names->count(), 3u);
}

TEST_F(NSystemSessionsManagerTest, TrackingFollowsTheConsoleUser)
{
    manager->startTracking();
    manager->startTracking(); // once is enough
    EXPECT_EQ(windowServer->notifyRegistrationCount(), 2u);
    EXPECT_EQ(heard(), Heard { "changed" });
    observer->manager = manager.get();

    int32_t bob = windowServer->addSession({ 0, 502, "bob", "Robert", false, false });
    EXPECT_EQ(heard(), Heard { "changed" });
    int32_t ada2 = windowServer->addSession({ 0, 501, "ada", "Ada Lovelace", false, false });
    EXPECT_EQ(heard(), Heard { "changed" });
    EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301 cgssid_302 cgssid_303");

    struct Step {
        const char* what;
        int32_t console; // 0: no session
        Heard heard;
        const char* console_after;
        int32_t lastValidUID;
    };
    const Step steps[] = {
        { "ada to bob", bob, { "changed", "console" }, "cgssid_302", 502 },
        { "bob to nobody", 0, { "changed" }, "(none)", 502 },
        { "nobody to ada", 300, { "changed", "console" }, "cgssid_300", 501 },
        { "ada to ada's other session", ada2, { "changed" }, "cgssid_303", 501 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(windowServer->switchConsole(step.console));
        EXPECT_EQ(heard(), step.heard);
        EXPECT_EQ(consoleIdentifier(), step.console_after);
        NSmartPtr<NSystemSessionMac> lastValid;
        manager->copyLastValidConsoleSession(lastValid);
        ASSERT_TRUE(lastValid);
        EXPECT_EQ(lastValid->userID(), step.lastValidUID);
    }
    EXPECT_EQ(observer->consoleUsers, (Heard { "501>502", "502>501" }));
    // The logging-out flag alone is no change.
    ASSERT_TRUE(windowServer->logOutSession(bob));
    EXPECT_EQ(heard(), Heard {});
    EXPECT_TRUE(manager->isSessionLoggingOut(NSTR("cgssid_302")));
    EXPECT_TRUE(observer->mutexFree);

    manager->stopTracking();
    EXPECT_EQ(windowServer->notifyRegistrationCount(), 0u);
    ASSERT_TRUE(windowServer->removeSession(bob));
    EXPECT_EQ(heard(), Heard {});
    // Not tracking: the next query refreshes.
    EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301 cgssid_303");
    EXPECT_EQ(heard(), Heard { "changed" });
}

TEST_F(NSystemSessionsManagerTest, NotificationsReachTheMainThreadOutsideTheMutex)
{
    observer->manager = manager.get();
    // A refresh on another thread: the observer runs later, on the main
    // thread, while nobody holds the manager's mutex.
    std::thread([&] { EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301"); }).join();
    EXPECT_EQ(heard(), Heard { "changed" });
    EXPECT_TRUE(observer->onMainThread);
    EXPECT_TRUE(observer->mutexFree);

    // Refreshes made by the window server's notifications run on the main
    // thread under the mutex; their notifications still come later.
    manager->startTracking();
    ASSERT_TRUE(windowServer->switchConsole(0));
    EXPECT_EQ(heard(), Heard { "changed" });
    ASSERT_TRUE(windowServer->removeSession(300));
    EXPECT_EQ(heard(), Heard { "changed" });
    EXPECT_TRUE(observer->mutexFree);
}

TEST_F(NSystemSessionsManagerTest, AMissingListIsAnEmptyList)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("sessions.list", -1, 2);
    EXPECT_EQ(identifiers(), "");
    EXPECT_EQ(heard(), Heard { "changed" }); // no list before
    EXPECT_EQ(consoleIdentifier(), "(none)");
    EXPECT_EQ(heard(), Heard {});            // empty both times
    EXPECT_EQ(identifiers(), "cgssid_300 cgssid_301");
    EXPECT_EQ(heard(), Heard { "changed" });
}

TEST_F(NSystemSessionsManagerTest, CurrentSessionAndLoggingOutReadTheWindowServer)
{
    NSmartPtr<NSystemSession> current;
    manager->copyCurrentSession(current);
    ASSERT_TRUE(current);
    NSmartPtr<NString> identifier;
    current->copyIdentifier(identifier);
    EXPECT_EQ(identifier->stdString(), "cgssid_300");
    windowServer->setCurrentSessionForTesting(0);
    manager->copyCurrentSession(current);
    EXPECT_FALSE(current);

    NLogCapture log;
    EXPECT_FALSE(manager->isSessionLoggingOut(NSTR("cgssid_300")));
    ASSERT_TRUE(windowServer->logOutSession(300));
    EXPECT_TRUE(manager->isSessionLoggingOut(NSTR("cgssid_300")));
    EXPECT_FALSE(manager->isSessionLoggingOut(NSTR("cgssid_999")));
    EXPECT_FALSE(manager->isSessionLoggingOut(nullptr));
    EXPECT_TRUE(log.contains("session [cgssid_300] is logging out."));
    // Neither used the cache.
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(observer->heard, Heard {});
}

TEST_F(NSystemSessionsManagerTest, LoginFailuresLeaveTheIdentifierAlone)
{
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        const char* fault;
        const char* logged;
    };
    const Case cases[] = {
        { "unknown user", "carol", "x", nullptr, "OD record not found, error: none." },
        { "user named only by letter case", "BOB", "builder", nullptr, "OD record not found, error: none." },
        { "query fails", "bob", "builder", "directory.query", "ODQuery error: <NError: -1" },
        { "node fails", "bob", "builder", "directory.node", "OD node error: <NError: -1" },
        { "wrong password", "bob", "architect", nullptr, "session creation error: 1000." },
        { "window server fails", "bob", "builder", "sessions.create", "session creation error: 1000." },
        { "no password", "bob", nullptr, nullptr, "session creation error: no user name or password." },
        { "no user", nullptr, "builder", nullptr, "session creation error: no user name or password." },
    };
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NLogCapture log;
        if (c.fault)
            faults->failNext(c.fault, -1);
        NSmartPtr<NString> user, password, identifier;
        if (c.user)
            NString::withUTF8String(c.user, user);
        if (c.password)
            NString::withUTF8String(c.password, password);
        EXPECT_EQ(manager->createLoginSession(user, nullptr, password, identifier).m_code, -1);
        EXPECT_FALSE(identifier);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_FALSE(log.contains("architect"));
        EXPECT_FALSE(log.contains("builder"));
    }
    EXPECT_EQ(windowServer->sessionCount(), 2u);
}

TEST_F(NSystemSessionsManagerTest, LoginMakesASessionThatTrackingThenSees)
{
    manager->startTracking();
    EXPECT_EQ(heard(), Heard { "changed" });
    NLogCapture log;
    NSmartPtr<NString> identifier;
    ASSERT_EQ(manager->createLoginSession(NSTR("bob"), nullptr, NSTR("builder"), identifier).m_code, 0);
    ASSERT_TRUE(identifier);
    EXPECT_EQ(identifier->stdString(), "cgssid_302");
    EXPECT_TRUE(log.contains("created session: 302."));
    // The list follows through the window server's notifications.
    EXPECT_EQ(heard(), (Heard { "changed", "console" }));
    EXPECT_EQ(consoleIdentifier(), "cgssid_302");
    NSmartPtr<NSystemSession> session;
    manager->copySessionWithIdentifier(identifier, session);
    ASSERT_TRUE(session);
    NSmartPtr<NString> longName;
    session->copyLongUserName(longName);
    EXPECT_EQ(longName->stdString(), "Robert");
    EXPECT_TRUE(session->isOwnedBy(NSTR("bob"), nullptr, false));
    EXPECT_FALSE(log.contains("builder"));
}

TEST_F(NSystemSessionsManagerTest, SharedInstanceAndDestructionWhileTracking)
{
    NSmartPtr<NSystemSessionsManager> shared, again;
    NSystemSessionsManager::sharedInstance(shared);
    NSystemSessionsManager::sharedInstance(again);
    ASSERT_TRUE(NCast<NSystemSessionsManagerMac>(shared));
    EXPECT_EQ(shared.get(), again.get());

    manager->startTracking();
    EXPECT_EQ(windowServer->notifyRegistrationCount(), 2u);
    // A change queued for the manager, then the manager goes away.
    ASSERT_TRUE(windowServer->switchConsole(0));
    manager = nullptr;
    EXPECT_EQ(windowServer->notifyRegistrationCount(), 0u);
    NMainRunLoop::shared()->runFor(0.02);
}

} // namespace
