// Service mode: the protocol server's link to the session agent that serves
// remote-control channels, and the session agent's side of that link.
#include "protocol/QVPServer.h"

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPServerUserProxyR2U.h"
#include "protocol/QVPServerUserProxyU2R.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServer"

namespace {

constexpr double kProxyConnectTimeout = 2.0;

// The methods for which the local user is asked.
bool asksLocalUser(QVPServerAuthCredentials* credentials)
{
    if (!credentials)
        return false;
    int32_t method = credentials->m_method;
    return method == 2 || method == 3 || method == 8;
}

} // namespace

void QVPServer::setProxyEndpoint(uint8_t isRemoteControl, NSocketEndpoint* endpoint, NData* secret,
    NDictionary* sessionInfo, uint8_t lockAvailable)
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "set proxy endpoint %N, is RC %d", endpoint, int(isRemoteControl));
    if (m_intent == QVPCmdIntents::kIntentRemoteControl && !isRemoteControl) {
        NLog(kModule, this, kNLogLevelInfo, "proxy secondary");
        m_secondaryLink.endpoint = endpoint;
        m_secondaryLink.secret = secret;
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "proxy primary");
    m_primaryLink.endpoint = endpoint;
    m_primaryLink.secret = secret;
    if (asksLocalUser(m_credentials)) {
        startProxy(m_primaryLink);
        if (m_primaryLink.r2u) {
            NLog(kModule, this, kNLogLevelInfo, "sending ask auth request");
            (void)m_primaryLink.r2u->sendAskAuthRequest(m_credentials->m_method,
                m_params ? m_params->m_sessionInfo.get() : nullptr);
        } else {
            NLog(kModule, this, kNLogLevelWarn, "------ no proxy!!!! ------");
        }
    }
    NLog(kModule, this, kNLogLevelInfo, "setSessionInfo %N lockAvail %d", sessionInfo, int(lockAvailable));
    m_proxySessionInfo = sessionInfo;
    m_lockAvailable = lockAvailable;
}

void QVPServer::peerInfoOf(ProxyLink& link, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    if (m_params && m_params->m_machineUid)
        info->setObjectForKey(m_params->m_machineUid, NSTR("targetMachineID"));
    if (m_params && m_params->m_observe)
        info->setBoolForKey(true, NSTR("observeMode"));
    if (link.secret) {
        NSmartPtr<NData> hash;
        NSHA::sha256OfData(link.secret, hash);
        if (hash)
            info->setObjectForKey(hash, NSTR("secretHash"));
    }
    out = info.get();
}

void QVPServer::startProxy(ProxyLink& link)
{
    if (!link.endpoint) {
        NLog(kModule, this, kNLogLevelWarn, "no proxy endpoint!");
        return;
    }
    if (link.r2u)
        return;
    NLog(kModule, this, kNLogLevelInfo, "starting proxy");
    NSmartPtr<NSocket> socket;
    NSocket::createTCP(link.endpoint->addressNoRetain() ? link.endpoint->addressNoRetain()->type() : kNSocketAddressTypeIPv4, socket);
    if (!socket || socket->connectWithTimeout(link.endpoint, kProxyConnectTimeout).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "proxy %N connect failed", link.endpoint.get());
        if (socket)
            socket->close();
        return;
    }
    NSmartPtr<NSocketInputStream> input = NMakeObject<NSocketInputStream>(socket.get());
    NSmartPtr<NSocketOutputStream> output = NMakeObject<NSocketOutputStream>(socket.get());

    NSmartPtr<QVPTransportSrc> reader;
    QVPTransportSrc::create(nullptr, reader);
    reader->setInputStream(input);
    reader->enableMultichannel();
    reader->addFailureListener(
        NSelectorBase<QVPTransportFailure>::createWeak(this, &QVPServer::proxyLinkFailed, m_runLoop.get()));

    NSmartPtr<QVPServerUserProxyU2R> u2r = NMakeObject<QVPServerUserProxyU2R>(reader.get(), m_transportDest.get());
    NRunLoop* loop = m_runLoop.get();
    u2r->addNetInfoRequestedListener(
        NSelectorBase<QVPUserProxyNetInfoRequestEvent>::createWeak(this, &QVPServer::proxyNetInfoRequested, loop));
    u2r->addAskAuthAnsweredListener(
        NSelectorBase<QVPUserProxyAskAuthAnswerEvent>::createWeak(this, &QVPServer::proxyAskAuthAnswered, loop));
    u2r->addSASRequestedListener(
        NSelectorBase<QVPUserProxySASEvent>::createWeak(this, &QVPServer::proxySASRequested, loop));
    u2r->addFileServerStatsListener(
        NSelectorBase<QVPUserProxyFileServerStatsEvent>::createWeak(this, &QVPServer::proxyFileServerStats, loop));
    u2r->addCurtainModeRequestedListener(NSelectorBase<QVPUserProxyCurtainModeEvent>::createWeak(
        this, &QVPServer::proxyCurtainModeRequested, loop));
    u2r->addCurtainStatusQueriedListener(NSelectorBase<QVPUserProxyCurtainStatusQueryEvent>::createWeak(
        this, &QVPServer::proxyCurtainStatusQueried, loop));
    u2r->addFailedListener(
        NSelectorBase<QVPUserProxyFailedEvent>::createWeak(this, &QVPServer::proxyForwardFailed, loop));

    NSmartPtr<QVPServerUserProxyR2U> r2u
        = NMakeObject<QVPServerUserProxyR2U>(m_transportSrc.get(), reader.get(), input.get(), output.get(), u2r.get());
    r2u->addFailedListener(
        NSelectorBase<QVPUserProxyFailedEvent>::createWeak(this, &QVPServer::proxyLinkFailed, loop));

    link.socket = socket;
    link.linkReader = reader;
    link.u2r = u2r;
    link.r2u = r2u;
    reader->start();
    NSmartPtr<NDictionary> peerInfo;
    peerInfoOf(link, peerInfo);
    (void)r2u->sendPeerInfo(peerInfo);
}

void QVPServer::passChannelToAgent(int64_t channel, NData* name, QVPServerCalls& calls)
{
    m_primaryLink.channel = channel;
    m_primaryLink.channelName = name;
    if (m_needStartUserAgent) {
        NLog(kModule, this, kNLogLevelInfo, "need start user agent");
        uint8_t remoteControl = m_intent == QVPCmdIntents::kIntentRemoteControl ? 1 : 0;
        calls.add(m_startSessionAgentListeners, this, m_credentials.get(), m_selectedSession.get(), remoteControl,
            uint8_t(0));
        m_needStartUserAgent = false;
        // The viewer's commands wait until the session agent runs.
        if (m_transportSrc)
            m_transportSrc->pause();
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "passing channel open to proxy");
    connectProxy(m_primaryLink, calls);
    m_primaryLink.channel = -1;
}

void QVPServer::connectProxy(ProxyLink& link, QVPServerCalls& calls)
{
    startProxy(link);
    if (!link.r2u) {
        NLog(kModule, this, kNLogLevelWarn, "failed to connect to proxy, informing remote party");
        sendOpenChannelResult(link.channel, kNResultQVPSessionAgentFailed);
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "connected to proxy");
    setActiveLocked(true, calls);
    NResult opened = link.r2u->requestOpenChannel(link.channel, link.channelName);
    if (opened.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "requestOpenChannel fail");
        dropProxyLink(link);
        return;
    }
    if (m_transportSrc)
        m_transportSrc->addChannelHandler(link.channel, link.r2u.get(), link.channelName);
}

void QVPServer::connectProxies()
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        if (m_transportSrc)
            m_transportSrc->resume();
        for (ProxyLink* link : { &m_primaryLink, &m_secondaryLink }) {
            if (link->channel < 0)
                continue;
            connectProxy(*link, calls);
            link->channel = -1;
        }
    }
    calls.invoke();
}

void QVPServer::dropProxyLink(ProxyLink& link)
{
    if (link.u2r) {
        link.u2r->removeFailedListeners(this);
        link.u2r->removeNetInfoRequestedListeners(this);
        link.u2r->removeAskAuthAnsweredListeners(this);
        link.u2r->removeSASRequestedListeners(this);
        link.u2r->removeFileServerStatsListeners(this);
        link.u2r->removeCurtainModeRequestedListeners(this);
        link.u2r->removeCurtainStatusQueriedListeners(this);
        link.u2r->detach();
    }
    if (link.r2u)
        link.r2u->removeFailedListeners(this);
    if (link.linkReader) {
        link.linkReader->removeFailureListeners(this);
        link.linkReader->cancel();
    }
    if (link.socket)
        link.socket->close();
    link.u2r = nullptr;
    link.r2u = nullptr;
    link.linkReader = nullptr;
    link.socket = nullptr;
}

void QVPServer::proxyLinkFailed(int32_t code)
{
    NLog(kModule, this, kNLogLevelWarn, "proxy user transport failed, error %d", code);
    stopProxy();
}

void QVPServer::stopProxy()
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    NLog(kModule, this, kNLogLevelInfo, "stopping proxy");
    dropProxyLink(m_primaryLink);
    dropProxyLink(m_secondaryLink);
    m_netInfoProxyTimer.invalidate();
    if (m_transportSrc)
        m_transportSrc->removeAllChannelHandlers();
    if (m_virtualSession) {
        NLog(kModule, this, kNLogLevelInfo, "telling clients the virtual/rdp session is terminated");
        sendError(kNResultQVPSessionFinished, kQVPErrorSessionFinished);
    } else {
        NLog(kModule, this, kNLogLevelInfo, "telling clients to disconnect channels");
        sendError(kNResultQVPSessionChange, kQVPErrorSessionChange);
    }
    m_needStartUserAgent = true;
}

void QVPServer::proxyNetInfoRequested(int64_t interval)
{
    NMutexLocker locker(m_mutex);
    m_netInfoProxyTimer.invalidate();
    if (interval <= 0 || !m_runLoop || m_stopped)
        return;
    m_netInfoProxyTimer = m_runLoop->addTimer(
        NRunLoopTimerCallback::createWeak(this, &QVPServer::proxyNetInfoTimerFired), true, "ni proxy",
        double(interval) / 1000000.0);
}

void QVPServer::proxyNetInfoTimerFired(NRunLoop*, int32_t)
{
    NMutexLocker locker(m_mutex);
    if (!m_rateInfo) {
        NLog(kModule, this, kNLogLevelDebug, "no network info to send");
        return;
    }
    if (!m_primaryLink.r2u)
        return;
    NNetworkRate rate = m_rateInfo->rateInfo();
    (void)m_primaryLink.r2u->sendNetInfo(rate.rtt, int64_t(rate.rate), int64_t(rate.buffered));
}

void QVPServer::cancelNetworkInfoProxyTimer()
{
    NMutexLocker locker(m_mutex);
    m_netInfoProxyTimer.invalidate();
}

void QVPServer::proxyAskAuthAnswered(int32_t answer)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelInfo, "askAuthResponseFromUser");
        calls.add(m_userAnsweredListeners, this, answer);
        if (asksLocalUser(m_credentials) && !m_authResultSent && !m_stopped)
            sendAuthResultLocked(answer);
    }
    calls.invoke();
}

void QVPServer::proxySASRequested()
{
    NLog(kModule, this, kNLogLevelInfo, "injectSASFromUser");
}

void QVPServer::proxyFileServerStats(uint64_t first, uint64_t second)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "fileServerStatsFromUser");
    m_lastFileServerSent = int64_t(first);
    m_lastFileServerReceived = int64_t(second);
}

void QVPServer::proxyCurtainModeRequested(uint8_t on, NString* message)
{
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, on ? "set curtain mode request" : "unset curtain mode request");
    NSmartPtr<NMutableDictionary> userInfo;
    NMutableDictionary::create(userInfo);
    if (on && message)
        userInfo->setObjectForKey(message, NSTR("message"));
    userInfo->setObjectForKey(this, NSTR("qvpserver"));
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    // Synchronous: the agent core answers with sendCurtainStatus, which
    // takes this recursive mutex on the same thread.
    if (center)
        center->postNotificationName(on ? NSTR("lockScreen") : NSTR("unlockScreen"), nullptr, userInfo);
}

void QVPServer::proxyCurtainStatusQueried()
{
    NSmartPtr<NScreenLocker> locker;
    NScreenLocker::sharedInstance(locker);
    bool locked = locker && locker->isLocked();
    NMutexLocker guard(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "query curtain mode status, is locked %d", int(locked));
    if (m_primaryLink.r2u)
        (void)m_primaryLink.r2u->sendCurtainStatus(locked ? 1 : 0, m_lockAvailable, 0);
}

void QVPServer::proxyForwardFailed(int32_t code)
{
    NLog(kModule, this, kNLogLevelWarn, "proxy failed %d, user error", code);
    stopWithCode(code);
}

void QVPServer::sendCurtainStatus(int32_t value, uint8_t isLocked)
{
    NMutexLocker locker(m_mutex);
    if (m_primaryLink.r2u)
        (void)m_primaryLink.r2u->sendCurtainStatus(isLocked, m_lockAvailable, value);
}

void QVPServer::sendAskAuthResponse(int32_t answer)
{
    NMutexLocker locker(m_mutex);
    if (!m_stopped && m_transportDest)
        m_transportDest->sendAskAuthResponse(answer);
}

bool QVPServer::isProxyConnected()
{
    NMutexLocker locker(m_mutex);
    return m_primaryLink.r2u != nullptr;
}

bool QVPServer::isServiceAuthenticated()
{
    NMutexLocker locker(m_mutex);
    return m_serviceAuthenticated;
}

void QVPServer::peerInfoReceived(NDictionary* peerInfo)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "Got peer info");
    if (!peerInfo || !m_params)
        return;
    NSmartPtr<NString> machine;
    peerInfo->getString(NSTR("targetMachineID"), machine);
    if (machine)
        m_params->m_machineUid = machine;
    NSmartPtr<NNumber> observe;
    peerInfo->getNumber(NSTR("observeMode"), observe);
    if (observe)
        m_params->m_observe = observe->boolValue() || observe->int64Value() != 0;
    NSmartPtr<NData> hash;
    peerInfo->getData(NSTR("secretHash"), hash);
    if (NIsEqual(hash, m_params->m_expectedSecretHash)) {
        NLog(kModule, this, kNLogLevelInfo, "service authenticated");
        m_serviceAuthenticated = true;
    } else {
        NLog(kModule, this, kNLogLevelWarn, "service not authenticated!");
    }
}

void QVPServer::askAuthRequestReceived(int32_t kind, NDictionary* info)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
        credentials->m_method = kind;
        credentials->m_intent = m_intent;
        credentials->m_info = info;
        m_credentials = credentials;
        awaitDecisionLocked();
        calls.add(m_authRequestedListeners, this, credentials.get());
    }
    calls.invoke();
}
