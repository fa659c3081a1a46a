#include "transport/QVHyperUDP.h"

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NIOUDPStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVHyperUDP"

namespace {

constexpr double kDiscoveryRepeatSeconds = 0.1;
constexpr int64_t kDiscoveryMaxTries = 10;
constexpr uint64_t kDiscoveryDatagramWarnSize = 1400;

void discoveryCandidate(const char* scheme, NSocketAddress* address, int64_t port, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> text;
    if (address)
        address->stringValue(text);
    NString::withFormat(out, "%s://%N:%d", scheme, text, int32_t(port));
}

// The external endpoint a reply reports; null when it names no numeric
// address or no port.
void discoveryReplyEndpoint(NDictionary* reply, NSmartPtr<NSocketEndpoint>& out)
{
    out = nullptr;
    NSmartPtr<NString> address;
    NSmartPtr<NNumber> port;
    reply->getString(NSTR("ip_address"), address);
    reply->getNumber(NSTR("port"), port);
    if (!address || !port)
        return;
    int64_t value = port->longValue();
    if (value < 0 || value > 65535)
        return;
    NSocketEndpoint::createWithString(address.get(), value, out);
}

} // namespace

QVHyperUDP::QVHyperUDP(NString* session, NArray* reflectors, std::vector<uint16_t> ports, bool portsConfigured,
    double timeout)
    : m_session(session)
    , m_timeout(timeout)
    , m_ports(std::move(ports))
    , m_portsConfigured(portsConfigured)
{
    if (reflectors)
        NMutableArray::withArray(reflectors, m_targets);
    else
        NMutableArray::create(m_targets);
    NLog(kModule, this, 3, "available UDP endpoints:");
    NLog(kModule, this, 3, "%N", m_targets);
}

QVHyperUDP::~QVHyperUDP()
{
    stop();
    NLog(kModule, this, 3, "dtor");
}

void QVHyperUDP::udpCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out)
{
    discoveryCandidate("udp", address, port, out);
}

void QVHyperUDP::tcpCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out)
{
    discoveryCandidate("tcp", address, port, out);
}

void QVHyperUDP::wsCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out)
{
    discoveryCandidate("ws", address, port, out);
}

void QVHyperUDP::start(NRunLoop* runLoop)
{
    m_runLoop = runLoop;
    uint64_t count = m_targets->count();
    m_resolved.assign(count, nullptr);
    m_resolveIds.assign(count, -1);
    m_resolvedCount = 0;
    if (!count) {
        fail();
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        NHostEndpoint* target = NCast<NHostEndpoint>(m_targets->objectAtIndexNoRetain(i));
        int64_t id = target ? runLoop->addResolve(target->hostNoRetain(),
                                  NRunLoopResolveCallback::create(this, &QVHyperUDP::onResolved), "QVHyperUDP resolve")
                            : -1;
        m_resolveIds[i] = id;
        if (id < 0)
            ++m_resolvedCount; // never answers: counted as finished without addresses
    }
    if (m_resolvedCount == int64_t(count))
        bindAndStart();
}

void QVHyperUDP::onResolved(int64_t resolveId, NString* host, NArray* addresses)
{
    if (m_stopped)
        return;
    uint64_t slot = 0;
    while (slot < m_resolveIds.size() && m_resolveIds[slot] != resolveId)
        ++slot;
    if (slot == m_resolveIds.size())
        return; // not ours, or removed
    m_resolveIds[slot] = -1;
    ++m_resolvedCount;
    NHostEndpoint* target = NCast<NHostEndpoint>(m_targets->objectAtIndexNoRetain(slot));
    if (addresses && addresses->count() && target) {
        NSmartPtr<NMutableArray> endpoints;
        NMutableArray::create(endpoints);
        for (uint64_t i = 0; i < addresses->count(); ++i) {
            NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
            if (!address)
                continue;
            NLog(kModule, this, 3, "resolved %N -> %N", host, address);
            NSmartPtr<NSocketEndpoint> endpoint;
            NSocketEndpoint::create(address, target->port(), endpoint);
            if (endpoint)
                endpoints->addObject(endpoint.get());
        }
        m_resolved[slot] = endpoints.get();
    }
    if (m_resolvedCount == int64_t(m_resolveIds.size()))
        bindAndStart();
}

void QVHyperUDP::bindAndStart()
{
    NMutableArray::create(m_endpoints);
    for (const NSmartPtr<NArray>& slot : m_resolved) {
        for (uint64_t i = 0; slot && i < slot->count(); ++i) {
            NLog(kModule, this, 3, "final endpoint %N", slot->objectAtIndexNoRetain(i));
            m_endpoints->addObject(slot->objectAtIndexNoRetain(i));
        }
    }
    m_resolved.clear();
    if (!m_endpoints->count()) {
        // Nothing to probe and no family to bind: a failure, reported once.
        NLog(kModule, this, 1, "no UDP endpoint resolved, failing");
        fail();
        return;
    }
    m_replies.assign(m_endpoints->count(), nullptr);
    m_tries.assign(m_endpoints->count(), 0);

    NSocketEndpoint* first = NCast<NSocketEndpoint>(m_endpoints->objectAtIndexNoRetain(0));
    bool ipv6 = first->addressNoRetain() && first->addressNoRetain()->type() == kNSocketAddressTypeIPv6;
    auto wildcard = [ipv6](int64_t port, NSmartPtr<NSocketEndpoint>& out) {
        static const uint8_t kAny6[16] = {};
        if (ipv6)
            NSocketEndpoint::createIPv6(kAny6, port, out);
        else
            NSocketEndpoint::createIPv4(0, port, out);
    };
    for (uint16_t port : m_ports) {
        NSmartPtr<NSocketEndpoint> endpoint;
        wildcard(port, endpoint);
        NSocket::createUDPBound(endpoint.get(), false, m_socket);
        if (m_socket) {
            NLog(kModule, this, 3, "selected UDP port %d", int32_t(port));
            break;
        }
    }
    if (!m_socket) {
        NLog(kModule, this, 3, "failed to obtain UDP in specified port range");
        if (m_portsConfigured) {
            NLog(kModule, this, 1, "we have UDP port range, but failed to allocate any port, failing");
            fail();
            return;
        }
        NLog(kModule, this, 3, "we don't have UDP port range, using any system allowed");
        NSmartPtr<NSocketEndpoint> endpoint;
        wildcard(0, endpoint);
        NSocket::createUDPBound(endpoint.get(), false, m_socket);
    }
    if (m_socket)
        m_socket->localEndpoint(m_localEndpoint);
    if (!m_localEndpoint) {
        NLog(kModule, this, 1, "failed to bind udp!");
        fail();
        return;
    }
    NLog(kModule, this, 3, "bound udp %p at %N", m_socket.get(), m_localEndpoint);

    m_udpStream = NMakeObject<NIOUDPStream>(m_socket.get());
    m_repeatTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperUDP::onRepeat), true,
        "QVHyperUDP repeat", kDiscoveryRepeatSeconds);
    m_failTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperUDP::onFailTimer), false,
        "QVHyperUDP fail", m_timeout);
    m_currentTarget = 0;
    sendProbe(0);
    readMore();
}

void QVHyperUDP::readMore()
{
    if (m_stopped || !m_udpStream)
        return;
    m_udpStream->startReading(m_runLoop.get(),
        NIOUDPStreamDatagramCallback::create(this, &QVHyperUDP::onDatagram));
}

void QVHyperUDP::sendProbe(uint64_t index)
{
    NSocketEndpoint* target = NCast<NSocketEndpoint>(m_endpoints->objectAtIndexNoRetain(index));
    NSmartPtr<NMutableDictionary> probe;
    NMutableDictionary::create(probe);
    probe->setObjectForKey(m_session.get(), NSTR("session"));
    NSmartPtr<NString> sourceAddress;
    if (m_localEndpoint->addressNoRetain())
        m_localEndpoint->addressNoRetain()->stringValue(sourceAddress);
    probe->setOrRemoveObjectForKey(sourceAddress.get(), NSTR("src_ip"));
    probe->setInt64ForKey(m_localEndpoint->port(), NSTR("src_port"));
    probe->setInt64ForKey(m_tries[index], NSTR("try"));
    NSmartPtr<NNumber> now;
    NNumber::withDouble(NDate::absoluteNow(), now);
    probe->setObjectForKey(now.get(), NSTR("ts"));
    ++m_tries[index];
    NLog(kModule, this, 3, "target %N, tries %d", target, int32_t(m_tries[index]));
    NSmartPtr<NMutableData> bytes;
    NPropertyList::binaryData(probe.get(), bytes);
    if (!bytes)
        return;
    if (bytes->length() > kDiscoveryDatagramWarnSize)
        NLog(kModule, this, 1, "datagram too big");
    uint64_t sent = 0;
    NResult result = m_socket->write(bytes->bytes(), bytes->length(), &sent, target);
    if (result.m_code < 0)
        NLog(kModule, this, 3, "send datagram fail");
    NLog(kModule, this, 3, "target sent");
}

void QVHyperUDP::onRepeat(NRunLoop*, int32_t)
{
    if (m_stopped)
        return;
    if (m_tries[uint64_t(m_currentTarget)] >= kDiscoveryMaxTries) {
        NLog(kModule, this, 3, "max tries exceeded for target %d", m_currentTarget);
        nextTarget();
        return;
    }
    sendProbe(uint64_t(m_currentTarget));
}

void QVHyperUDP::nextTarget()
{
    if (uint64_t(m_currentTarget) + 1 < m_endpoints->count()) {
        ++m_currentTarget;
        sendProbe(uint64_t(m_currentTarget));
        return;
    }
    NLog(kModule, this, 3, "no more targets");
}

void QVHyperUDP::onDatagram(NSmartPtr<NIOUDPStream>, NSmartPtr<NSocketEndpoint> sender, NSmartPtr<NMutableData> data,
    NResult result)
{
    if (m_stopped)
        return;
    if (result.m_code != 0 || !data || !sender) {
        readMore();
        return;
    }
    NSmartPtr<NObject> object;
    NPropertyList::withBinaryBytes(data->bytes(), data->length(), object);
    NDictionary* reply = NCast<NDictionary>(object.get());
    if (!reply) {
        NLog(kModule, this, 3, "datagram read fail");
        readMore();
        return;
    }
    NSmartPtr<NString> session;
    reply->getString(NSTR("session"), session);
    if (!session || !session->isEqual(m_session.get())) {
        NLog(kModule, this, 3, "got datagram with wrong session");
        readMore();
        return;
    }
    NLog(kModule, this, 3, "got datagram from %N", sender);
    uint64_t index = m_endpoints->indexOfObject(sender.get());
    if (index == NNotFound) {
        NLog(kModule, this, 3, "unknown target %N", sender);
        readMore();
        return;
    }
    NSmartPtr<NSocketEndpoint> reported;
    discoveryReplyEndpoint(reply, reported);
    if (!reported) {
        // A reply without a usable address cannot be compared with another.
        NLog(kModule, this, 1, "reply without a numeric address or port from %N, ignoring", sender);
        readMore();
        return;
    }
    NLog(kModule, this, 3, "it is reply %N", reply);
    NSmartPtr<NMutableDictionary> stored;
    NMutableDictionary::mutableCopyOf(reply, stored);
    NSmartPtr<NNumber> sentAt;
    reply->getNumber(NSTR("ts"), sentAt);
    if (sentAt) {
        NSmartPtr<NNumber> latency;
        NNumber::withDouble(NDate::absoluteNow() - sentAt->doubleValue(), latency);
        stored->setObjectForKey(latency.get(), NSTR("latency"));
    }
    NSmartPtr<NString> from;
    if (sender->addressNoRetain())
        sender->addressNoRetain()->stringValue(from);
    stored->setOrRemoveObjectForKey(from.get(), NSTR("from"));
    stored->setInt64ForKey(sender->port(), NSTR("from_port"));
    m_replies[index] = stored.get();
    NSmartPtr<QVHyperUDP> protectedThis(this);
    if (!processReply(index))
        readMore();
}

bool QVHyperUDP::processReply(uint64_t index)
{
    int64_t later = -1;
    int64_t earlier = -1;
    for (int64_t i = int64_t(m_replies.size()) - 1; i >= 0; --i) {
        if (!m_replies[uint64_t(i)])
            continue;
        if (later < 0) {
            later = i;
        } else {
            earlier = i;
            break;
        }
    }
    NDictionary* laterReply = m_replies[uint64_t(later)].get();
    NSmartPtr<NSocketEndpoint> reported;
    discoveryReplyEndpoint(laterReply, reported);
    if (reported->port() == m_localEndpoint->port()) {
        NSmartPtr<NNetIfaceList> interfaces;
        NNetIfaceList::newInstance(interfaces);
        NSmartPtr<NMutableArray> addresses;
        if (interfaces)
            interfaces->copyActiveAddresses(addresses);
        if (addresses && addresses->containsObject(reported->addressNoRetain())) {
            NSmartPtr<NString> candidate;
            udpCandidate(reported->addressNoRetain(), reported->port(), candidate);
            NSmartPtr<NArray> candidates;
            NArray::withObject(candidate.get(), candidates);
            finish(QVHyperNATNone, candidates.get());
            return true;
        }
    }
    if (earlier >= 0) {
        int32_t type = QVHyperNATUnknown;
        NSmartPtr<NMutableArray> candidates;
        classify(m_replies[uint64_t(earlier)].get(), laterReply, &type, candidates);
        bool last = uint64_t(m_currentTarget) + 1 >= m_endpoints->count();
        if (type == QVHyperNATSamePort || type == QVHyperNATPortRose || type == QVHyperNATPortFell || last) {
            finish(type, candidates.get());
            return true;
        }
    }
    if (int64_t(index) == m_currentTarget)
        nextTarget();
    else
        sendProbe(uint64_t(m_currentTarget));
    return false;
}

void QVHyperUDP::classify(NDictionary* earlier, NDictionary* later, int32_t* type,
    NSmartPtr<NMutableArray>& candidates)
{
    NMutableArray::create(candidates);
    NSmartPtr<NSocketEndpoint> first, second;
    discoveryReplyEndpoint(earlier, first);
    discoveryReplyEndpoint(later, second);
    if (!first->addressNoRetain()->isEqual(second->addressNoRetain())) {
        *type = QVHyperNATAddresses;
        return;
    }
    NSocketAddress* address = second->addressNoRetain();
    int64_t portE = first->port();
    int64_t portL = second->port();
    auto add = [&](int64_t port) {
        if (port < 1 || port > 65535)
            return; // a guessed port off the end of the range names nothing
        NSmartPtr<NString> candidate;
        udpCandidate(address, port, candidate);
        candidates->addObject(candidate.get());
    };
    if (portL == portE) {
        NLog(kModule, this, 3, "same port case %d", int32_t(portL));
        *type = QVHyperNATSamePort;
        add(portL);
    } else if (portL - portE > 0 && portL - portE <= 3) {
        *type = QVHyperNATPortRose;
        for (int64_t step = 1; step <= 3; ++step)
            add(portL + step);
    } else if (portE - portL > 0 && portE - portL <= 3) {
        *type = QVHyperNATPortFell;
        for (int64_t step = 1; step <= 3; ++step)
            add(portL - step);
    } else {
        NLog(kModule, this, 3, "random port case %d %d", int32_t(portE), int32_t(portL));
        *type = QVHyperNATRandom;
        add(portL);
        add(portE);
    }
}

void QVHyperUDP::finish(int32_t type, NArray* candidates)
{
    stop();
    NSmartPtr<QVHyperUDP> protectedThis(this);
    m_doneListeners.invoke(this, type, candidates);
}

void QVHyperUDP::onFailTimer(NRunLoop*, int32_t)
{
    m_failTimer.invalidate();
    fail();
}

void QVHyperUDP::fail()
{
    stop();
    NSmartPtr<QVHyperUDP> protectedThis(this);
    m_failureListeners.invoke(this);
}

void QVHyperUDP::stop()
{
    m_stopped = true;
    m_repeatTimer.invalidate();
    if (m_failTimer.id() >= 0) {
        NLog(kModule, this, 3, "fail timer stopped");
        m_failTimer.invalidate();
    }
    for (int64_t id : m_resolveIds) {
        if (id >= 0 && m_runLoop)
            m_runLoop->removeResolve(id);
    }
    m_resolveIds.clear();
    if (m_udpStream)
        m_udpStream->stopReading();
}
