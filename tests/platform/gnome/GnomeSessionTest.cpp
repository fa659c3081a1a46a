#include <gtest/gtest.h>

#include <gio/gio.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/Framebuffer.h"
#include "platform/events/Event.h"
#include "platform/gnome/GnomeDesktop.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestGnomeSession.h"
#include "tests/support/NTestRealServers.h"

namespace {

bool sessionWaitFor(const std::function<bool()>& condition, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        NMainRunLoop::shared()->runFor(0.02);
    }
    return condition();
}

std::string sessionFileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t sessionCount(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The remote-desktop sessions mutter has open, as its object tree on the
// bus shows them.
int mutterSessions(const NTestGnomeSession& session)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop",
        "/org/gnome/Mutter/RemoteDesktop/Session", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    int count = 0;
    if (reply) {
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        count = int(sessionCount(xml, "<node name="));
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return count;
}

// Whether the process `pid` (a child of this one, not reaped) has ended.
bool processEnded(pid_t pid)
{
    std::string stat = sessionFileText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Tests against a GNOME session of the suite's own (private session bus,
// PipeWire, headless mutter with one 1280x720 monitor), of what the desktop
// holds open in mutter and what it says.
class GnomeSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_session = new NTestGnomeSession("1280x720");
        if (s_session->started())
            s_session->exportEnvironment();
    }
    static void TearDownTestSuite()
    {
        s_session->restoreEnvironment();
        delete s_session;
        s_session = nullptr;
    }
    void SetUp() override
    {
        if (!s_session->started())
            ZU_REAL_SERVER_MISSING(s_session->why());
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
    void TearDown() override
    {
        vmac::Machine::setDesktop(nullptr);
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    inline static NTestGnomeSession* s_session = nullptr;
};

// Mutter 43 does not end at SIGTERM while any remote-desktop session is
// open, and a logout sends SIGTERM first: the desktop opens its session
// only while a viewer watches the screen or the clipboard, or for a while
// after a viewer's input, and closes it after. With the host idle, mutter
// told to end ends.
TEST_F(GnomeSessionTest, TheRemoteDesktopSessionIsOpenOnlyWhileAViewerNeedsIt)
{
    // Mutter is ended at the close: a session of this test's own.
    NTestGnomeSession own("800x600");
    ASSERT_TRUE(own.started()) << own.why();
    // Its PipeWire is the one the capture reads, until the test ends.
    own.exportEnvironment();
    struct Restorer {
        NTestGnomeSession& session;
        ~Restorer() { session.restoreEnvironment(); }
    } restorer { own };
    NLogCapture log;
    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::GnomeDesktop::open(own.busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    struct Stopper {
        vmac::GnomeDesktop* desktop;
        ~Stopper() { desktop->stop(); }
    } stopper { desktop.get() };
    EXPECT_FALSE(desktop->sessionOpenForTesting());
    EXPECT_EQ(mutterSessions(own), 0);
    // Each use keeps it open this long after it. The waits below are hang
    // bounds, for a machine busy with other work and ThreadSanitizer.
    desktop->setSessionLingerForTesting(3.0);

    // The screen watched: open while watched, closed a linger after it no
    // longer is.
    vmac::DesktopDisplays displays;
    desktop->copyDisplays(displays);
    ASSERT_EQ(displays.displays.size(), 1u);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(800, 600, 0xff123456, framebuffer);
    ASSERT_TRUE(framebuffer);
    uint32_t display = displays.displays[0].id;
    desktop->watchFramebuffer(display, framebuffer.get(), true);
    EXPECT_TRUE(desktop->sessionOpenForTesting());
    EXPECT_EQ(mutterSessions(own), 1);
    // What is watched is shared: the first frame came.
    EXPECT_TRUE(sessionWaitFor([&] { return desktop->pixelsWrittenForTesting() >= 800u * 600u; }, 60));
    desktop->watchFramebuffer(display, framebuffer.get(), false);
    EXPECT_TRUE(sessionWaitFor([&] { return !desktop->sessionOpenForTesting(); }, 60)) << log.text();
    EXPECT_TRUE(sessionWaitFor([&] { return mutterSessions(own) == 0; }, 60));

    // A viewer's input opens it, and it closes a while after the last.
    for (bool down : { true, false }) {
        NSmartPtr<vmac::Event> key;
        vmac::Event::createKeyboard(56, down, key);
        desktop->postEvent(key.get());
    }
    EXPECT_TRUE(desktop->sessionOpenForTesting());
    EXPECT_TRUE(sessionWaitFor([&] { return !desktop->sessionOpenForTesting(); }, 60)) << log.text();

    // A viewer that watches the clipboard holds it open until it goes.
    desktop->watchClipboard(true);
    EXPECT_TRUE(desktop->sessionOpenForTesting());
    EXPECT_EQ(mutterSessions(own), 1);
    desktop->watchClipboard(false);
    EXPECT_TRUE(sessionWaitFor([&] { return !desktop->sessionOpenForTesting(); }, 60)) << log.text();
    EXPECT_TRUE(sessionWaitFor([&] { return mutterSessions(own) == 0; }, 60));
    EXPECT_EQ(sessionCount(log.text(), "remote-desktop session opened for a viewer"), 3u) << log.text();
    EXPECT_EQ(sessionCount(log.text(), "remote-desktop session closed: no viewer needs it"), 3u) << log.text();

    // With nobody connected the host holds nothing: mutter ends at SIGTERM
    // (a hang bound; it ends in well under a second), and the desktop is lost.
    pid_t mutter = own.mutterPid();
    ASSERT_GT(mutter, 0);
    ASSERT_EQ(kill(mutter, SIGTERM), 0);
    EXPECT_TRUE(sessionWaitFor([&] { return processEnded(mutter); }, 60)) << "mutter did not end at SIGTERM";
    EXPECT_TRUE(sessionWaitFor([&] { return desktop->lost(); }, 60));
}

// The desktop's opening line (what it shares) is kept for the host's log,
// which is opened only after the desktop.
TEST_F(GnomeSessionTest, TheOpeningLineIsKeptForTheLog)
{
    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::GnomeDesktop::open(s_session->busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    std::vector<vmac::DesktopNote> notes;
    desktop->copyOpeningNotes(notes);
    desktop->stop();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, kNLogLevelInfo);
    EXPECT_EQ(notes[0].text, "sharing the GNOME session (1 monitors)");
}

// Mutter types a keysym only when a key of its layout has it (alone, with
// Shift or AltGr) and drops any other without a word: "€" is on a key of
// the "us" layout mutter starts with, "é" on none. What is dropped is said
// in the log, once a character.
TEST_F(GnomeSessionTest, CharactersNoKeyOfTheLayoutHasAreSaidOnceInTheLog)
{
    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::GnomeDesktop::open(s_session->busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    struct Stopper {
        vmac::GnomeDesktop* desktop;
        ~Stopper() { desktop->stop(); }
    } stopper { desktop.get() };
    // The session's input opens now, its first-key warm-up with it.
    desktop->watchClipboard(true);
    std::string output = s_session->pathFor("wev-typing.txt");
    std::unique_ptr<NTestProcess> wev = s_session->startProgram({ "stdbuf", "-oL", "wev" }, output);
    // A third party's start: a minute at most. A new window takes the focus.
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("wl_keyboard] enter") != std::string::npos; },
        60))
        << sessionFileText(output);

    NLogCapture log;
    auto type = [&](const char16_t* text) {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(0, true, event);
        event->unicode = text;
        desktop->postEvent(event.get());
    };
    type(u"a\u00e9\u20acb");
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("utf8: 'b'") != std::string::npos; }, 20))
        << sessionFileText(output);
    type(u"\u00e9c");
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("utf8: 'c'") != std::string::npos; }, 20))
        << sessionFileText(output);
    desktop->syncForTesting();
    std::string seen = sessionFileText(output);
    EXPECT_NE(seen.find("utf8: 'a'"), std::string::npos);
    EXPECT_NE(seen.find("utf8: '\u20ac'"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("utf8: '\u00e9'"), std::string::npos) << seen;
    std::string text = log.text();
    EXPECT_EQ(sessionCount(text, "typed characters dropped"), 1u) << text;
    EXPECT_NE(text.find("typed characters dropped: \"\u00e9\" (no key of the session's keyboard layout us has them"),
        std::string::npos)
        << text;
    desktop->watchClipboard(false);
}

// The person switches input source while a viewer types (GNOME Shell
// records the switch in the session's settings, putting the source first in
// mru-sources): the layout is read again, and a character only the new
// layout has is typed. "^" is on no key of "de" (its key has the dead
// circumflex) and on Shift+6 of "us", the layout mutter types with here.
// The settings are written through this process's GSettings, whose
// (memory) backend the desktop shares.
TEST_F(GnomeSessionTest, TextFollowsASwitchOfInputSource)
{
    struct InputSources {
        GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
        void set(const char* key, const char* sources)
        {
            ASSERT_TRUE(g_settings_set_value(settings, key, g_variant_new_parsed(sources)));
            g_settings_sync();
        }
        ~InputSources()
        {
            g_settings_reset(settings, "sources");
            g_settings_reset(settings, "mru-sources");
            g_settings_sync();
            g_object_unref(settings);
        }
    } sources;
    sources.set("sources", "[('xkb', 'de'), ('xkb', 'us')]");
    sources.set("mru-sources", "[('xkb', 'de'), ('xkb', 'us')]");

    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::GnomeDesktop::open(s_session->busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    struct Stopper {
        vmac::GnomeDesktop* desktop;
        ~Stopper() { desktop->stop(); }
    } stopper { desktop.get() };
    NLogCapture log;
    // The session's input opens now, and its layout is read.
    desktop->watchClipboard(true);
    std::string output = s_session->pathFor("wev-switch.txt");
    std::unique_ptr<NTestProcess> wev = s_session->startProgram({ "stdbuf", "-oL", "wev" }, output);
    // A third party's start: a minute at most. A new window takes the focus.
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("wl_keyboard] enter") != std::string::npos; },
        60))
        << sessionFileText(output);
    auto type = [&](const char16_t* text) {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(0, true, event);
        event->unicode = text;
        desktop->postEvent(event.get());
    };
    type(u"^a");
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("utf8: 'a'") != std::string::npos; }, 20))
        << sessionFileText(output);
    EXPECT_EQ(sessionFileText(output).find("utf8: '^'"), std::string::npos);
    EXPECT_TRUE(log.holdsNow("typed characters dropped: \"^\" (no key of the session's keyboard layout de has them"));

    sources.set("mru-sources", "[('xkb', 'us'), ('xkb', 'de')]");
    EXPECT_TRUE(sessionWaitFor([&] { return log.holdsNow("the session's keyboard layout is now us"); }, 20))
        << log.text();
    type(u"^b");
    ASSERT_TRUE(sessionWaitFor([&] { return sessionFileText(output).find("utf8: 'b'") != std::string::npos; }, 20))
        << sessionFileText(output);
    EXPECT_NE(sessionFileText(output).find("utf8: '^'"), std::string::npos) << sessionFileText(output);
    desktop->watchClipboard(false);
}

// A key and a button a viewer still holds when the session closes are let
// go of with it; their releases, which come when the viewer's input goes
// later, open no session again (nothing is held any more), while a press
// does.
TEST_F(GnomeSessionTest, AReleaseAfterTheSessionClosedOpensNone)
{
    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::GnomeDesktop::open(s_session->busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    struct Stopper {
        vmac::GnomeDesktop* desktop;
        ~Stopper() { desktop->stop(); }
    } stopper { desktop.get() };
    auto log = std::make_unique<NLogCapture>();
    // Longer than the second the seat's new devices are given at the
    // opening: the presses find the session open.
    desktop->setSessionLingerForTesting(2.0);
    auto post = [&](int32_t type, bool keyboard) {
        NSmartPtr<vmac::Event> event;
        if (keyboard)
            vmac::Event::createKeyboard(0, type == vmac::kEventKeyDown, event);
        else
            vmac::Event::createMouse(type, NPoint { 20, 20 }, 0, event);
        desktop->postEvent(event.get());
        desktop->syncForTesting();
    };
    post(vmac::kEventKeyDown, true);
    post(vmac::kEventLeftMouseDown, false);
    EXPECT_TRUE(desktop->sessionOpenForTesting());
    EXPECT_TRUE(sessionWaitFor([&] { return !desktop->sessionOpenForTesting(); }, 20));
    post(vmac::kEventKeyUp, true);
    post(vmac::kEventLeftMouseUp, false);
    EXPECT_FALSE(desktop->sessionOpenForTesting());
    std::string text = log->text();
    EXPECT_EQ(sessionCount(text, "remote-desktop session opened for a viewer"), 1u) << text;
    log = std::make_unique<NLogCapture>();
    post(vmac::kEventKeyDown, true);
    EXPECT_TRUE(desktop->sessionOpenForTesting());
    post(vmac::kEventKeyUp, true);
    EXPECT_TRUE(sessionWaitFor([&] { return !desktop->sessionOpenForTesting(); }, 20));
    text = log->text();
    EXPECT_EQ(sessionCount(text, "remote-desktop session opened for a viewer"), 1u) << text;
}

} // namespace
