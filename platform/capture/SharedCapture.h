#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/capture/CaptureEngine.h"
#include "platform/display/Framebuffer.h"

namespace vmac {

class DispatchQueue;
class Surface;
class SurfacePool;

// The capture work of one display at one output size and format, shared by
// every running capture engine (display stream, screen stream) that asks for
// the same: one pool of surfaces, one history of changes, one pass over
// what changed per frame, whatever the number of streams watching. Each
// engine gets every frame on its own queue, with the frame's changed
// rectangles; an engine that joins a running capture gets, as its first
// frame, the next one with the whole output as changed (rendered at once).
//
// Once the last engine leaves, the surfaces (and the scaling copy) are given
// back, each as soon as no reader holds it.
//
// When every surface is in use a frame is dropped and what it changed joins
// the next, which is rendered as soon as a surface comes back (or the source
// changes again): the last change before a still moment is not left waiting
// for the next one.
//
// Frames are rendered on the queue of the engine that joined first (its own
// frames are handed over there, on the spot); the others get theirs through
// their queues, holding the surface's use count until their handler
// returns. A capture made for an engine without a queue is its own: the
// engine's owner renders it (renderPending) on a thread of its choice.
//
// Lives as long as an engine holds it; any thread may call.
class SharedCapture : public NObject, public FramebufferObserver {
    N_CLASS_NAMED(SharedCapture, "vmac::SharedCapture", NObject)
public:
    // The running capture of `framebuffer` with this configuration, or a
    // new one; `shareable` false always makes a new one that is never
    // shared. Null when the configuration is not usable.
    static void obtain(const CaptureConfig& config, Framebuffer* framebuffer, bool shareable,
        NSmartPtr<SharedCapture>& out);
    ~SharedCapture() override;

    const CaptureConfig& config() const { return m_config; }
    NIntRect destination() const { return m_destination; }
    SurfacePool* pool() const { return m_pool.get(); }
    uint64_t droppedFrames();

    // The engine's frames begin (the first shows everything) or end. An
    // engine may subscribe again after it left.
    void subscribe(CaptureEngine* engine);
    void unsubscribe(CaptureEngine* engine);

    // Draws and delivers what changed, if anything (or a first frame for an
    // engine that joined).
    void renderPending();

    void framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects) override;
    void framebufferResized(Framebuffer* framebuffer) override;

private:
    void surfaceCameBack();
    struct History {
        std::vector<NIntRect> rects;
    };
    struct Subscriber {
        NSmartPtr<CaptureEngine> engine;
        bool needsWhole;
    };
    SharedCapture(const CaptureConfig& config, Framebuffer* framebuffer, bool shareable);

    void addPendingLocked(NIntRect rect);
    void scheduleLocked();
    bool wantsFrameLocked() const;
    void updateCapacityLocked();
    void releaseStagingLocked();
    bool rectsSinceLocked(uint64_t frame, std::vector<NIntRect>& out);
    void drawRects(Surface* surface, const std::vector<NIntRect>& rects, bool whole);

    // Held from deciding to watch the framebuffer (or to stop) until the
    // framebuffer has been told: an engine leaving while another joins
    // would otherwise take the joiner's watch away with its own. Taken
    // before m_mutex; the framebuffer's calls to us never take it.
    std::mutex m_observingMutex;
    NMutexInlineRec m_mutex;
    CaptureConfig m_config;
    NIntRect m_destination;
    NSmartPtr<Framebuffer> m_framebuffer;
    bool m_shareable;
    NSmartPtr<SurfacePool> m_pool;
    std::vector<Subscriber> m_subscribers;
    bool m_observing = false;
    bool m_scheduled = false;
    // A frame is being drawn and handed out (outside the mutex): the next
    // is scheduled when it is done, so that two never run at once even when
    // the first engine, whose queue draws them, changes meanwhile.
    bool m_rendering = false;
    // A frame was dropped for want of a surface.
    bool m_waitingForSurface = false;
    // The source changed size since these surfaces were drawn: all are
    // redrawn.
    uint64_t m_wholeBefore = 0;
    std::vector<NIntRect> m_pending;
    std::deque<History> m_history;
    uint64_t m_frame = 0;
    uint64_t m_dropped = 0;
    // Reused from frame to frame, so that steady capture does not allocate.
    std::vector<NIntRect> m_work;
    std::vector<NIntRect> m_redraw;
    std::vector<NIntRect> m_whole;
    std::vector<Subscriber> m_delivering;
    // Where the source is scaled before it is copied or converted; made only
    // when the output is not the display at its own size.
    std::vector<uint8_t> m_staging;
    int64_t m_stagingBytesPerRow = 0;
};

} // namespace vmac
