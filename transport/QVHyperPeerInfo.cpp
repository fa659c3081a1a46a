#include "transport/QVHyperPeerInfo.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/text/NString.h"

#define kModule "QVHyperPeerInfo"

namespace {

void peerInfoNumericAddress(NString* text, NSmartPtr<NSocketAddress>& out)
{
    out = nullptr;
    if (!text)
        return;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(text, address);
    if (address)
        out = address.get();
}

int32_t peerInfoVersionPart(NString* text)
{
    int32_t value = 0;
    if (text->getInt(&value).failed())
        return 0;
    return value;
}

} // namespace

QVHyperPeerInfo::QVHyperPeerInfo(NString* proto, NSocketAddress* externalAddress, NSocketAddress* internalAddress,
    NString* machineUID, NString* hyperVersion, NArray* udpProtocols, NString* clientInfo, NArray* cryptMethods)
    : m_proto(proto)
    , m_externalAddress(externalAddress)
    , m_internalAddress(internalAddress)
    , m_machineUID(machineUID)
    , m_udpProtocols(udpProtocols)
    , m_clientInfo(clientInfo)
    , m_cryptMethods(cryptMethods)
{
    if (!hyperVersion)
        return;
    NSmartPtr<NMutableArray> parts;
    hyperVersion->componentsSeparatedByString(NSTR("."), parts);
    if (!parts || parts->count() != 2)
        return;
    NString* major = NCast<NString>(parts->objectAtIndexNoRetain(0));
    NString* minor = NCast<NString>(parts->objectAtIndexNoRetain(1));
    if (!major || !minor)
        return;
    m_versionMajor = peerInfoVersionPart(major);
    m_versionMinor = peerInfoVersionPart(minor);
}

QVHyperPeerInfo::~QVHyperPeerInfo() = default;

void QVHyperPeerInfo::withDictionary(NDictionary* peerInfo, NSmartPtr<QVHyperPeerInfo>& out)
{
    NSmartPtr<NString> externalIP, internalIP, proto, machineUID, hyperVersion, clientInfo;
    NSmartPtr<NArray> udpProtocols, cryptMethods;
    peerInfo->getString(NSTR("external_ip"), externalIP);
    peerInfo->getString(NSTR("internal_ip"), internalIP);
    peerInfo->getString(NSTR("proto"), proto);
    peerInfo->getString(NSTR("machineuid"), machineUID);
    peerInfo->getString(NSTR("hyperversion"), hyperVersion);
    peerInfo->getArray(NSTR("udp_protocols"), udpProtocols);
    peerInfo->getString(NSTR("clientinfo"), clientInfo);
    peerInfo->getArray(NSTR("crypt_methods"), cryptMethods);
    NSmartPtr<NSocketAddress> external, internal;
    peerInfoNumericAddress(externalIP.get(), external);
    peerInfoNumericAddress(internalIP.get(), internal);
    out = NMakeObject<QVHyperPeerInfo>(proto.get(), external.get(), internal.get(), machineUID.get(),
        hyperVersion.get(), udpProtocols.get(), clientInfo.get(), cryptMethods.get());
}

bool QVHyperPeerInfo::speaksUDPProtocol(NString* protocol) const
{
    if (!m_udpProtocols)
        return false;
    for (uint64_t i = 0; i < m_udpProtocols->count(); ++i) {
        NString* entry = NCast<NString>(m_udpProtocols->objectAtIndexNoRetain(i));
        if (entry && entry->isEqual(protocol))
            return true;
    }
    return false;
}
