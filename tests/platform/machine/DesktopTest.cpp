#include "platform/machine/Desktop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Machine.h"
#include "tests/platform/capture/CaptureTestSupport.h"

namespace {

constexpr uint32_t kWatchedColor = 0xFF336699;

vmac::DisplayModeFacts modeFacts(int32_t id, int64_t width, int64_t height)
{
    return vmac::DisplayModeFacts { id, width, height, width, height, 60, 0, true };
}

// A desktop whose displays a test sets, which records what the machine asks
// of it and paints a watched framebuffer in one colour, as a real desktop
// brings it up to date.
class FakeDesktop : public vmac::Desktop {
public:
    const char* kind() const override { return "fake"; }
    std::string name() const override { return "test"; }

    void copyDisplays(vmac::DesktopDisplays& out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        out = displays;
    }
    int32_t applyModes(const std::vector<vmac::DesktopModeChange>& changes) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            applied.insert(applied.end(), changes.begin(), changes.end());
            if (refusal != vmac::kDisplayErrorNone)
                return refusal;
            for (const vmac::DesktopModeChange& change : changes) {
                for (vmac::DesktopDisplay& display : displays.displays) {
                    if (display.id == change.display)
                        display.currentModeID = change.modeID;
                }
            }
            ++displays.generation;
        }
        // A real desktop reports its new modes before it answers.
        NSmartPtr<vmac::WindowServer> server;
        vmac::WindowServer::current(server);
        server->desktopDisplaysChanged();
        return vmac::kDisplayErrorNone;
    }
    void watchFramebuffer(uint32_t display, vmac::Framebuffer* framebuffer, bool watching) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            watches.push_back({ display, watching });
        }
        if (watching)
            framebuffer->fillRect(NIntRect { 0, 0, framebuffer->width(), framebuffer->height() }, kWatchedColor);
    }
    void postEvent(vmac::Event* event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(event);
    }
    void servicesReplaced() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++replacements;
    }

    // Changes the displays as the desktop's people would.
    template<typename Change>
    void change(Change edit)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            edit(displays);
            ++displays.generation;
        }
        NSmartPtr<vmac::WindowServer> server;
        vmac::WindowServer::current(server);
        server->desktopDisplaysChanged();
    }

    struct Watch {
        uint32_t display;
        bool watching;
    };
    std::mutex mutex;
    vmac::DesktopDisplays displays;
    int32_t refusal = vmac::kDisplayErrorNone;
    std::vector<vmac::DesktopModeChange> applied;
    std::vector<Watch> watches;
    std::vector<NSmartPtr<vmac::Event>> events;
    int replacements = 0;
};

struct Received {
    uint32_t display;
    uint32_t flags;
    bool operator==(const Received&) const = default;
};

void recordReconfiguration(uint32_t display, uint32_t flags, void* userInfo)
{
    static_cast<std::vector<Received>*>(userInfo)->push_back({ display, flags });
}

class DesktopTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A scenario with its own displays and a scene: the desktop's win.
        ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 1}], "scene": "typing"}})").m_code,
            0);
        m_desktop = NMakeObject<FakeDesktop>();
        m_desktop->displays.generation = 1;
        m_desktop->displays.mainDisplay = 20;
        m_desktop->displays.displays = {
            { 10, { 0, 0 }, { modeFacts(100, 800, 600), modeFacts(101, 640, 480) }, 100 },
            { 20, { 800, 0 }, { modeFacts(200, 1024, 768) }, 200 },
        };
        vmac::Machine::setDesktop(m_desktop);
        vmac::WindowServer::current(m_server);
    }
    void TearDown() override
    {
        if (m_registered)
            m_server->removeReconfigurationCallback(recordReconfiguration, &m_received);
        vmac::Machine::setDesktop(nullptr);
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    void listen()
    {
        // What installing the desktop announced is delivered first.
        NMainRunLoop::shared()->runFor(0.02);
        ASSERT_EQ(m_server->registerReconfigurationCallback(recordReconfiguration, &m_received), 0);
        m_registered = true;
    }
    // The announcements once `count` have come.
    std::vector<Received> announced(size_t count)
    {
        NMainRunLoop::shared()->runUntil([&] { return m_received.size() >= count; }, 5);
        NMainRunLoop::shared()->runFor(0.01);
        return m_received;
    }

    NSmartPtr<FakeDesktop> m_desktop;
    NSmartPtr<vmac::WindowServer> m_server;
    std::vector<Received> m_received;
    bool m_registered = false;
};

TEST_F(DesktopTest, DisplaysModesAndMainDisplayAreTheDesktops)
{
    uint32_t ids[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(m_server->activeDisplayList(4, ids, &count).m_code, 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 10u);
    EXPECT_EQ(ids[1], 20u);
    EXPECT_EQ(m_server->mainDisplayID(), 20u);
    NRect bounds = m_server->displayBounds(20);
    EXPECT_EQ((std::vector<double> { bounds.x, bounds.y, bounds.width, bounds.height }),
        (std::vector<double> { 800, 0, 1024, 768 }));
    NSmartPtr<NArray> modes;
    m_server->copyAllDisplayModes(10, true, modes);
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->count(), 2u);
    EXPECT_TRUE(m_server->usesAcceleration(10));
    EXPECT_FALSE(m_server->isActive(1));
    // Nothing draws a scene over a real desktop.
    NSmartPtr<vmac::DesktopScene> scene;
    m_server->copyScene(scene);
    EXPECT_FALSE(scene);
    EXPECT_FALSE(m_server->setScene("typing"));
}

TEST_F(DesktopTest, ChangesOfTheDesktopAreAnnounced)
{
    NSmartPtr<vmac::Framebuffer> framebuffer;
    m_server->copyFramebuffer(10, framebuffer);
    ASSERT_TRUE(framebuffer);
    listen();
    struct Case {
        const char* what;
        void (*edit)(vmac::DesktopDisplays&);
        std::vector<Received> expected;
    };
    const Case cases[] = {
        { "mode", [](vmac::DesktopDisplays& d) { d.displays[0].currentModeID = 101; },
            { { 10, vmac::kDisplayBeginConfigurationFlag }, { 10, vmac::kDisplaySetModeFlag } } },
        { "moved", [](vmac::DesktopDisplays& d) { d.displays[1].origin = { 640, 0 }; },
            { { 20, vmac::kDisplayMovedFlag } } },
        { "added", [](vmac::DesktopDisplays& d) { d.displays.push_back({ 30, { 0, 480 }, { modeFacts(300, 320, 200) }, 300 }); },
            { { 30, vmac::kDisplayAddFlag } } },
        { "main", [](vmac::DesktopDisplays& d) { d.mainDisplay = 30; }, { { 30, vmac::kDisplaySetMainFlag } } },
        { "removed", [](vmac::DesktopDisplays& d) { d.displays.pop_back(); d.mainDisplay = 10; },
            { { 30, vmac::kDisplayRemoveFlag }, { 10, vmac::kDisplaySetMainFlag } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_received.clear();
        m_desktop->change(c.edit);
        EXPECT_EQ(announced(c.expected.size()), c.expected);
    }
    // The framebuffer follows its display's mode.
    EXPECT_EQ(framebuffer->width(), 640);
    EXPECT_EQ(framebuffer->height(), 480);
    EXPECT_EQ(m_server->mainDisplayID(), 10u);
    // Nothing changed, nothing announced.
    m_received.clear();
    m_server->desktopDisplaysChanged();
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_TRUE(m_received.empty());
}

TEST_F(DesktopTest, ACompletedConfigurationIsTheDesktopsToApply)
{
    listen();
    NSmartPtr<NArray> modes;
    m_server->copyAllDisplayModes(10, true, modes);
    auto* smaller = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(1));
    ASSERT_EQ(smaller->ioDisplayModeID(), 101);

    // A refusal leaves every display as it was.
    m_desktop->refusal = vmac::kDisplayErrorCannotComplete;
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(m_server->beginConfiguration(configuration), 0);
    ASSERT_EQ(m_server->configureDisplayWithMode(configuration, 10, smaller), 0);
    EXPECT_EQ(m_server->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently),
        vmac::kDisplayErrorCannotComplete);
    NSmartPtr<vmac::DisplayMode> current;
    m_server->copyDisplayMode(10, current);
    EXPECT_EQ(current->ioDisplayModeID(), 100);
    EXPECT_EQ(m_server->modeSwitchCount(), 0u);

    m_desktop->refusal = vmac::kDisplayErrorNone;
    ASSERT_EQ(m_server->beginConfiguration(configuration), 0);
    ASSERT_EQ(m_server->configureDisplayWithMode(configuration, 10, smaller), 0);
    // A mode the display does not offer is refused, as always.
    NSmartPtr<vmac::DisplayMode> stranger;
    vmac::DisplayMode::create(modeFacts(101, 640, 480), stranger);
    EXPECT_EQ(m_server->configureDisplayWithMode(configuration, 10, stranger), vmac::kDisplayErrorIllegalArgument);
    EXPECT_EQ(m_server->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently), 0);
    m_server->copyDisplayMode(10, current);
    EXPECT_EQ(current->ioDisplayModeID(), 101);
    EXPECT_EQ(m_server->modeSwitchCount(), 1u);
    ASSERT_EQ(m_desktop->applied.size(), 2u);
    EXPECT_EQ(m_desktop->applied[1].display, 10u);
    EXPECT_EQ(m_desktop->applied[1].modeID, 101);
    // Announced once, although the desktop reported it as well.
    EXPECT_EQ(announced(2), (std::vector<Received> { { 10, vmac::kDisplayBeginConfigurationFlag },
                                { 10, vmac::kDisplaySetModeFlag } }));
}

TEST_F(DesktopTest, AFramebufferIsWatchedWhileACaptureRunsAndShowsTheDesktop)
{
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("CGDS", queue);
    FrameSink sink;
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(20, 1024, 768, vmac::kPixelFormatBGRA, {}, queue,
        [&sink](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
            vmac::DisplayStreamUpdate*) {
            if (status == vmac::DisplayStreamFrameStatus::Stopped)
                sink.stopped();
            else
                sink.take(surface, {});
        },
        stream);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(m_desktop->watches.empty());
    ASSERT_EQ(stream->start(), 0);
    ASSERT_TRUE(sink.waitForFrames(1));
    // The first frame already shows what the desktop drew when the watch began.
    NSmartPtr<vmac::Surface> surface = sink.frame(0).surface;
    const uint8_t* pixel = surface->baseAddressOfPlane(0) + 100 * surface->bytesPerRowOfPlane(0) + 100 * 4;
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t> { 0x99, 0x66, 0x33, 0xFF }));
    ASSERT_EQ(stream->stop(), 0);
    ASSERT_TRUE(sink.waitForStop());
    stream = nullptr;
    queue->drain();
    std::lock_guard<std::mutex> lock(m_desktop->mutex);
    ASSERT_EQ(m_desktop->watches.size(), 2u);
    EXPECT_EQ(m_desktop->watches[0].display, 20u);
    EXPECT_TRUE(m_desktop->watches[0].watching);
    EXPECT_FALSE(m_desktop->watches[1].watching);
}

TEST_F(DesktopTest, PostedEventsArePlayedOnTheDesktopButLocalMovesAreNot)
{
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    NSmartPtr<vmac::Event> key;
    vmac::Event::createKeyboard(0, true, key);
    events->post(key);
    EXPECT_EQ(events->postLegacyMouse(NPoint { 5, 6 }, true, 3, 1), 0);
    events->postLocalMouseMove(NPoint { 7, 8 });
    std::lock_guard<std::mutex> lock(m_desktop->mutex);
    ASSERT_EQ(m_desktop->events.size(), 2u);
    EXPECT_EQ(m_desktop->events[0].get(), key.get());
    EXPECT_EQ(m_desktop->events[1]->route, vmac::EventRoute::LegacyMouse);
    // The machine keeps its own record of them all the same.
    EXPECT_EQ(events->postedCount(), 3u);
}

TEST_F(DesktopTest, ServicesMadeLaterFindTheDesktop)
{
    int before = m_desktop->replacements;
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    EXPECT_EQ(m_desktop->replacements, before + 1);
    NSmartPtr<vmac::WindowServer> fresh;
    vmac::WindowServer::current(fresh);
    ASSERT_NE(fresh.get(), m_server.get());
    EXPECT_EQ(fresh->mainDisplayID(), 20u);
    m_server = fresh;
}

} // namespace
