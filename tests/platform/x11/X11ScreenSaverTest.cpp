#include "platform/x11/X11ScreenSaver.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/WindowServer.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/gnome/GnomeIdleInhibitor.h"
#include "platform/gnome/GnomeModule.h"
#include "platform/machine/DesktopIdleNotice.h"
#include "platform/machine/Machine.h"
#include "platform/power/Power.h"
#include "platform/ui/NUiApplication.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11SessionInhibitor.h"
#include "tests/platform/gnome/GnomeSessionManagerStandIn.h"
#include "tests/platform/x11/ScreenSaverServiceStandIn.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestProcess.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

// The display's screen saver against the machine's power, as the person's
// session sets it up: `xset s 1 1` (on after a second without input), and
// its state read as a screen locker reads it (XScreenSaverQueryInfo) over a
// connection of the test's own.
class X11ScreenSaverTest : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("640x480x24"); }

    void SetUp() override
    {
        X11DesktopFixture::SetUp();
        if (setUpStopped())
            return;
        m_observer = XOpenDisplay(s_server->name().c_str());
        ASSERT_TRUE(m_observer);
        NTestProcess xset({ "xset", "s", "1", "1" }, { "DISPLAY=" + s_server->name() });
        if (!xset.started())
            ZU_REAL_SERVER_MISSING("xset is missing (x11-xserver-utils)");
        ASSERT_EQ(xset.wait(10), 0);
        vmac::Power::current(m_power);
        ASSERT_TRUE(m_power);
    }
    void TearDown() override
    {
        if (m_observer)
            XCloseDisplay(m_observer);
        X11DesktopFixture::TearDown();
    }

    bool saverIsOn()
    {
        XScreenSaverInfo info {};
        if (!XScreenSaverQueryInfo(m_observer, DefaultRootWindow(m_observer), &info))
            return false;
        return info.state == ScreenSaverOn;
    }
    uint32_t keepAwake(const char* name)
    {
        uint32_t id = 0;
        EXPECT_EQ(m_power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                      name, &id),
            vmac::kPowerSuccess);
        return id;
    }

    Display* m_observer = nullptr;
    NSmartPtr<vmac::Power> m_power;
};

// While a viewer watches without typing the screen saver stays off, however
// many assertions come and go; it comes on once the last one has gone.
TEST_F(X11ScreenSaverTest, TheScreenSaverStaysOffWhileTheDisplayIsKeptAwake)
{
    if (setUpStopped())
        return;
    uint32_t first = keepAwake("MZD: remote connection active");
    ASSERT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));
    // Other kinds of assertion keep nothing awake on the display.
    uint32_t other = 0;
    ASSERT_EQ(m_power->createAssertion("PreventUserIdleSystemSleep", vmac::kPowerAssertionLevelOn, "other", &other),
        vmac::kPowerSuccess);
    EXPECT_FALSE(x11WaitFor([&] { return saverIsOn(); }, 2.5));

    uint32_t second = keepAwake("MZD: remote connection active");
    ASSERT_EQ(m_power->releaseAssertion(first), vmac::kPowerSuccess);
    EXPECT_FALSE(x11WaitFor([&] { return saverIsOn(); }, 1.5));
    EXPECT_TRUE(m_desktop->keepsDisplayAwakeForTesting());

    ASSERT_EQ(m_power->releaseAssertion(second), vmac::kPowerSuccess);
    EXPECT_TRUE(x11WaitFor([&] { return saverIsOn(); }, 5));
    EXPECT_FALSE(m_desktop->keepsDisplayAwakeForTesting());
    EXPECT_EQ(m_power->releaseAssertion(other), vmac::kPowerSuccess);
}

// A screen saver already on when a viewer arrives stays on under the
// assertion alone; declaring the user active turns it off, and the
// assertion keeps it off.
TEST_F(X11ScreenSaverTest, DeclaredUserActivityWakesTheDisplay)
{
    if (setUpStopped())
        return;
    ASSERT_TRUE(x11WaitFor([&] { return saverIsOn(); }, 5));
    uint32_t held = keepAwake("MZD: remote connection active");
    ASSERT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));
    EXPECT_TRUE(saverIsOn());
    uint32_t activity = 0;
    ASSERT_EQ(m_power->declareUserActivity("MZD: wake action", vmac::kPowerUserActiveLocal, &activity),
        vmac::kPowerSuccess);
    EXPECT_TRUE(x11WaitFor([&] { return !saverIsOn(); }, 2));
    EXPECT_FALSE(x11WaitFor([&] { return saverIsOn(); }, 2));
    EXPECT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
}

// The display is let go when the desktop is taken out of the machine and
// when the machine's services are replaced (the new power holds nothing);
// a desktop installed while an assertion is held is told at once.
TEST_F(X11ScreenSaverTest, TheDisplayFollowsTheMachinesDesktopAndServices)
{
    if (setUpStopped())
        return;
    (void)keepAwake("held");
    ASSERT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));
    vmac::Machine::setDesktop(nullptr);
    EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->keepsDisplayAwakeForTesting(); }));
    vmac::Machine::setDesktop(m_desktop);
    EXPECT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));

    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->keepsDisplayAwakeForTesting(); }));
    EXPECT_TRUE(x11WaitFor([&] { return saverIsOn(); }, 5));
}

// A private session bus (dbus-daemon) at a socket of the test's own, on
// which the services a desktop's idle timers answer to stand in. It can be
// stopped (SIGSTOP) as a hung bus is, and is let go on (SIGCONT) before it
// ends.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        m_folder = testpath::temporaryPattern("zu-x11-bus");
        if (!mkdtemp(m_folder.data())) {
            m_folder.clear();
            m_why = "no folder for the bus's socket";
            return;
        }
        m_address = "unix:path=" + m_folder + "/bus";
        m_process = std::make_unique<NTestProcess>(
            std::vector<std::string> { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_address });
        if (!m_process->started()) {
            m_missing = true;
            m_why = "dbus-daemon is missing (dbus-daemon)";
            return;
        }
        // Ready once it takes a connection: its socket file is there (bound)
        // a moment before it listens.
        for (int i = 0; i < 500 && !m_answers; ++i) {
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection) {
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                g_object_unref(connection);
                m_answers = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!m_answers)
            m_why = "the private bus does not answer";
    }
    ~PrivateSessionBus()
    {
        resume();
        m_process.reset();
        if (!m_folder.empty()) {
            unlink((m_folder + "/bus").c_str());
            rmdir(m_folder.c_str());
        }
    }

    bool answers() const { return m_answers; }
    bool missing() const { return m_missing; }
    const std::string& why() const { return m_why; }
    const std::string& address() const { return m_address; }

    // The bus stops answering anyone, as a hung daemon: connections are
    // taken by the kernel and then wait, their authentication included.
    void pause()
    {
        if (m_process && m_process->pid() > 0 && kill(m_process->pid(), SIGSTOP) == 0)
            m_paused = true;
    }
    void resume()
    {
        if (m_paused && m_process && m_process->pid() > 0)
            kill(m_process->pid(), SIGCONT);
        m_paused = false;
    }

private:
    std::string m_folder;
    std::string m_address;
    std::unique_ptr<NTestProcess> m_process;
    bool m_answers = false;
    bool m_missing = false;
    bool m_paused = false;
    std::string m_why;
};

// The screen saver of a display of the test's own, with the X session's
// bus a private one, reached through the GNOME module's inhibitor.
class X11ScreenSaverSessionBusTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new NTestXServer("640x480x24"); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        if (!s_server->started())
            ZU_REAL_SERVER_MISSING(s_server->why());
        std::string why;
        ASSERT_EQ(vmac::GnomeModule::load(ZU_GNOME_MODULE_PATH, m_module, why).m_code, 0) << why;
        m_bus = std::make_unique<PrivateSessionBus>();
        if (m_bus->missing())
            ZU_REAL_SERVER_MISSING(m_bus->why());
        ASSERT_TRUE(m_bus->answers()) << m_bus->why();
        m_address = m_bus->address();
        m_display = XOpenDisplay(s_server->name().c_str());
        ASSERT_TRUE(m_display);
    }
    void TearDown() override
    {
        if (m_display)
            XCloseDisplay(m_display);
        m_bus.reset();
    }

    inline static NTestXServer* s_server = nullptr;
    vmac::GnomeModule m_module;
    std::string m_address;
    std::unique_ptr<PrivateSessionBus> m_bus;
    Display* m_display = nullptr;
};

// The application's notices, as a screen renderer hears them.
class IdleNoticeRecorder : public NObject {
    N_CLASS(IdleNoticeRecorder, NObject)
public:
    void notice(NString* text) { notices.push_back(text && text->utf8String() ? text->utf8String() : ""); }
    std::vector<std::string> notices;
};

// The session manager was asked `count` times, Inhibit then Uninhibit of
// the cookie it gave, again and again.
void expectInhibitPairs(const std::vector<GnomeSessionManagerStandIn::Call>& calls, size_t count)
{
    ASSERT_EQ(calls.size(), count);
    for (size_t i = 1; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i - 1].method, "Inhibit");
        EXPECT_EQ(calls[i].method, "Uninhibit");
        EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie);
    }
}

// What the person is told: the notice's first words and `why`; nothing
// for a null `why`.
std::vector<std::string> idleNotices(const char* why)
{
    if (!why)
        return {};
    return { std::string("The screen may blank or lock while a viewer watches: ") + why };
}

// Keeping the display awake holds an inhibitor of the session's own idle
// timers too, and letting it sleep (or stopping) gives the cookie back to
// the service that gave it: the session manager when the session has one,
// else the common screen-saver service; a session with neither, or one
// that names no bus, is logged once and keeps the X screen saver suspended
// all the same, and the person is told once, in a notice of the
// application, however many viewers come (another screen saver, as a
// desktop opened again makes, says nothing more).
TEST_F(X11ScreenSaverSessionBusTest, TheSessionsIdleTimersAreInhibitedToo)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case {
        const char* name;
        bool busNamed;
        bool sessionManager;
        bool screenSaverService;
        bool endByStop;
        // What the person's notice says after its first words; null: none.
        const char* notice;
    };
    const Case cases[] = {
        { "Xfce: the screen-saver service", true, false, true, false, nullptr },
        { "GNOME on X: the session manager first", true, true, true, true, nullptr },
        { "neither", true, false, false, false,
            "the desktop has no service that keeps it awake (its session bus has neither org.gnome.SessionManager "
            "nor org.freedesktop.ScreenSaver)" },
        { "no bus named", false, false, false, true,
            "this X session names no session bus (DBUS_SESSION_BUS_ADDRESS), so a desktop that times idleness "
            "itself cannot be asked to keep it awake" },
    };
    NUiApplication* application = NUiApplication::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host run of its own.
        vmac::resetDesktopIdleNoticeForTesting();
        NSmartPtr<IdleNoticeRecorder> recorder = NMakeObject<IdleNoticeRecorder>();
        application->noticeList().addWeak(recorder.get(), &IdleNoticeRecorder::notice);
        const std::string address = c.busNamed ? m_address : std::string();
        std::unique_ptr<GnomeSessionManagerStandIn> manager;
        std::unique_ptr<ScreenSaverServiceStandIn> service;
        if (c.sessionManager) {
            manager = std::make_unique<GnomeSessionManagerStandIn>(m_address);
            ASSERT_TRUE(manager->serving());
        }
        if (c.screenSaverService) {
            service = std::make_unique<ScreenSaverServiceStandIn>(m_address);
            ASSERT_TRUE(service->serving());
        }
        NLogCapture log;
        vmac::X11ScreenSaver saver(m_display);
        saver.start();
        saver.setSessionBusForTesting(&m_module, address);
        for (int round = 0; round < 2; ++round) {
            saver.keepAwake(true);
            ASSERT_TRUE(saver.waitForSessionBusForTesting(10));
            EXPECT_EQ(saver.isSessionInhibited(), c.sessionManager || c.screenSaverService);
            EXPECT_TRUE(saver.isSuspended());
            if (c.endByStop && round == 1)
                saver.stop();
            else
                saver.keepAwake(false);
            ASSERT_TRUE(saver.waitForSessionBusForTesting(10));
            EXPECT_FALSE(saver.isSessionInhibited());
            EXPECT_FALSE(saver.isSuspended());
        }
        // After a stop the inhibitor's thread gives the cookie back as it
        // ends.
        if (c.endByStop)
            ASSERT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(10));
        std::vector<std::string> seen;
        if (manager) {
            std::vector<GnomeSessionManagerStandIn::Call> calls = manager->calls();
            ASSERT_EQ(calls.size(), 4u);
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(calls[i].method, i % 2 ? "Uninhibit" : "Inhibit");
                if (i % 2 == 0)
                    EXPECT_EQ(calls[i].flags, 8u);
                else
                    EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie);
            }
        }
        if (service) {
            std::vector<ScreenSaverServiceStandIn::Call> calls = service->calls();
            // Asked only when the session has no session manager.
            ASSERT_EQ(calls.size(), c.sessionManager ? 0u : 4u);
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(calls[i].method, i % 2 ? "UnInhibit" : "Inhibit");
                if (i % 2 == 0) {
                    EXPECT_EQ(calls[i].application, "zu-host");
                    EXPECT_FALSE(calls[i].reason.empty());
                    EXPECT_NE(calls[i].cookie, 0u);
                } else {
                    EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie);
                }
            }
        }
        const std::string missing = "the session bus has no org.gnome.SessionManager nor org.freedesktop.ScreenSaver";
        const std::string& text = log.text();
        size_t first = text.find(missing);
        if (!c.busNamed) {
            const std::string noBus = "the X session names no session bus (DBUS_SESSION_BUS_ADDRESS)";
            size_t said = text.find(noBus);
            ASSERT_NE(said, std::string::npos) << text;
            EXPECT_EQ(text.find(noBus, said + 1), std::string::npos) << "logged once";
        }
        if (c.sessionManager || c.screenSaverService || !c.busNamed) {
            EXPECT_EQ(first, std::string::npos) << text;
        } else {
            ASSERT_NE(first, std::string::npos) << text;
            EXPECT_EQ(text.find(missing, first + 1), std::string::npos) << "logged once";
        }
        saver.stop();
        EXPECT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(10));
        // The next viewer on a desktop opened again.
        vmac::X11ScreenSaver again(m_display);
        again.start();
        again.setSessionBusForTesting(&m_module, address);
        again.keepAwake(true);
        ASSERT_TRUE(again.waitForSessionBusForTesting(10));
        again.stop();
        EXPECT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(10));
        // Posted to the main run loop before the waits above ended.
        NMainRunLoop::shared()->runFor(0.05);
        EXPECT_EQ(recorder->notices, idleNotices(c.notice));
        application->noticeList().removeTarget(recorder.get());
    }
}

// An X session whose bus address names its bus and also asks for one to be
// started, before or after it: keeping the display awake holds the
// inhibitor on the bus it names (through an entry that cannot be reached
// first, too); a list that only asks for a bus to be started is refused
// and the person told, as a lone "autolaunch:" is.
TEST_F(X11ScreenSaverSessionBusTest, AnAddressListAlsoAskingForABusUsesTheBusItNames)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case {
        std::string list;
        bool held;
    };
    const Case cases[] = {
        { m_address + ";autolaunch:", true },
        { "autolaunch:;" + m_address, true },
        { "unix:path=/nonexistent/zu-bus;" + m_address + ";autolaunch:", true },
        { "autolaunch:;autolaunch:scope=zu", false },
    };
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = before ? before : "";
    ScreenSaverServiceStandIn service(m_address);
    ASSERT_TRUE(service.serving());
    NUiApplication* application = NUiApplication::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        vmac::resetDesktopIdleNoticeForTesting();
        NSmartPtr<IdleNoticeRecorder> recorder = NMakeObject<IdleNoticeRecorder>();
        application->noticeList().addWeak(recorder.get(), &IdleNoticeRecorder::notice);
        setenv("DBUS_SESSION_BUS_ADDRESS", c.list.c_str(), 1);
        size_t asked = service.calls().size();
        vmac::X11ScreenSaver saver(m_display);
        saver.start();
        saver.setGnomeModuleForTesting(&m_module);
        saver.keepAwake(true);
        EXPECT_TRUE(saver.waitForSessionBusForTesting(10));
        EXPECT_EQ(saver.isSessionInhibited(), c.held);
        saver.keepAwake(false);
        EXPECT_TRUE(saver.waitForSessionBusForTesting(10));
        saver.stop();
        EXPECT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(10));
        EXPECT_EQ(service.calls().size() - asked, c.held ? 2u : 0u);
        NMainRunLoop::shared()->runFor(0.05);
        EXPECT_EQ(recorder->notices,
            idleNotices(c.held ? nullptr
                               : "this X session names no bus of its own (DBUS_SESSION_BUS_ADDRESS asks for one to be "
                                 "started), so a desktop that times idleness itself cannot be asked to keep it awake"));
        application->noticeList().removeTarget(recorder.get());
    }
    if (before)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The GNOME desktop's own inhibitor, whose owner runs a GLib context of its
// own (the desktop's thread): an Inhibit the stopped bus carries out once it
// goes on is given back from that context at once when the display may
// sleep by then, and held when it is still to be kept awake; while its
// answer is awaited the bus is not asked again (it would only hold another
// call for its whole time), and once it has come the next keep-awake asks
// again.
TEST_F(X11ScreenSaverSessionBusTest, ALateInhibitIsGivenBackFromTheOwnersContext)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    GnomeSessionManagerStandIn manager(m_address);
    ASSERT_TRUE(manager.serving());
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(connection);
    auto runUntil = [&](const std::function<bool()>& done, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(context, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    {
        vmac::GnomeIdleInhibitor inhibitor(connection);
        m_bus->pause();
        inhibitor.keepAwake(true);
        EXPECT_FALSE(inhibitor.isInhibiting());
        EXPECT_EQ(inhibitor.whyNotHeld(), "the desktop did not answer within 3000 ms when asked to keep it awake");
        auto asked = std::chrono::steady_clock::now();
        inhibitor.keepAwake(false);
        inhibitor.keepAwake(true);
        EXPECT_FALSE(inhibitor.isInhibiting());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
            vmac::GnomeIdleInhibitor::kInhibitTimeoutMs / 1000.0);
        inhibitor.keepAwake(false);
        m_bus->resume();
        EXPECT_TRUE(runUntil([&] { return manager.calls().size() >= 2; }, 10));
        std::vector<GnomeSessionManagerStandIn::Call> calls = manager.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].method, "Inhibit");
        EXPECT_EQ(calls[1].method, "Uninhibit");
        EXPECT_EQ(calls[1].cookie, calls[0].cookie);
        inhibitor.keepAwake(true);
        EXPECT_TRUE(inhibitor.isInhibiting());
        inhibitor.stop();
        calls = manager.calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[2].method, "Inhibit");
        EXPECT_EQ(calls[3].method, "Uninhibit");
        EXPECT_EQ(calls[3].cookie, calls[2].cookie);

        // A late answer that comes while the display is still to be kept
        // awake brings the inhibitor that keeps it so, until it may sleep.
        m_bus->pause();
        inhibitor.keepAwake(true);
        EXPECT_FALSE(inhibitor.isInhibiting());
        m_bus->resume();
        EXPECT_TRUE(runUntil([&] { return inhibitor.isInhibiting(); }, 10));
        EXPECT_EQ(inhibitor.whyNotHeld(), "");
        EXPECT_EQ(manager.calls().size(), 5u);
        inhibitor.stop();
        expectInhibitPairs(manager.calls(), 6);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// The X desktop of a display of the test's own, as the machine's, with its
// session bus a private one that is stopped (SIGSTOP) before a viewer's
// session keeps the display awake.
class X11StoppedSessionBusTest : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("640x480x24"); }

    void SetUp() override
    {
        X11DesktopFixture::SetUp();
        if (setUpStopped())
            return;
        std::string why;
        ASSERT_EQ(vmac::GnomeModule::load(ZU_GNOME_MODULE_PATH, m_module, why).m_code, 0) << why;
        m_bus = std::make_unique<PrivateSessionBus>();
        if (m_bus->missing())
            ZU_REAL_SERVER_MISSING(m_bus->why());
        ASSERT_TRUE(m_bus->answers()) << m_bus->why();
        m_desktop->setSessionBusForTesting(&m_module, m_bus->address());
        m_client = XOpenDisplay(s_server->name().c_str());
        ASSERT_TRUE(m_client);
        m_gc = XCreateGC(m_client, DefaultRootWindow(m_client), 0, nullptr);
        vmac::Power::current(m_power);
        ASSERT_TRUE(m_power);
        NSmartPtr<vmac::WindowServer> server;
        vmac::WindowServer::current(server);
        ASSERT_TRUE(server);
        uint32_t ids[4];
        uint32_t count = 0;
        ASSERT_EQ(server->activeDisplayList(4, ids, &count).m_code, 0);
        ASSERT_EQ(count, 1u);
        m_displayId = ids[0];
    }
    void TearDown() override
    {
        // A bus still stopped would hold whatever waits for it.
        if (m_bus)
            m_bus->resume();
        if (m_client) {
            XFreeGC(m_client, m_gc);
            XCloseDisplay(m_client);
        }
        X11DesktopFixture::TearDown();
        EXPECT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(15));
        m_bus.reset();
    }

    // A program draws on the screen; a capture that keeps up shows it.
    void draw(uint32_t rgb)
    {
        XSetForeground(m_client, m_gc, rgb);
        XFillRectangle(m_client, DefaultRootWindow(m_client), m_gc, 40, 40, 100, 80);
        XSync(m_client, False);
    }

    vmac::GnomeModule m_module;
    std::unique_ptr<PrivateSessionBus> m_bus;
    Display* m_client = nullptr;
    GC m_gc = nullptr;
    NSmartPtr<vmac::Power> m_power;
    uint32_t m_displayId = 0;
};

// A session bus that does not answer holds up only the idle inhibitor's own
// thread: the X thread keeps the display awake at once and frames keep
// coming while the bus is stopped, and the desktop stops without waiting
// for the bus. A bus that answers a moment later is given the inhibitor
// then (and has it back when the display may sleep); one still stopped
// when the desktop goes is left, and the inhibitor's thread ends once the
// bus answers, any cookie it was given handed back. A bus still stopped
// when its time is up while a viewer watches is told to the person, once;
// when it answers again while that viewer still watches, the viewer is
// kept awake then (the connection tried again, or the Inhibit given up on
// carried out and its inhibitor held); once nobody watches, an Inhibit it
// carries out is given back at once, and the next keep-awake asks it
// again. The session manager is asked exactly as often to give back as to
// inhibit, by the same cookies.
TEST_F(X11StoppedSessionBusTest, AStoppedSessionBusHoldsUpNeitherTheDisplayNorTheDesktopsStop)
{
    if (setUpStopped())
        return;
    // AnswersWhileAwake with a notice: past its time, the person told.
    enum class Then { StaysStoppedAndTheDesktopStops, AnswersWhileAwake, StaysStoppedPastItsTime };
    struct Case {
        const char* name;
        Then then;
        // The desktop of the row before, whose connection to the bus is
        // made, rather than a new one.
        bool connected;
        // What the person is told after the notice's first words.
        const char* notice;
    };
    // Each but a connected one with a desktop, and so a session bus
    // connection, of its own.
    const Case cases[] = {
        { "the bus is still stopped when the desktop stops", Then::StaysStoppedAndTheDesktopStops, false, nullptr },
        { "the bus answers while the display is kept awake", Then::AnswersWhileAwake, false, nullptr },
        { "the bus stops once connected and answers past the call's time, the viewer still watching",
            Then::AnswersWhileAwake, true,
            "the desktop did not answer within 3000 ms when asked to keep it awake" },
        { "the bus stops once connected and stays stopped past the call's time", Then::StaysStoppedPastItsTime, true,
            "the desktop did not answer within 3000 ms when asked to keep it awake" },
        { "the bus is still stopped when the connection's time is up", Then::StaysStoppedPastItsTime, false,
            "the desktop cannot be asked to keep it awake (the session bus did not answer within 3000 ms)" },
        { "the bus answers past the connection's time, the viewer still watching",
            Then::AnswersWhileAwake, false,
            "the desktop cannot be asked to keep it awake (the session bus did not answer within 3000 ms)" },
    };
    NUiApplication* application = NUiApplication::shared();
    bool used = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.connected && used && m_desktop) {
            vmac::Machine::setDesktop(nullptr);
            m_desktop->stop();
            m_desktop = nullptr;
        }
        used = true;
        // What earlier tests posted reaches nobody; a host run of its own.
        NMainRunLoop::shared()->runFor(0.01);
        vmac::resetDesktopIdleNoticeForTesting();
        NSmartPtr<IdleNoticeRecorder> recorder = NMakeObject<IdleNoticeRecorder>();
        application->noticeList().addWeak(recorder.get(), &IdleNoticeRecorder::notice);
        if (!m_desktop) {
            std::string reason;
            ASSERT_EQ(vmac::X11Desktop::open(s_server->name().c_str(), m_desktop, reason).m_code, 0) << reason;
            vmac::Machine::setDesktop(m_desktop);
            m_desktop->syncForTesting();
            m_desktop->setSessionBusForTesting(&m_module, m_bus->address());
        }
        auto manager = std::make_unique<GnomeSessionManagerStandIn>(m_bus->address());
        ASSERT_TRUE(manager->serving());
        auto capture = std::make_unique<X11StreamCapture>(m_displayId, 640, 480);
        ASSERT_TRUE(capture->ok());
        ASSERT_TRUE(capture->sink().waitForFrames(1));

        m_bus->pause();
        uint32_t held = 0;
        ASSERT_EQ(m_power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                      "MZD: remote connection active", &held),
            vmac::kPowerSuccess);
        // The X thread answers, and has suspended the screen saver.
        ASSERT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));
        EXPECT_FALSE(m_desktop->inhibitsSessionForTesting());

        if (c.then == Then::AnswersWhileAwake) {
            if (c.notice) {
                EXPECT_TRUE(x11WaitFor([&] { return !recorder->notices.empty(); },
                    vmac::X11SessionInhibitor::kSessionBusTimeoutMs / 1000.0 + 5));
                EXPECT_FALSE(m_desktop->inhibitsSessionForTesting());
            }
            m_bus->resume();
            // Kept awake once the bus answers, past its time too (the
            // viewer who came while it did not answer), with no other
            // keep-awake asked for.
            EXPECT_TRUE(x11WaitFor([&] { return m_desktop->inhibitsSessionForTesting(); }, 30));
            ASSERT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->inhibitsSessionForTesting(); }, 10));
            expectInhibitPairs(manager->calls(), 2);
            NMainRunLoop::shared()->runFor(0.05);
            EXPECT_EQ(recorder->notices, idleNotices(c.notice));
            application->noticeList().removeTarget(recorder.get());
            continue;
        }
        if (c.then == Then::StaysStoppedPastItsTime) {
            EXPECT_TRUE(x11WaitFor([&] { return !recorder->notices.empty(); },
                vmac::X11SessionInhibitor::kSessionBusTimeoutMs / 1000.0 + 5));
            // The viewer goes and another comes, the bus still stopped:
            // nothing more is said.
            ASSERT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->keepsDisplayAwakeForTesting(); }));
            ASSERT_EQ(m_power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                          "MZD: remote connection active", &held),
                vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return m_desktop->keepsDisplayAwakeForTesting(); }));
            ASSERT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->keepsDisplayAwakeForTesting(); }));
            NMainRunLoop::shared()->runFor(0.05);
            EXPECT_EQ(recorder->notices, idleNotices(c.notice));
            EXPECT_FALSE(m_desktop->inhibitsSessionForTesting());
            application->noticeList().removeTarget(recorder.get());
            // A connection never made asked nothing; one made asked once,
            // the second viewer's keep-awake waiting for that answer.
            std::vector<GnomeSessionManagerStandIn::Call> calls = manager->calls();
            EXPECT_TRUE(calls.empty());
            m_bus->resume();
            if (c.connected) {
                // The bus carries out the Inhibit given up on: its late
                // answer's inhibitor is given back at once, with nobody
                // keeping the display awake.
                EXPECT_TRUE(x11WaitFor([&] { return manager->calls().size() >= 2; }, 10)) << manager->calls().size();
                calls = manager->calls();
                ASSERT_EQ(calls.size(), 2u);
                EXPECT_EQ(calls[0].method, "Inhibit");
                EXPECT_EQ(calls[1].method, "Uninhibit");
                EXPECT_EQ(calls[1].cookie, calls[0].cookie);
            }
            // The next keep-awake asks the bus again (a connection not made
            // before is made now), and gets the inhibitor back once the
            // display may sleep.
            ASSERT_EQ(m_power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                          "MZD: remote connection active", &held),
                vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return m_desktop->inhibitsSessionForTesting(); }, 10));
            ASSERT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
            EXPECT_TRUE(x11WaitFor([&] { return !m_desktop->inhibitsSessionForTesting(); }, 10));
            calls = manager->calls();
            ASSERT_EQ(calls.size(), c.connected ? 4u : 2u);
            for (size_t i = 1; i < calls.size(); i += 2) {
                EXPECT_EQ(calls[i - 1].method, "Inhibit");
                EXPECT_EQ(calls[i].method, "Uninhibit");
                EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie);
            }
            continue;
        }
        application->noticeList().removeTarget(recorder.get());
        for (uint32_t rgb : { 0xC02020u, 0x20C020u, 0x2020C0u }) {
            size_t before = capture->sink().count();
            draw(rgb);
            EXPECT_TRUE(capture->sink().waitForFrames(before + 1)) << "no frame while the bus is stopped";
        }
        capture.reset();
        // The stop (the host's end at SIGTERM) does not wait for the bus:
        // it returns well before the inhibitor's own time for the bus.
        vmac::Machine::setDesktop(nullptr);
        auto stopping = std::chrono::steady_clock::now();
        m_desktop->stop();
        double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
        EXPECT_LT(stopSeconds, vmac::X11SessionInhibitor::kSessionBusTimeoutMs / 1000.0);
        m_desktop = nullptr;
        EXPECT_EQ(m_power->releaseAssertion(held), vmac::kPowerSuccess);
        m_bus->resume();
        EXPECT_TRUE(vmac::X11SessionInhibitor::waitForAllToEndForTesting(15));
        // Whatever the bus was given before the thread gave up on it, it has
        // back.
        std::vector<GnomeSessionManagerStandIn::Call> calls = manager->calls();
        ASSERT_EQ(calls.size() % 2, 0u);
        for (size_t i = 1; i < calls.size(); i += 2) {
            EXPECT_EQ(calls[i - 1].method, "Inhibit");
            EXPECT_EQ(calls[i].method, "Uninhibit");
            EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie);
        }
    }
}

} // namespace
