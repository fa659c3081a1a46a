#include "transport/QVHyperP2P.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "transport/QVHyperNATPunch.h"

namespace {

const uint8_t kP2PKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

NSmartPtr<NSocket> p2pSocket()
{
    NSmartPtr<NSocket> socket;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, socket);
    return socket;
}

NSmartPtr<NSocketEndpoint> p2pEndpointOf(NSocket* socket)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    socket->localEndpoint(endpoint);
    return endpoint;
}

NSmartPtr<NArray> p2pList(std::initializer_list<NObject*> objects)
{
    NSmartPtr<NArray> list;
    NArray::withObjects(objects, list);
    return list;
}

NSmartPtr<NAESCryptorECB> p2pCryptor()
{
    NSmartPtr<NAESCryptorECB> cryptor;
    EXPECT_EQ(NAESCryptorECB::create(kP2PKey, 128, cryptor).m_code, 0);
    return cryptor;
}

class P2PRecorder : public NObject {
    N_CLASS(P2PRecorder, NObject)
public:
    void acked(NSmartPtr<QVHyperP2P>, NSmartPtr<NSocketEndpoint> endpoint)
    {
        ++m_acks;
        m_endpoint = endpoint;
    }
    void failed(NSmartPtr<QVHyperP2P>) { ++m_failures; }
    void attach(QVHyperP2P* p2p)
    {
        p2p->ackedListeners().add(this, &P2PRecorder::acked);
        p2p->failedListeners().add(this, &P2PRecorder::failed);
    }
    int m_acks = 0;
    int m_failures = 0;
    NSmartPtr<NSocketEndpoint> m_endpoint;
};

struct P2PPair {
    P2PPair(bool encrypted, const char* tokenOfB = "T")
    {
        NIOLoop::create(loop);
        socketA = p2pSocket();
        socketB = p2pSocket();
        NSmartPtr<NAESCryptorECB> cryptor = encrypted ? p2pCryptor() : nullptr;
        NSmartPtr<NString> tokenB;
        if (tokenOfB)
            NString::withUTF8String(tokenOfB, tokenB);
        a = NMakeObject<QVHyperP2P>(loop.get(), NSTR("T"), socketA.get(), NSTR("a"), NSTR("b"), cryptor.get(), 16);
        b = NMakeObject<QVHyperP2P>(loop.get(), tokenB.get(), socketB.get(), NSTR("b"), NSTR("a"), cryptor.get(), 16);
        recorderA = NMakeObject<P2PRecorder>();
        recorderB = NMakeObject<P2PRecorder>();
        recorderA->attach(a.get());
        recorderB->attach(b.get());
    }
    ~P2PPair()
    {
        a->stop();
        b->stop();
    }
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<NSocket> socketA;
    NSmartPtr<NSocket> socketB;
    NSmartPtr<QVHyperP2P> a;
    NSmartPtr<QVHyperP2P> b;
    NSmartPtr<P2PRecorder> recorderA;
    NSmartPtr<P2PRecorder> recorderB;
};

// Records every time-to-live set on it.
class TTLRecordingSocket : public NSocketPosix {
    N_CLASS(TTLRecordingSocket, NSocketPosix)
public:
    using NSocketPosix::NSocketPosix;
    NResult setTTL(int32_t ttl) override
    {
        m_ttls.push_back(ttl);
        return NSocketPosix::setTTL(ttl);
    }
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override
    {
        ++m_sends;
        if (m_busyAt == m_sends) {
            if (sent)
                *sent = 0;
            return NResult { kNResultSocketInProgress };
        }
        if (m_failAt == m_sends)
            return NResult { -109 };
        return NSocketPosix::send(bytes, length, sent, destination);
    }
    std::vector<int32_t> m_ttls;
    int m_sends = 0;
    int m_busyAt = 0;
    int m_failAt = 0;
};

NSmartPtr<TTLRecordingSocket> punchSocket()
{
    NSmartPtr<NSocket> plain;
    NSocket::createUDP(kNSocketAddressTypeIPv4, false, plain);
    int descriptor = plain->nativeHandle();
    (void)plain->setNoClose();
    plain->close();
    NSmartPtr<TTLRecordingSocket> socket = NMakeObject<TTLRecordingSocket>(descriptor, 0);
    EXPECT_EQ(socket->bind(nettest::loopback(kNSocketAddressTypeIPv4)).m_code, 0);
    return socket;
}

// Three UDP sockets on consecutive loopback ports.
std::vector<NSmartPtr<NSocket>> punchTargets()
{
    for (int64_t base = 40000; base < 60000; base += 97) {
        std::vector<NSmartPtr<NSocket>> sockets;
        for (int64_t port = base; port < base + 3; ++port) {
            NSmartPtr<NSocket> socket;
            NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4, port), false, socket);
            if (!socket)
                break;
            sockets.push_back(socket);
        }
        if (sockets.size() == 3)
            return sockets;
    }
    return {};
}

} // namespace

// Both sides punching: each hears the other, acknowledges, and names the
// other's endpoint; with and without encryption.
TEST(QVHyperP2P, BothSidesPunchAndAcknowledge)
{
    for (bool encrypted : { false, true }) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        P2PPair pair(encrypted);
        pair.a->startPartyWait();
        pair.b->startPartyWait();
        pair.a->startConnectAttempts(p2pList({ p2pEndpointOf(pair.socketB).get() }));
        pair.b->startConnectAttempts(p2pList({ p2pEndpointOf(pair.socketA).get() }));
        ASSERT_TRUE(nettest::pumpUntil(pair.loop, [&] { return pair.recorderA->m_acks && pair.recorderB->m_acks; }));
        EXPECT_TRUE(pair.recorderA->m_endpoint->isEqual(p2pEndpointOf(pair.socketB)));
        EXPECT_TRUE(pair.recorderB->m_endpoint->isEqual(p2pEndpointOf(pair.socketA)));
        EXPECT_TRUE(pair.a->ackedEndpoint()->isEqual(p2pEndpointOf(pair.socketB)));
        EXPECT_EQ(pair.recorderA->m_failures + pair.recorderB->m_failures, 0);
    }
}

// A side without candidates waits; the peer's endpoint is added when its
// first datagram arrives, and from then on it is answered.
TEST(QVHyperP2P, UnknownSenderBecomesACandidate)
{
    P2PPair pair(true);
    NLogCapture log;
    pair.a->startPartyWait();
    pair.b->startPartyWait();
    pair.b->startConnectAttempts(nullptr);
    EXPECT_EQ(pair.b->candidateCountForTesting(), 0u);
    pair.a->startConnectAttempts(p2pList({ p2pEndpointOf(pair.socketB).get() }));
    ASSERT_TRUE(nettest::pumpUntil(pair.loop, [&] { return pair.recorderA->m_acks && pair.recorderB->m_acks; }));
    EXPECT_EQ(pair.b->candidateCountForTesting(), 1u);
    EXPECT_TRUE(log.contains("This is new endpoint, not in candidates, adding"));
}

// Another token is refused ("wrong machine uid").
TEST(QVHyperP2P, TokenMustMatchWhenPresent)
{
    P2PPair pair(false, "U");
    NLogCapture log;
    pair.a->startPartyWait();
    pair.b->startConnectAttempts(p2pList({ p2pEndpointOf(pair.socketA).get() }));
    (void)pair.loop->run(0.2);
    EXPECT_EQ(pair.a->candidateCountForTesting(), 0u);
    EXPECT_TRUE(log.contains("wrong machine uid"));
}

// Only a datagram that proves the session (the connection's token, or the
// broker's encryption) makes its sender a candidate or its acknowledgement
// the path. One naming the peer without either counts only from an
// endpoint the peer named itself (a candidate): from any other sender,
// which anyone could have written, it is neither sent datagrams nor taken
// as the acknowledgement; another token is refused outright.
TEST(QVHyperP2P, OnlyProvenSendersBecomeCandidates)
{
    struct Case {
        bool encrypted;
        const char* token;
        bool fromCandidate;
        bool acked;
        bool taken;
    };
    const Case cases[] = {
        { false, nullptr, false, false, false },
        { false, nullptr, true, true, false },
        { false, "T", false, true, true },
        { false, "U", false, false, false },
        { false, "U", true, false, false },
        { true, nullptr, false, true, true },
        { true, "T", false, true, true },
    };
    NSmartPtr<NRandomStream> random;
    NRandomStream::newInstance(random);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + ", token " + (c.token ? c.token : "none")
            + (c.fromCandidate ? ", from a candidate" : ", from a stranger"));
        P2PPair pair(c.encrypted);
        NLogCapture log;
        pair.a->startPartyWait();
        NSmartPtr<NSocket> sender = p2pSocket();
        if (c.fromCandidate)
            pair.a->startConnectAttempts(p2pList({ p2pEndpointOf(sender).get() }));
        uint64_t candidatesBefore = pair.a->candidateCountForTesting();
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        dictionary->setObjectForKey(NSTR("b"), NSTR("machine_uid"));
        dictionary->setBoolForKey(true, NSTR("is_ack"));
        if (c.token) {
            NSmartPtr<NString> token;
            NString::withUTF8String(c.token, token);
            dictionary->setObjectForKey(token.get(), NSTR("token"));
        }
        NSmartPtr<NMutableData> datagram;
        QVHyperP2P::sealDatagram(dictionary, c.encrypted ? p2pCryptor().get() : nullptr, 16, random, datagram);
        ASSERT_TRUE(datagram);
        uint64_t sent = 0;
        ASSERT_EQ(sender->write(datagram->bytes(), datagram->length(), &sent, p2pEndpointOf(pair.socketA)).m_code, 0);
        // The datagram was handled once its log line is there.
        (void)nettest::pumpUntil(pair.loop, [&] { return log.holdsNow("from "); }, 0.5);
        (void)nettest::pumpUntil(pair.loop, [&] { return pair.recorderA->m_acks > 0; }, c.acked ? 0.5 : 0.1);
        EXPECT_EQ(pair.recorderA->m_acks > 0, c.acked);
        EXPECT_EQ(pair.a->candidateCountForTesting() - candidatesBefore, c.taken ? 1u : 0u);
        bool valid = !c.token || std::string(c.token) == "T";
        EXPECT_EQ(log.contains("wrong machine uid"), !valid);
        if (valid && !c.encrypted && !c.token && !c.fromCandidate) {
            EXPECT_TRUE(log.contains("proves no session, not taken as a candidate"));
            EXPECT_TRUE(log.contains("acknowledgement from")) << log.text();
        }
        sender->close();
    }
}

// At most 16 candidates: of those the attempts start with, and of senders
// taken from datagrams on top of them.
TEST(QVHyperP2P, CandidatesAreCappedAtSixteen)
{
    std::vector<NSmartPtr<NSocket>> sockets;
    NSmartPtr<NMutableArray> endpoints;
    NMutableArray::create(endpoints);
    for (int i = 0; i < 20; ++i) {
        sockets.push_back(p2pSocket());
        endpoints->addObject(p2pEndpointOf(sockets.back()).get());
    }
    {
        P2PPair pair(false);
        NLogCapture log;
        pair.a->startConnectAttempts(endpoints);
        EXPECT_EQ(pair.a->candidateCountForTesting(), 16u);
        EXPECT_TRUE(log.contains("4 candidates beyond 16 dropped"));
    }
    {
        P2PPair pair(false);
        NSmartPtr<NMutableArray> twelve;
        NMutableArray::create(twelve);
        for (uint64_t i = 0; i < 12; ++i)
            twelve->addObject(endpoints->objectAtIndexNoRetain(i));
        pair.a->startPartyWait();
        pair.a->startConnectAttempts(twelve);
        // The peer's datagrams (with the token) from eight more sockets.
        NSmartPtr<NRandomStream> random;
        NRandomStream::newInstance(random);
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        dictionary->setObjectForKey(NSTR("b"), NSTR("machine_uid"));
        dictionary->setObjectForKey(NSTR("T"), NSTR("token"));
        NSmartPtr<NMutableData> datagram;
        QVHyperP2P::sealDatagram(dictionary, nullptr, 16, random, datagram);
        ASSERT_TRUE(datagram);
        for (int i = 12; i < 20; ++i) {
            uint64_t sent = 0;
            ASSERT_EQ(sockets[size_t(i)]->write(datagram->bytes(), datagram->length(), &sent,
                          p2pEndpointOf(pair.socketA)).m_code,
                0);
        }
        (void)pair.loop->run(0.3);
        EXPECT_EQ(pair.a->candidateCountForTesting(), 16u);
    }
    for (const NSmartPtr<NSocket>& socket : sockets)
        socket->close();
}

TEST(QVHyperP2P, SealedDatagramsAreBlockAligned)
{
    NSmartPtr<NAESCryptorECB> cryptor = p2pCryptor();
    NSmartPtr<NRandomStream> random;
    NRandomStream::newInstance(random);
    for (const char* uid : { "", "a", "viewer-1", "a-much-longer-machine-identifier-0123456789" }) {
        SCOPED_TRACE(uid);
        NSmartPtr<NMutableDictionary> dictionary;
        NMutableDictionary::create(dictionary);
        NSmartPtr<NString> text;
        NString::withUTF8String(uid, text);
        dictionary->setObjectForKey(text.get(), NSTR("machine_uid"));
        NSmartPtr<NMutableData> plain, sealed;
        QVHyperP2P::sealDatagram(dictionary, nullptr, 16, random, plain);
        QVHyperP2P::sealDatagram(dictionary, cryptor, 16, random, sealed);
        ASSERT_TRUE(plain && sealed);
        // 4 + L, at least one random byte, up to the next multiple of 16.
        EXPECT_EQ(sealed->length(), (4 + plain->length()) / 16 * 16 + 16);
        NSmartPtr<NMutableDictionary> opened;
        QVHyperP2P::openDatagram(sealed->bytes(), sealed->length(), cryptor, 16, opened);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->isEqual(dictionary));
        QVHyperP2P::openDatagram(plain->bytes(), plain->length(), nullptr, 16, opened);
        ASSERT_TRUE(opened);
    }
    NLogCapture log;
    uint8_t odd[31] = {};
    NSmartPtr<NMutableDictionary> opened;
    QVHyperP2P::openDatagram(odd, sizeof odd, cryptor, 16, opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(log.contains("unaligned datagram, ignoring"));
    // A decrypted length near 2^32 is refused, not wrapped.
    uint8_t block[32] = { 0xFD, 0xFF, 0xFF, 0xFF };
    ASSERT_EQ(cryptor->encrypt(block, sizeof block, nullptr).m_code, 0);
    QVHyperP2P::openDatagram(block, sizeof block, cryptor, 16, opened);
    EXPECT_FALSE(opened);
}

// Without an acknowledgement the attempt gives up once; an IPv6 candidate
// on the IPv4 socket is skipped every tick while the others are served;
// a second stop does nothing.
TEST(QVHyperP2P, GivesUpWithoutAcknowledgement)
{
    P2PPair pair(false);
    NLogCapture log;
    pair.a->setRestartSecondsForTesting(0.2);
    pair.a->startPartyWait();
    NSmartPtr<NSocketEndpoint> v6;
    NSocketEndpoint::createWithString(NSTR("::1"), 9, v6);
    pair.a->startConnectAttempts(p2pList({ v6.get(), p2pEndpointOf(pair.socketB).get() }));
    ASSERT_TRUE(nettest::pumpUntil(pair.loop, [&] { return pair.recorderA->m_failures > 0; }));
    (void)pair.loop->run(0.1);
    EXPECT_EQ(pair.recorderA->m_failures, 1);
    EXPECT_GE(pair.a->ticksForTesting(), 5u);
    EXPECT_TRUE(log.contains("Wrong socket address family"));
    // B received A's datagrams all the while.
    EXPECT_EQ(pair.socketB->pollReadWithTimeout(0).m_code, 0);
    pair.a->stop();
    pair.a->stop();
}

// The sweep: one byte "1" to each port of the range with the low TTL,
// the socket's own TTL put back at the end; a send that has to wait
// resumes the sweep; a failing send ends it.
TEST(QVHyperNATPunch, SweepsTheRangeAndRestoresTheTTL)
{
    std::vector<NSmartPtr<NSocket>> targets = punchTargets();
    ASSERT_EQ(targets.size(), 3u);
    int64_t first = p2pEndpointOf(targets[0])->port();
    for (int busyAt : { 0, 2 }) {
        SCOPED_TRACE(busyAt ? "second send waits" : "every send taken");
        NSmartPtr<NIOLoop> loop;
        NIOLoop::create(loop);
        NSmartPtr<TTLRecordingSocket> socket = punchSocket();
        socket->m_busyAt = busyAt;
        NLogCapture log;
        NSmartPtr<QVHyperNATPunch> punch = NMakeObject<QVHyperNATPunch>(
            p2pEndpointOf(targets[0])->addressNoRetain(), uint64_t(first), 3, socket.get(), 5);
        punch->setSavedTTL(64);
        punch->start(loop);
        ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return punch->finished(); }));
        for (const NSmartPtr<NSocket>& target : targets)
            EXPECT_EQ(nettest::receiveAll(target, 1), "1");
        ASSERT_FALSE(socket->m_ttls.empty());
        EXPECT_EQ(socket->m_ttls.back(), 64);
        EXPECT_EQ(std::count(socket->m_ttls.begin(), socket->m_ttls.end(), 5), 3);
        int32_t ttl = 0;
        ASSERT_EQ(socket->ttl(&ttl).m_code, 0);
        EXPECT_EQ(ttl, 64);
        EXPECT_TRUE(log.contains("finished local NAT punch"));
        socket->close();
    }
    {
        NSmartPtr<NIOLoop> loop;
        NIOLoop::create(loop);
        NSmartPtr<TTLRecordingSocket> socket = punchSocket();
        socket->m_failAt = 2;
        NLogCapture log;
        NSmartPtr<QVHyperNATPunch> punch = NMakeObject<QVHyperNATPunch>(
            p2pEndpointOf(targets[0])->addressNoRetain(), uint64_t(first), 3, socket.get(), 5);
        punch->setSavedTTL(64);
        punch->start(loop);
        EXPECT_FALSE(punch->finished());
        EXPECT_EQ(punch->nextPort(), uint64_t(first) + 2);
        EXPECT_EQ(socket->m_sends, 2);
        EXPECT_EQ(socket->m_ttls.back(), 64);
        EXPECT_TRUE(log.contains("err -109, terminating"));
        socket->close();
    }
    for (const NSmartPtr<NSocket>& target : targets)
        target->close();
}
