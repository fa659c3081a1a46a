// The agent server's direct listeners: one TCP listener on the direct port
// of every address, one reliable-UDP listener per local interface address
// (rescanned while the port is set), the allow and deny lists of client
// addresses, the accept path that gives a direct viewer its protocol
// server, the websocket server and the announcement of the listeners.
// Everything runs on the server thread under the module's lock, except
// listenWebSocket, which takes the lock on its caller's thread.
#include "agent/QVAgentServer.h"

#include <atomic>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "transport/NSocketNUDP.h"

#define kModule "QVAgentServer"

namespace {

constexpr int32_t kListenBacklog = 100;
// The longest text one TXT entry holds.
constexpr size_t kTXTEntryLimit = 255;

const char kTCPSourceName[] = "QVAgentServer tcp local socket";
const char kUDPSourceName[] = "QVAgentServer nudp local socket";
const char kAcceptSourceName[] = "QVAgentServer local socket";

void listenerTXTEntry(NMutableData* record, const std::string& text)
{
    size_t length = text.size() < kTXTEntryLimit ? text.size() : kTXTEntryLimit;
    record->appendByte(uint8_t(length));
    record->appendBytes(text.data(), length);
}

// A setting's list, or null when it is absent or no list.
void listenerList(QVAgentSettings* settings, NString* key, NSmartPtr<NArray>& out)
{
    out = nullptr;
    if (!settings)
        return;
    NSmartPtr<NObject> value;
    settings->exportValueForKey(key, value);
    out = NCast<NArray>(value.get());
}

void listenerLocalEndpoint(NObject* listener, NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    if (NSocket* socket = NCast<NSocket>(listener))
        socket->localEndpoint(out);
}

// Address and port as "a.b.c.d:port" (IPv6 without brackets), or "(null)".
std::string listenerEndpointText(NSocketEndpoint* endpoint)
{
    NSmartPtr<NString> text;
    if (endpoint)
        endpoint->description(text);
    return text ? text->stdString() : std::string("(null)");
}

} // namespace

void QVAgentServer::bonjourTXTRecord(NString* uid, bool rc, bool ft, NSmartPtr<NData>& out)
{
    NSmartPtr<NMutableData> record;
    NMutableData::create(record);
    if (uid)
        listenerTXTEntry(record, "uid=" + uid->stdString());
    else
        record->appendByte(0);
    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    NSmartPtr<NString> system;
    if (device)
        device->copyOSTag(system);
    listenerTXTEntry(record, "os=" + (system ? system->stdString() : std::string()));
    if (rc)
        listenerTXTEntry(record, "qvp=1");
    if (ft)
        listenerTXTEntry(record, "qvp_ft=1");
    out = record.get();
}

bool QVAgentServer::isAddressInList(NArray* list, NSocketAddress* address)
{
    if (!list || !address)
        return false;
    for (uint64_t i = 0; i < list->count(); ++i) {
        NString* text = NCast<NString>(list->objectAtIndexNoRetain(i));
        if (!text)
            continue;
        NSmartPtr<NSocketAddressPosix> entry;
        NSocketAddressPosix::createWithString(text, entry);
        // Same family and bytes: 1.2.3.4 is not ::ffff:1.2.3.4.
        if (entry && entry->isEqual(address))
            return true;
    }
    return false;
}

void QVAgentServer::updateListeners()
{
    NMutexLocker locker(m_mutex);
    bool tcpChanged = updateTCPListener();
    bool udpChanged = updateUDPListeners();
    updateBonjour(tcpChanged, udpChanged);
}

bool QVAgentServer::updateTCPListener()
{
    QVAgentSettings* settings = m_settings.get();
    bool direct = settings
        && (settings->boolForKey(kQVAgentAllowDirectKobaRC) || settings->boolForKey(kQVAgentAllowDirectKobaFT));
    bool wanted = direct && settings->boolForKey(kQVAgentEnableDirectConnections)
        && settings->boolForKey(kQVAgentAllowDirectTCP);
    int64_t port = -1;
    if (wanted) {
        port = settings->intForKey(kQVAgentDirectPort);
        if (port == m_tcpPort && (port <= 0 || m_tcpListener))
            return false;
    } else if (m_tcpPort == -1) {
        return false;
    }
    m_tcpPort = port;
    if (m_tcpListener) {
        m_tcpListener->cancelAsyncAccept();
        m_tcpListener = nullptr;
    }
    if (port <= 0)
        return true;
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, port, endpoint);
    NSmartPtr<NServerSocket> listener;
    NServerSocket::createBound(endpoint, true, listener);
    if (!listener) {
        NLog(kModule, nullptr, 2, "local tcp port %d already in use", int(port));
        return true;
    }
    (void)listener->setNoDelay();
    if (listener->listen(kListenBacklog).failed()) {
        NLog(kModule, nullptr, 2, "local tcp port %d failed to listen", int(port));
        return true;
    }
    m_tcpListener = listener;
    NSmartPtr<NSocketEndpoint> local;
    listener->localEndpoint(local);
    NLog(kModule, nullptr, 3, "starting local TCP server at %N", local.get());
    (void)listener->asyncAccept(m_runLoop,
        NServerSocketAcceptCallback::create(this, &QVAgentServer::localAccept), kTCPSourceName);
    return true;
}

bool QVAgentServer::updateUDPListeners()
{
    QVAgentSettings* settings = m_settings.get();
    bool direct = settings
        && (settings->boolForKey(kQVAgentAllowDirectKobaRC) || settings->boolForKey(kQVAgentAllowDirectKobaFT));
    bool wanted = direct && settings->boolForKey(kQVAgentEnableDirectConnections)
        && settings->boolForKey(kQVAgentAllowDirectUDP);
    if (!wanted) {
        if (m_udpPort == -1)
            return false;
        m_udpPort = -1;
        closeUDPListeners();
        m_interfaceScanTimer.invalidate();
        reportListenAddresses();
        return true;
    }
    int64_t port = settings->intForKey(kQVAgentDirectPort);
    if (port == m_udpPort) {
        // The listeners were closed (a failed accept, a stopped thread):
        // build them again.
        if (port < 1 || m_udpListeners)
            return false;
        closeUDPListeners();
        scanInterfaces();
        return true;
    }
    m_udpPort = port;
    closeUDPListeners();
    if (port > 0) {
        scanInterfaces();
    } else {
        m_interfaceScanTimer.invalidate();
        reportListenAddresses();
    }
    return true;
}

void QVAgentServer::updateBonjour(bool tcpChanged, bool udpChanged)
{
    if (!m_settings || !m_settings->boolForKey(kQVAgentDirectPublishBonjour)) {
        m_bonjourTCP = nullptr;
        m_bonjourUDP = nullptr;
        return;
    }
    NSmartPtr<NBonjourPublisher> publisher;
    NBonjourPublisher::newInstance(publisher);
    NSmartPtr<NData> record;
    bonjourTXTRecord(nullptr, m_settings->boolForKey(kQVAgentAllowDirectKobaRC),
        m_settings->boolForKey(kQVAgentAllowDirectKobaFT), record);
    // No publisher is registered in this system: nothing is announced.
    if (!publisher || !publisher->isAvailable())
        return;
    publishBonjour(publisher, m_bonjourTCP, tcpChanged, m_tcpPort, "_koba._tcp.", record);
    publishBonjour(publisher, m_bonjourUDP, udpChanged, m_udpPort, "_koba._udp.", record);
}

void QVAgentServer::publishBonjour(NBonjourPublisher* publisher, NSmartPtr<NBonjourPublication>& publication,
    bool changed, int64_t port, const char* type, NData* txtRecord)
{
    if (publication && !changed && port >= 1)
        return;
    if (port < 1 || port > 0xffff) {
        publication = nullptr;
        return;
    }
    NSmartPtr<NString> typeText;
    NString::withUTF8String(type, typeText);
    NSmartPtr<NBonjourPublication> made;
    if (publisher->publish(NSTR(""), typeText, NSTR(""), 0, uint16_t(port), txtRecord, made).failed() || !made) {
        NLog(kModule, nullptr, 2, "did not publish bonjour");
        publication = nullptr;
        return;
    }
    publication = made;
    made->listeners.add(this, &QVAgentServer::bonjourPublished);
    (void)made->start();
}

void QVAgentServer::bonjourPublished(NBonjourPublication* publication, NResult result)
{
    NMutexLocker locker(m_mutex);
    if (result.m_code != 0) {
        NLog(kModule, nullptr, 2, "did not publish bonjour");
        return;
    }
    NLog(kModule, nullptr, 3, "did publish bonjour %N", publication);
}

void QVAgentServer::scanInterfaces()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NNetIfaceList> interfaceList;
    NNetIfaceList::newInstance(interfaceList);
    NSmartPtr<NMutableArray> interfaces;
    if (interfaceList)
        interfaceList->copyInterfaces(false, interfaces);
    if (!interfaces || !interfaces->count()) {
        NLog(kModule, nullptr, 3, "no available interfaces.");
        closeUDPListeners();
    }
    NSmartPtr<NMutableArray> old = m_udpListeners;
    NSmartPtr<NMutableArray> current;
    NMutableArray::create(current);
    for (uint64_t i = 0; interfaces && i < interfaces->count(); ++i) {
        NDictionary* interface = NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i));
        NSmartPtr<NArray> addresses;
        if (interface)
            interface->getArray(NSTR("addresses"), addresses);
        for (uint64_t j = 0; addresses && j < addresses->count(); ++j) {
            NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(j));
            if (!address)
                continue;
            NObject* kept = nullptr;
            for (uint64_t k = 0; old && k < old->count() && !kept; ++k) {
                NSmartPtr<NSocketEndpoint> local;
                listenerLocalEndpoint(old->objectAtIndexNoRetain(k), local);
                if (local && local->port() == m_udpPort && address->isEqual(local->addressNoRetain()))
                    kept = old->objectAtIndexNoRetain(k);
            }
            if (kept) {
                current->addObject(kept);
                continue;
            }
            NSmartPtr<NSocketEndpoint> endpoint;
            NSocketEndpoint::create(address, m_udpPort, endpoint);
            NSmartPtr<NSocketNUDP> listener;
            NSocketNUDP::createBound(endpoint, listener);
            // An address that cannot be bound (a link-local one without its
            // scope, say) is left out without a word.
            if (!listener)
                continue;
            if (listener->listen(kListenBacklog).failed()) {
                NLog(kModule, nullptr, 2, "failed to listen udp at %N", address);
                continue;
            }
            current->addObject(listener.get());
            NSmartPtr<NSocketEndpoint> local;
            listener->localEndpoint(local);
            NLog(kModule, nullptr, 3, "starting local NUDP listen at %N", local.get());
            (void)listener->asyncAccept(m_runLoop,
                NServerSocketAcceptCallback::create(this, &QVAgentServer::localAccept), kUDPSourceName);
        }
    }
    for (uint64_t k = 0; old && k < old->count(); ++k) {
        NObject* listener = old->objectAtIndexNoRetain(k);
        if (current->containsObject(listener))
            continue;
        NSmartPtr<NSocketEndpoint> local;
        listenerLocalEndpoint(listener, local);
        NLog(kModule, nullptr, 3, "stopping listening at %N", local.get());
        if (NServerSocket* socket = NCast<NServerSocket>(listener))
            socket->cancelAsyncAccept();
    }
    m_udpListeners = current;
    reportListenAddresses();
    if (m_interfaceScanTimer.id() < 0 && m_runLoop)
        m_interfaceScanTimer = m_runLoop->addTimer(
            NRunLoopTimerCallback::create(this, &QVAgentServer::onInterfaceScanTimer), true, nullptr,
            m_interfaceScanSeconds);
}

void QVAgentServer::reportListenAddresses()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableArray> endpoints;
    NMutableArray::create(endpoints);
    for (uint64_t k = 0; m_udpListeners && k < m_udpListeners->count(); ++k) {
        NSmartPtr<NSocketEndpoint> local;
        listenerLocalEndpoint(m_udpListeners->objectAtIndexNoRetain(k), local);
        if (local)
            endpoints->addObject(local.get());
    }
    // Compared with what the agent was last told, so that losing the last
    // address or switching the listeners off is heard too.
    uint64_t reported = m_reportedListenAddresses ? m_reportedListenAddresses->count() : 0;
    bool changed = endpoints->count() != reported;
    for (uint64_t k = 0; !changed && k < reported; ++k)
        changed = !endpoints->objectAtIndexNoRetain(k)->isEqual(m_reportedListenAddresses->objectAtIndexNoRetain(k));
    if (!changed)
        return;
    m_reportedListenAddresses = endpoints.get();
    NSmartPtr<MQVAgentServerDesktop> sender(static_cast<MQVAgentServerDesktop*>(this));
    localListenAddressesChanged.invoke(sender, NSmartPtr<NArray>(endpoints.get()));
}

void QVAgentServer::onInterfaceScanTimer(NRunLoop*, int32_t)
{
    // Under the lock like every other entry point: the scan changes the
    // listener members that the accept path and the settings also touch.
    NMutexLocker locker(m_mutex);
    scanInterfaces();
}

void QVAgentServer::closeUDPListeners()
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; m_udpListeners && i < m_udpListeners->count(); ++i) {
        if (NServerSocket* listener = NCast<NServerSocket>(m_udpListeners->objectAtIndexNoRetain(i)))
            listener->cancelAsyncAccept();
    }
    NMutableArray::create(m_udpListeners);
}

void QVAgentServer::closeListeners()
{
    NMutexLocker locker(m_mutex);
    if (m_tcpListener) {
        m_tcpListener->cancelAsyncAccept();
        m_tcpListener = nullptr;
    }
    for (uint64_t i = 0; m_udpListeners && i < m_udpListeners->count(); ++i) {
        if (NServerSocket* listener = NCast<NServerSocket>(m_udpListeners->objectAtIndexNoRetain(i)))
            listener->cancelAsyncAccept();
    }
    m_udpListeners = nullptr;
}

void QVAgentServer::localAccept(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket)
{
    NMutexLocker locker(m_mutex);
    if (result.failed() || !socket) {
        NLog(kModule, nullptr, 2, "localAccept fail %d", int(result.m_code));
        closeListeners();
        // Rebuilt a while later, not at once: an accept that fails for want
        // of descriptors would fail again at once, and again.
        if (m_listenerRetryTimer.id() < 0 && m_runLoop)
            m_listenerRetryTimer = m_runLoop->addTimer(
                NRunLoopTimerCallback::create(this, &QVAgentServer::onListenerRetryTimer), false, "relisten",
                m_listenerRetrySeconds);
        return;
    }
    (void)listener->asyncAccept(m_runLoop,
        NServerSocketAcceptCallback::create(this, &QVAgentServer::localAccept), kAcceptSourceName);

    NSmartPtr<NSocketEndpoint> remote;
    socket->remoteEndpoint(remote);
    NLog(kModule, nullptr, 3, "localAccept: %N", remote.get());
    NSocketAddress* address = remote ? remote->addressNoRetain() : nullptr;
    NSmartPtr<NArray> allowed, denied;
    listenerList(m_settings, kQVAgentDirectWhitelistAddrs, allowed);
    listenerList(m_settings, kQVAgentDirectBlacklistAddrs, denied);
    if (allowed) {
        if (!isAddressInList(allowed, address)) {
            NLog(kModule, nullptr, 2, "Client address %s is not in allowed list, rejecting",
                listenerEndpointText(remote).c_str());
            socket->close();
            return;
        }
    } else if (denied && isAddressInList(denied, address)) {
        NLog(kModule, nullptr, 2, "Client address %s is in disallowed list, rejecting",
            listenerEndpointText(remote).c_str());
        socket->close();
        return;
    }
    // A stranger may open connection after connection: those not admitted
    // yet are bounded per address and in all.
    NSmartPtr<NString> party;
    if (address) {
        NSmartPtr<NString> text;
        address->stringValue(text);
        NString::withFormat(party, NSTR("address %N"), text.get());
    }
    if (!makeRoomForPath(party)) {
        socket->close();
        return;
    }
    beginAppNapActivity();
    bool reliableUDP = NCast<NSocketNUDP>(listener.get()) != nullptr;
    // A TCP viewer that vanishes without a word is found out by keep-alive;
    // the reliable-UDP connection keeps its own watch.
    if (!reliableUDP)
        (void)socket->setKeepAlive(true);
    NSmartPtr<NSocketInputStream> input = NMakeObject<NSocketInputStream>(socket.get());
    NSmartPtr<NSocketOutputStream> output = NMakeObject<NSocketOutputStream>(socket.get());

    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->m_requireServiceAuth = false;
    params->m_requireAuth = true;
    params->m_requireAuthForRC = true;
    params->m_askAuthEnabled = false;
    params->m_peerAddress = address;
    params->m_rcIntentEnabled = m_settings && m_settings->boolForKey(kQVAgentAllowDirectKobaRC);
    params->m_ftIntentEnabled = m_settings && m_settings->boolForKey(kQVAgentAllowDirectKobaFT);
    NSmartPtr<NString> addressText;
    if (address)
        address->stringValue(addressText);
    NSmartPtr<NString> uid;
    NString::withCStringFormat(uid, "%s://%s:%lld", reliableUDP ? "nudp" : "tcp",
        addressText ? addressText->utf8String() : "", (long long)(remote ? remote->port() : 0));
    params->setMachineUid(uid);
    if (m_settings) {
        QVAgentAccessCodeSettings code = m_settings->accessCodeInfo();
        if (code.m_mode == kQVAccessCodeModeAutomatic || code.m_mode == kQVAccessCodeModeCustom)
            params->setAccessCodeHash(code.m_accessCodeHash);
    }
    NSmartPtr<QVPServer> server;
    createServer(input, output, nullptr, params, true, server);
    if (!server) {
        endAppNapActivity();
        return;
    }
    // Listed once it is active, not now.
    m_localServers->addObject(server.get());
    // A reliable-UDP connection shares its listener's socket: only a TCP
    // connection's own bytes tell that its viewer spoke.
    countPath(server.get(), party, reliableUDP ? nullptr : socket.get());
}

void QVAgentServer::onListenerRetryTimer(NRunLoop*, int32_t)
{
    NMutexLocker locker(m_mutex);
    m_listenerRetryTimer.invalidate();
    updateListeners();
}

int32_t QVAgentServer::listenWebSocket(int32_t port)
{
    NMutexLocker locker(m_mutex);
    m_webSocketListener = nullptr;
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, port, endpoint);
    NSmartPtr<NServerSocket> listener;
    NServerSocket::createBound(endpoint, true, listener);
    if (!listener) {
        NLog(kModule, nullptr, 1, "ws port %d already in use", int(port));
        return -1;
    }
    NResult result = listener->listen(kListenBacklog);
    if (result.failed()) {
        NLog(kModule, nullptr, 1, "cannot listen on ws socket");
        return result.m_code;
    }
    m_webSocketListener = listener;
    return result.m_code;
}

void QVAgentServer::startWebSocketServer()
{
    NMutexLocker locker(m_mutex);
    if (!m_webSocketListener)
        return;
    NSmartPtr<NSocketEndpoint> local;
    m_webSocketListener->localEndpoint(local);
    NLog(kModule, nullptr, 3, "starting web socket server at %N", local.get());
    NSmartPtr<NArray> sockets;
    NArray::withObject(m_webSocketListener.get(), sockets);
    m_webSocketServer = NMakeObject<NHTTPAsyncServer>(sockets.get());
    m_webSocketServer->m_webSocketListeners.add(this, &QVAgentServer::webSocketAccepted);
    m_webSocketServer->start(m_runLoop);
}

void QVAgentServer::webSocketAccepted(NSmartPtr<NHTTPAsyncServer>, NSmartPtr<NHTTPRequest> request,
    NSmartPtr<NWebSocketInputStream> input, NSmartPtr<NWebSocketOutputStream> output)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "ws %N", request.get());
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->m_requireServiceAuth = false;
    params->m_requireAuth = true;
    params->m_requireAuthForRC = true;
    params->m_askAuthEnabled = true;
    // Counted in all only: the request names no address here.
    if (!makeRoomForPath(nullptr)) {
        input->close();
        output->close();
        return;
    }
    NSmartPtr<QVPServer> server;
    createServer(input.get(), output.get(), nullptr, params, true, server);
    if (!server)
        return;
    m_localServers->addObject(server.get());
    countPath(server.get(), nullptr);
    publishClients();
}

void QVAgentServer::setListenerTimersForTesting(double scanSeconds, double retrySeconds)
{
    NMutexLocker locker(m_mutex);
    m_interfaceScanSeconds = scanSeconds;
    m_listenerRetrySeconds = retrySeconds;
}

void QVAgentServer::tcpListenerForTesting(NSmartPtr<NServerSocket>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_tcpListener;
}

void QVAgentServer::udpListenersForTesting(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (m_udpListeners)
        NArray::copyOf(m_udpListeners.get(), out);
}

void QVAgentServer::localServersForTesting(NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    NArray::copyOf(m_localServers.get(), out);
}

namespace {

// One call performed on a run loop, and whether it ran.
class ListenerTestCall : public NObject {
    N_CLASS(ListenerTestCall, NObject)
public:
    explicit ListenerTestCall(NSmartPtr<NSelector> call)
        : m_call(std::move(call))
    {
    }
    void run()
    {
        (void)m_call->invoke();
        m_done = true;
    }
    // Waits at most 10 s for the call to have run on `loop`.
    static void runOn(NRunLoop* loop, NSmartPtr<NSelector> call)
    {
        if (!loop)
            return;
        NSmartPtr<ListenerTestCall> job = NMakeObject<ListenerTestCall>(std::move(call));
        loop->performSelector(NSelectorWithTarget::create(job.get(), &ListenerTestCall::run), false);
        for (int i = 0; i < 10000 && !job->m_done.load(); ++i)
            NThread::sleep(0.001);
    }

private:
    NSmartPtr<NSelector> m_call;
    std::atomic<bool> m_done { false };
};

} // namespace

void QVAgentServer::scanInterfacesForTesting()
{
    NSmartPtr<NRunLoop> loop;
    runLoopForTesting(loop);
    ListenerTestCall::runOn(loop, NSelectorWithTarget::create(this, &QVAgentServer::scanInterfaces));
}

void QVAgentServer::failAcceptForTesting(int32_t code)
{
    NSmartPtr<NRunLoop> loop;
    runLoopForTesting(loop);
    ListenerTestCall::runOn(loop, NSelectorWithTarget::create(this, &QVAgentServer::failTCPAccept, code));
}

void QVAgentServer::failTCPAccept(int32_t code)
{
    NMutexLocker locker(m_mutex);
    localAccept(m_tcpListener, NResult { code }, nullptr);
}
