#include "ZuShared/mac/NMouseEventsHandlerMac.h"

#include "ZuShared/mac/NMouseEventsMonitorMac.h"
#include "ZuShared/mac/NSystemEventInjectionMac.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/display/CursorServer.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/events/EventTap.h"

#define kModule "MouseEvtsHandler"

N_REGISTER_CLASS_NAME(NMouseEventsHandlerMac);

namespace {

// The cursor is read in BGRA, four bytes a pixel.
constexpr int64_t kCursorBytesPerPixel = 4;

} // namespace

NMouseEventsHandlerMac::NMouseEventsHandlerMac()
    : m_monitors(NGrowableArray<NMouseEventsMonitorMac*>::make(NGrowableArray<NMouseEventsMonitorMac*>::kGrowable))
{
}

NMouseEventsHandlerMac::~NMouseEventsHandlerMac()
{
    NLog(kModule, this, kNLogLevelDebug, "dtor");
    // The tap holds a reference to this handler while installed, so nothing
    // is installed here unless the handler was never installed for good.
    NSmartPtr<vmac::EventTap> tap;
    {
        NMutexLocker locker(m_mutex);
        tap = std::move(m_source);
        m_installed = false;
    }
    if (tap) {
        tap->removeFromMainRunLoop();
        tap->invalidate();
    }
    m_monitors.freeStorage();
}

void NMouseEventsHandlerMac::shared(NSmartPtr<NMouseEventsHandlerMac>& out)
{
    NClassFactory::sharedInstanceOf<NMouseEventsHandlerMac>(out);
}

void NMouseEventsHandlerMac::addMonitor(NMouseEventsMonitorMac* monitor)
{
    if (!monitor)
        return;
    NMutexLocker locker(m_mutex);
    if (!m_installed)
        (void)installEventTap();
    m_monitors.append(monitor);
}

void NMouseEventsHandlerMac::removeMonitor(NMouseEventsMonitorMac* monitor)
{
    NSmartPtr<vmac::EventTap> tap;
    {
        NMutexLocker locker(m_mutex);
        for (uint64_t i = 0; i < m_monitors.count; ++i) {
            if (m_monitors.items[i] != monitor)
                continue;
            m_monitors.removeAt(i);
            break;
        }
        if (m_monitors.count == 0)
            tap = detachEventTap();
    }
    finishTapRemoval(std::move(tap));
}

void NMouseEventsHandlerMac::cancel()
{
    NSmartPtr<vmac::EventTap> tap;
    {
        NMutexLocker locker(m_mutex);
        tap = detachEventTap();
    }
    finishTapRemoval(std::move(tap));
}

bool NMouseEventsHandlerMac::isInstalled()
{
    NMutexLocker locker(m_mutex);
    return m_installed;
}

uint64_t NMouseEventsHandlerMac::monitorCount()
{
    NMutexLocker locker(m_mutex);
    return m_monitors.count;
}

int32_t NMouseEventsHandlerMac::cursorSeed()
{
    NMutexLocker locker(m_mutex);
    return m_cursorSeed;
}

NResult NMouseEventsHandlerMac::installEventTap()
{
    if (m_installed)
        return NResult {};
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    NSmartPtr<vmac::EventTap> tap;
    if (events) {
        events->createTap(vmac::EventTapLocation::Session, vmac::EventTapPlacement::HeadInsert,
            vmac::EventTapOptions::ListenOnly, vmac::eventMaskBit(vmac::kEventMouseMoved),
            &NMouseEventsHandlerMac::tapCallback, this, tap);
    }
    if (!tap) {
        NLog(kModule, this, kNLogLevelInfo, "addEventTap: CGEventTapCreate() returns NULL.");
        return NResult { kNResultFail };
    }
    if (!NMainRunLoop::shared()) {
        NLog(kModule, this, kNLogLevelInfo, "addEventTap: CFRunLoopGetCurrent() returns NULL.");
        tap->invalidate();
        return NResult { kNResultFail };
    }
    if (tap->addToMainRunLoop().failed()) {
        NLog(kModule, this, kNLogLevelInfo, "addEventTap: CFMachPortCreateRunLoopSource() returns NULL.");
        tap->invalidate();
        return NResult { kNResultFail };
    }
    m_installed = true;
    // The tap's reference: the handler lives as long as its tap.
    retain();
    m_source = tap;
    return NResult {};
}

NSmartPtr<vmac::EventTap> NMouseEventsHandlerMac::detachEventTap()
{
    if (!m_installed)
        return nullptr;
    NLog(kModule, this, kNLogLevelDebug, "cleaning up");
    m_installed = false;
    return std::move(m_source);
}

void NMouseEventsHandlerMac::finishTapRemoval(NSmartPtr<vmac::EventTap> tap)
{
    if (!tap)
        return;
    // Once these return no callback of the tap runs or will run.
    tap->removeFromMainRunLoop();
    tap->invalidate();
    tap = nullptr;
    // The tap's reference, taken at installation; it may be the last one.
    release();
}

vmac::Event* NMouseEventsHandlerMac::tapCallback(vmac::EventTap* tap, int32_t type, vmac::Event* event,
    void* userInfo)
{
    NMouseEventsHandlerMac* self = static_cast<NMouseEventsHandlerMac*>(userInfo);
    if (!self->retainUnlessReleased())
        return nullptr;
    NSmartPtr<NMouseEventsHandlerMac> protectedThis = NSmartPtr<NMouseEventsHandlerMac>::adopt(self);
    self->handleTapEvent(tap, type, event);
    // The tap only listens: it hands back no event.
    return nullptr;
}

void NMouseEventsHandlerMac::handleTapEvent(vmac::EventTap* tap, int32_t type, vmac::Event* event)
{
    switch (type) {
    case vmac::kEventTapDisabledByTimeout:
    case vmac::kEventTapDisabledByUserInput:
        NLog(kModule, this, kNLogLevelDebug,
            type == vmac::kEventTapDisabledByTimeout ? "kCGEventTapDisabledByTimeout"
                                                     : "kCGEventTapDisabledByUserInput");
        // A tap the system switched off stays off; without this the monitors
        // would never hear of the pointer again.
        if (tap)
            tap->enable(true);
        return;
    case vmac::kEventMouseMoved:
        break;
    default:
        NLog(kModule, this, kNLogLevelDebug, "TapCallback unknown type");
        return;
    }
    NSmartPtr<vmac::CursorServer> cursor;
    vmac::CursorServer::current(cursor);
    bool changed = false;
    if (cursor) {
        int32_t seed = cursor->currentSeed();
        NMutexLocker locker(m_mutex);
        changed = seed != m_cursorSeed;
        if (changed)
            m_cursorSeed = seed;
    }
    if (changed)
        publishCursorImage();
    publishPosition(event);
}

void NMouseEventsHandlerMac::copyLiveMonitors(std::vector<NSmartPtr<NMouseEventsMonitorMac>>& out)
{
    out.clear();
    NMutexLocker locker(m_mutex);
    out.reserve(m_monitors.count);
    for (uint64_t i = 0; i < m_monitors.count; ++i) {
        NMouseEventsMonitorMac* monitor = m_monitors.items[i];
        // A monitor whose last reference is gone is removing itself; its
        // removal waits for this mutex, so its memory is still there.
        if (monitor->retainUnlessReleased())
            out.push_back(NSmartPtr<NMouseEventsMonitorMac>::adopt(monitor));
    }
}

void NMouseEventsHandlerMac::publishCursorImage()
{
    NSmartPtr<NBitmapGeneric> image;
    NIntPoint hotSpot {};
    double scale = 1.0;
    if (copyCursorImage(image, &hotSpot, &scale).failed())
        return;
    std::vector<NSmartPtr<NMouseEventsMonitorMac>> monitors;
    copyLiveMonitors(monitors);
    for (const NSmartPtr<NMouseEventsMonitorMac>& monitor : monitors)
        monitor->deliverCursor(image.get(), hotSpot.x, hotSpot.y, scale);
}

void NMouseEventsHandlerMac::publishPosition(vmac::Event* event)
{
    if (!event)
        return;
    // The injection's own moves are the remote side's pointer, not ours.
    if (event->integerField(vmac::kEventFieldSourceUserData) == kNSystemEventInjectionMarker)
        return;
    std::vector<NSmartPtr<NMouseEventsMonitorMac>> monitors;
    copyLiveMonitors(monitors);
    for (const NSmartPtr<NMouseEventsMonitorMac>& monitor : monitors)
        monitor->deliverPosition(event->location.x, event->location.y);
}

NResult NMouseEventsHandlerMac::copyCursorImage(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale)
{
    NSmartPtr<vmac::CursorServer> cursor;
    vmac::CursorServer::current(cursor);
    if (!cursor)
        return NResult { kNResultFail };
    int32_t size = 0;
    int32_t error = cursor->globalCursorDataSize(&size);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelInfo, "c data size err %d.", int(error));
        return NResult { kNResultFail };
    }
    if (size <= 0) {
        NLog(kModule, this, kNLogLevelInfo, "c data size err %d.", int(size));
        return NResult { kNResultFail };
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    int32_t rowBytes = 0;
    NRect rect {};
    NPoint spot {};
    int32_t depth = 0;
    int32_t components = 0;
    int32_t bitsPerComponent = 0;
    error = cursor->globalCursorData(buffer.data(), &size, &rowBytes, &rect, &spot, &depth, &components,
        &bitsPerComponent);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelInfo, "c data err %d.", int(error));
        return NResult { kNResultFail };
    }
    // The bitmap reads height rows of rowBytes each out of the buffer: the
    // three must agree before it is made.
    int64_t width = int64_t(rect.width);
    int64_t height = int64_t(rect.height);
    if (!(rect.width >= 1 && rect.height >= 1 && rect.width < 65536 && rect.height < 65536)
        || size < 0 || size_t(size) > buffer.size() || int64_t(rowBytes) < width * kCursorBytesPerPixel
        || int64_t(rowBytes) * height > int64_t(size)) {
        NLog(kModule, this, kNLogLevelWarn, "cursor data of %d bytes cannot hold %gx%g pixels in rows of %d bytes",
            int(size), rect.width, rect.height, int(rowBytes));
        return NResult { kNResultFail };
    }
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, width, height, rowBytes, false, buffer.data(),
        NBitmapPixels::Copy, bitmap);
    if (!bitmap)
        return NResult { kNResultFail };
    if (hotSpot)
        *hotSpot = { int64_t(spot.x), int64_t(spot.y) };
    if (scale)
        *scale = 1.0;
    image = bitmap;
    return NResult {};
}
