#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// An interface as the system's network configuration knows it: the
// hardware interfaces with a display name and a link state. On Linux that is
// every Ethernet-like interface (wired, wireless, virtual Ethernet pairs,
// bridges); loopback, tunnels and point-to-point links are unknown to it, as
// a VPN's tunnel is on a Mac.
struct SystemInterface {
    std::string name;
    std::string displayName;
    // "xx:xx:xx:xx:xx:xx", lower case.
    std::string hardwareAddress;
    // The interface is up and has a carrier.
    bool linkActive = false;
};

// Flags of an InterfaceAddress.
enum : uint32_t {
    kInterfaceUp = 1,
    kInterfaceLoopback = 2,
    kInterfaceBroadcast = 4,
};

enum class AddressFamily : uint8_t {
    IPv4,
    IPv6,
    Link,
    Other,
};

// One entry of the system's address list: an interface with one address of
// one family. IPv4 addresses take the first 4 bytes of the arrays (network
// order), IPv6 all 16; a link-level entry carries the hardware address.
struct InterfaceAddress {
    std::string name;
    uint32_t flags = 0;
    AddressFamily family = AddressFamily::Other;
    uint8_t address[16] = {};
    bool hasNetmask = false;
    uint8_t netmask[16] = {};
    bool hasBroadcast = false;
    uint8_t broadcast[16] = {};
    uint8_t linkAddress[32] = {};
    uint8_t linkAddressLength = 0;
};

// A unicast route of the main table.
struct Route {
    // AF_INET or AF_INET6.
    int family = 0;
    uint8_t destination[16] = {};
    uint8_t destinationLength = 0;
    bool hasGateway = false;
    // The gateway as a system socket address (sockaddr_in or sockaddr_in6,
    // port 0; a link-local IPv6 gateway carries the interface as its scope).
    alignas(8) uint8_t gateway[28] = {};
    uint32_t gatewayLength = 0;
    uint32_t interfaceIndex = 0;
    uint32_t metric = 0;
};

// What the reachability of the outside world is said to be.
struct ReachabilityOverride {
    bool reachable = false;
    // The interface that would carry the traffic; a change of it alone is a
    // change too.
    std::string via;
};

// The machine's network: its interfaces, addresses and routes, read from the
// real system of the calling thread's network namespace, with the
// scenario's corrections.
//
// Section "network":
//   "interfaces": { "<name>": { "known": bool, "displayName": text,
//                               "linkActive": bool } }
//     corrects the system-configuration view of an interface (a loopback
//     interface stays unknown whatever is said);
//   "reachability": { "reachable": bool, "via": text } or null
//     makes reachability answer this instead of following the kernel's
//     routes (setReachabilityForTesting does the same at run time).
//
// Fault points: "network.links" (the configuration view is unavailable),
// "network.addresses" (the address list cannot be read), "network.routes"
// (the route table cannot be read), "network.reachability" (a reachability
// target cannot be made).
//
// Any thread may ask; nothing is cached.
class Network : public Service {
    N_CLASS_NAMED(Network, "vmac::Network", Service)
public:
    static constexpr char kSectionName[] = "network";

    Network();
    ~Network() override;

    static void current(NSmartPtr<Network>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    // Reachability targets look again at the world the new scenario shows.
    void activated() override;

    // The configuration view, in the kernel's interface order.
    NResult systemInterfaces(std::vector<SystemInterface>& out);
    // The address list, in the system's order (every interface's link
    // entry first, then IPv4, then IPv6 addresses).
    NResult addressList(std::vector<InterfaceAddress>& out);
    // The unicast routes of the main table, IPv4 and IPv6.
    NResult routeTable(std::vector<Route>& out);

    // True with the override when reachability is not to follow the kernel.
    bool reachabilityOverride(ReachabilityOverride& out);
    void setReachabilityForTesting(bool reachable, const char* via);
    void clearReachabilityForTesting();

private:
    struct InterfaceCorrection {
        std::string name;
        int known = -1;      // -1: as the system says
        int linkActive = -1; // -1: as the system says
        bool hasDisplayName = false;
        std::string displayName;
    };
    NResult readInterfaceCorrections(ScenarioSection& section);
    void correct(SystemInterface& interface, bool& known);

    NMutexInlineRec m_mutex;
    std::vector<InterfaceCorrection> m_corrections;
    bool m_hasReachabilityOverride = false;
    ReachabilityOverride m_reachability;
};

} // namespace vmac
