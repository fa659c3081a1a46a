#include "protocol/QVPServer.h"

#include <atomic>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NTimer.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPConnectionAllowance.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPServerAuthDH.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPRelayServer.h"
#include "protocol/QVPServerUserProxyR2U.h"
#include "protocol/QVPServerUserProxyU2R.h"
#include "transport/MNetworkRateInfo.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketVirtual.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServer"

namespace {

// How long a stop after a failed command waits for its last messages.
constexpr double kStopDrainSeconds = 0.5;

// The commands of the authentication exchange: allowed before the viewer
// is authenticated, and refused once a Diffie-Hellman response was seen.
bool isAuthExchangeCommand(int32_t code)
{
    return code == QVPCmd_Intents || code == QVPCmd_AuthMethodRequest || code == QVPCmd_DHResponse
        || code == QVPCmd_DHResponse2;
}

// The commands that need neither encryption nor, beyond the authentication
// rule, an authenticated viewer: the encryption starts and the relays.
bool isTransportSetupCommand(int32_t code)
{
    return code == QVPCmd_StartEncryption || code == QVPCmd_StartEncryptionInPlace || code == QVPCmd_StartRelay
        || code == QVPCmd_StartVirtualDispatcher;
}

// Set by tests: servers make transports that neither read nor write.
std::atomic<bool>& idleTransports()
{
    static std::atomic<bool> idle { false };
    return idle;
}

} // namespace

QVPServer::QVPServer(NRunLoop* runLoop, NInputStream* inputStream, NOutputStream* outputStream,
    NServerSocket* relayAcceptSocket, QVPServerParams* params, int32_t mode)
    : m_mode(mode)
    , m_runLoop(runLoop)
    , m_inputStream(inputStream)
    , m_outputStream(outputStream)
    , m_params(params)
    , m_relayAcceptSocket(relayAcceptSocket)
    , m_allowance(NMakeObject<QVPConnectionAllowance>())
{
    NMutableData::withLength(QVPCmdAuthResult::kTokenLength, m_sessionToken);
    if (NRandom::systemRandomBytes(m_sessionToken->mutableBytes(), size_t(m_sessionToken->length())) != 0)
        NLog(kModule, this, kNLogLevelWarn, "no system random bytes for the session token");
    NGUID::create(m_guid);
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(inputStream))
        info->socket(m_connectionSocket);

    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center) {
        center->addObserver(NNotificationCallback::create(this, &QVPServer::injectSASNotification, runLoop),
            kMSystemEventInjectionNotificationInjectSAS, nullptr);
    }
    NLog(kModule, this, kNLogLevelDebug, "ctor");
}

QVPServer::~QVPServer()
{
    NLog(kModule, this, kNLogLevelDebug, "dtor began");
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->removeObserver(this, kMSystemEventInjectionNotificationInjectSAS, nullptr);
    {
        NMutexLocker locker(m_mutex);
        stopLocked();
    }
    NLog(kModule, this, kNLogLevelDebug, "dtor finish");
}

void QVPServer::create(NRunLoop* runLoop, NInputStream* inputStream, NOutputStream* outputStream,
    NServerSocket* relayAcceptSocket, QVPServerParams* params, int32_t mode, NSmartPtr<QVPServer>& out)
{
    out = NMakeObject<QVPServer>(runLoop, inputStream, outputStream, relayAcceptSocket, params, mode);
}

void QVPServer::start()
{
    NSmartPtr<QVPTransportSrc> source;
    {
        NMutexLocker locker(m_mutex);
        if (m_started) {
            NLog(kModule, this, kNLogLevelWarn, "start: already started");
            return;
        }
        m_started = true;
        NLog(kModule, this, kNLogLevelInfo, "server launched, starting transport");
        m_stopped = false;

        bool idle = idleTransports().load();
        QVPTransportDest::create(m_transportDest);
        m_transportDest->setOutputStream(idle ? nullptr : m_outputStream.get(), m_mode == ModeSessionAgent);
        m_transportDest->addFailureListener(
            NSelectorBase<QVPTransportFailure>::create(this, &QVPServer::transportDestFailed, m_runLoop.get()));

        QVPTransportSrc::create(m_transportDest, m_transportSrc);
        m_transportSrc->addChannelZeroMessageListener(this, &QVPServer::channelZeroMessage);
        m_transportSrc->addFailureListener(
            NSelectorBase<QVPTransportFailure>::create(this, &QVPServer::transportSrcFailed, m_runLoop.get()));
        m_transportSrc->setInputStream(idle ? nullptr : m_inputStream.get());
        if (m_mode == ModeSessionAgent) {
            // On the reader's thread, so the service is known before any
            // command that follows its peer information is dispatched.
            m_transportSrc->addPeerInfoListener(
                NSelectorBase<QVPPeerInfoEvent>::createWeak(this, &QVPServer::peerInfoReceived));
            m_transportSrc->addAskAuthRequestListener(NSelectorBase<QVPAskAuthRequestEvent>::createWeak(
                this, &QVPServer::askAuthRequestReceived, m_runLoop.get()));
        }

        m_openedAt = admissionNow();
        if (m_params && m_params->immediateMultichannel()) {
            NLog(kModule, this, kNLogLevelInfo, "requested immediate multichannel");
            m_helloReceived = true;
            m_helloAt = m_openedAt;
            NResult started = startMultichannel();
            (void)started;
        }
        startAdmissionTimerLocked();
        if (!idle)
            source = m_transportSrc;
    }
    // The reader may deliver its first command at once; it takes the mutex
    // like every other entry.
    if (source)
        source->start();
}

void QVPServer::setIdleTransportsForTesting(bool idle)
{
    idleTransports() = idle;
}

NResult QVPServer::onControlCommand(int32_t code, const uint8_t* body, uint64_t length)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    NResult result { kNResultOK };
    NSmartPtr<QVPTransportDest> destination;
    {
        NMutexLocker locker(m_mutex);
        // A command the reader had in hand when the server stopped.
        if (m_stopped)
            return NResult { kNResultOK };
        result = dispatchCommand(code, body, length, calls);
        destination = m_transportDest;
    }
    calls.invoke();
    if (result.m_code < 0) {
        // An error sent for the failed command reaches the viewer before
        // the connection closes.
        if (destination) {
            NResult drained = destination->drainChannelZero(kStopDrainSeconds);
            (void)drained;
        }
        stopWithCode(result.m_code);
    }
    else if (calls.stopRequested())
        stopWithCode(calls.stopCode());
    return result;
}

NResult QVPServer::dispatchCommand(int32_t code, const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    if (code != QVPCmd_ClientHello && !m_helloReceived) {
        NLog(kModule, this, kNLogLevelWarn, "command %d before the hello", code);
        return NResult { kNResultFail };
    }
    if (m_params && m_params->m_requireServiceAuth && !m_serviceAuthenticated) {
        NLog(kModule, this, kNLogLevelWarn, "service is not authenticated");
        return NResult { kNResultFail };
    }
    if (isAuthExchangeCommand(code)) {
        if (m_dhResponseSeen) {
            sendError(kNResultQVPAuthRequired, kQVPErrorAuthenticationAlreadyFailed);
            return NResult { kNResultOK };
        }
        return dispatchAdmitted(code, body, length, calls);
    }
    if (code == QVPCmd_Disconnect)
        return handleDisconnect(body, length, calls);
    if (code == QVPCmd_ClientHello)
        return handleHello(body, length);

    if (m_params && m_params->m_requireAuth && !m_authenticated) {
        NLog(kModule, this, kNLogLevelInfo,
            "client is not authenticated, but requesting %d command, sending server error to it", code);
        sendError(kNResultQVPAuthRequired, kQVPErrorAuthenticationRequired);
        return NResult { kNResultOK };
    }
    if (isTransportSetupCommand(code))
        return dispatchAdmitted(code, body, length, calls);

    // Everything else is a remote-control command.
    if ((m_mode == ModeService || m_mode == ModeQuickConnect) && !m_encrypted) {
        NLog(kModule, this, kNLogLevelInfo,
            "client is not encrypted, but requesting RC %d command, sending server error to it", code);
        sendError(kNResultQVPAuthRequired, kQVPErrorEncryptionRequired);
        return NResult { kNResultOK };
    }
    if (m_params && m_params->m_requireAuthForRC && !m_authenticated) {
        NLog(kModule, this, kNLogLevelInfo,
            "client is not authenticated, but requesting RC %d command, sending server error to it", code);
        sendError(kNResultQVPAuthRequired, kQVPErrorAuthenticationRequired);
        return NResult { kNResultOK };
    }
    return dispatchAdmitted(code, body, length, calls);
}

// The handlers of the commands that passed admission. A code without a
// handler here (a server-to-client code among them) stops the server.
NResult QVPServer::dispatchAdmitted(int32_t code, const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    switch (code) {
    case QVPCmd_Intents:
        return handleIntents(body, length, calls);
    case QVPCmd_AuthMethodRequest:
        return handleAuthMethodRequest(body, length, calls);
    case QVPCmd_DHResponse:
        return handleDHResponse(body, length, false, calls);
    case QVPCmd_DHResponse2:
        return handleDHResponse(body, length, true, calls);
    case QVPCmd_StartEncryption:
        return startEncryption(body, length, false);
    case QVPCmd_StartEncryptionInPlace:
        return startEncryption(body, length, true);
    case QVPCmd_ClientInfo:
        return handleClientInfo(body, length, calls);
    case QVPCmd_SessionListRequest:
        return sendSessionList();
    case QVPCmd_SelectSession:
        return selectSession(body, length);
    case QVPCmd_StartMultichannel:
        return handleStartMultichannel();
    case QVPCmd_StartRelay:
        return startRelay(body, length, calls);
    case QVPCmd_StartVirtualDispatcher:
        return startVirtualDispatcher();
    case QVPCmd_Pong:
        handlePong();
        return NResult { kNResultOK };
    case QVPCmd_OpenChannel:
        return handleOpenChannel(body, length, calls);
    case QVPCmd_CloseChannel:
        return handleCloseChannel(body, length);
    case QVPCmd_Ping:
        return handlePing();
    case QVPCmd_NotifyRecording:
        return handleNotifyRecording(body, length);
    case QVPCmd_NotifyObserveMode:
        return handleNotifyObserveMode(body, length, calls);
    default:
        NLog(kModule, this, kNLogLevelWarn, "unsupported command %d", code);
        return NResult { kNResultFail };
    }
}

NResult QVPServer::handleHello(const uint8_t* body, uint64_t length)
{
    QVPRecordingHeader client;
    NByteReader reader { body, length, 0 };
    NResult parsed = client.decode(reader);
    if (parsed.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "bad client hello (%d)", parsed.m_code);
        return parsed;
    }
    m_clientVersion = client;
    NLog(kModule, this, kNLogLevelInfo, "Got client hello %d.%d.%d", client.m_major, client.m_minor, client.m_patch);
    if (!m_helloReceived)
        m_helloAt = admissionNow();
    m_helloReceived = true;
    QVPRecordingHeader server = QVPServerVersion();
    sendCommand(QVPCmd_ServerHello, &server);
    if (QVPVersionUsesVarintFraming(client)) {
        m_varintFraming = true;
        m_transportSrc->setVarintFraming();
        m_transportDest->setVarintFraming();
    }
    if (QVPVersionUsesWideAuthSet(client))
        m_wideAuthSet = true;
    return NResult { kNResultOK };
}

NResult QVPServer::handleDisconnect(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    QVPCmdDisconnect disconnect;
    NByteReader reader { body, length, 0 };
    NResult parsed = disconnect.decode(reader);
    if (parsed.failed())
        return parsed;
    // The reason travels as 64 bits; the listeners take 32, so a reason out
    // of that range is reported as a plain failure rather than cut.
    int32_t reason = disconnect.m_value >= INT32_MIN && disconnect.m_value <= INT32_MAX
        ? int32_t(disconnect.m_value)
        : kNResultFail;
    NLog(kModule, this, kNLogLevelInfo, "client disconnects with %d", reason);
    calls.requestStop(reason);
    return NResult { kNResultOK };
}

NResult QVPServer::handleStartMultichannel()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "client requested multichannel");
    return startMultichannel();
}

NResult QVPServer::startMultichannel()
{
    NLog(kModule, this, kNLogLevelInfo, "starting multichannel");
    m_transportSrc->enableMultichannel();
    m_transportDest->enableMultichannel();
    m_transportDest->networkRateInfo(m_rateInfo);
    return NResult { kNResultOK };
}

void QVPServer::handlePong()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "pong from client");
    m_pingSentAt = 0;
}

void QVPServer::sendCommand(int32_t code, const QVPControlRecord* record)
{
    if (!m_transportDest) {
        NLog(kModule, this, kNLogLevelWarn, "no transport to send %d", code);
        return;
    }
    NResult sent = m_transportDest->sendMessage(code, record);
    if (sent.failed())
        NLog(kModule, this, kNLogLevelWarn, "sending %d failed (%d)", code, sent.m_code);
}

void QVPServer::sendError(int32_t code, NString* text)
{
    if (text)
        NLog(kModule, this, kNLogLevelInfo, "sending error [%d], [%N]", code, text);
    else
        NLog(kModule, this, kNLogLevelInfo, "sending error [%d], [%s]", code, "<empty desc>");
    QVPCmdError error(code, text);
    sendCommand(QVPCmd_Error, &error);
}

void QVPServer::sendErrorLocked(int32_t code, NString* text)
{
    NMutexLocker locker(m_mutex);
    sendError(code, text);
}

void QVPServer::stopWithCode(int32_t code)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped)
            return;
        stopLocked();
        calls.add(m_stoppedListeners, this, code);
    }
    NLog(kModule, this, kNLogLevelInfo, "stopped with %d", code);
    calls.invoke();
}

void QVPServer::stop()
{
    // Cancelling the delayed stop lets go of the reference it held.
    NSmartPtr<QVPServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    stopLocked();
}

void QVPServer::stopLocked()
{
    if (!m_stopped) {
        NLog(kModule, this, kNLogLevelInfo, "stopping server");
        if (m_transportSrc) {
            m_transportSrc->removeChannelZeroMessageListeners(this);
            m_transportSrc->removeFailureListeners(this);
            m_transportSrc->cancel();
        }
        if (m_transportDest) {
            m_transportDest->removeFailureListeners(this);
            m_transportDest->cancel();
        }
        if (m_relayAcceptSocket)
            m_relayAcceptSocket->cancelAsyncAccept();
        stopModules();
        stopRelaysLocked();
        dropProxyLink(m_primaryLink);
        dropProxyLink(m_secondaryLink);
        m_stopped = true;
        NLog(kModule, this, kNLogLevelInfo, "server stopped");
    }
    m_netInfoTimer.invalidate();
    m_netInfoProxyTimer.invalidate();
    m_pingTimer.invalidate();
    m_silenceTimer.invalidate();
    m_admissionTimer.invalidate();
    // The pending delayed stop holds this server; it has nothing left to do.
    if (m_delayedStopTimer) {
        m_delayedStopTimer->invalidate();
        m_delayedStopTimer = nullptr;
    }
}

void QVPServer::terminate(int32_t code, NString* text)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelInfo, "terminating with %d: %N", code, text);
        if (m_stopped) {
            NLog(kModule, this, kNLogLevelInfo, "terminate: not running");
            return;
        }
        // What the viewer holds goes up before it is told why, and nothing
        // it sends meanwhile is injected: a held key would repeat into the
        // person's window until the delayed stop. (Called with the mutex
        // held, as stop() stops the modules.)
        std::vector<NSmartPtr<QVPServerModule>> modules = m_modules;
        for (const NSmartPtr<QVPServerModule>& module : modules)
            module->releaseViewerInput(QVPViewerInputEnd::SessionEnding);
        sendError(code, text);
        if (m_activityState != ActivityTerminating)
            m_terminateCode = code < 0 ? code : kNResultCancelled;
        m_activityState = ActivityTerminating;
        // A second terminate keeps the first deadline.
        if (!m_delayedStopTimer) {
            NTimer::scheduledTimer(NTimerCallback::create(this, &QVPServer::delayedStop), false, nullptr,
                m_terminateDelay, m_delayedStopTimer);
        }
        calls.add(m_stateChangedListeners, this, uint8_t(1));
    }
    calls.invoke();
}

void QVPServer::delayedStop(NTimer* timer)
{
    NSmartPtr<QVPServer> protectedThis(this);
    {
        NMutexLocker locker(m_mutex);
        if (m_delayedStopTimer.get() != timer)
            return;
        m_delayedStopTimer = nullptr;
        NLog(kModule, this, kNLogLevelInfo, "delayed stopping");
    }
    stopWithCode(0);
}

void QVPServer::setActive(bool flag)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        setActiveLocked(flag, calls);
    }
    calls.invoke();
}

void QVPServer::setActiveLocked(bool flag, QVPServerCalls& calls)
{
    if (m_activityState > ActivityIdle)
        return;
    m_activityState = ActivityActive;
    calls.add(m_stateChangedListeners, this, uint8_t(flag ? 1 : 0));
}

void QVPServer::channelZeroMessage(int32_t code, const uint8_t* body, uint64_t length)
{
    NResult result = onControlCommand(code, body, length);
    (void)result;
}

void QVPServer::transportDestFailed(int32_t code)
{
    NLog(kModule, this, kNLogLevelWarn, "transport dst fail %d", code);
    stopWithCode(code);
}

void QVPServer::transportSrcFailed(int32_t code)
{
    NLog(kModule, this, kNLogLevelWarn, "transport src fail %d", code);
    stopWithCode(code);
}

void QVPServer::injectSASNotification(NNotification*)
{
    NMutexLocker locker(m_mutex);
    if (!m_transportDest || m_stopped) {
        NLog(kModule, this, kNLogLevelInfo, "no transport to injectSAS");
        return;
    }
    NLog(kModule, this, kNLogLevelInfo, "telling daemon to do SAS");
    m_transportDest->sendInjectSAS();
}

void QVPServer::setParams(QVPServerParams* params)
{
    NMutexLocker locker(m_mutex);
    m_params = params;
}

void QVPServer::params(NSmartPtr<QVPServerParams>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_params;
}

bool QVPServer::isObserving()
{
    NMutexLocker locker(m_mutex);
    return m_isObserving;
}

bool QVPServer::isStopped()
{
    NMutexLocker locker(m_mutex);
    return m_stopped;
}

int32_t QVPServer::activityState()
{
    NMutexLocker locker(m_mutex);
    return m_activityState;
}

void QVPServer::sessionToken(NSmartPtr<NData>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_sessionToken.get();
}

void QVPServer::guid(NSmartPtr<NGUID>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_guid;
}

QVPRecordingHeader QVPServer::clientVersion()
{
    NMutexLocker locker(m_mutex);
    return m_clientVersion;
}

bool QVPServer::isHelloReceived()
{
    NMutexLocker locker(m_mutex);
    return m_helloReceived;
}

void QVPServer::setTerminateDelayForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_terminateDelay = seconds;
}

void QVPServer::setAdmissionForTesting(bool authenticated, bool encrypted, bool dhResponseSeen)
{
    NMutexLocker locker(m_mutex);
    m_authenticated = authenticated;
    m_encrypted = encrypted;
    m_dhResponseSeen = dhResponseSeen;
}
