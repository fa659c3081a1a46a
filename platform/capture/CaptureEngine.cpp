#include "platform/capture/CaptureEngine.h"

#include <algorithm>

#include "platform/capture/DispatchQueue.h"
#include "platform/capture/SharedCapture.h"
#include "platform/capture/Surface.h"
#include "platform/machine/Machine.h"

#define kModule "vmac.Capture"

namespace vmac {

bool CaptureEngine::fitsBudget(int64_t outputWidth, int64_t outputHeight, uint32_t pixelFormat,
    Framebuffer* framebuffer, std::string* why)
{
    uint64_t bytes = Surface::bytesFor(outputWidth, outputHeight, pixelFormat);
    if (bytes == 0) {
        if (why)
            *why = "no surface of that size and format";
        return false;
    }
    if (bytes > kLargestSurfaceBytes) {
        if (why)
            *why = std::to_string(bytes >> 20) + " MiB a surface, more than "
                + std::to_string(kLargestSurfaceBytes >> 20) + " MiB";
        return false;
    }
    int64_t displayPixels = framebuffer ? framebuffer->width() * framebuffer->height() : 0;
    int64_t largest = std::max(displayPixels * kLargestScale, kLargestFloorPixels);
    if (outputWidth * outputHeight > largest) {
        if (why)
            *why = "more than " + std::to_string(kLargestScale) + " times the display's "
                + std::to_string(displayPixels) + " pixels";
        return false;
    }
    return true;
}

void CaptureEngine::create(const CaptureConfig& config, Framebuffer* framebuffer, DispatchQueue* queue,
    FrameHandler handler, NSmartPtr<CaptureEngine>& out)
{
    out = nullptr;
    if (!handler)
        return;
    NSmartPtr<SharedCapture> shared;
    SharedCapture::obtain(config, framebuffer, queue != nullptr, shared);
    if (!shared)
        return;
    out = NSmartPtr<CaptureEngine>(new CaptureEngine(queue, std::move(handler), shared.get()));
}

CaptureEngine::CaptureEngine(DispatchQueue* queue, FrameHandler handler, SharedCapture* shared)
    : m_queue(queue)
    , m_handler(std::move(handler))
    , m_shared(shared)
{
}

// A running engine is held by its shared capture, so the last reference
// goes only after stop().
CaptureEngine::~CaptureEngine() = default;

const CaptureConfig& CaptureEngine::config() const
{
    return m_shared->config();
}

NIntRect CaptureEngine::destination() const
{
    return m_shared->destination();
}

SurfacePool* CaptureEngine::pool() const
{
    return m_shared->pool();
}

void CaptureEngine::start()
{
    {
        NMutexLocker locker(m_mutex);
        if (m_running)
            return;
        m_running = true;
    }
    m_shared->subscribe(this);
}

void CaptureEngine::stop()
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_running)
            return;
        m_running = false;
    }
    m_shared->unsubscribe(this);
    // Frames already on their way to the queue find the engine stopped and
    // go no further: Stopped is the handler's last event.
    NSmartPtr<CaptureEngine> protectedThis(this);
    auto deliverStop = [protectedThis] {
        CapturedFrame stopped;
        stopped.kind = CapturedFrame::Kind::Stopped;
        stopped.displayTime = uint64_t(Machine::now() * 1e9);
        protectedThis->m_handler(stopped);
    };
    if (!m_queue) {
        deliverStop();
        return;
    }
    m_queue->async(deliverStop);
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
    return m_shared->droppedFrames();
}

void CaptureEngine::renderPending()
{
    m_shared->renderPending();
}

void CaptureEngine::framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects)
{
    m_shared->framebufferChanged(framebuffer, rects);
}

void CaptureEngine::deliver(const CapturedFrame& frame)
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_running)
            return;
    }
    m_handler(frame);
    NMutexLocker locker(m_mutex);
    ++m_delivered;
}

} // namespace vmac
