#include "platform/network/Network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"
#include "platform/network/Netlink.h"
#include "platform/network/ReachabilityTarget.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Network, Service, 1);

namespace {

// The carrier flag of the kernel's link messages (IFF_LOWER_UP), which the C
// library's interface header does not name.
constexpr uint32_t kLinkLowerUp = 0x10000;

struct LinkFacts {
    std::string name;
    std::string kind;
    uint16_t type = 0;
    uint32_t flags = 0;
    uint8_t address[32] = {};
    size_t addressLength = 0;
};

void parseLink(const nlmsghdr* message, std::vector<LinkFacts>& out)
{
    if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    LinkFacts link;
    link.type = info->ifi_type;
    link.flags = info->ifi_flags;
    forEachNetlinkAttribute(IFLA_RTA(info), message->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)),
        [&](uint16_t type, const uint8_t* payload, size_t length) {
            if (type == IFLA_IFNAME) {
                link.name.assign(reinterpret_cast<const char*>(payload), strnlen(reinterpret_cast<const char*>(payload), length));
            } else if (type == IFLA_ADDRESS) {
                link.addressLength = std::min(length, sizeof link.address);
                std::memcpy(link.address, payload, link.addressLength);
            } else if (type == IFLA_LINKINFO) {
                forEachNetlinkAttribute(payload, length, [&](uint16_t inner, const uint8_t* value, size_t size) {
                    if (inner == IFLA_INFO_KIND)
                        link.kind.assign(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), size));
                });
            }
        });
    if (!link.name.empty())
        out.push_back(link);
}

bool isWireless(const std::string& name)
{
    // Only the sysfs of the namespace that mounted it knows; a wrong answer
    // here changes a display name, nothing else.
    struct stat status {};
    std::string base = "/sys/class/net/" + name;
    return stat((base + "/wireless").c_str(), &status) == 0 || stat((base + "/phy80211").c_str(), &status) == 0;
}

std::string displayNameFor(const LinkFacts& link)
{
    if (link.kind == "bridge")
        return "Bridge";
    if (link.kind == "veth")
        return "Virtual Ethernet";
    if (link.kind == "bond")
        return "Bond";
    if (link.kind == "vlan")
        return "VLAN";
    if (link.type != ARPHRD_ETHER)
        return "Tunnel";
    if (isWireless(link.name))
        return "Wi-Fi";
    return "Ethernet";
}

std::string hardwareAddressText(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void copyAddress(const sockaddr* address, AddressFamily family, uint8_t out[16])
{
    if (family == AddressFamily::IPv4)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
}

// The gateway bytes of `family` as a system socket address.
void setGateway(Route& route, int family, const uint8_t* bytes, size_t length)
{
    if (family == AF_INET && length >= 4) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, bytes, 4);
        std::memcpy(route.gateway, &address, sizeof address);
        route.gatewayLength = sizeof address;
        route.hasGateway = true;
    } else if (family == AF_INET6 && length >= 16) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, bytes, 16);
        if (IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr))
            address.sin6_scope_id = route.interfaceIndex;
        std::memcpy(route.gateway, &address, sizeof address);
        route.gatewayLength = sizeof address;
        route.hasGateway = true;
    }
}

void parseRoute(const nlmsghdr* message, std::vector<Route>& out)
{
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (header->rtm_type != RTN_UNICAST || (header->rtm_family != AF_INET && header->rtm_family != AF_INET6))
        return;
    Route route;
    route.family = header->rtm_family;
    route.destinationLength = header->rtm_dst_len;
    uint32_t table = header->rtm_table;
    // The gateway is set after the walk: a link-local IPv6 gateway needs the
    // interface, which may come later.
    const uint8_t* gateway = nullptr;
    size_t gatewayLength = 0;
    int gatewayFamily = route.family;
    size_t addressLength = route.family == AF_INET ? 4 : 16;
    forEachNetlinkAttribute(RTM_RTA(header), message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)),
        [&](uint16_t type, const uint8_t* payload, size_t length) {
            switch (type) {
            case RTA_DST:
                if (length >= addressLength)
                    std::memcpy(route.destination, payload, addressLength);
                break;
            case RTA_GATEWAY:
                gateway = payload;
                gatewayLength = length;
                break;
            case RTA_VIA:
                if (length >= sizeof(rtvia)) {
                    const rtvia* via = reinterpret_cast<const rtvia*>(payload);
                    gatewayFamily = via->rtvia_family;
                    gateway = payload + sizeof(rtvia);
                    gatewayLength = length - sizeof(rtvia);
                }
                break;
            case RTA_OIF:
                if (length >= 4)
                    std::memcpy(&route.interfaceIndex, payload, 4);
                break;
            case RTA_PRIORITY:
                if (length >= 4)
                    std::memcpy(&route.metric, payload, 4);
                break;
            case RTA_TABLE:
                if (length >= 4)
                    std::memcpy(&table, payload, 4);
                break;
            case RTA_MULTIPATH:
                // The first next hop stands for the route.
                if (length >= sizeof(rtnexthop) && !gateway) {
                    const rtnexthop* hop = reinterpret_cast<const rtnexthop*>(payload);
                    size_t hopLength = std::min<size_t>(hop->rtnh_len, length);
                    if (hopLength < sizeof(rtnexthop))
                        break;
                    route.interfaceIndex = uint32_t(hop->rtnh_ifindex);
                    forEachNetlinkAttribute(RTNH_DATA(hop), hopLength - RTNH_LENGTH(0),
                        [&](uint16_t inner, const uint8_t* value, size_t size) {
                            if (inner == RTA_GATEWAY) {
                                gateway = value;
                                gatewayLength = size;
                            }
                        });
                }
                break;
            default:
                break;
            }
        });
    if (table != RT_TABLE_MAIN)
        return;
    if (gateway)
        setGateway(route, gatewayFamily, gateway, gatewayLength);
    out.push_back(route);
}

// A kernel socket for one query, unless the query's fault point is armed.
NResult openForQuery(const char* faultPoint, NetlinkSocket& socket)
{
    NResult result = Faults::check(faultPoint);
    if (result.failed())
        return result;
    return socket.open(0);
}

} // namespace

Network::Network() = default;

Network::~Network() = default;

void Network::current(NSmartPtr<Network>& out)
{
    Machine::service(out);
}

NResult Network::readInterfaceCorrections(ScenarioSection& section)
{
    NSmartPtr<NDictionary> interfaces;
    NResult result = section.readDictionary("interfaces", interfaces);
    if (result.failed() || !interfaces)
        return result;
    ScenarioSection list(section.name() + ".interfaces", interfaces);
    NSmartPtr<NMutableArray> names;
    interfaces->allKeys(names);
    for (uint64_t i = 0; names && i < names->count(); ++i) {
        NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
        if (!name)
            return ScenarioSection::refuse(list.name(), "a key is not a string");
        InterfaceCorrection correction;
        correction.name = name->stdString();
        result = list.readSection(correction.name.c_str(), [&](ScenarioSection& reader) {
            Fact<bool> known;
            Fact<bool> linkActive;
            Fact<NSmartPtr<NString>> displayName;
            NResult read = reader.readBool("known", known);
            if (read.ok())
                read = reader.readBool("linkActive", linkActive);
            if (read.ok())
                read = reader.readString("displayName", displayName);
            if (known.source == FactSource::Given)
                correction.known = known.value ? 1 : 0;
            if (linkActive.source == FactSource::Given)
                correction.linkActive = linkActive.value ? 1 : 0;
            if (displayName.source == FactSource::Given) {
                correction.hasDisplayName = true;
                correction.displayName = displayName.value->stdString();
            }
            return read;
        });
        if (result.failed())
            return result;
        m_corrections.push_back(correction);
    }
    return NResult {};
}

NResult Network::configure(ScenarioSection& section)
{
    NResult result = readInterfaceCorrections(section);
    if (result.failed())
        return result;
    return section.readSection("reachability", [&](ScenarioSection& reader) {
        Fact<bool> reachable;
        Fact<NSmartPtr<NString>> via;
        NResult read = reader.readBool("reachable", reachable);
        if (read.ok())
            read = reader.readString("via", via);
        if (read.failed())
            return read;
        if (reachable.source != FactSource::Given)
            return ScenarioSection::refuse(reader.name() + ".reachable", "expected true or false");
        m_hasReachabilityOverride = true;
        m_reachability.reachable = reachable.value;
        m_reachability.via = via.source == FactSource::Given ? via.value->stdString() : std::string();
        return NResult {};
    });
}

void Network::activated()
{
    ReachabilityTarget::reevaluateAll();
}

void Network::correct(SystemInterface& interface, bool& known)
{
    NMutexLocker locker(m_mutex);
    for (const InterfaceCorrection& correction : m_corrections) {
        if (correction.name != interface.name)
            continue;
        if (correction.known >= 0)
            known = correction.known == 1;
        if (correction.linkActive >= 0)
            interface.linkActive = correction.linkActive == 1;
        if (correction.hasDisplayName)
            interface.displayName = correction.displayName;
    }
}

NResult Network::systemInterfaces(std::vector<SystemInterface>& out)
{
    out.clear();
    NetlinkSocket socket;
    NResult result = openForQuery("network.links", socket);
    if (result.failed())
        return result;
    std::vector<LinkFacts> links;
    result = socket.dump(RTM_GETLINK, sizeof(ifinfomsg), [&](const nlmsghdr* message) { parseLink(message, links); });
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "interface list unavailable: %d", result.m_code);
        return result;
    }
    for (const LinkFacts& link : links) {
        SystemInterface interface;
        interface.name = link.name;
        interface.displayName = displayNameFor(link);
        interface.hardwareAddress = hardwareAddressText(link.address, link.addressLength);
        interface.linkActive = (link.flags & IFF_UP) && (link.flags & kLinkLowerUp);
        bool loopback = (link.flags & IFF_LOOPBACK) || link.type == ARPHRD_LOOPBACK;
        bool known = !loopback && link.type == ARPHRD_ETHER && link.addressLength == 6;
        correct(interface, known);
        // Loopback is never a network the outside can reach us on.
        if (known && !loopback)
            out.push_back(interface);
    }
    return NResult {};
}

NResult Network::addressList(std::vector<InterfaceAddress>& out)
{
    out.clear();
    NResult result = Faults::check("network.addresses");
    if (result.failed())
        return result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return NResult { NResultFromLastErrno() };
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        InterfaceAddress address;
        address.name = entry->ifa_name;
        if (entry->ifa_flags & IFF_UP)
            address.flags |= kInterfaceUp;
        if (entry->ifa_flags & IFF_LOOPBACK)
            address.flags |= kInterfaceLoopback;
        if (entry->ifa_flags & IFF_BROADCAST)
            address.flags |= kInterfaceBroadcast;
        int family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        if (family == AF_INET || family == AF_INET6) {
            address.family = family == AF_INET ? AddressFamily::IPv4 : AddressFamily::IPv6;
            copyAddress(entry->ifa_addr, address.family, address.address);
            if (entry->ifa_netmask && entry->ifa_netmask->sa_family == family) {
                address.hasNetmask = true;
                copyAddress(entry->ifa_netmask, address.family, address.netmask);
            }
            if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr
                && entry->ifa_broadaddr->sa_family == family) {
                copyAddress(entry->ifa_broadaddr, address.family, address.broadcast);
                // Where the kernel keeps no broadcast address, the C library
                // repeats the interface's own address in its place.
                address.hasBroadcast = std::memcmp(address.broadcast, address.address, 16) != 0;
                if (!address.hasBroadcast)
                    std::memset(address.broadcast, 0, sizeof address.broadcast);
            }
        } else if (family == AF_PACKET) {
            address.family = AddressFamily::Link;
            const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            address.linkAddressLength = uint8_t(std::min<size_t>(link->sll_halen, sizeof link->sll_addr));
            std::memcpy(address.linkAddress, link->sll_addr, address.linkAddressLength);
        }
        out.push_back(address);
    }
    freeifaddrs(list);
    return NResult {};
}

NResult Network::routeTable(std::vector<Route>& out)
{
    out.clear();
    NetlinkSocket socket;
    NResult result = openForQuery("network.routes", socket);
    if (result.failed())
        return result;
    return socket.dump(RTM_GETROUTE, sizeof(rtmsg), [&](const nlmsghdr* message) { parseRoute(message, out); });
}

bool Network::reachabilityOverride(ReachabilityOverride& out)
{
    NMutexLocker locker(m_mutex);
    if (!m_hasReachabilityOverride)
        return false;
    out = m_reachability;
    return true;
}

void Network::setReachabilityForTesting(bool reachable, const char* via)
{
    {
        NMutexLocker locker(m_mutex);
        m_hasReachabilityOverride = true;
        m_reachability.reachable = reachable;
        m_reachability.via = via ? via : "";
    }
    ReachabilityTarget::reevaluateAll();
}

void Network::clearReachabilityForTesting()
{
    {
        NMutexLocker locker(m_mutex);
        m_hasReachabilityOverride = false;
    }
    ReachabilityTarget::reevaluateAll();
}

} // namespace vmac
