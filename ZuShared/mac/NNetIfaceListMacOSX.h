#pragma once

#include "ZuShared/mac/NNetIfaceList.h"

// The interface list over the platform's network service: its
// configuration view (which interfaces it knows, their display names and
// link state) and its address list. Registered as the implementation of
// "NNetIfaceList".
//
// An interface the configuration knows takes its link state from it; any
// other interface counts as linked when it holds an IPv4 address and is no
// loopback interface, so a tunnel becomes usable with its IPv4 address and
// loopback never does.
class NNetIfaceListMacOSX : public NNetIfaceList {
    N_CLASS(NNetIfaceListMacOSX, NNetIfaceList)
public:
    NNetIfaceListMacOSX();
    ~NNetIfaceListMacOSX() override;

    void copyInterfaces(bool includeInactive, NSmartPtr<NMutableArray>& out) override;
    // The gateway of the default route (the one with the lowest metric,
    // IPv4 before IPv6); -1 when there is none or the routes cannot be read.
    NResult copyDefaultGateway(NSmartPtr<NSocketAddress>& out) override;

private:
    // Every interface, in order of first appearance.
    void enumerate(NSmartPtr<NMutableArray>& out);
};
