// fuzz-link: zu_transport
// Drives one reliable UDP connection with any sequence of datagrams from its
// peer, through the receiver's dispatch as its thread hands them over: the
// connection is either accepted by a listener (the peer's connect request
// comes first, then its acknowledgement of the listener's keep-alive) or
// made by a connect to the peer. The peer is a model that
// sends a byte stream in numbered data packets (held back, sent out of
// order, repeated) and whole messages in fragments, can switch to
// encryption, and mixes in raw datagrams of any kind (acknowledgements,
// shifts, connection packets, junk).
//
// Checked after every step: what the connection delivers is a prefix of the
// stream the model sent (as long as no raw data or shift could have changed
// it), every message read is one the model sent, whole; reads never hand
// out more than asked; the receive queue's unread bytes stay within the
// bound it promises; and closing ends every thread.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "transport/NSocketNUDP.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPReceiver.h"
#include "transport/NUDPRecvQueue.h"

namespace {

const uint8_t kFuzzKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

NSmartPtr<NSocketEndpoint> fuzzLoopback()
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithString(NSTR("127.0.0.1"), 0, endpoint);
    return endpoint;
}

// The model's stream bytes of a data packet: lengths and contents follow
// from the sequence number alone, so a repeated packet carries the same.
uint32_t fuzzDataLength(uint16_t sequence)
{
    return 1 + (uint32_t(sequence) * 7919u) % 1200u;
}

uint8_t fuzzDataByte(uint16_t sequence, uint32_t index)
{
    return uint8_t(sequence * 31u + index * 7u + (index >> 8));
}

struct FuzzPeerPacket {
    NUDPPacket packet;
    bool sent = false;
    // The receive queue took it: a packet that came while the connection
    // was not ready for it, or found the queue full, is dropped and waits
    // for the peer's next transmission.
    bool received = false;
};

class FuzzPeer {
public:
    FuzzPeer(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    bool more() const { return m_at < m_size; }
    size_t left() const { return m_size - m_at; }
    const uint8_t* here() const { return m_data + m_at; }
    void skip(size_t count) { m_at += std::min(count, left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

struct FuzzConnection {
    NSmartPtr<NSocket> hostUDP;
    NSmartPtr<NSocketNUDP> listener;
    NSmartPtr<NSocketNUDP> connection;
    NSmartPtr<NUDPReceiver> receiver;
    NSmartPtr<NSocketEndpoint> peer;
    NSmartPtr<NAESCryptorCBC> cryptor;
    bool encrypted = false;
    // The model.
    uint16_t nextSequence = 1;
    std::vector<FuzzPeerPacket> packets;
    // Data sequence numbers in the order of the stream, and the read cursor.
    std::vector<uint16_t> stream;
    size_t streamPacket = 0;
    uint32_t streamIndex = 0;
    bool streamModelHolds = true;
    bool messageModelHolds = true;
    // Messages sent and not yet read.
    std::set<std::string> messages;
    uint32_t messageCount = 0;

    void deliver(const uint8_t* bytes, uint64_t length)
    {
        receiver->handleDatagram(bytes, length, peer.get());
    }

    // Sends the packet; answers whether the receive queue took it (its
    // record count or its next expected number moved).
    bool sendPacket(const NUDPPacket& packet)
    {
        uint8_t out[NUDPPacket::kWriteBufferSize];
        uint64_t length = 0;
        NResult written = encrypted && (packet.isData() || packet.isMessage())
            ? packet.writeEncrypted(out, &length, cryptor.get())
            : packet.write(out, &length);
        fuzzCheck(written.ok());
        NSmartPtr<NUDPRecvQueue> queue;
        if (connection)
            connection->recvQueueForTesting(queue);
        uint64_t records = queue ? queue->queuedRecords() : 0;
        uint16_t expected = queue ? queue->nextExpected() : 0;
        deliver(out, length);
        return queue && (queue->queuedRecords() != records || queue->nextExpected() != expected);
    }

    void takeConnection()
    {
        if (connection || !listener)
            return;
        NSmartPtr<NSocket> accepted;
        if (listener->accept(accepted).ok())
            connection = static_cast<NSocketNUDP*>(accepted.get());
    }

    // Checks bytes the connection delivered against the model's stream.
    void checkDelivered(const uint8_t* bytes, uint64_t count)
    {
        if (!streamModelHolds)
            return;
        for (uint64_t i = 0; i < count; ++i) {
            while (streamPacket < stream.size() && streamIndex == fuzzDataLength(stream[streamPacket])) {
                ++streamPacket;
                streamIndex = 0;
            }
            fuzzCheck(streamPacket < stream.size());
            fuzzCheck(bytes[i] == fuzzDataByte(stream[streamPacket], streamIndex));
            ++streamIndex;
        }
    }

    void checkQueue()
    {
        if (!connection)
            return;
        NSmartPtr<NUDPRecvQueue> queue;
        connection->recvQueueForTesting(queue);
        fuzzCheck(queue->queuedBytes() >= 0);
        fuzzCheck(uint64_t(queue->queuedBytes())
            <= NUDPRecvQueue::kOverCapacityFactor * NSocketNUDP::kWindow + NUDPPacket::kPayloadCapacity);
        int32_t state = connection->state();
        fuzzCheck(state >= NSocketNUDP::Idle && state <= NSocketNUDP::Failed);
    }

    void newData(FuzzPeer& in)
    {
        uint8_t flags = in.next();
        NUDPPacket packet = NUDPPacket::make(NUDP_Data);
        packet.sequence = nextSequence++;
        packet.transmission = packet.sequence;
        packet.channel = uint8_t(flags & 3);
        packet.payloadLength = fuzzDataLength(packet.sequence);
        for (uint32_t i = 0; i < packet.payloadLength; ++i)
            packet.payload[i] = fuzzDataByte(packet.sequence, i);
        stream.push_back(packet.sequence);
        packets.push_back({ packet, false });
        // Bit 2: held back, to be sent later.
        if (!(flags & 4)) {
            packets.back().sent = true;
            packets.back().received = sendPacket(packet);
        }
    }

    void newMessage(FuzzPeer& in)
    {
        uint8_t flags = in.next();
        uint32_t fragments = 1 + (flags & 3);
        // At most 1024 bytes a fragment.
        uint32_t length = uint32_t(in.next()) * 4 + fragments;
        uint16_t tag = uint16_t(in.next());
        std::string body(length, '\0');
        for (uint32_t i = 0; i < length; ++i)
            body[i] = char(messageCount * 13 + i);
        ++messageCount;
        messages.insert(std::to_string(tag) + ":" + body);
        uint32_t at = 0;
        for (uint32_t f = 0; f < fragments; ++f) {
            NUDPPacketType type = fragments == 1 ? NUDP_MessageWhole
                : f == 0                         ? NUDP_MessageFirst
                : f + 1 == fragments             ? NUDP_MessageLast
                                                 : NUDP_MessageMiddle;
            NUDPPacket packet = NUDPPacket::make(type);
            packet.sequence = nextSequence++;
            packet.transmission = packet.sequence;
            packet.tag = tag;
            uint32_t part = f + 1 == fragments ? length - at : length / fragments;
            packet.payloadLength = part;
            std::memcpy(packet.payload, body.data() + at, part);
            at += part;
            packets.push_back({ packet, false });
            if (!((flags >> (2 + f)) & 1)) {
                packets.back().sent = true;
                packets.back().received = sendPacket(packet);
            }
        }
    }

    // Sends a held packet, or sends a sent one again.
    void release(FuzzPeer& in, bool held)
    {
        if (packets.empty())
            return;
        size_t back = in.next();
        for (size_t n = 0; n < packets.size(); ++n) {
            FuzzPeerPacket& entry = packets[packets.size() - 1 - (back + n) % packets.size()];
            if (entry.sent == !held) {
                entry.sent = true;
                entry.packet.transmission = uint16_t(entry.packet.transmission + 1);
                bool taken = sendPacket(entry.packet);
                entry.received = entry.received || taken;
                return;
            }
        }
    }

    void shift(FuzzPeer& in)
    {
        NUDPPacket packet = NUDPPacket::make(NUDP_ShiftSeqNum);
        packet.sequence = uint16_t(nextSequence - 1 - (in.next() & 15));
        packet.transmission = uint16_t(in.next());
        // Stream data passed over before the receiver took it leaves a gap;
        // a message fragment passed over may leave parts of a message.
        for (const FuzzPeerPacket& entry : packets) {
            if (entry.received || NUDPSerialAfter(entry.packet.sequence, packet.sequence))
                continue;
            if (entry.packet.isData())
                streamModelHolds = false;
            else if (entry.packet.isMessage())
                messageModelHolds = false;
        }
        sendPacket(packet);
    }

    void raw(FuzzPeer& in)
    {
        size_t length = std::min<size_t>(in.next(), in.left());
        NUDPPacket parsed;
        if (parsed.read(in.here(), length, NUDPPacket::kReadCapacity).ok()
            && (parsed.isData() || parsed.isMessage() || parsed.type == NUDP_ShiftSeqNum)) {
            streamModelHolds = false;
            messageModelHolds = messageModelHolds && !parsed.isMessage();
        }
        deliver(in.here(), length);
        in.skip(length);
    }

    void control(FuzzPeer& in)
    {
        static const NUDPPacketType kTypes[] = { NUDP_ConnectRequest, NUDP_ConnectAccepted, NUDP_ConnectRefused,
            NUDP_Disconnect, NUDP_Ack, NUDP_Ack };
        uint8_t pick = in.next();
        NUDPPacket packet = NUDPPacket::make(kTypes[pick % 6]);
        packet.counter = uint16_t(in.next());
        packet.window = uint32_t(in.next()) << 12;
        if (packet.type == NUDP_Ack) {
            packet.sequence = uint16_t(in.next());
            packet.transmission = uint16_t(in.next());
            packet.freeWindow = uint32_t(in.next()) << 12;
            uint32_t runs = in.next() & 7;
            for (uint32_t r = 0; r < runs; ++r) {
                uint16_t first = uint16_t(packet.sequence + 2 + r * 4);
                uint16_t last = uint16_t(first + (in.next() & 1));
                packet.payload[r * 4] = uint8_t(first >> 8);
                packet.payload[r * 4 + 1] = uint8_t(first);
                packet.payload[r * 4 + 2] = uint8_t(last >> 8);
                packet.payload[r * 4 + 3] = uint8_t(last);
            }
            packet.payloadLength = runs * 4;
        }
        sendPacket(packet);
        takeConnection();
    }

    void readStream(FuzzPeer& in)
    {
        if (!connection)
            return;
        uint8_t how = in.next();
        uint64_t want = uint64_t(how >> 1) * 97 + 1;
        std::vector<uint8_t> buffer(want);
        uint64_t count = 0;
        int64_t channel = -1;
        NResult result = connection->readChannelData((how & 1) ? &channel : nullptr, buffer.data(), want, &count);
        fuzzCheck(count <= want);
        if (result.ok()) {
            if (how & 1)
                fuzzCheck(channel >= 0 && channel <= 255);
            checkDelivered(buffer.data(), count);
        } else {
            fuzzCheck(count == 0);
        }
    }

    void readMessage()
    {
        if (!connection)
            return;
        int32_t tag = 0;
        NSmartPtr<NData> message;
        if (connection->readMessage(&tag, nullptr, message).failed())
            return;
        fuzzCheck(message != nullptr);
        std::string key = std::to_string(tag) + ":"
            + std::string(reinterpret_cast<const char*>(message->bytes()), message->length());
        if (messageModelHolds)
            fuzzCheck(messages.erase(key) == 1);
    }

    void encrypt()
    {
        if (encrypted || !connection)
            return;
        NSmartPtr<NData> key;
        NData::withBytes(kFuzzKey, sizeof kFuzzKey, key);
        fuzzCheck(connection->enableReadEncryption(key.get()).ok());
        fuzzCheck(NAESCryptorCBC::create(kFuzzKey, 128, NUDPPacket::kFixedIV, cryptor).ok());
        encrypted = true;
    }
};

// The socket the host's datagrams go to: drained after every input.
NSocket* fuzzPeerSocket()
{
    static NSmartPtr<NSocket> socket = [] {
        NSmartPtr<NSocket> made;
        NSocket::createUDPBound(fuzzLoopback().get(), false, made);
        fuzzCheck(made != nullptr);
        return made;
    }();
    return socket.get();
}

void fuzzDrainPeer()
{
    char sink[2048];
    int fd = fuzzPeerSocket()->nativeHandle();
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
    }
}

// The keep-alive a listener answers a connect request with, as the peer
// receives it: its transmission number, which the peer's acknowledgement
// echoes to prove its address. False when none came within a second.
bool fuzzTakeKeepAlive(uint16_t& transmission)
{
    int fd = fuzzPeerSocket()->nativeHandle();
    uint8_t datagram[2048];
    for (int tries = 0; tries < 100; ++tries) {
        pollfd entry { fd, POLLIN, 0 };
        if (poll(&entry, 1, 1000) <= 0)
            return false;
        ssize_t got = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (got == 6 && datagram[0] == NUDP_Data) {
            transmission = uint16_t(datagram[3] << 8 | datagram[4]);
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    FuzzPeer in(data + 1, size - 1);
    FuzzConnection f;
    fuzzPeerSocket()->localEndpoint(f.peer);
    NSocket::createUDPBound(fuzzLoopback().get(), false, f.hostUDP);
    fuzzCheck(f.hostUDP != nullptr);
    bool listening = !(data[0] & 1);
    if (listening) {
        NSocketNUDP::createWithSocket(f.hostUDP.get(), f.listener);
        fuzzCheck(f.listener && f.listener->listen(1).ok());
        f.listener->receiverForTesting(f.receiver);
        // The peer's connect request.
        NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
        request.counter = 1;
        request.window = kNUDPWindow;
        f.sendPacket(request);
        // Its acknowledgement of the listener's keep-alive proves the
        // peer's address and makes the connection.
        NUDPPacket proof = NUDPPacket::make(NUDP_Ack);
        fuzzCheck(fuzzTakeKeepAlive(proof.transmission));
        proof.freeWindow = kNUDPWindow;
        f.sendPacket(proof);
        f.takeConnection();
        fuzzCheck(f.connection != nullptr);
    } else {
        NSocketNUDP::createWithSocket(f.hostUDP.get(), f.connection);
        fuzzCheck(f.connection->connect(f.peer.get()).m_code == kNResultSocketInProgress);
        f.connection->receiverForTesting(f.receiver);
        if (data[0] & 2) {
            NUDPPacket accepted = NUDPPacket::make(NUDP_ConnectAccepted);
            accepted.counter = 1;
            accepted.window = kNUDPWindow;
            f.sendPacket(accepted);
        }
    }
    fuzzCheck(f.receiver != nullptr);
    while (in.more()) {
        switch (in.next() % 10) {
        case 0:
        case 1:
            f.newData(in);
            break;
        case 2:
            f.newMessage(in);
            break;
        case 3:
            f.release(in, true);
            break;
        case 4:
            f.release(in, false);
            break;
        case 5:
            f.shift(in);
            break;
        case 6:
            f.raw(in);
            break;
        case 7:
            f.control(in);
            break;
        case 8:
            f.readStream(in);
            break;
        default:
            if (in.next() & 1)
                f.readMessage();
            else
                f.encrypt();
            break;
        }
        f.checkQueue();
    }
    // Whatever is in order is read to the end.
    if (f.connection) {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            uint64_t count = 0;
            if (f.connection->readChannelData(nullptr, buffer.data(), buffer.size(), &count).failed() || !count)
                break;
            f.checkDelivered(buffer.data(), count);
        }
        f.connection->close();
    }
    if (f.listener)
        f.listener->close();
    fuzzDrainPeer();
    return 0;
}
