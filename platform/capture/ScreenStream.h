#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

namespace vmac {

class CaptureEngine;
class DispatchQueue;
class Surface;

// Errors of the screen-stream calls, numbered like the system's.
enum : int32_t {
    kScreenStreamErrorNone = 0,
    kScreenStreamErrorUserDeclined = -3801,
    kScreenStreamErrorFailedToStart = -3802,
    kScreenStreamErrorMissingEntitlements = -3803,
    kScreenStreamErrorAttemptToStopStreamState = -3808,
    kScreenStreamErrorInternal = -3811,
    kScreenStreamErrorUnavailable = -3820,
};

// Frame statuses of a screen stream.
enum class ScreenFrameStatus : int32_t {
    Complete = 0,
    Idle = 1,
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

// What can be captured: the displays, in the window server's order.
class ShareableContent : public NObject {
    N_CLASS_NAMED(ShareableContent, "vmac::ShareableContent", NObject)
public:
    struct Display {
        uint32_t displayID;
        int64_t width;   // points
        int64_t height;
    };
    // Called with the content, or null and an error code with its message.
    using Completion = std::function<void(ShareableContent* content, int32_t error, const std::string& message)>;

    // Asks for the content; the completion runs later on the completion
    // queue. Fails with kScreenStreamErrorUserDeclined without the
    // screen-recording permission, kScreenStreamErrorUnavailable on a system
    // older than 12.3, or the armed code of fault point
    // "screen.shareableContent".
    static void get(Completion completion);

    std::vector<Display> displays;
};

struct ScreenStreamConfiguration {
    int64_t width = 0;
    int64_t height = 0;
    uint32_t pixelFormat = 0;
    NRect destinationRect {};  // empty: the whole output
    int32_t queueDepth = 8;
    bool showsCursor = true;
    bool capturesAudio = false;
};

// One frame of a screen stream, for the output handler: its status, the
// display time (nanoseconds), the surface (valid for the call; a handler that
// keeps it increments its use count) and the changed rectangles.
struct ScreenFrame {
    ScreenFrameStatus status = ScreenFrameStatus::Complete;
    uint64_t displayTime = 0;
    Surface* surface = nullptr;
    std::vector<NRect> dirtyRects;
};

// A screen stream over one display: added outputs get the frames on their
// queue; starting and stopping answer through completions on the
// completion queue; a stream that fails while it runs tells its delegate.
//
// Any thread may call.
class ScreenStream : public NObject {
    N_CLASS_NAMED(ScreenStream, "vmac::ScreenStream", NObject)
public:
    using OutputHandler = std::function<void(const ScreenFrame& frame)>;
    using Completion = std::function<void(int32_t error, const std::string& message)>;
    using StopDelegate = std::function<void(int32_t error, const std::string& message)>;

    ScreenStream(uint32_t display, const ScreenStreamConfiguration& configuration, StopDelegate delegate);
    ~ScreenStream() override;

    // kScreenStreamErrorNone, or the armed code of "screen.addOutput";
    // one output per stream (a second one is refused with
    // kScreenStreamErrorInternal).
    int32_t addStreamOutput(OutputHandler handler, DispatchQueue* queue);
    // Fails (in the completion) without an output, for an unknown display,
    // an unusable size or format, without the permission, or with the armed
    // code of "screen.start".
    void startCapture(Completion completion);
    // Fails (kScreenStreamErrorAttemptToStopStreamState) when not running.
    void stopCapture(Completion completion);
    // Ends a running capture with an error, as a display that went away does.
    void failForTesting(int32_t error, const std::string& message);

    CaptureEngine* engine();

private:
    NMutexInlineRec m_mutex;
    uint32_t m_display;
    ScreenStreamConfiguration m_configuration;
    StopDelegate m_delegate;
    OutputHandler m_output;
    NSmartPtr<DispatchQueue> m_outputQueue;
    NSmartPtr<CaptureEngine> m_engine;
    bool m_running = false;
};

} // namespace vmac
