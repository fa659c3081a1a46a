#include "platform/display/WindowServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/Framebuffer.h"
#include "platform/machine/Faults.h"

namespace {

constexpr char kTwoDisplays[] = R"({
  "displays": {
    "list": [
      { "id": 1, "origin": [0, 0], "width": 1440, "height": 900, "scale": 2 },
      { "id": 7, "origin": [1440, 0], "width": 1920, "height": 1080, "legacyModes": true, "accelerated": false }
    ]
  }
})";

struct Received {
    uint32_t display;
    uint32_t flags;
};

void recordReconfiguration(uint32_t display, uint32_t flags, void* userInfo)
{
    static_cast<std::vector<Received>*>(userInfo)->push_back({ display, flags });
}

NSmartPtr<vmac::WindowServer> server()
{
    NSmartPtr<vmac::WindowServer> current;
    vmac::WindowServer::current(current);
    return current;
}

// The mode of `display` with these sizes and refresh (first match).
NSmartPtr<vmac::DisplayMode> findMode(uint32_t display, int64_t width, int64_t pixelWidth, double refresh)
{
    NSmartPtr<NArray> modes;
    server()->copyAllDisplayModes(display, true, modes);
    for (uint64_t i = 0; modes && i < modes->count(); ++i) {
        auto* mode = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode->width() == width && mode->pixelWidth() == pixelWidth && mode->refreshRate() == refresh
            && mode->ioFlags() == 0)
            return NSmartPtr<vmac::DisplayMode>(mode);
    }
    return nullptr;
}

class WindowServerTest : public testing::Test {
protected:
    void TearDown() override
    {
        // Let queued deliveries run before the next test's machine.
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
};

TEST_F(WindowServerTest, DefaultIsOneFullHDDisplayAtScaleOne)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::WindowServer> windows = server();
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->mainDisplayID(), 1u);
    uint32_t ids[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(windows->activeDisplayList(4, ids, &count).m_code, 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 1u);
    NRect bounds = windows->displayBounds(1);
    EXPECT_EQ(bounds.x, 0);
    EXPECT_EQ(bounds.width, 1920);
    EXPECT_EQ(bounds.height, 1080);
    EXPECT_TRUE(windows->usesAcceleration(1));
    NSmartPtr<vmac::DisplayMode> mode;
    windows->copyDisplayMode(1, mode);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth(), 1920);
    EXPECT_EQ(mode->scale(), 1.0);
    EXPECT_EQ(mode->refreshRate(), 60.0);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    windows->copyFramebuffer(1, framebuffer);
    ASSERT_TRUE(framebuffer);
    EXPECT_EQ(framebuffer->width(), 1920);
    EXPECT_EQ(framebuffer->height(), 1080);
    EXPECT_EQ(framebuffer->pixelAt(5, 5), vmac::WindowServer::kDesktopColor);

    // The built-in list has a 30 Hz, an interlaced and an unusable variant.
    NSmartPtr<NArray> modes;
    windows->copyAllDisplayModes(1, true, modes);
    ASSERT_TRUE(modes);
    int thirty = 0;
    int interlaced = 0;
    int unusable = 0;
    for (uint64_t i = 0; i < modes->count(); ++i) {
        auto* each = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        thirty += each->width() == 1920 && each->refreshRate() == 30;
        interlaced += (each->ioFlags() & vmac::kDisplayModeInterlacedFlag) != 0;
        unusable += !each->isUsableForDesktopGUI();
    }
    EXPECT_EQ(thirty, 1);
    EXPECT_EQ(interlaced, 1);
    EXPECT_EQ(unusable, 1);
    // Object form only, by default.
    NSmartPtr<NDictionary> legacy;
    windows->copyLegacyCurrentMode(1, legacy);
    EXPECT_FALSE(legacy);
    EXPECT_FALSE(windows->isActive(2));
    windows->copyDisplayMode(2, mode);
    EXPECT_FALSE(mode);
}

TEST_F(WindowServerTest, TwoDisplaysOneAtTwiceTheScaleOneInLegacyForm)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0);
    NSmartPtr<vmac::WindowServer> windows = server();
    uint32_t ids[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(windows->activeDisplayList(4, ids, &count).m_code, 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[1], 7u);
    NSmartPtr<vmac::DisplayMode> retina;
    windows->copyDisplayMode(1, retina);
    EXPECT_EQ(retina->width(), 1440);
    EXPECT_EQ(retina->pixelWidth(), 2880);
    EXPECT_EQ(retina->scale(), 2.0);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    windows->copyFramebuffer(1, framebuffer);
    EXPECT_EQ(framebuffer->width(), 2880);
    EXPECT_EQ(framebuffer->height(), 1800);
    EXPECT_EQ(windows->displayBounds(7).x, 1440);
    EXPECT_FALSE(windows->usesAcceleration(7));

    // Without duplicates, the 1x modes of a 2x size are left out.
    NSmartPtr<NArray> all;
    NSmartPtr<NArray> fewer;
    windows->copyAllDisplayModes(1, true, all);
    windows->copyAllDisplayModes(1, false, fewer);
    EXPECT_LT(fewer->count(), all->count());

    NSmartPtr<NDictionary> legacy;
    windows->copyLegacyCurrentMode(7, legacy);
    ASSERT_TRUE(legacy);
    NSmartPtr<NString> key;
    struct Expected {
        const char* key;
        double value;
    };
    const Expected expected[] = {
        { "Width", 1920 }, { "Height", 1080 }, { "kCGDisplayPixelsWide", 1920 }, { "kCGDisplayPixelsHigh", 1080 },
        { "kCGDisplayResolution", 1 }, { "RefreshRate", 60 }, { "IOFlags", 0 }, { "UsableForDesktopGUI", 1 },
        { "Mode", 1 },
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.key);
        NString::withUTF8String(e.key, key);
        NSmartPtr<NNumber> number;
        legacy->numberForKey(key, number);
        ASSERT_TRUE(number);
        EXPECT_EQ(number->doubleValue(), e.value);
    }
    NSmartPtr<NArray> available;
    windows->copyLegacyAvailableModes(7, available);
    ASSERT_TRUE(available);
    NSmartPtr<NArray> objects;
    windows->copyAllDisplayModes(7, true, objects);
    EXPECT_EQ(available->count(), objects->count());
}

TEST_F(WindowServerTest, RefusesScenariosThatCannotBeAMachine)
{
    const char* const refused[] = {
        R"({"displays": {"list": [{"id": 1, "colour": 3}]}})",
        R"({"displays": {"list": [{"width": 800, "height": 600}]}})",
        R"({"displays": {"list": [{"id": 1}, {"id": 1}]}})",
        R"({"displays": {"list": [{"id": 1}], "main": 2}})",
        R"({"displays": {"list": [{"id": 1, "scale": 3}]}})",
        R"({"displays": {"list": [{"id": 1, "origin": [0]}]}})",
        R"({"displays": {"list": [{"id": 1, "currentMode": 99}]}})",
        R"({"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 800, "height": 600}, {"id": 1, "width": 640, "height": 480}]}]}})",
        R"({"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 800}]}]}})",
        R"({"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 800, "height": 600, "refresh": "fast"}]}]}})",
        R"({"displays": {"list": [{"id": 1, "width": 99999}]}})",
        R"({"displays": {"scene": "nosuchscene"}})",
        R"({"displays": {"scene": {"name": "typing", "fps": 0}}})",
        R"({"displays": {"list": [3]}})",
        R"({"permissions": {"screenRecording": "yes"}})",
        R"({"displays": {"list": [{"id": 1, "width": 8000, "height": 4000, "scale": 2}]}})",
        R"({"displays": {"list": [{"id": 1, "width": 8000, "height": 8000}, {"id": 2, "width": 8000, "height": 8000}]}})",
    };
    for (const char* scenario : refused) {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, kNResultInvalidArguments);
    }
}

TEST_F(WindowServerTest, GivenModesAndCurrentModeAreTaken)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 3, "currentMode": 12, "modes": [
        {"id": 11, "width": 1280, "height": 800, "pixelWidth": 2560, "pixelHeight": 1600, "refresh": 59.94},
        {"id": 12, "width": 1024, "height": 768, "ioFlags": 64, "usable": false}]}]}})")
                  .m_code,
        0);
    NSmartPtr<vmac::DisplayMode> mode;
    server()->copyDisplayMode(3, mode);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->ioDisplayModeID(), 12);
    EXPECT_EQ(mode->pixelWidth(), 1024);
    EXPECT_EQ(mode->refreshRate(), 60.0);
    EXPECT_EQ(mode->ioFlags(), 64u);
    EXPECT_FALSE(mode->isUsableForDesktopGUI());
    EXPECT_EQ(server()->mainDisplayID(), 3u);
}

TEST_F(WindowServerTest, CompletedConfigurationSwitchesTheModeAndCallsBackOnTheMainThread)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::WindowServer> windows = server();
    std::vector<Received> received;
    std::vector<Received> other;
    ASSERT_EQ(windows->registerReconfigurationCallback(recordReconfiguration, &received), vmac::kDisplayErrorNone);
    ASSERT_EQ(windows->registerReconfigurationCallback(recordReconfiguration, &other), vmac::kDisplayErrorNone);
    EXPECT_EQ(windows->registerReconfigurationCallback(recordReconfiguration, &received),
        vmac::kDisplayErrorIllegalArgument);

    NSmartPtr<vmac::DisplayMode> smaller = findMode(1, 1280, 1280, 60);
    ASSERT_TRUE(smaller);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(windows->beginConfiguration(configuration), vmac::kDisplayErrorNone);
    ASSERT_EQ(windows->configureDisplayWithMode(configuration, 1, smaller), vmac::kDisplayErrorNone);
    ASSERT_EQ(windows->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently),
        vmac::kDisplayErrorNone);
    EXPECT_EQ(windows->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently),
        vmac::kDisplayErrorIllegalArgument);
    EXPECT_EQ(windows->modeSwitchCount(), 1u);

    NSmartPtr<vmac::Framebuffer> framebuffer;
    windows->copyFramebuffer(1, framebuffer);
    EXPECT_EQ(framebuffer->width(), 1280);
    EXPECT_EQ(windows->displayBounds(1).width, 1280);
    // Nothing is called on the changing thread's own turn...
    EXPECT_TRUE(received.empty());
    // ...but on the main loop, begin first.
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return received.size() == 2; }, 5));
    EXPECT_EQ(received[0].display, 1u);
    EXPECT_EQ(received[0].flags, vmac::kDisplayBeginConfigurationFlag);
    EXPECT_EQ(received[1].flags, vmac::kDisplaySetModeFlag);

    // A removed callback is no longer called.
    EXPECT_EQ(windows->removeReconfigurationCallback(recordReconfiguration, &other), vmac::kDisplayErrorNone);
    EXPECT_EQ(windows->removeReconfigurationCallback(recordReconfiguration, &other),
        vmac::kDisplayErrorIllegalArgument);
    size_t before = other.size();
    windows->postReconfiguration(1, vmac::kDisplayMovedFlag);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return received.size() == 3; }, 5));
    EXPECT_EQ(other.size(), before);
    EXPECT_EQ(windows->removeReconfigurationCallback(recordReconfiguration, &received), vmac::kDisplayErrorNone);
}

TEST_F(WindowServerTest, TransactionFaultsAndRefusalsLeaveTheModeAlone)
{
    struct Case {
        const char* fault;     // null: a refusal without a fault
        bool foreignMode;      // configure with a mode of another display
        int32_t begin;
        int32_t configure;
        int32_t complete;
    };
    const Case cases[] = {
        { "display.begin", false, vmac::kDisplayErrorFailure, 0, 0 },
        { "display.configure", false, 0, vmac::kDisplayErrorFailure, 0 },
        { "display.complete", false, 0, 0, vmac::kDisplayErrorFailure },
        { nullptr, true, 0, vmac::kDisplayErrorIllegalArgument, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "foreign mode");
        ASSERT_EQ(vmac::Machine::resetForTesting(kTwoDisplays).m_code, 0);
        NSmartPtr<vmac::WindowServer> windows = server();
        if (c.fault) {
            NSmartPtr<vmac::Faults> faults;
            vmac::Faults::current(faults);
            faults->failNext(c.fault, -1, 1);
        }
        NSmartPtr<vmac::DisplayMode> mode = findMode(c.foreignMode ? 7 : 1, 1280, c.foreignMode ? 1280 : 2560, 60);
        ASSERT_TRUE(mode);
        NSmartPtr<vmac::DisplayConfiguration> configuration;
        int32_t error = windows->beginConfiguration(configuration);
        EXPECT_EQ(error, c.begin);
        if (error == 0) {
            error = windows->configureDisplayWithMode(configuration, 1, mode);
            EXPECT_EQ(error, c.configure);
            if (error == 0)
                EXPECT_EQ(windows->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently),
                    c.complete);
            // Nothing was completed, so the transaction can still be cancelled.
            EXPECT_EQ(windows->cancelConfiguration(configuration), vmac::kDisplayErrorNone);
        }
        NSmartPtr<vmac::DisplayMode> current;
        windows->copyDisplayMode(1, current);
        EXPECT_EQ(current->width(), 1440);
        EXPECT_EQ(windows->modeSwitchCount(), 0u);
    }
}

TEST_F(WindowServerTest, DisplayListFaultAndRegistrationFault)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"faults": {"display.list": {"code": -9, "times": 1},
        "display.register": {"code": -1, "times": 1}}})")
                  .m_code,
        0);
    uint32_t ids[2];
    uint32_t count = 5;
    EXPECT_EQ(server()->activeDisplayList(2, ids, &count).m_code, -9);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(server()->activeDisplayList(2, ids, &count).m_code, 0);
    EXPECT_EQ(count, 1u);
    std::vector<Received> received;
    EXPECT_EQ(server()->registerReconfigurationCallback(recordReconfiguration, &received), vmac::kDisplayErrorFailure);
    EXPECT_EQ(server()->reconfigurationCallbackCount(), 0u);
}

TEST_F(WindowServerTest, WindowListDictionariesFollowTheScene)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 1, "origin": [100, 50]}],
        "scene": "drag"}})")
                  .m_code,
        0);
    NSmartPtr<NArray> windows;
    server()->copyWindowListDictionaries(windows);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->count(), 2u);
    auto* dragged = NCast<NDictionary>(windows->objectAtIndexNoRetain(0));
    auto* menuBar = NCast<NDictionary>(windows->objectAtIndexNoRetain(1));
    NSmartPtr<NString> key;
    auto integer = [&](NDictionary* dictionary, const char* name) {
        NString::withUTF8String(name, key);
        return dictionary->int64ForKey(key);
    };
    NString::withUTF8String("kCGWindowBounds", key);
    NSmartPtr<NDictionary> bounds;
    dragged->getDictionary(key, bounds);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(integer(bounds, "X"), 100 + 8);
    EXPECT_EQ(integer(bounds, "Y"), 50 + 28);
    EXPECT_EQ(integer(bounds, "Width"), 800);
    EXPECT_EQ(integer(bounds, "Height"), 600);
    EXPECT_EQ(integer(dragged, "kCGWindowLayer"), 0);
    EXPECT_EQ(integer(dragged, "kCGWindowOwnerPID"), 503);
    EXPECT_EQ(integer(menuBar, "kCGWindowLayer"), 24);
    // The menu bar has no name: the key is absent.
    NString::withUTF8String("kCGWindowName", key);
    NSmartPtr<NObject> name;
    menuBar->objectForKey(key, name);
    EXPECT_FALSE(name);
    NSmartPtr<NString> title;
    dragged->getString(key, title);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->stdString(), "Drag me");

    NSmartPtr<vmac::DesktopScene> scene;
    server()->copyScene(scene);
    scene->step();
    server()->copyWindowListDictionaries(windows);
    dragged = NCast<NDictionary>(windows->objectAtIndexNoRetain(0));
    NString::withUTF8String("kCGWindowBounds", key);
    dragged->getDictionary(key, bounds);
    EXPECT_EQ(integer(bounds, "X"), 100 + 16);
}

TEST_F(WindowServerTest, TheSceneFollowsAModeSwitchOfTheMainDisplay)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 1, "width": 1440, "height": 900,
        "scale": 2}], "scene": "drag"}})")
                  .m_code,
        0);
    std::vector<vmac::WindowInfo> windows;
    server()->copyWindowList(windows);
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].bounds.width, 400); // 800 pixels at 2x
    NSmartPtr<vmac::DisplayMode> flat = findMode(1, 1440, 1440, 60);
    ASSERT_TRUE(flat);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(server()->beginConfiguration(configuration), 0);
    ASSERT_EQ(server()->configureDisplayWithMode(configuration, 1, flat), 0);
    ASSERT_EQ(server()->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently), 0);
    server()->copyWindowList(windows);
    EXPECT_EQ(windows[0].bounds.width, 800);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    server()->copyFramebuffer(1, framebuffer);
    EXPECT_EQ(framebuffer->width(), 1440);
    // The scene drew the new size whole: its menu bar is back at the top.
    EXPECT_NE(framebuffer->pixelAt(2, 2), vmac::WindowServer::kDesktopColor);
}

TEST_F(WindowServerTest, AnAnimatedSceneStepsOnTheMainLoop)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 1, "width": 320, "height": 240}],
        "scene": {"name": "typing", "fps": 200, "animate": true}}})")
                  .m_code,
        0);
    NSmartPtr<vmac::DesktopScene> scene;
    server()->copyScene(scene);
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->name(), "typing");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return scene->frame() >= 5; }, 5));
    // A machine loaded since stops the old one's animation.
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NMainRunLoop::shared()->runFor(0.05);
    uint64_t frames = scene->frame();
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(scene->frame(), frames);
}

TEST_F(WindowServerTest, APluggedDisplayJoinsTheListAndIsAnnounced)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::WindowServer> windows = server();
    std::vector<Received> received;
    ASSERT_EQ(windows->registerReconfigurationCallback(recordReconfiguration, &received), vmac::kDisplayErrorNone);
    EXPECT_EQ(windows->plugDisplay(R"({"id": 5, "origin": [1920, 0], "width": 1280, "height": 800, "scale": 2})").m_code,
        0);
    uint32_t ids[8] = {};
    uint32_t count = 0;
    ASSERT_EQ(windows->activeDisplayList(8, ids, &count).m_code, 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[1], 5u);
    EXPECT_EQ(windows->displayBounds(5).width, 1280);
    NSmartPtr<vmac::DisplayMode> mode;
    windows->copyDisplayMode(5, mode);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth(), 2560);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return received.size() == 1; }, 5));
    EXPECT_EQ(received[0].display, 5u);
    EXPECT_EQ(received[0].flags, vmac::kDisplayAddFlag);

    // A known id, and text that is no display, are refused.
    EXPECT_LT(windows->plugDisplay(R"({"id": 5, "width": 800, "height": 600})").m_code, 0);
    EXPECT_LT(windows->plugDisplay("[1]").m_code, 0);
    EXPECT_LT(windows->plugDisplay(nullptr).m_code, 0);
    ASSERT_EQ(windows->activeDisplayList(8, ids, &count).m_code, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(windows->removeReconfigurationCallback(recordReconfiguration, &received), vmac::kDisplayErrorNone);
}

} // namespace
