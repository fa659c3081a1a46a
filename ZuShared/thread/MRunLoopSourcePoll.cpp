#include "ZuShared/thread/MRunLoopSourcePoll.h"

MRunLoopSourcePoll::MRunLoopSourcePoll() = default;

MRunLoopSourcePoll::~MRunLoopSourcePoll()
{
    for (uint64_t i = 0; i < m_wakeCallbacks.count; ++i)
        m_wakeCallbacks.items[i]->release();
    m_wakeCallbacks.freeStorage();
}

void MRunLoopSourcePoll::addWakeCallback(NSmartPtr<NSelector> callback)
{
    if (!callback)
        return;
    NMutexLocker locker(m_wakeMutex);
    m_wakeCallbacks.append(callback.leak());
}

void MRunLoopSourcePoll::removeWakeCallbacks(const void* target)
{
    NMutexLocker locker(m_wakeMutex);
    uint64_t i = 0;
    while (i < m_wakeCallbacks.count) {
        NSelector* entry = m_wakeCallbacks.items[i];
        if (!entry->isTarget(target)) {
            ++i;
            continue;
        }
        m_wakeCallbacks.removeAt(i);
        entry->release();
    }
}

uint64_t MRunLoopSourcePoll::wakeCallbackCount()
{
    NMutexLocker locker(m_wakeMutex);
    return m_wakeCallbacks.count;
}

void MRunLoopSourcePoll::wakeRunLoops()
{
    // The lock stays held through the calls: a run loop detaches its callback
    // under this lock before it goes away, so a callback never runs on a
    // destroyed loop. The callbacks only poke a poller and take no other lock
    // that a loop holds while detaching.
    NMutexLocker locker(m_wakeMutex);
    for (uint64_t i = 0; i < m_wakeCallbacks.count; ++i)
        m_wakeCallbacks.items[i]->invoke();
}
