#include "platform/notifications/DistributedNotifications.h"

#include <algorithm>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac.DistributedNotifications"

namespace vmac {

N_REGISTER_CLASS(DistributedNotifications, Service, 1);

DistributedNotifications::DistributedNotifications() = default;

DistributedNotifications::~DistributedNotifications() = default;

void DistributedNotifications::current(NSmartPtr<DistributedNotifications>& out)
{
    Machine::service(out);
}

NResult DistributedNotifications::configure(ScenarioSection&)
{
    return NResult {};
}

bool DistributedNotifications::addObserver(const void* observer, DistributedNotificationCallback callback,
    const char* name)
{
    if (!observer || !callback || !name)
        return false;
    NMutexLocker locker(m_mutex);
    for (const Observer& known : m_observers) {
        if (known.observer == observer && known.callback == callback && known.name == name)
            return true;
    }
    m_observers.push_back({ observer, callback, name });
    return true;
}

void DistributedNotifications::removeObserver(const void* observer, const char* name)
{
    // Waits for a delivery under way (unless it is this thread's own).
    NMutexLocker delivering(m_deliveryMutex);
    NMutexLocker locker(m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                          [&](const Observer& known) {
                              return known.observer == observer && (!name || known.name == name);
                          }),
        m_observers.end());
}

size_t DistributedNotifications::observerCount(const char* name)
{
    NMutexLocker locker(m_mutex);
    return size_t(std::count_if(m_observers.begin(), m_observers.end(),
        [&](const Observer& known) { return name && known.name == name; }));
}

void DistributedNotifications::post(const char* name, NDictionary* userInfo)
{
    if (!name)
        return;
    {
        NMutexLocker locker(m_mutex);
        auto found = std::find_if(m_posted.begin(), m_posted.end(),
            [&](const std::pair<std::string, uint64_t>& entry) { return entry.first == name; });
        if (found == m_posted.end())
            m_posted.emplace_back(name, 1);
        else
            ++found->second;
    }
    NPerformOnMainThread(
        NSelectorWithTarget::create(this, &DistributedNotifications::deliver, std::string(name), userInfo), false);
}

void DistributedNotifications::ringSystemBeep()
{
    post(kSystemBeep, nullptr);
}

uint64_t DistributedNotifications::postedCount(const char* name)
{
    NMutexLocker locker(m_mutex);
    for (const auto& entry : m_posted) {
        if (name && entry.first == name)
            return entry.second;
    }
    return 0;
}

void DistributedNotifications::deliver(std::string name, NDictionary* userInfo)
{
    NMutexLocker delivering(m_deliveryMutex);
    std::vector<Observer> observers;
    {
        NMutexLocker locker(m_mutex);
        observers = m_observers;
    }
    for (const Observer& observer : observers) {
        if (observer.name != name)
            continue;
        // An observer removed by an earlier call of this delivery is skipped.
        bool stillAdded;
        {
            NMutexLocker locker(m_mutex);
            stillAdded = std::any_of(m_observers.begin(), m_observers.end(), [&](const Observer& known) {
                return known.observer == observer.observer && known.callback == observer.callback
                    && known.name == name;
            });
        }
        if (stillAdded)
            observer.callback(this, observer.observer, name.c_str(), userInfo);
    }
}

} // namespace vmac
