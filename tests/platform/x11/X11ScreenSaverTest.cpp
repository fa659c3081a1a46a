#include "platform/x11/X11ScreenSaver.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gnome/GnomeModule.h"
#include "platform/machine/Machine.h"
#include "platform/power/Power.h"
#include "platform/x11/X11Desktop.h"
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

// The screen saver of a display of the test's own, with the X session's
// bus a private one (dbus-daemon) on which the services a desktop's idle
// timers answer to stand in, reached through the GNOME module's inhibitor.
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
        m_folder = testpath::temporaryPattern("zu-x11-bus");
        ASSERT_TRUE(mkdtemp(m_folder.data()));
        m_address = "unix:path=" + m_folder + "/bus";
        m_bus = std::make_unique<NTestProcess>(
            std::vector<std::string> { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_address });
        if (!m_bus->started())
            ZU_REAL_SERVER_MISSING("dbus-daemon is missing (dbus-daemon)");
        // Ready once it takes a connection: its socket file is there (bound)
        // a moment before it listens.
        bool answers = false;
        for (int i = 0; i < 500 && !answers; ++i) {
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection) {
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                g_object_unref(connection);
                answers = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(answers) << "the private bus does not answer";
        m_display = XOpenDisplay(s_server->name().c_str());
        ASSERT_TRUE(m_display);
    }
    void TearDown() override
    {
        if (m_display)
            XCloseDisplay(m_display);
        m_bus.reset();
        if (!m_folder.empty()) {
            unlink((m_folder + "/bus").c_str());
            rmdir(m_folder.c_str());
        }
    }

    inline static NTestXServer* s_server = nullptr;
    vmac::GnomeModule m_module;
    std::string m_folder;
    std::string m_address;
    std::unique_ptr<NTestProcess> m_bus;
    Display* m_display = nullptr;
};

// Keeping the display awake holds an inhibitor of the session's own idle
// timers too, and letting it sleep (or stopping) gives the cookie back to
// the service that gave it: the session manager when the session has one,
// else the common screen-saver service; a session with neither is logged
// once and keeps the X screen saver suspended all the same.
TEST_F(X11ScreenSaverSessionBusTest, TheSessionsIdleTimersAreInhibitedToo)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case {
        const char* name;
        bool sessionManager;
        bool screenSaverService;
        bool endByStop;
    };
    const Case cases[] = {
        { "Xfce: the screen-saver service", false, true, false },
        { "GNOME on X: the session manager first", true, true, true },
        { "neither", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        saver.setSessionBusForTesting(&m_module, m_address);
        for (int round = 0; round < 2; ++round) {
            saver.keepAwake(true);
            EXPECT_EQ(saver.isSessionInhibited(), c.sessionManager || c.screenSaverService);
            EXPECT_TRUE(saver.isSuspended());
            if (c.endByStop && round == 1)
                saver.stop();
            else
                saver.keepAwake(false);
            EXPECT_FALSE(saver.isSessionInhibited());
            EXPECT_FALSE(saver.isSuspended());
        }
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
        if (c.sessionManager || c.screenSaverService) {
            EXPECT_EQ(first, std::string::npos) << text;
        } else {
            ASSERT_NE(first, std::string::npos) << text;
            EXPECT_EQ(text.find(missing, first + 1), std::string::npos) << "logged once";
        }
        saver.stop();
    }
}

} // namespace
