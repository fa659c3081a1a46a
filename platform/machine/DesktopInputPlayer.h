#pragma once

#include <cstdint>
#include <string>

namespace vmac {

class Event;

// The machine's input events played on a real desktop: one dispatch for
// every back end (the route an event came by, a key or the text it carries,
// the wheels, the pointer and its buttons, the older call's button mask),
// each back end saying how its own pointer, buttons, wheels and keys are
// driven.
class DesktopInputPlayer {
public:
    virtual ~DesktopInputPlayer() = default;

    void playEvent(Event* event);
    // Whether the event only lets go of a key or a button (a back end that
    // holds nothing has nothing to play for it).
    static bool onlyLetsGo(const Event* event);

protected:
    // The older call's buttons are held no more (the back end let them go).
    void forgetLegacyButtons() { m_legacyButtons = 0; }

    // The pointer to (`x`, `y`) in desktop points.
    virtual void pointerTo(double x, double y) = 0;
    // A button by the Mac's number (0 left, 1 right, 2 middle, then the
    // further ones) pressed or released.
    virtual void pointerButton(int64_t number, bool down) = 0;
    // Clicks of the Mac's wheels: `vertical` up and `horizontal` left
    // positive; either may be 0.
    virtual void wheelClicks(int64_t vertical, int64_t horizontal) = 0;
    virtual void playKey(uint16_t keyCode, bool down) = 0;
    // Text to type as it is, whatever the keyboard's layout.
    virtual void playText(const std::u16string& text) = 0;

private:
    void playMouse(Event* event);

    uint32_t m_legacyButtons = 0;
};

} // namespace vmac
