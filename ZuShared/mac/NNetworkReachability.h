#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

// Called with true when the internet became reachable, false when it was
// lost; again with true when the way to it changed.
using NNetworkReachabilityListeners = NSelectorList<void(bool)>;

// Tells whether the internet is reachable, and whenever that changes. The
// platform's implementation (the first of "NNetworkReachability" in the
// class factory) starts watching when it is made and stops when it goes;
// listeners hear of changes only, on the main thread.
class NNetworkReachability : public NObject {
    N_CLASS(NNetworkReachability, NObject)
public:
    ~NNetworkReachability() override;

    // A new, watching object of the first implementation, or null.
    static void newInstance(NSmartPtr<NNetworkReachability>& out);

    // Adds a listener under the object's lock.
    template<typename T, typename Method>
    void addListener(T* target, Method method)
    {
        NMutexLocker locker(m_mutex);
        listeners.add(target, method);
    }
    void removeListenersForTarget(const void* target)
    {
        NMutexLocker locker(m_mutex);
        listeners.removeTarget(target);
    }

    // Filled by the owner before changes can arrive, or under mutex().
    NNetworkReachabilityListeners listeners;
    NMutexInlineRec& mutex() { return m_mutex; }

protected:
    NNetworkReachability();

    NMutexInlineRec m_mutex;
};
