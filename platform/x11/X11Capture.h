#pragma once

#include <cstdint>
#include <map>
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
// Lives on the X thread.
class X11Capture {
public:
    // At most one read of the screen per this many seconds.
    static constexpr double kFrameInterval = 1.0 / 60;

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

    bool readsThroughSharedMemory() const { return m_shared; }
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
    XShmSegmentInfo m_segment {};
    uint64_t m_segmentBytes = 0;
    std::map<uint32_t, Watched> m_watched;
    bool m_due = false;
    double m_lastRead = -1;
    uint64_t m_reads = 0;
    std::vector<uint8_t> m_converted;
};

} // namespace vmac
