#include "ZuShared/thread/NNotificationCenter.h"

#include <pthread.h>

#include <atomic>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"

#define kModule "NNotificationCenter"

namespace {

constinit std::atomic<NNotificationCenter*> gDefaultCenter { nullptr };
constinit pthread_mutex_t gDefaultCenterLock = PTHREAD_MUTEX_INITIALIZER;
constinit bool gDefaultCenterReleased = false;

// Releases the default centre when the process exits normally.
struct DefaultCenterAtExit {
    ~DefaultCenterAtExit()
    {
        pthread_mutex_lock(&gDefaultCenterLock);
        gDefaultCenterReleased = true;
        NNotificationCenter* center = gDefaultCenter.exchange(nullptr, std::memory_order_acq_rel);
        pthread_mutex_unlock(&gDefaultCenterLock);
        NReleaseObject(center);
    }
} gDefaultCenterAtExit;

} // namespace

NNotificationCenter::NNotificationCenter()
{
    NSmartPtr<NMutableArray> entries;
    NMutableArray::create(entries);
    m_entries = entries.leak();
}

NNotificationCenter::~NNotificationCenter()
{
    NReleaseObject(m_entries);
}

void NNotificationCenter::defaultCenter(NSmartPtr<NNotificationCenter>& out)
{
    if (NNotificationCenter* center = gDefaultCenter.load(std::memory_order_acquire)) {
        out = center;
        return;
    }
    pthread_mutex_lock(&gDefaultCenterLock);
    NNotificationCenter* center = gDefaultCenter.load(std::memory_order_relaxed);
    if (!center && !gDefaultCenterReleased) {
        center = new NNotificationCenter;
        center->retain(); // the process-wide reference, given back at exit
        gDefaultCenter.store(center, std::memory_order_release);
    }
    out = center;
    pthread_mutex_unlock(&gDefaultCenterLock);
}

void NNotificationCenter::addObserver(NSmartPtr<NNotificationCallback> callback, NString* name, NObject* objectFilter)
{
    if (!callback || !name) {
        NLog(kModule, this, 1, "observer without %s refused", callback ? "a name" : "a callback");
        return;
    }
    NSmartPtr<NNotificationEntry> entry = NMakeObject<NNotificationEntry>(name, std::move(callback), objectFilter);
    NMutexLocker locker(m_mutex);
    m_entries->addObject(entry);
}

void NNotificationCenter::removeObserver(const void* target, NString* name, NObject* objectFilter)
{
    // Entries are released after the lock is let go: the last reference to a
    // callback may be the last one to something its destructor cleans up.
    NSmartPtr<NMutableArray> removed;
    NMutableArray::create(removed);
    NMutexLocker locker(m_mutex);
    uint64_t i = 0;
    while (i < m_entries->count()) {
        NNotificationEntry* entry = static_cast<NNotificationEntry*>(m_entries->objectAtIndexNoRetain(i));
        bool matches = entry->callback()->isTarget(target) && (!name || NIsEqual(entry->name(), name))
            && (!objectFilter || entry->objectFilter() == static_cast<const void*>(objectFilter));
        if (!matches) {
            ++i;
            continue;
        }
        entry->m_removed = true;
        removed->addObject(entry);
        m_entries->removeObjectAtIndex(i);
    }
    locker.unlock();
}

void NNotificationCenter::postNotification(NNotification* notification)
{
    if (!notification)
        return;
    NSmartPtr<NNotification> held(notification);

    // A snapshot, so that observers added or removed during the post cannot
    // make the walk skip or repeat an entry.
    NSmartPtr<NArray> snapshot;
    {
        NMutexLocker locker(m_mutex);
        NArray::withArray(m_entries, snapshot);
    }

    uint64_t count = snapshot->count();
    for (uint64_t i = 0; i < count; ++i) {
        NNotificationEntry* entry = static_cast<NNotificationEntry*>(snapshot->objectAtIndexNoRetain(i));
        if (!entry->matches(notification))
            continue;
        NSmartPtr<NNotificationCallback> callback;
        {
            NMutexLocker locker(m_mutex);
            if (entry->m_removed)
                continue;
            callback = entry->callback();
            // Taken under the lock, so that a removal that has already
            // returned is never followed by a call. An observer being
            // destroyed is not revived for a call.
            if (!callback->retainTargetUnlessReleased())
                continue;
        }
        callback->invoke(notification);
        callback->releaseTarget();
    }
}

void NNotificationCenter::postNotificationName(NString* name, NObject* object, NDictionary* userInfo)
{
    NSmartPtr<NNotification> notification;
    NNotification::create(name, object, userInfo, notification);
    postNotification(notification);
}

void NNotificationCenter::postNotificationNameOnMainThread(NString* name, NObject* object, NDictionary* userInfo)
{
    NSmartPtr<NNotification> notification;
    NNotification::create(name, object, userInfo, notification);
    NPerformOnMainThread(
        NSelectorWithTarget::create(this, &NNotificationCenter::postNotification, notification.get()), false);
}

uint64_t NNotificationCenter::observerCount()
{
    NMutexLocker locker(m_mutex);
    return m_entries->count();
}
