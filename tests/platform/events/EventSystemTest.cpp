#include "platform/events/EventSystem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

class EventSystemTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::EventSystem> load(const char* json)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0) << json;
        NSmartPtr<vmac::EventSystem> events;
        vmac::EventSystem::current(events);
        EXPECT_TRUE(events);
        return events;
    }

    static void postKey(vmac::EventSystem* events, uint16_t keyCode, bool down, uint64_t flags = 0)
    {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(keyCode, down, event);
        event->flags = flags;
        events->post(event.get());
    }
    static void tapKey(vmac::EventSystem* events, uint16_t keyCode, uint64_t flags = 0)
    {
        postKey(events, keyCode, true, flags);
        postKey(events, keyCode, false, flags);
    }
    static void postMouse(vmac::EventSystem* events, int32_t type, double x, double y, int32_t button = 0)
    {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createMouse(type, NPoint { x, y }, button, event);
        events->post(event.get());
    }
};

TEST_F(EventSystemTest, SessionFactsComeFromTheScenario)
{
    struct Case {
        const char* json;
        bool loginWindow;
        bool trusted;
        double interval;
    };
    const Case cases[] = {
        { "{}", false, true, 0.5 },
        { R"({"events": {"loginWindow": true}})", true, true, 0.5 },
        { R"({"events": {"accessibilityTrusted": false, "doubleClickInterval": 0.25}})", false, false, 0.25 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NSmartPtr<vmac::EventSystem> events = load(c.json);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->isLoginWindow(), c.loginWindow);
        EXPECT_EQ(events->isAccessibilityTrusted(), c.trusted);
        EXPECT_DOUBLE_EQ(events->doubleClickInterval(), c.interval);
    }
    for (const char* bad : { R"({"events": {"loginWindow": 1}})", R"({"events": {"doubleClickInterval": -1}})",
             R"({"events": {"logCapacity": 0}})", R"({"events": {"typo": true}})" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(vmac::Machine::resetForTesting(bad).m_code, -5);
    }
}

TEST_F(EventSystemTest, LogIsNumberedAndBounded)
{
    NSmartPtr<vmac::EventSystem> events = load(R"({"events": {"logCapacity": 3}})");
    for (int i = 0; i < 5; ++i)
        postMouse(events.get(), vmac::kEventMouseMoved, i, i);
    std::vector<NSmartPtr<vmac::Event>> log;
    events->copyEventLog(log);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]->sequence, 3u);
    EXPECT_EQ(log[2]->sequence, 5u);
    EXPECT_DOUBLE_EQ(log[2]->location.x, 4);
    EXPECT_EQ(events->postedCount(), 5u);
    events->clearEventLog();
    events->copyEventLog(log);
    EXPECT_TRUE(log.empty());
}

TEST_F(EventSystemTest, MachineFollowsPointerAndButtons)
{
    NSmartPtr<vmac::EventSystem> events = load(nullptr);
    postMouse(events.get(), vmac::kEventMouseMoved, 10, 20);
    postMouse(events.get(), vmac::kEventLeftMouseDown, 11, 21);
    postMouse(events.get(), vmac::kEventRightMouseDown, 12, 22);
    postMouse(events.get(), vmac::kEventOtherMouseDown, 12, 22, 4);
    EXPECT_EQ(events->pressedButtons(), 0x13u);
    postMouse(events.get(), vmac::kEventLeftMouseDragged, 30, 40);
    EXPECT_DOUBLE_EQ(events->pointerLocation().x, 30);
    EXPECT_DOUBLE_EQ(events->pointerLocation().y, 40);
    postMouse(events.get(), vmac::kEventLeftMouseUp, 30, 40);
    postMouse(events.get(), vmac::kEventOtherMouseUp, 30, 40, 4);
    EXPECT_EQ(events->pressedButtons(), 0x02u);
    // A button number outside the mask changes nothing.
    postMouse(events.get(), vmac::kEventOtherMouseDown, 30, 40, 40);
    EXPECT_EQ(events->pressedButtons(), 0x02u);

    // The older call: call order left, right, middle.
    EXPECT_EQ(events->postLegacyMouse(NPoint { 5, 6 }, true, 3, 0x4), 0);
    EXPECT_EQ(events->pressedButtons(), 0x4u);
    EXPECT_DOUBLE_EQ(events->pointerLocation().x, 5);
    EXPECT_EQ(events->postLegacyMouse(NPoint { 50, 60 }, false, 3, 0), 0);
    EXPECT_DOUBLE_EQ(events->pointerLocation().x, 5);
    EXPECT_EQ(events->postLegacyMouse(NPoint { 50, 60 }, true, 33, 0), vmac::kEventErrorIllegalArgument);
}

TEST_F(EventSystemTest, KeysTypeUsText)
{
    NSmartPtr<vmac::EventSystem> events = load(nullptr);
    // "Hi!" with Shift in the flags, then a tab, a backspace and a line end.
    tapKey(events.get(), 4, vmac::kEventFlagShift);
    tapKey(events.get(), 34);
    tapKey(events.get(), 18, vmac::kEventFlagShift);
    tapKey(events.get(), 48);
    tapKey(events.get(), 51);
    tapKey(events.get(), 36);
    // Caps lock shifts letters only; Command makes a shortcut, not text.
    tapKey(events.get(), 0, vmac::kEventFlagAlphaShift);
    tapKey(events.get(), 18, vmac::kEventFlagAlphaShift);
    EXPECT_TRUE(events->isCapsLockOn());
    tapKey(events.get(), 46, vmac::kEventFlagCommand);
    tapKey(events.get(), 0);
    EXPECT_FALSE(events->isCapsLockOn());
    // A keyboard event with a string types the string, not its key.
    NSmartPtr<vmac::Event> text;
    vmac::Event::createKeyboard(0, true, text);
    text->unicode = u"\u00e9\u2019";
    events->post(text.get());
    EXPECT_EQ(events->typedText(), u"Hi!\nA1a\u00e9\u2019");
    EXPECT_EQ(events->typedTextUTF8(), "Hi!\nA1a\xc3\xa9\xe2\x80\x99");
    EXPECT_TRUE(events->isKeyDown(0));
    EXPECT_EQ(events->heldKeys(), std::vector<uint16_t> { 0 });
}

TEST_F(EventSystemTest, OlderKeyboardCallTracksShiftAndCapsLockItself)
{
    NSmartPtr<vmac::EventSystem> events = load(nullptr);
    auto press = [&](uint16_t key, bool down) { EXPECT_EQ(events->postLegacyKeyboard(0, key, down), 0); };
    press(56, true);
    press(0, true);
    press(0, false);
    press(56, false);
    press(57, true);
    press(57, false);
    press(1, true);
    press(1, false);
    press(57, true);
    press(57, false);
    press(1, true);
    press(1, false);
    EXPECT_EQ(events->typedText(), u"ASs");
    EXPECT_FALSE(events->isCapsLockOn());
}

TEST_F(EventSystemTest, ArmedFaultsRefuseTheOlderCalls)
{
    NSmartPtr<vmac::EventSystem> events = load(R"({"faults": {"events.legacyKeyboard": {"code": -7, "times": 1}}})");
    EXPECT_EQ(events->postLegacyKeyboard(0, 0, true), -7);
    EXPECT_EQ(events->postedCount(), 0u);
    EXPECT_EQ(events->postLegacyKeyboard(0, 0, true), 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("events.legacyMouse", -3, 1);
    EXPECT_EQ(events->postLegacyMouse(NPoint { 1, 1 }, true, 8, 1), -3);
    EXPECT_EQ(events->postedCount(), 1u);
    EXPECT_EQ(events->pressedButtons(), 0u);
}

// The scene's editor shows the typed text at its cursor.
TEST_F(EventSystemTest, SceneEchoesTypedTextInTheFocusedWindow)
{
    NSmartPtr<vmac::EventSystem> events = load(R"({"displays": {"scene": "static"}})");
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DesktopScene> scene;
    server->copyScene(scene);
    ASSERT_TRUE(scene);
    ASSERT_EQ(scene->focusedWindowNumber(), 101);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    server->copyFramebuffer(server->mainDisplayID(), framebuffer);
    std::vector<vmac::WindowInfo> windows;
    scene->windowList(windows);
    NRect editor {};
    for (const vmac::WindowInfo& window : windows) {
        if (window.number == 101)
            editor = window.bounds;
    }
    // Content starts inside the frame, below the title bar.
    auto x = int64_t(editor.x) + 4;
    auto y = int64_t(editor.y) + 26;
    NSmartPtr<vmac::Framebuffer> expected;
    vmac::Framebuffer::create(16, 16, 0xFFFFFFFF, expected);
    expected->drawGlyph(0, 0, 'H', 0xFF000000, 0xFFFFFFFF);
    expected->drawGlyph(8, 0, 'i', 0xFF000000, 0xFFFFFFFF);

    uint64_t changes = framebuffer->changeCount();
    tapKey(events.get(), 4, vmac::kEventFlagShift);
    tapKey(events.get(), 34);
    EXPECT_EQ(framebuffer->changeCount(), changes + 2);
    for (int64_t row = 0; row < 16; ++row) {
        for (int64_t column = 0; column < 16; ++column) {
            // Ink of any strength, the glyphs' antialiased edges included.
            bool ink = expected->pixelAt(column, row) != 0xFFFFFFFF;
            uint32_t shown = framebuffer->pixelAt(x + column, y + row);
            ASSERT_EQ(ink, shown != 0xFFFFFFFF) << column << "," << row;
        }
    }
    // A backspace erases the last cell.
    tapKey(events.get(), 51);
    for (int64_t row = 0; row < 16; ++row) {
        for (int64_t column = 8; column < 16; ++column)
            ASSERT_EQ(framebuffer->pixelAt(x + column, y + row), 0xFFFFFFFFu);
    }
    EXPECT_EQ(events->typedText(), u"H");
}

// Every posted event becomes one JSON line that an outside parser reads.
TEST_F(EventSystemTest, EventFileHoldsOneJSONLinePerEvent)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    std::string directory = testpath::temporaryPattern("zu-events");
    ASSERT_TRUE(mkdtemp(directory.data()));
    std::string path = std::string(directory) + "/events.jsonl";
    std::string json = R"({"events": {"logFile": ")" + path + R"("}})";
    NSmartPtr<vmac::EventSystem> events = load(json.c_str());
    NSmartPtr<vmac::Event> mouse;
    vmac::Event::createMouse(vmac::kEventLeftMouseDown, NPoint { 1.5, 2 }, 0, mouse);
    mouse->setIntegerField(vmac::kEventFieldSourceUserData, 0xAABBCCDDEE);
    mouse->setDoubleField(vmac::kEventFieldDeltaX, -0.25);
    events->post(mouse.get());
    NSmartPtr<vmac::Event> text;
    vmac::Event::createKeyboard(0, true, text);
    text->unicode = u"a\"\\\u00e9\U0001F600";
    events->post(text.get());
    EXPECT_EQ(events->postLegacyKeyboard(65, 0, false), 0);
    (void)vmac::Machine::resetForTesting(); // closes the file

    std::ifstream file(path);
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string output;
    ASSERT_TRUE(NOracle::python(
        "import json,sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    e = json.loads(line)\n"
        "    print(e['seq'], e['route'], e['type'], e.get('text', '').encode('utf-8').hex(), e['fields'].get('42'),"
        " e['doubleFields'].get('4'), e.get('down'), e.get('character'))\n",
        std::vector<uint8_t>(contents.begin(), contents.end()), output));
    EXPECT_EQ(output,
        "1 session 1  733295205870 -0.25 None None\n"
        "2 session 10 61225cc3a9f09f9880 None None True None\n"
        "3 legacyKeyboard 11  None None False 65\n");
    unlink(path.c_str());
    rmdir(directory.c_str());
}

} // namespace
