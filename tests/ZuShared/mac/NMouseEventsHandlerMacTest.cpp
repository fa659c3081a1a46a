#include "ZuShared/mac/NMouseEventsHandlerMac.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/mac/NMouseEventsMonitorMac.h"
#include "ZuShared/mac/NSystemEventInjectionMac.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/CursorServer.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Faults.h"
#include "tests/ZuShared/mac/MouseEventsRecorder.h"
#include "tests/support/NLogCapture.h"

namespace {

// A fresh handler (not the shared one, so that its seed starts at 0) with
// monitors listed directly, as start() lists them.
class NMouseEventsHandlerMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        load(nullptr);
        handler = NMakeObject<NMouseEventsHandlerMac>();
    }
    void TearDown() override
    {
        for (const NSmartPtr<NMouseEventsMonitorMac>& monitor : monitors)
            handler->removeMonitor(monitor.get());
        handler = nullptr;
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }

    void load(const char* json)
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
        vmac::EventSystem::current(events);
        vmac::CursorServer::current(cursor);
    }

    NSmartPtr<MouseEventsRecorder> addMonitor()
    {
        NSmartPtr<NMouseEventsMonitorMac> monitor = NMakeObject<NMouseEventsMonitorMac>();
        NSmartPtr<MouseEventsRecorder> recorder = NMakeObject<MouseEventsRecorder>();
        recorder->listenTo(monitor.get());
        handler->addMonitor(monitor.get());
        monitors.push_back(monitor);
        recorders.push_back(recorder);
        return recorder;
    }

    size_t listedTaps()
    {
        std::vector<NSmartPtr<vmac::EventTap>> taps;
        events->copyTaps(taps);
        return taps.size();
    }

    static void settle() { NMainRunLoop::shared()->runFor(0.05); }

    NSmartPtr<vmac::EventSystem> events;
    NSmartPtr<vmac::CursorServer> cursor;
    NSmartPtr<NMouseEventsHandlerMac> handler;
    std::vector<NSmartPtr<NMouseEventsMonitorMac>> monitors;
    std::vector<NSmartPtr<MouseEventsRecorder>> recorders;
};

TEST_F(NMouseEventsHandlerMacTest, ImagesComeWithTheFirstMoveAndAfterEachCursorChange)
{
    NSmartPtr<MouseEventsRecorder> first = addMonitor();
    NSmartPtr<MouseEventsRecorder> second = addMonitor();
    EXPECT_TRUE(handler->isInstalled());
    EXPECT_EQ(listedTaps(), 1u);
    EXPECT_EQ(handler->cursorSeed(), 0);

    // The first move after the handler is made brings the image.
    events->postLocalMouseMove({ 100, 200 });
    ASSERT_TRUE(second->waitForPositions(1));
    for (const NSmartPtr<MouseEventsRecorder>& recorder : { first, second }) {
        ASSERT_EQ(recorder->images.size(), 1u);
        EXPECT_EQ(recorder->images[0].bitmap->size().width, 16);
        EXPECT_EQ(recorder->images[0].hotSpot.x, 1);
        EXPECT_EQ(recorder->images[0].scale, 1.0);
        ASSERT_EQ(recorder->positions.size(), 1u);
        EXPECT_EQ(recorder->positions[0].x, 100);
        EXPECT_EQ(recorder->positions[0].y, 200);
    }

    // An unchanged cursor: positions only.
    events->postLocalMouseMove({ 101, 201 });
    ASSERT_TRUE(first->waitForPositions(2));
    EXPECT_EQ(first->images.size(), 1u);

    // A cursor change without a move shows at the next move.
    std::vector<uint8_t> pixels(8 * 2 * 4, 0);
    pixels[0] = 0x11;
    ASSERT_TRUE(cursor->setCursorImage(8, 2, 32, pixels, { 3, 1 }));
    settle();
    EXPECT_EQ(first->images.size(), 1u);
    events->postLocalMouseMove({ 102, 202 });
    ASSERT_TRUE(first->waitForPositions(3));
    ASSERT_EQ(first->images.size(), 2u);
    EXPECT_EQ(first->images[1].bitmap->size().width, 8);
    EXPECT_EQ(first->images[1].bitmap->rowAddress(0)[0], 0x11);
    EXPECT_EQ(first->images[1].hotSpot.x, 3);
    EXPECT_EQ(second->images.size(), 2u);
    EXPECT_EQ(handler->cursorSeed(), cursor->currentSeed());
}

TEST_F(NMouseEventsHandlerMacTest, InjectedMovesDeliverNothing)
{
    NSmartPtr<MouseEventsRecorder> recorder = addMonitor();
    NSmartPtr<NSystemEventInjection> injection;
    NClassFactory::newInstanceOf(injection);
    ASSERT_TRUE(injection);
    ASSERT_EQ(injection->injectMouse(0, false, 300, 300, 0, 0, 0).m_code, 0);
    settle();
    EXPECT_TRUE(recorder->positions.empty());
    EXPECT_EQ(events->pointerLocation().x, 300);
    // The injected move still counts as a move for the cursor image.
    EXPECT_EQ(recorder->images.size(), 1u);
    events->postLocalMouseMove({ 5, 6 });
    ASSERT_TRUE(recorder->waitForPositions(1));
    EXPECT_EQ(recorder->positions.size(), 1u);
    EXPECT_EQ(recorder->positions[0].x, 5);
}

TEST_F(NMouseEventsHandlerMacTest, TheLastMonitorTakesTheTapAndTheNextBringsItBack)
{
    NSmartPtr<MouseEventsRecorder> recorder = addMonitor();
    events->postLocalMouseMove({ 1, 1 });
    ASSERT_TRUE(recorder->waitForPositions(1));
    int32_t seed = handler->cursorSeed();
    int32_t references = handler->retainCount();

    handler->removeMonitor(monitors[0].get());
    EXPECT_FALSE(handler->isInstalled());
    EXPECT_EQ(listedTaps(), 0u);
    // The tap's reference to the handler went with it.
    EXPECT_EQ(handler->retainCount(), references - 1);
    events->postLocalMouseMove({ 2, 2 });
    settle();
    EXPECT_EQ(recorder->positions.size(), 1u);

    handler->addMonitor(monitors[0].get());
    EXPECT_TRUE(handler->isInstalled());
    EXPECT_EQ(listedTaps(), 1u);
    EXPECT_EQ(handler->cursorSeed(), seed);
    events->postLocalMouseMove({ 3, 3 });
    ASSERT_TRUE(recorder->waitForPositions(2));
    // The seed was kept: no second image for the same cursor.
    EXPECT_EQ(recorder->images.size(), 1u);

    // Cancelling removes the tap but keeps the monitor listed.
    handler->cancel();
    EXPECT_FALSE(handler->isInstalled());
    EXPECT_EQ(handler->monitorCount(), 1u);
}

// A tap the system switched off is switched on again: moves keep coming.
TEST_F(NMouseEventsHandlerMacTest, ASwitchedOffTapIsEnabledAgain)
{
    struct Case {
        const char* scenario;
        const char* logged;
    };
    const Case cases[] = {
        { R"({"events":{"tapSwitchOffAfter":1,"tapSwitchOffReason":"timeout"}})", "kCGEventTapDisabledByTimeout" },
        { R"({"events":{"tapSwitchOffAfter":2,"tapSwitchOffReason":"userInput"}})", "kCGEventTapDisabledByUserInput" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        NLogCapture log;
        load(c.scenario);
        NSmartPtr<MouseEventsRecorder> recorder = addMonitor();
        for (int i = 1; i <= 4; ++i) {
            events->postLocalMouseMove({ double(i), 0 });
            ASSERT_TRUE(recorder->waitForPositions(size_t(i)));
        }
        // And when a test switches it off.
        events->switchTapsOffForTesting(vmac::kEventTapDisabledByTimeout);
        settle();
        events->postLocalMouseMove({ 5, 0 });
        ASSERT_TRUE(recorder->waitForPositions(5));
        EXPECT_TRUE(log.contains(c.logged));
        handler->removeMonitor(monitors.back().get());
        monitors.clear();
    }
}

TEST_F(NMouseEventsHandlerMacTest, AFailedTapIsRetriedByTheNextMonitor)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("events.tapCreate", -1, 1);
    addMonitor();
    EXPECT_FALSE(handler->isInstalled());
    EXPECT_EQ(handler->monitorCount(), 1u);
    faults->failNext("events.tapSource", -1, 1);
    addMonitor();
    EXPECT_FALSE(handler->isInstalled());
    EXPECT_EQ(listedTaps(), 0u);
    addMonitor();
    EXPECT_TRUE(handler->isInstalled());
    EXPECT_EQ(listedTaps(), 1u);
}

// The image is made only from data whose size, row bytes and height agree.
TEST_F(NMouseEventsHandlerMacTest, CursorDataIsCheckedBeforeTheBitmapIsMade)
{
    struct Case {
        const char* what;
        size_t bytes;
        int32_t rowBytes;
        NRect rect;
        bool made;
    };
    const Case cases[] = {
        { "exact", 4 * 4 * 3, 16, { 0, 0, 4, 3 }, true },
        { "padded rows", 32 * 3, 32, { 0, 0, 4, 3 }, true },
        { "one row short", 16 * 2, 16, { 0, 0, 4, 3 }, false },
        { "rows shorter than the width", 12 * 3, 12, { 0, 0, 4, 3 }, false },
        { "negative row bytes", 64, -16, { 0, 0, 4, 3 }, false },
        { "empty rectangle", 64, 16, { 0, 0, 0, 0 }, false },
        { "huge height", 64, 16, { 0, 0, 4, 1e12 }, false },
        { "no data", 0, 16, { 0, 0, 4, 3 }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data(c.bytes, 0x42);
        cursor->setRawCursorDataForTesting(data, c.rowBytes, c.rect, { 2.7, 1.2 });
        NSmartPtr<NBitmapGeneric> image;
        NIntPoint hotSpot { -1, -1 };
        double scale = 0;
        NResult result = handler->copyCursorImage(image, &hotSpot, &scale);
        EXPECT_EQ(result.m_code == 0, c.made);
        EXPECT_EQ(bool(image), c.made);
        if (!c.made)
            continue;
        EXPECT_EQ(image->format(), kNBitmapFormatBGRA32);
        EXPECT_EQ(image->size().height, 3);
        EXPECT_EQ(image->bytesPerRow(), c.rowBytes);
        EXPECT_EQ(image->rowAddress(2)[15], 0x42);
        EXPECT_EQ(hotSpot.x, 2);
        EXPECT_EQ(hotSpot.y, 1);
        EXPECT_EQ(scale, 1.0);
    }

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    for (const char* point : { "cursor.dataSize", "cursor.data" }) {
        SCOPED_TRACE(point);
        faults->failNext(point, -2, 1);
        NSmartPtr<NBitmapGeneric> image;
        EXPECT_EQ(handler->copyCursorImage(image, nullptr, nullptr).m_code, -1);
        EXPECT_FALSE(image);
    }
}

} // namespace
