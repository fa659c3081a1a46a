#include "platform/capture/CaptureEngine.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/system/NLog.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/PixelConversion.h"
#include "platform/capture/Surface.h"
#include "platform/display/DirtyRects.h"
#include "platform/machine/Machine.h"

#define kModule "vmac.Capture"

namespace vmac {

namespace {

// Frames whose changes are remembered for bringing an older surface up to
// date; a surface older than that is drawn whole.
constexpr size_t kHistoryFrames = 16;
// A frame that changed more places than this reports their bounding box.
constexpr size_t kMostDirtyRects = 32;
constexpr size_t kLargestQueueDepth = 8;

NIntRect evenWidened(NIntRect rect, int64_t width, int64_t height)
{
    int64_t x0 = rect.x & ~int64_t(1);
    int64_t y0 = rect.y & ~int64_t(1);
    int64_t x1 = std::min((rect.x + rect.width + 1) & ~int64_t(1), width);
    int64_t y1 = std::min((rect.y + rect.height + 1) & ~int64_t(1), height);
    return NIntRectWithCorners(x0, y0, x1, y1);
}

} // namespace

void CaptureEngine::create(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue,
    FrameHandler handler, NSmartPtr<CaptureEngine>& out)
{
    out = nullptr;
    if (!framebuffer || !handler || !Surface::isKnownFormat(config.pixelFormat))
        return;
    if (config.outputWidth <= 0 || config.outputHeight <= 0 || config.outputWidth > Framebuffer::kLargestSide
        || config.outputHeight > Framebuffer::kLargestSide)
        return;
    out = NSmartPtr<CaptureEngine>(new CaptureEngine(config, framebuffer, queue, std::move(handler)));
}

CaptureEngine::CaptureEngine(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue,
    FrameHandler handler)
    : m_config(config)
    , m_framebuffer(framebuffer)
    , m_queue(queue)
    , m_handler(std::move(handler))
{
    NIntRect output { 0, 0, config.outputWidth, config.outputHeight };
    m_destination = NIntRectIntersection(config.destination, output);
    if (m_destination.width <= 0 || m_destination.height <= 0)
        m_destination = output;
    size_t depth = std::clamp<size_t>(size_t(std::max(config.queueDepth, 1)), 1, kLargestQueueDepth);
    m_pool = NMakeObject<SurfacePool>(config.outputWidth, config.outputHeight, config.pixelFormat, depth);
    m_stagingBytesPerRow = config.outputWidth * 4;
    // Opaque black where the display does not reach.
    m_staging.resize(size_t(m_stagingBytesPerRow * config.outputHeight));
    for (size_t i = 3; i < m_staging.size(); i += 4)
        m_staging[i] = 0xFF;
    m_history.resize(kHistoryFrames);
    for (History& entry : m_history)
        entry.rects.reserve(kMostDirtyRects + 1);
    m_pending.reserve(kMostDirtyRects + 1);
    m_work.reserve(kMostDirtyRects + 1);
    m_redraw.reserve(kMostDirtyRects + 1);
}

CaptureEngine::~CaptureEngine()
{
    if (m_observing)
        m_framebuffer->removeObserver(this);
}

void CaptureEngine::start()
{
    {
        NMutexLocker locker(m_mutex);
        if (m_running)
            return;
        m_running = true;
        m_pending.assign(1, NIntRect { 0, 0, m_config.outputWidth, m_config.outputHeight });
        m_wholeBefore = m_frame + 1;
        m_observing = true;
    }
    // Outside our lock: the framebuffer calls us with its own lock held.
    m_framebuffer->addObserver(this);
    NMutexLocker locker(m_mutex);
    scheduleLocked();
}

void CaptureEngine::stop()
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        m_observing = false;
    }
    m_framebuffer->removeObserver(this);
    auto deliverStop = [this] {
        CapturedFrame stopped;
        stopped.kind = CapturedFrame::Kind::Stopped;
        stopped.displayTime = displayTimeNow();
        m_handler(stopped);
    };
    if (!m_queue) {
        deliverStop();
        return;
    }
    retain();
    m_queue->async([this, deliverStop] {
        deliverStop();
        release();
    });
}

bool CaptureEngine::isRunning()
{
    NMutexLocker locker(m_mutex);
    return m_running;
}

uint64_t CaptureEngine::deliveredFrames()
{
    NMutexLocker locker(m_mutex);
    return m_delivered;
}

uint64_t CaptureEngine::droppedFrames()
{
    NMutexLocker locker(m_mutex);
    return m_dropped;
}

uint64_t CaptureEngine::displayTimeNow()
{
    return uint64_t(Machine::now() * 1e9);
}

void CaptureEngine::addPendingLocked(NIntRect rect)
{
    addDirtyRect(m_pending, NIntRectIntersection(rect, m_destination), kMostDirtyRects);
}

void CaptureEngine::scheduleLocked()
{
    // Without a queue the owner calls renderPending itself.
    if (!m_queue || !m_running || m_scheduled || m_pending.empty())
        return;
    // The framebuffer may report a change while our last reference is
    // going (our destructor waits for its lock): such an engine stays dead.
    if (!retainUnlessReleased())
        return;
    m_scheduled = true;
    m_queue->async([this] {
        renderPending();
        release();
    });
}

void CaptureEngine::framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects)
{
    NMutexLocker locker(m_mutex);
    if (!m_running)
        return;
    int64_t width = framebuffer->width();
    int64_t height = framebuffer->height();
    for (const NIntRect& rect : rects)
        addPendingLocked(mapSourceRectToDestination(rect, width, height, m_destination));
    scheduleLocked();
}

void CaptureEngine::framebufferResized(Framebuffer* framebuffer)
{
    NMutexLocker locker(m_mutex);
    if (!m_running)
        return;
    m_pending.assign(1, NIntRect { 0, 0, m_config.outputWidth, m_config.outputHeight });
    m_wholeBefore = m_frame + 1;
    scheduleLocked();
}

bool CaptureEngine::rectsSinceLocked(uint64_t frame, std::vector<NIntRect>& out)
{
    out.clear();
    if (frame == 0 || frame < m_wholeBefore || frame + kHistoryFrames <= m_frame)
        return false;
    for (uint64_t f = frame + 1; f <= m_frame; ++f) {
        const History& entry = m_history[f % kHistoryFrames];
        for (const NIntRect& rect : entry.rects)
            addDirtyRect(out, rect, kMostDirtyRects);
    }
    return true;
}

void CaptureEngine::renderPending()
{
    NSmartPtr<Surface> surface;
    bool whole;
    uint64_t frame;
    {
        NMutexLocker locker(m_mutex);
        m_scheduled = false;
        if (!m_running || m_pending.empty())
            return;
        m_pool->acquire(surface);
        if (!surface) {
            // Every surface is held: this frame is dropped, and what it
            // changed stays pending for the next.
            ++m_dropped;
            NLog(kModule, this, kNLogLevelDebug, "every surface in use: frame dropped");
            return;
        }
        m_work.swap(m_pending);
        m_pending.clear();
        frame = ++m_frame;
        History& entry = m_history[frame % kHistoryFrames];
        entry.frame = frame;
        entry.rects.assign(m_work.begin(), m_work.end());
        // The frame's own changes are in the history already.
        whole = !rectsSinceLocked(surface->contentFrame(), m_redraw);
        surface->incrementUseCount();
    }
    drawRects(surface, m_redraw, whole);
    surface->setContentFrame(frame);

    CapturedFrame captured;
    captured.displayTime = displayTimeNow();
    captured.surface = surface.get();
    captured.dirtyRects = &m_work;
    m_handler(captured);
    surface->decrementUseCount();
    NMutexLocker locker(m_mutex);
    ++m_delivered;
}

void CaptureEngine::drawRects(Surface* surface, const std::vector<NIntRect>& rects, bool whole)
{
    NIntRect output { 0, 0, m_config.outputWidth, m_config.outputHeight };
    NMutexLocker locker(m_framebuffer->lockForReading());
    int64_t sourceWidth = m_framebuffer->width();
    int64_t sourceHeight = m_framebuffer->height();
    const uint8_t* pixels = m_framebuffer->pixels();
    int64_t sourceBytesPerRow = m_framebuffer->bytesPerRow();
    bool identity = m_destination.x == 0 && m_destination.y == 0 && m_destination.width == sourceWidth
        && m_destination.height == sourceHeight && output.width == sourceWidth && output.height == sourceHeight;
    bool planar = surface->pixelFormat() != kPixelFormatBGRA;

    auto drawOne = [&](NIntRect rect) {
        rect = NIntRectIntersection(planar ? evenWidened(rect, output.width, output.height) : rect, output);
        if (rect.width <= 0 || rect.height <= 0)
            return;
        const uint8_t* from = pixels;
        int64_t fromBytesPerRow = sourceBytesPerRow;
        if (!identity) {
            scaleBGRABilinear(pixels, sourceBytesPerRow, sourceWidth, sourceHeight, m_staging.data(),
                m_stagingBytesPerRow, m_destination, rect);
            from = m_staging.data();
            fromBytesPerRow = m_stagingBytesPerRow;
        }
        if (!planar) {
            uint8_t* to = surface->baseAddressOfPlane(0);
            int64_t toBytesPerRow = surface->bytesPerRowOfPlane(0);
            for (int64_t y = rect.y; y < rect.y + rect.height; ++y)
                memcpy(to + y * toBytesPerRow + rect.x * 4, from + y * fromBytesPerRow + rect.x * 4,
                    size_t(rect.width * 4));
            return;
        }
        NV12Planes planes { surface->baseAddressOfPlane(0), surface->bytesPerRowOfPlane(0),
            surface->baseAddressOfPlane(1), surface->bytesPerRowOfPlane(1) };
        convertBGRAToNV12(from, fromBytesPerRow, output.width, output.height, rect,
            surface->pixelFormat() == kPixelFormat420FullRange, planes);
    };
    if (whole) {
        drawOne(output);
        return;
    }
    for (const NIntRect& rect : rects)
        drawOne(rect);
}

} // namespace vmac
