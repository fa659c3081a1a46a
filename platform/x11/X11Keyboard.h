#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>

namespace vmac {

// The X server's keyboard as injected input meets it: keysyms become key
// presses through the server's own keyboard map (XKB), with the modifiers a
// keysym's level needs pressed (or held ones let go) around it, and a spare
// keycode (one the map leaves empty) mapped for a keysym the map lacks, put
// back to empty once it has been idle for a while (clients read the new
// map when the key event reaches them, so it stays until they have). A
// keysym that no keycode can carry (no keysym at all, or every spare key in
// use) is refused.
//
// Lives on the X thread; XTest must be there.
class X11Keyboard {
public:
    // How long a spare key keeps a keysym after its last use.
    static constexpr double kSpareHold = 2.0;

    explicit X11Keyboard(Display* display);
    ~X11Keyboard();

    void start();
    // Takes an XKB or core mapping notice (true; the map is read again
    // before the next key) or answers false for another event.
    bool takeEvent(XEvent& event);

    // A key of the remote keyboard, known by `key` (the same for its press
    // and its release), that carries `keysym`: pressed as a keyboard would,
    // so that the held modifiers apply; modifier keys are pressed as they
    // are. False when no keycode can carry the keysym.
    bool press(uint32_t key, KeySym keysym);
    // Releases what press() pressed for `key` (nothing when it pressed
    // nothing).
    void release(uint32_t key);
    // Types the keysym exactly: whatever the held modifiers, the result is
    // this keysym. False when no keycode can carry it.
    bool type(KeySym keysym);
    // Releases every key still held for the remote keyboard.
    void releaseAll();

    // When a spare key is due to be emptied (monotonic seconds; infinity:
    // none), and that work.
    double deadline() const;
    void runDue(double now);
    // Empties every spare key now (the host ends).
    void emptySpares();

    // For tests: the keycode that now carries the keysym (0: none), and the
    // keycodes mapped for keysyms the map lacked.
    KeyCode keycodeFor(KeySym keysym);
    size_t spareKeysInUse() const;
    void setSpareHoldForTesting(double seconds) { m_spareHold = seconds; }

private:
    struct Place {
        KeyCode code = 0;
        int group = 0;
        int level = 0;
    };
    struct Spare {
        KeyCode code = 0;
        KeySym keysym = NoSymbol;
        double lastUse = 0;
        int held = 0;
    };

    void loadMap();
    bool find(KeySym keysym, int group, Place& out);
    bool mapSpare(KeySym keysym, Place& out);
    Spare* spareOf(KeyCode code);
    int levelFor(KeyCode code, int group, unsigned mods) const;
    unsigned typeMask(KeyCode code, int group) const;
    KeyCode modifierKey(unsigned bit) const;
    // The modifiers to press and to let go of so that the key gives the
    // place's level; false when they cannot be had.
    bool modifiersFor(const Place& place, unsigned& press, unsigned& letGo);
    void pressWithModifiers(const Place& place, unsigned press, unsigned letGo, bool andRelease);
    void key(KeyCode code, bool down);
    int currentGroup();

    Display* m_display;
    XkbDescPtr m_map = nullptr;
    bool m_stale = true;
    int m_xkbEventBase = 0;
    bool m_xkb = false;
    int m_minCode = 8;
    int m_maxCode = 255;
    double m_spareHold = kSpareHold;
    std::vector<Spare> m_spares;
    // Keys pressed for the remote keyboard: its key, our keycode.
    std::map<uint32_t, KeyCode> m_held;
};

// The keysym that a character typed as text is: the control characters a
// text holds (line breaks, tab, backspace, escape, delete) as their keys,
// everything else through xkbcommon (legacy keysyms where they exist,
// Unicode keysyms otherwise); NoSymbol for what no key can type (other
// control characters, surrogates, noncharacters beyond Unicode).
KeySym keysymForCharacter(uint32_t character);

// The keysym the remote side means by a Mac virtual key code, NoSymbol for
// a code that carries none.
KeySym keysymForMacKey(uint16_t keyCode);

} // namespace vmac
