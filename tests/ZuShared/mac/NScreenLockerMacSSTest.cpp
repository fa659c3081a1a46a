#include "ZuShared/mac/NScreenLockerMacSS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/mac/NSystemSessionMac.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/notifications/DistributedNotifications.h"
#include "platform/process/ProcessTable.h"
#include "platform/sessions/WindowServerSessions.h"
#include "tests/support/NLogCapture.h"

namespace {

// ada on the console, the login window beside her.
constexpr char kLockerMachine[] = R"({
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "longUser": "Ada Lovelace", "onConsole": true },
    { "id": 301, "uid": 0, "user": "root" } ], "current": 300 } })";

// The same, with a lock screen that takes far longer than the locker waits.
constexpr char kSlowLockScreenMachine[] = R"({
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "onConsole": true },
    { "id": 301, "uid": 0, "user": "root" } ], "current": 300,
    "lockScreen": { "showsAfter": 1000 } } })";

// The same, with a lock screen that does not quit when asked.
constexpr char kStubbornLockScreenMachine[] = R"({
  "sessions": { "list": [
    { "id": 300, "uid": 501, "user": "ada", "onConsole": true },
    { "id": 301, "uid": 0, "user": "root" } ], "current": 300,
    "lockScreen": { "ignoresStop": true } } })";

bool waitFor(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class NScreenLockerMacSSTest : public ::testing::Test {
protected:
    void SetUp() override { load(kLockerMachine); }

    void TearDown() override
    {
        if (locker)
            locker->cancel();
        gateOpen();
        for (std::thread& probe : probes)
            probe.join();
        vmac::Machine::setClockForTesting({});
        (void)vmac::Machine::resetForTesting();
    }

    void load(const char* scenario)
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        vmac::Machine::setClockForTesting([this] { return now.load(); });
        vmac::WindowServerSessions::current(sessions);
        ASSERT_TRUE(sessions);
        locker = NMakeObject<NScreenLockerMacSS>();
        locker->setSleepForTesting([this](double seconds) { sleep(seconds); });
    }

    // The worker's sleep: proves from another thread that the locker's mutex
    // is free, then moves the machine's clock on.
    void sleep(double seconds)
    {
        ++sleeps;
        NScreenLockerMacSS* probed = locker.get();
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread probe([probed, done] {
            NSmartPtr<NString> identifier;
            probed->copyLockedSessionIdentifier(identifier);
            done->set_value();
        });
        if (finished.wait_for(std::chrono::milliseconds(3000)) != std::future_status::ready)
            heldWhileSleeping = true;
        {
            std::lock_guard<std::mutex> guard(probesMutex);
            probes.push_back(std::move(probe));
        }
        if (gated.exchange(false))
            gate.get_future().wait();
        now = now.load() + seconds;
    }
    void gateOpen()
    {
        if (!gateOpened.exchange(true))
            gate.set_value();
    }

    void session(int32_t id, NSmartPtr<NSystemSessionMac>& out)
    {
        NSmartPtr<NArray> list;
        sessions->copySessionList(list);
        for (uint64_t i = 0; list && i < list->count(); ++i) {
            auto* description = NCast<NDictionary>(list->objectAtIndexNoRetain(i));
            if (description->int64ForKey(NSTR("kCGSSessionIDKey")) == id)
                NSystemSessionMac::create(description, out);
        }
    }

    bool consoleIs(int32_t id)
    {
        NSmartPtr<NSystemSessionMac> console;
        session(id, console);
        return console && console->isOnConsole();
    }

    std::string lockedIdentifier()
    {
        NSmartPtr<NString> identifier;
        locker->copyLockedSessionIdentifier(identifier);
        return identifier ? identifier->stdString() : std::string("(null)");
    }

    static size_t count(const std::string& text, const std::string& needle)
    {
        size_t found = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++found;
        return found;
    }

    std::atomic<double> now { 1000 };
    std::atomic<int> sleeps { 0 };
    std::atomic<bool> heldWhileSleeping { false };
    std::atomic<bool> gated { false };
    std::atomic<bool> gateOpened { false };
    std::promise<void> gate;
    std::mutex probesMutex;
    std::vector<std::thread> probes;
    NSmartPtr<vmac::WindowServerSessions> sessions;
    NSmartPtr<NScreenLockerMacSS> locker;
};

TEST_F(NScreenLockerMacSSTest, LockScreenArguments)
{
    struct Case {
        uint32_t session;
        const char* message;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        { 300, nullptr, { "-session", "300" } },
        { 300, "", { "-session", "300" } },
        { 7, "Hi", { "-session", "7", "-msgHex", "4869" } },
        { 4294967295u, "\xC3\xA9 !", { "-session", "4294967295", "-msgHex", "c3a92021" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        NSmartPtr<NString> message;
        if (c.message)
            NString::withUTF8String(c.message, message);
        EXPECT_EQ(NScreenLockerMacSS::lockScreenArguments(c.session, message), c.arguments);
    }
}

// Lock and unlock through the worker: the lock screen's program gets the
// session and the message, holds the console while it runs, and quits when
// asked; the locked session's identifier outlives the unlock.
TEST_F(NScreenLockerMacSSTest, LocksAndUnlocks)
{
    NLogCapture log;
    NSmartPtr<NSystemSessionMac> ada;
    session(300, ada);
    ASSERT_TRUE(ada);
    EXPECT_FALSE(locker->isLocked());
    EXPECT_EQ(lockedIdentifier(), "(null)");
    EXPECT_FALSE(locker->hasWorkerThread());
    EXPECT_EQ(locker->lock(NSTR("Hi"), ada), 0);
    EXPECT_TRUE(locker->hasWorkerThread());
    EXPECT_EQ(lockedIdentifier(), "cgssid_300");
    ASSERT_TRUE(waitFor([&] { return locker->isLocked(); }));
    EXPECT_FALSE(consoleIs(300));
    EXPECT_EQ(sessions->lastLockScreenLaunch(),
        (std::vector<std::string> { NScreenLockerMacSS::kLockScreenProgram, "-session", "300", "-msgHex", "4869" }));

    EXPECT_EQ(locker->unlock(), 0);
    ASSERT_TRUE(waitFor([&] { return !locker->isLocked(); }));
    EXPECT_TRUE(consoleIs(300));
    EXPECT_EQ(sessions->sessionCount(), 2u);
    EXPECT_EQ(lockedIdentifier(), "cgssid_300");
    locker->cancel();
    EXPECT_FALSE(locker->hasWorkerThread());
    EXPECT_FALSE(heldWhileSleeping);

    const std::string& text = log.text();
    EXPECT_NE(text.find("lock screen request, session: <SystemSessionMac: sid 300, uid 501 ada>."), std::string::npos);
    EXPECT_NE(text.find("agent sid: 300."), std::string::npos);
    EXPECT_NE(text.find("lock session: 302."), std::string::npos);
    EXPECT_EQ(count(text, "screen locked."), 1u);
    EXPECT_EQ(count(text, "screen unlocked."), 1u);
    EXPECT_NE(text.find("cancelling"), std::string::npos);
}

// One request slot: a lock and an unlock left while the worker is busy run
// as the unlock alone.
TEST_F(NScreenLockerMacSSTest, UnlockReplacesALockNotStarted)
{
    load(kSlowLockScreenMachine);
    NLogCapture log;
    NSmartPtr<NSystemSessionMac> ada;
    session(300, ada);
    gated = true;
    locker->lock(nullptr, ada);
    ASSERT_TRUE(waitFor([&] { return sleeps.load() >= 1; }));
    locker->lock(NSTR("second"), ada);
    locker->unlock();
    gateOpen();
    ASSERT_TRUE(waitFor([&] { return locker->pendingRequest() == NScreenLockerMacSS::kRequestNone && sleeps.load() >= 20; }));
    locker->cancel();
    EXPECT_FALSE(heldWhileSleeping);
    // The first lock's session only: the second lock never ran.
    EXPECT_EQ(sessions->sessionCount(), 3u);
    EXPECT_EQ(sessions->lastLockScreenLaunch(),
        (std::vector<std::string> { NScreenLockerMacSS::kLockScreenProgram, "-session", "300" }));
    const std::string& text = log.text();
    EXPECT_EQ(count(text, "] locking screen..."), 1u);
    EXPECT_EQ(count(text, "unlocking screen..."), 1u);
    EXPECT_EQ(count(text, "screen unlocked."), 1u);
}

// The wait limits, reached through the machine's clock; the failure lines
// name them.
TEST_F(NScreenLockerMacSSTest, WaitLimits)
{
    load(kSlowLockScreenMachine);
    {
        NLogCapture log;
        NSmartPtr<NSystemSessionMac> ada;
        session(300, ada);
        locker->lock(nullptr, ada);
        ASSERT_TRUE(waitFor([&] { return sleeps.load() >= 20 && locker->pendingRequest() == 0; }));
        locker->cancel();
        EXPECT_EQ(sleeps.load(), 20);
        EXPECT_FALSE(locker->isLocked());
        EXPECT_NE(log.text().find("failed to lock screen after 10 seconds"), std::string::npos);
    }

    load(kStubbornLockScreenMachine);
    sleeps = 0;
    NLogCapture log;
    NSmartPtr<NSystemSessionMac> ada;
    session(300, ada);
    locker->lock(nullptr, ada);
    ASSERT_TRUE(waitFor([&] { return locker->isLocked(); }));
    locker->unlock();
    ASSERT_TRUE(waitFor([&] { return sleeps.load() >= 10 && locker->pendingRequest() == 0; }));
    locker->cancel();
    EXPECT_EQ(sleeps.load(), 10);
    EXPECT_TRUE(locker->isLocked());
    NSmartPtr<vmac::DistributedNotifications> center;
    vmac::DistributedNotifications::current(center);
    EXPECT_EQ(center->postedCount(NScreenLockerMacSS::kStopLockScreenNotification), 10u);
    EXPECT_NE(log.text().find("failed to unlock screen after 5 seconds"), std::string::npos);
    EXPECT_FALSE(heldWhileSleeping);
}

// Locked needs both the lock screen's process and root on the console.
TEST_F(NScreenLockerMacSSTest, LockedNeedsTheProgramAndTheConsole)
{
    ASSERT_TRUE(sessions->switchConsole(301));
    EXPECT_FALSE(locker->isLocked());
    ASSERT_TRUE(sessions->switchConsole(300));
    NSmartPtr<vmac::ProcessTable> processes;
    vmac::ProcessTable::current(processes);
    pid_t pid = processes->launch({ "LockScreen", 0, "" });
    EXPECT_FALSE(locker->isLocked());
    ASSERT_TRUE(sessions->switchConsole(301));
    EXPECT_TRUE(locker->isLocked());
    processes->terminate(pid);
    EXPECT_FALSE(locker->isLocked());
}

// The shared locker is this class; the class factory's termination cancels
// it, which ends its thread.
TEST_F(NScreenLockerMacSSTest, TerminationCancelsTheWorker)
{
    NSmartPtr<NScreenLocker> shared;
    NScreenLocker::sharedInstance(shared);
    ASSERT_TRUE(shared);
    EXPECT_STREQ(shared->className(), "NScreenLockerMacSS");
    EXPECT_TRUE(NCast<MCancellable>(shared.get()));

    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(NScreenLockerMacSS::kClassName, NScreenLocker::kClassName,
        &NClassFactoryConstruct<NScreenLockerMacSS>, 1);
    NSmartPtr<NObject> object;
    factory->sharedInstance(NNameMatch::ByPointer, NScreenLocker::kClassName, object);
    NSmartPtr<NScreenLockerMacSS> cached = NCast<NScreenLockerMacSS>(object.get());
    ASSERT_TRUE(cached);
    object = nullptr;
    cached->unlock();
    EXPECT_TRUE(cached->hasWorkerThread());
    factory->cleanUp();
    EXPECT_FALSE(cached->hasWorkerThread());

    NSmartPtr<NScreenshotCapture> capture;
    NScreenshotCapture::create(capture);
    EXPECT_FALSE(capture);
}

} // namespace
