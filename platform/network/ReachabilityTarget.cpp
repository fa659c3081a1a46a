#include "platform/network/ReachabilityTarget.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"
#include "platform/machine/Faults.h"
#include "platform/network/Network.h"

#define kModule "vmac"

namespace vmac {

namespace {

// Documentation addresses: routed like any public address, owned by nobody.
// Two of each family, from different blocks, must both be routable: a network
// that numbers itself from one documentation block (test setups do) has that
// block connected, which says nothing about the way out.
constexpr uint8_t kProbesIPv4[2][4] = { { 198, 51, 100, 1 }, { 203, 0, 113, 1 } };
constexpr uint8_t kProbesIPv6[2][16] = {
    { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
    { 0x20, 0x01, 0x0d, 0xb8, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
};

constexpr uint32_t kWatchedGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE
    | RTMGRP_IPV6_ROUTE;

NMutexInlineRec& watchingMutex()
{
    static NMutexInlineRec mutex;
    return mutex;
}

// The targets that watch; each is kept alive by its watcher thread.
std::vector<ReachabilityTarget*>& watchingTargets()
{
    static std::vector<ReachabilityTarget*> targets;
    return targets;
}

uint64_t textKey(const std::string& text)
{
    // FNV-1a: a stable number per interface name.
    uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= uint8_t(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

ReachabilityTarget::ReachabilityTarget() = default;

ReachabilityTarget::~ReachabilityTarget()
{
    if (m_wakeDescriptor >= 0)
        close(m_wakeDescriptor);
}

NResult ReachabilityTarget::createWithName(NString* hostName, NSmartPtr<ReachabilityTarget>& out)
{
    out = nullptr;
    NResult result = Faults::check("network.reachability");
    if (result.failed())
        return result;
    NSmartPtr<ReachabilityTarget> target(new ReachabilityTarget);
    result = target->open(hostName);
    if (result.failed()) {
        NLog(kModule, nullptr, kNLogLevelWarn, "reachability cannot be watched: %d", result.m_code);
        return NResult { kNResultFail };
    }
    out = target;
    return NResult {};
}

NResult ReachabilityTarget::open(NString* hostName)
{
    m_hostName = hostName ? hostName->stdString() : std::string();
    if (inet_pton(AF_INET, m_hostName.c_str(), m_address) == 1) {
        m_hasAddress = true;
        m_family = AF_INET;
    } else if (inet_pton(AF_INET6, m_hostName.c_str(), m_address) == 1) {
        m_hasAddress = true;
        m_family = AF_INET6;
    }
    NResult result = m_monitor.open(kWatchedGroups);
    if (result.ok())
        result = m_query.open(0);
    if (result.failed())
        return result;
    m_wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeDescriptor < 0)
        return NResult { NResultFromLastErrno() };
    return NResult {};
}

void ReachabilityTarget::setCallback(Callback callback, void* info)
{
    NMutexLocker locker(m_mutex);
    m_callback = callback;
    m_info = info;
}

bool ReachabilityTarget::kernelRoute(int family, const uint8_t* address, uint32_t* interfaceIndex)
{
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request {};
    size_t addressLength = family == AF_INET ? 4 : 16;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = uint8_t(family);
    request.route.rtm_dst_len = uint8_t(addressLength * 8);
    rtattr* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = uint16_t(RTA_LENGTH(addressLength));
    std::memcpy(RTA_DATA(destination), address, addressLength);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);

    bool unicast = false;
    *interfaceIndex = 0;
    NMutexLocker locker(m_queryMutex);
    NResult result = m_query.request(&request.header, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
        unicast = route->rtm_type == RTN_UNICAST;
        forEachNetlinkAttribute(RTM_RTA(route), message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)),
            [&](uint16_t type, const uint8_t* payload, size_t length) {
                if (type == RTA_OIF && length >= 4)
                    std::memcpy(interfaceIndex, payload, 4);
            });
    });
    // No route is an error answer (network unreachable): not reachable.
    return result.ok() && unicast;
}

ReachabilityTarget::State ReachabilityTarget::evaluate()
{
    State state;
    NSmartPtr<Network> network;
    Network::current(network);
    ReachabilityOverride given;
    if (network && network->reachabilityOverride(given)) {
        state.flags = given.reachable ? kReachabilityReachable : 0;
        state.route = given.reachable ? textKey(given.via) : 0;
        return state;
    }
    // The interfaces that would carry the traffic, one per probe, 0 where a
    // family has no way out.
    uint32_t interfaces[4] = { 0, 0, 0, 0 };
    bool reachable;
    if (m_hasAddress) {
        reachable = kernelRoute(m_family, m_address, &interfaces[0]);
    } else {
        bool byIPv4 = kernelRoute(AF_INET, kProbesIPv4[0], &interfaces[0])
            && kernelRoute(AF_INET, kProbesIPv4[1], &interfaces[1]);
        bool byIPv6 = kernelRoute(AF_INET6, kProbesIPv6[0], &interfaces[2])
            && kernelRoute(AF_INET6, kProbesIPv6[1], &interfaces[3]);
        reachable = byIPv4 || byIPv6;
        if (!byIPv4)
            interfaces[0] = interfaces[1] = 0;
        if (!byIPv6)
            interfaces[2] = interfaces[3] = 0;
    }
    state.flags = reachable ? kReachabilityReachable : 0;
    std::string key;
    for (uint32_t index : interfaces)
        key += std::to_string(index) + ",";
    state.route = reachable ? textKey(key) : 0;
    return state;
}

uint32_t ReachabilityTarget::flags()
{
    return evaluate().flags;
}

void ReachabilityTarget::wake()
{
    uint64_t one = 1;
    ssize_t written = write(m_wakeDescriptor, &one, sizeof one);
    (void)written; // a full counter wakes the watcher all the same
}

NResult ReachabilityTarget::scheduleOnMainThread()
{
    State initial = evaluate();
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_scheduled)
            return NResult {};
        m_scheduled = true;
        m_stopping = false;
        ++m_generation;
        m_last = initial;
        NThread::create(NSelectorWithTarget::create(this, &ReachabilityTarget::watch), "vmac.Reachability", false,
            thread);
        m_thread = thread;
    }
    {
        NMutexLocker locker(watchingMutex());
        watchingTargets().push_back(this);
    }
    // The watcher's own reference, given back when it ends.
    retain();
    thread->start();
    NLog(kModule, this, kNLogLevelDebug, "watching reachability of %s: %u", m_hostName.c_str(), initial.flags);
    return NResult {};
}

void ReachabilityTarget::unschedule()
{
    NMutexLocker delivery(m_deliveryMutex);
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (!m_scheduled)
            return;
        m_scheduled = false;
        m_stopping = true;
        ++m_generation;
        thread = m_thread;
        m_thread = nullptr;
    }
    {
        NMutexLocker locker(watchingMutex());
        std::vector<ReachabilityTarget*>& targets = watchingTargets();
        targets.erase(std::remove(targets.begin(), targets.end(), this), targets.end());
    }
    wake();
    thread->join();
}

bool ReachabilityTarget::isScheduled()
{
    NMutexLocker locker(m_mutex);
    return m_scheduled;
}

void ReachabilityTarget::reevaluateAll()
{
    NMutexLocker locker(watchingMutex());
    for (ReachabilityTarget* target : watchingTargets())
        target->wake();
}

void ReachabilityTarget::watch()
{
    for (;;) {
        pollfd descriptors[2] = { { m_monitor.descriptor(), POLLIN, 0 }, { m_wakeDescriptor, POLLIN, 0 } };
        int ready = poll(descriptors, 2, -1);
        if (ready < 0 && errno != EINTR) {
            // Only a lack of memory fails here; the watch goes on after a pause
            // and still stops when asked.
            NLog(kModule, this, kNLogLevelWarn, "reachability watch failed: %s", strerror(errno));
            NThread::sleep(0.1);
        }
        uint64_t count;
        ssize_t taken = read(m_wakeDescriptor, &count, sizeof count);
        (void)taken; // nothing to take is fine: the wake may have been the socket
        uint32_t flags;
        uint64_t generation;
        {
            NMutexLocker locker(m_mutex);
            if (m_stopping)
                break;
        }
        // Changes come in bursts (an address, then its routes): take them all
        // and look once.
        m_monitor.drain();
        State now = evaluate();
        {
            NMutexLocker locker(m_mutex);
            if (m_stopping)
                break;
            if (now == m_last)
                continue;
            m_last = now;
            flags = now.flags;
            generation = m_generation;
        }
        NLog(kModule, this, kNLogLevelDebug, "reachability of %s changed: %u", m_hostName.c_str(), flags);
        NMainRunLoop::shared()->perform(
            NSelectorWithTarget::create(this, &ReachabilityTarget::deliver, flags, generation), false);
    }
    release();
}

void ReachabilityTarget::deliver(uint32_t flags, uint64_t generation)
{
    NMutexLocker delivery(m_deliveryMutex);
    Callback callback;
    void* info;
    {
        NMutexLocker locker(m_mutex);
        if (!m_scheduled || generation != m_generation)
            return; // stopped (or restarted) since the change was seen
        callback = m_callback;
        info = m_info;
    }
    if (callback)
        callback(this, flags, info);
}

} // namespace vmac
