#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_hook;
struct spa_pod;

namespace vmac {

class Framebuffer;

// The screen-cast streams of a GNOME session, read through PipeWire: one
// stream per monitor (mutter's RecordMonitor), its frames copied into the
// monitor's framebuffer while anybody watches it. A frame carries the
// rectangles mutter painted (SPA_META_VideoDamage) where mutter sends them;
// otherwise the capture compares the frame with the one before, in tiles,
// and writes only the tiles that differ. A stream nobody watches is paused
// (mutter then records nothing for it), so a still or unwatched screen costs
// the host no work. Mutter may hold the last step of a change (the end of a
// window's opening) back from the stream until something else draws: once
// frames that changed something stop, the stream is paused and started again,
// which has mutter draw the monitor into it once more. The pointer comes as
// metadata of the frames: its image and position go to the handlers given at
// start.
//
// PipeWire's own thread ("pw-data-loop") runs the streams; the calls below
// may come from any thread.
class GnomeCapture {
public:
    // The pointer's image changed: BGRA rows, width * 4 bytes each.
    using CursorImageHandler = std::function<void(int64_t width, int64_t height, std::vector<uint8_t> pixels,
        NPoint hotSpot)>;
    // The pointer is at this desktop point (the monitor's origin added).
    using CursorMoveHandler = std::function<void(NIntPoint position)>;
    // The PipeWire daemon went away.
    using LostHandler = std::function<void()>;

    // The largest cursor image taken, a side: mutter 43 offers its cursor
    // metadata at one size only, room for 384x384 (a stream that asks for
    // less gets no cursor data at all); other readers ask for up to this.
    // An image up to it is handed on as it came.
    static constexpr int kLargestCursor = 1024;
    // Tiles compared between frames that carry no damage.
    static constexpr int kTile = 64;
    // How long watch() waits for the first frame of a stream.
    static constexpr double kFirstFrameWait = 2.0;
    // How long it waits before it starts the stream again for it.
    static constexpr double kFirstFrameRetry = 0.4;
    // How long after the last frame that changed something, or came
    // without pixels, the stream is asked for one more frame (see
    // takeFrame).
    static constexpr double kSettleWait = 0.25;

    GnomeCapture();
    ~GnomeCapture();

    // Connects to the session's PipeWire daemon (PIPEWIRE_RUNTIME_DIR or
    // XDG_RUNTIME_DIR); false with `reason` when it cannot.
    bool start(CursorImageHandler cursorImage, CursorMoveHandler cursorMove, LostHandler lost, std::string& reason);
    void stop();

    // Mutter offers the stream of `display` as PipeWire node `node`;
    // `origin` is where the monitor lies on the desktop.
    void addStream(uint32_t display, uint32_t node, NIntPoint origin);
    void removeAll();
    void setOrigin(uint32_t display, NIntPoint origin);
    // The display's framebuffer is watched from now on (and brought up to
    // date before this returns, as far as a frame comes within
    // kFirstFrameWait), or no longer.
    void watch(uint32_t display, Framebuffer* framebuffer, bool watching);

    // Frames taken into framebuffers, and the pixels written (tests and
    // the idle check).
    uint64_t framesTaken();
    uint64_t pixelsWritten();
    // Whether `display`'s stream is streaming now (tests).
    bool streaming(uint32_t display);

    struct Stream;

private:
    friend struct GnomeCaptureCallbacks;
    void takeFrame(Stream& stream);
    void formatChanged(Stream& stream, const spa_pod* param);
    void stateChanged(Stream& stream, int state);
    void askForFrame(Stream& stream);
    // On the PipeWire thread: asks for a frame kSettleWait from now, unless
    // another frame sets it again meanwhile.
    void armSettle(Stream& stream);

    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    std::unique_ptr<spa_hook> m_coreListener;
    CursorImageHandler m_cursorImage;
    CursorMoveHandler m_cursorMove;
    LostHandler m_lost;

    // Guards the streams' watch state and the counters; the PipeWire
    // thread's own state needs the loop's lock.
    std::mutex m_mutex;
    std::condition_variable m_framed;
    std::map<uint32_t, std::unique_ptr<Stream>> m_streams;
    uint64_t m_frames = 0;
    uint64_t m_pixels = 0;
    uint32_t m_cursorSerial = 0;
    NIntPoint m_cursorPosition { -1, -1 };
};

} // namespace vmac
