// The broker's candidates and direct streams: the candidate list a side
// sends, the TCP listeners and connects, and the hello that starts every
// direct stream.
#include "transport/QVHyperConnection.h"

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/text/NString.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVHyperMessage.h"
#include "transport/QVHyperP2P.h"
#include "transport/QVHyperPeerInfo.h"
#include "transport/QVHyperProto.h"
#include "transport/QVHyperSettings.h"
#include "transport/QVHyperUDP.h"

#define kModule "QVHyperConn"

namespace {

constexpr uint64_t kHelloSize = 1024;
constexpr int32_t kTCPListenBacklog = 10;

// Splits "scheme://host:port[?query]"; the host may be an IPv6 address with
// or without brackets (the port follows the last colon). False when any
// part is missing or the port is no number in 1-65535.
bool directSplitCandidate(const std::string& text, std::string& scheme, std::string& host, int64_t& port)
{
    // The whole text is the candidate: one with a zero inside names no
    // address, whatever the part before the zero says.
    if (text.find('\0') != std::string::npos)
        return false;
    size_t separator = text.find("://");
    if (separator == std::string::npos || separator == 0)
        return false;
    scheme = text.substr(0, separator);
    std::string rest = text.substr(separator + 3);
    size_t end = rest.find_first_of("?/#");
    if (end != std::string::npos)
        rest = rest.substr(0, end);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size())
        return false;
    host = rest.substr(0, colon);
    std::string digits = rest.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoll(digits);
    if (port < 1 || port > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

void directSocketStreams(NSocket* socket, NSmartPtr<NInputStream>& input, NSmartPtr<NOutputStream>& output)
{
    NSmartPtr<NSocketInputStream> in;
    NSmartPtr<NSocketOutputStream> out;
    NSocketInputStream::create(socket, in);
    NSocketOutputStream::create(socket, out);
    input = in.get();
    output = out.get();
}

} // namespace

void QVHyperConnection::takePeerCandidates(NArray* received, NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> taken;
    NMutableArray::create(taken);
    uint64_t total = received ? received->count() : 0;
    uint64_t notNumeric = 0;
    uint64_t beyond = 0;
    NSmartPtr<NObject> firstDropped;
    for (uint64_t i = 0; i < total; ++i) {
        NObject* candidate = received->objectAtIndexNoRetain(i);
        NString* text = NCast<NString>(candidate);
        std::string scheme, host;
        int64_t port = 0;
        NSmartPtr<NSocketAddressPosix> address;
        if (text && directSplitCandidate(text->encodedBytes(), scheme, host, port)) {
            NSmartPtr<NString> hostText;
            NString::withStdString(host, kNStringEncodingUTF8, hostText);
            NSocketAddressPosix::createWithString(hostText.get(), address);
        }
        bool numeric = address != nullptr;
        if (numeric && taken->count() < kQVHyperMaxPeerCandidates) {
            taken->addObject(candidate);
            continue;
        }
        ++(numeric ? beyond : notNumeric);
        if (!firstDropped)
            firstDropped = candidate;
    }
    if (notNumeric || beyond)
        NLog(kModule, nullptr, 2, "peer candidates: %llu of %llu taken, %llu not numeric and %llu beyond %llu dropped "
            "(the first: %N)", (unsigned long long)taken->count(), (unsigned long long)total,
            (unsigned long long)notNumeric, (unsigned long long)beyond, (unsigned long long)kQVHyperMaxPeerCandidates,
            firstDropped.get());
    out = taken.get();
}

void QVHyperConnection::endpointsOfScheme(NArray* candidates, const char* scheme, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; candidates && i < candidates->count(); ++i) {
        NString* text = NCast<NString>(candidates->objectAtIndexNoRetain(i));
        std::string schemeText, host;
        int64_t port = 0;
        if (!text || !directSplitCandidate(text->encodedBytes(), schemeText, host, port) || schemeText != scheme)
            continue;
        NSmartPtr<NString> hostText;
        NString::withStdString(host, kNStringEncodingUTF8, hostText);
        // A numeric address needs no lookup; only this side's own
        // configured candidates may name a host.
        NSmartPtr<NSocketAddress> address;
        NSmartPtr<NSocketAddressPosix> numeric;
        NSocketAddressPosix::createWithString(hostText.get(), numeric);
        if (numeric)
            address = numeric.get();
        else
            NSocketAddressResolverPosix::resolveFirst(hostText.get(), address);
        if (!address)
            continue; // an endpoint without an address cannot be used
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::create(address.get(), port, endpoint);
        if (endpoint)
            out->addObject(endpoint.get());
    }
}

void QVHyperConnection::sendCandidates(NArray* candidates, int32_t natType)
{
    if (m_cancelled || !m_proto)
        return;
    NSmartPtr<NMutableArray> all;
    addTCPEntryPoints(candidates, all);
    if (m_settings->additionalCandidates) {
        all->addObjectsFromArray(m_settings->additionalCandidates.get());
        NLog(kModule, this, 3, "new all candidates: %N", all);
    }
    NSmartPtr<NMutableArray> ownUDP;
    endpointsOfScheme(all.get(), "udp", ownUDP);
    m_ownUDPCandidates = ownUDP.get();
    m_ownNATType = natType;
    m_lastCandidates = all.get();
    NLog(kModule, this, 2, "candidates %N, nat %d", all, natType);
    if (m_settings->udpEnabled && m_udpDiscovery) {
        createP2P();
        m_p2p->startPartyWait();
    }
    NSmartPtr<NMutableDictionary> payload;
    NMutableDictionary::create(payload);
    payload->setObjectForKey(all.get(), NSTR("candidates"));
    payload->setInt64ForKey(natType, NSTR("nat"));
    sendMessage(m_isClient, "candidates", payload.get(), nullptr);
    m_proto->readNext(nullptr);
}

void QVHyperConnection::addTCPEntryPoints(NArray* candidates, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NSocketAddress* peerAddress = m_peerInfo ? m_peerInfo->externalAddress() : nullptr;
    NSocketAddress* ownAddress = m_ownExternalEndpoint ? m_ownExternalEndpoint->addressNoRetain() : nullptr;
    bool allowed = false;
    if (peerAddress && ownAddress) {
        if (peerAddress->isEqual(ownAddress)) {
            NLog(kModule, this, 3, "same external IP addresses, allowing TCP entry points");
            allowed = true;
        } else if (peerAddress->isPrivate() && ownAddress->isPrivate()) {
            NLog(kModule, this, 3,
                "external IPs are private network, maybe we're over VPN, allowing TCP entry points");
            allowed = true;
        }
    }
    if (!allowed && m_peerInfo && m_peerInfo->cryptMethods())
        allowed = true;
    if (!allowed) {
        NLog(kModule, this, 3, "different external addresses %N vs %N or no cryptor", peerAddress,
            m_ownExternalEndpoint);
        if (candidates)
            out->addObjectsFromArray(candidates);
        return;
    }
    NSmartPtr<NNetIfaceList> interfaces;
    NNetIfaceList::newInstance(interfaces);
    NSmartPtr<NMutableArray> addresses;
    if (interfaces)
        interfaces->copyActiveAddresses(addresses);
    if (!m_isClient && m_settings->localTCPEnabled && addresses) {
        m_tcpListeners.clear();
        m_listenerOfSocket.clear();
        for (uint64_t i = 0; i < addresses->count(); ++i) {
            NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
            NSmartPtr<NSocketEndpoint> endpoint;
            if (address)
                NSocketEndpoint::create(address, 0, endpoint);
            if (endpoint)
                openTCPListener(endpoint.get(), out.get());
        }
    }
    if (candidates)
        out->addObjectsFromArray(candidates);
}

void QVHyperConnection::openTCPListener(NSocketEndpoint* address, NMutableArray* result)
{
    NSmartPtr<NServerSocket> listener;
    NSmartPtr<NSocketEndpoint> local;
    if (!m_settings->tcpPorts.empty()) {
        for (uint16_t port : m_settings->tcpPorts) {
            NSmartPtr<NSocketEndpoint> endpoint;
            NSocketEndpoint::create(address->addressNoRetain(), port, endpoint);
            NServerSocket::createBound(endpoint.get(), false, listener);
            if (listener) {
                listener->localEndpoint(local);
                NLog(kModule, this, 3, "Selected TCP port %d on %N", int32_t(port), local);
                break;
            }
        }
        if (!listener)
            NLog(kModule, this, 3, "failed to obtain TCP in specified port range on address %N", address);
    }
    if (!listener) {
        NServerSocket::createBound(address, false, listener);
        if (!listener) {
            NLog(kModule, this, 3, "Failed to bind on TCP socket %N", address);
            return;
        }
        listener->localEndpoint(local);
        NLog(kModule, this, 3, "TCP range not forced, selected %N", local);
    }
    if (listener->listen(kTCPListenBacklog).m_code != 0)
        return;
    (void)listener->asyncAccept(m_runLoop.get(),
        NServerSocketAcceptCallback::create(this, &QVHyperConnection::onTCPAccepted), "hyper tcp accept");
    m_tcpListeners.push_back(listener);
    listener->localEndpoint(local);
    if (!local)
        return;
    NSmartPtr<NString> text, candidate;
    address->addressNoRetain()->stringValue(text);
    NLog(kModule, this, 2, "started local tcp listening on %N:%d", text, int32_t(local->port()));
    QVHyperUDP::tcpCandidate(address->addressNoRetain(), local->port(), candidate);
    result->addObject(candidate.get());
}

void QVHyperConnection::startTCPConnects()
{
    m_tcpClientSockets.clear();
    for (uint64_t i = 0; m_peerTCPEndpoints && i < m_peerTCPEndpoints->count(); ++i) {
        NSocketEndpoint* endpoint = NCast<NSocketEndpoint>(m_peerTCPEndpoints->objectAtIndexNoRetain(i));
        if (!endpoint || !endpoint->addressNoRetain())
            continue;
        NLog(kModule, this, 2, "connecting TCP %N", endpoint);
        NSmartPtr<NSocket> socket;
        NSocket::createTCP(endpoint->addressNoRetain()->type(), socket);
        if (!socket)
            continue;
        if (socket->setKeepAlive(true).m_code < 0)
            NLog(kModule, this, 1, "set TCP keepalive failed");
        NResult result = socket->asyncConnect(m_runLoop.get(), endpoint,
            NSocketConnectCallback::create(this, &QVHyperConnection::onTCPConnected), "hyper tcp connect");
        if (result.m_code == -101)
            m_tcpClientSockets.push_back(socket);
        else
            NLog(kModule, this, 1, "connectAsync fail");
    }
}

void QVHyperConnection::onTCPConnected(NSmartPtr<NSocket> socket, NResult result)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 2, "local tcp connect error, ignoring");
        return;
    }
    NSmartPtr<NSocketEndpoint> remote;
    socket->remoteEndpoint(remote);
    NLog(kModule, this, 2, "local tcp client connected to %N", remote);
    startClientDirectStream(socket.get());
}

void QVHyperConnection::onTCPAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0 || !socket) {
        NLog(kModule, this, 2, "local tcp accept fail, ignoring");
        return;
    }
    NSmartPtr<NSocketEndpoint> local;
    listener->localEndpoint(local);
    NLog(kModule, this, 2, "agent tcp accepted on %N", local);
    m_listenerOfSocket.emplace_back(socket, listener);
    startServerDirectStream(socket.get());
}

void QVHyperConnection::onNUDPAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0 || !socket) {
        NLog(kModule, this, 2, "main %s accept fail, ignoring", listener ? listener->className() : "?");
        return;
    }
    NLog(kModule, this, 2, "agent udp accepted");
    startServerDirectStream(socket.get());
}

void QVHyperConnection::onNUDPConnected(NSmartPtr<NSocket> socket, NResult result)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 1, "udp %s fail, starting tunnel", m_nudpSocket ? m_nudpSocket->className() : "?");
        stopUDP();
        stopTCP();
        startTunnel();
        return;
    }
    NLog(kModule, this, 2, "udp %s connected", socket->className());
    startClientDirectStream(socket.get());
}

NServerSocket* QVHyperConnection::listenerOfSocket(NSocket* socket)
{
    for (auto& entry : m_listenerOfSocket) {
        if (entry.first.get() == socket)
            return entry.second.get();
    }
    return nullptr;
}

void QVHyperConnection::startServerDirectStream(NSocket* socket)
{
    if (m_cryptor)
        NLog(kModule, this, 3, "starting server direct stream new %N", socket);
    else
        NLog(kModule, this, 3, "starting server direct stream %N", socket);
    NSmartPtr<NIOStream> stream;
    NIOStream::createWithSocket(m_runLoop.get(), socket, "server direct stream", stream);
    m_serverDirectStreams.push_back(stream);
    stream->read(m_cryptor ? kHelloSize : 1,
        NIOStreamReadCompletion::create(this, &QVHyperConnection::onServerHelloRead), nullptr);
}

void QVHyperConnection::dropServerDirectStream(NIOStream* stream)
{
    // One stray connection or bad hello must not end the attempt: that
    // stream alone is dropped, and the broker's own time limit still holds.
    // A listener takes one connection; the one whose connection failed
    // listens again, so that a stranger cannot use up an entry point.
    stream->stop();
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    NServerSocket* listener = socket ? listenerOfSocket(socket.get()) : nullptr;
    bool listening = false;
    for (const NSmartPtr<NServerSocket>& open : m_tcpListeners)
        listening = listening || open.get() == listener;
    if (listening)
        (void)listener->asyncAccept(m_runLoop.get(),
            NServerSocketAcceptCallback::create(this, &QVHyperConnection::onTCPAccepted), "hyper tcp accept");
    for (auto it = m_listenerOfSocket.begin(); it != m_listenerOfSocket.end(); ++it) {
        if (it->first.get() == socket.get()) {
            m_listenerOfSocket.erase(it);
            break;
        }
    }
    if (socket)
        socket->close();
    for (auto it = m_serverDirectStreams.begin(); it != m_serverDirectStreams.end(); ++it) {
        if (it->get() == stream) {
            m_serverDirectStreams.erase(it);
            break;
        }
    }
}

void QVHyperConnection::onServerHelloRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 1, "server direct stream read fail");
        dropServerDirectStream(stream.get());
        return;
    }
    if (m_cryptor) {
        NResult code = checkHello(data.get());
        if (code.m_code < 0) {
            NLog(kModule, this, 1, "encryption check fail");
            NLog(kModule, this, 1, "server direct stream read fail");
            dropServerDirectStream(stream.get());
            return;
        }
        NSmartPtr<NMutableData> hello;
        makeHello(hello);
        if (!hello) {
            dropServerDirectStream(stream.get());
            return;
        }
        NLog(kModule, this, 3, "server direct stream writing new");
        (void)stream->write(hello->bytes(), hello->length(),
            NIOStreamWriteCompletion::create(this, &QVHyperConnection::onServerHelloWritten));
        return;
    }
    NLog(kModule, this, 3, "server direct stream writing");
    static const uint8_t kZero = 0;
    (void)stream->write(&kZero, 1, NIOStreamWriteCompletion::create(this, &QVHyperConnection::onServerHelloWritten));
}

void QVHyperConnection::onServerHelloWritten(NSmartPtr<NIOStream> stream, NResult result)
{
    if (m_cancelled || m_mode != QVHyperModeNone)
        return;
    if (result.m_code != 0) {
        NLog(kModule, this, 1, "server direct stream write fail");
        dropServerDirectStream(stream.get());
        return;
    }
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    if (!socket)
        return;
    NSmartPtr<NSocketEndpoint> local;
    socket->localEndpoint(local);
    m_acceptedListener = listenerOfSocket(socket.get());
    if (m_acceptedListener) {
        NSmartPtr<NSocketEndpoint> listenerLocal;
        m_acceptedListener->localEndpoint(listenerLocal);
        NLog(kModule, this, 2, "server direct stream written %N, listener tcp %N, we're ready", local, listenerLocal);
    } else {
        NLog(kModule, this, 2, "server direct stream written %N, nudp, we're ready", local);
    }
    socket->remoteEndpoint(m_remoteEndpoint);
    int32_t mode = NCast<NSocketNUDP>(socket.get()) ? QVHyperModeNUDP : QVHyperModeTCP;
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    directSocketStreams(socket.get(), input, output);
    establishServer(input.get(), output.get(), mode);
}

void QVHyperConnection::startClientDirectStream(NSocket* socket)
{
    NLog(kModule, this, 3, "starting client direct stream");
    NSmartPtr<NIOStream> stream;
    NIOStream::createWithSocket(m_runLoop.get(), socket, "client direct stream", stream);
    m_clientDirectStreams.push_back(stream);
    if (m_cryptor) {
        NSmartPtr<NMutableData> hello;
        makeHello(hello);
        if (hello)
            (void)stream->write(hello->bytes(), hello->length(), nullptr);
    } else {
        static const uint8_t kZero = 0;
        (void)stream->write(&kZero, 1, nullptr);
    }
    stream->read(m_cryptor ? kHelloSize : 1,
        NIOStreamReadCompletion::create(this, &QVHyperConnection::onClientHelloRead), nullptr);
}

void QVHyperConnection::onClientHelloRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result)
{
    if (m_cancelled || m_mode != QVHyperModeNone)
        return;
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    NSmartPtr<NSocketEndpoint> remote;
    if (socket)
        socket->remoteEndpoint(remote);
    if (result.m_code < 0 || !socket || (m_cryptor && checkHello(data.get()).m_code < 0)) {
        NLog(kModule, this, 1, "client direct stream %N read fail, ignoring", remote);
        stream->stop();
        for (auto it = m_clientDirectStreams.begin(); it != m_clientDirectStreams.end(); ++it) {
            if (it->get() == stream.get()) {
                m_clientDirectStreams.erase(it);
                break;
            }
        }
        if (m_clientDirectStreams.empty()) {
            NLog(kModule, this, 2, "all direct streams failed, proceeding to tunnel");
            stopUDP();
            stopTCP();
            startTunnel();
        }
        return;
    }
    m_remoteEndpoint = remote;
    m_mode = NCast<NSocketNUDP>(socket.get()) ? QVHyperModeNUDP : QVHyperModeTCP;
    NLog(kModule, this, 2, "client direct stream read, we're ready %s mode at remote %N", modeName(), remote);
    stopUDP();
    stopTCP();
    if (m_proto) {
        m_proto->cancel();
        m_proto = nullptr;
    }
    m_hyperfailTimer.invalidate();
    establishClient(socket.get());
}

void QVHyperConnection::establishClient(NSocket* socket)
{
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    directSocketStreams(socket, input, output);
    NSmartPtr<QVHyperConnection> protectedThis(this);
    m_establishedListeners.invoke(this, input, output);
}

void QVHyperConnection::makeCryptor()
{
    if (!m_peerInfo || !m_peerInfo->cryptMethods())
        return;
    NData* key = m_settings->streamKey.get();
    if (!key || !key->length()) {
        NLog(kModule, this, 1, "the peer offers encryption but there is no stream key");
        return;
    }
    NSmartPtr<NAESCryptorECB> cryptor;
    NResult result = NAESCryptorECB::create(key->bytes(), int(key->length() * 8), cryptor);
    if (result.failed()) {
        NLog(kModule, this, 1, "cannot make the cryptor (%d)", result.m_code);
        return;
    }
    m_cryptor = cryptor;
}

void QVHyperConnection::makeHello(NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!m_cryptor)
        return;
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setOrRemoveObjectForKey(m_machineUID.get(), NSTR("machine_uid"));
    dictionary->setOrRemoveObjectForKey(m_token.get(), NSTR("token"));
    NSmartPtr<NMutableData> plist;
    NPropertyList::binaryData(dictionary.get(), plist);
    // The length, the list and at least one random byte fit 1024 bytes.
    if (!plist || plist->length() + 5 > kHelloSize) {
        NLog(kModule, this, 1, "hello of %u bytes does not fit", uint32_t(plist ? plist->length() : 0));
        return;
    }
    NSmartPtr<NMutableData> block;
    NMutableData::withCapacity(kHelloSize, block);
    uint32_t length = uint32_t(plist->length());
    uint8_t prefix[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    block->appendBytes(prefix, 4);
    block->appendData(plist.get());
    uint64_t fill = kHelloSize - block->length();
    NSmartPtr<NRandomStream> random;
    NRandomStream::newInstance(random);
    block->setLength(kHelloSize);
    uint64_t got = 0;
    if (!random || random->readFully(block->mutableBytes() + (kHelloSize - fill), fill, &got).failed())
        return;
    if (m_cryptor->encrypt(block->mutableBytes(), kHelloSize, nullptr).failed())
        return;
    out = block;
}

NResult QVHyperConnection::checkHello(NData* data)
{
    if (!data || !m_cryptor)
        return NResult { -1 };
    if (data->length() % NAESCryptorECB::kBlockSize != 0) {
        NLog(kModule, this, 1, "Unaligned reply");
        return NResult { -1 };
    }
    NSmartPtr<NMutableData> plain;
    NMutableData::withLength(data->length(), plain);
    if (m_cryptor->decrypt(data->bytes(), data->length(), plain->mutableBytes()).failed())
        return NResult { -1 };
    if (plain->length() < 4)
        return NResult { -10 };
    const uint8_t* p = plain->bytes();
    uint64_t declared = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
    // 64-bit arithmetic: a length near 2^32 must not wrap past the check.
    if (4 + declared > plain->length())
        return NResult { -1 };
    NSmartPtr<NObject> object;
    NPropertyList::withBinaryBytes(p + 4, declared, object);
    NDictionary* dictionary = NCast<NDictionary>(object.get());
    NSmartPtr<NObject> token, machine;
    if (dictionary) {
        dictionary->objectForKey(NSTR("token"), token);
        dictionary->objectForKey(NSTR("machine_uid"), machine);
    }
    if (!dictionary || !NIsEqual(token.get(), m_token.get())
        || !NIsEqual(machine.get(), m_peerInfo ? m_peerInfo->machineUID() : nullptr)) {
        NLog(kModule, this, 1, "Bad token or machine uid");
        return NResult { -1 };
    }
    return NResult { 0 };
}
