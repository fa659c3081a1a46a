#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/PixelConversion.h"
#include "platform/capture/Surface.h"
#include "platform/display/CursorServer.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/x11/X11Keyboard.h"
#include "tests/platform/capture/CaptureTestSupport.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestXServer.h"

namespace {

constexpr int64_t kWidth = 1024;
constexpr int64_t kHeight = 768;

bool waitFor(const std::function<bool()>& condition, double seconds = 5)
{
    return x11WaitFor(condition, seconds);
}

// The tests' own X client: it draws, reads the screen back, changes the
// outputs' modes and takes input events as any program on the display would.
class TestClient {
public:
    explicit TestClient(const std::string& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
        if (m_display) {
            m_root = DefaultRootWindow(m_display);
            m_gc = XCreateGC(m_display, m_root, 0, nullptr);
        }
    }
    ~TestClient()
    {
        if (m_display) {
            XFreeGC(m_display, m_gc);
            XCloseDisplay(m_display);
        }
    }
    Display* display() const { return m_display; }
    Window root() const { return m_root; }

    void fill(Drawable drawable, NIntRect rect, uint32_t rgb)
    {
        XSetForeground(m_display, m_gc, rgb);
        XFillRectangle(m_display, drawable, m_gc, int(rect.x), int(rect.y), unsigned(rect.width),
            unsigned(rect.height));
        XSync(m_display, False);
    }
    // A known picture: four coloured quarters and a checkered strip.
    void drawPattern()
    {
        fill(m_root, { 0, 0, kWidth / 2, kHeight / 2 }, 0xC02020);
        fill(m_root, { kWidth / 2, 0, kWidth / 2, kHeight / 2 }, 0x20C020);
        fill(m_root, { 0, kHeight / 2, kWidth / 2, kHeight / 2 }, 0x2020C0);
        fill(m_root, { kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2 }, 0xE0E0E0);
        for (int64_t x = 0; x < kWidth; x += 16)
            fill(m_root, { x, 300, 8, 8 }, (x / 16) % 2 ? 0x000000 : 0xFFFFFF);
    }
    // The root window's pixels as B, G, R, 255.
    std::vector<uint8_t> screen(int64_t width = kWidth, int64_t height = kHeight)
    {
        XImage* image = XGetImage(m_display, m_root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        std::vector<uint8_t> pixels(size_t(width * height * 4));
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                unsigned long pixel = XGetPixel(image, int(x), int(y));
                uint8_t* out = &pixels[size_t((y * width + x) * 4)];
                out[0] = uint8_t(pixel);
                out[1] = uint8_t(pixel >> 8);
                out[2] = uint8_t(pixel >> 16);
                out[3] = 0xFF;
            }
        }
        XDestroyImage(image);
        return pixels;
    }
    // The next event of one of `types` within a few seconds (false: none).
    bool next(std::initializer_list<int> types, XEvent& out, double seconds = 5)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            while (XPending(m_display) > 0) {
                XNextEvent(m_display, &out);
                for (int type : types) {
                    if (out.type == type)
                        return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable { ConnectionNumber(m_display), POLLIN, 0 };
            poll(&readable, 1, int(std::min<int64_t>(left.count(), 50)));
        }
    }

private:
    Display* m_display;
    Window m_root = 0;
    GC m_gc = nullptr;
};

bool surfaceEquals(vmac::Surface* surface, const std::vector<uint8_t>& pixels, int64_t width, int64_t height)
{
    if (surface->width() != width || surface->height() != height)
        return false;
    for (int64_t y = 0; y < height; ++y) {
        if (memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0), &pixels[size_t(y * width * 4)],
                size_t(width * 4))
            != 0)
            return false;
    }
    return true;
}

class X11DesktopTest : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("1024x768x24"); }

    void SetUp() override
    {
        X11DesktopFixture::SetUp();
        if (setUpStopped())
            return;
        vmac::WindowServer::current(m_server);
        vmac::EventSystem::current(m_events);
        m_client = std::make_unique<TestClient>(s_server->name());
        ASSERT_TRUE(m_client->display());
        uint32_t ids[4];
        uint32_t count = 0;
        ASSERT_EQ(m_server->activeDisplayList(4, ids, &count).m_code, 0);
        ASSERT_EQ(count, 1u);
        m_display = ids[0];
    }
    void TearDown() override
    {
        m_client.reset();
        X11DesktopFixture::TearDown();
    }

    void post(int32_t type, double x, double y, int32_t button = 0)
    {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createMouse(type, NPoint { x, y }, button, event);
        m_events->post(event);
    }
    void postKey(uint16_t keyCode, bool down)
    {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(keyCode, down, event);
        m_events->post(event);
    }
    void postText(const std::u16string& text)
    {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(0, true, event);
        event->unicode = text;
        m_events->post(event);
    }
    // A window over the whole screen that has the keyboard focus and takes
    // the pointer's and the keyboard's events, as a program's would.
    Window inputWindow()
    {
        Display* display = m_client->display();
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.event_mask
            = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ExposureMask;
        Window window = XCreateWindow(display, m_client->root(), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window);
        XEvent event;
        EXPECT_TRUE(m_client->next({ Expose }, event));
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return window;
    }
    // Whether the server's keyboard map (read now, not a client's copy)
    // has the keysym on some key.
    bool serverMapCarries(KeySym keysym)
    {
        int first = 0;
        int last = 0;
        XDisplayKeycodes(m_client->display(), &first, &last);
        int perKey = 0;
        KeySym* map = XGetKeyboardMapping(m_client->display(), KeyCode(first), last - first + 1, &perKey);
        bool found = false;
        for (int i = 0; map && i < (last - first + 1) * perKey; ++i)
            found = found || map[i] == keysym;
        XFree(map);
        return found;
    }
    // The keysyms of the next `count` key presses the window receives, read
    // from the server's keyboard map as each press is taken. Xlib's own
    // copy of the map (XLookupString's) can miss a key remapped while it
    // fetches an earlier change, and the host maps its spare keys in quick
    // succession; it holds each for seconds, so the server's map still
    // carries it here.
    std::vector<KeySym> pressedKeysyms(size_t count)
    {
        std::vector<KeySym> out;
        XEvent event;
        while (out.size() < count && m_client->next({ KeyPress }, event)) {
            int perKey = 0;
            KeySym* syms = XGetKeyboardMapping(m_client->display(), KeyCode(event.xkey.keycode), 1, &perKey);
            KeySym keysym = NoSymbol;
            if (syms && perKey > 0) {
                bool shifted = event.xkey.state & ShiftMask;
                KeySym plain = syms[0];
                KeySym shiftedSym = perKey > 1 ? syms[1] : NoSymbol;
                if (!shifted)
                    keysym = plain;
                else if (shiftedSym != NoSymbol)
                    keysym = shiftedSym;
                else {
                    KeySym lower = NoSymbol;
                    XConvertCase(plain, &lower, &keysym);
                }
            }
            if (syms)
                XFree(syms);
            out.push_back(keysym);
        }
        return out;
    }

    NSmartPtr<vmac::WindowServer> m_server;
    NSmartPtr<vmac::EventSystem> m_events;
    std::unique_ptr<TestClient> m_client;
    uint32_t m_display = 0;
};

struct Received {
    uint32_t display;
    uint32_t flags;
};

void recordReconfiguration(uint32_t display, uint32_t flags, void* userInfo)
{
    static_cast<std::vector<Received>*>(userInfo)->push_back({ display, flags });
}

TEST(X11DesktopOpen, ADisplayThatCannotBeOpenedIsRefusedWithItsReason)
{
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        { ":4999", "No such file or directory (/tmp/.X11-unix/X4999)" },
        { "nothing", "not a display name" },
        { ":x", "not a display name" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<vmac::X11Desktop> desktop;
        std::string reason;
        EXPECT_LT(vmac::X11Desktop::open(c.name, desktop, reason).m_code, 0);
        EXPECT_FALSE(desktop);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(X11DesktopTest, TheDisplayIsTheScreensOutputInItsMode)
{
    Display* display = m_client->display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, m_client->root());
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->noutput, 1);
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[0]);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
    EXPECT_EQ(m_display, uint32_t(resources->outputs[0]));
    EXPECT_EQ(m_server->mainDisplayID(), m_display);
    NRect bounds = m_server->displayBounds(m_display);
    EXPECT_EQ((std::vector<double> { bounds.x, bounds.y, bounds.width, bounds.height }),
        (std::vector<double> { 0, 0, double(kWidth), double(kHeight) }));
    NSmartPtr<vmac::DisplayMode> mode;
    m_server->copyDisplayMode(m_display, mode);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->ioDisplayModeID(), int32_t(crtc->mode));
    EXPECT_EQ(mode->pixelWidth(), kWidth);
    EXPECT_EQ(mode->scale(), 1.0);
    XRRFreeCrtcInfo(crtc);
    XRRFreeOutputInfo(output);
    XRRFreeScreenResources(resources);
}

TEST_F(X11DesktopTest, ModesTheOutputGainsAreAnnouncedAndAppliedThroughRandR)
{
    Display* display = m_client->display();
    Window root = m_client->root();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    // Modes of this client, which the output offers while it is connected.
    auto addMode = [&](unsigned width, unsigned height, const char* name) {
        XRRModeInfo info {};
        info.width = width;
        info.height = height;
        info.dotClock = 60ul * (width + 160) * (height + 30);
        info.hTotal = width + 160;
        info.vTotal = height + 30;
        info.name = const_cast<char*>(name);
        info.nameLength = unsigned(strlen(name));
        RRMode mode = XRRCreateMode(display, root, &info);
        XRRAddOutputMode(display, output, mode);
        XSync(display, False);
        return mode;
    };
    std::vector<Received> received;
    NMainRunLoop::shared()->runFor(0.02);
    ASSERT_EQ(m_server->registerReconfigurationCallback(recordReconfiguration, &received), 0);
    RRMode small = addMode(800, 600, "zu-800x600");
    addMode(640, 480, "zu-640x480");
    ASSERT_TRUE(waitFor([&] {
        NSmartPtr<NArray> modes;
        m_server->copyAllDisplayModes(m_display, true, modes);
        return modes && modes->count() == 3;
    }));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received.back().display, m_display);

    NSmartPtr<vmac::DisplayMode> original;
    m_server->copyDisplayMode(m_display, original);
    NSmartPtr<NArray> modes;
    m_server->copyAllDisplayModes(m_display, true, modes);
    vmac::DisplayMode* chosen = nullptr;
    for (uint64_t i = 0; i < modes->count(); ++i) {
        auto* mode = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode->ioDisplayModeID() == int32_t(small))
            chosen = mode;
    }
    ASSERT_TRUE(chosen);
    EXPECT_DOUBLE_EQ(chosen->refreshRate(), 60.0);
    auto apply = [&](vmac::DisplayMode* mode) {
        NSmartPtr<vmac::DisplayConfiguration> configuration;
        EXPECT_EQ(m_server->beginConfiguration(configuration), 0);
        EXPECT_EQ(m_server->configureDisplayWithMode(configuration, m_display, mode), 0);
        return m_server->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently);
    };
    received.clear();
    ASSERT_EQ(apply(chosen), 0);
    // The X server's mode and screen are the new ones, and the machine's too.
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, root, &attributes);
    EXPECT_EQ(attributes.width, 800);
    EXPECT_EQ(attributes.height, 600);
    resources = XRRGetScreenResourcesCurrent(display, root);
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc);
    EXPECT_EQ(crtc->mode, small);
    XRRFreeCrtcInfo(crtc);
    XRRFreeOutputInfo(info);
    XRRFreeScreenResources(resources);
    NRect bounds = m_server->displayBounds(m_display);
    EXPECT_EQ(bounds.width, 800);
    ASSERT_TRUE(waitFor([&] { return received.size() >= 2; }));
    EXPECT_EQ(received[0].flags, uint32_t(vmac::kDisplayBeginConfigurationFlag));
    EXPECT_EQ(received[1].flags, uint32_t(vmac::kDisplaySetModeFlag));
    // A capture of the display now reads the smaller screen whole.
    {
        m_client->fill(root, { 0, 0, 800, 600 }, 0x123456);
        X11StreamCapture capture(m_display, 800, 600);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.sink().waitForFrames(1));
        EXPECT_TRUE(surfaceEquals(capture.sink().frame(0).surface, m_client->screen(800, 600), 800, 600));
    }

    // A mode the display does not offer is refused, as always.
    NSmartPtr<vmac::DisplayMode> stranger;
    vmac::DisplayMode::create(vmac::DisplayModeFacts { 12345, 320, 200, 320, 200, 60, 0, true }, stranger);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(m_server->beginConfiguration(configuration), 0);
    EXPECT_EQ(m_server->configureDisplayWithMode(configuration, m_display, stranger),
        vmac::kDisplayErrorIllegalArgument);
    EXPECT_EQ(m_server->cancelConfiguration(configuration), 0);

    ASSERT_EQ(apply(original), 0);
    XGetWindowAttributes(display, root, &attributes);
    EXPECT_EQ(attributes.width, kWidth);
    EXPECT_EQ(attributes.height, kHeight);
    m_server->removeReconfigurationCallback(recordReconfiguration, &received);
}

TEST_F(X11DesktopTest, FramesShowTheScreenAndADrawnChangeComesAsItsRectangle)
{
    m_client->drawPattern();
    X11StreamCapture capture(m_display, kWidth, kHeight);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.sink().waitForFrames(1));
    EXPECT_TRUE(m_desktop->readsThroughSharedMemory());
    FrameSink::Frame first = capture.sink().frame(0);
    EXPECT_TRUE(surfaceEquals(first.surface, m_client->screen(), kWidth, kHeight));

    // A small change arrives as a small rectangle around it, not the screen.
    size_t before = capture.sink().count();
    m_client->fill(m_client->root(), { 100, 120, 50, 40 }, 0x00FFFF);
    ASSERT_TRUE(capture.sink().waitForFrames(before + 1));
    std::vector<NIntRect> changed;
    ASSERT_TRUE(waitFor([&] {
        changed.clear();
        for (size_t i = before; i < capture.sink().count(); ++i) {
            for (const NIntRect& rect : capture.sink().frame(i).rects)
                changed.push_back(rect);
        }
        NIntRect all = changed.empty() ? NIntRect {} : changed.front();
        for (const NIntRect& rect : changed)
            all = NIntRectUnion(all, rect);
        return all.x <= 100 && all.y <= 120 && all.x + all.width >= 150 && all.y + all.height >= 160;
    }));
    for (const NIntRect& rect : changed)
        EXPECT_LE(rect.width * rect.height, 64 * 64) << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
    EXPECT_TRUE(waitFor([&] {
        return surfaceEquals(capture.sink().frame(capture.sink().count() - 1).surface, m_client->screen(), kWidth,
            kHeight);
    }));
}

TEST_F(X11DesktopTest, TheScreensCopyIsGivenBackBetweenCaptures)
{
    // Once the last capture of the display stops, the host keeps no copy of
    // the screen; the next capture reads it whole again, as it is then.
    m_client->drawPattern();
    {
        X11StreamCapture capture(m_display, kWidth, kHeight);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.sink().waitForFrames(1));
    }
    NSmartPtr<vmac::Framebuffer> framebuffer;
    m_server->copyFramebuffer(m_display, framebuffer);
    ASSERT_TRUE(framebuffer);
    {
        NMutexLocker locker(framebuffer->lockForReading());
        EXPECT_EQ(framebuffer->pixels(), nullptr);
    }
    m_client->fill(m_client->root(), { 0, 0, kWidth, kHeight }, 0x204060);
    X11StreamCapture again(m_display, kWidth, kHeight);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.sink().waitForFrames(1));
    EXPECT_TRUE(waitFor([&] {
        return surfaceEquals(again.sink().frame(again.sink().count() - 1).surface, m_client->screen(), kWidth, kHeight);
    }));
}

TEST_F(X11DesktopTest, NV12FramesAreTheScreensPixelsConverted)
{
    m_client->drawPattern();
    X11StreamCapture capture(m_display, kWidth, kHeight, vmac::kPixelFormat420VideoRange);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.sink().waitForFrames(1));
    std::vector<uint8_t> screen = m_client->screen();
    std::vector<uint8_t> luma(size_t(kWidth * kHeight));
    std::vector<uint8_t> chroma(size_t(kWidth * kHeight / 2));
    vmac::NV12Planes planes { luma.data(), kWidth, chroma.data(), kWidth };
    vmac::convertBGRAToNV12(screen.data(), kWidth * 4, kWidth, kHeight, NIntRect { 0, 0, kWidth, kHeight }, false,
        planes);
    vmac::Surface* surface = capture.sink().frame(0).surface;
    for (int64_t y = 0; y < kHeight; ++y)
        ASSERT_EQ(memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0), &luma[size_t(y * kWidth)],
                      size_t(kWidth)),
            0)
            << "row " << y;
}

// The latest frame's pixel at x, y as 0xRRGGBB (its alpha must be opaque),
// from a sink that holds its frames: the capture draws the next frame into
// the newest surface it has back, so the latest one stays held while it is
// read, and the older ones are given back for the frames to come.
uint32_t latestPixel(FrameSink& sink, int64_t x, int64_t y)
{
    size_t count = sink.count();
    if (count == 0)
        return 0xFFFFFFFF;
    for (size_t i = 0; i + 1 < count; ++i)
        sink.release(i);
    NSmartPtr<vmac::Surface> held = sink.frame(count - 1).surface;
    vmac::Surface* surface = held.get();
    const uint8_t* pixel = surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0) + x * 4;
    if (pixel[3] != 0xFF)
        return 0xFFFFFFFF;
    return uint32_t(pixel[2]) << 16 | uint32_t(pixel[1]) << 8 | pixel[0];
}

// On an 8-bit screen whose pixels index a colour map, frames show the map's
// colours; a colour changed in the map shows though nothing was drawn.
TEST(X11DesktopColourMap, PseudoColorFramesShowTheColourMapsColours)
{
    NTestXServer server("640x480x8");
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::X11Desktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::X11Desktop::open(server.name().c_str(), desktop, reason).m_code, 0) << reason;
    vmac::Machine::setDesktop(desktop);
    {
        TestClient client(server.name());
        Display* display = client.display();
        ASSERT_EQ(DefaultVisual(display, DefaultScreen(display))->c_class, PseudoColor);
        Colormap map = DefaultColormap(display, DefaultScreen(display));
        XColor red { 0, 0xFFFF, 0, 0, DoRed | DoGreen | DoBlue, 0 };
        XColor blue { 0, 0x2020, 0x4040, 0xC0C0, DoRed | DoGreen | DoBlue, 0 };
        ASSERT_TRUE(XAllocColor(display, map, &red));
        ASSERT_TRUE(XAllocColor(display, map, &blue));
        unsigned long writable = 0;
        ASSERT_TRUE(XAllocColorCells(display, map, False, nullptr, 0, &writable, 1));
        XColor green { writable, 0, 0xFFFF, 0, DoRed | DoGreen | DoBlue, 0 };
        XStoreColor(display, map, &green);
        client.fill(client.root(), { 0, 0, 640, 480 }, uint32_t(blue.pixel));
        client.fill(client.root(), { 10, 20, 30, 40 }, uint32_t(red.pixel));
        client.fill(client.root(), { 100, 100, 20, 20 }, uint32_t(writable));

        NSmartPtr<vmac::WindowServer> windows;
        vmac::WindowServer::current(windows);
        X11StreamCapture capture(windows->mainDisplayID(), 640, 480, vmac::kPixelFormatBGRA, true);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.sink().waitForFrames(1));
        EXPECT_TRUE(waitFor([&] { return latestPixel(capture.sink(), 15, 25) == 0xFF0000; }));
        EXPECT_EQ(latestPixel(capture.sink(), 300, 300), 0x2040C0u);
        EXPECT_EQ(latestPixel(capture.sink(), 110, 110), 0x00FF00u);

        XColor yellow { writable, 0xFFFF, 0xFFFF, 0, DoRed | DoGreen | DoBlue, 0 };
        XStoreColor(display, map, &yellow);
        XSync(display, False);
        EXPECT_TRUE(waitFor([&] { return latestPixel(capture.sink(), 110, 110) == 0xFFFF00; }));
        EXPECT_EQ(latestPixel(capture.sink(), 15, 25), 0xFF0000u);
    }
    vmac::Machine::setDesktop(nullptr);
    desktop->stop();
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// A screen whose default visual is DirectColor is refused with its reason
// rather than shared as wrong colours.
TEST(X11DesktopColourMap, ADirectColorScreenIsRefusedWithItsReason)
{
    NTestXServer server("640x480x24", { "-cc", "5" });
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    NSmartPtr<vmac::X11Desktop> desktop;
    std::string reason;
    EXPECT_EQ(vmac::X11Desktop::open(server.name().c_str(), desktop, reason).m_code, kNResultNotSupported);
    EXPECT_FALSE(desktop);
    EXPECT_NE(reason.find("DirectColor"), std::string::npos) << reason;
}

TEST(X11DesktopUnshared, WithoutSharedMemoryFramesAreReadWithGetImageAndSaidSoOnce)
{
    NTestXServer server("640x480x24", { "-extension", "MIT-SHM" });
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NLogCapture log;
    NSmartPtr<vmac::X11Desktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::X11Desktop::open(server.name().c_str(), desktop, reason).m_code, 0) << reason;
    vmac::Machine::setDesktop(desktop);
    EXPECT_FALSE(desktop->readsThroughSharedMemory());
    {
        TestClient client(server.name());
        client.fill(client.root(), { 0, 0, 640, 480 }, 0x336699);
        client.fill(client.root(), { 10, 20, 30, 40 }, 0xFFCC00);
        NSmartPtr<vmac::WindowServer> windows;
        vmac::WindowServer::current(windows);
        X11StreamCapture capture(windows->mainDisplayID(), 640, 480);
        ASSERT_TRUE(capture.sink().waitForFrames(1));
        EXPECT_TRUE(surfaceEquals(capture.sink().frame(0).surface, client.screen(640, 480), 640, 480));
    }
    vmac::Machine::setDesktop(nullptr);
    desktop->stop();
    std::string text = log.text();
    size_t said = text.find("frames are read with XGetImage");
    EXPECT_NE(said, std::string::npos);
    EXPECT_EQ(text.find("frames are read with XGetImage", said + 1), std::string::npos);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// A thread the system cannot make fails what needed it and nothing more:
// without the X thread the display is not opened (and may be opened again);
// without the clipboard's reader the display is shared, its frames
// included, without its clipboard.
TEST(X11DesktopThreads, AThreadThatCannotBeMadeFailsOnlyWhatNeedsIt)
{
    NTestXServer server("640x480x24");
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    struct Case {
        const char* point;
        bool opens;
        const char* said;
    };
    const Case cases[] = {
        { "x11.thread", false, "no thread for the X display" },
        { "x11.clipboardThread", true, "the X clipboard is not shared" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        faults->failNext(c.point, -1);
        NLogCapture log;
        NSmartPtr<vmac::X11Desktop> desktop;
        std::string reason;
        NResult opened = vmac::X11Desktop::open(server.name().c_str(), desktop, reason);
        EXPECT_TRUE(log.contains(c.said)) << log.text();
        EXPECT_EQ(faults->failures(c.point), 1u);
        if (!c.opens) {
            EXPECT_LT(opened.m_code, 0);
            EXPECT_FALSE(desktop);
            EXPECT_EQ(reason, "no thread could be made for the X connection");
            // Nothing is left behind: the next try opens it.
            ASSERT_EQ(vmac::X11Desktop::open(server.name().c_str(), desktop, reason).m_code, 0) << reason;
        }
        ASSERT_TRUE(desktop) << reason;
        vmac::Machine::setDesktop(desktop);
        {
            TestClient client(server.name());
            client.fill(client.root(), { 0, 0, 640, 480 }, 0x336699);
            NSmartPtr<vmac::WindowServer> windows;
            vmac::WindowServer::current(windows);
            X11StreamCapture capture(windows->mainDisplayID(), 640, 480);
            ASSERT_TRUE(capture.sink().waitForFrames(1));
            EXPECT_TRUE(surfaceEquals(capture.sink().frame(0).surface, client.screen(640, 480), 640, 480));
        }
        vmac::Machine::setDesktop(nullptr);
        desktop->stop();
    }
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

TEST_F(X11DesktopTest, TheCursorIsTheServersAndThePersonsMovesAreLocalMoves)
{
    NSmartPtr<vmac::CursorServer> cursor;
    vmac::CursorServer::current(cursor);
    int32_t seed = cursor->currentSeed();
    Display* display = m_client->display();
    // A cursor of known shape: a red left half and a blue right half, the
    // lower quarter transparent, its hot spot at (3, 5).
    char source[32] = {};
    char mask[32] = {};
    for (int row = 0; row < 16; ++row) {
        source[row * 2] = char(0xFF);
        mask[row * 2] = row < 12 ? char(0xFF) : 0;
        mask[row * 2 + 1] = row < 12 ? char(0xFF) : 0;
    }
    Pixmap sourceBits = XCreateBitmapFromData(display, m_client->root(), source, 16, 16);
    Pixmap maskBits = XCreateBitmapFromData(display, m_client->root(), mask, 16, 16);
    XColor red { 0, 0xFFFF, 0, 0, DoRed | DoGreen | DoBlue, 0 };
    XColor blue { 0, 0, 0, 0xFFFF, DoRed | DoGreen | DoBlue, 0 };
    Cursor shape = XCreatePixmapCursor(display, sourceBits, maskBits, &red, &blue, 3, 5);
    XDefineCursor(display, m_client->root(), shape);
    XSync(display, False);
    ASSERT_TRUE(waitFor([&] { return cursor->currentSeed() != seed; }));
    int32_t size = 0;
    ASSERT_EQ(cursor->globalCursorDataSize(&size), 0);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    int32_t rowBytes = 0;
    NRect rect {};
    NPoint hotSpot {};
    int32_t depth = 0;
    int32_t components = 0;
    int32_t bits = 0;
    ASSERT_EQ(cursor->globalCursorData(data.data(), &size, &rowBytes, &rect, &hotSpot, &depth, &components, &bits), 0);
    ASSERT_EQ(rect.width, 16);
    ASSERT_EQ(rect.height, 16);
    EXPECT_EQ(hotSpot.x, 3);
    EXPECT_EQ(hotSpot.y, 5);
    auto pixel = [&](int x, int y) {
        const uint8_t* at = &data[size_t(y * rowBytes + x * 4)];
        return std::vector<uint8_t>(at, at + 4);
    };
    EXPECT_EQ(pixel(2, 2), (std::vector<uint8_t> { 0, 0, 0xFF, 0xFF }));
    EXPECT_EQ(pixel(12, 2), (std::vector<uint8_t> { 0xFF, 0, 0, 0xFF }));
    EXPECT_EQ(pixel(12, 14)[3], 0);
    XUndefineCursor(display, m_client->root());
    XFreeCursor(display, shape);
    XFreePixmap(display, sourceBits);
    XFreePixmap(display, maskBits);

    // The person moves the pointer (another device than the host's own
    // input would be; XTest from this client stands in for it).
    m_events->clearEventLog();
    XTestFakeMotionEvent(display, DefaultScreen(display), 321, 123, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(waitFor([&] {
        std::vector<NSmartPtr<vmac::Event>> log;
        m_events->copyEventLog(log);
        for (const NSmartPtr<vmac::Event>& event : log) {
            if (event->route == vmac::EventRoute::Local && event->location.x == 321 && event->location.y == 123)
                return true;
        }
        return false;
    }));
    // The host's own moves do not come back as the person's.
    m_events->clearEventLog();
    post(vmac::kEventMouseMoved, 500, 400);
    m_desktop->syncForTesting();
    NMainRunLoop::shared()->runFor(0.05);
    m_desktop->syncForTesting();
    std::vector<NSmartPtr<vmac::Event>> log;
    m_events->copyEventLog(log);
    for (const NSmartPtr<vmac::Event>& event : log)
        EXPECT_NE(event->route, vmac::EventRoute::Local);
}

TEST_F(X11DesktopTest, PointerMovesButtonsAndWheelReachAProgram)
{
    Window window = inputWindow();
    (void)window;
    struct Step {
        int32_t type;
        double x;
        double y;
        int32_t button;
        int xType;
        unsigned xButton;
        int atX;
        int atY;
    };
    const Step steps[] = {
        { vmac::kEventLeftMouseDown, 100, 200, 0, ButtonPress, 1, 100, 200 },
        { vmac::kEventLeftMouseUp, 100, 200, 0, ButtonRelease, 1, 100, 200 },
        { vmac::kEventRightMouseDown, 110, 210, 0, ButtonPress, 3, 110, 210 },
        { vmac::kEventRightMouseUp, 110, 210, 0, ButtonRelease, 3, 110, 210 },
        { vmac::kEventOtherMouseDown, 120, 220, 2, ButtonPress, 2, 120, 220 },
        { vmac::kEventOtherMouseUp, 120, 220, 2, ButtonRelease, 2, 120, 220 },
        // Outside the display: held at its edge.
        { vmac::kEventLeftMouseDown, 5000, -40, 0, ButtonPress, 1, int(kWidth - 1), 0 },
        { vmac::kEventLeftMouseUp, 5000, -40, 0, ButtonRelease, 1, int(kWidth - 1), 0 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.xType == ButtonPress ? "press" : "release");
        post(step.type, step.x, step.y, step.button);
        XEvent event;
        ASSERT_TRUE(m_client->next({ ButtonPress, ButtonRelease }, event));
        EXPECT_EQ(event.type, step.xType);
        EXPECT_EQ(event.xbutton.button, step.xButton);
        EXPECT_EQ(event.xbutton.x_root, step.atX);
        EXPECT_EQ(event.xbutton.y_root, step.atY);
    }
    // Three units down: three clicks of button 5.
    NSmartPtr<vmac::Event> scroll;
    vmac::Event::createScrollWheel(vmac::ScrollUnit::Pixel, 2, -3, 0, scroll);
    m_events->post(scroll);
    for (int i = 0; i < 6; ++i) {
        XEvent event;
        ASSERT_TRUE(m_client->next({ ButtonPress, ButtonRelease }, event));
        EXPECT_EQ(event.xbutton.button, 5u);
    }
}

TEST_F(X11DesktopTest, KeysCarryTheirKeysymsAndTextIsTypedExactly)
{
    inputWindow();
    // 'a', then Shift held over 'a', then the text.
    postKey(0, true);
    postKey(0, false);
    postKey(56, true);
    postKey(0, true);
    postKey(0, false);
    postKey(56, false);
    EXPECT_EQ(pressedKeysyms(3), (std::vector<KeySym> { XK_a, XK_Shift_L, XK_A }));
    // Characters that need Shift, one the keyboard lacks (a spare key is
    // mapped for it) and a line break.
    postText(u"A!\u00e9\u20ac\n");
    std::vector<KeySym> typed;
    // Shift, A, Shift, !, é, €, Return.
    for (KeySym keysym : pressedKeysyms(7)) {
        if (keysym != XK_Shift_L && keysym != XK_Shift_R && keysym != XK_ISO_Level3_Shift)
            typed.push_back(keysym);
    }
    EXPECT_EQ(typed, (std::vector<KeySym> { XK_A, XK_exclam, XK_eacute, XK_EuroSign, XK_Return }));
    // Once idle the spare keys are empty again (here after a twentieth of a
    // second: this client has read the keys already).
    EXPECT_GT(m_desktop->spareKeysInUseForTesting(), 0u);
    EXPECT_TRUE(serverMapCarries(XK_EuroSign));
    m_desktop->setSpareHoldForTesting(0.05);
    EXPECT_TRUE(waitFor([&] { return m_desktop->spareKeysInUseForTesting() == 0; }));
    // The desktop's own connection sends the emptied map after it counts the
    // key free: the server has it once that request is through.
    EXPECT_TRUE(waitFor([&] { return !serverMapCarries(XK_EuroSign); }));
}

TEST_F(X11DesktopTest, AKeyNoKeycodeCanCarryIsRefusedAndNothingIsTyped)
{
    inputWindow();
    NLogCapture log;
    // A control character no key types, and a Mac key without an X keysym.
    postText(u"\u0001");
    postKey(52, true);
    postKey(52, false);
    postKey(0, true);
    postKey(0, false);
    EXPECT_EQ(pressedKeysyms(1), (std::vector<KeySym> { XK_a }));
    std::string text = log.text();
    size_t first = text.find("keySym conversion failed.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("keySym conversion failed.", first + 1), std::string::npos);
}

TEST(X11Keysyms, CharactersAndMacKeys)
{
    struct Case {
        uint32_t character;
        KeySym keysym;
    };
    const Case characters[] = {
        { 'a', XK_a }, { 'A', XK_A }, { '\n', XK_Return }, { '\r', XK_Return }, { '\t', XK_Tab },
        { 0xE9, XK_eacute }, { 0x20AC, XK_EuroSign }, { 0x1F600, 0x101F600 }, { 0x01, NoSymbol },
        { 0x85, NoSymbol }, { 0xD800, NoSymbol }, { 0x110000, NoSymbol },
    };
    for (const Case& c : characters)
        EXPECT_EQ(vmac::keysymForCharacter(c.character), c.keysym) << std::hex << c.character;
    const Case keys[] = {
        { 0, XK_a }, { 36, XK_Return }, { 55, XK_Alt_L }, { 56, XK_Shift_L }, { 115, XK_Home }, { 123, XK_Left },
        { 122, XK_F1 }, { 52, NoSymbol }, { 54, NoSymbol }, { 127, NoSymbol }, { 200, NoSymbol },
    };
    for (const Case& c : keys)
        EXPECT_EQ(vmac::keysymForMacKey(uint16_t(c.character)), c.keysym) << c.character;
}

} // namespace
