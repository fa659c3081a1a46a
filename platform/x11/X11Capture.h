#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

namespace vmac {

class Framebuffer;
class X11Displays;

// Brings the framebuffers of watched displays up to date from the X
// screen: the whole display when the watch begins or the display changes,
// afterwards the rectangles DAMAGE reports, read at most once a frame
// interval. Pixels come through MIT-SHM (XShmGetImage into one shared
// segment); where the server cannot share memory with the host (another
// machine's display, no extension) through XGetImage, said once in the log.
// Nothing is read while nobody watches: the server keeps collecting the
// damage meanwhile and does not wake the host.
//
// True-colour screens are read through their colour masks; screens whose
// pixels index a colour map (PseudoColor, StaticColor, GrayScale,
// StaticGray, up to 12 bits) through the colour map installed on the
// screen, read again with every read and every kPaletteInterval while
// watched: a map whose colours changed shows as a change of the whole
// screen. DirectColor screens cannot be read
// (canRead).
//
// Lives on the X thread.
class X11Capture {
public:
    // At most one read of the screen per this many seconds.
    static constexpr double kFrameInterval = 1.0 / 60;
    // How often a screen that shows a colour map reads the map while watched.
    static constexpr double kPaletteInterval = 0.25;

    X11Capture(Display* display, X11Displays* heads);
    ~X11Capture();

    void start();
    // Frees the shared memory and the damage record.
    void stop();
    // The connection died: lets go of the host's side only.
    void forget();
    // Takes a DAMAGE event (true) or answers false for another.
    bool takeEvent(XEvent& event);
    // The display's framebuffer is watched from now on (and read whole
    // before this returns), or no longer.
    void watch(uint32_t display, Framebuffer* framebuffer, bool watching);
    // The displays moved, changed size or went: every watched one is read
    // whole (the shared segment grows with the screen).
    void displaysChanged();
    // When the next read is due (monotonic seconds; infinity: none).
    double deadline() const;
    void runDue(double now);

    // Whether the pixels of the display's default screen can be read as
    // colours; `why` says why not.
    static bool canRead(Display* display, std::string& why);
    bool readsThroughSharedMemory() const { return m_shared; }
    // Why MIT-SHM is not used (empty when it is).
    const std::string& unsharedReason() const { return m_unsharedReason; }
    uint64_t readCount() const { return m_reads; }

private:
    struct Watched {
        NSmartPtr<Framebuffer> framebuffer;
        bool whole = true;
    };

    void readNow(double now);
    void readDisplay(uint32_t id, Watched& watched, const std::vector<NIntRect>& damaged);
    XImage* grab(NIntRect rect);
    void release(XImage* image);
    void put(Framebuffer* framebuffer, XImage* image, NIntRect grabbed, NIntRect part, NIntPoint origin);
    bool attachSharedMemory(int64_t width, int64_t height);
    void detachSharedMemory();
    // Reads the installed colour map into m_palette; true when its colours
    // changed since the last read.
    bool readPalette();
    void putIndexed(XImage* image, int64_t column, int64_t row, NIntRect part);

    Display* m_display;
    X11Displays* m_heads;
    Window m_root;
    Visual* m_visual;
    int m_depth;
    Damage m_damage = 0;
    int m_damageEventBase = 0;
    XID m_region = 0;
    bool m_shared = false;
    bool m_saidUnshared = false;
    std::string m_unsharedReason;
    // Pixels index a colour map of this many entries (0: true colour).
    int m_paletteEntries = 0;
    // B, G, R, 255 of each entry, as one word in memory order.
    std::vector<uint32_t> m_palette;
    std::vector<XColor> m_paletteQuery;
    XShmSegmentInfo m_segment {};
    uint64_t m_segmentBytes = 0;
    std::map<uint32_t, Watched> m_watched;
    bool m_due = false;
    double m_lastRead = -1;
    uint64_t m_reads = 0;
    std::vector<uint8_t> m_converted;
};

} // namespace vmac
