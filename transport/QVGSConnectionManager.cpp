#include "transport/QVGSConnectionManager.h"

#include <atomic>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NTimer.h"
#include "transport/QVGSConnection.h"

#define kModule "GSConnManager"

N_REGISTER_CLASS_NAME(QVGSConnectionManager);

namespace {

int64_t gsManagerSystemClock()
{
    return NTime::now();
}

std::atomic<QVGSConnectionManager::Clock> gGSManagerClock { &gsManagerSystemClock };

} // namespace

void QVGSConnectionManager::setClock(Clock clock)
{
    gGSManagerClock.store(clock ? clock : &gsManagerSystemClock);
}

QVGSConnectionManager::QVGSConnectionManager()
{
    NMutableDictionary::create(m_entries);
    // Held weakly: the timer does not keep the manager alive, and the
    // manager's destruction ends the timer.
    NTimer::scheduledTimer(NTimerCallback::createWeak(this, &QVGSConnectionManager::timerFired), true, nullptr,
        kSweepInterval, m_sweepTimer);
}

QVGSConnectionManager::~QVGSConnectionManager()
{
    if (m_sweepTimer)
        m_sweepTimer->invalidate();
}

void QVGSConnectionManager::sharedInstance(NSmartPtr<QVGSConnectionManager>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void QVGSConnectionManager::acquire(NString* token, bool* created, NSmartPtr<QVGSConnection>& out)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVGSConnManagerEntry> entry;
    m_entries->get(token, entry);
    if (entry) {
        ++entry->useCount;
        if (created)
            *created = false;
    } else {
        entry = NMakeObject<QVGSConnManagerEntry>();
        entry->connection = NMakeObject<QVGSConnection>();
        entry->useCount = 1;
        entry->created = gGSManagerClock.load()();
        m_entries->setObjectForKey(entry, token);
        if (created)
            *created = true;
    }
    out = entry->connection;
}

void QVGSConnectionManager::release(NString* token)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVGSConnManagerEntry> entry;
    m_entries->get(token, entry);
    if (!entry) {
        NLog(kModule, this, 3, "entry not found for token %N", token);
        return;
    }
    --entry->useCount;
}

int64_t QVGSConnectionManager::useCount(NString* token)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVGSConnManagerEntry> entry;
    m_entries->get(token, entry);
    return entry ? entry->useCount : -1;
}

void QVGSConnectionManager::stopAll()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableArray> values;
    m_entries->allValues(values);
    for (uint64_t i = 0; values && i < values->count(); ++i) {
        NSmartPtr<NObject> item;
        values->objectAtIndex(i, item);
        if (QVGSConnManagerEntry* entry = NCast<QVGSConnManagerEntry>(item.get()))
            entry->connection->stop();
    }
}

void QVGSConnectionManager::timerFired(NTimer*)
{
    sweep();
}

void QVGSConnectionManager::sweep()
{
    NMutexLocker locker(m_mutex);
    int64_t now = gGSManagerClock.load()();
    NSmartPtr<NMutableArray> keys;
    m_entries->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> key;
        keys->objectAtIndex(i, key);
        NSmartPtr<QVGSConnManagerEntry> entry;
        m_entries->get(key, entry);
        if (!entry || entry->useCount != 0 || now - entry->created <= kUnusedLifetime)
            continue;
        NLog(kModule, this, 2, "dropping gs conn [%p] for token %N", entry->connection.get(), key);
        m_entries->removeObjectForKey(key);
    }
}
