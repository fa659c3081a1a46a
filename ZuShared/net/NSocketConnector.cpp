#include "ZuShared/net/NSocketConnector.h"

#include <utility>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxyClient.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NSocketConnector"

NSocketConnector::NSocketConnector()
{
    NMutableArray::create(m_pendingSockets);
}

NSocketConnector::~NSocketConnector()
{
    stopAsync();
    m_pendingSockets->removeAllObjects();
}

void NSocketConnector::create(NSmartPtr<NSocketConnector>& out)
{
    out = NMakeObject<NSocketConnector>();
}

void NSocketConnector::setProxy(NProxyInfo* proxy)
{
    NMutexLocker locker(m_mutex);
    m_proxy = proxy;
}

void NSocketConnector::proxy(NSmartPtr<NProxyInfo>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_proxy;
}

bool NSocketConnector::isLocalHost(NString* host)
{
    if (!host)
        return false;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(host, address);
    if (address)
        return address->isLoopback();
    NSmartPtr<NMutableString> lower;
    host->lowercaseString(lower);
    return lower && lower->isEqual(NSTR("localhost"));
}

bool NSocketConnector::chooseProxyClient(NString* host)
{
    m_proxyClient = nullptr;
    if (!m_proxy || isLocalHost(host))
        return false;
    NProxyClient::newInstance(m_proxy, m_proxyClient);
    if (!m_proxyClient) {
        NLog(kModule, this, 3, "no proxy client for proxy %N", m_proxy.get());
        return false;
    }
    NLog(kModule, this, 3, "using proxy %N", m_proxy.get());
    return true;
}

void NSocketConnector::makeSocket(int32_t addressType, NSmartPtr<NSocket>& out)
{
    out = nullptr;
    if (m_socketFactory)
        m_socketFactory->newSocket(addressType, out);
    else
        NSocket::createTCP(addressType, out);
}

void NSocketConnector::makeStreams(NSocket* socket)
{
    NSmartPtr<NSocketInputStream> input;
    NSocketInputStream::create(socket, input);
    NSmartPtr<NSocketOutputStream> output;
    NSocketOutputStream::create(socket, output);
    m_inputStream = input.get();
    m_outputStream = output.get();
}

NResult NSocketConnector::connect(NHostEndpoint* target, NSocketFactory* socketFactory, double seconds)
{
    if (!target)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_mutex);
    m_socketFactory = socketFactory;
    NSmartPtr<NString> host;
    target->host(host);
    int64_t port = target->port();
    bool viaProxy = chooseProxyClient(host);
    if (viaProxy) {
        m_proxy->host(host);
        port = m_proxy->port();
    }
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    m_resolver = resolver.get();
    if (m_cancelled)
        return NResult { kNResultCancelled };
    locker.unlock();
    NSmartPtr<NArray> addresses;
    resolver->resolveAndWait(host, addresses);
    locker.relock();
    if (m_cancelled)
        return NResult { kNResultCancelled };
    if (!addresses || !addresses->count()) {
        NLog(kModule, this, 3, "failed to connect %N", host.get());
        return NResult { viaProxy ? kNResultProxyFailed : kNResultRFBClientAddressResolveError };
    }

    int32_t last = kNResultFail;
    bool connected = false;
    for (uint64_t i = 0; i < addresses->count() && !connected; ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        NSmartPtr<NSocket> socket;
        if (address)
            makeSocket(address->type(), socket);
        if (!socket)
            continue;
        m_socket = socket;
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::create(address, port, endpoint);
        locker.unlock();
        NResult result = socket->connectWithTimeout(endpoint, seconds);
        locker.relock();
        if (m_cancelled || result.m_code == kNResultCancelled)
            return NResult { kNResultCancelled };
        connected = result.m_code == kNResultOK;
        last = result.m_code;
    }
    if (!connected) {
        NLog(kModule, this, 3, "failed to connect %N", host.get());
        return NResult { viaProxy ? kNResultProxyFailed : last };
    }
    makeStreams(m_socket);
    if (!viaProxy)
        return NResult { kNResultOK };

    NLog(kModule, this, 3, "using proxy client %s", m_proxyClient->className());
    m_inputStream->setTimeout(seconds);
    m_outputStream->setTimeout(seconds);
    NSmartPtr<NProxyClient> client = m_proxyClient;
    NSmartPtr<NInputStream> input = m_inputStream;
    NSmartPtr<NOutputStream> output = m_outputStream;
    NSmartPtr<NString> scheme, user, password;
    m_proxy->scheme(scheme);
    m_proxy->user(user);
    m_proxy->password(password);
    locker.unlock();
    NResult handshake = client->connect(scheme, input, output, target, user, password);
    locker.relock();
    if (m_cancelled)
        return NResult { kNResultCancelled };
    if (handshake.m_code >= 0) {
        client->inputStream(m_inputStream);
        client->outputStream(m_outputStream);
    }
    return handshake;
}

NResult NSocketConnector::connectAsync(NRunLoop* runLoop, NString* host, int64_t port,
    NSmartPtr<NSocketConnectorCompletion> completion, NSocketFactory* socketFactory)
{
    NMutexLocker locker(m_mutex);
    if (m_runLoop || !runLoop)
        return NResult { kNResultFail };
    m_runLoop = runLoop;
    m_completion = std::move(completion);
    m_socketFactory = socketFactory;
    bool viaProxy = chooseProxyClient(host);
    m_targetHost = host;
    m_targetPort = port;
    NSmartPtr<NString> resolveHost = host;
    if (viaProxy)
        m_proxy->host(resolveHost);
    // The answer is delivered on the loop's thread, where every other step
    // of the connect runs.
    m_resolveId = runLoop->addResolve(resolveHost,
        NRunLoopResolveCallback::create(this, &NSocketConnector::onResolved), "NSocketConnector");
    if (m_resolveId < 0) {
        int32_t code = int32_t(m_resolveId);
        m_resolveId = -1;
        m_completion = nullptr;
        return NResult { code };
    }
    return NResult { kNResultOK };
}

void NSocketConnector::onResolved(int64_t, NString*, NArray* addresses)
{
    NMutexLocker locker(m_mutex);
    m_resolveId = -1;
    if (!m_completion)
        return;
    if (!addresses || !addresses->count()) {
        NLog(kModule, this, 3, "address resolve error for host %N", m_targetHost.get());
        locker.unlock();
        complete(kNResultRFBClientAddressResolveError);
        return;
    }
    int64_t port = m_proxyClient ? m_proxy->port() : m_targetPort;
    int32_t last = kNResultFail;
    for (uint64_t i = 0; i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        NSmartPtr<NSocket> socket;
        if (address)
            makeSocket(address->type(), socket);
        if (!socket)
            continue;
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::create(address, port, endpoint);
        NResult result = socket->asyncConnect(m_runLoop, endpoint,
            NSocketConnectCallback::create(this, &NSocketConnector::onSocketConnected), "NSocketConnector");
        if (result.m_code == kNResultSocketInProgress) {
            m_pendingSockets->addObject(socket);
            continue;
        }
        if (result.m_code == kNResultOK) {
            locker.unlock();
            onSocketConnected(socket, NResult { kNResultOK });
            return;
        }
        NLog(kModule, this, 3, "address %N immediately failed", endpoint.get());
        last = result.m_code;
    }
    if (m_pendingSockets->count())
        return;
    locker.unlock();
    onSocketConnected(nullptr, NResult { last });
}

void NSocketConnector::onSocketConnected(NSmartPtr<NSocket> socket, NResult result)
{
    NMutexLocker locker(m_mutex);
    if (socket)
        m_pendingSockets->removeObject(socket);
    if (!m_completion)
        return;
    if (result.m_code != kNResultOK) {
        if (socket)
            socket->close();
        if (m_pendingSockets->count())
            return;
        NLog(kModule, this, 3, "failed to connect to any of the socket addresses");
        locker.unlock();
        complete(result.m_code);
        return;
    }
    NSmartPtr<NSocketEndpoint> remote;
    socket->remoteEndpoint(remote);
    NLog(kModule, this, 3, "connected to %N", remote.get());
    // The first socket to connect wins; the others would only hold a
    // connection nobody reads.
    for (uint64_t i = 0; i < m_pendingSockets->count(); ++i) {
        NSocket* loser = static_cast<NSocket*>(m_pendingSockets->objectAtIndexNoRetain(i));
        loser->cancelAsyncConnect();
        loser->close();
    }
    m_pendingSockets->removeAllObjects();
    m_socket = socket;
    if (!m_proxyClient) {
        makeStreams(socket);
        locker.unlock();
        complete(kNResultOK);
        return;
    }

    NLog(kModule, this, 3, "using proxy client %s", m_proxyClient->className());
    NSmartPtr<NSocketInputStream> input;
    NSocketInputStream::create(socket, input);
    NSmartPtr<NSocketOutputStream> output;
    NSocketOutputStream::create(socket, output);
    NSmartPtr<NHostEndpoint> target;
    NHostEndpoint::create(m_targetHost, m_targetPort, target);
    NSmartPtr<NString> scheme, user, password;
    m_proxy->scheme(scheme);
    m_proxy->user(user);
    m_proxy->password(password);
    NResult started = m_proxyClient->connectAsync(m_runLoop, scheme, input, output, target, user, password,
        NProxyClientCompletion::create(this, &NSocketConnector::onProxyDone));
    if (started.failed()) {
        NLog(kModule, this, 3, "proxy connect failed");
        locker.unlock();
        complete(kNResultFail);
    }
}

void NSocketConnector::onProxyDone(NResult result)
{
    NMutexLocker locker(m_mutex);
    if (!m_completion)
        return;
    if (result.failed()) {
        NLog(kModule, this, 3, "proxy connection failed with %d", result.m_code);
    } else {
        // The client stays with the connector: it is still inside this call.
        m_proxyClient->inputStream(m_inputStream);
        m_proxyClient->outputStream(m_outputStream);
    }
    locker.unlock();
    complete(result.m_code);
}

void NSocketConnector::complete(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NSocketConnectorCompletion> completion = std::move(m_completion);
    locker.unlock();
    if (!completion)
        return;
    NSmartPtr<NSocketConnector> protectedThis(this);
    completion->retainTarget();
    completion->invoke(protectedThis, NResult { code });
    completion->releaseTarget();
}

void NSocketConnector::stopAsync()
{
    NMutexLocker locker(m_mutex);
    m_completion = nullptr;
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    int64_t resolveId = m_resolveId;
    m_resolveId = -1;
    for (uint64_t i = 0; i < m_pendingSockets->count(); ++i) {
        NSocket* socket = static_cast<NSocket*>(m_pendingSockets->objectAtIndexNoRetain(i));
        socket->cancelAsyncConnect();
    }
    if (m_socket && runLoop)
        m_socket->cancelAsyncConnect();
    NSmartPtr<NProxyClient> client = runLoop ? m_proxyClient : nullptr;
    locker.unlock();
    if (runLoop && resolveId >= 0)
        runLoop->removeResolve(resolveId);
    if (client)
        client->cancelAsync();
}

void NSocketConnector::inputStream(NSmartPtr<NInputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_inputStream;
}

void NSocketConnector::outputStream(NSmartPtr<NOutputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_outputStream;
}

void NSocketConnector::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    NSmartPtr<NSocketAddressResolver> resolver = m_resolver;
    NSmartPtr<NProxyClient> client = m_proxyClient;
    NSmartPtr<NSocket> socket = m_socket;
    locker.unlock();
    if (resolver)
        resolver->cancel();
    if (client)
        client->cancel();
    if (socket)
        socket->close();
}
