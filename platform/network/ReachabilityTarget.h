#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "platform/network/Netlink.h"

class NString;
class NThread;

namespace vmac {

// Reachability flags: the host can be reached without setting anything up.
constexpr uint32_t kReachabilityReachable = 1u << 1;

// Watches whether a host can be reached and reports changes. The answer
// follows the kernel's routes: a numeric address is reachable when the
// kernel has a unicast route toward it; a host name (never resolved: that
// would send traffic at every change) when the kernel can route toward the
// public internet: when it routes both of two documentation addresses of
// one family (198.51.100.1 and 203.0.113.1, or 2001:db8::1 and
// 2001:db8:8000::1), asked without any packet leaving. The network service's override
// (scenario or setReachabilityForTesting) replaces the kernel's answer.
//
// A change is a change of the flags or of the interface that would carry the
// traffic; the callback runs on the main thread for each change, never for
// the state found when watching starts.
//
// The target opens its kernel sockets in the network namespace of the
// thread that creates it and keeps watching that namespace. Its watcher
// thread holds a reference: unschedule() before letting go of the target.
class ReachabilityTarget : public NObject {
    N_CLASS_NAMED(ReachabilityTarget, "vmac::ReachabilityTarget", NObject)
public:
    using Callback = void (*)(ReachabilityTarget* target, uint32_t flags, void* info);

    ~ReachabilityTarget() override;

    // Null with -1 when the kernel's sockets cannot be opened, or with the
    // armed code at the fault point "network.reachability".
    static NResult createWithName(NString* hostName, NSmartPtr<ReachabilityTarget>& out);

    // `info` is handed to the callback as it is (not retained).
    void setCallback(Callback callback, void* info);
    // Starts watching; 0 when already watching.
    NResult scheduleOnMainThread();
    // Stops watching. No callback starts after it returns; one running on
    // another thread is waited for (from inside a callback it returns at once).
    void unschedule();
    bool isScheduled();

    // The flags now, asked afresh.
    uint32_t flags();

    // Makes every watching target look again (the override changed).
    static void reevaluateAll();

private:
    struct State {
        uint32_t flags = 0;
        uint64_t route = 0;
        bool operator==(const State&) const = default;
    };

    ReachabilityTarget();
    NResult open(NString* hostName);
    State evaluate();
    bool kernelRoute(int family, const uint8_t* address, uint32_t* interfaceIndex);
    void wake();
    void watch();
    void deliver(uint32_t flags, uint64_t generation);

    // State and scheduling.
    NMutexInlineRec m_mutex;
    // Held while a callback runs, so that unschedule() can wait for it.
    NMutexInlineRec m_deliveryMutex;
    // The query socket, one request at a time.
    NMutexInlineRec m_queryMutex;

    std::string m_hostName;
    bool m_hasAddress = false;
    int m_family = 0;
    uint8_t m_address[16] = {};
    NetlinkSocket m_monitor;
    NetlinkSocket m_query;
    int m_wakeDescriptor = -1;

    Callback m_callback = nullptr;
    void* m_info = nullptr;
    bool m_scheduled = false;
    bool m_stopping = false;
    uint64_t m_generation = 0;
    State m_last;
    NSmartPtr<NThread> m_thread;
};

} // namespace vmac
