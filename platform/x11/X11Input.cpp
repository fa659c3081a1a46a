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
    if (!m_available || !event)
        return;
    switch (event->route) {
    case EventRoute::LegacyMouse:
        playLegacyMouse(event);
        return;
    case EventRoute::LegacyKeyboard:
        playKey(event->keyCode, event->keyDown);
        return;
    case EventRoute::Local:
        return;
    case EventRoute::SessionTap:
        break;
    }
    switch (event->type) {
    case kEventKeyDown:
    case kEventKeyUp:
        if (!event->unicode.empty()) {
            // A keyboard event carrying text types the text instead of its key.
            if (event->type == kEventKeyDown)
                playText(event->unicode);
            return;
        }
        playKey(event->keyCode, event->type == kEventKeyDown);
        return;
    case kEventScrollWheel:
        // Wheel 1 up, wheel 2 left for positive amounts.
        wheel(event->integerField(kEventFieldScrollWheel1), 4, 5);
        wheel(event->integerField(kEventFieldScrollWheel2), 6, 7);
        return;
    default:
        playMouse(event);
        return;
    }
}

void X11Input::playMouse(Event* event)
{
    switch (event->type) {
    case kEventMouseMoved:
    case kEventLeftMouseDragged:
    case kEventRightMouseDragged:
    case kEventOtherMouseDragged:
    case kEventTabletPointer:
        move(event->location.x, event->location.y);
        return;
    case kEventLeftMouseDown:
    case kEventLeftMouseUp:
        move(event->location.x, event->location.y);
        button(1, event->type == kEventLeftMouseDown);
        return;
    case kEventRightMouseDown:
    case kEventRightMouseUp:
        move(event->location.x, event->location.y);
        button(3, event->type == kEventRightMouseDown);
        return;
    case kEventOtherMouseDown:
    case kEventOtherMouseUp:
        move(event->location.x, event->location.y);
        button(xButtonOf(event->integerField(kEventFieldButtonNumber)), event->type == kEventOtherMouseDown);
        return;
    default:
        return;
    }
}

void X11Input::playLegacyMouse(Event* event)
{
    if (event->legacyMovesCursor)
        move(event->location.x, event->location.y);
    // The older call numbers its buttons left, right, middle, then the rest.
    uint32_t changed = event->legacyButtons ^ m_legacyButtons;
    for (uint32_t i = 0; i < 32; ++i) {
        if (changed & (1u << i))
            button(xButtonOf(i), (event->legacyButtons & (1u << i)) != 0);
    }
    m_legacyButtons = event->legacyButtons;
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
    m_legacyButtons = 0;
}

} // namespace vmac
