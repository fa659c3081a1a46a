#include "ZuShared/mac/NMouseEventsMonitorMac.h"

#include "ZuShared/mac/NMouseEventsHandlerMac.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "platform/display/CursorServer.h"
#include "platform/power/Power.h"

#define kModule "NMouseEvtsMonMac"

N_REGISTER_CLASS(NMouseEventsMonitorMac, MMouseEventsMonitor, 1);

namespace {

// Copies a listener list under the owner's mutex, so that the calls can run
// without it.
template<typename List>
void snapshotListeners(const List& list, List& out)
{
    for (uint64_t i = 0; i < list.count(); ++i)
        out.add(NSmartPtr<typename List::Callback>(list.at(i)));
}

} // namespace

NMouseEventsMonitorMac::NMouseEventsMonitorMac() = default;

NMouseEventsMonitorMac::~NMouseEventsMonitorMac()
{
    stop();
    NLog(kModule, this, kNLogLevelDebug, "dtor");
}

NResult NMouseEventsMonitorMac::start()
{
    NSmartPtr<NMouseEventsHandlerMac> handler;
    NSmartPtr<vmac::CursorServer> cursor;
    {
        NMutexLocker locker(m_mutex);
        if (m_started) {
            NLog(kModule, this, kNLogLevelDebug, "already started.");
            return NResult {};
        }
        m_started = true;
        NMouseEventsHandlerMac::shared(m_handler);
        vmac::CursorServer::current(m_cursor);
        vmac::Power::current(m_power);
        handler = m_handler;
        cursor = m_cursor;
    }
    if (handler)
        handler->addMonitor(this);
    if (cursor) {
        int32_t error = cursor->registerNotifyProc(&NMouseEventsMonitorMac::cursorNotification,
            vmac::kCursorHiddenNotification, this);
        if (error != 0)
            NLog(kModule, this, kNLogLevelWarn, "notif registration (1) error %d.", int(error));
        error = cursor->registerNotifyProc(&NMouseEventsMonitorMac::cursorNotification,
            vmac::kCursorShownNotification, this);
        if (error != 0)
            NLog(kModule, this, kNLogLevelWarn, "notif registration (2) error %d.", int(error));
    }
    keepAwake();
    return NResult {};
}

void NMouseEventsMonitorMac::keepAwake()
{
    NMutexLocker locker(m_mutex);
    if (!m_power)
        return;
    NLog(kModule, this, kNLogLevelInfo, "keeping system awake.");
    uint32_t activity = 0;
    int32_t error = m_power->declareUserActivity(kUserActivityName, vmac::kPowerUserActiveLocal, &activity);
    if (error != 0)
        NLog(kModule, this, kNLogLevelWarn, "IOPMAssertionDeclareUserActivity() error %d.", int(error));
    // Started once per stop, so no assertion is held here already; a second
    // one would outlive the stop that releases the first.
    if (m_assertionID != 0)
        return;
    uint32_t id = 0;
    error = m_power->createAssertion(kAssertionType, vmac::kPowerAssertionLevelOn, kAssertionName, &id);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelWarn, "IOPMAssertionCreateWithName() error %d.", int(error));
        return;
    }
    m_assertionID = id;
}

void NMouseEventsMonitorMac::stop()
{
    NSmartPtr<NMouseEventsHandlerMac> handler;
    NSmartPtr<vmac::CursorServer> cursor;
    {
        NMutexLocker locker(m_mutex);
        if (!m_started)
            return;
        m_started = false;
        handler = std::move(m_handler);
        cursor = std::move(m_cursor);
    }
    if (handler)
        handler->removeMonitor(this);
    releaseAssertion();
    if (cursor) {
        int32_t error = cursor->removeNotifyProc(&NMouseEventsMonitorMac::cursorNotification,
            vmac::kCursorHiddenNotification, this);
        if (error != 0)
            NLog(kModule, this, kNLogLevelInfo, "notif remove (1) error %d.", int(error));
        error = cursor->removeNotifyProc(&NMouseEventsMonitorMac::cursorNotification, vmac::kCursorShownNotification,
            this);
        if (error != 0)
            NLog(kModule, this, kNLogLevelInfo, "notif remove (2) error %d.", int(error));
    }
}

void NMouseEventsMonitorMac::releaseAssertion()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "releasing assertion.");
    if (m_assertionID != 0 && m_power) {
        int32_t error = m_power->releaseAssertion(m_assertionID);
        if (error != 0)
            NLog(kModule, this, kNLogLevelWarn, "IOPMAssertionRelease failed: %d.", int(error));
    }
    m_assertionID = 0;
    m_power = nullptr;
}

NResult NMouseEventsMonitorMac::copyCursor(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale,
    bool* shown)
{
    if (shown)
        *shown = isCursorShown();
    NSmartPtr<NMouseEventsHandlerMac> handler;
    NMouseEventsHandlerMac::shared(handler);
    if (!handler)
        return NResult { kNResultFail };
    return handler->copyCursorImage(image, hotSpot, scale);
}

void NMouseEventsMonitorMac::deliverCursor(NBitmapGeneric* image, int64_t hotSpotX, int64_t hotSpotY, double scale)
{
    NMouseEventsCursorListeners listeners;
    {
        NMutexLocker locker(m_mutex);
        snapshotListeners(cursorListeners, listeners);
    }
    if (!listeners.isEmpty())
        listeners.invoke(image, hotSpotX, hotSpotY, scale);
}

void NMouseEventsMonitorMac::deliverPosition(double x, double y)
{
    NMouseEventsPositionListeners listeners;
    {
        NMutexLocker locker(m_mutex);
        snapshotListeners(positionListeners, listeners);
    }
    listeners.invoke(x, y);
}

void NMouseEventsMonitorMac::cursorNotification(int32_t type, void*, uint32_t, void* userData)
{
    NMouseEventsMonitorMac* self = static_cast<NMouseEventsMonitorMac*>(userData);
    // Removal of the procedure waits for this call, so the memory stays;
    // a monitor already going away is not revived.
    if (!self->retainUnlessReleased())
        return;
    NSmartPtr<NMouseEventsMonitorMac> protectedThis = NSmartPtr<NMouseEventsMonitorMac>::adopt(self);
    self->visibilityChanged(type == vmac::kCursorShownNotification);
}

void NMouseEventsMonitorMac::visibilityChanged(bool shown)
{
    NMouseEventsVisibilityListeners listeners;
    {
        NMutexLocker locker(m_mutex);
        m_cursorShown = shown;
        snapshotListeners(visibilityListeners, listeners);
    }
    listeners.invoke(shown);
}

bool NMouseEventsMonitorMac::isStarted()
{
    NMutexLocker locker(m_mutex);
    return m_started;
}

uint32_t NMouseEventsMonitorMac::assertionID()
{
    NMutexLocker locker(m_mutex);
    return m_assertionID;
}

bool NMouseEventsMonitorMac::isCursorShown()
{
    NMutexLocker locker(m_mutex);
    return m_cursorShown;
}
