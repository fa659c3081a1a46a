// The relays to local services and the virtual dispatcher of the protocol
// server.

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPRelayServer.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "transport/NPrefixedInputStream.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketVirtual.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServer"

namespace {

// How long the answer to a virtual dispatcher request may take to leave
// before the dispatcher's frames follow it, when the viewer takes nothing.
constexpr double kRelayStartedDrainSeconds = 2.0;
// The in-place relay's hand-over waits for the viewer to read what the
// connection still holds, and gives up when it took nothing for this long.
constexpr double kRelayHandOverIdleSeconds = 2.0;
constexpr uint16_t kChannelZeroVirtualPort = 0;
constexpr uint16_t kRelayVirtualPort = 1;

} // namespace

uint8_t QVPServer::relayEncryptedByte()
{
    NData* key = m_params ? m_params->m_cryptKey.get() : nullptr;
    return m_relayEncryption == 1 && key && key->length() > 0 ? 1 : 0;
}

NSmartPtr<QVPRelayServer> QVPServer::makeRelay(NInputStream* input, NOutputStream* output)
{
    NData* key = m_params ? m_params->m_cryptKey.get() : nullptr;
    NSmartPtr<QVPRelayServer> relay
        = NMakeObject<QVPRelayServer>(m_runLoop.get(), input, output, m_relayPort, m_relayEncryption, key, false);
    relay->failedListeners.addWeak(this, &QVPServer::relayFailed);
    return relay;
}

NResult QVPServer::startRelay(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    QVPCmdStartRelay request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "bad start relay (%d)", parsed.m_code);
        return NResult { kNResultInsufficientData };
    }
    m_relayEncryption = request.m_encryption;
    m_relayInPlace = request.m_inPlace;
    m_relayPort = request.m_port;
    m_relayRequested = true;
    NLog(kModule, this, kNLogLevelInfo, "Got client start relay to :%d, in place %d, encryption %d", int(m_relayPort),
        int(m_relayInPlace), int(m_relayEncryption));
    if (request.m_encryption == 1 && !relayEncryptedByte())
        NLog(kModule, this, kNLogLevelInfo, "no stream key on this connection, relaying in the clear");
    if (m_activityState == ActivityTerminating) {
        // The viewer has been told that its session ends: no service is
        // reached for it any more. The answer carries the code it was told.
        NLog(kModule, this, kNLogLevelInfo, "relay refused: the session ends");
        QVPCmdRelayStarted answer;
        answer.m_status = m_terminateCode;
        answer.m_encrypted = 0;
        sendCommand(QVPCmd_RelayStarted, &answer);
        return NResult { kNResultOK };
    }

    if (!m_relayInPlace) {
        QVPCmdRelayStarted answer;
        answer.m_encrypted = relayEncryptedByte();
        if (!m_relayAcceptSocket) {
            // Nothing to accept on: the viewer hears so rather than wait.
            NLog(kModule, this, kNLogLevelWarn, "no relay socket to accept on");
            answer.m_status = kNResultFail;
            answer.m_encrypted = 0;
            sendCommand(QVPCmd_RelayStarted, &answer);
            return NResult { kNResultOK };
        }
        NResult armed = m_relayAcceptSocket->asyncAccept(m_runLoop.get(),
            NServerSocketAcceptCallback::createWeak(this, &QVPServer::relayAccepted), "QVPServer client relay accept");
        if (armed.failed()) {
            NLog(kModule, this, kNLogLevelWarn, "relay accept could not be armed (%d)", armed.m_code);
            answer.m_status = kNResultFail;
            answer.m_encrypted = 0;
        }
        sendCommand(QVPCmd_RelayStarted, &answer);
        return NResult { kNResultOK };
    }

    m_transportSrc->dropStream();
    NLog(kModule, this, kNLogLevelInfo, "starting in place relay");
    // What the reader holds beyond the request was sent for the service.
    NSmartPtr<NData> held;
    m_transportSrc->takeUnreadInput(held);
    NSmartPtr<NInputStream> input = m_inputStream;
    if (held && held->length())
        input = NMakeObject<NPrefixedInputStream>(held.get(), m_inputStream.get()).get();
    // Nothing but the relay writes on the connection from now on: the
    // timers and the channels end here (a channel's module would go on
    // writing packets into the stream the service's bytes now fill), and
    // the writer ends once it has sent the answer (relayStarted).
    m_netInfoTimer.invalidate();
    m_netInfoProxyTimer.invalidate();
    m_pingTimer.invalidate();
    m_silenceTimer.invalidate();
    stopChannelsForRelay();
    NSmartPtr<QVPRelayServer> relay = makeRelay(input.get(), m_outputStream.get());
    relay->startedListeners.addWeak(this, &QVPServer::relayStarted);
    // The service's bytes follow the answer, once the connection is handed
    // over (relayStarted).
    relay->setWaitsToProceed();
    m_relays.push_back(relay);
    // Started once our mutex is let go: a relay that fails at once stops
    // the server, whose stopped listeners must not run under it.
    calls.addCall(NSelectorWithTarget::create(relay.get(), &QVPRelayServer::start));
    m_lastActiveTime = NTime::now();
    setActiveLocked(false, calls);
    return NResult { kNResultOK };
}

void QVPServer::relayStarted(NSmartPtr<QVPRelayServer> relay)
{
    // On the run loop, which every connection of the host shares: the
    // hand-over waits for the viewer to read what the connection still
    // holds, as long as the viewer takes something, on a thread of its own.
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped)
            return;
        m_handOverRelay = relay;
        NThread::create(NSelectorWithTarget::create(this, &QVPServer::handOverToRelay), "QVPServerHandOver", true,
            thread);
    }
    if (thread)
        thread->start();
    else
        stopWithCode(kNResultFail);
}

void QVPServer::handOverToRelay()
{
    NSmartPtr<QVPServer> protectedThis(this);
    NSmartPtr<QVPTransportDest> destination;
    NSmartPtr<QVPRelayServer> relay;
    {
        NMutexLocker locker(m_mutex);
        relay = std::move(m_handOverRelay);
        if (m_stopped || !relay)
            return;
        destination = m_transportDest;
    }
    if (!destination)
        return;
    QVPCmdRelayStarted answer;
    answer.m_status = 0;
    answer.m_encrypted = relay->isEncrypted() ? 1 : 0;
    // The answer is the last thing written: what the connection still held
    // leaves before it, the service's first bytes after it, and the writer
    // ends between them. Without the mutex: this waits for the viewer.
    NResult sent = destination->sendLastMessage(QVPCmd_RelayStarted, &answer, kRelayHandOverIdleSeconds);
    if (sent.ok()) {
        relay->proceed();
        return;
    }
    // Relaying now would put the service's bytes beside packets still on
    // their way: the connection ends instead (the relay, stopped with the
    // server, does not begin).
    NLog(kModule, this, kNLogLevelWarn, "relay started answer still pending (%d), stopping", sent.m_code);
    stopWithCode(sent.m_code);
}

void QVPServer::stopChannelsForRelay()
{
    std::vector<NSmartPtr<QVPServerModule>> modules = m_modules;
    for (const NSmartPtr<QVPServerModule>& module : modules)
        m_transportSrc->removeChannelHandler(module.get());
    stopModules();
    // Channels passed to a session agent: its link writes to the viewer too.
    dropProxyLink(m_primaryLink);
    dropProxyLink(m_secondaryLink);
    m_transportSrc->removeAllChannelHandlers();
}

void QVPServer::relayAccepted(NSmartPtr<NServerSocket> listening, NResult result, NSmartPtr<NSocket> socket)
{
    NSmartPtr<QVPServer> protectedThis(this);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || listening != m_relayAcceptSocket)
            return;
        if (result.failed() || !socket) {
            NLog(kModule, this, kNLogLevelWarn, "relay accept fail");
            calls.requestStop(result.failed() ? result.m_code : kNResultFail);
        }
        else if (m_relays.size() >= kMaxRelays) {
            NLog(kModule, this, kNLogLevelWarn, "relay connection refused: %zu relays run", m_relays.size());
            socket->close();
            rearmRelayAccept();
        }
        else if (m_activityState == ActivityTerminating) {
            NLog(kModule, this, kNLogLevelInfo, "relay connection refused: the session ends");
            socket->close();
        }
        else {
            NSmartPtr<NSocketEndpoint> peer;
            socket->remoteEndpoint(peer);
            NLog(kModule, this, kNLogLevelInfo, "relay accept %N", peer.get());
            NSmartPtr<NSocketInputStream> input;
            NSmartPtr<NSocketOutputStream> output;
            NSocketInputStream::create(socket, input);
            NSocketOutputStream::create(socket, output);
            NSmartPtr<QVPRelayServer> relay = makeRelay(input.get(), output.get());
            m_relays.push_back(relay);
            calls.addCall(NSelectorWithTarget::create(relay.get(), &QVPRelayServer::start)); // as in startRelay
            m_lastActiveTime = NTime::now();
            setActiveLocked(false, calls);
            rearmRelayAccept();
        }
    }
    calls.invoke();
    if (calls.stopRequested())
        stopWithCode(calls.stopCode());
}

void QVPServer::rearmRelayAccept()
{
    // One connection per registration: the next one is accepted as well.
    NResult armed = m_relayAcceptSocket->asyncAccept(m_runLoop.get(),
        NServerSocketAcceptCallback::createWeak(this, &QVPServer::relayAccepted), "QVPServer client relay accept");
    if (armed.failed())
        NLog(kModule, this, kNLogLevelWarn, "relay accept could not be armed again (%d)", armed.m_code);
}

void QVPServer::relayFailed(NSmartPtr<QVPRelayServer> relay, NResult result)
{
    NSmartPtr<QVPServer> protectedThis(this);
    bool stopServer = false;
    {
        NMutexLocker locker(m_mutex);
        bool found = false;
        for (auto it = m_relays.begin(); it != m_relays.end(); ++it) {
            if (*it == relay) {
                m_relays.erase(it);
                found = true;
                break;
            }
        }
        if (!found || m_stopped)
            return;
        if (!m_relayInPlace)
            NLog(kModule, this, kNLogLevelInfo, "relay %p did fail, not in place, continuing", relay.get());
        else {
            NLog(kModule, this, kNLogLevelInfo, "relay %p did fail, in place, stopping server", relay.get());
            stopServer = true;
        }
    }
    // On the run loop: the relay lets go of its run-loop parts there.
    relay->stop();
    if (stopServer)
        stopWithCode(result.m_code);
}

NResult QVPServer::startVirtualDispatcher()
{
    NLog(kModule, this, kNLogLevelInfo, "client request virtual dispatcher");
    if (m_virtualDispatcher) {
        NLog(kModule, this, kNLogLevelWarn, "virtual dispatcher already running");
        return NResult { kNResultFail };
    }
    QVPCmdVirtualDispatcherStarted answer;
    answer.m_status = 0;
    sendCommand(QVPCmd_VirtualDispatcherStarted, &answer);
    m_transportSrc->pause();
    NLog(kModule, this, kNLogLevelInfo, "starting virtualdispatcher");
    // The answer leaves before the dispatcher's first frame.
    if (m_transportDest->drainChannelZero(kRelayStartedDrainSeconds).failed())
        NLog(kModule, this, kNLogLevelWarn, "virtual dispatcher answer still pending");
    NSmartPtr<NData> held;
    m_transportSrc->takeUnreadInput(held);
    NSmartPtr<NInputStream> input = m_inputStream;
    if (held && held->length())
        input = NMakeObject<NPrefixedInputStream>(held.get(), m_inputStream.get()).get();
    NSocketDispatcherVirtual::create(input.get(), m_outputStream.get(), m_virtualDispatcher);

    // Both ports listen before the dispatcher reads its first frame: the
    // viewer may connect as soon as it has the answer, or even send its
    // connect behind the request, and a frame read before the listener
    // exists is refused.
    m_virtualDispatcher->listen(kChannelZeroVirtualPort, m_channelZeroSocket);
    if (!m_channelZeroSocket || m_channelZeroSocket->listen(1).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "channel zero listen failed");
        return NResult { kNResultFail };
    }
    NResult armed = m_channelZeroSocket->asyncAccept(m_runLoop.get(),
        NServerSocketAcceptCallback::createWeak(this, &QVPServer::channelZeroAccepted), "QVPServer Channel Zero");
    if (armed.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "channel zero accept failed (%d)", armed.m_code);
        return armed;
    }

    NSmartPtr<NSocketVirtual> relaySocket;
    m_virtualDispatcher->listen(kRelayVirtualPort, relaySocket);
    if (!relaySocket || relaySocket->listen(-1).failed()) {
        NLog(kModule, this, kNLogLevelWarn, "relay port listen failed");
        return NResult { kNResultFail };
    }
    // A relay beyond the bound is rejected before it is accepted (the
    // viewer's connect fails and nothing else does); accepted and closed,
    // it would meet the viewer's first data on its way.
    relaySocket->setConnectionLimit(kMaxRelays);
    if (m_relayAcceptSocket)
        m_relayAcceptSocket->cancelAsyncAccept();
    m_relayAcceptSocket = relaySocket.get();
    m_virtualDispatcher->start();
    return NResult { kNResultOK };
}

void QVPServer::channelZeroAccepted(NSmartPtr<NServerSocket> listening, NResult result, NSmartPtr<NSocket> socket)
{
    NSmartPtr<QVPServer> protectedThis(this);
    int32_t stopCode = 0;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || !m_channelZeroSocket || listening.get() != static_cast<NServerSocket*>(m_channelZeroSocket.get()))
            return;
        m_channelZeroSocket = nullptr;
        if (result.failed() || !socket) {
            NLog(kModule, this, kNLogLevelWarn, "channel zero accept error");
            stopCode = result.failed() ? result.m_code : kNResultFail;
        }
        else {
            NLog(kModule, this, kNLogLevelInfo, "channel zero accepted");
            NSmartPtr<NSocketInputStream> input;
            NSmartPtr<NSocketOutputStream> output;
            NSocketInputStream::create(socket, input);
            NSocketOutputStream::create(socket, output);
            m_inputStream = input.get();
            m_outputStream = output.get();
            m_transportDest->setOutputStream(m_outputStream, false);
            m_transportSrc->setInputStream(m_inputStream);
            m_transportSrc->resume();
        }
    }
    if (stopCode)
        stopWithCode(stopCode);
}

void QVPServer::stopRelaysLocked()
{
    // A hand-over not yet begun does not begin (its relay is among m_relays).
    m_handOverRelay = nullptr;
    std::vector<NSmartPtr<QVPRelayServer>> relays;
    relays.swap(m_relays);
    for (NSmartPtr<QVPRelayServer>& relay : relays) {
        relay->stop();
        // Kept until the server goes: the relay lets go of its run-loop
        // parts on the loop, or, when the loop ended first, when it goes.
        m_stoppedRelays.push_back(relay);
    }
    if (m_channelZeroSocket) {
        m_channelZeroSocket->cancelAsyncAccept();
        m_channelZeroSocket = nullptr;
    }
    if (m_virtualDispatcher) {
        m_virtualDispatcher->cancel();
        m_virtualDispatcher = nullptr;
    }
}

uint16_t QVPServer::relayPort()
{
    NMutexLocker locker(m_mutex);
    return m_relayRequested ? m_relayPort : 0;
}

size_t QVPServer::relayCount()
{
    NMutexLocker locker(m_mutex);
    return m_relays.size();
}

void QVPServer::logRelays()
{
    NMutexLocker locker(m_mutex);
    for (NSmartPtr<QVPRelayServer>& relay : m_relays) {
        NSmartPtr<NString> text;
        relay->description(text);
        NLog(kModule, this, kNLogLevelInfo, "%N", text.get());
    }
}
