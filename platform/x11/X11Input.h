#pragma once

#include <cstdint>

#include <X11/Xlib.h>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NResult.h"
#include "platform/machine/DesktopInputPlayer.h"
#include "platform/x11/X11Keyboard.h"

namespace vmac {

class Event;
class X11Displays;

// Plays the machine's posted events on the X server through XTest: pointer
// moves (clamped into the nearest display), buttons (left 1, middle 2,
// right 3, further buttons from 8 on), scroll wheels (one click of buttons
// 4-7 per unit), keys by the keysym their Mac key code carries, and texts
// as keysyms typed one character after the other (see X11Keyboard). The
// older posting calls of the login window are played the same way. What
// cannot be played (a key no keycode can carry) is refused with the
// injection's log line and dropped.
//
// Lives on the X thread.
class X11Input : private DesktopInputPlayer {
public:
    // At most this many wheel clicks for one event.
    static constexpr int32_t kMostWheelClicks = 20;

    X11Input(Display* display, X11Displays* heads);

    // False without XTest (nothing can be played then).
    bool start();
    void play(Event* event);
    // Lets go of every key and button the remote side still holds.
    void releaseAll();
    // Asks the window manager to iconify the program window that has the
    // keyboard focus (the window manager's active window, else the focus's
    // top-level window, else the one under the pointer when the focus
    // follows it): 0, or kNResultNotFound when no window has the focus.
    NResult minimizeFocusedWindow();

    X11Keyboard& keyboard() { return m_keyboard; }
    // Where the pointer was put last (root pixels; none before the first).
    bool lastPosition(NIntPoint& out) const;

private:
    // The program's own top-level window of the window on the screen at
    // `window` (a window manager's frame, or the window itself); None for
    // the root.
    Window clientWindowOf(Window window);
    void move(double x, double y);
    void button(unsigned number, bool down);
    void wheel(int64_t clicks, unsigned positive, unsigned negative);
    void pointerTo(double x, double y) override { move(x, y); }
    void pointerButton(int64_t number, bool down) override;
    void wheelClicks(int64_t vertical, int64_t horizontal) override;
    void playKey(uint16_t keyCode, bool down) override;
    void playText(const std::u16string& text) override;

    Display* m_display;
    X11Displays* m_heads;
    X11Keyboard m_keyboard;
    bool m_available = false;
    bool m_moved = false;
    NIntPoint m_position {};
    // X buttons held (bit n: button n).
    uint64_t m_buttons = 0;
};

} // namespace vmac
