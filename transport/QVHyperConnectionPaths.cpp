// The broker's choice of path: the UDP discovery, the candidate exchange,
// hole punching and the fall-back from peer-to-peer to TCP to the relay
// tunnel.
#include "transport/QVHyperConnection.h"

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVHyperMessage.h"
#include "transport/QVHyperNATPunch.h"
#include "transport/QVHyperP2P.h"
#include "transport/QVHyperPeerInfo.h"
#include "transport/QVHyperProto.h"
#include "transport/QVHyperSettings.h"
#include "transport/QVHyperUDP.h"

#define kModule "QVHyperConn"

namespace {

constexpr uint64_t kNATPunchFirstPort = 1000;
constexpr uint64_t kNATPunchPortCount = 64535;
constexpr int32_t kNATPunchTTL = 5;

// A number of a message's payload, or `fallback` when it is absent.
int32_t pathsPayloadInt(NDictionary* payload, NString* key, int32_t fallback)
{
    NSmartPtr<NNumber> number;
    if (payload)
        payload->getNumber(key, number);
    return number ? number->intValue() : fallback;
}

void pathsPayloadArray(NDictionary* payload, NString* key, NSmartPtr<NArray>& out)
{
    out = nullptr;
    if (payload)
        payload->getArray(key, out);
    if (!out)
        NArray::newEmpty(out);
}

} // namespace

int32_t QVHyperConnection::startUDPDiscovery()
{
    if (m_udpDiscovery || !m_proto)
        return -1;
    NSmartPtr<NMutableArray> endpoints;
    m_proto->udpEndpoints(endpoints);
    if (endpoints->count() < 2) {
        NLog(kModule, this, 2, "less than 2 UDP endpoints, not starting UDP.");
        return -1;
    }
    NLog(kModule, this, 3, "have %u UDP endpoints, starting UDP discovery.", uint32_t(endpoints->count()));
    std::string token = m_token ? m_token->stdString() : std::string();
    NSmartPtr<NData> digest;
    NSHA::sha256OfBytes(token.data(), token.size(), digest);
    NSmartPtr<NMutableString> hex;
    digest->hexString(hex);
    m_udpDiscovery = NMakeObject<QVHyperUDP>(hex.get(), endpoints.get(), m_settings->udpPorts,
        m_settings->udpPortsForced, m_discoverySeconds);
    m_udpDiscovery->doneListeners().add(this, &QVHyperConnection::onUDPDiscoveryFinished);
    m_udpDiscovery->failureListeners().add(this, &QVHyperConnection::onUDPDiscoveryFailed);
    m_udpDiscovery->start(m_runLoop.get());
    return 0;
}

void QVHyperConnection::addLocalUDPCandidates(NMutableArray* all)
{
    NSocket* socket = m_udpDiscovery ? m_udpDiscovery->socket() : nullptr;
    NSocketEndpoint* local = m_udpDiscovery ? m_udpDiscovery->localEndpoint() : nullptr;
    if (!socket || !local || !local->addressNoRetain())
        return;
    NLog(kModule, this, 3, "Adding local candidates");
    int32_t family = local->addressNoRetain()->type();
    NSmartPtr<NNetIfaceList> interfaces;
    NNetIfaceList::newInstance(interfaces);
    NSmartPtr<NMutableArray> addresses;
    if (interfaces)
        interfaces->copyActiveAddresses(addresses);
    for (uint64_t i = 0; addresses && i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        if (!address || address->type() != family)
            continue;
        NSmartPtr<NString> text, candidate;
        address->stringValue(text);
        NString::withFormat(candidate, "udp://%N:%d?type=local", text, int32_t(local->port()));
        NLog(kModule, this, 3, "local %N", candidate);
        all->addObject(candidate.get());
    }
}

void QVHyperConnection::onUDPDiscoveryFinished(NSmartPtr<QVHyperUDP>, int32_t natType, NSmartPtr<NArray> candidates)
{
    if (m_cancelled)
        return;
    NLog(kModule, this, 2, "UDP discovery finished, NAT type %d, candidates:", natType);
    NLog(kModule, this, 2, "%N", candidates);
    NSmartPtr<NMutableArray> all;
    if (candidates)
        NMutableArray::withArray(candidates.get(), all);
    else
        NMutableArray::create(all);
    addLocalUDPCandidates(all.get());
    if (m_isClient) {
        NLog(kModule, this, 3, "sending candidates to agent:");
        sendCandidates(all.get(), natType);
        return;
    }
    m_serverCandidates = all.get();
    m_serverNATType = natType;
    tryP2PAsServer();
}

void QVHyperConnection::onUDPDiscoveryFailed(NSmartPtr<QVHyperUDP>)
{
    if (m_cancelled)
        return;
    NSmartPtr<NArray> none;
    NArray::newEmpty(none);
    if (m_isClient) {
        NLog(kModule, this, 2, "client: udp failed, sending zero candidates to agent");
        sendCandidates(none.get(), QVHyperNATUnknown);
        return;
    }
    NLog(kModule, this, 2, "server: udp failed, sending empty candidates");
    m_serverCandidates = none;
    m_serverNATType = QVHyperNATUnknown;
    tryP2PAsServer();
}

void QVHyperConnection::tryP2PAsServer()
{
    NSmartPtr<NMutableArray> endpoints;
    if (m_proto)
        m_proto->udpEndpoints(endpoints);
    if (m_settings->udpEnabled && endpoints && endpoints->count() >= 2) {
        if (!m_clientCandidates || !m_serverCandidates) {
            NLog(kModule, this, 3, "don't yet have candidates (%p client) (%p server)", m_clientCandidates.get(),
                m_serverCandidates.get());
            return;
        }
        sendCandidates(m_serverCandidates.get(), m_serverNATType);
        NLog(kModule, this, 3, "we've client candidates, creating p2p and starting connect attempts");
        createP2P();
        NSmartPtr<NMutableArray> peers;
        endpointsOfScheme(m_clientCandidates.get(), "udp", peers);
        if (m_p2p)
            m_p2p->startConnectAttempts(peers.get());
        return;
    }
    NLog(kModule, this, 2, "we don't have UDP (or UDP tunnels), sending empty candidates");
    NSmartPtr<NArray> none;
    NArray::newEmpty(none);
    sendCandidates(none.get(), QVHyperNATUnknown);
}

void QVHyperConnection::createP2P()
{
    if (m_p2p)
        return;
    NSocket* socket = m_udpDiscovery ? m_udpDiscovery->socket() : nullptr;
    m_p2p = NMakeObject<QVHyperP2P>(m_runLoop.get(), m_token.get(), socket, m_machineUID.get(),
        m_peerInfo ? m_peerInfo->machineUID() : nullptr, m_cryptor.get(), int32_t(NAESCryptorECB::kBlockSize));
    m_p2p->setRestartSecondsForTesting(m_p2pSeconds);
    m_p2p->ackedListeners().add(this, &QVHyperConnection::onP2PAcked);
    m_p2p->failedListeners().add(this, &QVHyperConnection::onP2PFailed);
}

void QVHyperConnection::onP2PAcked(NSmartPtr<QVHyperP2P> p2p, NSmartPtr<NSocketEndpoint> endpoint)
{
    if (m_cancelled)
        return;
    if (!m_isClient) {
        NLog(kModule, this, 2, "we have P2P acked as server %N", endpoint);
        return;
    }
    NLog(kModule, this, 2, "we have P2P acked as client, sending p2p %N", endpoint);
    p2p->stop();
    NSmartPtr<NMutableDictionary> payload;
    NMutableDictionary::create(payload);
    NSmartPtr<NString> address;
    if (endpoint->addressNoRetain())
        endpoint->addressNoRetain()->stringValue(address);
    payload->setOrRemoveObjectForKey(address.get(), NSTR("remoteAddress"));
    payload->setInt64ForKey(endpoint->port(), NSTR("remotePort"));
    bool nudp = m_peerInfo && m_peerInfo->speaksUDPProtocol(NSTR("nudp")) && m_settings->udpEnabled;
    payload->setObjectForKey(nudp ? NSTR("nudp") : NSTR("udt"), NSTR("udp_protocol"));
    sendMessage(true, "p2p", payload.get(), nullptr);
    m_proto->readNext(nullptr);
}

void QVHyperConnection::onP2PFailed(NSmartPtr<QVHyperP2P>)
{
    if (m_cancelled)
        return;
    if (m_isClient) {
        tryTCPOrRelay();
        return;
    }
    NLog(kModule, this, 2, "P2P failed, waiting client");
}

void QVHyperConnection::handleServerCandidates(QVHyperMessage* message, NIOPlistStream* stream)
{
    selectMainStream(stream);
    NSmartPtr<NArray> received;
    pathsPayloadArray(message->payload(), NSTR("candidates"), received);
    takePeerCandidates(received.get(), m_clientCandidates);
    // A peer that sends no NAT type has no discovery result.
    m_clientNATType = pathsPayloadInt(message->payload(), NSTR("nat"), QVHyperNATUnknown);
    NLog(kModule, this, 2, "candidates from client %N, NAT %d", m_clientCandidates, m_clientNATType);
    tryP2PAsServer();
}

void QVHyperConnection::handleClientCandidates(QVHyperMessage* message)
{
    NSmartPtr<NArray> received;
    pathsPayloadArray(message->payload(), NSTR("candidates"), received);
    takePeerCandidates(received.get(), m_serverCandidates);
    NLog(kModule, this, 2, "candidates from agent:");
    NLog(kModule, this, 2, "%N", m_serverCandidates);
    m_serverNATType = pathsPayloadInt(message->payload(), NSTR("nat"), QVHyperNATUnknown);
    bool haveOwnUDP = m_ownUDPCandidates && m_ownUDPCandidates->count();
    if (haveOwnUDP && m_ownNATType == QVHyperNATSamePort && m_settings->natPunchEnabled)
        startNATPunch();
    if (!m_serverCandidates->count()) {
        if (haveOwnUDP) {
            createP2P();
            m_p2p->startConnectAttempts(nullptr);
            return;
        }
        NLog(kModule, this, 2, "empty candidates on both sides, using relay.");
        startTunnel();
        return;
    }
    NSmartPtr<NMutableArray> peerUDP, peerTCP;
    endpointsOfScheme(m_serverCandidates.get(), "udp", peerUDP);
    endpointsOfScheme(m_serverCandidates.get(), "tcp", peerTCP);
    m_peerTCPEndpoints = peerTCP.get();
    if (haveOwnUDP) {
        NLog(kModule, this, 2, "there is a chance we can UDP.");
        createP2P();
        m_p2p->startConnectAttempts(peerUDP.get());
        return;
    }
    NLog(kModule, this, 2, "there is no chance we can UDP, checking TCP or relay.");
    tryTCPOrRelay();
}

void QVHyperConnection::startNATPunch()
{
    NSocket* socket = m_udpDiscovery ? m_udpDiscovery->socket() : nullptr;
    NSocketEndpoint* first = NCast<NSocketEndpoint>(m_ownUDPCandidates->objectAtIndexNoRetain(0));
    if (!socket || !first || m_natPunch)
        return;
    int32_t ttl = -1;
    if (socket->ttl(&ttl).m_code < 0) {
        NLog(kModule, this, 1, "Failed to obtain original TTL value");
        ttl = -1;
    }
    m_savedTTL = ttl;
    m_natPunch = NMakeObject<QVHyperNATPunch>(first->addressNoRetain(), kNATPunchFirstPort, kNATPunchPortCount, socket,
        kNATPunchTTL);
    m_natPunch->setSavedTTL(m_savedTTL);
    m_natPunch->start(m_runLoop.get());
}

void QVHyperConnection::handleServerP2P(QVHyperMessage* message)
{
    if (m_p2p)
        m_p2p->stop();
    NDictionary* payload = message->payload();
    NSmartPtr<NString> address, protocol;
    payload->getString(NSTR("remoteAddress"), address);
    payload->getString(NSTR("udp_protocol"), protocol);
    if (!protocol)
        protocol = NSTR("udt");
    NLog(kModule, this, 2, "message p2p from client, %N:%d", address,
        pathsPayloadInt(payload, NSTR("remotePort"), 0));
    NSocket* socket = m_p2p ? m_p2p->socket() : nullptr;
    if (protocol->isEqual(NSTR("nudp")) && socket && !m_nudpSocket) {
        NLog(kModule, this, 3, "creating nudp socket based on %p", socket);
        NSocketNUDP::createWithSocket(socket, m_nudpSocket);
    } else if (!protocol->isEqual(NSTR("nudp"))) {
        NLog(kModule, this, 1, "unknown udp protocol requested: %N", protocol);
    }
    if (m_nudpSocket) {
        (void)m_nudpSocket->listen(10);
        (void)m_nudpSocket->asyncAccept(m_runLoop.get(),
            NServerSocketAcceptCallback::create(this, &QVHyperConnection::onNUDPAccepted),
            "QVHyperConnection p2p udp accept");
    }
    NSmartPtr<NDictionary> reply;
    NDictionary::withObjectForKey(protocol.get(), NSTR("udp_protocol"), reply);
    sendMessage(false, "p2p", reply.get(), nullptr);
    m_proto->readNext(nullptr);
}

void QVHyperConnection::handleClientP2P(QVHyperMessage* message)
{
    NLog(kModule, this, 2, "message p2p reply");
    NSocketEndpoint* acked = m_p2p ? m_p2p->ackedEndpoint() : nullptr;
    NSocket* socket = m_p2p ? m_p2p->socket() : nullptr;
    if (!acked || !socket) {
        // A reply nobody asked for: nothing to connect over.
        NLog(kModule, this, 1, "p2p reply without an acknowledged endpoint, trying TCP or relay");
        tryTCPOrRelay();
        return;
    }
    socket->localEndpoint(m_p2pLocalEndpoint);
    NSmartPtr<NString> protocol;
    if (message->payload())
        message->payload()->getString(NSTR("udp_protocol"), protocol);
    if (protocol && !protocol->isEqual(NSTR("nudp"))) {
        // No reliable UDP socket can be made: the next path is tried, as
        // when hole punching fails.
        NLog(kModule, this, 1, "unknown udp protocol %N requested", protocol);
        tryTCPOrRelay();
        return;
    }
    NLog(kModule, this, 3, "creating nudp socket based on %p", socket);
    NSocketNUDP::createWithSocket(socket, m_nudpSocket);
    if (!m_nudpSocket) {
        tryTCPOrRelay();
        return;
    }
    NLog(kModule, this, 2, "Connecting nudp to %N", acked);
    NResult result = m_nudpSocket->asyncConnect(m_runLoop.get(), acked,
        NSocketConnectCallback::create(this, &QVHyperConnection::onNUDPConnected), "QVHyperConnection udp connect");
    if (result.m_code != -101)
        NLog(kModule, this, 1, "nudp connectasync fail %d", result.m_code);
    armTcpfailTimer();
}

void QVHyperConnection::tryTCPOrRelay()
{
    if (!m_peerTCPEndpoints || !m_peerTCPEndpoints->count() || !m_settings->localTCPEnabled) {
        NLog(kModule, this, 2, "P2P failed, no TCP, using relay.");
        startTunnel();
        return;
    }
    NLog(kModule, this, 2, "we have TCP enabled and TCP candidates");
    startTCPConnects();
    armTcpfailTimer();
}

void QVHyperConnection::armTcpfailTimer()
{
    m_tcpfailTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperConnection::onTcpfailTimer),
        false, "tcpfail", m_tcpfailSeconds);
}

void QVHyperConnection::onTcpfailTimer(NRunLoop*, int32_t)
{
    NLog(kModule, this, 2, "Direct stream timed out, starting tunnel");
    m_tcpfailTimer.invalidate();
    stopUDP();
    stopTCP();
    startTunnel();
}

void QVHyperConnection::startTunnel()
{
    if (m_cancelled || !m_proto)
        return;
    NLog(kModule, this, 2, "starting tunnel");
    sendMessage(true, "starttunnel", nullptr, nullptr);
    m_proto->readNext(nullptr);
}
