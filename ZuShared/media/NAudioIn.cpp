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

void NAudioIn::notifySample(NMediaSample* sample)
{
    NSelectorList<AudioInSample> snapshot;
    {
        NMutexLocker locker(m_listenerMutex);
        for (uint64_t i = 0; i < sampleListeners.count(); ++i)
            snapshot.add(NSmartPtr<NSelectorBase<AudioInSample>>(sampleListeners.at(i)));
    }
    NSmartPtr<NAudioIn> protectedThis(this);
    snapshot.invoke(this, sample);
}

void NAudioIn::notifyStatus(int32_t code)
{
    NSelectorList<AudioInStatus> snapshot;
    {
        NMutexLocker locker(m_listenerMutex);
        for (uint64_t i = 0; i < statusListeners.count(); ++i)
            snapshot.add(NSmartPtr<NSelectorBase<AudioInStatus>>(statusListeners.at(i)));
    }
    NSmartPtr<NAudioIn> protectedThis(this);
    snapshot.invoke(this, code);
}
