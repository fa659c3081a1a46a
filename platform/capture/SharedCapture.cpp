#include "platform/capture/SharedCapture.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "ZuShared/object/NWeakReference.h"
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
constexpr size_t kSharedHistoryFrames = 16;
// A frame that changed more places than this reports their bounding box.
constexpr size_t kSharedMostDirtyRects = 32;
constexpr size_t kSharedLargestQueueDepth = 8;
// Surfaces no frame has used for this many frames (a second at 60 Hz) go,
// however few are left. While frames come, a surface the readers' pace
// needs is drawn into again well within that (a free one is taken before a
// new one is made); one that only a slow moment needed goes soon after
// instead of staying as a spare: a viewer's acknowledgements that come late,
// or a screen encoder's first 1080p frame (a quarter of a second), put three
// surfaces in flight (the one encoded, the newest waiting, the next drawn)
// where two do otherwise.
constexpr uint64_t kSharedIdleFrames = 60;

// The surfaces every engine may hold at once.
size_t sharedQueueDepth(const CaptureConfig& config)
{
    return std::clamp<size_t>(size_t(std::max(config.queueDepth, 1)), 1, kSharedLargestQueueDepth);
}

NIntRect sharedEvenWidened(NIntRect rect, int64_t width, int64_t height)
{
    int64_t x0 = rect.x & ~int64_t(1);
    int64_t y0 = rect.y & ~int64_t(1);
    int64_t x1 = std::min((rect.x + rect.width + 1) & ~int64_t(1), width);
    int64_t y1 = std::min((rect.y + rect.height + 1) & ~int64_t(1), height);
    return NIntRectWithCorners(x0, y0, x1, y1);
}

bool sharedSameConfig(const CaptureConfig& a, const CaptureConfig& b)
{
    return a.display == b.display && a.outputWidth == b.outputWidth && a.outputHeight == b.outputHeight
        && a.pixelFormat == b.pixelFormat && a.destination.x == b.destination.x && a.destination.y == b.destination.y
        && a.destination.width == b.destination.width && a.destination.height == b.destination.height
        && a.queueDepth == b.queueDepth && a.showCursor == b.showCursor;
}

// The shareable captures that exist, not retained: a capture takes itself
// out when it goes.
std::mutex gSharedCapturesMutex;
std::vector<SharedCapture*>& sharedCaptures()
{
    static std::vector<SharedCapture*>* captures = new std::vector<SharedCapture*>();
    return *captures;
}

} // namespace

void SharedCapture::obtain(const CaptureConfig& config, Framebuffer* framebuffer, bool shareable,
    NSmartPtr<SharedCapture>& out)
{
    out = nullptr;
    if (!framebuffer || !Surface::isKnownFormat(config.pixelFormat))
        return;
    if (config.outputWidth <= 0 || config.outputHeight <= 0 || config.outputWidth > Framebuffer::kLargestSide
        || config.outputHeight > Framebuffer::kLargestSide)
        return;
    std::string why;
    if (!CaptureEngine::fitsBudget(config.outputWidth, config.outputHeight, config.pixelFormat, framebuffer, &why)) {
        NLog(kModule, nullptr, kNLogLevelWarn, "a capture of display %u at %lldx%lld refused: %s", config.display,
            (long long)config.outputWidth, (long long)config.outputHeight, why.c_str());
        return;
    }
    if (!shareable) {
        out = NSmartPtr<SharedCapture>(new SharedCapture(config, framebuffer, false));
        return;
    }
    std::lock_guard<std::mutex> lock(gSharedCapturesMutex);
    for (SharedCapture* capture : sharedCaptures()) {
        // One on its way out (its count already at zero) is not reused.
        if (capture->m_framebuffer.get() == framebuffer && sharedSameConfig(capture->m_config, config)
            && capture->retainUnlessReleased()) {
            out = NSmartPtr<SharedCapture>::adopt(capture);
            return;
        }
    }
    out = NSmartPtr<SharedCapture>(new SharedCapture(config, framebuffer, true));
    sharedCaptures().push_back(out.get());
}

SharedCapture::SharedCapture(const CaptureConfig& config, Framebuffer* framebuffer, bool shareable)
    : m_config(config)
    , m_framebuffer(framebuffer)
    , m_shareable(shareable)
{
    NIntRect output { 0, 0, config.outputWidth, config.outputHeight };
    m_destination = NIntRectIntersection(config.destination, output);
    if (m_destination.width <= 0 || m_destination.height <= 0)
        m_destination = output;
    m_pool = NMakeObject<SurfacePool>(
        config.outputWidth, config.outputHeight, config.pixelFormat, sharedQueueDepth(config));
    m_history.resize(kSharedHistoryFrames);
    for (History& entry : m_history)
        entry.rects.reserve(kSharedMostDirtyRects + 1);
    m_pending.reserve(kSharedMostDirtyRects + 1);
    m_work.reserve(kSharedMostDirtyRects + 1);
    m_redraw.reserve(kSharedMostDirtyRects + 1);
    m_whole.assign(1, NIntRect { 0, 0, config.outputWidth, config.outputHeight });
    // A surface may outlive its capture: the pool's handler holds the
    // capture weakly.
    NSmartPtr<NWeakReference> weak;
    weakReference(weak);
    m_pool->setUnusedHandler([weak] {
        NSmartPtr<NObject> held;
        weak->get(held);
        if (SharedCapture* capture = static_cast<SharedCapture*>(held.get()))
            capture->surfaceCameBack();
    });
}

SharedCapture::~SharedCapture()
{
    if (m_shareable) {
        std::lock_guard<std::mutex> lock(gSharedCapturesMutex);
        std::vector<SharedCapture*>& captures = sharedCaptures();
        captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
    }
    if (m_observing)
        m_framebuffer->removeObserver(this);
}

void SharedCapture::surfaceCameBack()
{
    NMutexLocker locker(m_mutex);
    // A surface a reader kept after the last engine left goes now.
    if (m_subscribers.empty()) {
        m_pool->setCapacity(0);
        return;
    }
    if (!m_waitingForSurface)
        return;
    m_waitingForSurface = false;
    scheduleLocked();
}

uint64_t SharedCapture::droppedFrames()
{
    NMutexLocker locker(m_mutex);
    return m_dropped;
}

void SharedCapture::updateCapacityLocked()
{
    if (m_subscribers.empty()) {
        // Nobody watches: the surfaces go as soon as no reader holds them
        // (those still read go when they come back), and the scaling copy
        // with them unless a frame is being drawn from it (then when that
        // frame is done). An engine that joins again gets a whole frame on
        // new ones.
        m_pool->setCapacity(0);
        if (!m_rendering)
            releaseStagingLocked();
        return;
    }
    // Each engine beyond the first may hold one more surface (the frame its
    // reader still works on) without starving the others of room.
    m_pool->setCapacity(sharedQueueDepth(m_config) + m_subscribers.size() - 1);
}

void SharedCapture::releaseStagingLocked()
{
    std::vector<uint8_t>().swap(m_staging);
}

void SharedCapture::subscribe(CaptureEngine* engine)
{
    std::lock_guard<std::mutex> observing(m_observingMutex);
    bool observe = false;
    {
        NMutexLocker locker(m_mutex);
        for (const Subscriber& subscriber : m_subscribers) {
            if (subscriber.engine.get() == engine)
                return;
        }
        bool first = m_subscribers.empty();
        m_subscribers.push_back(Subscriber { engine, true });
        updateCapacityLocked();
        if (first) {
            // Nobody watched: the surfaces' contents are of no use.
            m_pending.clear();
            m_wholeBefore = m_frame + 1;
            observe = !m_observing;
            m_observing = true;
        }
    }
    // Outside our lock: the framebuffer calls us with its own lock held.
    if (observe)
        m_framebuffer->addObserver(this);
    NMutexLocker locker(m_mutex);
    scheduleLocked();
}

void SharedCapture::unsubscribe(CaptureEngine* engine)
{
    // Let go of after the mutexes: the last reference may go with it.
    NSmartPtr<CaptureEngine> gone;
    std::lock_guard<std::mutex> observing(m_observingMutex);
    bool unobserve = false;
    {
        NMutexLocker locker(m_mutex);
        for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
            if (it->engine.get() == engine) {
                gone = std::move(it->engine);
                m_subscribers.erase(it);
                break;
            }
        }
        updateCapacityLocked();
        if (m_subscribers.empty() && m_observing) {
            m_observing = false;
            unobserve = true;
        }
    }
    if (unobserve)
        m_framebuffer->removeObserver(this);
}

void SharedCapture::addPendingLocked(NIntRect rect)
{
    addDirtyRect(m_pending, NIntRectIntersection(rect, m_destination), kSharedMostDirtyRects);
}

bool SharedCapture::wantsFrameLocked() const
{
    if (!m_pending.empty())
        return true;
    for (const Subscriber& subscriber : m_subscribers) {
        if (subscriber.needsWhole)
            return true;
    }
    return false;
}

void SharedCapture::scheduleLocked()
{
    if (m_subscribers.empty() || m_scheduled || m_rendering || !wantsFrameLocked())
        return;
    // Frames are rendered on the first engine's queue; without one the
    // owner renders them.
    DispatchQueue* queue = m_subscribers.front().engine->queue();
    if (!queue)
        return;
    // The framebuffer may report a change while our last reference is going
    // (our destructor waits for its lock): such a capture stays dead.
    if (!retainUnlessReleased())
        return;
    m_scheduled = true;
    queue->async([this] {
        renderPending();
        release();
    });
}

void SharedCapture::framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects)
{
    NMutexLocker locker(m_mutex);
    if (m_subscribers.empty())
        return;
    int64_t width = framebuffer->width();
    int64_t height = framebuffer->height();
    for (const NIntRect& rect : rects)
        addPendingLocked(mapSourceRectToDestination(rect, width, height, m_destination));
    scheduleLocked();
}

void SharedCapture::framebufferResized(Framebuffer* framebuffer)
{
    NMutexLocker locker(m_mutex);
    if (m_subscribers.empty())
        return;
    m_pending.assign(1, NIntRect { 0, 0, m_config.outputWidth, m_config.outputHeight });
    m_wholeBefore = m_frame + 1;
    scheduleLocked();
}

bool SharedCapture::rectsSinceLocked(uint64_t frame, std::vector<NIntRect>& out)
{
    out.clear();
    if (frame == 0 || frame < m_wholeBefore || frame + kSharedHistoryFrames <= m_frame)
        return false;
    for (uint64_t f = frame + 1; f <= m_frame; ++f) {
        const History& entry = m_history[f % kSharedHistoryFrames];
        for (const NIntRect& rect : entry.rects)
            addDirtyRect(out, rect, kSharedMostDirtyRects);
    }
    return true;
}

void SharedCapture::renderPending()
{
    NSmartPtr<Surface> surface;
    bool whole;
    uint64_t frame;
    {
        NMutexLocker locker(m_mutex);
        m_scheduled = false;
        if (m_rendering || m_subscribers.empty() || !wantsFrameLocked())
            return;
        m_pool->acquire(surface);
        if (!surface) {
            // Every surface is held: this frame is dropped, and what it
            // changed stays pending until a surface comes back.
            ++m_dropped;
            m_waitingForSurface = true;
            NLog(kModule, this, kNLogLevelDebug, "every surface in use: frame dropped");
            return;
        }
        m_work.swap(m_pending);
        m_pending.clear();
        frame = ++m_frame;
        History& entry = m_history[frame % kSharedHistoryFrames];
        entry.rects.assign(m_work.begin(), m_work.end());
        // The frame's own changes are in the history already.
        whole = !rectsSinceLocked(surface->contentFrame(), m_redraw);
        surface->incrementUseCount();
        // Who gets this frame: everybody when something changed, else only
        // the engines that joined since the last one.
        // Only the renderer touches this list (one at a time).
        m_delivering.clear();
        m_delivering.reserve(m_subscribers.size());
        for (Subscriber& subscriber : m_subscribers) {
            if (!subscriber.needsWhole && m_work.empty())
                continue;
            m_delivering.push_back(subscriber);
            subscriber.needsWhole = false;
        }
        m_rendering = true;
    }
    drawRects(surface, m_redraw, whole);
    surface->setContentFrame(frame);

    CapturedFrame captured;
    captured.displayTime = uint64_t(Machine::now() * 1e9);
    captured.surface = surface.get();
    for (const Subscriber& subscriber : m_delivering) {
        const NSmartPtr<CaptureEngine>& engine = subscriber.engine;
        const std::vector<NIntRect>* rects = subscriber.needsWhole ? &m_whole : &m_work;
        DispatchQueue* queue = engine->queue();
        if (!queue || queue->isCurrent()) {
            captured.dirtyRects = rects;
            engine->deliver(captured);
            continue;
        }
        // Another engine's queue: the frame is that engine's to take there,
        // with its own copy of the rectangles; the surface stays in use
        // until its handler returns.
        surface->incrementUseCount();
        NSmartPtr<Surface> held = surface;
        uint64_t displayTime = captured.displayTime;
        queue->async([engine, held, displayTime, copy = *rects] {
            CapturedFrame later;
            later.displayTime = displayTime;
            later.surface = held.get();
            later.dirtyRects = &copy;
            engine->deliver(later);
            held->decrementUseCount();
        });
    }
    surface->decrementUseCount();
    if (frame > kSharedIdleFrames)
        m_pool->releaseUnusedOlderThan(frame - kSharedIdleFrames);
    // An engine whose last reference goes here stops, which takes the mutex.
    m_delivering.clear();
    NMutexLocker locker(m_mutex);
    m_rendering = false;
    // Every engine left while this frame was drawn.
    if (m_subscribers.empty())
        releaseStagingLocked();
    // Changes that came while this frame was drawn are due next.
    scheduleLocked();
}

void SharedCapture::drawRects(Surface* surface, const std::vector<NIntRect>& rects, bool whole)
{
    NIntRect output { 0, 0, m_config.outputWidth, m_config.outputHeight };
    NMutexLocker locker(m_framebuffer->lockForReading());
    int64_t sourceWidth = m_framebuffer->width();
    int64_t sourceHeight = m_framebuffer->height();
    const uint8_t* pixels = m_framebuffer->pixels();
    // A frame left to draw after the last engine stopped watching a real
    // desktop's display, whose pixels are gone: nobody takes it.
    if (!pixels)
        return;
    int64_t sourceBytesPerRow = m_framebuffer->bytesPerRow();
    bool identity = m_destination.x == 0 && m_destination.y == 0 && m_destination.width == sourceWidth
        && m_destination.height == sourceHeight && output.width == sourceWidth && output.height == sourceHeight;
    bool planar = surface->pixelFormat() != kPixelFormatBGRA;
    if (!identity && m_staging.empty()) {
        // Opaque black where the display does not reach.
        m_stagingBytesPerRow = m_config.outputWidth * 4;
        m_staging.resize(size_t(m_stagingBytesPerRow * m_config.outputHeight));
        for (size_t i = 3; i < m_staging.size(); i += 4)
            m_staging[i] = 0xFF;
    }

    auto drawOne = [&](NIntRect rect) {
        rect = NIntRectIntersection(planar ? sharedEvenWidened(rect, output.width, output.height) : rect, output);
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
