#include "platform/x11/X11ScreenSaver.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdint>
#include <string>

#include "platform/machine/Machine.h"
#include "platform/power/Power.h"
#include "platform/x11/X11Desktop.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NTestProcess.h"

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
            GTEST_SKIP() << "xset is missing (x11-xserver-utils)";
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

} // namespace
