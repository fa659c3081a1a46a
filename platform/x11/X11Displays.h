#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "ZuShared/collections/NGeometry.h"
#include "platform/machine/Desktop.h"

namespace vmac {

class X11Desktop;

// One display of the X screen: an output that a CRTC shows, and where on
// the root window it lies.
struct X11Head {
    uint32_t id = 0;            // the output's id
    RROutput output = 0;
    RRCrtc crtc = 0;
    RRMode mode = 0;
    NIntRect rect {};           // root window pixels
    Rotation rotation = RR_Rotate_0;
    std::vector<RROutput> crtcOutputs;
};

// The displays of the X screen through RandR: every connected output with a
// CRTC is a display (clones of one CRTC count once), its origin and size
// the CRTC's, its modes the output's, the primary output the main display.
// A screen without RandR 1.2 is one display in its one mode. Mode changes
// go through RandR as a person's xrandr would make them: the CRTCs keep
// their places, the screen grows before and shrinks after them to hold
// them all.
//
// Lives on the X thread.
class X11Displays {
public:
    X11Displays(Display* display, X11Desktop* desktop);

    // Reads the displays and listens to RandR's notices.
    void start();
    // Takes a RandR event (true) or answers false for another.
    bool takeEvent(XEvent& event);
    // Reads the displays again: true when they changed (the desktop then
    // has the new ones).
    bool refresh();
    // Switches displays to modes they offer: kDisplayErrorNone, or an error
    // (nothing changed). Reads the displays afterwards.
    int32_t apply(const std::vector<DesktopModeChange>& changes);

    const std::vector<X11Head>& heads() const { return m_heads; }
    const X11Head* head(uint32_t id) const;
    NIntSize rootSize() const { return m_rootSize; }
    // The point moved into the nearest display (into the root window when
    // there is none).
    NIntPoint clamp(double x, double y) const;

private:
    void read(DesktopDisplays& out, std::vector<X11Head>& heads);
    void readWithoutRandR(DesktopDisplays& out, std::vector<X11Head>& heads);
    int32_t setScreenSize(int64_t width, int64_t height);

    Display* m_display;
    X11Desktop* m_desktop;
    Window m_root;
    bool m_randr = false;
    bool m_current = false;     // RandR 1.3: reading without probing
    int m_eventBase = 0;
    int m_errorBase = 0;
    DesktopDisplays m_snapshot;
    std::vector<X11Head> m_heads;
    NIntSize m_rootSize {};
};

} // namespace vmac
