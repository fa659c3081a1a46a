#include "ZuShared/mac/NNetworkReachabilityApple.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/network/ReachabilityTarget.h"

#define kModule "NNetworkReachability"

N_REGISTER_CLASS(NNetworkReachabilityApple, NNetworkReachability, 1);

NNetworkReachabilityApple::NNetworkReachabilityApple()
{
    NSmartPtr<NString> host;
    NString::withUTF8String(kWatchedHost, host);
    NSmartPtr<vmac::ReachabilityTarget> target;
    if (vmac::ReachabilityTarget::createWithName(host, target).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "reachability of %s cannot be watched", kWatchedHost);
        return;
    }
    target->setCallback(&NNetworkReachabilityApple::reachabilityChanged, this);
    if (target->scheduleOnMainThread().failed()) {
        NLog(kModule, this, kNLogLevelWarn, "reachability of %s cannot be watched", kWatchedHost);
        return;
    }
    m_target = target;
}

NNetworkReachabilityApple::~NNetworkReachabilityApple()
{
    // Waits for a callback running on another thread, so none can reach this
    // object once it is gone.
    if (m_target)
        m_target->unschedule();
}

bool NNetworkReachabilityApple::isWatching()
{
    return m_target && m_target->isScheduled();
}

void NNetworkReachabilityApple::reachabilityChanged(vmac::ReachabilityTarget*, uint32_t flags, void* info)
{
    NNetworkReachabilityApple* self = static_cast<NNetworkReachabilityApple*>(info);
    // The owner may be letting go right now; its destructor waits for this
    // call, so the memory stays, but the object must not be revived.
    if (!self->retainUnlessReleased())
        return;
    NSmartPtr<NNetworkReachabilityApple> protectedThis = NSmartPtr<NNetworkReachabilityApple>::adopt(self);
    self->notify(flags);
}

void NNetworkReachabilityApple::notify(uint32_t flags)
{
    bool reachable = (flags & vmac::kReachabilityReachable) != 0;
    NLog(kModule, this, kNLogLevelDebug, "reachable: %d", int(reachable));
    // The listeners are copied under the lock and called without it.
    NNetworkReachabilityListeners snapshot;
    {
        NMutexLocker locker(m_mutex);
        for (uint64_t i = 0; i < listeners.count(); ++i)
            snapshot.add(NSmartPtr<NNetworkReachabilityListeners::Callback>(listeners.at(i)));
    }
    snapshot.invoke(reachable);
}
