#include "platform/events/EventTap.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "platform/events/Event.h"
#include "platform/machine/Faults.h"

#define kModule "vmac.EventTap"

namespace vmac {

EventTap::EventTap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options, uint64_t mask,
    EventTapCallback callback, void* userInfo)
    : m_location(location)
    , m_placement(placement)
    , m_options(options)
    , m_mask(mask)
    , m_callback(callback)
    , m_userInfo(userInfo)
{
}

EventTap::~EventTap() = default;

bool EventTap::isEnabled()
{
    NMutexLocker locker(m_mutex);
    return m_enabled;
}

void EventTap::enable(bool enabled)
{
    NMutexLocker locker(m_mutex);
    if (!m_valid)
        return;
    m_enabled = enabled;
    m_sinceEnabled = 0;
}

bool EventTap::isScheduled()
{
    NMutexLocker locker(m_mutex);
    return m_scheduled;
}

NResult EventTap::addToMainRunLoop()
{
    NResult fault = Faults::check("events.tapSource");
    if (fault.failed())
        return fault;
    NMutexLocker locker(m_mutex);
    if (!m_valid)
        return NResult { kNResultNotReady };
    m_scheduled = true;
    return NResult {};
}

void EventTap::removeFromMainRunLoop()
{
    // Waits for a callback under way on another thread (not this thread's own).
    NMutexLocker delivering(m_deliveryMutex);
    NMutexLocker locker(m_mutex);
    m_scheduled = false;
}

void EventTap::invalidate()
{
    NMutexLocker delivering(m_deliveryMutex);
    NMutexLocker locker(m_mutex);
    m_valid = false;
    m_scheduled = false;
    m_enabled = false;
}

bool EventTap::isValid()
{
    NMutexLocker locker(m_mutex);
    return m_valid;
}

uint64_t EventTap::deliveredCount()
{
    NMutexLocker locker(m_mutex);
    return m_delivered;
}

void EventTap::setSwitchOff(uint64_t after, int32_t reason)
{
    NMutexLocker locker(m_mutex);
    m_switchOffAfter = after;
    m_switchOffReason = reason;
}

bool EventTap::takes(int32_t type)
{
    NMutexLocker locker(m_mutex);
    return m_valid && m_scheduled && m_enabled && (m_mask & eventMaskBit(type)) != 0;
}

void EventTap::queue(Event* event)
{
    NPerformOnMainThread(NSelectorWithTarget::create(this, &EventTap::deliver, event), false);
}

void EventTap::queueSwitchOff(int32_t reason)
{
    {
        NMutexLocker locker(m_mutex);
        if (!m_valid || !m_enabled)
            return;
        m_enabled = false;
        m_sinceEnabled = 0;
    }
    NPerformOnMainThread(NSelectorWithTarget::create(this, &EventTap::deliverDisabled, reason), false);
}

void EventTap::deliver(Event* event)
{
    NMutexLocker delivering(m_deliveryMutex);
    bool switchOff = false;
    int32_t reason = 0;
    {
        NMutexLocker locker(m_mutex);
        if (!m_valid || !m_scheduled || !m_enabled)
            return;
        ++m_delivered;
        if (m_switchOffAfter > 0 && ++m_sinceEnabled >= m_switchOffAfter) {
            switchOff = true;
            reason = m_switchOffReason;
        }
    }
    call(event->type, event);
    if (!switchOff)
        return;
    {
        NMutexLocker locker(m_mutex);
        if (!m_valid || !m_scheduled || !m_enabled)
            return;
        m_enabled = false;
        m_sinceEnabled = 0;
        ++m_delivered;
    }
    NLog(kModule, this, kNLogLevelDebug, "tap switched off (%d)", int(reason));
    NSmartPtr<Event> notice;
    Event::create(notice);
    call(reason, notice.get());
}

void EventTap::deliverDisabled(int32_t reason)
{
    NMutexLocker delivering(m_deliveryMutex);
    {
        NMutexLocker locker(m_mutex);
        if (!m_valid || !m_scheduled)
            return;
        ++m_delivered;
    }
    NSmartPtr<Event> notice;
    Event::create(notice);
    call(reason, notice.get());
}

void EventTap::call(int32_t type, Event* event)
{
    Event* answer = m_callback(this, type, event, m_userInfo);
    // A listen-only tap cannot change or drop what it sees.
    (void)answer;
}

} // namespace vmac
