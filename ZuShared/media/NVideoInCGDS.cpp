#include "ZuShared/media/NVideoInCGDS.h"

#include <cmath>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"

#define kModule "NVideoInCGDS"

N_REGISTER_CLASS(NVideoInCGDS, NVideoIn, 1);

namespace {

// Frames the stream may have in flight. Only the newest is pulled, so a
// slow consumer drops frames instead of queueing them; a frame that finds no
// surface free is rendered as soon as one comes back.
constexpr int32_t kDisplayStreamQueueDepth = 4;
// Windows above this layer (menus, the menu bar, overlays) are not listed.
constexpr int64_t kHighestListedWindowLayer = 9;

double numberValueOf(NDictionary* dictionary, NString* key)
{
    NSmartPtr<NNumber> number;
    dictionary->numberForKey(key, number);
    return number ? number->doubleValue() : 0;
}

} // namespace

NVideoInCGDS::NVideoInCGDS()
{
    NLog(kModule, nullptr, kNLogLevelDebug, "created %p", this);
}

NVideoInCGDS::~NVideoInCGDS()
{
    NLog(kModule, nullptr, kNLogLevelDebug, "~NVideoInCGDS %p", this);
    NMutexLocker locker(m_mutex);
    tearDownLocked();
}

void NVideoInCGDS::create(NSmartPtr<NVideoInCGDS>& out)
{
    out = NMakeObject<NVideoInCGDS>();
}

void NVideoInCGDS::copyOutputTypes(NSmartPtr<NArray>& out)
{
    screenOutputTypes(out);
}

NResult NVideoInCGDS::setOutputType(NMediaType* type)
{
    NMutexLocker locker(m_mutex);
    if (!isScreenOutputType(type))
        return NResult { kNResultFail };
    m_outputType = type;
    return NResult { kNResultOK };
}

void NVideoInCGDS::copyOutputType(NSmartPtr<NMediaType>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_outputType;
}

NResult NVideoInCGDS::setState(int32_t state)
{
    NMutexLocker locker(m_mutex);
    if (state == 1 && m_state == 0) {
        NLog(kModule, nullptr, kNLogLevelDebug, "starting");
        if (!m_stream || m_stream->start() != vmac::kDisplayErrorNone) {
            NLog(kModule, nullptr, kNLogLevelDebug, "failed start");
            return NResult { kNResultFail };
        }
        m_state = 1;
        return NResult { kNResultOK };
    }
    if (state == 0 && m_state == 1 && !m_stopping) {
        NLog(kModule, nullptr, kNLogLevelDebug, "stopping %p", this);
        m_state = 0;
        m_stopping = true;
        if (!m_stream || m_stream->stop() != vmac::kDisplayErrorNone) {
            NLog(kModule, nullptr, kNLogLevelDebug, "failed stop");
            return NResult { kNResultFail };
        }
        // The stream's handler may still run until it reports that it
        // stopped; this reference keeps the source alive until then.
        m_keepAlive = this;
        NLog(kModule, nullptr, kNLogLevelDebug, "stopped");
        return NResult { kNResultOK };
    }
    return NResult { kNResultFail };
}

void NVideoInCGDS::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("DS", out);
}

NResult NVideoInCGDS::copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag)
{
    NMutexLocker locker(m_mutex);
    flag = true;
    out = nullptr;
    if (!m_surface)
        return NResult { kNResultOK };

    NSmartPtr<NSampleWindowList> windows;
    if (m_windowList)
        copyWindowList(windows);
    NSmartPtr<NSampleInfoRects> rects;
    if (m_rects && m_outputType && m_outputType->subType() == kNMediaTypeRGBA) {
        rects = NMakeObject<NSampleInfoRects>();
        if (m_update)
            changedRects(m_update->dirtyRects(), m_surface->width(), m_surface->height(), rects);
    }
    FrameFacts facts { m_outputType.get(), m_surface.get(), m_displayTime, m_arrivalTime, m_latency,
        windows.get(), rects.get() };
    buildScreenSample(facts, out);

    // The frame is consumed, whatever the sub type.
    releaseWaitingSurfaceLocked();
    m_update = nullptr;
    return NResult { kNResultOK };
}

NResult NVideoInCGDS::setParams(uint32_t displayID, uint64_t options, NIntRect, NIntRect dstRect)
{
    NMutexLocker locker(m_mutex);
    tearDownLocked();

    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    uint32_t display = chooseDisplay(kModule, nullptr, displayID);
    bool accelerated = server && server->usesAcceleration(display);
    NLog(kModule, nullptr, kNLogLevelDebug, "display %d is accelerated %d", int32_t(display), int32_t(accelerated));

    NIntRect destination = dstRect;
    int64_t outputWidth = dstRect.width;
    int64_t outputHeight = dstRect.height;
    int32_t subType = m_outputType ? m_outputType->subType() : 0;
    if (!accelerated) {
        if (subType != kNMediaTypeRGBA) {
            NLog(kModule, nullptr, kNLogLevelDebug,
                "requested pixel format %d is not supported by unaccelerated CGDS, failing", subType);
            return NResult { kNResultFail };
        }
        NSmartPtr<vmac::DisplayMode> mode;
        if (server)
            server->copyDisplayMode(display, mode);
        if (mode) {
            outputWidth = mode->pixelWidth();
            outputHeight = mode->pixelHeight();
            destination = NIntRect { 0, 0, outputWidth, outputHeight };
            NLog(kModule, nullptr, kNLogLevelDebug, "unaccelerated display does not support scaling, using original size %d:%d",
                int32_t(outputWidth), int32_t(outputHeight));
        }
    }

    vmac::DisplayStreamProperties properties;
    properties.showCursor = false;
    properties.destinationRect = NRectFromIntRect(destination);
    properties.queueDepth = kDisplayStreamQueueDepth;

    m_rects = options & kNVideoInOptionRects;
    m_windowList = options & kNVideoInOptionWindowList;
    m_latency = options & kNVideoInOptionLatency;
    vmac::DispatchQueue::create("CGDS", m_queue);
    // No thread for the frames: the capture failed, not the permission.
    if (!m_queue)
        return NResult { kNResultVideoInFailed };

    uint32_t pixelFormat = pixelFormatForSubType(subType);
    if (!pixelFormat)
        return NResult { kNResultFail };
    // The handler holds the source weakly: a source released while its
    // stream runs is gone before the stream's last call arrives.
    NSmartPtr<NWeakReference> weak;
    weakReference(weak);
    vmac::DisplayStream::create(display, outputWidth, outputHeight, pixelFormat, properties, m_queue,
        [weak](vmac::DisplayStreamFrameStatus status, uint64_t displayTime, vmac::Surface* surface,
            vmac::DisplayStreamUpdate* update) {
            NSmartPtr<NObject> held;
            weak->get(held);
            if (NVideoInCGDS* source = static_cast<NVideoInCGDS*>(held.get()))
                source->frameHandler(int32_t(status), displayTime, surface, update);
        },
        m_stream);
    if (!m_stream) {
        NLog(kModule, nullptr, kNLogLevelDebug, "display stream creation failed");
        // A size whose surfaces would pass the capture's memory budget is a
        // failed capture (the restart policy answers it), not a refusal of
        // the permission.
        if (vmac::DisplayStream::exceedsCaptureBudget(display, outputWidth, outputHeight, pixelFormat))
            return NResult { kNResultVideoInFailed };
        if (systemIsAtLeast(10, 15)) {
            NLog(kModule, nullptr, kNLogLevelDebug, "We're on Catalina, so probably those are missing permissions");
            return NResult { kNResultScreenCaptureDenied };
        }
        return NResult { kNResultFail };
    }
    NLog(kModule, nullptr, kNLogLevelDebug, "display stream creation OK");
    return NResult { kNResultOK };
}

vmac::DispatchQueue* NVideoInCGDS::queueForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_queue.get();
}

void NVideoInCGDS::frameHandler(int32_t status, uint64_t displayTime, vmac::Surface* surface,
    vmac::DisplayStreamUpdate* update)
{
    NMutexLocker locker(m_mutex);
    switch (vmac::DisplayStreamFrameStatus(status)) {
    case vmac::DisplayStreamFrameStatus::Complete: {
        // A frame still waiting is dropped; its changes live on in the
        // merged update.
        releaseWaitingSurfaceLocked();
        m_displayTime = displayTime;
        m_arrivalTime = nowMicroseconds();
        if (surface) {
            m_surface = surface;
            surface->incrementUseCount();
        }
        if (m_rects && update) {
            if (m_update) {
                NSmartPtr<vmac::DisplayStreamUpdate> merged;
                vmac::DisplayStreamUpdate::createMerged(m_update, update, merged);
                m_update = merged;
            } else {
                m_update = update;
            }
        }
        if (m_state != 1 || m_stopping)
            return;
        locker.unlock();
        notifySampleAvailable();
        return;
    }
    case vmac::DisplayStreamFrameStatus::Idle:
        NLog(kModule, nullptr, kNLogLevelDebug, "CGDS kCGDisplayStreamFrameStatusFrameIdle");
        return;
    case vmac::DisplayStreamFrameStatus::Blank:
        NLog(kModule, nullptr, kNLogLevelDebug, "CGDS kCGDisplayStreamFrameStatusFrameBlank");
        return;
    case vmac::DisplayStreamFrameStatus::Stopped: {
        NLog(kModule, nullptr, kNLogLevelDebug, "CGDS kCGDisplayStreamFrameStatusStopped %p", this);
        // The reference taken by a successful stop, let go once the mutex is
        // released (the caller holds its own reference for this call).
        NSmartPtr<NVideoInCGDS> keptAlive = std::move(m_keepAlive);
        locker.unlock();
        return;
    }
    }
    NLog(kModule, nullptr, kNLogLevelDebug, "Unknown CGDS frame status %d", status);
}

void NVideoInCGDS::releaseWaitingSurfaceLocked()
{
    if (!m_surface)
        return;
    m_surface->decrementUseCount();
    m_surface = nullptr;
}

void NVideoInCGDS::tearDownLocked()
{
    releaseWaitingSurfaceLocked();
    m_update = nullptr;
    m_stream = nullptr;
    m_queue = nullptr;
}

void NVideoInCGDS::changedRects(const std::vector<NRect>& dirtyRects, int64_t surfaceWidth, int64_t surfaceHeight,
    NSampleInfoRects* out)
{
    NGrowableArray<NIntRect>& rects = out->rects();
    for (const NRect& dirty : dirtyRects) {
        NIntRect rect { int64_t(std::floor(dirty.x)), int64_t(std::floor(dirty.y)), int64_t(std::ceil(dirty.width)),
            int64_t(std::ceil(dirty.height)) };
        if (rect.x < 0)
            rect.x = 0;
        if (rect.y < 0)
            rect.y = 0;
        if (rect.x + rect.width > surfaceWidth)
            rect.width = surfaceWidth - rect.x;
        if (rect.y + rect.height > surfaceHeight)
            rect.height = surfaceHeight - rect.y;
        // A rectangle wholly outside the surface would be left with no or a
        // negative size: nothing of it is on the frame.
        if (rect.width <= 0 || rect.height <= 0)
            continue;
        rects.append(rect);
    }
}

void NVideoInCGDS::copyWindowList(NSmartPtr<NSampleWindowList>& out)
{
    out = NMakeObject<NSampleWindowList>();
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server)
        return;
    NSmartPtr<NArray> windows;
    server->copyWindowListDictionaries(windows);
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (uint64_t i = 0; windows && i < windows->count(); ++i) {
        NDictionary* window = NCast<NDictionary>(windows->objectAtIndexNoRetain(i));
        if (!window)
            continue;
        int64_t layer = window->int64ForKey(NSTR("kCGWindowLayer"));
        if (layer > kHighestListedWindowLayer)
            continue;
        NSmartPtr<NSampleWindowInfo> info = NMakeObject<NSampleWindowInfo>();
        info->windowNumber = uint32_t(window->intForKey(NSTR("kCGWindowNumber")));
        info->storeTypeFlag = window->boolForKey(NSTR("kCGWindowStoreType")) ? 1 : 0;
        info->layer = uint32_t(layer);
        NSmartPtr<NDictionary> bounds;
        window->getDictionary(NSTR("kCGWindowBounds"), bounds);
        if (bounds) {
            info->bounds = NRect { numberValueOf(bounds, NSTR("X")), numberValueOf(bounds, NSTR("Y")),
                numberValueOf(bounds, NSTR("Width")), numberValueOf(bounds, NSTR("Height")) };
        }
        info->ownerPID = uint32_t(window->int64ForKey(NSTR("kCGWindowOwnerPID")));
        info->memoryUsage = uint32_t(window->int64ForKey(NSTR("kCGWindowMemoryUsage")));
        window->stringForKey(NSTR("kCGWindowName"), info->name);
        list->addObject(info);
    }
    out = NMakeObject<NSampleWindowList>(list.get());
}
