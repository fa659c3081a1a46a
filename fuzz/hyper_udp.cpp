// fuzz-link: zu_transport
// The datagrams of the broker's UDP work, from the sockets of the other
// side on loopback: the reflectors' answers to the UDP discovery
// (QVHyperUDP) and the identity datagrams of hole punching (QVHyperP2P).
//
// Byte 0 picks the side under test and its set-up: bit 0 hole punching
// instead of discovery; for hole punching, bit 1 with the broker's cryptor,
// bit 2 the attempts started (else only listening). Then each datagram is
// an op byte (bits 0-1: which of three peer sockets sends; bit 2: built
// from fields instead of raw bytes) and its bytes:
// - raw: a length byte and that many bytes;
// - discovery reply: session (right or not), reported address (four
//   choices), reported port (16 bits, or out of range), a time stamp or not;
// - identity datagram: machine uid (right or not), acknowledgement or not,
//   token (absent, right, wrong); sealed with the cryptor when there is one.
//
// At most kFuzzMaxDatagrams datagrams an input. Checked: the discovery reports at most once, a NAT type it knows and
// candidates "udp://ADDRESS:PORT" with a port in 1..65535; hole punching
// keeps at most kQVHyperMaxPeerCandidates candidates, acknowledges only a
// sender among the peer sockets, and opening any datagram answers a
// dictionary or nothing.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "fuzz/FuzzLoop.h"
#include "fuzz/FuzzSupport.h"
#include "transport/QVHyperP2P.h"
#include "transport/QVHyperUDP.h"

namespace {

const uint8_t kFuzzKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };
constexpr int kFuzzPeers = 3;
// Datagrams per input: each costs a loop turn or two, and neither state
// machine needs more to reach any state (the discovery decides on two
// answers, hole punching caps its candidates at 16).
constexpr int kFuzzMaxDatagrams = 32;

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    int datagrams = 0;
    // Whether another datagram is to be sent (and counts it).
    bool more() { return at < size && datagrams++ < kFuzzMaxDatagrams; }
    bool left() const { return at < size; }
    // A raw datagram: a length byte and that many bytes.
    std::vector<uint8_t> raw()
    {
        std::vector<uint8_t> bytes;
        for (uint32_t n = next(); n && left(); --n)
            bytes.push_back(next());
        return bytes;
    }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

NSmartPtr<NSocketEndpoint> fuzzLoopback(int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithString(NSTR("127.0.0.1"), port, endpoint);
    return endpoint;
}

struct FuzzWorld {
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<NSocket> peers[kFuzzPeers];
    NSmartPtr<NSocketEndpoint> peerEndpoints[kFuzzPeers];

    FuzzWorld()
    {
        NIOLoop::create(loop);
        for (int i = 0; i < kFuzzPeers; ++i) {
            NSocket::createUDPBound(fuzzLoopback(0).get(), false, peers[i]);
            fuzzCheck(peers[i] != nullptr);
            peers[i]->localEndpoint(peerEndpoints[i]);
            fuzzCheck(peerEndpoints[i] != nullptr);
        }
    }

    void drainPeers()
    {
        char sink[2048];
        for (auto& peer : peers) {
            while (recv(peer->nativeHandle(), sink, sizeof sink, MSG_DONTWAIT) >= 0) {
            }
        }
    }
};

FuzzWorld& fuzzWorld()
{
    static FuzzWorld* world = new FuzzWorld();
    return *world;
}

// Turns the loop until `socket` has nothing left to read, and once more;
// not at all once its reader has stopped (a finished discovery reads no
// more).
void fuzzSettle(NSocket* socket, bool reading = true)
{
    NIOLoop* loop = fuzzWorld().loop.get();
    for (int turn = 0; reading && turn < 200; ++turn) {
        int pending = 0;
        if (ioctl(socket->nativeHandle(), FIONREAD, &pending) != 0 || pending == 0)
            break;
        (void)fuzzRunLoop(loop, 0.0002);
    }
    (void)fuzzRunLoop(loop, 0.0001);
}

void fuzzSend(int peer, const void* bytes, uint64_t length, NSocketEndpoint* to)
{
    uint64_t sent = 0;
    (void)fuzzWorld().peers[peer]->write(bytes, length, &sent, to);
}

// A string the input chooses among a right one, a wrong one and none.
void fuzzString(uint8_t pick, const char* right, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (pick % 3 == 0)
        NString::withUTF8String(right, out);
    else if (pick % 3 == 1)
        NString::withUTF8String("someone-else", out);
}

// --- UDP discovery ---

class FuzzDiscoveryRecorder : public NObject {
    N_CLASS(FuzzDiscoveryRecorder, NObject)
public:
    void done(NSmartPtr<QVHyperUDP>, int32_t type, NSmartPtr<NArray> candidates)
    {
        ++reports;
        fuzzCheck(type >= QVHyperNATNone && type <= QVHyperNATAddresses);
        for (uint64_t i = 0; candidates && i < candidates->count(); ++i) {
            NString* text = NCast<NString>(candidates->objectAtIndexNoRetain(i));
            fuzzCheck(text != nullptr);
            std::string candidate = text->stdString();
            fuzzCheck(candidate.rfind("udp://", 0) == 0);
            size_t colon = candidate.rfind(':');
            fuzzCheck(colon != std::string::npos && colon > 6);
            long port = std::strtol(candidate.c_str() + colon + 1, nullptr, 10);
            fuzzCheck(port >= 1 && port <= 65535);
        }
    }
    void failed(NSmartPtr<QVHyperUDP>) { ++reports; }
    int reports = 0;
};

void fuzzDiscovery(FuzzInput& in)
{
    FuzzWorld& world = fuzzWorld();
    NSmartPtr<NMutableArray> reflectors;
    NMutableArray::create(reflectors);
    for (auto& endpoint : world.peerEndpoints) {
        NSmartPtr<NHostEndpoint> host;
        NHostEndpoint::create(NSTR("127.0.0.1"), endpoint->port(), host);
        reflectors->addObject(host.get());
    }
    NSmartPtr<FuzzDiscoveryRecorder> recorder = NMakeObject<FuzzDiscoveryRecorder>();
    NSmartPtr<QVHyperUDP> discovery = NMakeObject<QVHyperUDP>(NSTR("5e55"), reflectors.get(), std::vector<uint16_t> {},
        false, 30.0);
    discovery->doneListeners().add(recorder.get(), &FuzzDiscoveryRecorder::done);
    discovery->failureListeners().add(recorder.get(), &FuzzDiscoveryRecorder::failed);
    discovery->start(world.loop.get());
    for (int turn = 0; turn < 5000 && !discovery->socket() && !recorder->reports; ++turn)
        (void)fuzzRunLoop(world.loop.get(), 0.0005);
    fuzzCheck(discovery->socket() && discovery->localEndpoint());
    NSmartPtr<NSocketEndpoint> target = fuzzLoopback(discovery->localEndpoint()->port());
    while (in.more()) {
        uint8_t op = in.next();
        int peer = op % kFuzzPeers;
        if (!(op & 4)) {
            std::vector<uint8_t> bytes = in.raw();
            fuzzSend(peer, bytes.data(), bytes.size(), target.get());
        } else {
            uint8_t fields = in.next();
            NSmartPtr<NMutableDictionary> reply;
            NMutableDictionary::create(reply);
            NSmartPtr<NString> session;
            fuzzString(fields, "5e55", session);
            reply->setOrRemoveObjectForKey(session.get(), NSTR("session"));
            static const char* const kAddresses[] = { "127.0.0.1", "198.51.100.7", "::1", "not an address" };
            NSmartPtr<NString> address;
            NString::withUTF8String(kAddresses[(fields >> 2) & 3], address);
            reply->setObjectForKey(address.get(), NSTR("ip_address"));
            int64_t high = in.next();
            int64_t port = high << 8 | in.next();
            if (fields & 0x10)
                port = (fields & 0x20) ? -port : port + 65536;
            else if (fields & 0x20)
                port = discovery->localEndpoint()->port() + (port & 7) - 3;
            reply->setInt64ForKey(port, NSTR("port"));
            if (fields & 0x40) {
                NSmartPtr<NNumber> stamp;
                NNumber::withDouble(double(in.next()) * 1e6, stamp);
                reply->setObjectForKey(stamp.get(), NSTR("ts"));
            }
            NSmartPtr<NMutableData> bytes;
            NPropertyList::binaryData(reply.get(), bytes);
            fuzzCheck(bytes != nullptr);
            fuzzSend(peer, bytes->bytes(), bytes->length(), target.get());
        }
        fuzzSettle(discovery->socket(), recorder->reports == 0);
        fuzzCheck(recorder->reports <= 1);
    }
    discovery->stop();
    (void)fuzzRunLoop(world.loop.get(), 0.0001);
    fuzzCheck(recorder->reports <= 1);
    discovery->socket()->close();
}

// --- Hole punching ---

class FuzzP2PRecorder : public NObject {
    N_CLASS(FuzzP2PRecorder, NObject)
public:
    void acked(NSmartPtr<QVHyperP2P>, NSmartPtr<NSocketEndpoint> endpoint)
    {
        bool known = false;
        for (auto& peer : fuzzWorld().peerEndpoints)
            known = known || (endpoint && endpoint->port() == peer->port());
        fuzzCheck(known);
        ++acks;
    }
    void failed(NSmartPtr<QVHyperP2P>) { }
    int acks = 0;
};

void fuzzHolePunching(uint8_t setup, FuzzInput& in)
{
    FuzzWorld& world = fuzzWorld();
    NSmartPtr<NSocket> socket;
    NSocket::createUDPBound(fuzzLoopback(0).get(), false, socket);
    fuzzCheck(socket != nullptr);
    NSmartPtr<NSocketEndpoint> local;
    socket->localEndpoint(local);
    NSmartPtr<NAESCryptorECB> cryptor;
    if (setup & 2)
        fuzzCheck(NAESCryptorECB::create(kFuzzKey, 128, cryptor).ok());
    NSmartPtr<QVHyperP2P> p2p = NMakeObject<QVHyperP2P>(world.loop.get(), NSTR("T0k"), socket.get(), NSTR("host-1"),
        NSTR("viewer-7"), cryptor.get(), 16);
    NSmartPtr<FuzzP2PRecorder> recorder = NMakeObject<FuzzP2PRecorder>();
    p2p->ackedListeners().add(recorder.get(), &FuzzP2PRecorder::acked);
    p2p->failedListeners().add(recorder.get(), &FuzzP2PRecorder::failed);
    p2p->startPartyWait();
    if (setup & 4) {
        NSmartPtr<NArray> first;
        NArray::withObject(world.peerEndpoints[0].get(), first);
        p2p->startConnectAttempts(first.get());
    }
    NSmartPtr<NRandomStream> random;
    NRandomStream::newInstance(random);
    fuzzCheck(random != nullptr);
    while (in.more()) {
        uint8_t op = in.next();
        int peer = op % kFuzzPeers;
        if (!(op & 4)) {
            std::vector<uint8_t> bytes = in.raw();
            // Opening alone: a dictionary or nothing, with or without the
            // cryptor, whatever the bytes.
            NSmartPtr<NMutableDictionary> opened;
            QVHyperP2P::openDatagram(bytes.data(), bytes.size(), cryptor.get(), 16, opened);
            fuzzSend(peer, bytes.data(), bytes.size(), local.get());
        } else {
            uint8_t fields = in.next();
            NSmartPtr<NMutableDictionary> datagram;
            NMutableDictionary::create(datagram);
            NSmartPtr<NString> machine, token;
            fuzzString(fields, "viewer-7", machine);
            fuzzString(fields >> 2, "T0k", token);
            datagram->setOrRemoveObjectForKey(machine.get(), NSTR("machine_uid"));
            datagram->setOrRemoveObjectForKey(token.get(), NSTR("token"));
            if (fields & 0x10)
                datagram->setBoolForKey(!(fields & 0x20), NSTR("is_ack"));
            NSmartPtr<NMutableData> sealed;
            QVHyperP2P::sealDatagram(datagram.get(), (fields & 0x40) ? nullptr : cryptor.get(), 16, random.get(),
                sealed);
            fuzzCheck(sealed != nullptr);
            NSmartPtr<NMutableDictionary> opened;
            QVHyperP2P::openDatagram(sealed->bytes(), sealed->length(), (fields & 0x40) ? nullptr : cryptor.get(), 16,
                opened);
            fuzzCheck(opened && opened->isEqual(datagram.get()));
            fuzzSend(peer, sealed->bytes(), sealed->length(), local.get());
        }
        fuzzSettle(socket.get());
        fuzzCheck(p2p->candidateCountForTesting() <= kQVHyperMaxPeerCandidates);
    }
    p2p->stop();
    (void)fuzzRunLoop(world.loop.get(), 0.0001);
    socket->close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    FuzzInput in { data + 1, size - 1 };
    if (data[0] & 1)
        fuzzHolePunching(data[0], in);
    else
        fuzzDiscovery(in);
    fuzzWorld().drainPeers();
    return 0;
}
