#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/display/Framebuffer.h"

namespace vmac {

class DispatchQueue;
class SharedCapture;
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

// One stream's capture of a display (the display stream's and the screen
// stream's): on each change it hands a surface brought up to date, with the
// rectangles that changed, to the frame handler on the delivery queue.
// Frames come only when something changed. The drawing itself is shared
// (SharedCapture): running engines with a queue that ask for the same
// display at the same output size and format use one pool of surfaces and
// one pass over what changed; each gets every frame, the first one showing
// everything. A surface is brought up to date by copying (or converting, or
// scaling) only what changed since the frame it holds; a surface without
// such history is drawn whole. When every surface is in use the frame is
// dropped, and what it changed joins the next.
//
// Start, stop and the counters may be called from any thread. The frame
// handler runs on the queue without locks held.
class CaptureEngine : public NObject {
    N_CLASS_NAMED(CaptureEngine, "vmac::CaptureEngine", NObject)
public:
    using FrameHandler = std::function<void(const CapturedFrame&)>;

    // The most a capture's surfaces may take: kLargestSurfaceBytes each,
    // and no more pixels than kLargestScale times the display's own (or
    // kLargestFloorPixels for a small display). A viewer may ask for any
    // size up to 16384 a side; more than this would only hold memory
    // without showing more of the display.
    static constexpr uint64_t kLargestSurfaceBytes = 256ull << 20;
    static constexpr int64_t kLargestScale = 4;
    static constexpr int64_t kLargestFloorPixels = 3840 * 2160;
    // Whether a capture of `framebuffer` at that output size and format
    // stays within the budget; `why` says how it does not.
    static bool fitsBudget(int64_t outputWidth, int64_t outputHeight, uint32_t pixelFormat, Framebuffer* framebuffer,
        std::string* why = nullptr);

    // Null when the output size, the format or the framebuffer is unusable,
    // or the surfaces would pass the budget (fitsBudget).
    // Without a queue nothing is scheduled and nothing is shared: the owner
    // calls renderPending() on one thread of its choice (benchmarks, tools),
    // and the Stopped event comes from stop() itself.
    static void create(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue,
        FrameHandler handler, NSmartPtr<CaptureEngine>& out);
    ~CaptureEngine() override;

    const CaptureConfig& config() const;
    NIntRect destination() const;
    DispatchQueue* queue() const { return m_queue.get(); }

    // Starts watching; the first frame shows the whole display.
    void start();
    // Stops watching; the handler then gets one Stopped event, its last.
    void stop();
    bool isRunning();

    uint64_t deliveredFrames();
    // Frames the shared capture dropped (for every engine sharing it).
    uint64_t droppedFrames();
    SurfacePool* pool() const;

    // Draws and delivers what changed, if anything. Public for tests and
    // tools that drive a capture without its queue.
    void renderPending();
    // Reports a change of the source as its framebuffer does (benchmarks
    // drive a capture by hand, without drawing).
    void framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects);

private:
    friend class SharedCapture;
    CaptureEngine(DispatchQueue* queue, FrameHandler handler, SharedCapture* shared);

    // A frame for this engine, on its queue (or the owner's thread).
    void deliver(const CapturedFrame& frame);

    NMutexInlineRec m_mutex;
    NSmartPtr<DispatchQueue> m_queue;
    FrameHandler m_handler;
    NSmartPtr<SharedCapture> m_shared;
    bool m_running = false;
    uint64_t m_delivered = 0;
};

} // namespace vmac
