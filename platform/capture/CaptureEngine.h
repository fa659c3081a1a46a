#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/display/Framebuffer.h"

namespace vmac {

class DispatchQueue;
class Surface;
class SurfacePool;

// What a capture stream was asked for.
struct CaptureConfig {
    uint32_t display = 0;
    int64_t outputWidth = 0;
    int64_t outputHeight = 0;
    uint32_t pixelFormat = 0;
    // Where the whole display lands in the output (scaled to fit it); an
    // empty rectangle means the whole output.
    NIntRect destination {};
    int32_t queueDepth = 4;
    bool showCursor = false;
};

// One event of a capture: a new frame (its surface, the time it was shown
// and the rectangles of the output that changed since the previous frame
// delivered), or the end of the capture.
struct CapturedFrame {
    enum class Kind { Complete, Stopped };
    Kind kind = Kind::Complete;
    uint64_t displayTime = 0;      // nanoseconds on the machine's clock
    Surface* surface = nullptr;    // valid (and in use) during the call
    const std::vector<NIntRect>* dirtyRects = nullptr;
};

// The work shared by the display stream and the screen stream: it watches a
// display's framebuffer and, on each change, brings a surface of its pool up
// to date and hands it to the frame handler on the delivery queue. Frames
// come only when something changed. A surface is brought up to date by
// copying (or converting, or scaling) only what changed since the frame it
// holds; a surface without such history is drawn whole. When every surface
// is in use the frame is dropped, and what it changed joins the next.
//
// Lives on the delivery queue; start, stop and the counters may be called
// from any thread. The frame handler runs on the queue without locks held.
class CaptureEngine : public NObject, public FramebufferObserver {
    N_CLASS_NAMED(CaptureEngine, "vmac::CaptureEngine", NObject)
public:
    using FrameHandler = std::function<void(const CapturedFrame&)>;

    // Null when the output size, the format or the framebuffer is unusable.
    // Without a queue nothing is scheduled: the owner calls renderPending()
    // on one thread of its choice (benchmarks, tools), and the Stopped event
    // comes from stop() itself.
    static void create(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue,
        FrameHandler handler, NSmartPtr<CaptureEngine>& out);
    ~CaptureEngine() override;

    const CaptureConfig& config() const { return m_config; }
    NIntRect destination() const { return m_destination; }

    // Starts watching; the first frame shows the whole display.
    void start();
    // Stops watching; the handler then gets one Stopped event, its last.
    void stop();
    bool isRunning();

    uint64_t deliveredFrames();
    uint64_t droppedFrames();
    SurfacePool* pool() const { return m_pool.get(); }

    // Runs on the queue: draws and delivers what changed, if anything.
    // Public for tests that drive a capture without its queue.
    void renderPending();

    void framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects) override;
    void framebufferResized(Framebuffer* framebuffer) override;

private:
    struct History {
        uint64_t frame;
        std::vector<NIntRect> rects;
    };
    CaptureEngine(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue, FrameHandler handler);

    void addPendingLocked(NIntRect rect);
    void scheduleLocked();
    // The output rectangles a surface holding `frame` must redraw; false
    // when it must be drawn whole.
    bool rectsSinceLocked(uint64_t frame, std::vector<NIntRect>& out);
    void drawRects(Surface* surface, const std::vector<NIntRect>& rects, bool whole);
    void clearOutside(Surface* surface);
    uint64_t displayTimeNow();

    NMutexInlineRec m_mutex;
    CaptureConfig m_config;
    NIntRect m_destination;
    NSmartPtr<Framebuffer> m_framebuffer;
    NSmartPtr<DispatchQueue> m_queue;
    FrameHandler m_handler;
    NSmartPtr<SurfacePool> m_pool;
    bool m_running = false;
    bool m_observing = false;
    bool m_scheduled = false;
    // The source changed size since these surfaces were drawn: all are redrawn.
    uint64_t m_wholeBefore = 0;
    std::vector<NIntRect> m_pending;
    std::deque<History> m_history;
    uint64_t m_frame = 0;
    uint64_t m_delivered = 0;
    uint64_t m_dropped = 0;
    // Reused from frame to frame, so that steady capture does not allocate.
    std::vector<NIntRect> m_work;
    std::vector<NIntRect> m_redraw;
    std::vector<uint8_t> m_staging;
    int64_t m_stagingBytesPerRow = 0;
    int64_t m_sourceWidth = 0;
    int64_t m_sourceHeight = 0;
};

} // namespace vmac
