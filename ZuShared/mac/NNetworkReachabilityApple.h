#pragma once

#include <cstdint>

#include "ZuShared/mac/NNetworkReachability.h"

namespace vmac {
class ReachabilityTarget;
}

// Reachability of a well-known public host through the platform's
// reachability service, scheduled on the main thread from construction to
// destruction. Registered as the implementation of "NNetworkReachability".
//
// Each change calls every listener with the platform's reachable flag. The
// listeners are called without the object's lock: a listener may add or
// remove listeners, or let go of this object.
class NNetworkReachabilityApple : public NNetworkReachability {
    N_CLASS(NNetworkReachabilityApple, NNetworkReachability)
public:
    // The host watched.
    static constexpr char kWatchedHost[] = "www.example.com";

    NNetworkReachabilityApple();
    ~NNetworkReachabilityApple() override;

    // Whether a watch is running (false when the platform refused one).
    bool isWatching();

private:
    static void reachabilityChanged(vmac::ReachabilityTarget* target, uint32_t flags, void* info);
    void notify(uint32_t flags);

    NSmartPtr<vmac::ReachabilityTarget> m_target;
};
