#include "ZuShared/media/NAudioIn.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"

#define kModule "NAudioIn"

NAudioIn::NAudioIn() = default;

NAudioIn::~NAudioIn() = default;

void NAudioIn::create(NSmartPtr<NAudioIn>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NAudioIn::copyObject(NSmartPtr<NObject>& out)
{
    out = nullptr;
}

void NAudioIn::removeListeners(const void* target)
{
    NMutexLocker locker(m_listenerMutex);
    sampleListeners.removeTarget(target);
    statusListeners.removeTarget(target);
}

namespace {

// Calls a snapshot of `list` taken under `mutex`, without any lock held. Up
// to eight listeners are held on the stack, so that a source delivering from
// its real-time thread allocates nothing.
template<typename Signature, typename... Args>
void deliverAudioSnapshot(NMutexInlineRec& mutex, NSelectorList<Signature>& list, Args... arguments)
{
    constexpr uint64_t kInlineListeners = 8;
    NSmartPtr<NSelectorBase<Signature>> entries[kInlineListeners];
    NSelectorList<Signature> snapshot;
    uint64_t count;
    {
        NMutexLocker locker(mutex);
        count = list.count();
        for (uint64_t i = 0; i < count; ++i) {
            if (count <= kInlineListeners)
                entries[i] = list.at(i);
            else
                snapshot.add(NSmartPtr<NSelectorBase<Signature>>(list.at(i)));
        }
    }
    if (count > kInlineListeners) {
        snapshot.invoke(arguments...);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        NSelectorBase<Signature>* entry = entries[i].get();
        if (!entry->retainTargetUnlessReleased())
            continue;
        entry->invoke(arguments...);
        entry->releaseTarget();
    }
}

} // namespace

void NAudioIn::notifySample(NMediaSample* sample)
{
    NSmartPtr<NAudioIn> protectedThis(this);
    deliverAudioSnapshot(m_listenerMutex, sampleListeners, this, sample);
}

void NAudioIn::notifyStatus(int32_t code)
{
    NSmartPtr<NAudioIn> protectedThis(this);
    deliverAudioSnapshot(m_listenerMutex, statusListeners, static_cast<NAudioIn*>(this), code);
}
