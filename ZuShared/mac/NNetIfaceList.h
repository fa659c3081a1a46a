#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMutableArray;
class NMutableDictionary;
class NSocketAddress;
class NString;

// The machine's network interfaces with their addresses, which of them are
// usable, the local addresses, the primary interface and the default
// gateway. Each query reads the system afresh; a list holds no state, so any
// thread may use one. Users make one per use (newInstance).
//
// An interface is a dictionary:
//   "name"         NString   the system's interface name
//   "friendlyName" NString   the display name, when the system gives one
//   "orderIndex"   int32     0, 1, 2, ... in the order of first appearance
//   "isLinkActive" boolean
//   "up", "loopback"  true, present when the interface is so
//   "ether"        NData     the 6-byte hardware address
//   "address", "netmask", "bcast"   NSocketAddress: its last IPv4 address,
//                  that address's mask (0.0.0.0 without one) and, for a
//                  broadcast interface, its broadcast address
//   "address_v6"   NSocketAddress: its last IPv6 address
//   "addresses"    NMutableArray of every IPv4 and IPv6 NSocketAddress
// An interface is usable when "isLinkActive" is true and it has an
// "address" or an "address_v6".
class NNetIfaceList : public NObject {
    N_CLASS(NNetIfaceList, NObject)
public:
    ~NNetIfaceList() override;

    // A new list of the first implementation of "NNetIfaceList", or null.
    static void newInstance(NSmartPtr<NNetIfaceList>& out);

    // Name to interface, for all interfaces.
    virtual void copyAllInterfacesByName(NSmartPtr<NMutableDictionary>& out);
    // Name to interface, for the usable ones.
    virtual void copyActiveInterfacesByName(NSmartPtr<NMutableDictionary>& out);
    // The interfaces in order; without the unusable ones unless asked.
    virtual void copyInterfaces(bool includeInactive, NSmartPtr<NMutableArray>& out) = 0;
    // The usable interface that appeared first; null when none is usable.
    virtual void copyPrimaryInterfaceName(NSmartPtr<NString>& out);
    // 0 with the default route's gateway; -1 (null) otherwise. -1 here.
    virtual NResult copyDefaultGateway(NSmartPtr<NSocketAddress>& out);
    // Every address of every usable interface, interface by interface.
    virtual void copyActiveAddresses(NSmartPtr<NMutableArray>& out);

protected:
    NNetIfaceList();
};
