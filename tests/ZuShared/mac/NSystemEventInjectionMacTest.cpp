#include "ZuShared/mac/NSystemEventInjectionMac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr int64_t kMarker = 733295205870;

struct Posted {
    int32_t type;
    int64_t button;
    int64_t clickState;
};

class InjectionTest : public ::testing::Test {
protected:
    void SetUp() override { load(nullptr); }
    void TearDown() override
    {
        injection = nullptr;
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }

    void load(const char* json)
    {
        injection = nullptr;
        ASSERT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
        vmac::EventSystem::current(events);
        ASSERT_TRUE(events);
        NSmartPtr<NSystemEventInjection> made;
        NClassFactory::newInstanceOf(made);
        injection = NCast<NSystemEventInjectionMac>(made.get());
        ASSERT_TRUE(injection);
    }

    std::vector<NSmartPtr<vmac::Event>> take()
    {
        std::vector<NSmartPtr<vmac::Event>> log;
        events->copyEventLog(log);
        events->clearEventLog();
        return log;
    }
    // Runs the main loop until `count` events are in the log.
    std::vector<NSmartPtr<vmac::Event>> takeAfterMainLoop(size_t count)
    {
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] {
            std::vector<NSmartPtr<vmac::Event>> log;
            events->copyEventLog(log);
            return log.size() >= count;
        }, 5));
        return take();
    }
    std::vector<Posted> mouse(uint8_t buttons, double x, double y, double time = 0)
    {
        EXPECT_EQ(injection->injectMouse(buttons, false, x, y, 0, 0, time).m_code, 0);
        std::vector<Posted> out;
        for (const auto& event : take()) {
            out.push_back({ event->type, event->integerField(vmac::kEventFieldButtonNumber),
                event->integerField(vmac::kEventFieldClickState) });
        }
        return out;
    }
    NSmartPtr<vmac::Event> key(uint32_t keySym, bool down)
    {
        EXPECT_EQ(injection->injectKey(0, keySym, down).m_code, 0);
        auto log = takeAfterMainLoop(1);
        return log.empty() ? nullptr : log[0];
    }

    NSmartPtr<vmac::EventSystem> events;
    NSmartPtr<NSystemEventInjectionMac> injection;
};

void expectPosted(const std::vector<Posted>& got, const std::vector<Posted>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].button, want[i].button);
        EXPECT_EQ(got[i].clickState, want[i].clickState);
    }
}

TEST_F(InjectionTest, AnswersItsInterfaces)
{
    EXPECT_TRUE(NCast<MSystemEventInjection>(injection.get()));
    EXPECT_TRUE(NCast<MSystemEventShortcuts>(injection.get()));
    EXPECT_TRUE(NCast<NSystemEventInjection>(injection.get()));
    NSmartPtr<NArray> names;
    injection->copyShortcutNames(names);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->count(), 1u);
    EXPECT_EQ(NCast<NString>(names->objectAtIndexNoRetain(0))->stdString(), "minimize");
}

TEST_F(InjectionTest, ButtonTransitionsPostTheirTypesAndNumbers)
{
    struct Case {
        uint8_t bit;
        int32_t down;
        int32_t up;
        int64_t number;
        int32_t dragged;
        int64_t draggedNumber;
    };
    const Case cases[] = {
        { 0x01, 1, 2, 0, 6, 0 },
        { 0x04, 3, 4, 0, 7, 0 },
        { 0x02, 25, 26, 2, 27, 2 },
        { 0x08, 25, 26, 3, 27, 3 },
        { 0x80, 25, 26, 7, 27, 7 },
    };
    double t = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bit));
        t += 10; // no double clicks
        expectPosted(mouse(0, 10, 10, t), { { 5, 0, 1 } });
        expectPosted(mouse(c.bit, 10, 10, t), { { c.down, c.number, 1 } });
        expectPosted(mouse(c.bit, 20, 30, t), { { c.dragged, c.draggedNumber, 1 } });
        EXPECT_TRUE(events->pressedButtons() != 0);
        expectPosted(mouse(0, 20, 30, t), { { c.up, c.number, 1 } });
        EXPECT_EQ(events->pressedButtons(), 0u);
        EXPECT_DOUBLE_EQ(events->pointerLocation().x, 20);
    }
    // Several bits at once: lowest first; a drag names the lowest held bit.
    expectPosted(mouse(0x05, 1, 1, 500), { { 1, 0, 1 }, { 3, 0, 1 } });
    expectPosted(mouse(0x05, 2, 2, 500), { { 6, 0, 1 } });
    expectPosted(mouse(0x04, 2, 2, 500), { { 2, 0, 1 } });
    expectPosted(mouse(0x04, 3, 3, 500), { { 7, 0, 1 } });
}

TEST_F(InjectionTest, RepeatedPositionPostsNothing)
{
    NPoint before = injection->lastMousePosition();
    EXPECT_EQ(before.x, -1);
    EXPECT_EQ(before.y, -1);
    expectPosted(mouse(0, 5, 6), { { 5, 0, 1 } });
    expectPosted(mouse(0, 5, 6), {});
    expectPosted(mouse(0, 5, 7), { { 5, 0, 1 } });
    EXPECT_EQ(injection->lastMousePosition().y, 7);
}

TEST_F(InjectionTest, ClickCounting)
{
    struct Press {
        double x;
        double y;
        double time;
        uint8_t button;
        int64_t clickState;
    };
    const Press presses[] = {
        { 100, 100, 10.0, 0x01, 1 },
        { 101, 102, 10.2, 0x01, 2 },    // within 3 points and 0.5 s
        { 103, 99, 10.4, 0x01, 3 },
        { 107, 99, 10.6, 0x01, 1 },     // 4 points away
        { 107, 99, 11.2, 0x01, 1 },     // too late
        { 107, 99, 11.3, 0x04, 1 },     // another button type
        { 107, 99, 11.4, 0x02, 1 },
        { 107, 99, 11.5, 0x08, 2 },     // other buttons share one type
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(p.time);
        auto posted = mouse(p.button, p.x, p.y, p.time);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].clickState, p.clickState);
        auto released = mouse(0, p.x, p.y, p.time);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].clickState, p.clickState);
    }
    // A drag after a double click carries its click state.
    mouse(0x01, 200, 200, 20.0);
    mouse(0, 200, 200, 20.0);
    mouse(0x01, 200, 200, 20.1);
    expectPosted(mouse(0x01, 250, 250, 20.2), { { 6, 0, 2 } });
}

TEST_F(InjectionTest, MouseEventsCarryDeltasFlagsAndTheMarker)
{
    ASSERT_EQ(injection->injectMouse(0, false, 3, 4, 1.5, -2, 0).m_code, 0);
    auto log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->doubleField(vmac::kEventFieldDeltaX), 1.5);
    EXPECT_EQ(log[0]->doubleField(vmac::kEventFieldDeltaY), -2);
    EXPECT_EQ(log[0]->integerField(vmac::kEventFieldSourceUserData), kMarker);
    ASSERT_EQ(injection->injectMouse(0, true, 5, 4, 0, 0, 0).m_code, 0);
    log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0]->hasDoubleField(vmac::kEventFieldDeltaX));
    // Held modifiers show in mouse flags.
    key(0xFFE1, true);
    ASSERT_EQ(injection->injectMouse(0, false, 6, 4, 0, 0, 0).m_code, 0);
    log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->flags, 0x20002u);
}

TEST_F(InjectionTest, WheelRoundsHalvesAwayFromZero)
{
    struct Case {
        double delta;
        int64_t posted;
    };
    const Case cases[] = {
        { 2.5, 3 }, { -2.5, -3 }, { 0.49999999999999994, 0 }, { 1.4, 1 }, { -1.6, -2 }, { 0, 0 },
        { NAN, 0 }, { 1e20, 2147483647 }, { -1e20, -2147483648LL },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        ASSERT_EQ(injection->injectWheel(false, 0, 0, 0.4, c.delta).m_code, 0);
        ASSERT_EQ(injection->injectWheel(false, 0, 0, c.delta, 0).m_code, 0);
        auto log = take();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]->type, vmac::kEventScrollWheel);
        EXPECT_EQ(log[0]->scrollUnit, vmac::ScrollUnit::Pixel);
        EXPECT_EQ(log[0]->wheelCount, 2u);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldScrollWheel1), c.posted);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldScrollWheel2), 0);
        EXPECT_EQ(log[1]->integerField(vmac::kEventFieldScrollWheel2), c.posted);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldSourceUserData), kMarker);
    }
}

TEST_F(InjectionTest, KeyFlagsFollowTheFnLogic)
{
    struct Case {
        uint32_t keySym;
        int32_t keyCode;
        uint64_t altered;   // system 12 and later
        uint64_t classic;   // before
    };
    const Case cases[] = {
        { 0xFF50, 115, 0, 0 },                      // Home: Fn cleared
        { 0xFF57, 119, 0, 0 },                      // End
        { 0xFF51, 123, 0xA00000, 0xA00000 },        // Left: numeric pad and Fn
        { 0xFF54, 125, 0xA00000, 0xA00000 },
        { 0xFFBE, 122, 0, 0x800000 },               // F1
        { 0xFFC2, 96, 0, 0x800000 },                // F5
        { 0xFFB5, 87, 0x200000, 0x200000 },         // keypad 5
        { 0xFF55, 116, 0, 0x800000 },               // Page Up
        { 0xFF8D, 76, 0x200000, 0x200000 },         // keypad Enter
        { 0x1001, 145, 0x800000, 0x800000 },        // vendor keys: Fn only
        { 0x1004, 130, 0x800000, 0x800000 },
        { 0x0061, 0, 0, 0 },
    };
    for (bool altered : { true, false }) {
        load(altered ? nullptr : R"({"device": {"osVersion": "11.7.0"}})");
        EXPECT_EQ(injection->hasAlteredFnLogic(), altered);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.keySym);
            auto event = key(c.keySym, true);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->type, vmac::kEventKeyDown);
            EXPECT_EQ(event->keyCode, c.keyCode);
            EXPECT_EQ(event->flags, altered ? c.altered : c.classic);
            EXPECT_FALSE(event->hasIntegerField(vmac::kEventFieldSourceUserData));
            event = key(c.keySym, false);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->type, vmac::kEventKeyUp);
        }
    }
}

TEST_F(InjectionTest, ModifiersAreTrackedIntoFlags)
{
    struct Case {
        uint32_t keySym;
        uint64_t flags;
    };
    const Case cases[] = {
        { 0xFFE1, 0x20002 },    // Shift_L: left shift
        { 0xFFE3, 0x40001 },    // Control_L: left control
        { 0xFFE7, 0x80020 },    // Meta_L: left option
        { 0xFFE9, 0x100008 },   // Alt_L: left command
        { 0xFFED, 0x800000 },   // Hyper_L: function
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keySym);
        EXPECT_EQ(key(c.keySym, true)->flags, c.flags);
        EXPECT_EQ(key(0x61, true)->flags, c.flags);
        EXPECT_EQ(key(0x61, false)->flags, c.flags);
        EXPECT_EQ(key(c.keySym, false)->flags, 0u);
    }
}

TEST_F(InjectionTest, CapsLockTogglesOnRelease)
{
    EXPECT_EQ(key(0xFFE5, true)->flags, 0u);
    EXPECT_EQ(key(0xFFE5, false)->flags, 0x10000u);
    EXPECT_EQ(key(0x61, true)->flags, 0x10000u);
    key(0x61, false);
    key(0xFFE5, true);
    EXPECT_EQ(key(0xFFE5, false)->flags, 0u);
    EXPECT_EQ(key(0x61, true)->flags, 0u);
    key(0x61, false);
    EXPECT_EQ(events->typedText(), u"Aa");
}

// A key message's keysym goes through the map of the Mac's keys, which
// holds the unshifted keys of a US layout: a capital, a shifted symbol, an
// accented letter or the euro sign sent as a key has no key and posts
// nothing (text messages carry those).
TEST_F(InjectionTest, UnknownKeySymPostsNothing)
{
    NLogCapture capture;
    for (uint32_t keySym : { 0x0u, 0x41u, 0x3Eu, 0xE9u, 0x20ACu, 0x10020ACu, 0xFFEAu }) {
        EXPECT_EQ(injection->injectKey(0, keySym, true).m_code, -1) << keySym;
    }
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(events->postedCount(), 0u);
    EXPECT_TRUE(capture.contains("keySym conversion failed."));
}

TEST_F(InjectionTest, TextIsOneUnicodeKeyDown)
{
    NSmartPtr<NString> text;
    NString::withUTF8String("H\xc3\xa9llo \xe2\x80\x99!", text);
    EXPECT_EQ(injection->injectText(text.get()).m_code, 0);
    EXPECT_EQ(events->postedCount(), 0u); // scheduled for the main thread
    auto log = takeAfterMainLoop(1);
    NMainRunLoop::shared()->runFor(0.01);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->type, vmac::kEventKeyDown);
    EXPECT_EQ(log[0]->keyCode, 0);
    EXPECT_EQ(log[0]->unicode, u"H\u00e9llo \u2019!");
    EXPECT_FALSE(log[0]->hasIntegerField(vmac::kEventFieldSourceUserData));
    EXPECT_EQ(events->typedText(), u"H\u00e9llo \u2019!");
    // An empty or missing text posts nothing.
    NSmartPtr<NString> empty;
    NString::withUTF8String("", empty);
    EXPECT_EQ(injection->injectText(empty.get()).m_code, 0);
    EXPECT_EQ(injection->injectText(nullptr).m_code, 0);
    NMainRunLoop::shared()->runFor(0.02);
    EXPECT_EQ(events->postedCount(), 1u);
}

TEST_F(InjectionTest, MinimizeShortcutPostsCommandM)
{
    NSmartPtr<NString> name;
    NString::withUTF8String("minimize", name);
    EXPECT_EQ(injection->performShortcut(name.get()).m_code, 0);
    auto log = takeAfterMainLoop(4);
    ASSERT_EQ(log.size(), 4u);
    const struct {
        uint16_t keyCode;
        bool down;
        uint64_t flags;
    } want[] = { { 55, true, 0x100008 }, { 46, true, 0x100008 }, { 46, false, 0x100008 }, { 55, false, 0 } };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]->keyCode, want[i].keyCode);
        EXPECT_EQ(log[i]->keyDown, want[i].down);
        EXPECT_EQ(log[i]->flags, want[i].flags);
    }
    EXPECT_TRUE(events->typedText().empty());
    NSmartPtr<NString> other;
    NString::withUTF8String("Minimize", other);
    EXPECT_EQ(injection->performShortcut(other.get()).m_code, -1);
    EXPECT_EQ(injection->performShortcut(nullptr).m_code, -1);
}

TEST_F(InjectionTest, ReleaseModifiersPostsKeyUpsInOrderAndKeepsTheState)
{
    for (uint32_t keySym : { 0xFFE9u, 0xFFE3u, 0xFFE1u, 0xFFE5u, 0xFFEDu })
        key(keySym, true);
    injection->releaseModifiers();
    auto log = takeAfterMainLoop(3);
    ASSERT_EQ(log.size(), 3u);
    const uint16_t order[] = { 56, 59, 55 };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i]->keyCode, order[i]);
        EXPECT_FALSE(log[i]->keyDown);
        EXPECT_EQ(log[i]->flags, 0u);
    }
    EXPECT_EQ(key(0x61, true)->flags, 0x20002u | 0x40001u | 0x100008u | 0x800000u);
}

// What the viewer still holds when its input ends is let go of: buttons at
// once where the pointer is (a tablet's press included), keys from the main
// loop after the presses already asked for, the other keys before the
// modifiers; the flags then carry no modifier, and a second call finds
// nothing to release.
TEST_F(InjectionTest, ReleaseHeldInputLetsGoOfEveryKeyAndButton)
{
    EXPECT_EQ(injection->injectMouse(0x05, false, 30, 40, 0, 0, 1).m_code, 0);
    NSystemEventTabletPoint point;
    point.x = 31;
    point.y = 41;
    point.buttons = 0x05 | 0x08; // bit 3: the tablet's further button
    EXPECT_EQ(injection->injectTabletPoint(&point).m_code, 0);
    NSystemEventTabletProximity proximity;
    proximity.x = 32;
    proximity.y = 42;
    EXPECT_EQ(injection->injectTabletProximity(&proximity).m_code, 0);
    take();
    for (uint32_t keySym : { 0xFFE1u, 0x61u, 0xFFE3u, 0x62u })
        EXPECT_EQ(injection->injectKey(0, keySym, true).m_code, 0);
    EXPECT_EQ(injection->injectKey(0, 0x62u, false).m_code, 0);
    // Asked before the keys reached the main loop.
    injection->releaseHeldInput();
    auto log = take();
    ASSERT_EQ(log.size(), 3u);
    std::vector<std::pair<int32_t, int64_t>> released;
    for (const auto& event : log) {
        released.emplace_back(event->type, event->integerField(vmac::kEventFieldButtonNumber));
        EXPECT_EQ(event->location.x, 32);
        EXPECT_EQ(event->location.y, 42);
        EXPECT_EQ(event->integerField(vmac::kEventFieldSourceUserData), kMarker);
    }
    EXPECT_EQ(released, (std::vector<std::pair<int32_t, int64_t>> { { vmac::kEventLeftMouseUp, 0 },
                            { vmac::kEventRightMouseUp, 0 }, { vmac::kEventOtherMouseUp, 0 } }));
    log = takeAfterMainLoop(5 + 3);
    ASSERT_EQ(log.size(), 8u);
    const std::pair<uint16_t, bool> keys[] = { { 56, true }, { 0, true }, { 59, true }, { 11, true }, { 11, false },
        { 0, false }, { 56, false }, { 59, false } };
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]->keyCode, keys[i].first);
        EXPECT_EQ(log[i]->keyDown, keys[i].second);
    }
    EXPECT_EQ(log.back()->flags, 0u);
    EXPECT_TRUE(events->heldKeys().empty());
    EXPECT_EQ(events->pressedButtons(), 0u);

    injection->releaseHeldInput();
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_TRUE(take().empty());
    // The next press starts from nothing held: a press, not a drag.
    EXPECT_EQ(injection->injectMouse(0x01, false, 30, 40, 0, 0, 5).m_code, 0);
    log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->type, vmac::kEventLeftMouseDown);
}

// Two viewers share the keyboard and the pointer: A holds Control, "a" and
// the left button, B Control, "c" and the left button. A's release lets go
// of "a" alone, what B holds too staying down; B's release lets go of the
// rest. An injection that goes without releasing keeps nothing down for
// the other. In a normal session and in the login window alike.
TEST_F(InjectionTest, WhatAnotherViewerHoldsStaysDown)
{
    const char* const sessions[] = { nullptr, R"({"events": {"loginWindow": true}})" };
    for (const char* session : sessions) {
        SCOPED_TRACE(session ? session : "a normal session");
        for (bool released : { true, false }) {
            SCOPED_TRACE(released ? "A releases" : "A goes without releasing");
            load(session);
            NSmartPtr<NSystemEventInjection> made;
            NClassFactory::newInstanceOf(made);
            NSmartPtr<NSystemEventInjectionMac> other = NCast<NSystemEventInjectionMac>(made.get());
            ASSERT_TRUE(other);
            auto hold = [&](NSystemEventInjectionMac* viewer, uint32_t keySym) {
                EXPECT_EQ(viewer->injectKey(0, 0xFFE3, true).m_code, 0);
                EXPECT_EQ(viewer->injectKey(0, keySym, true).m_code, 0);
                EXPECT_EQ(viewer->injectMouse(0x01, false, 30, 40, 0, 0, 1).m_code, 0);
            };
            hold(injection.get(), 0x61);
            hold(other.get(), 0x63);
            NMainRunLoop::shared()->runUntil([&] { return events->isKeyDown(8); }, 5);
            ASSERT_EQ(events->heldKeys(), (std::vector<uint16_t> { 0, 8, 59 }));
            take();
            if (released) {
                injection->releaseHeldInput();
                auto log = takeAfterMainLoop(1);
                std::vector<uint16_t> keysUp;
                for (const auto& event : log) {
                    EXPECT_NE(event->type, vmac::kEventLeftMouseUp);
                    if (event->type == vmac::kEventKeyUp)
                        keysUp.push_back(event->keyCode);
                    if (event->route == vmac::EventRoute::LegacyMouse)
                        EXPECT_EQ(event->legacyButtons, 1u);
                }
                EXPECT_EQ(keysUp, std::vector<uint16_t> { 0 });
                EXPECT_EQ(events->heldKeys(), (std::vector<uint16_t> { 8, 59 }));
            } else {
                injection = nullptr;
            }
            EXPECT_EQ(events->pressedButtons(), 1u);
            other->releaseHeldInput();
            NMainRunLoop::shared()->runUntil([&] { return !events->isKeyDown(59); }, 5);
            EXPECT_EQ(events->heldKeys(), released ? std::vector<uint16_t> {} : std::vector<uint16_t> { 0 });
            EXPECT_EQ(events->pressedButtons(), 0u);
            other = nullptr;
        }
    }
}

// The Mac's shortcut lets go of Command as it ends, but not of one another
// viewer holds.
TEST_F(InjectionTest, AShortcutLeavesTheCommandAnotherViewerHolds)
{
    NSmartPtr<NSystemEventInjection> made;
    NClassFactory::newInstanceOf(made);
    NSmartPtr<NSystemEventInjectionMac> other = NCast<NSystemEventInjectionMac>(made.get());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->injectKey(0, 0xFFE9, true).m_code, 0);
    takeAfterMainLoop(1);
    NSmartPtr<NString> name;
    NString::withUTF8String("minimize", name);
    EXPECT_EQ(injection->performShortcut(name.get()).m_code, 0);
    auto log = takeAfterMainLoop(3);
    NMainRunLoop::shared()->runFor(0.05);
    ASSERT_EQ(log.size(), 3u);
    const std::pair<uint16_t, bool> keys[] = { { 55, true }, { 46, true }, { 46, false } };
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]->keyCode, keys[i].first);
        EXPECT_EQ(log[i]->keyDown, keys[i].second);
    }
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(events->heldKeys(), std::vector<uint16_t> { 55 });
    other->releaseHeldInput();
    log = takeAfterMainLoop(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->keyCode, 55);
    EXPECT_FALSE(log[0]->keyDown);
    EXPECT_TRUE(events->heldKeys().empty());
}

// A real desktop is asked to minimize through its own request, and the keys
// that do it on a Mac are typed nowhere; a desktop that has no such request
// refuses, and the shortcut is reported refused.
class MinimizingDesktop : public vmac::Desktop {
    N_CLASS_NAMED(MinimizingDesktop, "MinimizingDesktop", vmac::Desktop)
public:
    const char* kind() const override { return "test"; }
    std::string name() const override { return "test"; }
    void copyDisplays(vmac::DesktopDisplays& out) override { out = {}; }
    int32_t applyModes(const std::vector<vmac::DesktopModeChange>&) override { return 0; }
    void watchFramebuffer(uint32_t, vmac::Framebuffer*, bool) override { }
    void postEvent(vmac::Event*) override { ++posted; }
    NResult minimizeFocusedWindow() override
    {
        ++asked;
        return answer;
    }
    int posted = 0;
    int asked = 0;
    NResult answer;
};

TEST_F(InjectionTest, MinimizeOnARealDesktopIsItsOwnRequest)
{
    NSmartPtr<NString> name;
    NString::withUTF8String("minimize", name);
    const std::pair<int32_t, int32_t> cases[] = { { 0, 0 }, { kNResultNotFound, -1 }, { kNResultNotSupported, -1 } };
    for (const auto& [answer, result] : cases) {
        SCOPED_TRACE(answer);
        auto desktop = NMakeObject<MinimizingDesktop>();
        desktop->answer = NResult { answer };
        vmac::Machine::setDesktop(desktop);
        EXPECT_EQ(injection->performShortcut(name.get()).m_code, result);
        NMainRunLoop::shared()->runFor(0.05);
        vmac::Machine::setDesktop(nullptr);
        EXPECT_EQ(desktop->asked, 1);
        EXPECT_EQ(desktop->posted, 0);
        EXPECT_TRUE(take().empty());
    }
}

TEST_F(InjectionTest, KeysFromAnotherThreadArriveInOrderOnTheMainLoop)
{
    const char* word = "thequickbrownfox";
    std::thread worker([&] {
        for (const char* p = word; *p; ++p) {
            EXPECT_EQ(injection->injectKey(0, uint32_t(*p), true).m_code, 0);
            EXPECT_EQ(injection->injectKey(0, uint32_t(*p), false).m_code, 0);
        }
    });
    worker.join();
    EXPECT_EQ(events->postedCount(), 0u);
    size_t count = 2 * strlen(word);
    auto log = takeAfterMainLoop(count);
    ASSERT_EQ(log.size(), count);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_LT(log[i - 1]->sequence, log[i]->sequence);
    EXPECT_EQ(events->typedTextUTF8(), word);
}

TEST_F(InjectionTest, TabletPoints)
{
    NSystemEventTabletPoint point;
    point.x = 100;
    point.y = 200;
    point.deviceID = 9;
    point.mask = 0x17F;
    point.buttons = 0x0101;
    point.pointX = 1000;
    point.pointY = 2000;
    point.pointZ = 30;
    point.pressure = 0.75;
    point.tiltX = 0.1;
    point.tiltY = -0.2;
    point.rotation = 45;
    point.tangentialPressure = -3;
    point.vendor1 = 1;
    point.vendor2 = 2;
    point.vendor3 = 3;
    EXPECT_EQ(injection->injectTabletPoint(&point).m_code, 0);
    auto log = take();
    ASSERT_EQ(log.size(), 1u);
    const vmac::Event* e = log[0].get();
    EXPECT_EQ(e->type, vmac::kEventLeftMouseDown);
    EXPECT_EQ(e->location.x, 100);
    EXPECT_EQ(e->integerField(vmac::kEventFieldClickState), 1);
    EXPECT_EQ(e->integerField(vmac::kEventFieldSubtype), 1);
    const std::pair<int32_t, int64_t> integers[] = { { 15, 1000 }, { 16, 2000 }, { 17, 30 }, { 18, 0x101 }, { 24, 9 },
        { 25, 1 }, { 26, 2 }, { 27, 3 }, { 42, kMarker } };
    for (const auto& [field, value] : integers)
        EXPECT_EQ(e->integerField(field), value) << field;
    const std::pair<int32_t, double> doubles[] = { { 19, 0.75 }, { 20, 0.1 }, { 21, -0.2 }, { 22, 45 }, { 23, -3 } };
    for (const auto& [field, value] : doubles)
        EXPECT_EQ(e->doubleField(field), value) << field;

    // Nothing present: zeros, buttons and device id as given. Bit 1 is the
    // right button for a tablet.
    struct Step {
        uint16_t buttons;
        int32_t type;
        int64_t clickState;
    };
    const Step steps[] = {
        { 0x0001, 6, 1 }, { 0x0003, 3, 1 }, { 0x0002, 2, 0 }, { 0x0002, 7, 1 }, { 0x0000, 4, 0 }, { 0x0000, 5, 0 },
        { 0x0010, 25, 1 }, { 0x0010, 27, 1 }, { 0x0000, 26, 0 },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.buttons);
        NSystemEventTabletPoint bare;
        bare.deviceID = 4;
        bare.buttons = s.buttons;
        bare.pressure = 0.5;
        bare.pointX = 7;
        EXPECT_EQ(injection->injectTabletPoint(&bare).m_code, 0);
        log = take();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]->type, s.type);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldClickState), s.clickState);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldTabletPointX), 0);
        EXPECT_EQ(log[0]->doubleField(vmac::kEventFieldTabletPressure), 0);
        EXPECT_EQ(log[0]->integerField(vmac::kEventFieldTabletDeviceID), 4);
    }
}

TEST_F(InjectionTest, TabletProximity)
{
    struct Case {
        int32_t mask;
        int16_t kind;
        bool entering;
        int64_t vendorID, tabletID, pointerID, systemTabletID, pointerType, serial, uniqueID, kindField;
    };
    const Case cases[] = {
        { 0, 1, true, 1386, 185, 0, 1, 0, 2000, 2000, 1 },
        { 0, 2, false, 1386, 185, 0, 1, 0, 2000, 2001, 3 },
        { 0x100, 2, true, 11, 12, 13, 14, 15, 16, 17, 3 },
    };
    // The pen's pointer event is a move, also after a click (posted as that
    // click's press again, it would hold a button nothing releases).
    double time = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask + c.kind);
        NSystemEventTabletProximity record;
        record.entering = c.entering;
        record.deviceID = 77;
        record.mask = c.mask;
        record.pointerKind = c.kind;
        record.x = 10;
        record.y = 20;
        record.vendorID = 11;
        record.tabletID = 12;
        record.pointerID = 13;
        record.systemTabletID = 14;
        record.vendorPointerType = 15;
        record.vendorPointerSerialNumber = 16;
        record.vendorUniqueID = 17;
        EXPECT_EQ(injection->injectTabletProximity(&record).m_code, 0);
        auto log = take();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]->type, vmac::kEventTabletProximity);
        EXPECT_EQ(log[1]->type, vmac::kEventMouseMoved);
        EXPECT_EQ(log[1]->location.y, 20);
        for (const auto& e : log) {
            EXPECT_EQ(e->integerField(7), 2);
            const std::pair<int32_t, int64_t> fields[] = { { 28, c.vendorID }, { 29, c.tabletID },
                { 30, c.pointerID }, { 31, 77 }, { 32, c.systemTabletID }, { 33, c.pointerType }, { 34, c.serial },
                { 35, c.uniqueID }, { 36, 0x17C7 }, { 37, c.kindField }, { 38, c.entering ? 1 : 0 },
                { 42, kMarker } };
            for (const auto& [field, value] : fields)
                EXPECT_EQ(e->integerField(field), value) << field;
        }
        EXPECT_EQ(events->pressedButtons(), 0u);
        // A click for the next row.
        for (uint8_t buttons : { 0x01, 0x00 })
            EXPECT_EQ(injection->injectMouse(buttons, false, 10, 20, 0, 0, time += 1).m_code, 0);
        take();
    }
    // Without the pen's position only the proximity is posted: nothing
    // moves the pointer.
    NSystemEventTabletProximity nowhere;
    nowhere.entering = true;
    nowhere.hasPosition = false;
    EXPECT_EQ(injection->injectTabletProximity(&nowhere).m_code, 0);
    auto log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->type, vmac::kEventTabletProximity);
}

TEST_F(InjectionTest, PermissionComesFromTheScenario)
{
    struct Case {
        const char* json;
        bool permitted;
    };
    const Case cases[] = {
        { "{}", true },
        { R"({"events": {"accessibilityTrusted": false}})", false },
        { R"({"events": {"accessibilityTrusted": false}, "device": {"osVersion": "10.13.6"}})", true },
        { R"({"events": {"accessibilityTrusted": false}, "device": {"osVersion": "10.14.0"}})", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        load(c.json);
        EXPECT_EQ(injection->hasInjectPermission(), c.permitted);
    }
}

class LoginWindowTest : public InjectionTest {
protected:
    void SetUp() override { load(R"({"events": {"loginWindow": true}})"); }
};

TEST_F(LoginWindowTest, TextTypesUsKeySequences)
{
    ASSERT_TRUE(injection->isLoginWindow());
    NSmartPtr<NString> text;
    NString::withUTF8String("A\xc3\xa9\xe2\x80\x99\xe2\x80\x9dz", text);
    EXPECT_EQ(injection->injectText(text.get()).m_code, 0);
    auto log = take(); // at once, on this thread
    const struct {
        uint16_t keyCode;
        bool down;
    } want[] = { { 56, true }, { 0, true }, { 0, false }, { 56, false }, { 39, true }, { 39, false }, { 56, true },
        { 39, true }, { 39, false }, { 56, false }, { 6, true }, { 6, false } };
    ASSERT_EQ(log.size(), std::size(want));
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]->route, vmac::EventRoute::LegacyKeyboard);
        EXPECT_EQ(log[i]->keyCode, want[i].keyCode);
        EXPECT_EQ(log[i]->keyDown, want[i].down);
        EXPECT_EQ(log[i]->legacyCharacter, 0);
    }
    EXPECT_EQ(events->typedText(), u"A'\"z");
}

TEST_F(LoginWindowTest, TypingGoesOnPastErrors)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("events.legacyKeyboard", -1, 1);
    NLogCapture capture;
    NSmartPtr<NString> text;
    NString::withUTF8String("ab", text);
    EXPECT_EQ(injection->injectText(text.get()).m_code, 0);
    EXPECT_EQ(take().size(), 3u);
    EXPECT_TRUE(capture.contains("injectChar: CGPostKeyboardEvent error: -1."));
}

// In the login window the older calls let go of what they pressed: the
// keys with the characters they were posted with, the buttons without
// moving the cursor.
TEST_F(LoginWindowTest, ReleaseHeldInputUsesTheOlderCalls)
{
    EXPECT_EQ(injection->injectKey(0, 0xFFE1, true).m_code, 0);
    EXPECT_EQ(injection->injectKey(0, 0x61, true).m_code, 0);
    EXPECT_EQ(injection->injectMouse(0x01, false, 40, 50, 0, 0, 0).m_code, 0);
    take();
    injection->releaseHeldInput();
    auto log = take(); // at once, on this thread
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]->route, vmac::EventRoute::LegacyKeyboard);
    EXPECT_EQ(log[0]->keyCode, 0);
    EXPECT_EQ(log[0]->legacyCharacter, 0x61);
    EXPECT_FALSE(log[0]->keyDown);
    EXPECT_EQ(log[1]->keyCode, 56);
    EXPECT_EQ(log[1]->legacyCharacter, 0xFFE1);
    EXPECT_FALSE(log[1]->keyDown);
    EXPECT_EQ(log[2]->route, vmac::EventRoute::LegacyMouse);
    EXPECT_EQ(log[2]->legacyButtons, 0u);
    EXPECT_FALSE(log[2]->legacyMovesCursor);
    EXPECT_TRUE(events->heldKeys().empty());
    EXPECT_EQ(events->pressedButtons(), 0u);
    injection->releaseHeldInput();
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_TRUE(take().empty());
}

TEST_F(LoginWindowTest, KeysAndMouseUseTheOlderCalls)
{
    EXPECT_EQ(injection->injectKey(0, 0x10061, true).m_code, 0);
    auto log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->route, vmac::EventRoute::LegacyKeyboard);
    EXPECT_EQ(log[0]->legacyCharacter, 0x61);
    EXPECT_EQ(log[0]->keyCode, 0);

    // Bits 0, 1, 2 (left, middle, right) become the call's left, right, middle.
    struct Case {
        uint8_t buttons;
        uint32_t legacy;
    };
    const Case cases[] = { { 0x01, 0x1 }, { 0x02, 0x4 }, { 0x04, 0x2 }, { 0x07, 0x7 }, { 0xA2, 0xA4 }, { 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.buttons));
        EXPECT_EQ(injection->injectMouse(c.buttons, false, 40, 50, 0, 0, 0).m_code, 0);
        log = take();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]->route, vmac::EventRoute::LegacyMouse);
        EXPECT_EQ(log[0]->legacyButtonCount, 8u);
        EXPECT_EQ(log[0]->legacyButtons, c.legacy);
        EXPECT_EQ(log[0]->location.x, 40);
    }
    // The session-tap state stays untouched: the position was never posted.
    EXPECT_EQ(injection->lastMousePosition().x, -1);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    NLogCapture capture;
    faults->failNext("events.legacyMouse", -1000, 1);
    EXPECT_EQ(injection->injectMouse(1, false, 1, 1, 0, 0, 0).m_code, -1);
    faults->failNext("events.legacyKeyboard", -1001, 1);
    EXPECT_EQ(injection->injectKey(0, 0x61, true).m_code, -1);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(capture.contains("CGPostMouseEvent() error -1000."));
    EXPECT_TRUE(capture.contains("CGPostKeyboardEvent error: -1001."));

    // The wheel and the shortcut take the session tap here too.
    EXPECT_EQ(injection->injectWheel(false, 0, 0, 0, 1).m_code, 0);
    log = take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]->route, vmac::EventRoute::SessionTap);
    NSmartPtr<NString> name;
    NString::withUTF8String("minimize", name);
    EXPECT_EQ(injection->performShortcut(name.get()).m_code, 0);
    log = takeAfterMainLoop(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]->route, vmac::EventRoute::SessionTap);
}

} // namespace
