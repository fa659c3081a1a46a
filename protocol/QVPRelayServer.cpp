#include "protocol/QVPRelayServer.h"

#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NIORelay.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NThread.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"

#define kModule "QVPRelayServer"
#define kPumpModule "QVPRelaySingle"

QVPRelaySingle::QVPRelaySingle(NInputStream* input, NOutputStream* output)
    : m_input(input)
    , m_output(output)
{
}

QVPRelaySingle::~QVPRelaySingle() = default;

void QVPRelaySingle::start()
{
    NMutexLocker locker(m_mutex);
    if (m_thread)
        return;
    NThread::create(NSelectorWithTarget::create(this, &QVPRelaySingle::pumpBody), "QVPRelaySingle", true, m_thread);
    m_thread->start();
}

void QVPRelaySingle::stop()
{
    NSmartPtr<NThread> thread;
    {
        NMutexLocker locker(m_mutex);
        if (!m_thread)
            return;
        m_input->close();
        m_output->close();
        m_thread->cancel();
        thread = m_thread;
    }
    thread->join();
}

void QVPRelaySingle::pumpBody()
{
    NSmartPtr<QVPRelaySingle> protectedThis(this);
    std::vector<uint8_t> buffer(kChunkSize);
    NMutexLocker locker(m_mutex);
    int32_t failure = 0;
    for (;;) {
        if (NThread::isCurrentThreadCancelled())
            return;
        uint64_t got = 0;
        NResult read = m_input->read(buffer.data(), buffer.size(), &got);
        if (read.m_code == kNResultSocketEmpty) {
            locker.unlock();
            NResult waited = m_input->waitWithTimeout();
            locker.relock();
            if (waited.m_code == kNResultSocketEmpty) {
                NLog(kPumpModule, this, kNLogLevelDebug, "timeout read, restarting");
                continue;
            }
            if (waited.failed()) {
                failure = waited.m_code;
                break;
            }
            continue;
        }
        if (read.failed()) {
            failure = read.m_code;
            break;
        }
        if (!got)
            continue;
        locker.unlock();
        NResult written = m_output->write(buffer.data(), got);
        locker.relock();
        if (written.failed()) {
            failure = written.m_code;
            break;
        }
    }
    if (NThread::isCurrentThreadCancelled())
        return;
    locker.unlock();
    failedListeners.invoke(protectedThis, NResult { failure });
}

QVPRelayServer::QVPRelayServer(NRunLoop* runLoop, NInputStream* clientIn, NOutputStream* clientOut, uint16_t port,
    int32_t encryption, NData* cryptKey, bool threaded)
    : m_runLoop(runLoop)
    , m_clientIn(clientIn)
    , m_clientOut(clientOut)
    , m_threaded(threaded)
    , m_encryption(encryption)
    , m_cryptKey(cryptKey)
    , m_port(port)
{
}

QVPRelayServer::~QVPRelayServer()
{
    stop();
    for (NSmartPtr<NIORelay>& relay : m_retiredRelays)
        relay->stop();
}

void QVPRelayServer::releaseRetiredRelays()
{
    std::vector<NSmartPtr<NIORelay>> relays;
    {
        NMutexLocker locker(m_mutex);
        relays.swap(m_retiredRelays);
    }
    for (NSmartPtr<NIORelay>& relay : relays)
        relay->stop();
}

bool QVPRelayServer::isEncrypted() const
{
    return m_encryption == 1 && m_cryptKey && m_cryptKey->length() > 0;
}

void QVPRelayServer::start()
{
    NSmartPtr<QVPRelayServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped || m_localSocket || m_ioRelay || m_pumpIn)
        return;
    NSocket::createTCP(kNSocketAddressTypeIPv4, m_localSocket);
    if (m_localSocket->setKeepAlive(true).failed())
        NLog(kModule, this, kNLogLevelWarn, "tcp setkeepalive failed");
    int32_t buffer = m_localSocket->receiveBufferSize();
    if (buffer > kMaxReceiveBuffer) {
        NLog(kModule, this, kNLogLevelInfo, "setting buffer size to %d (was %d)", kMaxReceiveBuffer, buffer);
        if (m_localSocket->setReceiveBufferSize(kMaxReceiveBuffer).failed())
            NLog(kModule, this, kNLogLevelWarn, "set buffer size failed");
    }
    NSocketEndpoint::createWithString(NSTR("127.0.0.1"), m_port, m_localEndpoint);
    NLog(kModule, this, kNLogLevelInfo, "connecting to local service %N, default socket read buffer %d",
        m_localEndpoint.get(), buffer);
    NResult connect = m_localSocket->asyncConnect(m_runLoop, m_localEndpoint,
        NSocketConnectCallback::createWeak(this, &QVPRelayServer::localConnected), "QVPServer relay local");
    if (connect.m_code == kNResultSocketInProgress)
        return;
    if (connect.m_code == kNResultOK) {
        // Connected at once (a local service may answer before the call
        // returns): this is a connection like any other, relayed from the
        // run loop as a completion would be.
        NSmartPtr<NSocket> socket = m_localSocket;
        NSocketConnectCallback::createWeak(this, &QVPRelayServer::localConnected, m_runLoop.get())
            ->invoke(socket, connect);
        return;
    }
    NLog(kModule, this, kNLogLevelWarn, "localConnect failed");
    m_localSocket = nullptr;
    locker.unlock();
    fail(kNResultFail);
}

void QVPRelayServer::localConnected(NSmartPtr<NSocket> socket, NResult result)
{
    NSmartPtr<QVPRelayServer> protectedThis(this);
    QVPRelayStartedListeners* started = nullptr;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || socket != m_localSocket)
            return;
        if (result.failed()) {
            NLog(kModule, this, kNLogLevelWarn, "relayLocalConnect fail %d", result.m_code);
            m_localSocket = nullptr;
            started = nullptr;
        }
        else {
            NLog(kModule, this, kNLogLevelInfo, "relayLocalConnect connected");
            started = &startedListeners;
        }
    }
    if (!started) {
        fail(kNResultFail);
        return;
    }
    started->invoke(protectedThis);
    {
        NMutexLocker locker(m_mutex);
        if (m_waitsToProceed && !m_proceeded) {
            m_readyToBegin = true;
            return;
        }
    }
    beginRelay();
}

void QVPRelayServer::setWaitsToProceed()
{
    NMutexLocker locker(m_mutex);
    m_waitsToProceed = true;
}

void QVPRelayServer::proceed()
{
    {
        NMutexLocker locker(m_mutex);
        if (m_proceeded)
            return;
        m_proceeded = true;
        if (!m_readyToBegin || m_stopped)
            return;
    }
    // On the run loop, where the relay's completions run.
    m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVPRelayServer::beginRelay), false);
}

NResult QVPRelayServer::makeStreams(NSmartPtr<NInputStream>& clientIn, NSmartPtr<NOutputStream>& clientOut,
    NSmartPtr<NInputStream>& serviceIn, NSmartPtr<NOutputStream>& serviceOut)
{
    NSmartPtr<NSocketInputStream> socketIn;
    NSmartPtr<NSocketOutputStream> socketOut;
    NSocketInputStream::create(m_localSocket, socketIn);
    NSocketOutputStream::create(m_localSocket, socketOut);
    serviceIn = socketIn.get();
    serviceOut = socketOut.get();
    clientIn = m_clientIn;
    clientOut = m_clientOut;
    if (!isEncrypted())
        return NResult { kNResultOK };
    NSmartPtr<NCryptInputStream> cryptIn = NMakeObject<NCryptInputStream>(m_clientIn.get());
    NSmartPtr<NCryptOutputStream> cryptOut = NMakeObject<NCryptOutputStream>(m_clientOut.get());
    NResult keyed = cryptIn->setKey(m_cryptKey);
    if (keyed.ok())
        keyed = cryptOut->setKey(m_cryptKey);
    clientIn = cryptIn.get();
    clientOut = cryptOut.get();
    return keyed;
}

void QVPRelayServer::beginRelay()
{
    NSmartPtr<QVPRelayServer> protectedThis(this);
    NMutexLocker locker(m_mutex);
    if (m_stopped || !m_localSocket)
        return;
    NSmartPtr<NInputStream> clientIn, serviceIn;
    NSmartPtr<NOutputStream> clientOut, serviceOut;
    NSmartPtr<NSocketEndpoint> remote;
    m_localSocket->remoteEndpoint(remote);
    NLog(kModule, this, kNLogLevelInfo, "starting relay to %N, is encrypted %d", remote.get(), int(isEncrypted()));
    NResult made = makeStreams(clientIn, clientOut, serviceIn, serviceOut);
    if (made.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "stream cipher failed (%d)", made.m_code);
        m_localSocket->close();
        m_localSocket = nullptr;
        locker.unlock();
        fail(made.m_code);
        return;
    }
    if (!m_threaded) {
        NIORelay::create(m_runLoop, clientIn, clientOut, serviceIn, serviceOut, "QVPServer Relay", m_ioRelay);
        m_ioRelay->failureListeners().addWeak(this, &QVPRelayServer::ioRelayFailed);
        m_ioRelay->start();
    }
    else {
        m_pumpIn = NMakeObject<QVPRelaySingle>(clientIn.get(), serviceOut.get());
        m_pumpOut = NMakeObject<QVPRelaySingle>(serviceIn.get(), clientOut.get());
        m_pumpIn->failedListeners.addWeak(this, &QVPRelayServer::pumpFailed, m_runLoop.get());
        m_pumpOut->failedListeners.addWeak(this, &QVPRelayServer::pumpFailed, m_runLoop.get());
        m_pumpIn->start();
        m_pumpOut->start();
    }
    m_localSocket = nullptr;
}

void QVPRelayServer::ioRelayFailed(NSmartPtr<NIORelay> relay, NResult result)
{
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || relay != m_ioRelay)
            return;
    }
    NLog(kModule, this, kNLogLevelInfo, "relay fail %d", result.m_code);
    fail(result.m_code);
}

void QVPRelayServer::pumpFailed(NSmartPtr<QVPRelaySingle> pump, NResult result)
{
    NSmartPtr<QVPRelaySingle> pumpIn, pumpOut;
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || (pump != m_pumpIn && pump != m_pumpOut))
            return;
        pumpIn = m_pumpIn;
        pumpOut = m_pumpOut;
    }
    NLog(kModule, this, kNLogLevelInfo, "qvprelay fail %d", result.m_code);
    pumpIn->stop();
    pumpOut->stop();
    fail(result.m_code);
}

void QVPRelayServer::fail(int32_t code)
{
    NSmartPtr<QVPRelayServer> protectedThis(this);
    {
        NMutexLocker locker(m_mutex);
        if (m_stopped || m_failed)
            return;
        m_failed = true;
    }
    failedListeners.invoke(protectedThis, NResult { code });
}

void QVPRelayServer::stop()
{
    NSmartPtr<NIORelay> relay;
    NSmartPtr<QVPRelaySingle> pumpIn, pumpOut;
    NSmartPtr<NSocket> socket;
    {
        NMutexLocker locker(m_mutex);
        m_stopped = true;
        socket = m_localSocket;
        m_localSocket = nullptr;
        relay = m_ioRelay;
        m_ioRelay = nullptr;
        pumpIn = m_pumpIn;
        m_pumpIn = nullptr;
        pumpOut = m_pumpOut;
        m_pumpOut = nullptr;
    }
    if (socket) {
        socket->cancelAsyncConnect();
        socket->close();
    }
    // The run-loop relay is stopped and let go on its loop's thread, where
    // its completions run. Until then this relay keeps it: when the loop
    // ended first, the destructor lets go of it.
    if (relay) {
        {
            NMutexLocker locker(m_mutex);
            m_retiredRelays.push_back(relay);
        }
        m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVPRelayServer::releaseRetiredRelays), false);
    }
    if (pumpIn)
        pumpIn->stop();
    if (pumpOut)
        pumpOut->stop();
}

void QVPRelayServer::description(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableString> text;
    NMutableString::withFormat(text, "relay to 127.0.0.1:%u encrypted %d", unsigned(m_port), int(isEncrypted()));
    if (m_ioRelay) {
        NSmartPtr<NString> part;
        m_ioRelay->description(part);
        text->appendUTF8String("\n");
        text->appendString(part);
    }
    out = text.get();
}
