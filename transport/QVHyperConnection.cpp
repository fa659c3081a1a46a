#include "transport/QVHyperConnection.h"

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/net/NIOPlistStream.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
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

QVHyperConnection::QVHyperConnection(NString* token, NArray* tunnels, NString* machineUID, NString* targetMachineUID,
    QVHyperSettings* settings, NObject* serverParams)
    : m_settings(settings)
    , m_tunnels(tunnels)
    , m_machineUID(machineUID)
    , m_targetMachineUID(targetMachineUID)
    , m_serverParams(serverParams)
    , m_isClient(targetMachineUID != nullptr)
    , m_token(token)
{
    if (!m_settings)
        QVHyperSettings::create(m_settings);
    if (!m_machineUID) {
        NSmartPtr<NGUID> guid;
        NGUID::create(guid);
        guid->string(m_machineUID);
        NLog(kModule, this, 3, "using generated machineid");
    }
}

QVHyperConnection::~QVHyperConnection()
{
    cancel();
    NLog(kModule, this, 3, "dtor");
}

const char* QVHyperConnection::modeName(int32_t mode)
{
    switch (mode) {
    case QVHyperModeTCP:
        return "TCP";
    case QVHyperModeNUDP:
        return "NUDP";
    case QVHyperModeTunnel:
        return "Tunnel";
    case QVHyperModeWSLocal:
        return "WSLocal";
    default:
        return "Unknown";
    }
}

const char* QVHyperConnection::modeName() const
{
    return modeName(m_mode);
}

NResult QVHyperConnection::start(NRunLoop* runLoop)
{
    m_runLoop = runLoop;
    NSmartPtr<NMutableDictionary> clientInfo;
    buildClientInfo(clientInfo);
    NLog(kModule, this, 3, "preparing client info");
    m_proto = NMakeObject<QVHyperProto>(runLoop, m_tunnels.get(), clientInfo.get(), m_token.get(),
        m_settings->proxySettings.get());
    m_proto->failureListeners().add(this, &QVHyperConnection::onProtoFailed);
    m_proto->receivedListeners().add(this, &QVHyperConnection::onProtoMessage);
    m_proto->sentListeners().add(this, &QVHyperConnection::onProtoMessageSent);
    NResult result = m_proto->start(m_settings->tunnelTCPEnabled, m_settings->tunnelWSEnabled,
        m_settings->tunnelWSSEnabled);
    if (result.m_code == 0)
        m_hyperfailTimer = runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperConnection::onHyperfailTimer),
            false, "hyperfail", m_hyperfailSeconds);
    return result;
}

void QVHyperConnection::buildClientInfo(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    NSmartPtr<NString> machine = m_machineUID;
    if (!machine)
        NString::emptyString(machine);
    out->setObjectForKey(machine.get(), NSTR("machineuid"));
    if (m_isClient)
        out->setObjectForKey(m_targetMachineUID.get(), NSTR("targetmachineuid"));
    out->setOrRemoveObjectForKey(m_token.get(), NSTR("token"));
    NSmartPtr<NMutableArray> addresses;
    NMutableArray::create(addresses);
    NSmartPtr<NNetIfaceList> interfaces;
    NNetIfaceList::newInstance(interfaces);
    NSmartPtr<NMutableArray> local;
    if (interfaces)
        interfaces->copyActiveAddresses(local);
    for (uint64_t i = 0; local && i < local->count(); ++i) {
        NSmartPtr<NString> text;
        if (NSocketAddress* address = NCast<NSocketAddress>(local->objectAtIndexNoRetain(i)))
            address->stringValue(text);
        if (text)
            addresses->addObject(text.get());
    }
    out->setObjectForKey(addresses.get(), NSTR("internal_addresses"));
    NSmartPtr<NString> version;
    NString::withFormat(version, "%d.%d", 1, 1);
    out->setObjectForKey(version.get(), NSTR("hyperversion"));
    NSmartPtr<NArray> crypt;
    NArray::withObject(NSTR("aes128_cbc"), crypt);
    out->setObjectForKey(crypt.get(), NSTR("crypt_methods"));
    if (m_settings->udpEnabled) {
        NSmartPtr<NArray> protocols;
        NArray::withObject(NSTR("nudp"), protocols);
        out->setObjectForKey(protocols.get(), NSTR("udp_protocols"));
    }
}

void QVHyperConnection::takePeerInfo(QVHyperMessage* message)
{
    NDictionary* payload = message->payload();
    if (!payload)
        return;
    NSmartPtr<NDictionary> peer;
    payload->getDictionary(NSTR("peerinfo"), peer);
    if (peer)
        QVHyperPeerInfo::withDictionary(peer.get(), m_peerInfo);
    NSmartPtr<NString> externalIP;
    NSmartPtr<NNumber> externalPort;
    payload->getString(NSTR("external_ip"), externalIP);
    payload->getNumber(NSTR("external_port"), externalPort);
    if (externalIP && externalPort) {
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::createWithString(externalIP.get(), externalPort->longValue(), endpoint);
        // A host name is no address: the endpoint stays as it was.
        if (endpoint)
            m_ownExternalEndpoint = endpoint;
    }
}

void QVHyperConnection::onProtoFailed(NSmartPtr<QVHyperProto>, NResult code)
{
    NLog(kModule, this, 1, "proto failed");
    fail(code.m_code);
}

void QVHyperConnection::onProtoMessage(NSmartPtr<QVHyperProto>, NSmartPtr<QVHyperMessage> message,
    NSmartPtr<NIOPlistStream> stream)
{
    if (m_cancelled)
        return;
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    NSmartPtr<NSocketEndpoint> remote;
    if (socket)
        socket->remoteEndpoint(remote);
    NLog(kModule, this, 3, "didRead %N on %N", message->name(), remote);
    if (m_isClient)
        handleClientMessage(message.get(), stream.get());
    else
        handleServerMessage(message.get(), stream.get());
}

void QVHyperConnection::selectMainStream(NIOPlistStream* stream)
{
    NSmartPtr<NDictionary> info;
    m_proto->selectMainStream(stream, info);
    if (info)
        m_tunnelInfo = info;
}

void QVHyperConnection::sendMessage(bool request, const char* name, NDictionary* payload, NIOPlistStream* stream)
{
    if (!m_proto)
        return;
    NSmartPtr<NString> text;
    NString::withUTF8String(name, text);
    NSmartPtr<QVHyperMessage> message;
    if (request)
        QVHyperMessage::request(text.get(), payload, message);
    else
        QVHyperMessage::response(text.get(), payload, message);
    m_proto->send(message.get(), stream);
}

void QVHyperConnection::handleServerMessage(QVHyperMessage* message, NIOPlistStream* stream)
{
    if (message->isNamed("peerinfo")) {
        takePeerInfo(message);
        makeCryptor();
        m_proto->readNext(stream);
        if (m_settings->udpEnabled)
            (void)startUDPDiscovery();
        return;
    }
    if (message->isNamed("starttunnel")) {
        selectMainStream(stream);
        sendMessage(false, "starttunnel", nullptr, stream);
        return;
    }
    if (message->isNamed("candidates")) {
        handleServerCandidates(message, stream);
        return;
    }
    if (message->isNamed("p2p")) {
        handleServerP2P(message);
        return;
    }
    NLog(kModule, this, 2, "unknown message server %N, ignoring", message->name());
}

void QVHyperConnection::handleClientMessage(QVHyperMessage* message, NIOPlistStream* stream)
{
    if (message->isNamed("peerinfo")) {
        selectMainStream(stream);
        takePeerInfo(message);
        if (comparePeerVersion(1, 1) < 0) {
            callFailed(kNResultGSPeerVersionTooOld);
            return;
        }
        makeCryptor();
        if (m_settings->udpEnabled && startUDPDiscovery() == 0)
            return;
        NSmartPtr<NArray> none;
        NArray::newEmpty(none);
        sendCandidates(none.get(), QVHyperNATUnknown);
        return;
    }
    if (message->isNamed("starttunnel")) {
        NLog(kModule, this, 2, "got server starttunel reply, established");
        establishTunnel();
        return;
    }
    if (message->isNamed("candidates")) {
        handleClientCandidates(message);
        return;
    }
    if (message->isNamed("p2p")) {
        handleClientP2P(message);
        return;
    }
    NLog(kModule, this, 2, "unknown message client %N, ignoring", message->name());
}

void QVHyperConnection::onProtoMessageSent(NSmartPtr<QVHyperProto>, NSmartPtr<QVHyperMessage> message,
    NSmartPtr<NIOPlistStream>)
{
    if (m_cancelled || !message)
        return;
    NLog(kModule, this, 3, "didWrite %N", message->name());
    if (m_isClient || !message->isNamed("starttunnel") || !m_proto || !m_proto->mainStream())
        return;
    NIOStream* io = m_proto->mainStream()->ioStream();
    establishServer(io->input(), io->output(), QVHyperModeTunnel);
}

void QVHyperConnection::establishTunnel()
{
    if (!m_proto || !m_proto->mainStream())
        return;
    m_mode = QVHyperModeTunnel;
    stopUDP();
    stopTCP();
    m_hyperfailTimer.invalidate();
    NIOStream* io = m_proto->mainStream()->ioStream();
    NSmartPtr<QVHyperConnection> protectedThis(this);
    m_establishedListeners.invoke(this, NSmartPtr<NInputStream>(io->input()), NSmartPtr<NOutputStream>(io->output()));
}

void QVHyperConnection::establishServer(NInputStream* input, NOutputStream* output, int32_t mode)
{
    NLog(kModule, this, 2, "established server");
    m_mode = mode;
    stopUDP();
    stopTCP();
    if (mode != QVHyperModeTunnel && m_proto) {
        m_proto->cancel();
        m_proto = nullptr;
    }
    m_hyperfailTimer.invalidate();
    NSmartPtr<QVHyperConnection> protectedThis(this);
    m_establishedListeners.invoke(this, NSmartPtr<NInputStream>(input), NSmartPtr<NOutputStream>(output));
}

void QVHyperConnection::fail(int32_t code)
{
    if (m_cancelled)
        return;
    NLog(kModule, this, 1, "hyper failed");
    m_hyperfailTimer.invalidate();
    callFailed(code);
}

void QVHyperConnection::callFailed(int32_t code)
{
    NSmartPtr<QVHyperConnection> protectedThis(this);
    m_failedListeners.invoke(this, NResult { code });
}

void QVHyperConnection::onHyperfailTimer(NRunLoop*, int32_t)
{
    NLog(kModule, this, 1, "hyper failed by timer");
    m_hyperfailTimer.invalidate();
    NSmartPtr<QVHyperConnection> protectedThis(this);
    cancel();
    callFailed(kNResultTimeout);
}

void QVHyperConnection::stopUDP()
{
    if (m_p2p) {
        m_p2p->stop();
        m_p2p = nullptr;
    }
    if (!m_nudpSocket)
        return;
    if (m_isClient) {
        NLog(kModule, this, 3, "stopping UDP connect");
        m_nudpSocket->cancelAsyncConnect();
        m_tcpfailTimer.invalidate();
    } else {
        NLog(kModule, this, 3, "stopping UDP accept");
        m_nudpSocket->cancelAsyncAccept();
    }
}

void QVHyperConnection::stopTCP()
{
    if (m_isClient) {
        if (!m_tcpClientSockets.empty()) {
            NLog(kModule, this, 3, "stopping TCP client sockets");
            for (NSmartPtr<NSocket>& socket : m_tcpClientSockets)
                socket->cancelAsyncConnect();
            m_tcpClientSockets.clear();
        }
        m_tcpfailTimer.invalidate();
        return;
    }
    for (NSmartPtr<NServerSocket>& listener : m_tcpListeners)
        listener->cancelAsyncAccept();
    m_tcpListeners.clear();
}

void QVHyperConnection::cancel()
{
    if (m_cancelled)
        return;
    NLog(kModule, this, 3, "cancel");
    m_hyperfailTimer.invalidate();
    if (m_proto) {
        m_proto->cancel();
        m_proto = nullptr;
    }
    if (m_udpDiscovery) {
        m_udpDiscovery->doneListeners().removeTarget(this);
        m_udpDiscovery->failureListeners().removeTarget(this);
        m_udpDiscovery->stop();
        m_udpDiscovery = nullptr;
    }
    stopUDP();
    stopTCP();
    m_tcpfailTimer.invalidate();
    for (NSmartPtr<NIOStream>& stream : m_clientDirectStreams)
        stream->stop();
    for (NSmartPtr<NIOStream>& stream : m_serverDirectStreams)
        stream->stop();
    m_cancelled = true;
}

void QVHyperConnection::directSocket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (m_mode == QVHyperModeTCP)
        out = m_acceptedListener.get();
    else if (m_mode == QVHyperModeNUDP)
        out = m_nudpSocket.get();
}

void QVHyperConnection::remoteEndpoint(NSmartPtr<NSocketEndpoint>& out)
{
    out = m_remoteEndpoint;
}

void QVHyperConnection::newDirectSocket(NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (m_mode == QVHyperModeTCP && m_remoteEndpoint && m_remoteEndpoint->addressNoRetain()) {
        NSocket::createTCP(m_remoteEndpoint->addressNoRetain()->type(), out);
        if (out && out->setKeepAlive(true).m_code < 0)
            NLog(kModule, this, 1, "clientSocket set keep alive failed");
        return;
    }
    if (m_mode == QVHyperModeNUDP && m_p2pLocalEndpoint) {
        NSmartPtr<NSocketNUDP> socket;
        NSocketNUDP::createBound(m_p2pLocalEndpoint.get(), socket);
        out = socket.get();
    }
}

bool QVHyperConnection::isRemotePrivate()
{
    if (m_mode == QVHyperModeTunnel || !m_remoteEndpoint || !m_remoteEndpoint->addressNoRetain())
        return false;
    return m_remoteEndpoint->addressNoRetain()->isPrivate();
}

void QVHyperConnection::peerMachineUID(NSmartPtr<NString>& out)
{
    out = m_peerInfo ? m_peerInfo->machineUID() : nullptr;
}

int32_t QVHyperConnection::comparePeerVersion(int32_t major, int32_t minor)
{
    int32_t peerMajor = m_peerInfo ? m_peerInfo->versionMajor() : 0;
    int32_t peerMinor = m_peerInfo ? m_peerInfo->versionMinor() : 0;
    if (peerMajor != major)
        return peerMajor < major ? -1 : 1;
    if (peerMinor != minor)
        return peerMinor < minor ? -1 : 1;
    return 0;
}

void QVHyperConnection::info(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    const char* name = "unknown";
    switch (m_mode) {
    case QVHyperModeTCP:
        name = "tcp";
        break;
    case QVHyperModeNUDP:
        name = "nudp";
        break;
    case QVHyperModeTunnel:
        name = "tunnel";
        break;
    case QVHyperModeWSLocal:
        name = "wslocal";
        break;
    default:
        break;
    }
    NSmartPtr<NString> text;
    NString::withUTF8String(name, text);
    out->setObjectForKey(text.get(), NSTR("mode"));
    out->setOrRemoveObjectForKey(m_tunnelInfo.get(), NSTR("tunnel_info"));
    out->setOrRemoveObjectForKey(m_token.get(), NSTR("token"));
}

void QVHyperConnection::fallBackToTunnel()
{
    stopUDP();
    stopTCP();
    startTunnel();
}
