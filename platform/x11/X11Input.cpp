#include "platform/x11/X11Input.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "ZuShared/system/NLog.h"
#include "platform/events/Event.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11Errors.h"

#define kModule "vmac.X11Input"

namespace vmac {

namespace {

// The X button of a Mac mouse button number (0 left, 1 right, 2 middle,
// then the further ones); 0 for none.
unsigned xButtonOf(int64_t number)
{
    switch (number) {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 2;
    default:
        // 4-7 are the wheels: further buttons come after them.
        return number >= 3 && number < 32 ? unsigned(number + 5) : 0;
    }
}

// How far up and down the window tree a window's program window is looked
// for: window managers put a frame or two around it.
constexpr int kMostTreeSteps = 32;
constexpr size_t kMostWindowsSearched = 256;

// The window a WINDOW property of `window` names (None without one).
Window windowProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
            == Success
        && type == XA_WINDOW && format == 32 && count == 1 && data)
        found = Window(reinterpret_cast<unsigned long*>(data)[0]);
    if (data)
        XFree(data);
    return found;
}

bool hasProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool has = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                   &after, &data)
            == Success
        && type != None;
    if (data)
        XFree(data);
    return has;
}

} // namespace

X11Input::X11Input(Display* display, X11Displays* heads)
    : m_display(display)
    , m_heads(heads)
    , m_keyboard(display)
{
}

bool X11Input::start()
{
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    m_available = XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor);
    if (!m_available) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the server has no XTest: remote input cannot be played");
        return false;
    }
    // The host's own input must not wait behind a grab another client holds.
    XTestGrabControl(m_display, True);
    m_keyboard.start();
    return true;
}

bool X11Input::lastPosition(NIntPoint& out) const
{
    out = m_position;
    return m_moved;
}

void X11Input::move(double x, double y)
{
    NIntPoint point = m_heads->clamp(x, y);
    if (m_moved && point.x == m_position.x && point.y == m_position.y)
        return;
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), int(point.x), int(point.y), CurrentTime);
    m_position = point;
    m_moved = true;
}

void X11Input::button(unsigned number, bool down)
{
    if (number == 0 || number > 63)
        return;
    uint64_t bit = uint64_t(1) << number;
    // A release of a button not held would reach the client as a stray click.
    if (!down && !(m_buttons & bit))
        return;
    XTestFakeButtonEvent(m_display, number, down ? True : False, CurrentTime);
    m_buttons = down ? m_buttons | bit : m_buttons & ~bit;
}

void X11Input::wheel(int64_t clicks, unsigned positive, unsigned negative)
{
    unsigned number = clicks > 0 ? positive : negative;
    int64_t count = std::min<int64_t>(std::llabs(clicks), kMostWheelClicks);
    for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(m_display, number, True, CurrentTime);
        XTestFakeButtonEvent(m_display, number, False, CurrentTime);
    }
}

void X11Input::play(Event* event)
{
    if (!m_available)
        return;
    playEvent(event);
}

void X11Input::pointerButton(int64_t number, bool down)
{
    button(xButtonOf(number), down);
}

void X11Input::wheelClicks(int64_t vertical, int64_t horizontal)
{
    // Wheel 1 up, wheel 2 left for positive amounts.
    wheel(vertical, 4, 5);
    wheel(horizontal, 6, 7);
}

void X11Input::playKey(uint16_t keyCode, bool down)
{
    if (!down) {
        m_keyboard.release(keyCode);
        return;
    }
    KeySym keysym = keysymForMacKey(keyCode);
    if (keysym == NoSymbol || !m_keyboard.press(keyCode, keysym))
        NLog(kModule, nullptr, kNLogLevelInfo, "keySym conversion failed.");
}

void X11Input::playText(const std::u16string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t character = text[i];
        if (character >= 0xD800 && character < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] < 0xE000) {
            character = 0x10000 + ((character - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        KeySym keysym = keysymForCharacter(character);
        if (keysym == NoSymbol || !m_keyboard.type(keysym))
            NLog(kModule, nullptr, kNLogLevelInfo, "keySym conversion failed.");
    }
}

NResult X11Input::minimizeFocusedWindow()
{
    Window root = DefaultRootWindow(m_display);
    X11ErrorTrap trap(m_display);
    // A window manager of our times names the window it made active.
    Window window = windowProperty(m_display, root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
    if (window == None) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        if (focus == PointerRoot) {
            // The focus follows the pointer: the window under it.
            Window rootUnder = None;
            int x = 0;
            int y = 0;
            int winX = 0;
            int winY = 0;
            unsigned mask = 0;
            focus = None;
            XQueryPointer(m_display, root, &rootUnder, &focus, &x, &y, &winX, &winY, &mask);
        }
        window = focus == None || focus == root ? Window(None) : clientWindowOf(focus);
    }
    if (window == None || trap.check() != 0) {
        NLog(kModule, nullptr, kNLogLevelInfo, "no window has the keyboard focus: nothing to minimize");
        return NResult { kNResultNotFound };
    }
    // The request of the window manager's convention: the client asks to
    // be iconic (WM_CHANGE_STATE to the root).
    XIconifyWindow(m_display, window, DefaultScreen(m_display));
    XFlush(m_display);
    if (int error = trap.check()) {
        NLog(kModule, nullptr, kNLogLevelInfo, "window 0x%lx cannot be minimized (X error %d)", window, error);
        return NResult { kNResultNotFound };
    }
    NLog(kModule, nullptr, kNLogLevelInfo, "asked the window manager to minimize window 0x%lx", window);
    return NResult {};
}

Window X11Input::clientWindowOf(Window window)
{
    Window root = DefaultRootWindow(m_display);
    // Up to the window on the root: the frame, or the program's window when
    // no window manager frames it.
    Window top = window;
    for (int step = 0; step < kMostTreeSteps; ++step) {
        Window rootOf = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, top, &rootOf, &parent, &children, &count))
            return None;
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            break;
        top = parent;
    }
    if (top == root)
        return None;
    // Down to the window a window manager marked as a program's (WM_STATE);
    // without a window manager nothing is marked and the top one is it.
    Atom state = XInternAtom(m_display, "WM_STATE", False);
    std::deque<Window> searched { top };
    size_t seen = 0;
    while (!searched.empty() && seen < kMostWindowsSearched) {
        Window candidate = searched.front();
        searched.pop_front();
        ++seen;
        if (hasProperty(m_display, candidate, state))
            return candidate;
        Window rootOf = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, candidate, &rootOf, &parent, &children, &count) && children) {
            for (unsigned i = 0; i < count && searched.size() < kMostWindowsSearched; ++i)
                searched.push_back(children[i]);
        }
        if (children)
            XFree(children);
    }
    return top;
}

void X11Input::releaseAll()
{
    if (!m_available)
        return;
    m_keyboard.releaseAll();
    for (unsigned number = 1; number < 64; ++number)
        button(number, false);
    forgetLegacyButtons();
}

} // namespace vmac
