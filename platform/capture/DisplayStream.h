#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

namespace vmac {

class CaptureEngine;
class DispatchQueue;
class Surface;

// Frame statuses of a display stream.
enum class DisplayStreamFrameStatus : int32_t {
    Complete = 0,
    Idle = 1,
    Blank = 2,
    Stopped = 3,
};

// The rectangles of the output that changed with one frame (or, merged,
// with several).
class DisplayStreamUpdate : public NObject {
    N_CLASS_NAMED(DisplayStreamUpdate, "vmac::DisplayStreamUpdate", NObject)
public:
    DisplayStreamUpdate();
    ~DisplayStreamUpdate() override;

    const std::vector<NRect>& dirtyRects() const { return m_rects; }
    void setDirtyRects(const std::vector<NIntRect>& rects);
    // A new update holding the rectangles of both, `first`'s first (either
    // may be null).
    static void createMerged(DisplayStreamUpdate* first, DisplayStreamUpdate* second,
        NSmartPtr<DisplayStreamUpdate>& out);

private:
    std::vector<NRect> m_rects;
};

struct DisplayStreamProperties {
    // Where the display lands in the output; empty: the whole output.
    NRect destinationRect {};
    int32_t queueDepth = 3;
    bool showCursor = true;
};

// A display stream: delivers the frames of one display, scaled into an
// output of a given size and pixel format, on a serial queue, whenever the
// display's picture changed. The handler gets the status, the display time
// (nanoseconds), the frame's surface (valid for the call: a handler that
// keeps it increments its use count) and the update with the changed
// rectangles. Stopping ends with a Stopped call. (The virtual displays never
// go idle or blank, so those statuses do not occur.)
//
// create, start and stop may be called from any thread.
class DisplayStream : public NObject {
    N_CLASS_NAMED(DisplayStream, "vmac::DisplayStream", NObject)
public:
    using FrameHandler = std::function<void(DisplayStreamFrameStatus status, uint64_t displayTime, Surface* surface,
        DisplayStreamUpdate* update)>;

    // Null when the screen-recording permission is missing, the display is
    // unknown, the size or format is unusable (a display without
    // acceleration streams BGRA only), the surfaces would pass the
    // capture's budget, or fault point "display.streamCreate" is armed.
    static void create(uint32_t display, int64_t outputWidth, int64_t outputHeight, uint32_t pixelFormat,
        const DisplayStreamProperties& properties, DispatchQueue* queue, FrameHandler handler,
        NSmartPtr<DisplayStream>& out);
    ~DisplayStream() override;
    // Whether a stream of `display` at that output size and format would
    // pass the capture's memory budget (CaptureEngine::fitsBudget), which
    // create() refuses; false for a display that does not exist.
    static bool exceedsCaptureBudget(uint32_t display, int64_t outputWidth, int64_t outputHeight,
        uint32_t pixelFormat);

    // kDisplayErrorNone, or kDisplayErrorFailure (fault points
    // "display.streamStart", "display.streamStop"; starting twice, stopping
    // a stream that does not run).
    int32_t start();
    int32_t stop();

    CaptureEngine* engine() const { return m_engine.get(); }

private:
    DisplayStream() = default;

    // The update object the frames reuse, shared with the engine's handler,
    // which may still run while the stream goes.
    struct Updates {
        NMutexInlineRec mutex;
        NSmartPtr<DisplayStreamUpdate> update;
    };

    NMutexInlineRec m_mutex;
    NSmartPtr<CaptureEngine> m_engine;
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace vmac
