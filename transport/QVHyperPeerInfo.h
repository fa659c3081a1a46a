#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NArray;
class NDictionary;
class NSocketAddress;
class NString;

// The peer of a broker as the tunnel service describes it in "peerinfo":
// its addresses, machine uid, broker version and what it speaks. An
// immutable value, read on the broker's run loop.
class QVHyperPeerInfo : public NObject {
    N_CLASS(QVHyperPeerInfo, NObject)
public:
    // The version "MAJOR.MINOR" is split at "."; anything but exactly two
    // parts gives 0.0, a part that is no number 0.
    QVHyperPeerInfo(NString* proto, NSocketAddress* externalAddress, NSocketAddress* internalAddress,
        NString* machineUID, NString* hyperVersion, NArray* udpProtocols, NString* clientInfo, NArray* cryptMethods);
    ~QVHyperPeerInfo() override;

    // From the "peerinfo" dictionary: values of another type count as
    // absent; the addresses must be numeric.
    static void withDictionary(NDictionary* peerInfo, NSmartPtr<QVHyperPeerInfo>& out);

    NString* proto() const { return m_proto.get(); }
    NSocketAddress* externalAddress() const { return m_externalAddress.get(); }
    NSocketAddress* internalAddress() const { return m_internalAddress.get(); }
    NString* machineUID() const { return m_machineUID.get(); }
    NArray* udpProtocols() const { return m_udpProtocols.get(); }
    NString* clientInfo() const { return m_clientInfo.get(); }
    NArray* cryptMethods() const { return m_cryptMethods.get(); }
    int32_t versionMajor() const { return m_versionMajor; }
    int32_t versionMinor() const { return m_versionMinor; }
    // Whether "udp_protocols" lists `protocol`.
    bool speaksUDPProtocol(NString* protocol) const;

private:
    NSmartPtr<NString> m_proto;
    NSmartPtr<NSocketAddress> m_externalAddress;
    NSmartPtr<NSocketAddress> m_internalAddress;
    NSmartPtr<NString> m_machineUID;
    NSmartPtr<NArray> m_udpProtocols;
    int32_t m_versionMajor = 0;
    int32_t m_versionMinor = 0;
    NSmartPtr<NString> m_clientInfo;
    NSmartPtr<NArray> m_cryptMethods;
};
