#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <X11/Xlib.h>

#include "ZuShared/collections/NGeometry.h"

namespace vmac {

class X11Input;

// The pointer of the X screen as the machine's services show it: its image
// and hot spot from XFixes, read when the server reports a new cursor and
// handed to the cursor server (straight BGRA); and every move the host did
// not make itself, posted to the event system as a local move. The person's
// own moves wake us through XInput 2's raw motion; moves other programs make
// (warps, their XTest input) come with no raw motion, so while a display is
// watched the pointer's place is also read every poll interval. A place read
// that is where the injected input put it is the host's own move and is not
// posted.
//
// Lives on the X thread.
class X11Pointer {
public:
    // The pointer's place is read at most this often.
    static constexpr double kQueryInterval = 1.0 / 120;
    // ... and, while a display is watched, at least this often.
    static constexpr double kPollInterval = 1.0 / 30;

    X11Pointer(Display* display, X11Input* input);

    void start();
    bool takeEvent(XEvent& event);
    // Hands the last image to the current cursor server again (a new one
    // after a scenario load).
    void republish();
    // A display gained its first watcher or lost its last one.
    void watch(uint32_t display, bool watching);
    double deadline() const;
    void runDue(double now);

private:
    void readCursor();
    void publish();
    void queryPosition(double now);

    Display* m_display;
    X11Input* m_input;
    Window m_root;
    bool m_fixes = false;
    int m_fixesEventBase = 0;
    int m_xiOpcode = 0;
    bool m_moved = false;
    std::set<uint32_t> m_watched;
    double m_lastQuery = -1;
    bool m_reported = false;
    NIntPoint m_lastReported {};
    // The cursor last read.
    bool m_haveImage = false;
    int64_t m_width = 0;
    int64_t m_height = 0;
    NPoint m_hotSpot {};
    std::vector<uint8_t> m_pixels;
};

} // namespace vmac
