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
    return addObserver(observer, callback, name, nullptr);
}

bool DistributedNotifications::addObserver(const void* observer, DistributedNotificationCallback callback,
    const char* name, const char* object)
{
    if (!observer || !callback || !name)
        return false;
    (void)m_observers.add({ observer, callback, name, !object, object ? object : "" });
    return true;
}

void DistributedNotifications::removeObserver(const void* observer, const char* name)
{
    (void)m_observers.removeIf(
        [&](const Observer& known) { return known.observer == observer && (!name || known.name == name); });
}

size_t DistributedNotifications::observerCount(const char* name)
{
    return m_observers.countIf([&](const Observer& known) { return name && known.name == name; });
}

void DistributedNotifications::post(const char* name, NDictionary* userInfo)
{
    post(name, nullptr, userInfo);
}

void DistributedNotifications::post(const char* name, const char* object, NDictionary* userInfo)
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
        NSelectorWithTarget::create(this, &DistributedNotifications::deliver, std::string(name), object != nullptr,
            std::string(object ? object : ""), NSmartPtr<NDictionary>(userInfo)),
        false);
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

void DistributedNotifications::deliver(std::string name, bool hasObject, std::string object,
    NSmartPtr<NDictionary> userInfo)
{
    m_observers.deliver(
        [&](const Observer& known) {
            return known.name == name && (known.anyObject || (hasObject && known.object == object));
        },
        [&](const Observer& observer) { observer.callback(this, observer.observer, name.c_str(), userInfo); });
}

} // namespace vmac
