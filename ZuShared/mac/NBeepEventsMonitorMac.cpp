#include "ZuShared/mac/NBeepEventsMonitorMac.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "platform/notifications/DistributedNotifications.h"

#define kModule "NBeepEvtsMonMac"

N_REGISTER_CLASS(NBeepEventsMonitorMac, MBeepEventsMonitor, 1);

namespace {

void beepNotificationName(NSmartPtr<NString>& out)
{
    NString::withUTF8String(NBeepEventsMonitorMac::kLocalNotificationName, out);
}

} // namespace

NBeepEventsMonitorMac::NBeepEventsMonitorMac() = default;

NBeepEventsMonitorMac::~NBeepEventsMonitorMac()
{
    // Observers left behind would call into freed memory at the next beep.
    stop();
}

void NBeepEventsMonitorMac::start()
{
    NSmartPtr<vmac::DistributedNotifications> center;
    {
        NMutexLocker locker(m_mutex);
        if (m_started)
            return;
        m_started = true;
        vmac::DistributedNotifications::current(m_center);
        center = m_center;
    }
    if (!center || !center->addObserver(this, &NBeepEventsMonitorMac::systemBeep,
                       vmac::DistributedNotifications::kSystemBeep))
        NLog(kModule, this, kNLogLevelWarn, "cannot observe %s", vmac::DistributedNotifications::kSystemBeep);
    NSmartPtr<NNotificationCenter> local;
    NNotificationCenter::defaultCenter(local);
    NSmartPtr<NString> name;
    beepNotificationName(name);
    if (local)
        local->addObserver(NNotificationCallback::create(this, &NBeepEventsMonitorMac::beepNotification), name, this);
}

void NBeepEventsMonitorMac::stop()
{
    NSmartPtr<vmac::DistributedNotifications> center;
    {
        NMutexLocker locker(m_mutex);
        if (!m_started)
            return;
        m_started = false;
        center = std::move(m_center);
    }
    // Waits for a beep being delivered to this monitor on another thread.
    if (center)
        center->removeObserver(this, vmac::DistributedNotifications::kSystemBeep);
    NSmartPtr<NNotificationCenter> local;
    NNotificationCenter::defaultCenter(local);
    if (local)
        local->removeObserver(this, nullptr, nullptr);
}

bool NBeepEventsMonitorMac::isStarted()
{
    NMutexLocker locker(m_mutex);
    return m_started;
}

void NBeepEventsMonitorMac::systemBeep(vmac::DistributedNotifications*, const void* observer, const char*,
    NDictionary*)
{
    NBeepEventsMonitorMac* self = static_cast<NBeepEventsMonitorMac*>(const_cast<void*>(observer));
    if (!self->retainUnlessReleased())
        return;
    NSmartPtr<NBeepEventsMonitorMac> protectedThis = NSmartPtr<NBeepEventsMonitorMac>::adopt(self);
    NSmartPtr<NNotificationCenter> local;
    NNotificationCenter::defaultCenter(local);
    if (!local)
        return;
    NSmartPtr<NString> name;
    beepNotificationName(name);
    // Posted with this monitor as the object: each monitor hears its own.
    local->postNotificationName(name, self, nullptr);
}

void NBeepEventsMonitorMac::beepNotification(NNotification*)
{
    NBeepEventsListeners listeners;
    {
        NMutexLocker locker(m_mutex);
        for (uint64_t i = 0; i < beepListeners.count(); ++i)
            listeners.add(NSmartPtr<NBeepEventsListeners::Callback>(beepListeners.at(i)));
    }
    listeners.invoke();
}
