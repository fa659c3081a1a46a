// What the person's X session does to a shared desktop beyond drawing and
// input: its server going away, other programs moving the pointer.

#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Machine.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestXServer.h"

namespace {

// Every loss the machine tells, as its handler hears it.
struct X11SessionLosses {
    std::mutex mutex;
    std::vector<std::string> told;

    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return told;
    }
};

} // namespace

// The X server ends under a shared desktop (the person logs out): Xlib's
// own handler would end the process; instead the broken connection is
// logged, the loss is told once through the machine with the display's
// name, the process goes on, and the desktop stops without the server.
TEST(X11DesktopLost, TheServerGoingAwayIsToldAndTheProcessGoesOn)
{
    auto server = std::make_unique<NTestXServer>("640x480x24");
    if (!server->started())
        ZU_REAL_SERVER_MISSING(server->why());
    std::string name = server->name();
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    vmac::Machine::resetDesktopLostForTesting();
    X11SessionLosses losses;
    vmac::Machine::setDesktopLostHandler([&losses](const std::string& what) {
        std::lock_guard<std::mutex> lock(losses.mutex);
        losses.told.push_back(what);
    });
    NLogCapture log;
    NSmartPtr<vmac::X11Desktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::X11Desktop::open(name.c_str(), desktop, reason).m_code, 0) << reason;
    vmac::Machine::setDesktop(desktop);
    vmac::DesktopDisplays displays;
    desktop->copyDisplays(displays);
    EXPECT_EQ(displays.displays.size(), 1u);

    server->stop();
    EXPECT_TRUE(x11WaitFor([&] { return !losses.copy().empty(); }, 10));
    // Work for the lost desktop is refused at once, not waited for.
    EXPECT_FALSE(desktop->performAndWait([] { }, 5));
    vmac::Machine::setDesktop(nullptr);
    desktop->stop();
    desktop = nullptr;
    vmac::Machine::setDesktopLostHandler(nullptr);

    EXPECT_EQ(losses.copy(), (std::vector<std::string> { "the X display " + name }));
    std::string text = log.text();
    EXPECT_NE(text.find("the connection to the X display " + name + " broke"), std::string::npos) << text;
    EXPECT_NE(text.find("lost the X display " + name + ": nothing of it is shared any more"), std::string::npos)
        << text;
    vmac::Machine::resetDesktopLostForTesting();
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

namespace {

// Watches a framebuffer without looking at it.
class X11SessionWatcher : public vmac::FramebufferObserver {
public:
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>&) override { }
    void framebufferResized(vmac::Framebuffer*) override { }
};

class X11PointerMovesTest : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("800x600x24"); }

    bool movedLocallyTo(int x, int y)
    {
        std::vector<NSmartPtr<vmac::Event>> log;
        m_events->copyEventLog(log);
        for (const NSmartPtr<vmac::Event>& event : log) {
            if (event->route == vmac::EventRoute::Local && event->location.x == x && event->location.y == y)
                return true;
        }
        return false;
    }
    size_t localMoves()
    {
        std::vector<NSmartPtr<vmac::Event>> log;
        m_events->copyEventLog(log);
        return size_t(std::count_if(log.begin(), log.end(),
            [](const NSmartPtr<vmac::Event>& event) { return event->route == vmac::EventRoute::Local; }));
    }

    NSmartPtr<vmac::EventSystem> m_events;
};

} // namespace

// While a display is watched, a move another program makes (a warp, which
// brings no raw motion) comes to the event system as a local move; the
// host's own injected move does not come back as one; once nothing is
// watched the pointer is not read for such moves any more.
TEST_F(X11PointerMovesTest, OtherProgramsMovesAreLocalMovesWhileADisplayIsWatched)
{
    if (setUpStopped())
        return;
    vmac::EventSystem::current(m_events);
    NSmartPtr<vmac::WindowServer> windows;
    vmac::WindowServer::current(windows);
    uint32_t ids[4];
    uint32_t count = 0;
    ASSERT_EQ(windows->activeDisplayList(4, ids, &count).m_code, 0);
    ASSERT_EQ(count, 1u);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    windows->copyFramebuffer(ids[0], framebuffer);
    ASSERT_TRUE(framebuffer);
    X11SessionWatcher watcher;
    framebuffer->addObserver(&watcher);
    Display* other = XOpenDisplay(s_server->name().c_str());
    ASSERT_TRUE(other);

    m_events->clearEventLog();
    XWarpPointer(other, None, DefaultRootWindow(other), 0, 0, 0, 0, 432, 210);
    XSync(other, False);
    EXPECT_TRUE(x11WaitFor([&] { return movedLocallyTo(432, 210); }));

    // The host's own move is where the host put it: not the person's.
    m_events->clearEventLog();
    NSmartPtr<vmac::Event> move;
    vmac::Event::createMouse(vmac::kEventMouseMoved, NPoint { 500, 400 }, 0, move);
    m_events->post(move);
    m_desktop->syncForTesting();
    NMainRunLoop::shared()->runFor(0.15);
    m_desktop->syncForTesting();
    EXPECT_EQ(localMoves(), 0u);

    // Nothing watched: a warp is not looked for.
    framebuffer->removeObserver(&watcher);
    m_desktop->syncForTesting();
    m_events->clearEventLog();
    XWarpPointer(other, None, DefaultRootWindow(other), 0, 0, 0, 0, 100, 120);
    XSync(other, False);
    NMainRunLoop::shared()->runFor(0.15);
    m_desktop->syncForTesting();
    EXPECT_EQ(localMoves(), 0u);
    XCloseDisplay(other);
}
