#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/display/WindowServer.h"

namespace vmac {

class Framebuffer;

// Deterministic desktop content for one display, drawn into its framebuffer
// a frame at a time: tests step it, a running host animates it. Every scene
// shows a menu bar with a clock (which ticks once per second of scene time)
// and windows of text, drawn in 8x16 cells of a monospaced font (real
// glyphs, see SceneGlyphs.h); each adds its own motion:
//   "static"  nothing but the clock;
//   "typing"  one glyph per frame in the editor window;
//   "scroll"  the notes window scrolls by 16 pixels per frame;
//   "drag"    an 800x600 window moves across the desktop;
//   "video"   a 640x360 region plays a moving picture;
//   "switch"  the whole screen switches between the desktop and a
//             full-screen window every frame.
// The same name, size and frame number always give the same pixels. The
// window list follows what is drawn. Text typed on the machine's keyboard
// appears in the focused window (the editor, where the scene has one) at its
// text cursor, which the "typing" scene shares.
//
// Any thread may step or read; a mutex serialises them.
class DesktopScene : public NObject {
    N_CLASS_NAMED(DesktopScene, "vmac::DesktopScene", NObject)
public:
    static const char* const kNames[];
    static bool isKnownName(const char* name);

    // Draws the first frame (an update of the whole framebuffer). Null for
    // an unknown name. `origin` is the display's place in global points,
    // `scale` its pixels per point, `fps` the frames per second of scene time.
    static void create(const char* name, Framebuffer* framebuffer, NIntPoint origin, double scale, double fps,
        NSmartPtr<DesktopScene>& out);
    ~DesktopScene() override;

    const std::string& name() const { return m_name; }
    // Frames drawn since the first.
    uint64_t frame();
    // Draws the next frame as one framebuffer update.
    void step();
    // Draws the first frame again (after the framebuffer changed size).
    void redraw();
    // The display's new pixels per point, after a mode switch.
    void setScale(double scale);
    // The scene's windows, front to back, in global points.
    void windowList(std::vector<WindowInfo>& out);
    // Echoes typed text in the focused window as one framebuffer update:
    // printable characters at the cursor (others as '?'), a line feed or
    // carriage return starts a new line, a tab moves to the next multiple
    // of four columns, a backspace erases the cell before the cursor. Lines
    // wrap; past the last line the page starts again empty. Nothing happens
    // while no window has the focus.
    void typeText(const std::u16string& units);
    // The focused window's number, or 0.
    int32_t focusedWindowNumber();

private:
    enum class Kind { Static, Typing, Scroll, Drag, Video, Switch };
    struct Window {
        int32_t number;
        int32_t layer;
        NIntRect frame;  // pixels of the framebuffer
        const char* name;
        uint32_t pid;
        const char* owner;
    };

    DesktopScene(Kind kind, const char* name, Framebuffer* framebuffer, NIntPoint origin, double scale, double fps);
    void layOut();
    void drawDesktop();
    void drawWindow(const Window& window, uint32_t seed);
    void drawMenuBar();
    void drawClock(bool force);
    void stepTyping();
    void stepScroll();
    void stepDrag();
    void stepVideo();
    void stepSwitch();
    NIntRect contentOf(const Window& window) const;
    const Window* focusedWindow() const;
    void typeUnit(char16_t unit, NIntRect content, int64_t columns, int64_t rows);

    NMutexInlineRec m_mutex;
    Kind m_kind;
    std::string m_name;
    NSmartPtr<Framebuffer> m_framebuffer;
    NIntPoint m_origin;
    double m_scale;
    double m_fps;
    int64_t m_width = 0;
    int64_t m_height = 0;
    uint64_t m_frame = 0;
    int64_t m_clockSecond = -1;
    std::vector<Window> m_windows;  // front to back
    int64_t m_cursorColumn = 0;
    int64_t m_cursorRow = 0;
    uint64_t m_scrollLine = 0;
    int64_t m_dragDX = 8;
    int64_t m_dragDY = 4;
    bool m_fullScreen = false;
    std::vector<uint8_t> m_videoFrame;
};

} // namespace vmac
