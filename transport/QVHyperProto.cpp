#include "transport/QVHyperProto.h"

#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NIOPlistStream.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "transport/QVHyperMessage.h"

#define kModule "QVHyperProto"

namespace {

bool protoSchemeIs(NURL* url, const char* scheme)
{
    NSmartPtr<NString> value;
    url->scheme(value);
    return value && std::strcmp(value->utf8String(), scheme) == 0;
}

} // namespace

QVHyperProto::QVHyperProto(NRunLoop* runLoop, NArray* tunnels, NDictionary* clientInfo, NString* routeToken,
    NProxySettings* proxySettings)
    : m_runLoop(runLoop)
    , m_tunnels(tunnels)
    , m_proxySettings(proxySettings)
    , m_routeToken(routeToken)
{
    NMutableDictionary::mutableCopyOf(clientInfo, m_clientInfo);
    if (!m_clientInfo)
        NMutableDictionary::create(m_clientInfo);
}

QVHyperProto::~QVHyperProto()
{
    NLog(kModule, this, 3, "dtor");
}

NResult QVHyperProto::start(bool allowTcp, bool allowWs, bool allowWss)
{
    uint64_t tunnelCount = m_tunnels ? m_tunnels->count() : 0;
    for (uint64_t t = 0; t < tunnelCount; ++t) {
        NDictionary* tunnel = NCast<NDictionary>(m_tunnels->objectAtIndexNoRetain(t));
        if (!tunnel)
            continue;
        NSmartPtr<NArray> entries;
        tunnel->getArray(NSTR("entries"), entries);
        if (!entries)
            continue;
        for (uint64_t e = 0; e < entries->count(); ++e) {
            NString* text = NCast<NString>(entries->objectAtIndexNoRetain(e));
            if (!text)
                continue;
            NSmartPtr<NURL> url;
            NURL::withString(text, url);
            if (!url) {
                NLog(kModule, this, 3, "no ways to connect via %N", text);
                continue;
            }
            if (allowTcp && protoSchemeIs(url.get(), "tcp"))
                startTCP(url.get());
            else if ((allowWss && protoSchemeIs(url.get(), "wss")) || (allowWs && protoSchemeIs(url.get(), "ws")))
                startWebSocket(url.get(), protoSchemeIs(url.get(), "wss"));
            else
                NLog(kModule, this, 3, "no ways to connect via %N", url);
        }
    }
    if (m_pendingConnectors.empty() && m_pendingWebSockets.empty())
        return NResult { -1 };
    m_failTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperProto::onFailTimer), false,
        "QVHyperProto fail timer", m_failSeconds);
    return NResult { 0 };
}

void QVHyperProto::proxyFor(const char* scheme, NURL* url, NSmartPtr<NProxyInfo>& out)
{
    out = nullptr;
    if (!m_proxySettings)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(scheme, name);
    m_proxySettings->proxyFor(name.get(), out);
    if (out)
        NLog(kModule, this, 3, "Using %N for URL %N", out, url);
}

void QVHyperProto::startTCP(NURL* url)
{
    TCPAttempt attempt;
    NSocketConnector::create(attempt.connector);
    NSmartPtr<NNumber> port;
    url->host(attempt.host);
    url->port(port);
    if (!attempt.connector || !attempt.host || !port) {
        NLog(kModule, this, 3, "no ways to connect via %N", url);
        return;
    }
    attempt.port = port->longValue();
    proxyFor("tcp", url, attempt.proxy);
    if (attempt.proxy)
        attempt.connector->setProxy(attempt.proxy.get());
    NSmartPtr<NString> absolute;
    url->absoluteString(absolute);
    NLog(kModule, this, 3, "connecting to tunnel: %N", absolute);
    // Delivered to the loop: a completion reported from another thread must
    // not touch the attempt lists there.
    NResult result = attempt.connector->connectAsync(m_runLoop.get(), attempt.host.get(), attempt.port,
        NSocketConnectorCompletion::create(this, &QVHyperProto::onTcpConnected, m_runLoop.get()), nullptr);
    if (result.m_code < 0) {
        NLog(kModule, this, 3, "bad connect %d", result.m_code);
        return;
    }
    m_pendingConnectors.push_back(std::move(attempt));
}

void QVHyperProto::startWebSocket(NURL* url, bool secure)
{
    NLog(kModule, this, 3, "wsurl %N", url);
    NSmartPtr<NWebSocketClient> client;
    NWebSocketClient::newInstance(client);
    if (!client) {
        NLog(kModule, this, 3, "no ways to connect via %N", url);
        return;
    }
    NSmartPtr<NProxyInfo> proxy;
    proxyFor(secure ? "https" : "http", url, proxy);
    if (proxy)
        client->setProxy(proxy.get());
    if (m_routeToken) {
        NSmartPtr<NString> cookie;
        NString::withFormat(cookie, "MZDTUNNELROUTE=%N", m_routeToken);
        NSmartPtr<NDictionary> headers;
        NDictionary::withObjectForKey(cookie.get(), NSTR("Cookie"), headers);
        client->setExtraHeaders(headers.get());
    }
    NSmartPtr<NString> absolute;
    url->absoluteString(absolute);
    NLog(kModule, this, 3, "connecting to tunnel: %N", absolute);
    NResult result = client->connectAsync(m_runLoop.get(), url,
        NWebSocketClientCompletion::create(this, &QVHyperProto::onWebSocketConnected, m_runLoop.get()));
    if (result.m_code == 0)
        m_pendingWebSockets.push_back(client);
}

void QVHyperProto::onTcpConnected(NSmartPtr<NSocketConnector> connector, NResult result)
{
    auto found = m_pendingConnectors.begin();
    while (found != m_pendingConnectors.end() && found->connector != connector)
        ++found;
    if (found == m_pendingConnectors.end())
        return; // stopped meanwhile
    TCPAttempt attempt = std::move(*found);
    m_pendingConnectors.erase(found);
    NLog(kModule, this, 3, "didConnect %N:%d result %d", attempt.host, int32_t(attempt.port), result.m_code);
    if (result.m_code < 0) {
        NLog(kModule, this, 3, "didConnect runloop error");
        checkShouldFail();
        return;
    }
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NString> url;
    NString::withFormat(url, "tcp://%N:%d", attempt.host, int32_t(attempt.port));
    info->setObjectForKey(url.get(), NSTR("url"));
    if (attempt.proxy) {
        NSmartPtr<NString> scheme, host, proxyURL;
        attempt.proxy->scheme(scheme);
        attempt.proxy->host(host);
        if (host) {
            NString::withFormat(proxyURL, "%N://%N:%d", scheme, host, int32_t(attempt.proxy->port()));
            info->setObjectForKey(proxyURL.get(), NSTR("proxy_url"));
        }
    }
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    connector->inputStream(input);
    connector->outputStream(output);
    openStream(input.get(), output.get(), info.get(), connector.get());
}

void QVHyperProto::onWebSocketConnected(NSmartPtr<NWebSocketClient> client, NResult result)
{
    auto found = m_pendingWebSockets.begin();
    while (found != m_pendingWebSockets.end() && *found != client)
        ++found;
    if (found == m_pendingWebSockets.end())
        return;
    m_pendingWebSockets.erase(found);
    NSmartPtr<NURL> url;
    client->url(url);
    NLog(kModule, this, 3, "didConnectWS %N result %d", url, result.m_code);
    if (result.m_code != 0) {
        NLog(kModule, this, 3, "didConnectWS error %d", result.m_code);
        checkShouldFail();
        return;
    }
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NString> absolute;
    if (url)
        url->absoluteString(absolute);
    if (absolute)
        info->setObjectForKey(absolute.get(), NSTR("url"));
    NSmartPtr<NWebSocketInputStream> input;
    NSmartPtr<NWebSocketOutputStream> output;
    client->inputStream(input);
    client->outputStream(output);
    openStream(input.get(), output.get(), info.get(), client.get());
}

void QVHyperProto::openStream(NInputStream* input, NOutputStream* output, NDictionary* info, NObject* maker)
{
    m_failTimer.invalidate();
    if (!input || !output) {
        checkShouldFail();
        return;
    }
    NSmartPtr<NIOPlistStream> stream;
    NIOPlistStream::create(m_runLoop.get(), input, output, "QVHyperProto stream", stream);
    NSmartPtr<NMutableDictionary> payload;
    NMutableDictionary::mutableCopyOf(m_clientInfo.get(), payload);
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    NSmartPtr<NSocketEndpoint> local;
    if (socket)
        socket->localEndpoint(local);
    if (local && local->addressNoRetain()) {
        NSmartPtr<NString> address;
        local->addressNoRetain()->stringValue(address);
        if (address)
            payload->setObjectForKey(address.get(), NSTR("internal_ip"));
        payload->setInt64ForKey(local->port(), NSTR("internal_port"));
    }
    NSmartPtr<QVHyperMessage> request;
    QVHyperMessage::request(NSTR("clientinfo"), payload.get(), request);
    NSmartPtr<NMutableDictionary> frame;
    request->dictionary(frame);
    NLog(kModule, this, 3, "protodata start");
    // The connection token admits to the peer: the log shows that it is there.
    NSmartPtr<NMutableDictionary> shown;
    NMutableDictionary::mutableCopyOf(frame.get(), shown);
    NSmartPtr<NObject> token;
    if (shown)
        shown->objectForKey(NSTR("token"), token);
    if (token)
        shown->setObjectForKey(NSTR("--redacted--"), NSTR("token"));
    NLog(kModule, this, 3, "protodata: %N", shown);
    m_streams.push_back(OpenStream { stream, info, maker });
    stream->send(frame.get(), NIOPlistStreamSendCompletion::create(this, &QVHyperProto::onSendDone));
    stream->startReading(NIOPlistStreamMessageCallback::create(this, &QVHyperProto::onMessage));
}

void QVHyperProto::send(QVHyperMessage* message, NIOPlistStream* stream)
{
    NIOPlistStream* target = stream ? stream : m_mainStream.get();
    if (!target || !message)
        return;
    m_lastSentMessage = message;
    NSmartPtr<NMutableDictionary> frame;
    message->dictionary(frame);
    target->send(frame.get(), NIOPlistStreamSendCompletion::create(this, &QVHyperProto::onSendDone));
}

void QVHyperProto::readNext(NIOPlistStream* stream)
{
    NIOPlistStream* target = stream ? stream : m_mainStream.get();
    if (target)
        target->startReading(NIOPlistStreamMessageCallback::create(this, &QVHyperProto::onMessage));
}

void QVHyperProto::onSendDone(NSmartPtr<NIOPlistStream> stream, NResult result)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0) {
        if (m_mainStream) {
            NLog(kModule, this, 3, "main stream selected, didwrite %d result, failing", result.m_code);
            fail(result.m_code);
            return;
        }
        removeStream(stream.get());
        checkShouldFail();
        return;
    }
    if (!m_mainStream)
        return;
    NSmartPtr<QVHyperMessage> message = std::move(m_lastSentMessage);
    NSmartPtr<QVHyperProto> protectedThis(this);
    m_sentListeners.invoke(this, message, stream);
}

void QVHyperProto::onMessage(NSmartPtr<NIOPlistStream> stream, NSmartPtr<NObject> object, NResult result)
{
    if (m_cancelled)
        return;
    if (result.m_code != 0) {
        if (m_mainStream) {
            NLog(kModule, this, 3, "main stream %p selected, didread on %p %d result, failing", m_mainStream.get(),
                stream.get(), result.m_code);
            fail(result.m_code);
            return;
        }
        NLog(kModule, this, 3, "fail result to read msg");
        removeStream(stream.get());
        checkShouldFail();
        return;
    }
    NSmartPtr<QVHyperMessage> message;
    QVHyperMessage::withDictionary(object.get(), message);
    if (!message) {
        NLog(kModule, this, 1, "bad message format, failing");
        fail(-1);
        return;
    }
    NSmartPtr<QVHyperProto> protectedThis(this);
    m_receivedListeners.invoke(this, message, stream);
}

void QVHyperProto::removeStream(NIOPlistStream* stream)
{
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (it->stream.get() == stream) {
            it->stream->close();
            m_streams.erase(it);
            return;
        }
    }
}

void QVHyperProto::onFailTimer(NRunLoop*, int32_t)
{
    m_failTimer.invalidate();
    NLog(kModule, this, 1, "failing by timer");
    fail(kNResultTimeout);
}

void QVHyperProto::selectMainStream(NIOPlistStream* stream, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    if (m_mainStream || !stream)
        return;
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    NSmartPtr<NSocketEndpoint> remote;
    if (socket)
        socket->remoteEndpoint(remote);
    NLog(kModule, this, 2, "tunnel main stream selected: [%N].", remote);
    m_mainStream = stream;
    for (const OpenStream& open : m_streams) {
        if (open.stream.get() == stream)
            out = open.info;
    }
    stopConnecting();
    for (const OpenStream& open : m_streams) {
        if (open.stream.get() != stream)
            open.stream->close();
    }
}

void QVHyperProto::stopConnecting()
{
    std::vector<TCPAttempt> connectors = std::move(m_pendingConnectors);
    std::vector<NSmartPtr<NWebSocketClient>> webSockets = std::move(m_pendingWebSockets);
    m_pendingConnectors.clear();
    m_pendingWebSockets.clear();
    for (TCPAttempt& attempt : connectors)
        attempt.connector->stopAsync();
    for (NSmartPtr<NWebSocketClient>& client : webSockets)
        client->close();
}

void QVHyperProto::cancel()
{
    NLog(kModule, this, 3, "cancel");
    m_cancelled = true;
    stopConnecting();
    for (const OpenStream& open : m_streams)
        open.stream->close();
    m_failTimer.invalidate();
}

void QVHyperProto::checkShouldFail()
{
    NLog(kModule, this, 3, "check should fail");
    if (m_pendingConnectors.empty() && m_streams.empty() && m_pendingWebSockets.empty()) {
        NLog(kModule, this, 1, "no sockets, no streams, failing");
        fail(kNResultGSNoTunnelsCanBeConnected);
    }
}

void QVHyperProto::fail(int32_t code)
{
    if (m_cancelled)
        return;
    NSmartPtr<QVHyperProto> protectedThis(this);
    m_failureListeners.invoke(this, NResult { code });
}

void QVHyperProto::endpointsOfScheme(const char* scheme, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    uint64_t tunnelCount = m_tunnels ? m_tunnels->count() : 0;
    for (uint64_t t = 0; t < tunnelCount; ++t) {
        NDictionary* tunnel = NCast<NDictionary>(m_tunnels->objectAtIndexNoRetain(t));
        NSmartPtr<NArray> entries;
        if (tunnel)
            tunnel->getArray(NSTR("entries"), entries);
        for (uint64_t e = 0; entries && e < entries->count(); ++e) {
            NString* text = NCast<NString>(entries->objectAtIndexNoRetain(e));
            NSmartPtr<NURL> url;
            if (text)
                NURL::withString(text, url);
            if (!url || !protoSchemeIs(url.get(), scheme))
                continue;
            NSmartPtr<NString> host;
            NSmartPtr<NNumber> port;
            url->host(host);
            url->port(port);
            if (!host || !port)
                continue;
            NSmartPtr<NHostEndpoint> endpoint;
            NHostEndpoint::create(host.get(), port->longValue(), endpoint);
            out->addObject(endpoint.get());
        }
    }
}

void QVHyperProto::udpEndpoints(NSmartPtr<NMutableArray>& out)
{
    endpointsOfScheme("udp", out);
}

void QVHyperProto::udpProxyEndpoints(NSmartPtr<NMutableArray>& out)
{
    endpointsOfScheme("udpproxy", out);
}
