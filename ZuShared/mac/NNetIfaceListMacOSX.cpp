#include "ZuShared/mac/NNetIfaceListMacOSX.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/network/Network.h"

#define kModule "NNetIfaceListMacOSX"

N_REGISTER_CLASS(NNetIfaceListMacOSX, NNetIfaceList, 1);

namespace {

void ipv4Address(const uint8_t bytes[16], NSmartPtr<NSocketAddressPosix>& out)
{
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    NSocketAddressPosix::createIPv4(value, out);
}

NMutableDictionary* recordNamed(NMutableArray* records, NString* name)
{
    for (uint64_t i = 0; i < records->count(); ++i) {
        NMutableDictionary* record = NCast<NMutableDictionary>(records->objectAtIndexNoRetain(i));
        NSmartPtr<NString> recordName;
        record->getString(NSTR("name"), recordName);
        if (NIsEqual(recordName, name))
            return record;
    }
    return nullptr;
}

void appendAddress(NMutableDictionary* record, NSocketAddress* address)
{
    NSmartPtr<NMutableArray> addresses;
    record->getMutableArray(NSTR("addresses"), addresses);
    if (!addresses) {
        NMutableArray::create(addresses);
        record->setObjectForKey(addresses, NSTR("addresses"));
    }
    addresses->addObject(address);
}

const vmac::SystemInterface* knownInterface(const std::vector<vmac::SystemInterface>& known, const std::string& name)
{
    for (const vmac::SystemInterface& interface : known) {
        if (interface.name == name)
            return &interface;
    }
    return nullptr;
}

bool isUsable(NDictionary* record)
{
    NSmartPtr<NObject> address;
    NSmartPtr<NObject> addressV6;
    record->objectForKey(NSTR("address"), address);
    record->objectForKey(NSTR("address_v6"), addressV6);
    return record->boolForKey(NSTR("isLinkActive")) && (address || addressV6);
}

} // namespace

NNetIfaceListMacOSX::NNetIfaceListMacOSX() = default;

NNetIfaceListMacOSX::~NNetIfaceListMacOSX() = default;

void NNetIfaceListMacOSX::enumerate(NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    if (!network)
        return;
    // Without the configuration view every interface counts as unknown to it.
    std::vector<vmac::SystemInterface> known;
    NResult result = network->systemInterfaces(known);
    if (result.failed())
        NLog(kModule, this, kNLogLevelDebug, "no interface configuration: %d", result.m_code);
    std::vector<vmac::InterfaceAddress> entries;
    result = network->addressList(entries);
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelDebug, "no address list: %d", result.m_code);
        return;
    }

    int32_t created = 0;
    for (const vmac::InterfaceAddress& entry : entries) {
        NSmartPtr<NString> name;
        NString::withStdString(entry.name, kNStringEncodingASCII, name);
        if (!name)
            continue;
        const vmac::SystemInterface* configured = knownInterface(known, entry.name);
        NMutableDictionary* record = recordNamed(out, name);
        if (!record) {
            NSmartPtr<NMutableDictionary> made;
            NMutableDictionary::create(made);
            made->setObjectForKey(name, NSTR("name"));
            if (configured && !configured->displayName.empty()) {
                NSmartPtr<NString> friendly;
                NString::withStdString(configured->displayName, kNStringEncodingUTF8, friendly);
                made->setOrRemoveObjectForKey(friendly, NSTR("friendlyName"));
            }
            NSmartPtr<NNumber> order;
            NNumber::withInt(created++, order);
            made->setObjectForKey(order, NSTR("orderIndex"));
            out->addObject(made);
            record = made;
        }

        if (entry.family == vmac::AddressFamily::IPv4) {
            NSmartPtr<NSocketAddressPosix> address;
            NSmartPtr<NSocketAddressPosix> netmask;
            ipv4Address(entry.address, address);
            ipv4Address(entry.netmask, netmask); // all zero without one
            record->setObjectForKey(address, NSTR("address"));
            appendAddress(record, address);
            record->setObjectForKey(netmask, NSTR("netmask"));
            if (entry.flags & vmac::kInterfaceBroadcast) {
                NSmartPtr<NSocketAddressPosix> broadcast;
                ipv4Address(entry.broadcast, broadcast);
                record->setObjectForKey(broadcast, NSTR("bcast"));
            }
        } else if (entry.family == vmac::AddressFamily::IPv6) {
            NSmartPtr<NSocketAddressPosix> address;
            NSocketAddressPosix::createIPv6(entry.address, address);
            appendAddress(record, address);
            record->setObjectForKey(address, NSTR("address_v6"));
        } else if (entry.family == vmac::AddressFamily::Link && entry.linkAddressLength >= 6) {
            // A link without a six-byte hardware address (a tunnel) has no "ether".
            NSmartPtr<NData> ether;
            NData::withBytes(entry.linkAddress, 6, ether);
            record->setObjectForKey(ether, NSTR("ether"));
        }

        bool linkActive;
        if (configured) {
            linkActive = configured->linkActive;
        } else {
            NSmartPtr<NObject> address;
            record->objectForKey(NSTR("address"), address);
            linkActive = address && !(entry.flags & vmac::kInterfaceLoopback);
        }
        record->setBoolForKey(linkActive, NSTR("isLinkActive"));
        if (entry.flags & vmac::kInterfaceUp)
            record->setBoolForKey(true, NSTR("up"));
        if (entry.flags & vmac::kInterfaceLoopback)
            record->setBoolForKey(true, NSTR("loopback"));
    }
}

void NNetIfaceListMacOSX::copyInterfaces(bool includeInactive, NSmartPtr<NMutableArray>& out)
{
    enumerate(out);
    if (includeInactive)
        return;
    uint64_t i = 0;
    while (i < out->count()) {
        if (isUsable(NCast<NDictionary>(out->objectAtIndexNoRetain(i))))
            ++i;
        else
            out->removeObjectAtIndex(i);
    }
}

NResult NNetIfaceListMacOSX::copyDefaultGateway(NSmartPtr<NSocketAddress>& out)
{
    out = nullptr;
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    std::vector<vmac::Route> routes;
    if (!network || network->routeTable(routes).failed()) {
        NLog(kModule, this, kNLogLevelDebug, "sysctl: net.route.0.0.dump");
        return NResult { kNResultFail };
    }
    // The default route, not merely the first route listed: the first may
    // lead to some subnet's router.
    const vmac::Route* chosen = nullptr;
    for (const vmac::Route& route : routes) {
        if (route.destinationLength != 0 || !route.hasGateway)
            continue;
        if (!chosen || (route.family == AF_INET && chosen->family != AF_INET)
            || (route.family == chosen->family && route.metric < chosen->metric))
            chosen = &route;
    }
    if (!chosen)
        return NResult { kNResultFail };
    NSmartPtr<NData> bytes;
    NData::withBytes(chosen->gateway, chosen->gatewayLength, bytes);
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithSockaddrData(bytes, nullptr, address);
    if (!address)
        return NResult { kNResultFail };
    out = address.get();
    return NResult {};
}
