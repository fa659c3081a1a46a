#include "platform/x11/X11Input.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>

#include "ZuShared/system/NLog.h"
#include "platform/events/Event.h"
#include "platform/x11/X11Displays.h"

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
