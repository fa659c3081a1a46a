#include "display/QVDisplayManagerMac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayConfigMac.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kTwoDisplays[] = R"({"displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}]}})";

// Counts the manager's listener calls.
class Watcher : public NObject {
    N_CLASS(Watcher, NObject)
public:
    void changed(QVDisplayManager* manager)
    {
        ++calls;
        NSmartPtr<QVDisplayConfig> config;
        manager->copyCurrentConfig(config);
        last = config;
    }
    int calls = 0;
    NSmartPtr<QVDisplayConfig> last;
};

NSmartPtr<vmac::WindowServer> windowServer()
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    return server;
}

NSmartPtr<QVDisplayManagerMac> newManager()
{
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    NSmartPtr<QVDisplayManagerMac> mac(NCast<QVDisplayManagerMac>(manager));
    EXPECT_TRUE(mac);
    if (mac)
        mac->setRebuildDelayForTesting(0.05);
    return mac;
}

// A mode of the display from its current snapshot with these point and
// pixel widths at 60 Hz.
NSmartPtr<QVDisplayMode> snapshotMode(QVDisplayManager* manager, int32_t display, int64_t width, int64_t pixelWidth)
{
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    NSmartPtr<QVDisplayInfo> info;
    config->copyDisplay(display, info);
    NSmartPtr<NArray> modes;
    info->copyModes(modes);
    for (uint64_t i = 0; i < modes->count(); ++i) {
        auto* mode = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode->width() == width && mode->pixelWidth() == pixelWidth && mode->refreshRate() == 60)
            return NSmartPtr<QVDisplayMode>(mode);
    }
    return nullptr;
}

int64_t currentWidth(int32_t display)
{
    NSmartPtr<vmac::DisplayMode> mode;
    windowServer()->copyDisplayMode(uint32_t(display), mode);
    return mode ? mode->width() : -1;
}

class QVDisplayManagerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0); }
    void TearDown() override
    {
        NMainRunLoop::shared()->runFor(0.1);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
};

TEST_F(QVDisplayManagerTest, MadeByTheFactoryWithASnapshot)
{
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    ASSERT_TRUE(manager);
    manager->prepare();
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    ASSERT_TRUE(config);
    EXPECT_TRUE(NCast<QVDisplayConfigMac>(config));
    EXPECT_EQ(config->physicalBounds().width, 2880 + 1920);
    EXPECT_FALSE(manager->isRegistered());
}

TEST_F(QVDisplayManagerTest, ABurstOfReconfigurationsRebuildsOnceAfterTheLast)
{
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    auto watcher = NMakeObject<Watcher>();
    manager->addListener(watcher.get(), &Watcher::changed);
    {
        NLogCapture log;
        manager->startWatching();
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));
        EXPECT_NE(log.text().find("registered display reconfiguration callback"), std::string::npos);
    }
    NSmartPtr<QVDisplayConfig> before;
    manager->copyCurrentConfig(before);
    for (int i = 0; i < 3; ++i)
        windowServer()->postReconfiguration(1, vmac::kDisplaySetModeFlag);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return watcher->calls > 0; }, 5));
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(watcher->calls, 1);
    NSmartPtr<QVDisplayConfig> after;
    manager->copyCurrentConfig(after);
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(watcher->last.get(), after.get());

    manager->stopWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !manager->isRegistered(); }, 5));
    EXPECT_EQ(windowServer()->reconfigurationCallbackCount(), 0u);
    windowServer()->postReconfiguration(1, vmac::kDisplaySetModeFlag);
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(watcher->calls, 1);
}

TEST_F(QVDisplayManagerTest, ApplyModeRecordsTheFirstOriginalAndRestoreOriginalModesPutsItBack)
{
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    auto watcher = NMakeObject<Watcher>();
    manager->addListener(watcher.get(), &Watcher::changed);
    manager->startWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));

    NSmartPtr<QVDisplayMode> first = snapshotMode(manager, 1, 1280, 2560);
    NSmartPtr<QVDisplayMode> second = snapshotMode(manager, 1, 1024, 2048);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(manager->applyMode(1, first).m_code, 0);
    EXPECT_EQ(currentWidth(1), 1280);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return watcher->calls == 1; }, 5));
    EXPECT_EQ(manager->applyMode(1, second).m_code, 0);
    EXPECT_EQ(currentWidth(1), 1024);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return watcher->calls == 2; }, 5));
    // The snapshot follows the system.
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    EXPECT_EQ(config->physicalRectOfDisplay(1).width, 2048);

    manager->restoreOriginalModes();
    EXPECT_EQ(currentWidth(1), 1440);
    EXPECT_EQ(currentWidth(2), 1920);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return watcher->calls == 3; }, 5));
    // The record is forgotten: restoring again changes nothing.
    manager->restoreOriginalModes();
    EXPECT_EQ(currentWidth(1), 1440);
    EXPECT_EQ(windowServer()->modeSwitchCount(), 3u);
}

// The person at the machine switches a display's mode (not through the
// manager).
void setModeAsThePerson(int32_t display, int64_t width)
{
    NSmartPtr<NArray> modes;
    windowServer()->copyAllDisplayModes(uint32_t(display), true, modes);
    NSmartPtr<vmac::DisplayMode> chosen;
    for (uint64_t i = 0; modes && i < modes->count() && !chosen; ++i) {
        auto* mode = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode->width() == width && mode->refreshRate() == 60)
            chosen = mode;
    }
    ASSERT_TRUE(chosen);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(windowServer()->beginConfiguration(configuration), vmac::kDisplayErrorNone);
    ASSERT_EQ(windowServer()->configureDisplayWithMode(configuration, uint32_t(display), chosen), vmac::kDisplayErrorNone);
    ASSERT_EQ(windowServer()->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently),
        vmac::kDisplayErrorNone);
}

// Two users watch; the system is listened to until the last stops. Changes
// made while nobody watched reach the snapshot when a user starts watching
// again or prepares.
TEST_F(QVDisplayManagerTest, WatchingIsCountedAndAStartAfterNoneReadsTheLayoutAnew)
{
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    manager->startWatching();
    manager->startWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));
    manager->stopWatching();
    NMainRunLoop::shared()->runFor(0.1);
    EXPECT_TRUE(manager->isRegistered());
    manager->stopWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !manager->isRegistered(); }, 5));
    // A stop more than the starts changes nothing.
    manager->stopWatching();

    auto displayWidth = [&] {
        NSmartPtr<QVDisplayConfig> config;
        manager->copyCurrentConfig(config);
        NSmartPtr<QVDisplayInfo> info;
        config->copyDisplay(2, info);
        return info ? info->logicalRect().width : -1;
    };
    setModeAsThePerson(2, 1280);
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(displayWidth(), 1920);
    manager->startWatching();
    EXPECT_EQ(displayWidth(), 1280);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));
    manager->stopWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !manager->isRegistered(); }, 5));

    setModeAsThePerson(2, 1920);
    NMainRunLoop::shared()->runFor(0.2);
    EXPECT_EQ(displayWidth(), 1280);
    manager->prepare();
    EXPECT_EQ(displayWidth(), 1920);
}

// Modes changed for owners: an owner's restore puts back only displays no
// other owner holds changed, only while they show the mode set through the
// manager, and forgets them; an owner that lets go leaves its mode.
TEST_F(QVDisplayManagerTest, OwnersPutBackOnlyWhatTheyChanged)
{
    int first = 0;
    int second = 0;
    struct Case {
        const char* name;
        std::function<void(QVDisplayManager*)> steps;
        int64_t width;
    };
    const Case cases[] = {
        { "the last owner's restore puts the original back",
            [&](QVDisplayManager* manager) {
                ASSERT_EQ(manager->applyModeFor(&first, 2, snapshotMode(manager, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(manager->applyModeFor(&second, 2, snapshotMode(manager, 2, 1024, 1024)).m_code, 0);
                manager->restoreModesOf(&first);
                EXPECT_EQ(currentWidth(2), 1024);
                manager->restoreModesOf(&second);
            },
            1920 },
        { "an owner that changed nothing puts nothing back",
            [&](QVDisplayManager* manager) {
                ASSERT_EQ(manager->applyModeFor(&first, 2, snapshotMode(manager, 2, 1280, 1280)).m_code, 0);
                manager->restoreModesOf(&second);
            },
            1280 },
        { "a mode the person chose since stays",
            [&](QVDisplayManager* manager) {
                ASSERT_EQ(manager->applyModeFor(&first, 2, snapshotMode(manager, 2, 1280, 1280)).m_code, 0);
                setModeAsThePerson(2, 1024);
                manager->restoreModesOf(&first);
            },
            1024 },
        { "a restore is not done twice",
            [&](QVDisplayManager* manager) {
                ASSERT_EQ(manager->applyModeFor(&first, 2, snapshotMode(manager, 2, 1280, 1280)).m_code, 0);
                manager->restoreModesOf(&first);
                setModeAsThePerson(2, 1024);
                manager->restoreModesOf(&first);
                manager->restoreModesOf(&second);
            },
            1024 },
        { "a mode let go of stays, for every later owner",
            [&](QVDisplayManager* manager) {
                ASSERT_EQ(manager->applyModeFor(&first, 2, snapshotMode(manager, 2, 1280, 1280)).m_code, 0);
                manager->forgetModesOf(&first);
                ASSERT_EQ(manager->applyModeFor(&second, 2, snapshotMode(manager, 2, 1024, 1024)).m_code, 0);
                manager->restoreModesOf(&second);
            },
            1280 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0);
        NSmartPtr<QVDisplayManagerMac> manager = newManager();
        c.steps(manager.get());
        EXPECT_EQ(currentWidth(2), c.width);
        EXPECT_EQ(currentWidth(1), 1440);
    }
}

// Two connections, each with its manager, change one display: the records
// are the display's, not a connection's, so the last owner to let go puts
// back the mode the display had before the first change.
TEST_F(QVDisplayManagerTest, ManagersOfTwoConnectionsPutBackTheModeBeforeTheFirstChange)
{
    int first = 0;
    int second = 0;
    struct Case {
        const char* name;
        std::function<void(QVDisplayManager*, QVDisplayManager*)> steps;
        int64_t width;
    };
    const Case cases[] = {
        { "the first closes first",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                one->restoreModesOf(&first);
                EXPECT_EQ(currentWidth(2), 1024);
                two->restoreModesOf(&second);
            },
            1920 },
        { "the second closes first",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                two->restoreModesOf(&second);
                EXPECT_EQ(currentWidth(2), 1024);
                one->restoreModesOf(&first);
            },
            1920 },
        { "a mode the person chose since stays",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                one->restoreModesOf(&first);
                setModeAsThePerson(2, 1280);
                two->restoreModesOf(&second);
            },
            1280 },
        // The person chooses a mode while the first owner's holds, and the
        // second owner changes it afterwards: the person's choice is what
        // comes back, whichever closes first.
        { "a mode the person chose between the changes comes back, the first closing first",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                setModeAsThePerson(2, 1600);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                one->restoreModesOf(&first);
                EXPECT_EQ(currentWidth(2), 1024);
                two->restoreModesOf(&second);
            },
            1600 },
        { "a mode the person chose between the changes comes back, the second closing first",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                setModeAsThePerson(2, 1600);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                two->restoreModesOf(&second);
                EXPECT_EQ(currentWidth(2), 1600);
                one->restoreModesOf(&first);
            },
            1600 },
        { "a mode let go of by the owner who set it stays for the other",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                two->forgetModesOf(&second);
                one->restoreModesOf(&first);
            },
            1024 },
        { "one letting go of a mode the other set changes nothing",
            [&](QVDisplayManager* one, QVDisplayManager* two) {
                ASSERT_EQ(one->applyModeFor(&first, 2, snapshotMode(one, 2, 1280, 1280)).m_code, 0);
                ASSERT_EQ(two->applyModeFor(&second, 2, snapshotMode(two, 2, 1024, 1024)).m_code, 0);
                one->forgetModesOf(&first);
                two->restoreModesOf(&second);
            },
            1920 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0);
        NSmartPtr<QVDisplayManagerMac> one = newManager();
        NSmartPtr<QVDisplayManagerMac> two = newManager();
        c.steps(one.get(), two.get());
        EXPECT_EQ(currentWidth(2), c.width);
        EXPECT_EQ(currentWidth(1), 1440);
    }
}

// The records are of the display system they were made on: a new one (the
// machine made anew) starts with none, so a display's original is what it
// shows there, not what an earlier one showed.
TEST_F(QVDisplayManagerTest, RecordsOfAnEarlierMachineAreForgotten)
{
    int owner = 0;
    NSmartPtr<QVDisplayManagerMac> before = newManager();
    ASSERT_EQ(before->applyModeFor(&owner, 2, snapshotMode(before, 2, 1280, 1280)).m_code, 0);
    constexpr char kSmallerSecond[] = R"({"displays": {"list": [
        {"id": 1, "width": 1440, "height": 900, "scale": 2},
        {"id": 2, "origin": [1440, 0], "width": 1280, "height": 1024}]}})";
    ASSERT_EQ(vmac::Machine::resetForTesting(kSmallerSecond).m_code, 0);
    ASSERT_EQ(currentWidth(2), 1280);
    NSmartPtr<QVDisplayManagerMac> after = newManager();
    ASSERT_EQ(after->applyModeFor(&owner, 2, snapshotMode(after, 2, 1024, 1024)).m_code, 0);
    after->restoreModesOf(&owner);
    EXPECT_EQ(currentWidth(2), 1280);
}

TEST_F(QVDisplayManagerTest, ApplyModeFailuresKeepTheMode)
{
    struct Case {
        const char* fault;
        const char* line;
    };
    const Case cases[] = {
        { nullptr, "mode is not supported by display." },
        { "display.begin", "failed to begin display configuration with error 1000." },
        { "display.configure", "failed to configure display with mode" },
        { "display.complete", "failed to complete display configuration with error 1000." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0);
        NSmartPtr<QVDisplayManagerMac> manager = newManager();
        NSmartPtr<QVDisplayMode> mode = c.fault ? snapshotMode(manager, 1, 1280, 2560)
                                                : NMakeObject<QVDisplayMode>(1, 999, 999, 999, 999, 60.0, 0, 1.0, false);
        ASSERT_TRUE(mode);
        if (c.fault) {
            NSmartPtr<vmac::Faults> faults;
            vmac::Faults::current(faults);
            faults->failNext(c.fault, -1, 1);
        }
        NLogCapture log;
        EXPECT_EQ(manager->applyMode(1, mode).m_code, -1);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_EQ(currentWidth(1), 1440);
    }
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    EXPECT_EQ(manager->applyMode(1, nullptr).m_code, -1);
    // Cancelling after a failed configure can fail too; it is logged.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("display.configure", -1, 1);
    faults->failNext("display.cancel", -1, 1);
    NLogCapture log;
    EXPECT_EQ(manager->applyMode(1, snapshotMode(manager, 1, 1280, 2560)).m_code, -1);
    EXPECT_NE(log.text().find("failed to cancel display configuration with error 1000."), std::string::npos);
}

TEST_F(QVDisplayManagerTest, AManagerThatGoesWhileWatchingIsNeverCalledAgain)
{
    {
        NSmartPtr<QVDisplayManagerMac> manager = newManager();
        manager->startWatching();
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));
        EXPECT_EQ(windowServer()->reconfigurationCallbackCount(), 1u);
    }
    EXPECT_EQ(windowServer()->reconfigurationCallbackCount(), 0u);
    // Under the sanitizer a call into the freed manager would fail here.
    windowServer()->postReconfiguration(1, vmac::kDisplaySetModeFlag);
    NMainRunLoop::shared()->runFor(0.1);
}

// A video channel that stops takes its listener away on its own thread,
// while the main thread may be telling the listeners of a rebuild.
TEST_F(QVDisplayManagerTest, ListenersComeAndGoOnAnotherThreadDuringRebuilds)
{
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    manager->setRebuildDelayForTesting(0);
    auto steady = NMakeObject<Watcher>();
    manager->addListener(steady.get(), &Watcher::changed);
    manager->startWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return manager->isRegistered(); }, 5));

    std::atomic<bool> done { false };
    std::atomic<int> churns { 0 };
    std::thread channels([&] {
        auto passing = NMakeObject<Watcher>();
        while (!done) {
            manager->addListener(passing.get(), &Watcher::changed);
            manager->removeListenersForTarget(passing.get());
            ++churns;
        }
    });
    constexpr int kRebuilds = 20;
    bool told = true;
    for (int i = 0; i < kRebuilds && told; ++i) {
        int before = churns;
        windowServer()->postReconfiguration(1, vmac::kDisplaySetModeFlag);
        told = NMainRunLoop::shared()->runUntil([&] { return steady->calls > i && churns > before; }, 5);
    }
    done = true;
    channels.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(steady->calls, kRebuilds);

    manager->stopWatching();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !manager->isRegistered(); }, 5));
}

TEST_F(QVDisplayManagerTest, ARefusedRegistrationIsLogged)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("display.register", -1, 1);
    NSmartPtr<QVDisplayManagerMac> manager = newManager();
    NLogCapture log;
    manager->startWatching();
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_FALSE(manager->isRegistered());
    EXPECT_NE(log.text().find("failed to register display reconfiguration callback"), std::string::npos);
}

} // namespace
