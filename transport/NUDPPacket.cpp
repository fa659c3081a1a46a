#include "transport/NUDPPacket.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/system/NLog.h"

#define kModule "NUDPPacket"

const uint8_t NUDPPacket::kFixedIV[16] = { 0x9e, 0x71, 0xb5, 0xd2, 0xa4, 0xc8, 0x6f, 0x3b, 0x17, 0xe2, 0x9a, 0x5d,
    0xc3, 0xf4, 0x86, 0x0b };

namespace {

void nudpPut16(uint8_t* out, uint16_t value)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void nudpPut32(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

uint16_t nudpGet16(const uint8_t* in)
{
    return uint16_t((uint16_t(in[0]) << 8) | in[1]);
}

uint32_t nudpGet32(const uint8_t* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// Whole milliseconds of a time in seconds, truncated toward zero and cut to
// 32 bits as the wire keeps them; a value no 64-bit integer holds gives 0.
uint32_t nudpMilliseconds(double seconds)
{
    double milliseconds = std::trunc(seconds * 1000.0);
    if (!(milliseconds > -9.0e18 && milliseconds < 9.0e18))
        return 0;
    return uint32_t(uint64_t(int64_t(milliseconds)));
}

} // namespace

NUDPPacket NUDPPacket::make(NUDPPacketType type)
{
    NUDPPacket packet;
    std::memset(&packet, 0, sizeof packet);
    packet.type = type;
    packet.lastSendTime = -1.0;
    return packet;
}

namespace {

// The blocks owners gave back, for the whole process. Never destroyed: an
// owner may go away while the process exits.
struct NUDPKeptRecordBlocks {
    std::mutex mutex;
    std::vector<std::unique_ptr<NUDPPacket[]>> blocks;
};

NUDPKeptRecordBlocks& nudpKeptRecordBlocks()
{
    static NUDPKeptRecordBlocks* kept = new NUDPKeptRecordBlocks;
    return *kept;
}

} // namespace

NUDPRecordBlocks::~NUDPRecordBlocks()
{
    NUDPKeptRecordBlocks& kept = nudpKeptRecordBlocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    for (Block& block : m_blocks) {
        if (block.count == kLargestBlock && kept.blocks.size() < kKeptBlocks)
            kept.blocks.push_back(std::move(block.records));
    }
}

uint64_t NUDPRecordBlocks::keptBlockCount()
{
    NUDPKeptRecordBlocks& kept = nudpKeptRecordBlocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.blocks.size();
}

void NUDPRecordBlocks::releaseKeptBlocks()
{
    std::vector<std::unique_ptr<NUDPPacket[]>> released;
    NUDPKeptRecordBlocks& kept = nudpKeptRecordBlocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    released.swap(kept.blocks);
}

NUDPPacket* NUDPRecordBlocks::addBlock(uint64_t* count)
{
    Block block;
    {
        NUDPKeptRecordBlocks& kept = nudpKeptRecordBlocks();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (!kept.blocks.empty()) {
            block.records = std::move(kept.blocks.back());
            block.count = kLargestBlock;
            kept.blocks.pop_back();
        }
    }
    if (block.records) {
        // A kept record is reset as a pooled one is: its payload bytes,
        // covered by payloadLength, are left as they were.
        for (uint64_t i = 0; i < block.count; ++i)
            block.records[i].reset(NUDP_Data);
    } else {
        block.count = m_records < kSmallestBlock ? kSmallestBlock : m_records > kLargestBlock ? kLargestBlock : m_records;
        block.records.reset(new NUDPPacket[block.count]);
        NUDPPacket fresh = NUDPPacket::make(NUDP_Data);
        for (uint64_t i = 0; i < block.count; ++i)
            block.records[i] = fresh;
    }
    NUDPPacket* first = block.records.get();
    *count = block.count;
    m_records += block.count;
    m_blocks.push_back(std::move(block));
    return first;
}

NUDPPacket* NUDPRecordBlocks::takeFromNewBlock()
{
    uint64_t count = 0;
    NUDPPacket* block = addBlock(&count);
    for (uint64_t i = count; i-- > 1;)
        m_free.push_back(block + i);
    return block;
}

void NUDPPacket::reset(NUDPPacketType newType)
{
    // Everything but the payload bytes, which may be large and are covered by
    // payloadLength.
    std::memset(this, 0, offsetof(NUDPPacket, payload));
    type = newType;
    acked = 0;
    inFlight = 0;
    lastSendTime = -1.0;
    lossCount = 0;
    consumed = 0;
    built = 0;
    external = nullptr;
    chunk = nullptr;
}

NResult NUDPPacket::write(uint8_t* out, uint64_t* length) const
{
    if (payloadLength > kPayloadCapacity) {
        NLog(kModule, this, 3, "payload of %u bytes does not fit a packet", unsigned(payloadLength));
        *length = 0;
        return NResult { kNResultOverflow };
    }
    return writeWithPayload(out, length, payloadBytes(), payloadLength);
}

NResult NUDPPacket::writeWithPayload(uint8_t* out, uint64_t* length, const uint8_t* bytes, uint64_t count) const
{
    uint64_t header = 0;
    switch (type) {
    case NUDP_ConnectRequest:
    case NUDP_ConnectAccepted:
    case NUDP_ConnectRefused:
    case NUDP_Disconnect:
        out[0] = type;
        std::memcpy(out + 1, kNUDPMagic, sizeof kNUDPMagic);
        nudpPut16(out + 9, type == NUDP_ConnectRequest ? counter : 0);
        out[11] = 0;
        if (type == NUDP_ConnectRefused || type == NUDP_Disconnect) {
            *length = kShortConnectLength;
            return NResult { kNResultOK };
        }
        nudpPut32(out + 12, window);
        *length = kConnectLength;
        return NResult { kNResultOK };
    case NUDP_ShiftSeqNum:
        out[0] = type;
        nudpPut16(out + 1, sequence);
        nudpPut16(out + 3, transmission);
        *length = kShiftLength;
        return NResult { kNResultOK };
    case NUDP_Ack:
        // The run list is the record's own payload, never a ciphertext.
        bytes = payload;
        count = payloadLength;
        header = kAckHeaderLength;
        break;
    case NUDP_Data:
        header = kDataHeaderLength;
        break;
    case NUDP_MessageFirst:
    case NUDP_MessageMiddle:
    case NUDP_MessageLast:
    case NUDP_MessageWhole:
        header = kMessageHeaderLength;
        break;
    default:
        NLog(kModule, this, 3, "unknown packet type %d", int(type));
        out[0] = type;
        *length = 1;
        return NResult { kNResultFail };
    }
    if (count > kWriteBufferSize - header) {
        NLog(kModule, this, 3, "payload of %llu bytes does not fit a packet", (unsigned long long)count);
        *length = 0;
        return NResult { kNResultOverflow };
    }
    out[0] = type;
    if (type == NUDP_Ack) {
        nudpPut16(out + 1, sequence);
        nudpPut16(out + 3, transmission);
        nudpPut32(out + 5, generated);
        nudpPut32(out + 9, sent);
        nudpPut32(out + 13, freeWindow);
    } else if (type == NUDP_Data) {
        nudpPut16(out + 1, sequence);
        nudpPut16(out + 3, transmission);
        out[5] = channel;
    } else {
        nudpPut16(out + 1, sequence);
        nudpPut16(out + 3, transmission);
        nudpPut16(out + 5, tag);
    }
    if (count)
        std::memcpy(out + header, bytes, count);
    *length = header + count;
    return NResult { kNResultOK };
}

const uint8_t* NUDPPacket::layOutHeader(uint64_t* length)
{
    *length = 0;
    if (payloadLength > kPayloadCapacity || (type != NUDP_Data && !isMessage()))
        return nullptr;
    uint64_t header = type == NUDP_Data ? kDataHeaderLength : kMessageHeaderLength;
    static_assert(kDataHeaderLength <= sizeof headerRoom && kMessageHeaderLength <= sizeof headerRoom,
        "a header fits the room before the payload");
    // Counted within the header room, so that every byte written through it
    // lies in that array; the payload follows it directly.
    uint8_t* out = headerRoom + (sizeof headerRoom - header);
    out[0] = type;
    nudpPut16(out + 1, sequence);
    nudpPut16(out + 3, transmission);
    if (type == NUDP_Data)
        out[5] = channel;
    else
        nudpPut16(out + 5, tag);
    *length = header;
    return out;
}

const uint8_t* NUDPPacket::layOutInPlace(uint64_t* length)
{
    static_assert(offsetof(NUDPPacket, payload) == offsetof(NUDPPacket, headerRoom) + sizeof headerRoom,
        "the header room must end where the payload begins");
    *length = 0;
    if (external)
        return nullptr;
    uint64_t header = 0;
    const uint8_t* out = layOutHeader(&header);
    if (out)
        *length = header + payloadLength;
    return out;
}

NResult NUDPPacket::writeEncrypted(uint8_t* out, uint64_t* length, NAESCryptorCBC* cryptor) const
{
    bool encrypted = (type == NUDP_Data && payloadLength > 0) || isMessage();
    if (!encrypted || !cryptor)
        return write(out, length);
    if (payloadLength > kPayloadCapacity) {
        NLog(kModule, this, 3, "payload of %u bytes does not fit a packet", unsigned(payloadLength));
        *length = 0;
        return NResult { kNResultOverflow };
    }
    // Length, one random byte (so that equal payloads encrypt differently
    // although every packet starts from the same vector), the bytes, zeros.
    uint8_t block[kPayloadCapacity + 32];
    uint64_t blockLength = encryptedLength(payloadLength);
    nudpPut16(block, uint16_t(payloadLength));
    block[2] = uint8_t(NRandom::random() & 0xFF);
    std::memcpy(block + 3, payloadBytes(), payloadLength);
    std::memset(block + 3 + payloadLength, 0, blockLength - 3 - payloadLength);
    NResult result = cryptor->reset(kFixedIV);
    if (result.ok())
        result = cryptor->encrypt(block, size_t(blockLength), nullptr);
    if (result.failed()) {
        NLog(kModule, this, 3, "encrypting packet %u failed %d", unsigned(sequence), int(result.m_code));
        *length = 0;
        return result;
    }
    return writeWithPayload(out, length, block, blockLength);
}

NResult NUDPPacket::read(const uint8_t* bytes, uint64_t length, uint64_t capacity)
{
    const uint8_t* at = nullptr;
    NResult result = readHeader(bytes, length, capacity, &at);
    if (result.failed())
        return result;
    if (payloadLength)
        std::memcpy(payload, at, payloadLength);
    return result;
}

NResult NUDPPacket::readHeader(const uint8_t* bytes, uint64_t length, uint64_t capacity, const uint8_t** payloadAt)
{
    *payloadAt = nullptr;
    if (capacity > kPayloadCapacity)
        capacity = kPayloadCapacity;
    if (!bytes || length < 3) {
        NLog(kModule, this, 3, "packet of %llu bytes too short", (unsigned long long)length);
        return NResult { kNResultFail };
    }
    uint8_t packetType = bytes[0];
    uint64_t header = 0;
    switch (packetType) {
    case NUDP_ConnectRequest:
    case NUDP_ConnectAccepted:
    case NUDP_ConnectRefused:
    case NUDP_Disconnect: {
        bool withWindow = packetType == NUDP_ConnectRequest || packetType == NUDP_ConnectAccepted;
        uint64_t expected = withWindow ? kConnectLength : kShortConnectLength;
        // Only the protocol name is checked, not its version digits.
        if (length < 9 || std::memcmp(bytes + 1, "NUDP", 4) != 0 || length != expected) {
            NLog(kModule, this, 3, "malformed connection packet type %d len %d", int(packetType), int(length));
            return NResult { kNResultFail };
        }
        reset(NUDPPacketType(packetType));
        std::memcpy(magic, bytes + 1, sizeof magic);
        counter = nudpGet16(bytes + 9);
        reserved = bytes[11];
        if (withWindow)
            window = nudpGet32(bytes + 12);
        return NResult { kNResultOK };
    }
    case NUDP_ShiftSeqNum:
        if (length != kShiftLength) {
            NLog(kModule, this, 3, "malformed shift packet len %d", int(length));
            return NResult { kNResultFail };
        }
        reset(NUDP_ShiftSeqNum);
        sequence = nudpGet16(bytes + 1);
        transmission = nudpGet16(bytes + 3);
        return NResult { kNResultOK };
    case NUDP_Data:
        header = kDataHeaderLength;
        break;
    case NUDP_Ack:
        header = kAckHeaderLength;
        break;
    case NUDP_MessageFirst:
    case NUDP_MessageMiddle:
    case NUDP_MessageLast:
    case NUDP_MessageWhole:
        header = kMessageHeaderLength;
        break;
    default:
        NLog(kModule, this, 3, "unknown packet type %d len %d", int(packetType), int(length - 1));
        return NResult { kNResultFail };
    }
    if (length < header) {
        NLog(kModule, this, 3, "packet type %d of %d bytes too short", int(packetType), int(length));
        return NResult { kNResultFail };
    }
    uint64_t count = length - header;
    if (count > capacity) {
        NLog(kModule, this, 3, "payload of %llu bytes exceeds %llu", (unsigned long long)count,
            (unsigned long long)capacity);
        return NResult { kNUDPResultPayloadTooLarge };
    }
    reset(NUDPPacketType(packetType));
    sequence = nudpGet16(bytes + 1);
    transmission = nudpGet16(bytes + 3);
    if (packetType == NUDP_Data) {
        channel = bytes[5];
    } else if (packetType == NUDP_Ack) {
        generated = nudpGet32(bytes + 5);
        sent = nudpGet32(bytes + 9);
        freeWindow = nudpGet32(bytes + 13);
    } else {
        tag = nudpGet16(bytes + 5);
    }
    *payloadAt = bytes + header;
    payloadLength = uint32_t(count);
    return NResult { kNResultOK };
}

NResult NUDPPacket::decryptPayload(NAESCryptorCBC* cryptor)
{
    if (!isData() && !isMessage())
        return NResult { kNResultOK };
    // An empty payload is no ciphertext: there would be no length to read.
    if (payloadLength == 0 || payloadLength % 16 != 0 || payloadLength > kPayloadCapacity) {
        if (isData())
            NLog(kModule, this, 3, "wrong data packet size %d for decrypt, failing", int(payloadLength));
        else
            NLog(kModule, this, 3, "wrong msg packet size for decrypt, failing");
        return NResult { kNResultFail };
    }
    NResult result = cryptor->reset(kFixedIV);
    if (result.ok())
        result = cryptor->decrypt(payload, payloadLength, nullptr);
    if (result.failed()) {
        NLog(kModule, this, 3, "decrypting packet %u failed %d", unsigned(sequence), int(result.m_code));
        return NResult { kNResultFail };
    }
    uint32_t inner = nudpGet16(payload);
    if (inner > payloadLength - 3) {
        NLog(kModule, this, 3, "decrypted length %u exceeds payload %u, failing", unsigned(inner),
            unsigned(payloadLength));
        return NResult { kNResultFail };
    }
    std::memmove(payload, payload + 3, inner);
    payloadLength = inner;
    return NResult { kNResultOK };
}

void NUDPPacket::setAckGeneratedTime(double seconds)
{
    generated = nudpMilliseconds(seconds);
}

void NUDPPacket::setAckSentTime(double seconds)
{
    sent = nudpMilliseconds(seconds);
}
