#include "platform/events/EventTap.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Faults.h"

namespace {

// What one tap's callback saw.
struct TapRecord {
    std::vector<int32_t> types;
    std::vector<NPoint> locations;
    bool onMainThread = true;
    bool enableAgain = false;
};

vmac::Event* recordTap(vmac::EventTap* tap, int32_t type, vmac::Event* event, void* userInfo)
{
    TapRecord* record = static_cast<TapRecord*>(userInfo);
    record->types.push_back(type);
    record->locations.push_back(event->location);
    record->onMainThread = record->onMainThread && NMainRunLoop::isMainThread();
    if (type < 0 && record->enableAgain)
        tap->enable(true);
    return event;
}

class EventTapTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const NSmartPtr<vmac::EventTap>& tap : m_taps)
            tap->invalidate();
        (void)vmac::Machine::resetForTesting();
    }

    NSmartPtr<vmac::EventSystem> load(const char* json = nullptr)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
        NSmartPtr<vmac::EventSystem> events;
        vmac::EventSystem::current(events);
        return events;
    }

    NSmartPtr<vmac::EventTap> makeTap(vmac::EventSystem* events, uint64_t mask, TapRecord* record)
    {
        NSmartPtr<vmac::EventTap> tap;
        events->createTap(vmac::EventTapLocation::Session, vmac::EventTapPlacement::HeadInsert,
            vmac::EventTapOptions::ListenOnly, mask, &recordTap, record, tap);
        if (tap)
            m_taps.push_back(tap);
        return tap;
    }

    static void settle() { NMainRunLoop::shared()->runFor(0.05); }
    static bool waitFor(TapRecord& record, size_t count)
    {
        return NMainRunLoop::shared()->runUntil([&] { return record.types.size() >= count; }, 5.0);
    }

    std::vector<NSmartPtr<vmac::EventTap>> m_taps;
};

TEST_F(EventTapTest, SeesItsMaskOnTheMainThreadOnlyWhileScheduled)
{
    NSmartPtr<vmac::EventSystem> events = load();
    TapRecord record;
    NSmartPtr<vmac::EventTap> tap = makeTap(events, vmac::eventMaskBit(vmac::kEventMouseMoved), &record);
    ASSERT_TRUE(tap);

    // Not on the run loop yet: nothing.
    events->postLocalMouseMove({ 1, 1 });
    settle();
    EXPECT_TRUE(record.types.empty());

    ASSERT_EQ(tap->addToMainRunLoop().m_code, 0);
    NSmartPtr<vmac::Event> click;
    vmac::Event::createMouse(vmac::kEventLeftMouseDown, { 5, 5 }, 0, click);
    events->post(click.get());
    events->postLocalMouseMove({ 10, 20 });
    NSmartPtr<vmac::Event> posted;
    vmac::Event::createMouse(vmac::kEventMouseMoved, { 30, 40 }, 0, posted);
    events->post(posted.get());
    ASSERT_TRUE(waitFor(record, 2));
    settle();
    ASSERT_EQ(record.types.size(), 2u);
    EXPECT_EQ(record.locations[0].x, 10);
    EXPECT_EQ(record.locations[1].y, 40);
    EXPECT_TRUE(record.onMainThread);
    EXPECT_EQ(events->pointerLocation().x, 30);

    tap->removeFromMainRunLoop();
    events->postLocalMouseMove({ 50, 50 });
    settle();
    EXPECT_EQ(record.types.size(), 2u);
}

TEST_F(EventTapTest, LocalMovesAreLoggedWithoutTheMarker)
{
    NSmartPtr<vmac::EventSystem> events = load();
    events->postLocalMouseMove({ 7, 8 });
    std::vector<NSmartPtr<vmac::Event>> log;
    events->copyEventLog(log);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->route, vmac::EventRoute::Local);
    EXPECT_FALSE(log[0]->hasIntegerField(vmac::kEventFieldSourceUserData));
    EXPECT_NE(log[0]->jsonLine().find("\"route\":\"local\""), std::string::npos);
}

// The system switches a tap off; it hears why and sees nothing more until
// it is enabled again.
TEST_F(EventTapTest, SwitchedOffTapsStayOffUntilEnabled)
{
    struct Case {
        const char* scenario;
        bool byTest;
        int32_t reason;
    };
    const Case cases[] = {
        { R"({"events":{"tapSwitchOffAfter":1}})", false, vmac::kEventTapDisabledByTimeout },
        { R"({"events":{"tapSwitchOffAfter":1,"tapSwitchOffReason":"userInput"}})", false,
            vmac::kEventTapDisabledByUserInput },
        { nullptr, true, vmac::kEventTapDisabledByTimeout },
        { nullptr, true, vmac::kEventTapDisabledByUserInput },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario ? c.scenario : "by test");
        NSmartPtr<vmac::EventSystem> events = load(c.scenario);
        TapRecord record;
        NSmartPtr<vmac::EventTap> tap = makeTap(events, vmac::eventMaskBit(vmac::kEventMouseMoved), &record);
        ASSERT_TRUE(tap);
        ASSERT_EQ(tap->addToMainRunLoop().m_code, 0);
        if (c.byTest) {
            events->switchTapsOffForTesting(c.reason);
            ASSERT_TRUE(waitFor(record, 1));
            EXPECT_EQ(record.types[0], c.reason);
        } else {
            events->postLocalMouseMove({ 1, 1 });
            ASSERT_TRUE(waitFor(record, 2));
            EXPECT_EQ(record.types[0], vmac::kEventMouseMoved);
            EXPECT_EQ(record.types[1], c.reason);
        }
        EXPECT_FALSE(tap->isEnabled());
        size_t heard = record.types.size();
        events->postLocalMouseMove({ 2, 2 });
        settle();
        EXPECT_EQ(record.types.size(), heard);

        tap->enable(true);
        events->postLocalMouseMove({ 3, 3 });
        ASSERT_TRUE(waitFor(record, heard + 1));
        EXPECT_EQ(record.types[heard], vmac::kEventMouseMoved);
        EXPECT_EQ(record.locations[heard].x, 3);
        tap->invalidate();
    }
}

TEST_F(EventTapTest, RefusalsAndFaults)
{
    NSmartPtr<vmac::EventSystem> events = load();
    TapRecord record;
    EXPECT_FALSE(makeTap(events, 0, &record));
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("events.tapCreate", -1, 1);
    EXPECT_FALSE(makeTap(events, vmac::eventMaskBit(vmac::kEventMouseMoved), &record));
    NSmartPtr<vmac::EventTap> tap = makeTap(events, vmac::eventMaskBit(vmac::kEventMouseMoved), &record);
    ASSERT_TRUE(tap);
    faults->failNext("events.tapSource", -1, 1);
    EXPECT_LT(tap->addToMainRunLoop().m_code, 0);
    EXPECT_FALSE(tap->isScheduled());

    std::vector<NSmartPtr<vmac::EventTap>> listed;
    events->copyTaps(listed);
    EXPECT_EQ(listed.size(), 1u);
    tap->invalidate();
    events->copyTaps(listed);
    EXPECT_TRUE(listed.empty());
    EXPECT_LT(tap->addToMainRunLoop().m_code, 0);
    EXPECT_EQ(vmac::Machine::resetForTesting(R"({"events":{"tapSwitchOffReason":"later"}})").m_code,
        kNResultInvalidArguments);
}

} // namespace
