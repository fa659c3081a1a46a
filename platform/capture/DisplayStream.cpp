#include "platform/capture/DisplayStream.h"

#include <cmath>

#include "ZuShared/system/NLog.h"
#include "platform/capture/CaptureEngine.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/Surface.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "platform/permissions/Permissions.h"

#define kModule "vmac.DisplayStream"

namespace vmac {

DisplayStreamUpdate::DisplayStreamUpdate() = default;

DisplayStreamUpdate::~DisplayStreamUpdate() = default;

void DisplayStreamUpdate::setDirtyRects(const std::vector<NIntRect>& rects)
{
    m_rects.clear();
    for (const NIntRect& rect : rects)
        m_rects.push_back(NRectFromIntRect(rect));
}

void DisplayStreamUpdate::createMerged(DisplayStreamUpdate* first, DisplayStreamUpdate* second,
    NSmartPtr<DisplayStreamUpdate>& out)
{
    out = NMakeObject<DisplayStreamUpdate>();
    for (DisplayStreamUpdate* update : { first, second }) {
        if (update)
            out->m_rects.insert(out->m_rects.end(), update->m_rects.begin(), update->m_rects.end());
    }
}

void DisplayStream::create(uint32_t display, int64_t outputWidth, int64_t outputHeight, uint32_t pixelFormat,
    const DisplayStreamProperties& properties, DispatchQueue* queue, FrameHandler handler,
    NSmartPtr<DisplayStream>& out)
{
    out = nullptr;
    if (!Permissions::screenRecordingAllowedOrPrompt()) {
        NLog(kModule, nullptr, kNLogLevelInfo, "display stream refused: no screen-recording permission");
        return;
    }
    if (Faults::check("display.streamCreate").failed())
        return;
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    NSmartPtr<Framebuffer> framebuffer;
    if (server)
        server->copyFramebuffer(display, framebuffer);
    if (!framebuffer || !handler || !queue)
        return;
    // A display without acceleration streams BGRA only.
    if (!server->usesAcceleration(display) && pixelFormat != kPixelFormatBGRA) {
        NLog(kModule, nullptr, kNLogLevelInfo, "display %u is not accelerated: BGRA only", display);
        return;
    }

    CaptureConfig config;
    config.display = display;
    config.outputWidth = outputWidth;
    config.outputHeight = outputHeight;
    config.pixelFormat = pixelFormat;
    const NRect& d = properties.destinationRect;
    config.destination = NIntRectFromRect(NRect { std::floor(d.x), std::floor(d.y), std::ceil(d.width),
        std::ceil(d.height) });
    config.queueDepth = properties.queueDepth;
    config.showCursor = properties.showCursor;

    NSmartPtr<DisplayStream> stream(new DisplayStream);
    auto updates = std::make_shared<Updates>();
    updates->update = NMakeObject<DisplayStreamUpdate>();
    CaptureEngine::create(config, framebuffer, queue, [updates, handler](const CapturedFrame& frame) {
        if (frame.kind == CapturedFrame::Kind::Stopped) {
            handler(DisplayStreamFrameStatus::Stopped, frame.displayTime, nullptr, nullptr);
            return;
        }
        // One update object serves frame after frame unless a handler kept it.
        NSmartPtr<DisplayStreamUpdate> update;
        {
            NMutexLocker locker(updates->mutex);
            if (!updates->update->isUniquelyReferenced())
                updates->update = NMakeObject<DisplayStreamUpdate>();
            update = updates->update;
        }
        update->setDirtyRects(*frame.dirtyRects);
        handler(DisplayStreamFrameStatus::Complete, frame.displayTime, frame.surface, update);
    }, stream->m_engine);
    if (!stream->m_engine)
        return;
    out = stream;
}

bool DisplayStream::exceedsCaptureBudget(uint32_t display, int64_t outputWidth, int64_t outputHeight,
    uint32_t pixelFormat)
{
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    NSmartPtr<Framebuffer> framebuffer;
    if (server)
        server->copyFramebuffer(display, framebuffer);
    return framebuffer && !CaptureEngine::fitsBudget(outputWidth, outputHeight, pixelFormat, framebuffer);
}

DisplayStream::~DisplayStream()
{
    // A stream that goes while running stops delivering at once.
    if (m_engine)
        m_engine->stop();
}

int32_t DisplayStream::start()
{
    NMutexLocker locker(m_mutex);
    if (m_started || Faults::check("display.streamStart").failed())
        return kDisplayErrorFailure;
    m_started = true;
    m_engine->start();
    return kDisplayErrorNone;
}

int32_t DisplayStream::stop()
{
    NMutexLocker locker(m_mutex);
    if (!m_started || m_stopped || Faults::check("display.streamStop").failed())
        return kDisplayErrorFailure;
    m_stopped = true;
    m_engine->stop();
    return kDisplayErrorNone;
}

} // namespace vmac
