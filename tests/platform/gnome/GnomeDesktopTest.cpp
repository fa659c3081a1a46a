#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/gnome/GnomeCapture.h"
#include "platform/gnome/GnomeDesktop.h"
#include "platform/machine/DesktopIdleNotice.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/power/Power.h"
#include "platform/ui/NUiApplication.h"
#include "platform/audio/AudioSystem.h"
#include "platform/media/FormatDescription.h"
#include "platform/pulse/PulseSound.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/NTestPulseServer.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "tests/platform/gnome/GnomeSessionManagerStandIn.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestGnomeSession.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

// How long the click tests give the programs to bind a session's new
// pointer and keyboard before input is played: beside a whole test run at
// load 45, wev bound its pointer more than the desktop's 1 s after the seat
// showed it, and the click played then reached nothing. Nothing a client of
// the compositor sees tells when another has bound them.
constexpr double kBusySeatSettle = 5.0;

bool gnomeWaitFor(const std::function<bool()>& condition, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        NMainRunLoop::shared()->runFor(0.01);
    }
    return condition();
}

size_t gnomeCount(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Records the rectangles a framebuffer reports changed.
class ChangeRecorder : public vmac::FramebufferObserver {
public:
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>& rects) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        changes.insert(changes.end(), rects.begin(), rects.end());
    }
    void framebufferResized(vmac::Framebuffer*) override { }
    std::vector<NIntRect> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<NIntRect> out;
        out.swap(changes);
        return out;
    }
    std::mutex mutex;
    std::vector<NIntRect> changes;
};

// Tests against a GNOME session of the suite's own (private session bus,
// PipeWire, headless mutter with one 1280x720 monitor); the desktop is
// opened for each test and stopped after it.
class GnomeDesktopTest : public testing::Test {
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
        std::string reason;
        ASSERT_EQ(vmac::GnomeDesktop::open(s_session->busAddress().c_str(), m_desktop, reason).m_code, 0) << reason;
    }
    void TearDown() override
    {
        if (m_framebuffer && m_desktop)
            m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
        if (m_framebuffer)
            m_framebuffer->removeObserver(&m_recorder);
        vmac::Machine::setDesktop(nullptr);
        if (m_desktop)
            m_desktop->stop();
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // Watches the first display's pixels from now on, told to `observer`
    // (the recorder when none).
    void watch(vmac::FramebufferObserver* observer = nullptr)
    {
        vmac::DesktopDisplays displays;
        m_desktop->copyDisplays(displays);
        ASSERT_EQ(displays.displays.size(), 1u);
        m_display = displays.displays[0].id;
        vmac::Framebuffer::create(1280, 720, 0xff123456, m_framebuffer);
        ASSERT_TRUE(m_framebuffer);
        m_framebuffer->addObserver(observer ? observer : &m_recorder);
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), true);
    }

    // A wev window, its output in a file; waits for its window to show and
    // gives the rectangle that changed when it did.
    NIntRect startWev(std::unique_ptr<NTestProcess>& wev, const std::string& output,
        std::vector<NIntRect>* changes = nullptr, const NTestGnomeSession* session = nullptr)
    {
        m_recorder.taken();
        wev = (session ? session : s_session)->startProgram({ "stdbuf", "-oL", "wev" }, output);
        NIntRect bounds {};
        gnomeWaitFor([&] {
            for (const NIntRect& rect : m_recorder.taken()) {
                if (changes)
                    changes->push_back(rect);
                if (bounds.width == 0) {
                    bounds = rect;
                    continue;
                }
                int64_t right = std::max(bounds.x + bounds.width, rect.x + rect.width);
                int64_t bottom = std::max(bounds.y + bounds.height, rect.y + rect.height);
                bounds.x = std::min(bounds.x, rect.x);
                bounds.y = std::min(bounds.y, rect.y);
                bounds.width = right - bounds.x;
                bounds.height = bottom - bounds.y;
            }
            return bounds.width > 100 && fileText(output).find("xdg_toplevel") != std::string::npos;
        }, 60); // a third party's start: a minute at most
        return bounds;
    }

    void post(vmac::Event* event) { m_desktop->postEvent(event); }

    // The watched 1280x720 screen's pixels, row by row.
    std::vector<uint32_t> screenPixels()
    {
        std::vector<uint32_t> pixels(size_t(1280 * 720));
        for (int64_t y = 0; y < 720; ++y)
            for (int64_t x = 0; x < 1280; ++x)
                pixels[size_t(y * 1280 + x)] = m_framebuffer->pixelAt(x, y);
        return pixels;
    }

    // The screen's pixels and the rectangles the capture wrote up to them,
    // read at one moment (no frame is taken in between).
    std::vector<uint32_t> screenPixelsAndChanges(std::vector<NIntRect>& changes)
    {
        // Between two updates only: within one, the capture's rectangles
        // already drawn are told at its end, so they would seem to come
        // after the pixels that hold them.
        while (true) {
            {
                NMutexLocker locker(m_framebuffer->lockForReading());
                if (!m_framebuffer->updateOpen()) {
                    std::vector<NIntRect> taken = m_recorder.taken();
                    changes.insert(changes.end(), taken.begin(), taken.end());
                    return screenPixels();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The capture's tiles that `rects` meet, added to `met` when given, and
    // how many of them hold the same pixels in `before` and `after` (a tile
    // written without a change), the first such in `first`.
    static int unchangedTiles(const std::vector<NIntRect>& rects, const std::vector<uint32_t>& before,
        const std::vector<uint32_t>& after, std::string& first,
        std::set<std::pair<int64_t, int64_t>>* met = nullptr)
    {
        // By the capture's tiles: a rectangle is a row of them joined.
        const int tile = vmac::GnomeCapture::kTile;
        int unchanged = 0;
        for (const NIntRect& rect : rects) {
            for (int64_t top = rect.y / tile * tile; top < rect.y + rect.height; top += tile) {
                for (int64_t left = rect.x / tile * tile; left < rect.x + rect.width; left += tile) {
                    if (met)
                        met->insert({ left, top });
                    bool differs = false;
                    for (int64_t y = top; y < std::min<int64_t>(top + tile, 720) && !differs; ++y)
                        for (int64_t x = left; x < std::min<int64_t>(left + tile, 1280) && !differs; ++x)
                            differs = before[size_t(y * 1280 + x)] != after[size_t(y * 1280 + x)];
                    if (!differs && unchanged++ == 0)
                        first = std::to_string(left) + "," + std::to_string(top);
                }
            }
        }
        return unchanged;
    }

    // Waits until no frame has come for a whole second (on a busy machine
    // mutter's drawing may pause for half of one), up to 20 s; answers the
    // frames taken by then.
    uint64_t waitForStillScreen()
    {
        uint64_t frames = m_desktop->framesTakenForTesting();
        auto lastChange = std::chrono::steady_clock::now();
        auto giveUp = lastChange + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() - lastChange < std::chrono::seconds(1)
            && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = m_desktop->framesTakenForTesting();
            if (now != frames) {
                frames = now;
                lastChange = std::chrono::steady_clock::now();
            }
        }
        return frames;
    }

    inline static NTestGnomeSession* s_session = nullptr;
    NSmartPtr<vmac::GnomeDesktop> m_desktop;
    NSmartPtr<vmac::Framebuffer> m_framebuffer;
    uint32_t m_display = 0;
    ChangeRecorder m_recorder;
};

TEST_F(GnomeDesktopTest, OffersItsMonitorWithModeAndMain)
{
    std::string reason;
    EXPECT_TRUE(vmac::GnomeDesktop::offered(s_session->busAddress().c_str(), reason)) << reason;
    vmac::DesktopDisplays displays;
    m_desktop->copyDisplays(displays);
    ASSERT_EQ(displays.displays.size(), 1u);
    const vmac::DesktopDisplay& display = displays.displays[0];
    EXPECT_EQ(displays.mainDisplay, display.id);
    EXPECT_EQ(display.origin.x, 0);
    EXPECT_EQ(display.origin.y, 0);
    ASSERT_FALSE(display.modes.empty());
    bool current = false;
    for (const vmac::DisplayModeFacts& mode : display.modes) {
        if (mode.ioModeID == display.currentModeID) {
            current = true;
            EXPECT_EQ(mode.pixelWidth, 1280);
            EXPECT_EQ(mode.pixelHeight, 720);
            EXPECT_NEAR(mode.refreshRate, 60, 1);
        }
    }
    EXPECT_TRUE(current);
    EXPECT_STREQ(m_desktop->kind(), "gnome");
}

TEST_F(GnomeDesktopTest, ModeAppliedThroughMutterAndUnknownOneRefused)
{
    vmac::DesktopDisplays displays;
    m_desktop->copyDisplays(displays);
    ASSERT_EQ(displays.displays.size(), 1u);
    const vmac::DesktopDisplay& display = displays.displays[0];
    EXPECT_EQ(m_desktop->applyModes({ { display.id, display.currentModeID } }), vmac::kDisplayErrorNone);
    EXPECT_EQ(m_desktop->applyModes({ { display.id, 999 } }), vmac::kDisplayErrorIllegalArgument);
    EXPECT_EQ(m_desktop->applyModes({ { display.id + 100, display.currentModeID } }),
        vmac::kDisplayErrorIllegalArgument);
}

TEST_F(GnomeDesktopTest, NothingIsReadWhileNobodyWatchesAndAWindowArrivesAsAChange)
{
    // No watcher: wev's window costs the host nothing.
    {
        std::unique_ptr<NTestProcess> early = s_session->startProgram({ "wev" });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(m_desktop->framesTakenForTesting(), 0u);

    // A background of the test's own, one colour all over (the tests'
    // Wayland program, full screen under wev): mutter's own background is
    // shaded, and under load mutter drew it all again a step of colour
    // apart, which made every tile differ and let a capture that writes
    // whole frames pass.
    const char* source = std::getenv("ZU_SOURCE_DIR");
    ASSERT_TRUE(source) << "ZU_SOURCE_DIR names the source tree (ctest sets it)";
    std::string painterInput = s_session->pathFor("painter-input");
    ASSERT_EQ(mkfifo(painterInput.c_str(), 0600), 0);
    // Its standard input stays open while the test holds this end.
    struct Held {
        int fd;
        ~Held()
        {
            if (fd >= 0)
                close(fd);
        }
    } held { open(painterInput.c_str(), O_RDWR | O_CLOEXEC) };
    ASSERT_GE(held.fd, 0);
    std::string painted = s_session->pathFor("painter.txt");
    std::unique_ptr<NTestProcess> painter = s_session->startProgram(
        { "/usr/bin/python3", std::string(source) + "/tests/e2e/wlpainter.py", "solid" }, painted, painterInput);
    // A third party's start: a minute at most.
    ASSERT_TRUE(gnomeWaitFor([&] { return fileText(painted).find("ready 1280 720") != std::string::npos; }, 60))
        << fileText(painted);

    // A watch whose first frame is slow starts its stream again every
    // 0.4 s (on a busy machine the first frame came seconds later, after
    // four restarts): the log says how the watch went when a check fails.
    NLogCapture log;
    ASSERT_NO_FATAL_FAILURE(watch());
    auto watchLog = [&log] {
        const std::string& text = log.text();
        return std::to_string(gnomeCount(text, "its stream is started again")) + " restarts of the watch; the log:\n"
            + text;
    };
    // The watch begins with the whole screen; the test waits for it as long
    // as a starved mutter may take.
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->pixelsWrittenForTesting() >= 1280u * 720u; }, 30))
        << watchLog();
    EXPECT_NE(m_framebuffer->pixelAt(0, 0), 0xff123456u);
    // The painter's window may be shown after its first frame was asked
    // for: the screen is judged once it holds the test's background. After
    // a mode was applied earlier in the session, mutter showed the window
    // only once the painter drew it again (3 of 6 runs with the mode test
    // first waited the whole minute in vain): it is asked to every 5 s.
    int pokes = 0;
    auto lastPoke = std::chrono::steady_clock::now();
    bool shown = gnomeWaitFor([&] {
        if (m_framebuffer->pixelAt(0, 0) == 0xff1e3a5fu)
            return true;
        if (std::chrono::steady_clock::now() - lastPoke > std::chrono::seconds(5)) {
            static const char fill[] = "fill 0 0 1280 720 1e3a5f\n";
            EXPECT_EQ(write(held.fd, fill, sizeof fill - 1), ssize_t(sizeof fill - 1));
            ++pokes;
            lastPoke = std::chrono::steady_clock::now();
        }
        return false;
    }, 60);
    EXPECT_TRUE(shown) << "the test's background never shown: " << std::hex << m_framebuffer->pixelAt(0, 0)
                       << std::dec << " after " << pokes << " redraws; the painter: " << fileText(painted)
                       << watchLog();
    waitForStillScreen();
    std::vector<NIntRect> earlier;
    std::vector<uint32_t> before = screenPixelsAndChanges(earlier);
    uint64_t written = m_desktop->pixelsWrittenForTesting();

    // wev's window arrives as changes. Only what changed may be written:
    // every rectangle the host wrote holds pixels that differ from the
    // screen before, and less than the whole screen was written (by the
    // tiles written at least once: wev draws its window over several
    // frames, and each is written again).
    std::vector<NIntRect> changes;
    std::unique_ptr<NTestProcess> wev;
    NIntRect window = startWev(wev, s_session->pathFor("wev-window.txt"), &changes);
    ASSERT_GT(window.width, 100);
    waitForStillScreen();
    uint64_t pixels = m_desktop->pixelsWrittenForTesting();
    std::vector<uint32_t> after = screenPixelsAndChanges(changes);
    ASSERT_FALSE(changes.empty());
    std::set<std::pair<int64_t, int64_t>> tilesWritten;
    std::string firstUnchanged;
    int unchanged = unchangedTiles(changes, before, after, firstUnchanged, &tilesWritten);
    EXPECT_EQ(unchanged, 0) << "tiles written without a change, the first at " << firstUnchanged << "; the window "
                            << window.x << "," << window.y << " " << window.width << "x" << window.height << ", "
                            << changes.size() << " rectangles, " << watchLog();
    const int tile = vmac::GnomeCapture::kTile;
    const size_t allTiles = size_t((1280 + tile - 1) / tile) * size_t((720 + tile - 1) / tile);
    EXPECT_LT(tilesWritten.size(), allTiles) << "the whole screen written for wev's window; " << watchLog();
    EXPECT_GT(pixels, written) << "wev's window was not written";

    // Once wev and mutter have drawn, the screen is still. Mutter may still
    // send a frame (under load it drew again after a second's pause), but a
    // frame whose tiles are as they were writes nothing: whatever is written
    // now holds pixels that differ from the still screen. And nothing asks
    // mutter for frames while nothing changes (each start of the stream has
    // it draw the whole monitor again): a second in which nothing was
    // written has no frame and no start of the stream. A second in which
    // mutter drew something again, or sent a frame without pixels that the
    // capture followed with an ask once still, is looked at again, three at
    // most: a capture that kept asking has no quiet second.
    int stillSeconds = 0;
    uint64_t frames = 0;
    size_t restarts = 0;
    for (int tries = 0; tries < 3 && stillSeconds == 0; ++tries) {
        uint64_t framesBefore = m_desktop->framesTakenForTesting();
        uint64_t pixelsBefore = m_desktop->pixelsWrittenForTesting();
        size_t restartsBefore = log.countNow("a frame is asked for");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<NIntRect> quiet;
        std::vector<uint32_t> last = screenPixelsAndChanges(quiet);
        unchanged = unchangedTiles(quiet, after, last, firstUnchanged);
        EXPECT_EQ(unchanged, 0) << "tiles of the still screen written again, the first at " << firstUnchanged << ", "
                                << quiet.size() << " rectangles, " << m_desktop->pixelsWrittenForTesting() - pixels
                                << " pixels; " << watchLog();
        frames = m_desktop->framesTakenForTesting() - framesBefore;
        restarts = log.countNow("a frame is asked for") - restartsBefore;
        if (m_desktop->pixelsWrittenForTesting() == pixelsBefore && frames == 0 && restarts == 0)
            ++stillSeconds;
        else
            waitForStillScreen();
        after = last;
    }
    ASSERT_EQ(stillSeconds, 1) << "no second without a frame, an ask or a write in three; " << frames << " frames and "
                               << restarts << " asks in the last; " << watchLog();
    EXPECT_EQ(frames, 0u) << "frames taken while nothing changed; " << watchLog();
    EXPECT_EQ(restarts, 0u) << "frames asked of mutter while nothing changed; " << watchLog();
}

// Holds the first change it is told of longer than a watch waits for a
// frame before it starts the stream again, as a busy machine can.
class SlowFirstChange : public vmac::FramebufferObserver {
public:
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>&) override
    {
        if (calls++ == 0) {
            NLog("SlowFirstChange", nullptr, kNLogLevelInfo, "first change held");
            std::this_thread::sleep_for(std::chrono::duration<double>(vmac::GnomeCapture::kFirstFrameRetry + 0.2));
        }
    }
    void framebufferResized(vmac::Framebuffer*) override { }
    std::atomic<int> calls { 0 };
};

TEST_F(GnomeDesktopTest, AWatchDoesNotStartItsStreamAgainForAFrameBeingTaken)
{
    // Taking a frame holds PipeWire's loop, and so does a start of the
    // stream: a watch whose wait ran out while its first frame was being
    // taken started the stream again once it had been taken, and mutter drew
    // the whole screen once more for nothing (over 100 ms of its drawing in
    // software on a busy machine).
    SlowFirstChange slow;
    std::string text;
    {
        NLogCapture log;
        ASSERT_NO_FATAL_FAILURE(watch(&slow));
        EXPECT_TRUE(gnomeWaitFor([&] { return slow.calls > 0; }, 30));
        // The watch is over once its frame has been taken.
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
        text = log.text();
    }
    m_framebuffer->removeObserver(&slow);
    size_t held = text.find("first change held");
    ASSERT_NE(held, std::string::npos) << text;
    EXPECT_EQ(text.find("its stream is started again", held), std::string::npos) << text;
    EXPECT_NE(m_framebuffer->pixelAt(0, 0), 0xff123456u);
}

// A viewer's click and keys reach a Wayland program (wev), the first ones
// included, in sessions of their own, fresh as at login: the seat has no
// keyboard or pointer but those of the desktop's remote-desktop session,
// made when it opens and gone when it closes. The click comes once the
// session that showed wev's window has closed, so that the click itself
// opens it again: programs bind a keyboard or pointer only once the seat
// says it has one, and input played before then reached none of them (wev
// got the pointer's enter on binding it, the press and release before).
TEST_F(GnomeDesktopTest, ClickAndKeysReachAWaylandProgramFirstKeyIncluded)
{
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("fresh session " + std::to_string(run + 1));
        NTestGnomeSession fresh("1280x720");
        ASSERT_TRUE(fresh.started()) << fresh.why();
        fresh.exportEnvironment();
        struct Restore {
            NTestGnomeSession& session;
            ~Restore() { session.restoreEnvironment(); }
        } restore { fresh };
        if (m_framebuffer) {
            m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
            m_framebuffer->removeObserver(&m_recorder);
            m_framebuffer = nullptr;
        }
        m_desktop->stop();
        std::string reason;
        ASSERT_EQ(vmac::GnomeDesktop::open(fresh.busAddress().c_str(), m_desktop, reason).m_code, 0) << reason;
        m_desktop->setSessionLingerForTesting(0.2);
        m_desktop->setSeatSettleForTesting(kBusySeatSettle);

        // wev's window, found where the screen changed when it came; then
        // the session closes.
        ASSERT_NO_FATAL_FAILURE(watch());
        std::unique_ptr<NTestProcess> wev;
        std::string output = fresh.pathFor("wev-input.txt");
        NIntRect window = startWev(wev, output, nullptr, &fresh);
        ASSERT_GT(window.width, 100);
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
        ASSERT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }));
        NPoint inside { double(window.x + window.width / 2), double(window.y + window.height / 2) };

        NSmartPtr<vmac::Event> down;
        vmac::Event::createMouse(vmac::kEventLeftMouseDown, inside, 0, down);
        post(down.get());
        NSmartPtr<vmac::Event> up;
        vmac::Event::createMouse(vmac::kEventLeftMouseUp, inside, 0, up);
        post(up.get());
        const std::string pressed = "button: 272 (left), state: 1 (pressed)";
        const std::string released = "button: 272 (left), state: 0 (released)";
        EXPECT_TRUE(gnomeWaitFor([&] { return fileText(output).find(released) != std::string::npos; }, 60))
            << fileText(output);
        EXPECT_LT(fileText(output).find(pressed), fileText(output).find(released)) << fileText(output);

        // Keys by their Mac key codes (0: a, 11: b), then text.
        for (uint16_t code : { uint16_t(0), uint16_t(11) }) {
            for (bool pressed : { true, false }) {
                NSmartPtr<vmac::Event> key;
                vmac::Event::createKeyboard(code, pressed, key);
                post(key.get());
            }
        }
        NSmartPtr<vmac::Event> text;
        vmac::Event::createKeyboard(0, true, text);
        text->unicode = u"Zq!";
        post(text.get());
        ASSERT_TRUE(gnomeWaitFor([&] { return fileText(output).find("utf8: '!'") != std::string::npos; }, 60))
            << fileText(output);
        std::string seen = fileText(output);
        size_t a = seen.find("utf8: 'a'");
        size_t b = seen.find("utf8: 'b'");
        size_t z = seen.find("utf8: 'Z'");
        size_t q = seen.find("utf8: 'q'");
        ASSERT_NE(a, std::string::npos) << seen;
        ASSERT_NE(b, std::string::npos) << seen;
        ASSERT_NE(z, std::string::npos) << seen;
        ASSERT_NE(q, std::string::npos) << seen;
        EXPECT_LT(a, b);
        EXPECT_LT(b, z);
        EXPECT_LT(z, q);
        m_desktop->stop();
    }
}

// The first click right after the host closed its session (its devices
// still on the seat a moment after, on a seat that has none of its own)
// reaches the program, again and again: the session opened by the click
// makes its own devices and waits until the seat has shown the old ones
// gone and the new ones there. The click comes right behind the close on
// the desktop's thread (the watch that held the session ends, and the
// click is posted at once): the session opens again a moment after it
// closed.
TEST_F(GnomeDesktopTest, TheFirstClickRightAfterASessionClosedReachesAProgram)
{
    m_desktop->setSessionLingerForTesting(0.2);
    m_desktop->setSeatSettleForTesting(kBusySeatSettle);
    ASSERT_NO_FATAL_FAILURE(watch());
    std::unique_ptr<NTestProcess> wev;
    std::string output = s_session->pathFor("wev-reopened.txt");
    NIntRect window = startWev(wev, output);
    ASSERT_GT(window.width, 100);
    m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
    NPoint inside { double(window.x + window.width / 2), double(window.y + window.height / 2) };
    const std::string released = "button: 272 (left), state: 0 (released)";
    const size_t kRounds = 12;
    for (size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("click " + std::to_string(round + 1));
        // The last click's linger over, a watch holds the session alone.
        ASSERT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }, 30));
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), true);
        ASSERT_TRUE(m_desktop->sessionOpenForTesting());
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
        for (int32_t type : { int32_t(vmac::kEventLeftMouseDown), int32_t(vmac::kEventLeftMouseUp) }) {
            NSmartPtr<vmac::Event> event;
            vmac::Event::createMouse(type, inside, 0, event);
            post(event.get());
        }
        EXPECT_TRUE(gnomeWaitFor([&] { return gnomeCount(fileText(output), released) >= round + 1; }, 60))
            << gnomeCount(fileText(output), released) << " clicks reached wev";
    }
    std::string seen = fileText(output);
    EXPECT_EQ(gnomeCount(seen, "button: 272 (left), state: 1 (pressed)"), kRounds) << seen;
}

// A remote-desktop session of the test's own on the suite's session bus,
// with its keyboard and pointer made: the seat's own devices as far as the
// desktop can tell.
class GnomeOwnDevices {
public:
    explicit GnomeOwnDevices(const std::string& bus)
    {
        m_connection = g_dbus_connection_new_for_address_sync(bus.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_connection)
            return;
        GVariant* reply = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
            nullptr);
        if (!reply)
            return;
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        m_path = path;
        g_variant_unref(reply);
        const char* session = "org.gnome.Mutter.RemoteDesktop.Session";
        for (int step = 0; step < 3; ++step) {
            if (step == 0)
                reply = call(m_path, session, "Start", nullptr);
            else if (step == 1)
                reply = call(m_path, session, "NotifyKeyboardKeycode", g_variant_new("(ub)", 0u, TRUE));
            else
                reply = call(m_path, session, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
            if (!reply)
                return;
            g_variant_unref(reply);
        }
        m_made = true;
    }
    ~GnomeOwnDevices()
    {
        if (!m_path.empty()) {
            if (GVariant* reply = call(m_path, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr))
                g_variant_unref(reply);
        }
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }
    bool made() const { return m_made; }

private:
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters)
    {
        return g_dbus_connection_call_sync(m_connection, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface,
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    }
    GDBusConnection* m_connection = nullptr;
    std::string m_path;
    bool m_made = false;
};

// A seat that has a keyboard and pointer of its own gets nothing when the
// host's session opens: no key, no move, no button reaches the program
// under the pointer (wev, with the seat's keyboard and pointer bound).
TEST_F(GnomeDesktopTest, ASeatWithItsOwnDevicesGetsNothingWhenASessionOpens)
{
    GnomeOwnDevices own(s_session->busAddress());
    ASSERT_TRUE(own.made());
    std::string output = s_session->pathFor("wev-own-devices.txt");
    std::unique_ptr<NTestProcess> wev = s_session->startProgram({ "stdbuf", "-oL", "wev" }, output);
    // A third party's start: a minute at most; then its devices bound.
    ASSERT_TRUE(gnomeWaitFor([&] {
        std::string text = fileText(output);
        return text.find("xdg_toplevel") != std::string::npos
            && text.find("capabilities: pointer keyboard") != std::string::npos
            && text.find("wl_keyboard] keymap") != std::string::npos;
    }, 60)) << fileText(output);
    gnomeWaitFor([] { return false; }, 1.0);
    size_t before = fileText(output).size();
    NLogCapture log;
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_TRUE(m_desktop->sessionOpenForTesting());
    m_desktop->syncForTesting();
    gnomeWaitFor([] { return false; }, 1.5);
    m_desktop->syncForTesting();
    std::string after = fileText(output).substr(before);
    for (const char* event : { "] key:", "] motion:", "] button:", "] axis", "] enter:", "] leave:" })
        EXPECT_EQ(after.find(event), std::string::npos) << event << " in what wev got:\n" << after;
    EXPECT_EQ(log.text().find("cannot be watched"), std::string::npos) << log.text();
}

// The seat's wait runs beside the thread's other work: with a compositor
// socket that never answers and the seat's wait set far longer than a frame
// takes on any machine, the first frame comes while the seat is still
// awaited (judged by order: the seat's failure was not in the log when the
// frame had come; a frame that waited for the seat would come after it,
// or, the seat's wait outlasting watchFramebuffer's own bound of 40 s, not
// at all). The compositor then hangs up, which ends the wait, said once in
// the log.
TEST_F(GnomeDesktopTest, TheSeatsWaitHoldsUpNoOtherWork)
{
    std::string silent = s_session->pathFor("silent-compositor");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, silent.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    struct Restore {
        std::string saved;
        int listener;
        ~Restore()
        {
            setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
            close(listener);
        }
    } restore { std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "", listener };
    setenv("WAYLAND_DISPLAY", silent.c_str(), 1);
    m_desktop->setSeatWaitForTesting(300);
    NLogCapture log;
    watch();
    // However long a busy machine takes to show the first frame; the log is
    // read before the pixels each time, so that a failure logged before the
    // frame came is seen with it.
    bool seatFailed = false;
    EXPECT_TRUE(gnomeWaitFor(
        [&] {
            seatFailed = log.holdsNow("the session's seat cannot be watched");
            return m_desktop->pixelsWrittenForTesting() >= 1280u * 720u;
        },
        240))
        << "no first frame:\n" << log.text();
    EXPECT_FALSE(seatFailed) << "the first frame waited for the seat:\n" << log.text();
    // And the seat's connection is still open then, awaiting its answer
    // (what it asked read, no end of it yet).
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(accepted, 0);
    char asked[4096];
    ssize_t got = 0;
    while ((got = read(accepted, asked, sizeof asked)) > 0) { }
    EXPECT_TRUE(got < 0 && errno == EAGAIN) << "the seat had given up before the first frame came";
    // The compositor hangs up: the seat's wait ends there.
    close(accepted);
    EXPECT_TRUE(gnomeWaitFor(
        [&] { return log.holdsNow("the session's seat cannot be watched (the compositor closed the connection)"); },
        15))
        << log.text();
    // Input held meanwhile is bounded: with the session opened again by
    // input (its seat prepared anew, the compositor as silent), past
    // kMostHeldInput events it is played at once, before the seat's time
    // is up.
    m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
    ASSERT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }, 30));
    for (size_t i = 0; i <= vmac::GnomeDesktop::kMostHeldInput; ++i) {
        NSmartPtr<vmac::Event> move;
        vmac::Event::createMouse(vmac::kEventMouseMoved, NPoint { double(i % 1280), 100 }, 0, move);
        post(move.get());
    }
    EXPECT_TRUE(gnomeWaitFor([&] { return log.holdsNow("more than 4096 input events came"); }, 15)) << log.text();
}

// A viewer's video that starts again (its encoder changed, or the viewer
// asked for another display or quality) ends the watch of the screen and
// starts it at once, however long after the session opened: the session,
// and with it the seat's keyboard and pointer the programs hold, stays
// open through it (judged by the log: no close, one open), as it does for
// its linger after the last use.
TEST_F(GnomeDesktopTest, AWatchStartedAgainKeepsTheSessionOpen)
{
    NLogCapture log;
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_TRUE(gnomeWaitFor([&] { return m_desktop->pixelsWrittenForTesting() >= 1280u * 720u; }, 60));
    uint64_t before = m_desktop->pixelsWrittenForTesting();
    m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
    m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), true);
    m_desktop->syncForTesting();
    EXPECT_TRUE(m_desktop->sessionOpenForTesting());
    // The watch started again gets the whole screen.
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->pixelsWrittenForTesting() >= before + 1280u * 720u; }, 60));
    EXPECT_EQ(gnomeCount(log.text(), "remote-desktop session closed"), 0u) << log.text();
    EXPECT_EQ(gnomeCount(log.text(), "remote-desktop session opened"), 1u) << log.text();
}

// The tests' editor (wlpainter.py): each key pressed in it adds a block in
// the key's colour, the first at 40, 40, the next 8 pixels to the right.
uint32_t gnomeEditorBlock(uint32_t key)
{
    uint32_t seed = key * 2654435761u + 0x9E3779B9u;
    return 0xff000000u | (((seed >> 8) & 0xffffff) | 0x404040);
}

// Viewers one after another: the session a viewer opened closes after its
// linger, and the next viewer opens it again, by watching the screen and
// then typing, or by typing first. The test session's seat has no keyboard
// of its own: the session's keyboard is its only one, gone with the
// session and made again with it, and the editor (which lets go of a
// keyboard the seat no longer has and takes the next one, as the toolkits
// do) binds each anew. Each viewer's key reaches it, and nothing else
// does, and the frame shows its block.
TEST_F(GnomeDesktopTest, EachViewersFirstKeyReachesAProgramWhenTheSessionOpensAgain)
{
    m_desktop->setSessionLingerForTesting(0.2);
    const char* source = std::getenv("ZU_SOURCE_DIR");
    ASSERT_TRUE(source) << "ZU_SOURCE_DIR names the source tree (ctest sets it)";
    std::string editorInput = s_session->pathFor("editor-input");
    ASSERT_EQ(mkfifo(editorInput.c_str(), 0600), 0);
    struct Held {
        int fd;
        ~Held()
        {
            if (fd >= 0)
                close(fd);
        }
    } held { open(editorInput.c_str(), O_RDWR | O_CLOEXEC) };
    ASSERT_GE(held.fd, 0);
    std::string said = s_session->pathFor("editor.txt");
    std::string complained = s_session->pathFor("editor-errors.txt");
    std::unique_ptr<NTestProcess> editor = s_session->startProgram({ "sh", "-c",
        "exec /usr/bin/python3 '" + std::string(source) + "/tests/e2e/wlpainter.py' editor 2>'" + complained + "'" },
        said, editorInput);
    // A third party's start: a minute at most.
    ASSERT_TRUE(gnomeWaitFor([&] { return fileText(said).find("ready 1280 720") != std::string::npos; }, 60))
        << fileText(said) << fileText(complained);
    vmac::DesktopDisplays displays;
    m_desktop->copyDisplays(displays);
    ASSERT_EQ(displays.displays.size(), 1u);
    m_display = displays.displays[0].id;
    vmac::Framebuffer::create(1280, 720, 0xff123456, m_framebuffer);
    ASSERT_TRUE(m_framebuffer);
    m_framebuffer->addObserver(&m_recorder);

    const bool keyFirst[] = { true, false, false, true };
    for (size_t viewer = 0; viewer < std::size(keyFirst); ++viewer) {
        SCOPED_TRACE("viewer " + std::to_string(viewer + 1) + (keyFirst[viewer] ? ", key first" : ", watch first"));
        ASSERT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }));
        if (!keyFirst[viewer])
            m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), true);
        // Mac key code 0 is a: Linux's key 30.
        for (bool pressed : { true, false }) {
            NSmartPtr<vmac::Event> key;
            vmac::Event::createKeyboard(0, pressed, key);
            post(key.get());
        }
        if (keyFirst[viewer])
            m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), true);
        EXPECT_TRUE(gnomeWaitFor([&] { return gnomeCount(fileText(said), "key ") >= viewer + 1; }))
            << fileText(said) << fileText(complained) << (editor->running() ? "" : "the editor ended");
        EXPECT_EQ(gnomeCount(fileText(said), "key 30\n"), viewer + 1) << fileText(said);
        int64_t x = 40 + int64_t(viewer) * 8 + 4;
        EXPECT_TRUE(gnomeWaitFor([&] { return m_framebuffer->pixelAt(x, 48) == gnomeEditorBlock(30); }))
            << std::hex << m_framebuffer->pixelAt(x, 48) << " at " << std::dec << x << ", 48";
        m_desktop->watchFramebuffer(m_display, m_framebuffer.get(), false);
    }
    // No key but the viewers' reached it.
    m_desktop->syncForTesting();
    EXPECT_EQ(gnomeCount(fileText(said), "key "), std::size(keyFirst)) << fileText(said);
}

TEST_F(GnomeDesktopTest, MutterEndingIsToldOnce)
{
    int told = 0;
    std::mutex mutex;
    m_desktop->setLostHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++told;
    });
    // The suite's session is needed by the tests after this one: a session
    // of this test's own ends instead.
    NTestGnomeSession own("800x600");
    ASSERT_TRUE(own.started()) << own.why();
    std::string reason;
    NSmartPtr<vmac::GnomeDesktop> desktop;
    ASSERT_EQ(vmac::GnomeDesktop::open(own.busAddress().c_str(), desktop, reason).m_code, 0) << reason;
    int ownTold = 0;
    desktop->setLostHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++ownTold;
    });
    own.stopMutter();
    EXPECT_TRUE(gnomeWaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ownTold > 0;
    }));
    EXPECT_TRUE(desktop->lost());
    desktop->stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ownTold, 1);
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(m_desktop->lost());
}

NSmartPtr<NString> gnomeText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text.c_str(), out);
    return out;
}

// Whether wl-clipboard can work in `session` now: it needs the seat's
// keyboard, which the test session's seat has only while the desktop's
// remote-desktop session is open (wl-copy started before gives up, leaving
// its buffer folder behind).
bool gnomeKeyboardThere(const NTestGnomeSession& session, vmac::GnomeDesktop* desktop)
{
    if (!desktop->sessionOpenForTesting())
        return false;
    std::string said = session.run({ "sh", "-c", "wl-paste --list-types 2>&1; true" }, 30);
    return !said.empty() && said.find("has no keyboard") == std::string::npos;
}

// A program of the session that copies (wl-copy `arguments`, reading
// `input` when given), once the host has been told of its copy: `told`
// holds. wl-copy copies with the keyboard's focus its window has just had:
// one whose window lost the focus first (to any window that maps meanwhile,
// each wl-paste's among them), or that came before the seat had a keyboard,
// ends without copying, and one that never got the focus on a busy
// compositor waits; either is started again. So `told` asks only the host,
// and nothing that maps a window runs meanwhile. A third party's start: a
// minute at most each time. Null (a failure added) when none copied.
std::unique_ptr<NTestProcess> gnomeCopy(const NTestGnomeSession& session, const std::vector<std::string>& arguments,
    const std::function<bool()>& told, const std::string& input = {}, double seconds = 60)
{
    std::vector<std::string> ends;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<NTestProcess> copier = session.startProgram(arguments, {}, input);
        gnomeWaitFor([&] { return told() || !copier->running(); }, seconds);
        if (told())
            return copier;
        ends.push_back(copier->running() ? "still waiting" : "ended");
    }
    std::string said;
    for (const std::string& end : ends)
        said += end + "; ";
    ADD_FAILURE() << "no copy of " << arguments.back() << " was told to the host: " << said;
    return nullptr;
}

// wl-copy keeps what it reads from its input in a folder of its own under
// /tmp ("wl-copy-buffer-…", whatever TMPDIR says), in a file named as its
// input file, and removes it only when it ends by itself. The folders
// holding `inputName` (a name unique to the test's session) are removed
// when this goes, declared before the programs so that they have ended by
// then, whether the test passed or not.
class GnomeCopyBuffers {
public:
    explicit GnomeCopyBuffers(std::string inputName)
        : m_inputName(std::move(inputName))
    {
    }
    ~GnomeCopyBuffers()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
            std::string name = entry.path().filename().string();
            std::error_code kind;
            if (name.rfind("wl-copy-buffer-", 0) != 0 || entry.is_symlink(kind) || !entry.is_directory(kind))
                continue;
            if (std::filesystem::exists(entry.path() / m_inputName, kind))
                std::filesystem::remove_all(entry.path(), kind);
        }
    }
    GnomeCopyBuffers(const GnomeCopyBuffers&) = delete;
    GnomeCopyBuffers& operator=(const GnomeCopyBuffers&) = delete;

private:
    std::string m_inputName;
};

// The clipboard both ways, with wl-clipboard as the session's program:
// what it copies becomes the general board (text in the text flavours,
// read from it when asked), and what a program of the machine copies is
// what it pastes.
TEST_F(GnomeDesktopTest, ClipboardBothWaysWithWlClipboard)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    auto board = [&] {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        return client;
    };
    auto readText = [&](const char* flavor) {
        NSmartPtr<NData> data;
        NSmartPtr<vmac::PasteboardClient> client = board();
        uint64_t item = 0;
        if (client->itemIdentifier(1, &item).failed())
            return std::string("<no item>");
        if (client->copyItemFlavorData(item, gnomeText(flavor), data).failed() || !data)
            return std::string("<none>");
        return data->byteString();
    };

    const std::string copied = "gr\xC3\xBC\xC3\x9F\x65 from Wayland \xE2\x82\xAC";
    uint64_t before = pasteboard->changeCount(kVMacPasteboardClipboard);
    std::unique_ptr<NTestProcess> copier = gnomeCopy(*s_session,
        { "wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", copied },
        [&] { return pasteboard->changeCount(kVMacPasteboardClipboard) != before; });
    ASSERT_TRUE(copier);
    ASSERT_TRUE(gnomeWaitFor([&] { return readText("public.utf8-plain-text") == copied; }))
        << readText("public.utf8-plain-text");

    // The machine's copy, pasted by the session's program. A paste whose
    // board gets no thread to read it fails (mutter is told so), and the
    // next paste gets the copy. (Mutter reads a new copy itself too, to
    // keep it should its owner go: the fault is there before, so that no
    // read of mutter's own gets the copy first.)
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("gnome.clipboardThread", -1, -1); // until cleared
    NSmartPtr<vmac::PasteboardClient> writer = board();
    ASSERT_EQ(writer->clear().m_code, 0);
    NSmartPtr<NData> data;
    const std::string machine = "na\xC3\xAFve copy of the machine";
    NData::withBytes(machine.data(), machine.size(), data);
    ASSERT_EQ(writer->putItemFlavor(1, gnomeText("public.utf8-plain-text"), data).m_code, 0);
    m_desktop->syncForTesting();
    std::string refused;
    EXPECT_TRUE(gnomeWaitFor(
        [&] {
            auto before = faults->failures("gnome.clipboardThread");
            refused = s_session->run({ "wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8" }, 5);
            return faults->failures("gnome.clipboardThread") > before;
        },
        60));
    EXPECT_NE(refused, machine);
    faults->clear("gnome.clipboardThread");
    std::string pasted;
    EXPECT_TRUE(gnomeWaitFor(
        [&] {
            pasted = s_session->run({ "wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8" }, 5);
            return pasted == machine;
        },
        15))
        << pasted;
    copier.reset();
    vmac::Machine::setDesktop(nullptr);
}

// Threads of this process now.
size_t gnomeThreadCount()
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

// Resident memory of this process now, in KiB.
size_t gnomeResidentKiB()
{
    std::string status = fileText("/proc/self/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : size_t(std::strtoull(status.c_str() + at + 6, nullptr, 10));
}

// The machine's copy on the general board, one flavour of text.
void gnomePutText(vmac::Pasteboard* pasteboard, const std::string& text)
{
    NSmartPtr<vmac::PasteboardClient> writer;
    ASSERT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, writer).m_code, 0);
    ASSERT_EQ(writer->clear().m_code, 0);
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    ASSERT_EQ(writer->putItemFlavor(1, gnomeText("public.utf8-plain-text"), data).m_code, 0);
}

constexpr char kGnomeTextType[] = "text/plain;charset=utf-8";

// The machine's `copy` as the session's clipboard, once the session's
// programs see it and mutter's own read of it is over (mutter reads a new
// copy itself, to keep it should its owner go): the transfers from then on
// are the readers'.
void gnomeOfferText(
    NTestGnomeSession& session, vmac::GnomeDesktop* desktop, vmac::Pasteboard* pasteboard, const std::string& copy)
{
    ASSERT_NO_FATAL_FAILURE(gnomePutText(pasteboard, copy));
    ASSERT_TRUE(gnomeWaitFor(
        [&] { return session.run({ "wl-paste", "--list-types" }, 30).find(kGnomeTextType) != std::string::npos; },
        60));
    ASSERT_TRUE(gnomeWaitFor([&] { return desktop->clipboardTransfersForTesting() == 0; }, 60));
}

// `count` programs that paste the clipboard's text into `fifo`, one after
// another as people paste: each is a transfer under way before the next
// starts. No other transfer stays: on a busy machine mutter's own read of
// a new copy may come after `gnomeOfferText` saw none under way, and it
// ends on its own.
void gnomeStartReaders(NTestGnomeSession& session, vmac::GnomeDesktop* desktop, const std::string& fifo, size_t count,
    std::vector<std::unique_ptr<NTestProcess>>& readers)
{
    size_t before = desktop->clipboardTransfersForTesting();
    for (size_t i = 0; i < count; ++i) {
        readers.push_back(session.startProgram({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, fifo));
        ASSERT_TRUE(gnomeWaitFor(
            [&] {
                size_t now = desktop->clipboardTransfersForTesting();
                return now == before + i + 1 || now == i + 1;
            },
            60))
            << "reader " << i << ": " << desktop->clipboardTransfersForTesting() << " transfers";
    }
    ASSERT_TRUE(gnomeWaitFor([&] { return desktop->clipboardTransfersForTesting() == count; }, 60))
        << desktop->clipboardTransfersForTesting() << " transfers for " << count << " readers";
}

// The machine's copy (a viewer's) that comes as the clipboard's owner
// quits is what the session's programs paste: mutter empties the clipboard
// and puts the quitting owner's copy back as the host takes it, and tells
// both before its answer to the take; the host keeps its own selection. In
// rounds, the copy following the quit by 0 to 80 ms.
TEST_F(GnomeDesktopTest, AViewersCopyAsTheOwnerQuitsIsKept)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    auto boardText = [&] {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        NSmartPtr<NData> data;
        uint64_t item = 0;
        if (client->itemIdentifier(1, &item).failed()
            || client->copyItemFlavorData(item, gnomeText("public.utf8-plain-text"), data).failed() || !data)
            return std::string();
        return data->byteString();
    };
    NLogCapture log;
    const int kRounds = 20;
    int kept = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        std::string theirs = "a program's copy " + std::to_string(round);
        std::string viewers = "the viewer's copy " + std::to_string(round);
        uint64_t before = pasteboard->changeCount(kVMacPasteboardClipboard);
        std::unique_ptr<NTestProcess> owner = gnomeCopy(*s_session,
            { "wl-copy", "--foreground", "--type", kGnomeTextType, theirs },
            [&] { return pasteboard->changeCount(kVMacPasteboardClipboard) != before && boardText() == theirs; });
        ASSERT_TRUE(owner) << boardText();
        // Mutter keeps a copy of it (it reads it itself) before it quits.
        ASSERT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 30));
        gnomeWaitFor([] { return false; }, 0.3);
        owner.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 5)));
        size_t takes = log.countNow("the host owns the clipboard");
        ASSERT_NO_FATAL_FAILURE(gnomePutText(pasteboard.get(), viewers));
        // A paste before the host's take has reached mutter gets the copy
        // before it, as anywhere: the person pastes once the viewer's copy
        // is the clipboard's. Mutter may still put the quitting owner's copy
        // back after the take; the host takes the clipboard again at once,
        // so a later paste gets the viewer's copy, and so does every paste
        // after it.
        ASSERT_TRUE(gnomeWaitFor([&] { return log.countNow("the host owns the clipboard") > takes; }, 60));
        std::string pasted;
        gnomeWaitFor(
            [&] {
                pasted = s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 30);
                return pasted == viewers;
            },
            10);
        EXPECT_EQ(pasted, viewers);
        std::string again = s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 30);
        EXPECT_EQ(again, viewers);
        EXPECT_EQ(boardText(), viewers);
        kept += pasted == viewers && again == viewers;
    }
    EXPECT_EQ(kept, kRounds);
    EXPECT_EQ(log.text().find("Tried to read own selection"), std::string::npos) << log.text();
    vmac::Machine::setDesktop(nullptr);
}

// An owner that mutter tells right after the host's take, when that take
// followed the clipboard's emptying by an owner that quit, is mutter putting
// the quitting owner's copy back (older than the host's): the host takes the
// clipboard again with its own, once. Here the owner that quits offers a
// type mutter keeps no copy of (the clipboard stays empty), and a program's
// copy stands for the putting back: inside the window it is taken back, and
// the next copy is the clipboard's; with the window passed, the program's
// copy is the clipboard's at once.
TEST_F(GnomeDesktopTest, AnOwnerToldRightAfterATakeThatFollowedAClearIsTakenBackOnce)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    auto paste = [&] { return s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 30); };
    struct Case {
        double window;
        bool takenBack;
    };
    // A window far longer than a program's start (a minute at most here).
    for (Case c : { Case { 60, true }, Case { 0, false } }) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        m_desktop->setOwnerRestoreWindowForTesting(c.window);
        NLogCapture log;
        uint64_t before = pasteboard->changeCount(kVMacPasteboardClipboard);
        std::unique_ptr<NTestProcess> quitting = gnomeCopy(*s_session,
            { "wl-copy", "--foreground", "--type", "application/x-zu-test-unkept", "nothing mutter keeps" },
            [&] { return pasteboard->changeCount(kVMacPasteboardClipboard) != before; });
        ASSERT_TRUE(quitting);
        before = pasteboard->changeCount(kVMacPasteboardClipboard);
        quitting.reset();
        // The clipboard emptied: the host's board follows it.
        ASSERT_TRUE(gnomeWaitFor([&] { return pasteboard->changeCount(kVMacPasteboardClipboard) != before; }, 30));
        size_t takes = log.countNow("the host owns the clipboard");
        ASSERT_NO_FATAL_FAILURE(gnomePutText(pasteboard.get(), "the viewer's copy"));
        // A paste before the host's take has reached mutter gets the
        // clipboard before it (here, an empty one).
        ASSERT_TRUE(gnomeWaitFor([&] { return log.countNow("the host owns the clipboard") > takes; }, 60));
        ASSERT_EQ(paste(), "the viewer's copy");
        // The program's copy is told to the host: taken back, or the
        // clipboard's (the board changes). Its paste is checked once told.
        before = pasteboard->changeCount(kVMacPasteboardClipboard);
        std::unique_ptr<NTestProcess> restore
            = gnomeCopy(*s_session, { "wl-copy", "--foreground", "--type", kGnomeTextType, "the owner's copy put back" },
                [&] {
                    return log.holdsNow("the host takes the clipboard again")
                        || pasteboard->changeCount(kVMacPasteboardClipboard) != before;
                });
        ASSERT_TRUE(restore);
        std::unique_ptr<NTestProcess> later;
        if (c.takenBack) {
            EXPECT_EQ(paste(), "the viewer's copy");
            EXPECT_TRUE(log.holdsNow("the host takes the clipboard again")) << log.text();
            // Once: the next copy is the clipboard's.
            before = pasteboard->changeCount(kVMacPasteboardClipboard);
            later = gnomeCopy(*s_session, { "wl-copy", "--foreground", "--type", kGnomeTextType, "a later copy" },
                [&] { return pasteboard->changeCount(kVMacPasteboardClipboard) != before; });
            EXPECT_EQ(paste(), "a later copy");
        } else {
            EXPECT_EQ(paste(), "the owner's copy put back");
            EXPECT_FALSE(log.holdsNow("the host takes the clipboard again")) << log.text();
        }
        // This case's programs quit (mutter empties the clipboard and puts
        // a copy back, a moment later): the next case starts once the
        // host's board has stopped changing, so that none of it is taken
        // for the next case's own copies.
        later.reset();
        restore.reset();
        uint64_t seen = pasteboard->changeCount(kVMacPasteboardClipboard);
        for (int quiet = 0, polls = 0; quiet < 3 && polls < 120; ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            uint64_t now = pasteboard->changeCount(kVMacPasteboardClipboard);
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }
    vmac::Machine::setDesktop(nullptr);
}

// A writer clears the board and puts its flavours a moment later (a
// viewer's copy as it is written): the take waits for the first flavour, so
// an owner mutter tells meanwhile (a program's copy, or mutter putting back
// a quitting program's) does not go past the viewer's copy, and the write
// counts as taken only once the clipboard holds it. A clear that no flavour
// follows is taken once its bound has passed, and the desktop's news count
// again.
TEST_F(GnomeDesktopTest, ATakeWaitsForTheWritersFirstFlavour)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    auto boardText = [&] {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        NSmartPtr<NData> data;
        uint64_t item = 0;
        if (client->itemIdentifier(1, &item).failed()
            || client->copyItemFlavorData(item, gnomeText("public.utf8-plain-text"), data).failed() || !data)
            return std::string();
        return data->byteString();
    };
    NLogCapture log;
    std::unique_ptr<NTestProcess> owner
        = gnomeCopy(*s_session, { "wl-copy", "--foreground", "--type", kGnomeTextType, "a program's copy" },
            [&] { return boardText() == "a program's copy"; });
    ASSERT_TRUE(owner) << boardText();
    // Mutter keeps a copy of it (it reads it itself).
    ASSERT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 30));
    gnomeWaitFor([] { return false; }, 0.3);
    NSmartPtr<vmac::PasteboardClient> writer;
    ASSERT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, writer).m_code, 0);
    uint64_t changeCount = 0;
    ASSERT_EQ(writer->clear(&changeCount).m_code, 0);
    // The owner quits between the clear and the flavour: mutter empties the
    // clipboard and puts the program's copy back.
    owner.reset();
    ASSERT_TRUE(gnomeWaitFor([&] { return log.holdsNow("older than the machine's copy"); }, 10)) << log.text();
    EXPECT_EQ(pasteboard->changeCount(kVMacPasteboardClipboard), changeCount);
    std::string text = "the viewer's copy, written a moment after its clear";
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    ASSERT_EQ(writer->putItemFlavor(1, gnomeText("public.utf8-plain-text"), data).m_code, 0);
    EXPECT_EQ(pasteboard->desktopTookWrite(changeCount, 10).m_code, 0);
    EXPECT_EQ(s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 30), text);

    // No flavour follows: the take is made at its bound, and a program's
    // copy after it is the board's.
    ASSERT_EQ(writer->clear(&changeCount).m_code, 0);
    ASSERT_TRUE(gnomeWaitFor([&] { return log.holdsNow("no flavour came for the board's take in time"); }, 10));
    owner = gnomeCopy(*s_session, { "wl-copy", "--foreground", "--type", kGnomeTextType, "a later copy" },
        [&] { return boardText() == "a later copy"; });
    EXPECT_TRUE(owner) << boardText();
    owner.reset();
    vmac::Machine::setDesktop(nullptr);
}

// A write of the board that the session's clipboard did not take (mutter
// refused it) is no success for its writer, which tells the viewer so; the
// next write is taken, and pasted.
TEST_F(GnomeDesktopTest, AWriteTheClipboardDidNotTakeIsNoSuccess)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    for (bool refused : { true, false }) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        if (refused)
            faults->failNext("gnome.setSelection", -1, 1);
        std::string text = refused ? "a copy mutter refused" : "a copy mutter took";
        NSmartPtr<vmac::PasteboardClient> writer;
        ASSERT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, writer).m_code, 0);
        uint64_t changeCount = 0;
        ASSERT_EQ(writer->clear(&changeCount).m_code, 0);
        NSmartPtr<NData> data;
        NData::withBytes(text.data(), text.size(), data);
        ASSERT_EQ(writer->putItemFlavor(1, gnomeText("public.utf8-plain-text"), data).m_code, 0);
        EXPECT_EQ(pasteboard->desktopTookWrite(changeCount, 10).failed(), refused);
        if (!refused) {
            EXPECT_EQ(s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 30), text);
        }
    }
    vmac::Machine::setDesktop(nullptr);
}

// Programs that ask for a paste and never read it (wl-paste writing into a
// pipe nobody reads) hold a transfer each, up to the bound: beyond it each
// new paste takes the place of the one that has taken nothing for the
// longest (one log line for the flood), so the transfers stay at the bound;
// they cost no thread and share one copy of the board's data. A paste that
// reads gets the whole copy at the bound too. Once those programs go, their
// transfers end; and with such programs waiting, the desktop still stops
// at once (their pipes closed before anything waits).
TEST_F(GnomeDesktopTest, PastesNeverReadAreBoundedAndHoldUpNothing)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    const std::string kind = kGnomeTextType;
    // 6 MiB: far more than the pipes between the host, mutter and a reader
    // hold, and a copy of it for each transfer would pass the bound on
    // memory below.
    std::string copy;
    for (size_t i = 0; copy.size() < 6 * 1024 * 1024; ++i)
        copy += "line " + std::to_string(i) + " of the machine's copy\n";
    ASSERT_NO_FATAL_FAILURE(gnomeOfferText(*s_session, m_desktop.get(), pasteboard.get(), copy));

    // One pipe for every reader: the test holds its reading end and never
    // reads, so that the readers' writes block once it is full.
    std::string fifo = s_session->pathFor("never-read");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(unread, 0);
    size_t threads = gnomeThreadCount();
    size_t resident = gnomeResidentKiB();
    std::vector<std::unique_ptr<NTestProcess>> readers;
    const size_t bound = 64;
    const size_t flood = bound + 36;
    {
        NLogCapture log;
        // The first ones one after another, as people paste: each is a
        // transfer under way.
        ASSERT_NO_FATAL_FAILURE(gnomeStartReaders(*s_session, m_desktop.get(), fifo, bound, readers));
        // The rest, one after another too (each wl-paste takes the
        // keyboard's focus for its paste): each takes an earlier one's
        // place.
        for (size_t i = bound; i < flood; ++i) {
            readers.push_back(s_session->startProgram({ "wl-paste", "--no-newline", "--type", kind }, fifo));
            ASSERT_TRUE(gnomeWaitFor([&] { return log.countNow("given up for a new paste") == i + 1 - bound; }, 60))
                << "reader " << i << ": " << log.countNow("given up for a new paste") << " given up";
            EXPECT_EQ(m_desktop->clipboardTransfersForTesting(), bound);
        }
        // No thread a transfer, one copy of the data for them all.
        EXPECT_LE(gnomeThreadCount(), threads + 2);
        EXPECT_LT(gnomeResidentKiB(), resident + 64 * 1024) << resident << " KiB before";
        // A paste that reads gets the whole copy at once, at the bound.
        std::string pasted = s_session->run({ "wl-paste", "--no-newline", "--type", kind }, 60);
        EXPECT_EQ(pasted.size(), copy.size());
        EXPECT_TRUE(pasted == copy);
        EXPECT_LE(m_desktop->clipboardTransfersForTesting(), bound);
        EXPECT_EQ(gnomeCount(log.text(), "gives its place to a new paste"), 1u) << log.text();
        EXPECT_EQ(gnomeCount(log.text(), "programs ask for more of the clipboard than is sent at once"), 0u)
            << log.text();
    }

    // The readers go: their transfers end.
    readers.clear();
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 60));

    // Three readers that never read, then the desktop stops (as the host
    // does at SIGTERM): it does not wait for them.
    ASSERT_NO_FATAL_FAILURE(gnomeStartReaders(*s_session, m_desktop.get(), fifo, 3, readers));
    vmac::Machine::setDesktop(nullptr);
    auto stopped = std::async(std::launch::async, [&] { m_desktop->stop(); });
    // A hang bound: a stop that waits for the readers never ends on its own.
    bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the desktop's stop waits for readers that never read";
    readers.clear();
    stopped.wait();
    close(unread);
}

// Beside 16 programs that never read their paste, a program that pastes now
// gets the whole copy at once: none of theirs is ended for it, and nothing
// is refused.
TEST_F(GnomeDesktopTest, APasteIsNotKeptOutByPastesNeverRead)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    // More than the pipes between the host, mutter and a reader hold.
    std::string copy;
    for (size_t i = 0; copy.size() < 2 * 1024 * 1024; ++i)
        copy += "line " + std::to_string(i) + " of the copy pasted last\n";
    ASSERT_NO_FATAL_FAILURE(gnomeOfferText(*s_session, m_desktop.get(), pasteboard.get(), copy));

    std::string fifo = s_session->pathFor("never-read-16");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(unread, 0);
    std::vector<std::unique_ptr<NTestProcess>> readers;
    NLogCapture log;
    ASSERT_NO_FATAL_FAILURE(gnomeStartReaders(*s_session, m_desktop.get(), fifo, 16, readers));
    // The new paste reads the whole copy (a hang bound of 60 s).
    std::string pasted = s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 60);
    EXPECT_EQ(pasted.size(), copy.size());
    EXPECT_TRUE(pasted == copy);
    EXPECT_EQ(m_desktop->clipboardTransfersForTesting(), 16u);
    EXPECT_EQ(gnomeCount(log.text(), "gives its place to a new paste"), 0u) << log.text();
    EXPECT_EQ(gnomeCount(log.text(), "programs ask for more of the clipboard than is sent at once"), 0u)
        << log.text();
    readers.clear();
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 60));
    close(unread);
    vmac::Machine::setDesktop(nullptr);
}

// A program of the session reading a fifo at `rate` bytes a second (in
// steps of a tenth of a second), or, given `pauseAfter`, as fast as it can
// up to that many bytes and then nothing (a pager waiting for its reader),
// until told to read as fast as it can; it keeps what it read.
class GnomeSlowReader {
public:
    GnomeSlowReader(const std::string& path, double rate, size_t pauseAfter = 0)
        : m_rate(rate)
        , m_pauseAfter(pauseAfter)
    {
        m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~GnomeSlowReader()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool opened() const { return m_fd >= 0; }
    void hurry() { m_hurry = true; }
    // Whether its paste is under way: bytes came (read, or waiting in the
    // fifo).
    bool started()
    {
        int pending = 0;
        if (m_fd >= 0 && ioctl(m_fd, FIONREAD, &pending) == 0 && pending > 0)
            return true;
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_taken.empty();
    }
    // What was read once the writer closed its end (within `seconds`).
    bool finished(double seconds)
    {
        return gnomeWaitFor([&] { return m_ended.load(); }, seconds);
    }
    std::string taken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }

private:
    void run()
    {
        double owed = 0;
        bool writerCame = false;
        while (!m_stop && m_fd >= 0) {
            pollfd readable { m_fd, POLLIN, 0 };
            poll(&readable, 1, 100);
            // Paced by the clock while slow: a tenth of a second's bytes
            // every tenth of a second.
            if (!m_hurry)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            owed += m_rate / 10;
            size_t most = m_hurry ? 65536 : size_t(owed);
            if (!m_hurry && m_pauseAfter > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                most = m_pauseAfter - std::min(m_pauseAfter, m_taken.size());
            }
            char buffer[65536];
            ssize_t got = most > 0 ? read(m_fd, buffer, std::min(most, sizeof buffer)) : -1;
            if (got > 0) {
                writerCame = true;
                owed -= double(got);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_taken.append(buffer, size_t(got));
            } else if (got == 0 && writerCame) {
                m_ended = true;
                return;
            }
        }
    }

    double m_rate;
    size_t m_pauseAfter;
    int m_fd = -1;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_hurry { false };
    std::atomic<bool> m_ended { false };
    std::mutex m_mutex;
    std::string m_taken;
    std::thread m_thread;
};

// A paste of the machine's copy under way holds the remote-desktop session
// open once nothing else does (the viewer whose copy it is has left: its
// clipboard channel closed): closed, it would cut the paste short, which
// the program takes as the whole copy. The session closes once the paste
// has ended.
TEST_F(GnomeDesktopTest, APasteUnderWayHoldsTheSessionAfterTheViewerLeft)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->setSessionLingerForTesting(0.2);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    std::string copy;
    for (size_t i = 0; copy.size() < 3800 * 1024; ++i)
        copy += "line " + std::to_string(i) + " of the viewer's copy\n";
    ASSERT_NO_FATAL_FAILURE(gnomeOfferText(*s_session, m_desktop.get(), pasteboard.get(), copy));

    std::string fifo = s_session->pathFor("slow-paste");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    GnomeSlowReader reader(fifo, 20000);
    ASSERT_TRUE(reader.opened());
    std::vector<std::unique_ptr<NTestProcess>> readers;
    readers.push_back(s_session->startProgram({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, fifo));
    // A third party's start: a minute at most.
    ASSERT_TRUE(gnomeWaitFor([&] { return reader.started(); }, 60));
    // The viewer leaves while the paste is under way.
    m_desktop->watchClipboard(false);
    m_desktop->syncForTesting();
    gnomeWaitFor([] { return false; }, 1.0);
    EXPECT_TRUE(m_desktop->sessionOpenForTesting()) << "the session closed under a paste, "
                                                    << reader.taken().size() << " bytes read by then";
    reader.hurry();
    EXPECT_TRUE(reader.finished(60));
    std::string taken = reader.taken();
    EXPECT_EQ(taken.size(), copy.size());
    EXPECT_TRUE(taken == copy);
    EXPECT_EQ(readers[0]->wait(30), 0);
    // Then nothing holds it.
    EXPECT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }, 30));
    vmac::Machine::setDesktop(nullptr);
}

// Once every viewer has left, a paste whose program stays alive but takes
// nothing ends after a while (a settable interval; a minute for the host),
// so that the remote-desktop session closes (mutter does not end at SIGTERM
// while it is open); a paste that takes bytes, slowly, goes on and gets the
// whole copy, and the session closes once it has.
TEST_F(GnomeDesktopTest, APasteThatTakesNothingEndsOnceNoViewerIsLeft)
{
    const double silentFor = 3.0;
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->setSessionLingerForTesting(0.2);
    m_desktop->setUnheldSilentPasteForTesting(silentFor);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    // Far more than the pipes between the host, mutter and a reader hold.
    std::string copy;
    for (size_t i = 0; copy.size() < 4 * 1024 * 1024; ++i)
        copy += "line " + std::to_string(i) + " of the viewer's copy\n";
    ASSERT_NO_FATAL_FAILURE(gnomeOfferText(*s_session, m_desktop.get(), pasteboard.get(), copy));

    // A program that pastes into a pipe nobody reads, its pipes full.
    std::string unreadPath = s_session->pathFor("never-read-left");
    ASSERT_EQ(mkfifo(unreadPath.c_str(), 0600), 0);
    int unread = open(unreadPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(unread, 0);
    std::vector<std::unique_ptr<NTestProcess>> readers;
    ASSERT_NO_FATAL_FAILURE(gnomeStartReaders(*s_session, m_desktop.get(), unreadPath, 1, readers));
    ASSERT_TRUE(gnomeWaitFor(
        [&] {
            int pending = 0;
            return ioctl(unread, FIONREAD, &pending) == 0 && pending >= 65536;
        },
        60));
    // And one read at 64 KiB a second: wl-paste copies the paste through a
    // pipe of 64 KiB and a buffer as large, so the host sees what it takes
    // in steps of up to 64 KiB, a second apart here (a minute apart at
    // about 1 KiB a second).
    std::string slowPath = s_session->pathFor("slow-paste-left");
    ASSERT_EQ(mkfifo(slowPath.c_str(), 0600), 0);
    GnomeSlowReader reader(slowPath, 65536);
    ASSERT_TRUE(reader.opened());
    readers.push_back(s_session->startProgram({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, slowPath));
    // A third party's start: a minute at most.
    ASSERT_TRUE(gnomeWaitFor([&] { return reader.started(); }, 60));
    ASSERT_EQ(m_desktop->clipboardTransfersForTesting(), 2u);

    NLogCapture log;
    m_desktop->watchClipboard(false); // the viewer leaves
    // The paste that takes nothing ends (a hang bound of 30 s).
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 1; }, 30))
        << m_desktop->clipboardTransfersForTesting() << " transfers";
    EXPECT_EQ(gnomeCount(log.text(), "have taken nothing for"), 1u) << log.text();
    EXPECT_FALSE(reader.finished(0)) << "the slow paste ended, not the one that takes nothing";
    // The other goes on for more than twice as long again, and holds the
    // session meanwhile.
    auto ended = std::chrono::steady_clock::now();
    gnomeWaitFor([&] { return std::chrono::steady_clock::now() - ended > std::chrono::duration<double>(2.5 * silentFor); },
        10);
    EXPECT_TRUE(m_desktop->sessionOpenForTesting());
    EXPECT_EQ(m_desktop->clipboardTransfersForTesting(), 1u);
    reader.hurry();
    EXPECT_TRUE(reader.finished(60));
    std::string taken = reader.taken();
    EXPECT_EQ(taken.size(), copy.size());
    EXPECT_TRUE(taken == copy);
    EXPECT_EQ(readers[1]->wait(30), 0);
    // Then nothing holds the session.
    EXPECT_TRUE(gnomeWaitFor([&] { return !m_desktop->sessionOpenForTesting(); }, 30));
    EXPECT_EQ(gnomeCount(log.text(), "have taken nothing for"), 1u) << log.text();
    close(unread);
    readers.clear();
    vmac::Machine::setDesktop(nullptr);
}

// Programs that paste slowly but read all the while (1 byte a second, or
// 43 KB a second), or that read their first 64 KiB and then pause (a pager
// waiting for its reader), for far longer than the promise timeout: none is
// cut, each gets the whole copy, and a 17th paste meanwhile is served at
// once with the whole copy too.
TEST_F(GnomeDesktopTest, LivePastesAreNotCutForANewOne)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    std::string copy;
    for (size_t i = 0; copy.size() < 1024 * 1024; ++i)
        copy += "line " + std::to_string(i) + " of the copy pasted slowly\n";
    ASSERT_NO_FATAL_FAILURE(gnomeOfferText(*s_session, m_desktop.get(), pasteboard.get(), copy));
    // A short timeout (a settable interval): a reader that shows the host
    // nothing for it is still not cut.
    pasteboard->setPromiseTimeoutForTesting(2);
    struct Row {
        const char* what;
        double rate;
        size_t pauseAfter;
    };
    const Row rows[] = {
        { "1 byte a second", 1.0, 0 },
        { "43 KB a second", 43000.0, 0 },
        { "64 KiB, then a pause", 0, 65536 },
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ++number;
        std::vector<std::unique_ptr<GnomeSlowReader>> slow;
        std::vector<std::unique_ptr<NTestProcess>> readers;
        auto first = std::chrono::steady_clock::now();
        // One after another, as people paste (each wl-paste takes the
        // keyboard's focus for its paste): each under way, its first bytes
        // come, before the next starts (a third party's start: a minute at
        // most).
        for (int i = 0; i < 16; ++i) {
            std::string fifo = s_session->pathFor("live-" + std::to_string(number) + "-" + std::to_string(i));
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            slow.push_back(std::make_unique<GnomeSlowReader>(fifo, row.rate, row.pauseAfter));
            ASSERT_TRUE(slow.back()->opened());
            readers.push_back(s_session->startProgram({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, fifo));
            ASSERT_TRUE(gnomeWaitFor([&] { return slow.back()->started(); }, 60))
                << "reader " << i << ", " << m_desktop->clipboardTransfersForTesting() << " transfers";
        }
        // The first readers have shown the host nothing for far longer than
        // the timeout by the 17th paste.
        gnomeWaitFor([&] { return std::chrono::steady_clock::now() - first >= std::chrono::seconds(8); }, 10);
        std::string seventeenth = s_session->run({ "wl-paste", "--no-newline", "--type", kGnomeTextType }, 60);
        EXPECT_EQ(seventeenth.size(), copy.size());
        EXPECT_TRUE(seventeenth == copy);
        for (size_t i = 0; i < slow.size(); ++i)
            slow[i]->hurry();
        for (size_t i = 0; i < slow.size(); ++i) {
            SCOPED_TRACE("reader " + std::to_string(i));
            EXPECT_TRUE(slow[i]->finished(60));
            std::string taken = slow[i]->taken();
            EXPECT_EQ(taken.size(), copy.size());
            EXPECT_TRUE(taken == copy);
        }
        readers.clear();
        EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 60));
    }
    vmac::Machine::setDesktop(nullptr);
}

// Another program's file list is read as it comes, on the thread that also
// plays the viewer's input: while its owner has not answered (a wl-copy
// whose `cat` waits for the test), the desktop takes other work and the
// board is the new owner's, empty; once it answers the board holds the
// file. The host's own copy then ends the owner, which cleans up after
// itself.
TEST_F(GnomeDesktopTest, AFileListIsReadWithoutHoldingUpTheDesktop)
{
    vmac::Machine::setDesktop(m_desktop);
    m_desktop->watchClipboard(true); // as a viewer's clipboard channel does
    // wl-copy gives up without the seat's keyboard.
    ASSERT_TRUE(gnomeWaitFor([&] { return gnomeKeyboardThere(*s_session, m_desktop.get()); }, 60));
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    ASSERT_TRUE(pasteboard);
    auto boardFlavors = [&] {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        std::string out;
        uint64_t count = 0;
        uint64_t item = 0;
        NSmartPtr<NArray> flavors;
        for (uint64_t index = 1; client->itemCount(&count).ok() && index <= count; ++index) {
            if (client->itemIdentifier(index, &item).failed() || client->copyItemFlavors(item, flavors).failed())
                continue;
            for (uint64_t i = 0; flavors && i < flavors->count(); ++i) {
                NString* flavor = NCast<NString>(flavors->objectAtIndexNoRetain(i));
                out += (flavor ? flavor->stdString() : std::string("?")) + " ";
            }
        }
        return out;
    };
    auto readFileURL = [&] {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        NSmartPtr<NData> data;
        uint64_t item = 0;
        if (client->itemIdentifier(1, &item).failed()
            || client->copyItemFlavorData(item, gnomeText("public.file-url"), data).failed() || !data)
            return std::string();
        return data->byteString();
    };

    // wl-copy sends its data through `cat` (`cat FILE` into the reader's
    // pipe): this one waits until the test lets it go (a minute at most).
    // Its first `cat`, with no file, keeps its input in its buffer: that
    // one goes at once.
    std::string gate = s_session->pathFor("slow-cat");
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    {
        std::ofstream cat(gate + "/cat");
        cat << "#!/bin/sh\n[ $# -eq 0 ] && exec /bin/cat\n: > \"" << gate << "/asked\"\n"
            << "for i in $(seq 600); do [ -e \"" << gate << "/answer\" ] && break; sleep 0.1; done\n"
            << "exec /bin/cat \"$@\"\n";
    }
    ASSERT_EQ(chmod((gate + "/cat").c_str(), 0700), 0);
    std::string file = s_session->pathFor("copied-file.txt");
    std::ofstream(file) << "a copied file\n";
    std::string url = "file://" + file;
    // Named for this session: wl-copy's buffer takes the name.
    std::string session = s_session->pathFor("");
    session.pop_back();
    std::string listName = "copied-list-" + session.substr(session.rfind('/') + 1);
    std::string list = s_session->pathFor(listName);
    std::ofstream(list) << url << "\r\n";
    GnomeCopyBuffers buffers(listName);

    // The log as it comes (mutter reads a new copy's text itself, which
    // wl-copy's cat holds up as well: the host's asking is in its log).
    struct LogSoFar {
        LogSoFar()
        {
            NLogger::instance(logger);
            output = NMakeObject<NLoggerOutputMemory>(0);
            output->setLevel(kNLogLevelDebug);
            (void)logger->addOutput(output);
        }
        ~LogSoFar() { (void)logger->removeOutput(output); }
        std::string text()
        {
            std::string out;
            NSmartPtr<NMutableArray> lines;
            output->lines(lines);
            for (uint64_t i = 0; lines && i < lines->count(); ++i)
                out += static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString() + "\n";
            return out;
        }
        NSmartPtr<NLogger> logger;
        NSmartPtr<NLoggerOutputMemory> output;
    } log;
    std::string said = s_session->pathFor("wl-copy-said");
    // A third party's start: under load mutter was seen to answer a new
    // program's first request only after 57 s.
    std::unique_ptr<NTestProcess> owner = gnomeCopy(*s_session,
        { "sh", "-c", "PATH='" + gate + "':\"$PATH\" exec wl-copy --foreground --type text/uri-list 2>>'" + said + "'" },
        [&] {
            return access((gate + "/asked").c_str(), F_OK) == 0
                && log.text().find("the copied file list is asked of its owner") != std::string::npos;
        },
        list, 120);
    ASSERT_TRUE(owner) << "wl-copy: " << fileText(said) << "\n" << log.text();
    // The host asked for the list and has no answer: its thread is free.
    m_desktop->syncForTesting();
    EXPECT_EQ(boardFlavors(), "");
    EXPECT_TRUE(owner->running());
    std::ofstream(gate + "/answer") << "go\n";
    EXPECT_TRUE(gnomeWaitFor([&] { return readFileURL() == url; }, 60)) << boardFlavors() << "\n" << log.text();

    // The machine's copy takes the clipboard: wl-copy's copy is cancelled,
    // and it removes its buffer and ends.
    ASSERT_NO_FATAL_FAILURE(gnomePutText(pasteboard.get(), "the machine's copy"));
    EXPECT_TRUE(gnomeWaitFor([&] { return !owner->running(); }, 60));
    vmac::Machine::setDesktop(nullptr);
}

// The session's sound: PipeWire's PulseAudio server answers the X back
// end's libpulse sound, whose capture of what the session plays hears a
// 1 kHz tone that paplay plays there.
TEST_F(GnomeDesktopTest, SoundThroughPipewirePulse)
{
    NSmartPtr<vmac::PulseSound> sound;
    std::string reason;
    ASSERT_EQ(vmac::PulseSound::open(nullptr, sound, reason).m_code, 0) << reason;
    ASSERT_TRUE(sound->connected()) << reason;
    EXPECT_NE(sound->name().find("PipeWire"), std::string::npos) << sound->name();
    vmac::DesktopAudioDevices devices;
    ASSERT_TRUE(gnomeWaitFor([&] {
        sound->copyDevices(devices);
        return !devices.devices.empty();
    }));
    EXPECT_EQ(devices.defaultOutput, vmac::kDesktopSoundSessionMonitorUID);
    vmac::AudioStreamDescription format;
    format.sampleRate = 48000;
    format.formatID = vmac::kAudioFormatLinearPCM;
    format.formatFlags = vmac::kAudioFormatFlagIsSignedInteger | vmac::kAudioFormatFlagIsPacked;
    format.bytesPerPacket = 4;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 4;
    format.channelsPerFrame = 2;
    format.bitsPerChannel = 16;
    NSmartPtr<vmac::DesktopSoundCapture> capture;
    ASSERT_EQ(sound->openCapture(vmac::kDesktopSoundSessionMonitorUID, format, 512, capture).m_code, 0);
    std::string tone = s_session->pathFor("tone.wav");
    NTestPulseServer::writeTone(tone, 1000, 0.5, 1.0, 48000);
    std::unique_ptr<NTestProcess> player = s_session->startProgram({ "paplay", tone });
    std::vector<int16_t> left;
    int16_t slice[512 * 2];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && (player->running() || left.size() < 48000 * 1.2)) {
        if (capture->waitForFrames(512, 0.5) && capture->read(slice, 512)) {
            for (int i = 0; i < 512; ++i)
                left.push_back(slice[2 * i]);
        }
    }
    capture->stop();
    sound->stop();
    // The loud stretch's rising zero crossings give its frequency.
    std::vector<size_t> crossings;
    for (size_t i = 1; i < left.size(); ++i) {
        bool loud = std::abs(left[i]) > 1000 || std::abs(left[i - 1]) > 1000;
        if (loud && left[i - 1] < 0 && left[i] >= 0)
            crossings.push_back(i);
    }
    ASSERT_GT(crossings.size(), 400u);
    // The median period: a gap where the null sink's clock and the capture's
    // part does not count. 48 samples at 48 kHz; one sample off is 2 %.
    std::vector<size_t> periods;
    for (size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    double frequency = 48000.0 / double(periods[periods.size() / 2]);
    EXPECT_NEAR(frequency, 1000, 25);
}

// Keeping the display awake is an idle inhibitor of the session manager,
// seen from the session manager's side: taken once with the first display-
// sleep assertion, whatever else is asserted, given back (by its cookie)
// after the last one goes; let go when the desktop leaves the machine or
// stops, taken again when it is installed while an assertion is held.
TEST_F(GnomeDesktopTest, TheSessionIsKeptFromIdleWhileTheDisplayIsKeptAwake)
{
    GnomeSessionManagerStandIn manager(s_session->busAddress());
    ASSERT_TRUE(manager.serving());
    vmac::Machine::setDesktop(m_desktop);
    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    ASSERT_TRUE(power);
    auto take = [&](const char* type) {
        uint32_t id = 0;
        EXPECT_EQ(power->createAssertion(type, vmac::kPowerAssertionLevelOn, "MZD: remote connection active", &id),
            vmac::kPowerSuccess);
        return id;
    };
    auto callsAre = [&](size_t count) { return gnomeWaitFor([&] { return manager.calls().size() >= count; }); };

    uint32_t other = take("PreventUserIdleSystemSleep");
    uint32_t first = take(vmac::Power::kNoDisplaySleepAssertion);
    ASSERT_TRUE(callsAre(1));
    uint32_t second = take(vmac::Power::kNoDisplaySleepAssertion);
    ASSERT_EQ(power->releaseAssertion(first), vmac::kPowerSuccess);
    EXPECT_TRUE(m_desktop->inhibitsIdleForTesting());
    ASSERT_EQ(power->releaseAssertion(second), vmac::kPowerSuccess);
    ASSERT_TRUE(callsAre(2));
    EXPECT_FALSE(m_desktop->inhibitsIdleForTesting());
    std::vector<GnomeSessionManagerStandIn::Call> calls = manager.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].appId, "zu-host");
    EXPECT_EQ(calls[0].toplevel, 0u);
    EXPECT_FALSE(calls[0].reason.empty());
    EXPECT_EQ(calls[0].flags, 8u);
    EXPECT_EQ(calls[1].method, "Uninhibit");
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);

    // The desktop taken out, put back, then stopped with the assertion held.
    uint32_t held = take(vmac::Power::kNoDisplaySleepAssertion);
    ASSERT_TRUE(callsAre(3));
    vmac::Machine::setDesktop(nullptr);
    ASSERT_TRUE(callsAre(4));
    vmac::Machine::setDesktop(m_desktop);
    ASSERT_TRUE(callsAre(5));
    m_desktop->stop();
    ASSERT_TRUE(callsAre(6));
    calls = manager.calls();
    ASSERT_EQ(calls.size(), 6u);
    const char* expected[] = { "Inhibit", "Uninhibit", "Inhibit", "Uninhibit", "Inhibit", "Uninhibit" };
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, expected[i]) << i;
        if (calls[i].method == "Inhibit")
            EXPECT_EQ(calls[i].flags, 8u) << i;
        else
            EXPECT_EQ(calls[i].cookie, calls[i - 1].cookie) << i;
    }
    EXPECT_EQ(power->releaseAssertion(held), vmac::kPowerSuccess);
    EXPECT_EQ(power->releaseAssertion(other), vmac::kPowerSuccess);
}

// The application's notices, as a screen renderer hears them.
class GnomeNoticeRecorder : public NObject {
    N_CLASS(GnomeNoticeRecorder, NObject)
public:
    void notice(NString* text) { notices.push_back(text && text->utf8String() ? text->utf8String() : ""); }
    std::vector<std::string> notices;
};

// A session bus without the session manager (the suite's: mutter alone) is
// logged once however often the display is kept awake, and the desktop
// goes on sharing; a session manager that comes later is asked the next
// time. One that refuses is logged, and nothing is given back to it. The
// person is told once a host run, in a notice of the application, when the
// session's idle timers are not held, and not when they are.
TEST_F(GnomeDesktopTest, ASessionWithoutOrRefusingTheSessionManagerIsLogged)
{
    vmac::resetDesktopIdleNoticeForTesting();
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<GnomeNoticeRecorder> recorder = NMakeObject<GnomeNoticeRecorder>();
    application->noticeList().addWeak(recorder.get(), &GnomeNoticeRecorder::notice);
    // What was posted to the main run loop meanwhile, then a new host run.
    auto takeNotices = [&] {
        NMainRunLoop::shared()->runFor(0.05);
        std::vector<std::string> taken = recorder->notices;
        recorder->notices.clear();
        vmac::resetDesktopIdleNoticeForTesting();
        return taken;
    };
    const std::string notice = "The screen may blank or lock while a viewer watches: ";
    vmac::Machine::setDesktop(m_desktop);
    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    ASSERT_TRUE(power);
    auto keepAwakeOnce = [&] {
        uint32_t id = 0;
        ASSERT_EQ(power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                      "MZD: remote connection active", &id),
            vmac::kPowerSuccess);
        // Handled in order on the desktop's thread.
        EXPECT_FALSE(m_desktop->inhibitsIdleForTesting());
        ASSERT_EQ(power->releaseAssertion(id), vmac::kPowerSuccess);
    };
    const std::string missing = "the session bus has no org.gnome.SessionManager";
    {
        NLogCapture log;
        keepAwakeOnce();
        keepAwakeOnce();
        EXPECT_FALSE(m_desktop->inhibitsIdleForTesting());
        const std::string& text = log.text();
        size_t said = text.find(missing);
        ASSERT_NE(said, std::string::npos) << text;
        EXPECT_EQ(text.find(missing, said + 1), std::string::npos) << text;
    }
    EXPECT_EQ(takeNotices(),
        std::vector<std::string> { notice
            + "the desktop has no service that keeps it awake (its session bus has neither "
              "org.gnome.SessionManager nor org.freedesktop.ScreenSaver)" });
    vmac::DesktopDisplays displays;
    m_desktop->copyDisplays(displays);
    EXPECT_EQ(displays.displays.size(), 1u);
    EXPECT_FALSE(m_desktop->lost());

    {
        NLogCapture log;
        GnomeSessionManagerStandIn refusing(s_session->busAddress(), true);
        ASSERT_TRUE(refusing.serving());
        keepAwakeOnce();
        std::vector<GnomeSessionManagerStandIn::Call> calls = refusing.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "Inhibit");
        EXPECT_TRUE(log.contains("the session manager refused an idle inhibitor")) << log.text();
        keepAwakeOnce();
        std::vector<std::string> told = takeNotices();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], notice + "the desktop refused to keep it awake (Inhibitors are not wanted now)");
    }

    GnomeSessionManagerStandIn manager(s_session->busAddress());
    ASSERT_TRUE(manager.serving());
    uint32_t id = 0;
    ASSERT_EQ(power->createAssertion(vmac::Power::kNoDisplaySleepAssertion, vmac::kPowerAssertionLevelOn,
                  "MZD: remote connection active", &id),
        vmac::kPowerSuccess);
    EXPECT_TRUE(gnomeWaitFor([&] { return m_desktop->inhibitsIdleForTesting(); }));
    ASSERT_EQ(power->releaseAssertion(id), vmac::kPowerSuccess);
    EXPECT_TRUE(gnomeWaitFor([&] { return manager.calls().size() == 2; }));
    EXPECT_EQ(takeNotices(), std::vector<std::string> {});
    application->noticeList().removeTarget(recorder.get());
}

// A declared user activity is input to the session: mutter's idle time,
// which the screen shield and the power settings watch to lift a blank
// screen, starts again from nothing.
TEST_F(GnomeDesktopTest, DeclaredUserActivitySetsTheSessionsIdleTimeBack)
{
    vmac::Machine::setDesktop(m_desktop);
    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    ASSERT_TRUE(power);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(s_session->busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(connection);
    // Milliseconds since the last input, as mutter counts them; -1 when it
    // does not answer.
    auto idleTime = [&]() -> int64_t {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.gnome.Mutter.IdleMonitor",
            "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
            G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply)
            return -1;
        guint64 idle = 0;
        g_variant_get(reply, "(t)", &idle);
        g_variant_unref(reply);
        return int64_t(idle);
    };
    int64_t before = 0;
    EXPECT_TRUE(gnomeWaitFor([&] {
        before = idleTime();
        return before >= 700;
    }, 5)) << before;
    uint32_t activity = 0;
    ASSERT_EQ(power->declareUserActivity("MZD: wake action", vmac::kPowerUserActiveLocal, &activity),
        vmac::kPowerSuccess);
    m_desktop->syncForTesting();
    // Mutter takes the input on its own time. Without it the idle time
    // could only grow.
    int64_t after = -1;
    EXPECT_TRUE(gnomeWaitFor([&] {
        after = idleTime();
        return after >= 0 && after < before;
    }, 5)) << after << " ms idle after the activity, " << before << " before";
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

TEST(GnomeDesktopRefusal, ABusWithoutMutterIsNamed)
{
    // A session bus of its own with nothing on it.
    std::string folder = testpath::temporaryPattern("zu-gnome-bus");
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string address = "unix:path=" + folder + "/bus";
    {
        NTestProcess bus({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address });
        // Ready once it takes a connection: its socket file is there
        // (bound) a moment before it listens.
        auto answers = [&] {
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (!connection)
                return false;
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            return true;
        };
        for (int i = 0; i < 500 && !answers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string reason;
        EXPECT_FALSE(vmac::GnomeDesktop::offered(address.c_str(), reason));
        EXPECT_NE(reason.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << reason;
        NSmartPtr<vmac::GnomeDesktop> desktop;
        EXPECT_TRUE(vmac::GnomeDesktop::open(address.c_str(), desktop, reason).failed());
        EXPECT_FALSE(desktop);
        EXPECT_NE(reason.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << reason;
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// Without its thread the session is not opened, and says why: nothing is
// asked of any bus.
TEST(GnomeDesktopRefusal, NoThreadNoSession)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("gnome.thread", -1, 1);
    NLogCapture log;
    NSmartPtr<vmac::GnomeDesktop> desktop;
    std::string reason;
    EXPECT_TRUE(vmac::GnomeDesktop::open("unix:path=/nonexistent/zu-no-bus", desktop, reason).failed());
    EXPECT_FALSE(desktop);
    EXPECT_EQ(reason, "no thread could be made for the session bus");
    EXPECT_TRUE(log.contains("no thread for the GNOME session")) << log.text();
    EXPECT_TRUE(log.contains("cannot share the GNOME session: no thread could be made")) << log.text();
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
