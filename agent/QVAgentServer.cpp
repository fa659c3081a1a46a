#include "agent/QVAgentServer.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/mac/NSystemAuth.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NAppNap.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NThread.h"
#include "agent/QVAgentKickstarter.h"
#include "agent/QVATimeBan.h"
#include "agent/QVAgentConnNotifier.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVHyperConnection.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Intervals.h"
#include "transport/QVHyperSettings.h"

#define kModule "QVAgentServer"

N_REGISTER_CLASS(QVAgentServer, MQVAgentServer, 1);

namespace {

// The auth methods of the protocol.
constexpr int32_t kAgentAuthNone = 0;
constexpr int32_t kAgentAuthAskObserve = 2;
constexpr int32_t kAgentAuthAskControl = 3;
constexpr int32_t kAgentAuthAccessCode = 5;
constexpr int32_t kAgentAuthLocalAccount = 6;
constexpr int32_t kAgentAuthSessionToken = 9;

constexpr int32_t kAgentUserDisconnect = -10135;
// The viewer closed its session: the record goes at once.
constexpr int32_t kAgentGracefulEnd = -10108;

// How long after a session ends its freed memory is given back once more.
constexpr int64_t kReleaseMemoryAgainMicroseconds = 3 * 1000000;

// A test's fault point: every ended session leaves this much behind, held
// for good, so that the soak's leak check can be seen to fail.
constexpr size_t kKeptSessionBlock = 4 << 20;

void agentServerKeepSessionBlockIfArmed()
{
    if (vmac::Faults::check("agent.keepSessionMemory").m_code == 0)
        return;
    static std::mutex keptMutex;
    static std::vector<std::unique_ptr<char[]>>* kept = new std::vector<std::unique_ptr<char[]>>;
    std::lock_guard<std::mutex> locker(keptMutex);
    kept->emplace_back(new char[kKeptSessionBlock]);
    memset(kept->back().get(), 0x5A, kKeptSessionBlock);
}

void agentServerAddMethod(NMutableArray* methods, int32_t method)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(method, number);
    methods->addObject(number.get());
}

// A setting's list of numbers as 16-bit ports; false when the setting is
// absent (or not a list).
bool agentServerPorts(QVAgentSettings* settings, NString* key, std::vector<uint16_t>& out)
{
    if (!settings)
        return false;
    NSmartPtr<NObject> value;
    settings->exportValueForKey(key, value);
    NArray* list = NCast<NArray>(value.get());
    if (!list)
        return false;
    out.clear();
    for (uint64_t i = 0; i < list->count(); ++i) {
        if (NNumber* number = NCast<NNumber>(list->objectAtIndexNoRetain(i)))
            out.push_back(uint16_t(number->int64Value()));
    }
    return true;
}

bool agentServerBool(NDictionary* dictionary, NString* key)
{
    NSmartPtr<NObject> value;
    dictionary->objectForKey(key, value);
    NNumber* number = NCast<NNumber>(value.get());
    return number && number->boolValue();
}

void agentServerTokenHex(QVPServer* server, NSmartPtr<NMutableString>& out)
{
    out = nullptr;
    NSmartPtr<NData> token;
    server->sessionToken(token);
    if (token)
        token->hexString(out);
}

// The servers of an array, retained.
std::vector<NSmartPtr<QVPServer>> agentServerList(NMutableArray* servers)
{
    std::vector<NSmartPtr<QVPServer>> out;
    for (uint64_t i = 0; servers && i < servers->count(); ++i)
        out.emplace_back(NCast<QVPServer>(servers->objectAtIndexNoRetain(i)));
    return out;
}

} // namespace

QVAgentServer::QVAgentServer()
{
    NMutableArray::create(m_hyperConnections);
    NMutableArray::create(m_hyperServers);
    NMutableArray::create(m_localServers);
    NMutableDictionary::create(m_sessionInfos);
    m_timeBan = NMakeObject<QVATimeBan>();
    NMutableArray::create(m_authorisedParties);
    NMutableArray::create(m_pendingAuthRequests);
    NMutableArray::create(m_askAuthQueue);
    NMutableArray::create(m_agentAuthQueue);
    NAppNap::sharedInstance(m_appNap);
    m_askSeconds = vmac::Intervals::seconds("agent.approval", m_askSeconds);
}

QVAgentServer::~QVAgentServer()
{
    NLog(kModule, nullptr, 3, "~QVAgentServer1");
    stop();
    NMutexLocker locker(m_mutex);
    if (m_appNap) {
        m_appNap->endActivity();
        m_appNapActive = false;
    }
    NLog(kModule, nullptr, 3, "~QVAgentServer2");
}

void QVAgentServer::start()
{
    NMutexLocker locker(m_mutex);
    if (m_thread)
        return;
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    m_runLoop = loop.get();
    NThread::create(NSelectorWithTarget::create(this, &QVAgentServer::threadMain), "QVAgentServer", false, m_thread);
    if (!m_thread || !m_runLoop) {
        NLog(kModule, nullptr, 1, "cannot make the server thread");
        m_thread = nullptr;
        return;
    }
    m_thread->start();
}

void QVAgentServer::stop()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "stop request");
    if (!m_thread)
        return;
    NSmartPtr<NThread> thread = m_thread;
    m_runLoop->stop();
    thread->cancel();
    // The thread's shut-down needs the lock.
    locker.unlock();
    thread->join();
    NMutexLocker again(m_mutex);
    if (m_thread == thread)
        m_thread = nullptr;
}

void QVAgentServer::threadMain()
{
    NMutexLocker locker(m_mutex);
    updateListeners();
    startWebSocketServer();
    // Posted on any thread (a protocol server posts with its own lock held):
    // handled later, on this thread.
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center) {
        center->addObserver(
            NNotificationCallback::createWeak(this, &QVAgentServer::screenLockRequested, m_runLoop.get()),
            NSTR("lockScreen"), nullptr);
        center->addObserver(
            NNotificationCallback::createWeak(this, &QVAgentServer::screenUnlockRequested, m_runLoop.get()),
            NSTR("unlockScreen"), nullptr);
        NSmartPtr<NString> sessionsChanged;
        NString::withUTF8String(kNSystemSessionsChangedNotification, sessionsChanged);
        center->addObserver(NNotificationCallback::createWeak(this, &QVAgentServer::onSessionsChanged, m_runLoop.get()),
            sessionsChanged, nullptr);
    }
    m_connNotifier = NMakeObject<QVAgentConnNotifier>(m_runLoop.get());
    m_sessionExpireTimer = m_runLoop->addTimer(
        NRunLoopTimerCallback::create(this, &QVAgentServer::onSessionExpireTimer), true, "sessexpire", 1.0);
    NSmartPtr<NRunLoop> loop = m_runLoop;
    locker.unlock();
    (void)loop->runUntilStopped();
    shutDownThread();
}

void QVAgentServer::shutDownThread()
{
    NMutexLocker locker(m_mutex);
    if (m_connNotifier)
        m_connNotifier->stop();
    m_sessionExpireTimer.invalidate();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->removeObserver(this, nullptr, nullptr);
    // Waiting admissions keep their place; their time-outs go with the loop.
    for (uint64_t i = 0; i < m_agentAuthQueue->count(); ++i)
        NCast<QVAgentServerAuthRequest>(m_agentAuthQueue->objectAtIndexNoRetain(i))->m_expiryTimer.invalidate();
    for (uint64_t i = 0; i < m_askAuthQueue->count(); ++i)
        NCast<QVAgentServerAuthRequest>(m_askAuthQueue->objectAtIndexNoRetain(i))->m_expiryTimer.invalidate();
    m_pendingAuthTimer.invalidate();
    if (m_webSocketServer)
        m_webSocketServer->stop();
    // The ports are kept: the next start builds both kinds again.
    closeListeners();
    m_listenerRetryTimer.invalidate();
    std::vector<NSmartPtr<QVHyperConnection>> brokers;
    for (uint64_t i = 0; i < m_hyperConnections->count(); ++i)
        brokers.emplace_back(NCast<QVHyperConnection>(m_hyperConnections->objectAtIndexNoRetain(i)));
    m_hyperConnections->removeAllObjects();
    m_unadmitted.clear();
    for (const NSmartPtr<QVHyperConnection>& broker : brokers) {
        broker->establishedListeners().removeTarget(this);
        broker->failedListeners().removeTarget(this);
        broker->cancel();
    }
    std::vector<NSmartPtr<QVPServer>> servers = agentServerList(m_localServers);
    for (NSmartPtr<QVPServer>& server : agentServerList(m_hyperServers))
        servers.push_back(server);
    m_localServers->removeAllObjects();
    m_hyperServers->removeAllObjects();
    std::vector<std::pair<NSmartPtr<QVPServer>, NSmartPtr<QVHyperConnection>>> serverBrokers;
    serverBrokers.swap(m_serverBrokers);
    NSmartPtr<NHTTPAsyncServer> webSocketServer = m_webSocketServer;
    m_webSocketServer = nullptr;
    m_interfaceScanTimer.invalidate();
    NLog(kModule, nullptr, 3, "thread terminating");
    // A server's stop may wait for its reader, which may be waiting for
    // this lock inside one of our callbacks: stop them without it.
    locker.unlock();
    for (const NSmartPtr<QVPServer>& server : servers) {
        server->removeIntentsReceivedListeners(this);
        server->removeAuthRequestedListeners(this);
        server->removeStartSessionAgentListeners(this);
        server->removeUserAnsweredListeners(this);
        server->removeStateChangedListeners(this);
        server->removeStoppedListeners(this);
        server->stop();
    }
    serverBrokers.clear();
    brokers.clear();
    if (webSocketServer)
        webSocketServer->m_webSocketListeners.removeTarget(this);
}

void QVAgentServer::onSessionExpireTimer(NRunLoop*, int32_t)
{
    bool release = false;
    {
        NMutexLocker locker(m_mutex);
        if (expireSessionInfos())
            publishClients();
        if (m_releaseMemoryAgainAt != 0 && now() >= m_releaseMemoryAgainAt) {
            m_releaseMemoryAgainAt = 0;
            release = true;
        }
    }
    if (release)
        releaseFreedMemory();
}

void QVAgentServer::sessionExpireTickForTesting()
{
    onSessionExpireTimer(nullptr, 0);
}

void QVAgentServer::setSettings(QVAgentSettings* settings, bool quickConnect)
{
    NMutexLocker locker(m_mutex);
    m_settings = nullptr;
    if (settings) {
        NSmartPtr<NObject> copy;
        settings->copy(copy);
        m_settings = NCast<QVAgentSettings>(copy.get());
    }
    m_quickConnect = quickConnect;
    if (m_runLoop)
        m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVAgentServer::updateListeners), false);
}

void QVAgentServer::setServices(NArray* services)
{
    NMutexLocker locker(m_mutex);
    m_services = nullptr;
    if (services)
        NArray::copyOf(services, m_services);
}

void QVAgentServer::connectionRequest(NArray* tunnels, QVPServerParams* params, NDictionary*)
{
    NMutexLocker locker(m_mutex);
    beginAppNapActivity();
    if (!m_thread || !m_runLoop || !params) {
        // Nothing would run the broker: refuse instead of queueing on a
        // loop that is missing or stopped.
        NLog(kModule, nullptr, 1, "connection request refused: the agent server is not running");
        endAppNapActivity();
        return;
    }
    // Anyone who knows the computer id can have the gateway ask: the path
    // counts at once against its viewer and the total. Beyond a bound the
    // least advanced path gives way before this one starts (or this one is
    // dropped), which only the server thread may do.
    NSmartPtr<NString> party;
    pathPartyOf(params, party);
    NSmartPtr<NObject> settings;
    buildHyperSettings(params, settings);
    NSmartPtr<QVHyperConnection> broker = NMakeObject<QVHyperConnection>(params->m_token.get(), tunnels,
        params->m_hostMachineUid.get(), nullptr, NCast<QVHyperSettings>(settings.get()), params);
    m_hyperConnections->addObject(broker.get());
    countPath(broker.get(), party);
    if ((party && unadmittedCountOf(party) > kMaxUnadmittedPerParty) || m_unadmitted.size() > kMaxUnadmittedPaths)
        m_runLoop->performSelector(
            NSelectorWithTarget::create(this, &QVAgentServer::admitRequestedPath, broker.get()), false);
    m_runLoop->performSelector(
        NSelectorWithTarget::create(this, &QVAgentServer::startHyperConnection, broker.get()), false);
}

void QVAgentServer::buildHyperSettings(QVPServerParams* params, NSmartPtr<NObject>& out)
{
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    NProxySettings::current(settings->proxySettings);
    settings->streamKey = params->m_cryptKey;
    if (m_settings) {
        settings->udpEnabled = !m_settings->boolForKey(kQVAgentDisableUDP);
        settings->localTCPEnabled = !m_settings->boolForKey(kQVAgentDisableLocalTCP);
        NSmartPtr<NObject> candidates;
        m_settings->exportValueForKey(kQVAgentAdditionalCandidates, candidates);
        settings->additionalCandidates = NCast<NArray>(candidates.get());
    }
    settings->udpPortsForced = agentServerPorts(m_settings, kQVAgentListenUDPPorts, settings->udpPorts);
    if (!settings->udpPortsForced)
        settings->udpPorts = QVHyperSettings::defaultPorts();
    if (!agentServerPorts(m_settings, kQVAgentListenTCPPorts, settings->tcpPorts))
        settings->tcpPorts = QVHyperSettings::defaultPorts();
    out = settings.get();
}

void QVAgentServer::startHyperConnection(QVHyperConnection* broker)
{
    NMutexLocker locker(m_mutex);
    if (m_hyperConnections->indexOfObject(broker) == NNotFound)
        return;
    broker->establishedListeners().add(this, &QVAgentServer::hyperEstablished);
    broker->failedListeners().add(this, &QVAgentServer::hyperFailed);
    if (m_brokerHook)
        m_brokerHook(broker);
    if (broker->start(m_runLoop).m_code < 0) {
        // Nothing will be reported: fail it here.
        NSmartPtr<QVHyperConnection> held(broker);
        hyperFailed(held, NResult { kNResultFail });
    }
}

void QVAgentServer::hyperEstablished(NSmartPtr<QVHyperConnection> broker, NSmartPtr<NInputStream> input,
    NSmartPtr<NOutputStream> output)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 2, "hyper established %s", broker->modeName());
    NSmartPtr<QVPServerParams> params(NCast<QVPServerParams>(broker->serverParams()));
    if (!params) {
        NLog(kModule, nullptr, 1, "hyper %p carries no server params", broker.get());
        forgetPath(broker.get());
        m_hyperConnections->removeObject(broker.get());
        endAppNapActivity();
        return;
    }
    bool systemAuth = false;
    prepareServerParams(params, systemAuth);

    // A direct TCP stream ends a half-open viewer through keep-alive; a
    // relayed one relies on the tunnel connection's own.
    NSmartPtr<NSocket> socket;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(input.get()))
        info->socket(socket);
    if (socket && !NCast<NSocketNUDP>(socket.get()))
        (void)socket->setKeepAlive(true);
    NSmartPtr<NSocket> direct;
    broker->directSocket(direct);

    NSmartPtr<QVPServer> server;
    createServer(input, output, direct.get(), params, systemAuth, server);
    if (server) {
        m_hyperServers->addObject(server.get());
        m_serverBrokers.emplace_back(server, broker);
        // Still not admitted: the viewer has yet to show its code.
        replacePath(broker.get(), server.get());
    } else {
        forgetPath(broker.get());
    }
    m_hyperConnections->removeObject(broker.get());
    publishClients();
    if (!server)
        endAppNapActivity();
}

void QVAgentServer::prepareServerParams(QVPServerParams* params, bool& systemAuth)
{
    NMutexLocker locker(m_mutex);
    decideAuthFlags(params, systemAuth);
    QVAgentAccessCodeSettings code;
    if (m_settings)
        code = m_settings->accessCodeInfo();
    if (m_settings && code.m_mode != kQVAccessCodeModeDisabled)
        params->setAccessCodeHash(code.m_accessCodeHash);
    params->m_requireServiceAuth = false;
}

void QVAgentServer::decideAuthFlags(QVPServerParams* params, bool& systemAuth)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    systemAuth = factory && factory->implementationCount(NNameMatch::ByPointer, NSystemAuth::kClassName) > 0;
    bool trustedAllowed = m_settings && m_settings->boolForKey(kQVAgentAllowTrustedWithoutAuth);
    bool askSetting = m_settings && m_settings->boolForKey(kQVAgentAllowAskForKobaOrFT);
    NDictionary* user = params->m_sessionInfo.get();
    if (!user) {
        NLog(kModule, nullptr, 3, "no user info");
        params->m_askAuthEnabled = askSetting;
        params->m_requireAuth = true;
        params->m_requireAuthForRC = true;
        systemAuth = false;
        return;
    }
    bool trusted = agentServerBool(user, NSTR("trusted"));
    bool codeValid = agentServerBool(user, NSTR("access_code_valid"));
    if (codeValid)
        NLog(kModule, nullptr, 3, "access code is valid (old client), disabling main auth");
    if (trusted && trustedAllowed) {
        NLog(kModule, nullptr, 3, "user is trusted, allowing entry without auth");
        params->m_requireAuth = false;
        params->m_requireAuthForRC = false;
        return;
    }
    if (trusted) {
        NLog(kModule, nullptr, 3, "user is trusted, but we still require him to authenticate");
        params->m_askAuthEnabled = true;
        params->m_requireAuth = false;
        params->m_requireAuthForRC = true;
        return;
    }
    NLog(kModule, nullptr, 3, "user is not trusted, we only allow access code auth and ask auth");
    params->m_askAuthEnabled = askSetting;
    params->m_requireAuth = !codeValid;
    params->m_requireAuthForRC = true;
    systemAuth = false;
}

void QVAgentServer::hyperFailed(NSmartPtr<QVHyperConnection> broker, NResult)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 2, "hyper %p failed", broker.get());
    forgetPath(broker.get());
    m_hyperConnections->removeObject(broker.get());
    publishClients();
    endAppNapActivity();
}

void QVAgentServer::createServer(NInputStream* input, NOutputStream* output, NObject* connection,
    QVPServerParams* params, bool systemAuthAvailable, NSmartPtr<QVPServer>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    NSmartPtr<NMutableArray> methods;
    NMutableArray::create(methods);
    if (systemAuthAvailable)
        agentServerAddMethod(methods, kAgentAuthLocalAccount);
    if (params->m_requireAuth || params->m_requireAuthForRC) {
        if (params->m_accessCodeHash)
            agentServerAddMethod(methods, kAgentAuthAccessCode);
        if (params->m_askAuthEnabled) {
            agentServerAddMethod(methods, kAgentAuthAskObserve);
            agentServerAddMethod(methods, kAgentAuthAskControl);
        } else {
            NLog(kModule, nullptr, 3, "disabling ask auth, not enabled in server settings");
        }
    } else {
        agentServerAddMethod(methods, kAgentAuthNone);
    }
    agentServerAddMethod(methods, kAgentAuthSessionToken);
    params->m_authMethods = methods.get();

    NSmartPtr<QVPServer> server;
    QVPServer::create(m_runLoop, input, output, NCast<NServerSocket>(connection), params,
        params->isQC() ? QVPServer::ModeQuickConnect : QVPServer::ModeService, server);
    if (!server)
        return;
    server->addIntentsReceivedListener(this, &QVAgentServer::onIntentsReceived);
    server->addAuthRequestedListener(this, &QVAgentServer::onAuthRequest);
    server->addStartSessionAgentListener(this, &QVAgentServer::onSessionAgentRequest);
    server->addUserAnsweredListener(this, &QVAgentServer::onAgentAskAuthResponse);
    server->addStateChangedListener(this, &QVAgentServer::onServerStateChanged);
    server->addStoppedListener(this, &QVAgentServer::onServerStopped);
    server->start();
    if (m_serverHook)
        m_serverHook(server);
    out = server;
}

void QVAgentServer::onServerStateChanged(QVPServer*, uint8_t flag)
{
    NMutexLocker locker(m_mutex);
    publishClients();
    // Active through a relay to a local service: the console's informer
    // agent shows the connection.
    if (!flag)
        startAgentForInformer(nullptr);
}

void QVAgentServer::onServerStopped(QVPServer* server, int32_t code)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 2, "qvp %p finished with %d", server, code);
    endSession(server, code);
    publishClients();
    // On the next pass, once the caller has let go of the server too.
    if (m_runLoop)
        m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVAgentServer::releaseFreedMemory), false);
    // And once more when the session's own threads have let go of what they
    // still held (its encoder, capture surfaces, sound pipeline).
    m_releaseMemoryAgainAt = now() + kReleaseMemoryAgainMicroseconds;
}

void QVAgentServer::releaseFreedMemory()
{
    ++m_memoryReleases;
    // A session's encoder, capture surfaces and buffers come to tens of
    // megabytes at 1080p. The allocator keeps what they freed in its arenas
    // for reuse (after a large block is freed it also serves later large
    // blocks from the arenas rather than the system), so without this an
    // idle host would stay as large as its busiest moment.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void QVAgentServer::endSession(QVPServer* server, int32_t code)
{
    NSmartPtr<QVPServer> held(server);
    server->stop();
    forgetPath(server);
    // Whatever waited for this viewer's answer goes now: its approval
    // request (and with it the dialog), its delayed attempt.
    dropRequestsOf(server);
    if (m_hyperServers->indexOfObject(server) != NNotFound) {
        m_hyperServers->removeObject(server);
    } else if (m_localServers->indexOfObject(server) != NNotFound) {
        NLog(kModule, nullptr, 3, "local qvp failed");
        m_localServers->removeObject(server);
    } else {
        NLog(kModule, nullptr, 3, "qvp not found");
    }
    dropServerBroker(server);
    endSessionRecord(server, code);
    if (m_screenLockServer == server) {
        NLog(kModule, nullptr, 3, "this QVP holds screen lock, unlocking");
        (void)unlockScreen();
        m_screenLockServer = nullptr;
    }
    lockWorkstationAfter(server);
    for (const NSmartPtr<QVAgentServerAuthRequest>& request : agentRequests()) {
        if (request->m_server.get() == server) {
            NLog(kModule, nullptr, 3, "removing server from auth queue");
            removeAgentRequest(request);
        }
    }
    for (auto it = m_proxySessionIDs.begin(); it != m_proxySessionIDs.end(); ++it) {
        if (it->first == server) {
            m_proxySessionIDs.erase(it);
            break;
        }
    }
    endAppNapActivity();
    agentServerKeepSessionBlockIfArmed();
}

void QVAgentServer::lockWorkstationAfter(QVPServer* server)
{
    if (!m_settings || !m_settings->boolForKey(kQVAgentLockScreenOnConsoleSessionDisconnect))
        return;
    if (server->intent() != QVPCmdIntents::kIntentRemoteControl || !server->isAuthenticated())
        return;
    NSmartPtr<NString> agentSessionID;
    proxySessionIDOf(server, agentSessionID);
    NSmartPtr<NSystemSessionsManager> sessions;
    NSystemSessionsManager::sharedInstance(sessions);
    NSmartPtr<NSystemSession> console;
    if (sessions)
        sessions->copyConsoleSession(console);
    NSmartPtr<NString> consoleID;
    if (console)
        console->copyIdentifier(consoleID);
    if (!console || console->isLoginWindow() || !agentSessionID || !consoleID || !consoleID->isEqual(agentSessionID)) {
        NLog(kModule, nullptr, 3, "not locking workstation, not console session");
        return;
    }
    NLog(kModule, nullptr, 3, "locking workstation on session %N", agentSessionID.get());
    lockWorkstationWanted.invoke(NSmartPtr<QVAgentServer>(this), agentSessionID);
}

void QVAgentServer::endSessionRecord(QVPServer* server, int32_t code)
{
    NSmartPtr<QVAgentServerSessionInfo> record;
    sessionInfoForServer(server, record);
    if (!record) {
        NLog(kModule, nullptr, 3, "server session not found");
        return;
    }
    NSmartPtr<NString> shown;
    QVAgentServerSessionInfo::shortToken(record->m_token, shown);
    if (code == 0 || code == kAgentGracefulEnd) {
        NLog(kModule, nullptr, 3, "sessioninfo %N graceful close, duration %lld sec", shown.get(),
            (long long)(record->m_accumulatedDuration / 1000000));
        m_sessionInfos->removeObjectForKey(record->m_token);
        return;
    }
    record->disconnect(server->lastActiveTime(), now());
    NLog(kModule, nullptr, 3, "sessioninfo %N disconnected, duration %lld sec", shown.get(),
        (long long)(record->m_accumulatedDuration / 1000000));
}

void QVAgentServer::dropServerBroker(QVPServer* server)
{
    for (auto it = m_serverBrokers.begin(); it != m_serverBrokers.end(); ++it) {
        if (it->first == server) {
            m_serverBrokers.erase(it);
            return;
        }
    }
}

void QVAgentServer::sessionAction(NString* sessionId, NString* action, NObject*)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVPServer> server;
    serverForSessionID(sessionId, server);
    locker.unlock();
    if (!server) {
        NLog(kModule, nullptr, 2, "no server for session token.");
        return;
    }
    if (action && action->isEqual(NSTR("disconnect"))) {
        NLog(kModule, nullptr, 3, "disconnecting session.");
        server->terminate(kAgentUserDisconnect, NSTR("user initiated disconnect"));
        return;
    }
    NLog(kModule, nullptr, 2, "unknown session action: %N.", action);
}

uint64_t QVAgentServer::terminateSessions(int32_t code, NString* text)
{
    NMutexLocker locker(m_mutex);
    std::vector<NSmartPtr<QVPServer>> servers = agentServerList(m_hyperServers);
    for (NSmartPtr<QVPServer>& server : agentServerList(m_localServers))
        servers.push_back(server);
    // A session whose viewer has left (its connection broke) is kept for
    // the viewer's reconnect, and the gateway is told of it as inactive; the
    // host is ending, so no viewer will come back: the records go, and the
    // gateway is told that no session is left (the ending waits for that).
    std::vector<NSmartPtr<NObject>> left;
    NSmartPtr<NMutableArray> keys;
    m_sessionInfos->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_sessionInfos->objectForKey(keys->objectAtIndexNoRetain(i), value);
        auto* record = NCast<QVAgentServerSessionInfo>(value.get());
        if (record && !record->m_server)
            left.emplace_back(keys->objectAtIndexNoRetain(i));
    }
    for (const NSmartPtr<NObject>& key : left)
        m_sessionInfos->removeObjectForKey(key.get());
    if (!left.empty() && m_runLoop) {
        NLog(kModule, nullptr, 3, "%zu sessions waiting for a reconnect dropped.", left.size());
        // Published from the server's loop, as its other changes are.
        m_runLoop->performSelector(NSelectorWithTarget::create(this, &QVAgentServer::publishClients), false);
    }
    // terminate() calls the server's state listeners, which take this lock
    // on the server's behalf: as for "disconnect", without it.
    locker.unlock();
    uint64_t running = 0;
    for (const NSmartPtr<QVPServer>& server : servers) {
        if (server->isStopped())
            continue;
        ++running;
        if (server->activityState() == QVPServer::ActivityTerminating)
            continue;
        NLog(kModule, nullptr, 3, "terminating session with %d.", code);
        server->terminate(code, text);
    }
    return running;
}

bool QVAgentServer::isGatewayUpToDate()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVAgentConnNotifier> notifier = m_connNotifier;
    locker.unlock();
    return !notifier || notifier->isGatewayUpToDate();
}

void QVAgentServer::serverForSessionID(NString* sessionId, NSmartPtr<QVPServer>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (!sessionId)
        return;
    std::vector<NSmartPtr<QVPServer>> servers = agentServerList(m_hyperServers);
    for (NSmartPtr<QVPServer>& server : agentServerList(m_localServers))
        servers.push_back(server);
    for (const NSmartPtr<QVPServer>& server : servers) {
        NSmartPtr<NMutableString> hex;
        agentServerTokenHex(server, hex);
        if (hex && hex->isEqual(sessionId)) {
            out = server;
            return;
        }
    }
}

bool QVAgentServer::isLive(QVPServer* server)
{
    return server && !server->isStopped() && server->activityState() == QVPServer::ActivityActive;
}

void QVAgentServer::beginAppNapActivity()
{
    NMutexLocker locker(m_mutex);
    if (!m_appNap || m_appNapActive)
        return;
    m_appNapActive = true;
    m_appNap->beginActivity(NSTR("QVAgentServer"));
}

void QVAgentServer::endAppNapActivity()
{
    NMutexLocker locker(m_mutex);
    if (!m_appNap || !m_appNapActive || m_hyperServers->count() || m_localServers->count())
        return;
    m_appNapActive = false;
    m_appNap->endActivity();
}

void QVAgentServer::publishClients()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableArray> clients;
    NMutableArray::create(clients);
    std::vector<NSmartPtr<QVPServer>> servers = agentServerList(m_hyperServers);
    for (NSmartPtr<QVPServer>& server : agentServerList(m_localServers))
        servers.push_back(server);
    for (const NSmartPtr<QVPServer>& server : servers) {
        if (!isLive(server))
            continue;
        NSmartPtr<NDictionary> client;
        clientInfo(server, client);
        if (client)
            clients->addObject(client.get());
    }
    NSmartPtr<MQVAgentServerDesktop> sender(static_cast<MQVAgentServerDesktop*>(this));
    remoteClientsChanged.invoke(sender, NSmartPtr<NArray>(clients.get()));
    if (!m_connNotifier || !m_runLoop)
        return;
    NSmartPtr<NMutableArray> sessions;
    NMutableArray::create(sessions);
    NSmartPtr<NMutableArray> keys;
    m_sessionInfos->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_sessionInfos->objectForKey(keys->objectAtIndexNoRetain(i), value);
        NSmartPtr<NDictionary> session;
        sessionInfoDescription(NCast<QVAgentServerSessionInfo>(value.get()), session);
        if (session)
            sessions->addObject(session.get());
    }
    // The notifier's state belongs to the server loop.
    m_runLoop->performSelector(NSelectorWithTarget::create(m_connNotifier.get(), &QVAgentConnNotifier::update,
                                   static_cast<NArray*>(sessions.get())),
        false);
}

void QVAgentServer::sessionInfoForToken(NData* token, NSmartPtr<QVAgentServerSessionInfo>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (!token)
        return;
    NSmartPtr<NObject> value;
    m_sessionInfos->objectForKey(token, value);
    out = NCast<QVAgentServerSessionInfo>(value.get());
}

void QVAgentServer::findSessionInfo(const std::function<bool(QVAgentServerSessionInfo*)>& match,
    NSmartPtr<QVAgentServerSessionInfo>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    NSmartPtr<NMutableArray> keys;
    m_sessionInfos->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_sessionInfos->objectForKey(keys->objectAtIndexNoRetain(i), value);
        QVAgentServerSessionInfo* record = NCast<QVAgentServerSessionInfo>(value.get());
        if (record && match(record)) {
            out = record;
            return;
        }
    }
}

void QVAgentServer::sessionInfoForServer(QVPServer* server, NSmartPtr<QVAgentServerSessionInfo>& out)
{
    findSessionInfo([server](QVAgentServerSessionInfo* record) { return record->m_server.get() == server; }, out);
}

void QVAgentServer::recordSession(QVPServer* server, NString* sessionID, QVPServerAuthCredentials* credentials,
    int64_t priorDuration)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NData> token;
    server->sessionToken(token);
    if (!token)
        return;
    NSmartPtr<NString> shown;
    QVAgentServerSessionInfo::shortToken(token, shown);
    NSmartPtr<QVAgentServerSessionInfo> old;
    sessionInfoForToken(token, old);
    NSmartPtr<QVPServerAuthCredentials> kept(credentials);
    int64_t duration = priorDuration;
    if (old) {
        duration += old->m_accumulatedDuration;
        kept = old->m_credentials;
        m_sessionInfos->removeObjectForKey(token);
        NLog(kModule, nullptr, 3, "Updating sessioninfo for token %N", shown.get());
    } else {
        NLog(kModule, nullptr, 3, "Creating new sessioninfo for token %N", shown.get());
    }
    NSmartPtr<QVAgentServerSessionInfo> record
        = NMakeObject<QVAgentServerSessionInfo>(token.get(), server, sessionID, kept.get(), duration);
    m_sessionInfos->setObjectForKey(record.get(), token.get());
    expireSessionInfos();
}

bool QVAgentServer::expireSessionInfos()
{
    NMutexLocker locker(m_mutex);
    int64_t timeout = m_settings ? m_settings->intForKey(kQVAgentKobaSessionReconnectTimeout) : 60;
    int64_t time = now();
    std::vector<NSmartPtr<NObject>> expired;
    NSmartPtr<NMutableArray> keys;
    m_sessionInfos->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_sessionInfos->objectForKey(keys->objectAtIndexNoRetain(i), value);
        QVAgentServerSessionInfo* record = NCast<QVAgentServerSessionInfo>(value.get());
        if (!record || !record->isExpired(time, timeout))
            continue;
        NSmartPtr<NString> shown;
        QVAgentServerSessionInfo::shortToken(record->m_token, shown);
        NLog(kModule, nullptr, 3, "expired session info for token %N", shown.get());
        expired.emplace_back(keys->objectAtIndexNoRetain(i));
    }
    for (const NSmartPtr<NObject>& key : expired)
        m_sessionInfos->removeObjectForKey(key.get());
    return !expired.empty();
}

uint64_t QVAgentServer::sessionInfoCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_sessionInfos->count();
}

uint64_t QVAgentServer::memoryReleaseCountForTesting()
{
    return m_memoryReleases.load();
}

void QVAgentServer::setClockForTesting(Clock clock)
{
    NMutexLocker locker(m_mutex);
    m_clock = clock;
    m_timeBan->setClockForTesting(std::move(clock));
}

void QVAgentServer::setAuthTimersForTesting(double pendingSeconds, double askSeconds)
{
    NMutexLocker locker(m_mutex);
    m_pendingAuthSeconds = pendingSeconds;
    m_askSeconds = askSeconds;
}

void QVAgentServer::setRunLoopForTesting(NRunLoop* runLoop)
{
    NMutexLocker locker(m_mutex);
    m_runLoop = runLoop;
}

void QVAgentServer::timeBanForTesting(NSmartPtr<QVATimeBan>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_timeBan;
}

QVAgentServer::AuthCounts QVAgentServer::authCountsForTesting()
{
    NMutexLocker locker(m_mutex);
    return AuthCounts { m_timeBan->recordCount(), m_authorisedParties->count(), m_pendingAuthRequests->count(),
        m_askAuthQueue->count(), m_agentAuthQueue->count(), m_sessionInfos->count() };
}

int64_t QVAgentServer::now()
{
    NMutexLocker locker(m_mutex);
    return m_clock ? m_clock() : NTime::now();
}

void QVAgentServer::updateTickets(NDictionary* reply, NArray* tickets)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NArray> connections;
    if (reply)
        reply->getArray(NSTR("connections"), connections);
    if (!connections)
        return;
    if (connections->count() != (tickets ? tickets->count() : 0)) {
        NLog(kModule, nullptr, 1, "src and server token table mismatch!");
        return;
    }
    for (uint64_t i = 0; i < connections->count(); ++i) {
        NDictionary* source = NCast<NDictionary>(tickets->objectAtIndexNoRetain(i));
        NDictionary* connection = NCast<NDictionary>(connections->objectAtIndexNoRetain(i));
        NSmartPtr<NString> ticket, sessionToken;
        if (source)
            source->getString(NSTR("ticket"), ticket);
        if (connection)
            connection->getString(NSTR("session_token"), sessionToken);
        if (!ticket || !sessionToken)
            continue;
        NSmartPtr<QVPServer> server;
        serverForGUIDText(sessionToken, server);
        if (!server)
            continue;
        NLog(kModule, nullptr, 3, "updating ticket of %N", sessionToken.get());
        NSmartPtr<QVPServerParams> params;
        server->params(params);
        if (params)
            params->setTicket(ticket);
    }
}

void QVAgentServer::serverForGUIDText(NString* text, NSmartPtr<QVPServer>& out)
{
    NSmartPtr<QVAgentServerSessionInfo> record;
    findSessionInfo(
        [text](QVAgentServerSessionInfo* candidate) {
            if (!candidate->m_server || !candidate->m_server->isAuthenticated())
                return false;
            NSmartPtr<NGUID> guid;
            candidate->m_server->guid(guid);
            NSmartPtr<NString> guidText;
            if (guid)
                guid->string(guidText);
            return guidText && NIsEqual(guidText.get(), text);
        },
        record);
    out = record ? record->m_server.get() : nullptr;
}

void QVAgentServer::setAppNapForTesting(NAppNap* appNap)
{
    NMutexLocker locker(m_mutex);
    m_appNap = appNap;
}

void QVAgentServer::runLoopForTesting(NSmartPtr<NRunLoop>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_runLoop;
}

uint64_t QVAgentServer::hyperConnectionCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_hyperConnections->count();
}

void QVAgentServer::hyperConnectionTokensForTesting(std::vector<std::string>& out)
{
    NMutexLocker locker(m_mutex);
    out.clear();
    for (uint64_t i = 0; i < m_hyperConnections->count(); ++i) {
        QVHyperConnection* broker = NCast<QVHyperConnection>(m_hyperConnections->objectAtIndexNoRetain(i));
        QVPServerParams* params = broker ? NCast<QVPServerParams>(broker->serverParams()) : nullptr;
        out.push_back(params && params->m_token ? params->m_token->stdString() : std::string());
    }
}

uint64_t QVAgentServer::hyperServerCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_hyperServers->count();
}

bool QVAgentServer::isThreadRunningForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_thread != nullptr;
}

void QVAgentServer::setServerHookForTesting(ServerHook hook)
{
    NMutexLocker locker(m_mutex);
    m_serverHook = std::move(hook);
}

void QVAgentServer::setBrokerHookForTesting(BrokerHook hook)
{
    NMutexLocker locker(m_mutex);
    m_brokerHook = std::move(hook);
}

void QVAgentServer::hyperServersForTesting(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    NArray::copyOf(m_hyperServers.get(), out);
}
