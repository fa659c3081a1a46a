#include "ZuShared/mac/NMouseEventsMonitorMac.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/mac/NMouseEventsHandlerMac.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/CursorServer.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Faults.h"
#include "platform/power/Power.h"
#include "tests/ZuShared/mac/MouseEventsRecorder.h"
#include "tests/support/NLogCapture.h"

namespace {

class NMouseEventsMonitorMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::EventSystem::current(events);
        vmac::CursorServer::current(cursor);
        vmac::Power::current(power);
    }
    void TearDown() override
    {
        for (const NSmartPtr<MMouseEventsMonitor>& monitor : monitors)
            monitor->stop();
        monitors.clear();
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }

    // A monitor from the factory with a recorder on its lists.
    NSmartPtr<MMouseEventsMonitor> makeMonitor(NSmartPtr<MouseEventsRecorder>& recorder)
    {
        NSmartPtr<MMouseEventsMonitor> monitor;
        NClassFactory::newInstanceOf(monitor);
        EXPECT_TRUE(monitor);
        recorder = NMakeObject<MouseEventsRecorder>();
        if (monitor) {
            recorder->listenTo(monitor.get());
            monitors.push_back(monitor);
        }
        return monitor;
    }

    size_t listedTaps()
    {
        std::vector<NSmartPtr<vmac::EventTap>> taps;
        events->copyTaps(taps);
        return taps.size();
    }
    size_t displaySleepAssertions()
    {
        size_t count = 0;
        for (const vmac::PowerAssertion& assertion : power->assertions()) {
            if (assertion.type == NMouseEventsMonitorMac::kAssertionType
                && assertion.name == NMouseEventsMonitorMac::kAssertionName
                && assertion.level == vmac::kPowerAssertionLevelOn)
                ++count;
        }
        return count;
    }

    static void settle() { NMainRunLoop::shared()->runFor(0.05); }

    NSmartPtr<vmac::EventSystem> events;
    NSmartPtr<vmac::CursorServer> cursor;
    NSmartPtr<vmac::Power> power;
    std::vector<NSmartPtr<MMouseEventsMonitor>> monitors;
};

TEST_F(NMouseEventsMonitorMacTest, TheFactoryMakesANewMonitorEachTime)
{
    NSmartPtr<MouseEventsRecorder> recorder;
    NSmartPtr<MMouseEventsMonitor> first = makeMonitor(recorder);
    NSmartPtr<MMouseEventsMonitor> second = makeMonitor(recorder);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_STREQ(first->className(), "NMouseEventsMonitorMac");
    EXPECT_TRUE(first->castTo(MMouseEventsMonitor::kClassName));
    EXPECT_TRUE(first->castTo(MObject::kClassName));
    NSmartPtr<NMouseEventsHandlerMac> a;
    NSmartPtr<NMouseEventsHandlerMac> b;
    NMouseEventsHandlerMac::shared(a);
    NMouseEventsHandlerMac::shared(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a->castTo(MCancellable::kClassName));
}

TEST_F(NMouseEventsMonitorMacTest, ANeverStartedMonitorReportsTheCursorAsShown)
{
    NSmartPtr<MouseEventsRecorder> recorder;
    NSmartPtr<MMouseEventsMonitor> monitor = makeMonitor(recorder);
    NSmartPtr<NBitmapGeneric> image;
    NIntPoint hotSpot {};
    double scale = 0;
    bool shown = false;
    EXPECT_EQ(monitor->copyCursor(image, &hotSpot, &scale, &shown).m_code, 0);
    EXPECT_TRUE(shown);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 16);
    EXPECT_EQ(hotSpot.x, 1);
    EXPECT_EQ(scale, 1.0);

    // An unreadable cursor still reports the shown flag.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("cursor.data", -2, 1);
    shown = false;
    EXPECT_EQ(monitor->copyCursor(image, &hotSpot, &scale, &shown).m_code, -1);
    EXPECT_TRUE(shown);
}

// The display-sleep assertion exists exactly while the monitor runs.
TEST_F(NMouseEventsMonitorMacTest, KeepsTheDisplayAwakeWhileStarted)
{
    NSmartPtr<MouseEventsRecorder> recorder;
    NSmartPtr<MMouseEventsMonitor> monitor = makeMonitor(recorder);
    NMouseEventsMonitorMac* mac = NCast<NMouseEventsMonitorMac>(monitor.get());
    ASSERT_TRUE(mac);
    EXPECT_EQ(displaySleepAssertions(), 0u);

    struct Step {
        const char* what;
        bool start;
        size_t assertions;
        size_t activity;
    };
    const Step steps[] = {
        { "start", true, 1, 1 },
        { "second start", true, 1, 1 },
        { "stop", false, 0, 1 },
        { "second stop", false, 0, 1 },
        { "start again", true, 1, 2 },
        { "stop again", false, 0, 2 },
    };
    uint32_t firstID = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.start)
            EXPECT_EQ(monitor->start().m_code, 0);
        else
            monitor->stop();
        EXPECT_EQ(displaySleepAssertions(), step.assertions);
        EXPECT_EQ(power->assertions().size(), step.assertions);
        EXPECT_EQ(mac->assertionID() != 0, step.assertions == 1);
        EXPECT_EQ(power->userActivity().size(), step.activity);
        if (step.assertions == 1 && firstID == 0)
            firstID = mac->assertionID();
        if (step.start && step.activity == 1)
            EXPECT_EQ(mac->assertionID(), firstID);
    }
    EXPECT_EQ(power->userActivity()[0].name, NMouseEventsMonitorMac::kUserActivityName);
    EXPECT_EQ(power->userActivity()[0].type, vmac::kPowerUserActiveLocal);

    // A refused assertion does not stop the monitor from working.
    NLogCapture log;
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("power.assertionCreate", -3, 1);
    EXPECT_EQ(monitor->start().m_code, 0);
    EXPECT_EQ(mac->assertionID(), 0u);
    events->postLocalMouseMove({ 9, 9 });
    ASSERT_TRUE(recorder->waitForPositions(1));
    monitor->stop();
    EXPECT_TRUE(power->assertions().empty());
    EXPECT_TRUE(log.contains("IOPMAssertionCreateWithName() error -3."));
    EXPECT_TRUE(log.contains("keeping system awake."));
    EXPECT_TRUE(log.contains("releasing assertion."));
}

TEST_F(NMouseEventsMonitorMacTest, TwoMonitorsShareOneTap)
{
    NSmartPtr<MouseEventsRecorder> firstHeard;
    NSmartPtr<MouseEventsRecorder> secondHeard;
    NSmartPtr<MMouseEventsMonitor> first = makeMonitor(firstHeard);
    NSmartPtr<MMouseEventsMonitor> second = makeMonitor(secondHeard);
    EXPECT_EQ(first->start().m_code, 0);
    EXPECT_EQ(second->start().m_code, 0);
    EXPECT_EQ(listedTaps(), 1u);
    EXPECT_EQ(displaySleepAssertions(), 2u);

    // A new cursor, so that the shared handler's seed is behind for sure.
    ASSERT_TRUE(cursor->setCursorImage(4, 4, 16, std::vector<uint8_t>(64, 7), { 0, 0 }));
    events->postLocalMouseMove({ 10, 20 });
    ASSERT_TRUE(secondHeard->waitForPositions(1));
    for (const NSmartPtr<MouseEventsRecorder>& heard : { firstHeard, secondHeard }) {
        ASSERT_EQ(heard->positions.size(), 1u);
        EXPECT_EQ(heard->positions[0].y, 20);
        ASSERT_EQ(heard->images.size(), 1u);
        EXPECT_EQ(heard->images[0].bitmap->size().width, 4);
    }

    first->stop();
    EXPECT_EQ(listedTaps(), 1u);
    events->postLocalMouseMove({ 11, 21 });
    ASSERT_TRUE(secondHeard->waitForPositions(2));
    settle();
    EXPECT_EQ(firstHeard->positions.size(), 1u);

    second->stop();
    EXPECT_EQ(listedTaps(), 0u);
    EXPECT_EQ(displaySleepAssertions(), 0u);
    EXPECT_EQ(first->start().m_code, 0);
    EXPECT_EQ(listedTaps(), 1u);
    events->postLocalMouseMove({ 12, 22 });
    ASSERT_TRUE(firstHeard->waitForPositions(2));
    settle();
    EXPECT_EQ(secondHeard->positions.size(), 2u);
}

TEST_F(NMouseEventsMonitorMacTest, VisibilityFollowsTheCursorNotifications)
{
    NSmartPtr<MouseEventsRecorder> recorder;
    NSmartPtr<MMouseEventsMonitor> monitor = makeMonitor(recorder);
    NSmartPtr<MouseEventsRecorder> idleRecorder;
    NSmartPtr<MMouseEventsMonitor> idle = makeMonitor(idleRecorder);
    EXPECT_EQ(monitor->start().m_code, 0);
    EXPECT_EQ(cursor->notifyProcCount(vmac::kCursorHiddenNotification), 1u);
    EXPECT_EQ(cursor->notifyProcCount(vmac::kCursorShownNotification), 1u);

    cursor->hideCursor();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return recorder->shownChanges.size() == 1; }, 5.0));
    EXPECT_FALSE(recorder->shownChanges[0]);
    NSmartPtr<NBitmapGeneric> image;
    bool shown = true;
    (void)monitor->copyCursor(image, nullptr, nullptr, &shown);
    EXPECT_FALSE(shown);

    cursor->showCursor();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return recorder->shownChanges.size() == 2; }, 5.0));
    EXPECT_TRUE(recorder->shownChanges[1]);
    (void)monitor->copyCursor(image, nullptr, nullptr, &shown);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(idleRecorder->shownChanges.empty());

    monitor->stop();
    EXPECT_EQ(cursor->notifyProcCount(vmac::kCursorHiddenNotification), 0u);
    cursor->hideCursor();
    settle();
    EXPECT_EQ(recorder->shownChanges.size(), 2u);
}

TEST_F(NMouseEventsMonitorMacTest, AMonitorDestroyedWhileStartedStopsItselfFirst)
{
    NSmartPtr<MouseEventsRecorder> recorder;
    NSmartPtr<MMouseEventsMonitor> monitor;
    NClassFactory::newInstanceOf(monitor);
    ASSERT_TRUE(monitor);
    recorder = NMakeObject<MouseEventsRecorder>();
    recorder->listenTo(monitor.get());
    EXPECT_EQ(monitor->start().m_code, 0);
    EXPECT_EQ(listedTaps(), 1u);
    EXPECT_EQ(displaySleepAssertions(), 1u);

    // A move is on its way to the main thread when the monitor goes.
    events->postLocalMouseMove({ 1, 2 });
    monitor = nullptr;
    EXPECT_EQ(listedTaps(), 0u);
    EXPECT_EQ(displaySleepAssertions(), 0u);
    EXPECT_EQ(cursor->notifyProcCount(vmac::kCursorShownNotification), 0u);
    NSmartPtr<NMouseEventsHandlerMac> handler;
    NMouseEventsHandlerMac::shared(handler);
    EXPECT_EQ(handler->monitorCount(), 0u);
    settle();
    EXPECT_TRUE(recorder->positions.empty());
}

} // namespace
