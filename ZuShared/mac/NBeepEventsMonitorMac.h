#pragma once

#include "ZuShared/mac/MBeepEventsMonitor.h"
#include "ZuShared/object/NMutex.h"

class NDictionary;
class NNotification;

namespace vmac {
class DistributedNotifications;
}

// Turns the system beep (the distributed notification
// "com.apple.systemBeep") into calls of the beep listeners: the distributed
// notification becomes the local notification "QVBeep" on the default
// centre, which this monitor observes. Each monitor registers its own
// distributed observer and observes only the "QVBeep" it posted itself, so
// that every started monitor hears each beep once and stopping one leaves
// the others hearing. Registered as "MBeepEventsMonitor".
//
// start and stop may be called on any thread and pair up; the destructor
// stops a started monitor. Listeners run on the main thread.
class NBeepEventsMonitorMac : public NObject, public MBeepEventsMonitor {
    N_CLASS(NBeepEventsMonitorMac, NObject, MBeepEventsMonitor)
public:
    static constexpr char kLocalNotificationName[] = "QVBeep";

    NBeepEventsMonitorMac();
    ~NBeepEventsMonitorMac() override;

    void start() override;
    void stop() override;

    bool isStarted();

private:
    static void systemBeep(vmac::DistributedNotifications* center, const void* observer, const char* name,
        NDictionary* userInfo);
    void beepNotification(NNotification* notification);

    NMutexInlineRec m_mutex;
    bool m_started = false;
    NSmartPtr<vmac::DistributedNotifications> m_center;
};
