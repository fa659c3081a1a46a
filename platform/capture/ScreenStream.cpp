#include "platform/capture/ScreenStream.h"

#include <cmath>
#include <memory>

#include "ZuShared/system/NLog.h"
#include "platform/capture/CaptureEngine.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/Surface.h"
#include "platform/device/DeviceFacts.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "platform/permissions/Permissions.h"

#define kModule "vmac.ScreenStream"

namespace vmac {

namespace {

// Screen streams came with system 12.3.
bool screenStreamsAvailable()
{
    NSmartPtr<DeviceFacts> facts;
    DeviceFacts::current(facts);
    if (!facts)
        return true;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    facts->osVersion(&major, &minor, &patch);
    return major > 12 || (major == 12 && minor >= 3);
}

void complete(ScreenStream::Completion completion, int32_t error, std::string message)
{
    if (!completion)
        return;
    DispatchQueue::completions()->async([completion, error, message] { completion(error, message); });
}

} // namespace

void ShareableContent::get(Completion completion)
{
    if (!completion)
        return;
    int32_t error = kScreenStreamErrorNone;
    std::string message;
    NSmartPtr<ShareableContent> content;
    NResult fault = Faults::check("screen.shareableContent");
    if (!screenStreamsAvailable()) {
        error = kScreenStreamErrorUnavailable;
        message = "screen streams need system 12.3 or later";
    } else if (!Permissions::screenRecordingAllowedOrPrompt()) {
        error = kScreenStreamErrorUserDeclined;
        message = "the user declined the screen-recording permission";
    } else if (fault.failed()) {
        error = fault.m_code;
        message = "shareable content unavailable";
    } else {
        content = NMakeObject<ShareableContent>();
        NSmartPtr<WindowServer> server;
        WindowServer::current(server);
        uint32_t ids[WindowServer::kMostDisplays];
        uint32_t count = 0;
        if (server && server->activeDisplayList(WindowServer::kMostDisplays, ids, &count).failed())
            count = 0;
        for (uint32_t i = 0; i < count; ++i) {
            NRect bounds = server->displayBounds(ids[i]);
            content->displays.push_back({ ids[i], int64_t(bounds.width), int64_t(bounds.height) });
        }
    }
    DispatchQueue::completions()->async([completion, content, error, message] {
        completion(content.get(), error, message);
    });
}

ScreenStream::ScreenStream(uint32_t display, const ScreenStreamConfiguration& configuration, StopDelegate delegate)
    : m_display(display)
    , m_configuration(configuration)
    , m_delegate(std::move(delegate))
{
}

ScreenStream::~ScreenStream()
{
    if (m_engine)
        m_engine->stop();
}

CaptureEngine* ScreenStream::engine()
{
    NMutexLocker locker(m_mutex);
    return m_engine.get();
}

int32_t ScreenStream::addStreamOutput(OutputHandler handler, DispatchQueue* queue)
{
    NResult fault = Faults::check("screen.addOutput");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    if (m_output || !handler || !queue)
        return kScreenStreamErrorInternal;
    m_output = std::move(handler);
    m_outputQueue = queue;
    return kScreenStreamErrorNone;
}

void ScreenStream::startCapture(Completion completion)
{
    NMutexLocker locker(m_mutex);
    NResult fault = Faults::check("screen.start");
    if (fault.failed()) {
        complete(completion, fault.m_code, "the stream failed to start");
        return;
    }
    if (!Permissions::screenRecordingAllowed()) {
        complete(completion, kScreenStreamErrorUserDeclined, "the user declined the screen-recording permission");
        return;
    }
    if (m_running || !m_output) {
        complete(completion, kScreenStreamErrorFailedToStart, m_running ? "already running" : "no stream output");
        return;
    }
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    NSmartPtr<Framebuffer> framebuffer;
    if (server)
        server->copyFramebuffer(m_display, framebuffer);
    if (!framebuffer) {
        complete(completion, kScreenStreamErrorFailedToStart, "the display is not available");
        return;
    }
    CaptureConfig config;
    config.display = m_display;
    config.outputWidth = m_configuration.width;
    config.outputHeight = m_configuration.height;
    config.pixelFormat = m_configuration.pixelFormat;
    const NRect& d = m_configuration.destinationRect;
    config.destination
        = NIntRectFromRect(NRect { std::floor(d.x), std::floor(d.y), std::ceil(d.width), std::ceil(d.height) });
    config.queueDepth = m_configuration.queueDepth;
    config.showCursor = m_configuration.showsCursor;
    OutputHandler output = m_output;
    // One frame record serves every frame (the handler runs on one serial
    // queue), so that steady capture does not allocate.
    auto frame = std::make_shared<ScreenFrame>();
    CaptureEngine::create(config, framebuffer, m_outputQueue, [output, frame](const CapturedFrame& captured) {
        frame->displayTime = captured.displayTime;
        frame->dirtyRects.clear();
        if (captured.kind == CapturedFrame::Kind::Stopped) {
            frame->status = ScreenFrameStatus::Stopped;
            frame->surface = nullptr;
            output(*frame);
            return;
        }
        frame->status = ScreenFrameStatus::Complete;
        frame->surface = captured.surface;
        for (const NIntRect& rect : *captured.dirtyRects)
            frame->dirtyRects.push_back(NRectFromIntRect(rect));
        output(*frame);
        frame->surface = nullptr;
    }, m_engine);
    if (!m_engine) {
        complete(completion, kScreenStreamErrorFailedToStart, "the configuration is not usable");
        return;
    }
    m_running = true;
    m_engine->start();
    complete(completion, kScreenStreamErrorNone, std::string());
}

void ScreenStream::stopCapture(Completion completion)
{
    NMutexLocker locker(m_mutex);
    if (!m_running) {
        complete(completion, kScreenStreamErrorAttemptToStopStreamState, "the stream is not running");
        return;
    }
    m_running = false;
    m_engine->stop();
    complete(completion, kScreenStreamErrorNone, std::string());
}

void ScreenStream::failForTesting(int32_t error, const std::string& message)
{
    StopDelegate delegate;
    {
        NMutexLocker locker(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        m_engine->stop();
        delegate = m_delegate;
    }
    if (!delegate)
        return;
    NSmartPtr<ScreenStream> protectedThis(this);
    DispatchQueue::completions()->async([protectedThis, delegate, error, message] { delegate(error, message); });
}

} // namespace vmac
