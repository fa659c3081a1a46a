#include "ZuShared/mac/NBeepEventsMonitorMac.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/notifications/DistributedNotifications.h"

namespace {

class BeepCounter : public NObject {
    N_CLASS(BeepCounter, NObject)
public:
    void beep() { ++beeps; }
    int beeps = 0;
};

class NBeepEventsMonitorMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::DistributedNotifications::current(center);
    }
    void TearDown() override
    {
        for (const NSmartPtr<MBeepEventsMonitor>& monitor : monitors)
            monitor->stop();
        monitors.clear();
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }

    NSmartPtr<MBeepEventsMonitor> makeMonitor(BeepCounter* counter)
    {
        NSmartPtr<MBeepEventsMonitor> monitor;
        NClassFactory::newInstanceOf(monitor);
        EXPECT_TRUE(monitor);
        if (monitor) {
            monitor->beepListeners.add(counter, &BeepCounter::beep);
            monitors.push_back(monitor);
        }
        return monitor;
    }

    // Rings and runs the main loop until the beep was delivered everywhere.
    void ring()
    {
        center->ringSystemBeep();
        NMainRunLoop::shared()->runFor(0.05);
    }

    NSmartPtr<vmac::DistributedNotifications> center;
    std::vector<NSmartPtr<MBeepEventsMonitor>> monitors;
};

TEST_F(NBeepEventsMonitorMacTest, EveryStartedMonitorHearsEachBeepOnce)
{
    NSmartPtr<BeepCounter> first = NMakeObject<BeepCounter>();
    NSmartPtr<BeepCounter> second = NMakeObject<BeepCounter>();
    NSmartPtr<BeepCounter> idle = NMakeObject<BeepCounter>();
    NSmartPtr<MBeepEventsMonitor> a = makeMonitor(first);
    NSmartPtr<MBeepEventsMonitor> b = makeMonitor(second);
    makeMonitor(idle);
    EXPECT_STREQ(a->className(), "NBeepEventsMonitorMac");
    EXPECT_TRUE(a->castTo(MBeepEventsMonitor::kClassName));
    a->start();
    a->start();
    b->start();
    EXPECT_EQ(center->observerCount(vmac::DistributedNotifications::kSystemBeep), 2u);

    ring();
    EXPECT_EQ(first->beeps, 1);
    EXPECT_EQ(second->beeps, 1);
    EXPECT_EQ(idle->beeps, 0);

    // Stopping one leaves the other hearing.
    a->stop();
    EXPECT_EQ(center->observerCount(vmac::DistributedNotifications::kSystemBeep), 1u);
    ring();
    EXPECT_EQ(first->beeps, 1);
    EXPECT_EQ(second->beeps, 2);

    a->start();
    ring();
    EXPECT_EQ(first->beeps, 2);
    EXPECT_EQ(second->beeps, 3);
}

TEST_F(NBeepEventsMonitorMacTest, AMonitorDestroyedWhileStartedRemovesItsObservers)
{
    NSmartPtr<BeepCounter> counter = NMakeObject<BeepCounter>();
    NSmartPtr<MBeepEventsMonitor> monitor;
    NClassFactory::newInstanceOf(monitor);
    ASSERT_TRUE(monitor);
    monitor->beepListeners.add(counter.get(), &BeepCounter::beep);
    monitor->start();
    // A beep is on its way to the main thread when the monitor goes.
    center->ringSystemBeep();
    monitor = nullptr;
    EXPECT_EQ(center->observerCount(vmac::DistributedNotifications::kSystemBeep), 0u);
    ring();
    EXPECT_EQ(counter->beeps, 0);
}

} // namespace
