#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZuShared/object/NResult.h"

class NAESCryptorCBC;
struct NUDPStreamChunk;

// The packet types of the reliable UDP protocol: byte 0 of every datagram.
enum NUDPPacketType : uint8_t {
    NUDP_ConnectRequest = 0,
    NUDP_ConnectAccepted = 1,
    NUDP_ConnectRefused = 2,
    NUDP_Data = 3,
    NUDP_Ack = 4,
    NUDP_Disconnect = 5,
    NUDP_MessageFirst = 6,
    NUDP_MessageMiddle = 7,
    NUDP_MessageLast = 8,
    NUDP_MessageWhole = 9,
    NUDP_ShiftSeqNum = 10,
};

// The largest datagram the sender builds for stream data, the receive
// capacity announced in the handshake, and the first eight bytes of every
// connection packet after the type.
constexpr uint64_t kNUDPSegmentSize = 1372;
constexpr uint32_t kNUDPWindow = 0x100000;
constexpr char kNUDPMagic[8] = { 'N', 'U', 'D', 'P', '1', '0', '2', '\0' };
// A datagram whose payload exceeds the reader's capacity.
constexpr int32_t kNUDPResultPayloadTooLarge = -12;

// Serial order of 16-bit sequence and transmission numbers, which wrap from
// 65535 to 0: positive when a is after b, negative when before, 0 when equal.
// Two numbers exactly 0x7FFF apart count as wrapped.
inline int32_t NUDPSerialCompare(uint16_t a, uint16_t b)
{
    int32_t d = int32_t(a) - int32_t(b);
    if (d > -0x7FFF && d < 0x7FFF)
        return d;
    return int32_t(b) - int32_t(a);
}
inline bool NUDPSerialAfter(uint16_t a, uint16_t b) { return NUDPSerialCompare(a, b) > 0; }
inline bool NUDPSerialBefore(uint16_t a, uint16_t b) { return NUDPSerialCompare(a, b) < 0; }

// One reliable UDP packet in memory: what the codec reads a datagram into and
// lays a datagram out from, and the record the sender's and the receiver's
// queues keep (the bookkeeping fields at the end belong to them). A plain,
// copyable block without a vtable, so queues pool and reuse records.
//
// Field use by type: `sequence` is the sequence number of data and message
// packets, the cumulative point of an acknowledgement and the target of a
// shift; `transmission` is the transmission number of data, message and shift
// packets and the echo of an acknowledgement; `payload` holds data or message
// bytes, or an acknowledgement's run list (pairs of big-endian 16-bit
// sequence numbers).
struct NUDPPacket {
    // Payload room of a record; the readers accept at most kReadCapacity.
    static constexpr uint64_t kPayloadCapacity = 1512;
    static constexpr uint64_t kReadCapacity = 1500;
    // What an output buffer of write() and its variants must hold.
    static constexpr uint64_t kWriteBufferSize = 17 + kPayloadCapacity;
    // Header sizes by layout.
    static constexpr uint64_t kConnectLength = 16;
    static constexpr uint64_t kShortConnectLength = 12;
    static constexpr uint64_t kDataHeaderLength = 6;
    static constexpr uint64_t kAckHeaderLength = 17;
    static constexpr uint64_t kMessageHeaderLength = 7;
    static constexpr uint64_t kShiftLength = 5;
    // Every encrypted payload restarts the chain from this vector.
    static const uint8_t kFixedIV[16];

    uint8_t type;
    uint16_t sequence;
    uint16_t transmission;
    uint8_t channel;
    uint16_t tag;
    uint32_t generated;
    uint32_t sent;
    uint32_t freeWindow;
    uint16_t counter;
    uint32_t window;
    // Connection packets as read: the magic and the reserved byte.
    uint8_t magic[8];
    uint8_t reserved;
    uint32_t payloadLength;
    // Room for the header of a data packet or message fragment laid out in
    // place, right before its payload (layOutInPlace).
    uint8_t headerRoom[8];
    uint8_t payload[kPayloadCapacity];

    // Sender: acknowledged by a selective run; sent and counted in flight;
    // time of the latest sending (seconds on the sender's clock, negative
    // before the first); how often it was declared lost.
    uint8_t acked;
    uint8_t inFlight;
    double lastSendTime;
    int64_t lossCount;
    // Receiver: the application has read the bytes.
    uint8_t consumed;
    // An acknowledgement the receive queue built: its place in the order
    // the queue built them, from 1 (0 for one it did not build). Never on
    // the wire; the sender takes none built before the one it holds.
    uint64_t built;
    // Sender: a data packet's payload where its stream keeps it, instead of
    // in `payload`, and the stream's block that holds it (one reference,
    // the record's own, released when the record is given back). Null when
    // the payload is in the record.
    const uint8_t* external;
    NUDPStreamChunk* chunk;

    // A zeroed record of that type (lastSendTime -1).
    static NUDPPacket make(NUDPPacketType type);
    // Resets a pooled record to make(type) without touching the payload
    // bytes (only payloadLength is cleared).
    void reset(NUDPPacketType type);

    // The payload's bytes, wherever they are.
    const uint8_t* payloadBytes() const { return external ? external : payload; }

    static bool isMessageType(uint8_t type) { return type >= NUDP_MessageFirst && type <= NUDP_MessageWhole; }
    bool isMessage() const { return isMessageType(type); }
    bool isData() const { return type == NUDP_Data; }

    // Lays the packet out by its type into `out` (kWriteBufferSize bytes):
    // 0 with the byte count. An unknown type writes the type byte alone
    // (length 1) and answers -1; a payload longer than the record holds
    // answers -4 and writes nothing.
    NResult write(uint8_t* out, uint64_t* length) const;
    // The same, but data and message packets take `count` bytes from `bytes`
    // as their payload instead of the record's (a ciphertext).
    NResult writeWithPayload(uint8_t* out, uint64_t* length, const uint8_t* bytes, uint64_t count) const;
    // A data packet or message fragment as it goes on the wire, without
    // copying its payload: the header is written into headerRoom, and the
    // datagram is the `length` bytes from the returned pointer. Null for
    // other types and oversized payloads, and for a payload kept outside
    // the record (layOutHeader).
    const uint8_t* layOutInPlace(uint64_t* length);
    // The same header alone (`length` its bytes), for a datagram gathered
    // from it and payloadBytes(). Null for other types and oversized
    // payloads.
    const uint8_t* layOutHeader(uint64_t* length);
    // Data packets with a payload and every message fragment are written with
    // the payload encrypted by `cryptor` (AES-128-CBC from the fixed vector);
    // everything else plainly.
    NResult writeEncrypted(uint8_t* out, uint64_t* length, NAESCryptorCBC* cryptor) const;

    // Fills the record from one datagram: 0; -1 for a malformed or unknown
    // packet; -12 for a payload longer than `capacity` (never more than
    // kPayloadCapacity). On failure the record is left as it was.
    NResult read(const uint8_t* bytes, uint64_t length, uint64_t capacity);
    // The same checks and fields, payloadLength included, but the payload
    // bytes stay in the datagram: `payloadAt` gets where they start within
    // `bytes` (null on failure and for types without a payload), and the
    // record's own payload is left as it was. The receive path copies them
    // once, into the record that keeps them.
    NResult readHeader(const uint8_t* bytes, uint64_t length, uint64_t capacity, const uint8_t** payloadAt);
    // Replaces the ciphertext of a received data packet or message fragment
    // by its plaintext: 0, or -1 for a payload that is not a whole number of
    // blocks (at least one) or whose inner length does not fit. Other types
    // are left alone (0).
    NResult decryptPayload(NAESCryptorCBC* cryptor);

    // An acknowledgement's times, kept as whole milliseconds in 32 bits and
    // answered as seconds.
    void setAckGeneratedTime(double seconds);
    double ackGeneratedTime() const { return double(generated) / 1000.0; }
    void setAckSentTime(double seconds);
    double ackSentTime() const { return double(sent) / 1000.0; }

    // Bytes of the encrypted form of an n-byte payload: n, its length and a
    // random byte, padded to whole blocks.
    static uint64_t encryptedLength(uint64_t n) { return (n + 3 + 15) & ~uint64_t(15); }
};

// The records of a sender's or a receive queue's pool, made in blocks of
// many: filling a window of some 750 packets then costs a handful of
// allocations instead of one a packet, each of which grew the heap by about
// a page (one system call, and a page fault on first use). Blocks grow with
// the records made so far, from 16 to 128 records (about 200 KiB). Records
// live as long as their blocks, and their owner frees none on its own: it
// takes records and gives them back.
//
// When an owner goes away, its largest blocks are kept for the next one
// (kKeptBlocks at most, for the whole process): a new connection then fills
// its windows with records whose pages are already there, instead of
// taking a page fault every two or three records on the threads that carry
// the connection's packets.
class NUDPRecordBlocks {
public:
    static constexpr uint64_t kSmallestBlock = 16;
    static constexpr uint64_t kLargestBlock = 128;
    static constexpr uint64_t kKeptBlocks = 16;

    NUDPRecordBlocks() = default;
    ~NUDPRecordBlocks();
    NUDPRecordBlocks(const NUDPRecordBlocks&) = delete;
    NUDPRecordBlocks& operator=(const NUDPRecordBlocks&) = delete;

    // A record not in use: one given back (as its last user left it), or
    // else the first of a new block (as make(NUDP_Data)), whose others wait
    // to be taken in their order.
    NUDPPacket* take()
    {
        if (m_free.empty()) [[unlikely]]
            return takeFromNewBlock();
        NUDPPacket* record = m_free.back();
        m_free.pop_back();
        return record;
    }
    // Gives back a record taken from these blocks.
    void give(NUDPPacket* record) { m_free.push_back(record); }

    // A new block of records, each as make(NUDP_Data); `count` gets how
    // many. A kept block is taken first, whatever its turn in the growth.
    NUDPPacket* addBlock(uint64_t* count);
    uint64_t recordCount() const { return m_records; }
    uint64_t blockCount() const { return m_blocks.size(); }
    // Blocks the process keeps for the next owner, and freeing them.
    static uint64_t keptBlockCount();
    static void releaseKeptBlocks();

private:
    struct Block {
        std::unique_ptr<NUDPPacket[]> records;
        uint64_t count = 0;
    };
    NUDPPacket* takeFromNewBlock();

    std::vector<Block> m_blocks;
    uint64_t m_records = 0;
    // The records not in use, the next to take last.
    std::vector<NUDPPacket*> m_free;
};
