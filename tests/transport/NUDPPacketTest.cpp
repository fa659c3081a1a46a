#include "transport/NUDPPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

const uint8_t kNUDPTestKey[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
    0xee, 0xff };

NSmartPtr<NAESCryptorCBC> nudpMakeCryptor()
{
    NSmartPtr<NAESCryptorCBC> cryptor;
    EXPECT_EQ(NAESCryptorCBC::create(kNUDPTestKey, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);
    return cryptor;
}

std::vector<uint8_t> nudpBytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int value : values)
        bytes.push_back(uint8_t(value));
    return bytes;
}

std::vector<uint8_t> nudpWritten(const NUDPPacket& packet)
{
    uint8_t out[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    EXPECT_EQ(packet.write(out, &length).m_code, 0);
    return std::vector<uint8_t>(out, out + length);
}

NUDPPacket nudpParsed(const std::vector<uint8_t>& bytes, int32_t expected = 0)
{
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    EXPECT_EQ(packet.read(bytes.data(), bytes.size(), NUDPPacket::kReadCapacity).m_code, expected);
    return packet;
}

std::vector<uint8_t> nudpWithPayload(std::vector<uint8_t> header, size_t count, uint8_t fill)
{
    header.insert(header.end(), count, fill);
    return header;
}

} // namespace

// Every type laid out byte by byte, and read back into the same fields.
TEST(NUDPPacket, LayoutOfEveryType)
{
    struct Case {
        const char* name;
        NUDPPacket packet;
        std::string hex;
    };
    std::vector<Case> cases;

    NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
    request.counter = 0x0102;
    request.window = 0x100000;
    cases.push_back({ "request", request, "004e5544503130320001020000100000" });
    NUDPPacket accepted = NUDPPacket::make(NUDP_ConnectAccepted);
    accepted.window = 0x100000;
    accepted.counter = 9; // only a request carries its counter
    cases.push_back({ "accepted", accepted, "014e5544503130320000000000100000" });
    cases.push_back({ "refused", NUDPPacket::make(NUDP_ConnectRefused), "024e554450313032000000" "00" });
    cases.push_back({ "disconnect", NUDPPacket::make(NUDP_Disconnect), "054e554450313032000000" "00" });

    NUDPPacket data = NUDPPacket::make(NUDP_Data);
    data.sequence = 0xABCD;
    data.transmission = 0x0102;
    data.channel = 200;
    data.payloadLength = 3;
    std::memcpy(data.payload, "abc", 3);
    cases.push_back({ "data", data, "03abcd0102c8616263" });

    NUDPPacket keepAlive = NUDPPacket::make(NUDP_Data);
    keepAlive.transmission = 7;
    cases.push_back({ "keep-alive", keepAlive, "030000000700" });

    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.sequence = 0x0010;
    ack.transmission = 0x0020;
    ack.generated = 0x01020304;
    ack.sent = 0x05060708;
    ack.freeWindow = 0x000FF000;
    const uint8_t runs[] = { 0x00, 0x12, 0x00, 0x14, 0xFF, 0xFE, 0x00, 0x01 };
    std::memcpy(ack.payload, runs, sizeof runs);
    ack.payloadLength = sizeof runs;
    cases.push_back({ "ack", ack, "04001000200102030405060708000ff0000012" "0014fffe0001" });

    const NUDPPacketType messageTypes[] = { NUDP_MessageFirst, NUDP_MessageMiddle, NUDP_MessageLast,
        NUDP_MessageWhole };
    const char* messageHex[] = { "06000500060102ff", "07000500060102ff", "08000500060102ff", "09000500060102ff" };
    for (int i = 0; i < 4; ++i) {
        NUDPPacket message = NUDPPacket::make(messageTypes[i]);
        message.sequence = 5;
        message.transmission = 6;
        message.tag = 0x0102;
        message.payload[0] = 0xFF;
        message.payloadLength = 1;
        cases.push_back({ "message", message, messageHex[i] });
    }

    NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
    shift.sequence = 0x0102;
    shift.transmission = 0x0304;
    cases.push_back({ "shift", shift, "0a01020304" });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = nudpWritten(c.packet);
        EXPECT_EQ(NOracle::hex(bytes), c.hex);
        NUDPPacket back = nudpParsed(bytes);
        EXPECT_EQ(back.type, c.packet.type);
        EXPECT_EQ(NOracle::hex(nudpWritten(back)), c.hex);
        if (c.packet.type == NUDP_Data || c.packet.isMessage() || c.packet.type == NUDP_ShiftSeqNum) {
            EXPECT_EQ(back.sequence, c.packet.sequence);
            EXPECT_EQ(back.transmission, c.packet.transmission);
        }
    }

    NUDPPacket backAck = nudpParsed(NOracle::fromHex(cases[6].hex));
    EXPECT_EQ(backAck.sequence, 0x10);
    EXPECT_EQ(backAck.transmission, 0x20);
    EXPECT_EQ(backAck.generated, 0x01020304u);
    EXPECT_EQ(backAck.sent, 0x05060708u);
    EXPECT_EQ(backAck.freeWindow, 0x000FF000u);
    EXPECT_EQ(backAck.payloadLength, 8u);
    NUDPPacket backRequest = nudpParsed(NOracle::fromHex(cases[0].hex));
    EXPECT_EQ(backRequest.counter, 0x0102);
    EXPECT_EQ(backRequest.window, 0x100000u);
    EXPECT_EQ(std::memcmp(backRequest.magic, "NUDP102", 8), 0);
    NUDPPacket backData = nudpParsed(NOracle::fromHex(cases[4].hex));
    EXPECT_EQ(backData.channel, 200);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(backData.payload), backData.payloadLength), "abc");
}

TEST(NUDPPacket, ReaderAcceptsAndRejectsByLength)
{
    std::vector<uint8_t> request = NOracle::fromHex("004e5544503130320001020000100000");
    std::vector<uint8_t> disconnect = NOracle::fromHex("054e554450313032000000" "00");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    std::vector<uint8_t> otherVersion = request;
    otherVersion[5] = '9';
    otherVersion[8] = 'x';
    std::vector<uint8_t> notNUDP = request;
    notNUDP[4] = 'Q';
    std::vector<uint8_t> disconnect16 = disconnect;
    disconnect16.insert(disconnect16.end(), { 0, 0x10, 0, 0 });
    const Case cases[] = {
        { "request 16", request, 0 },
        { "request 15", std::vector<uint8_t>(request.begin(), request.end() - 1), -1 },
        { "request 17", nudpWithPayload(request, 1, 0), -1 },
        { "request not NUDP", notNUDP, -1 },
        { "request other version", otherVersion, 0 },
        { "request 8", std::vector<uint8_t>(request.begin(), request.begin() + 8), -1 },
        { "disconnect 12", disconnect, 0 },
        { "disconnect 16", disconnect16, -1 },
        { "two bytes", nudpBytes({ 3, 0 }), -1 },
        { "empty", {}, -1 },
        { "data 5", nudpBytes({ 3, 0, 1, 0, 1 }), -1 },
        { "data 6", nudpBytes({ 3, 0, 0, 0, 1, 0 }), 0 },
        { "data 1500", nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 1500, 7), 0 },
        { "data 1501", nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 1501, 7), kNUDPResultPayloadTooLarge },
        { "ack 16", nudpWithPayload(nudpBytes({ 4 }), 15, 0), -1 },
        { "ack 17", nudpWithPayload(nudpBytes({ 4 }), 16, 0), 0 },
        { "ack 19", nudpWithPayload(nudpBytes({ 4 }), 18, 0), 0 },
        { "ack 1518", nudpWithPayload(nudpBytes({ 4 }), 1517, 0), kNUDPResultPayloadTooLarge },
        { "message 6", nudpBytes({ 9, 0, 1, 0, 1, 0 }), -1 },
        { "message 7", nudpBytes({ 9, 0, 1, 0, 1, 0, 2 }), 0 },
        { "message 1508", nudpWithPayload(nudpBytes({ 6, 0, 1, 0, 1, 0, 2 }), 1501, 0), kNUDPResultPayloadTooLarge },
        { "shift 4", nudpBytes({ 10, 1, 2, 3 }), -1 },
        { "shift 5", nudpBytes({ 10, 1, 2, 3, 4 }), 0 },
        { "shift 6", nudpBytes({ 10, 1, 2, 3, 4, 5 }), -1 },
        { "type 11", nudpBytes({ 11, 0, 0, 0 }), -1 },
        { "type 255", nudpBytes({ 255, 0, 0, 0 }), -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NUDPPacket packet = NUDPPacket::make(NUDP_Disconnect);
        packet.sequence = 0x4242;
        EXPECT_EQ(packet.read(c.bytes.data(), c.bytes.size(), NUDPPacket::kReadCapacity).m_code, c.result);
        if (c.result != 0) {
            // A refused datagram leaves the record as it was.
            EXPECT_EQ(packet.type, NUDP_Disconnect);
            EXPECT_EQ(packet.sequence, 0x4242);
        }
    }

    NUDPPacket keepAlive = nudpParsed(nudpBytes({ 3, 0, 0, 0, 1, 0 }));
    EXPECT_EQ(keepAlive.payloadLength, 0u);
    EXPECT_EQ(keepAlive.sequence, 0);
    EXPECT_EQ(keepAlive.channel, 0);
    EXPECT_EQ(nudpParsed(nudpWithPayload(nudpBytes({ 4 }), 18, 0)).payloadLength, 2u);

    // A reader's own capacity is honoured, never one above the record's room.
    NUDPPacket small = NUDPPacket::make(NUDP_Data);
    std::vector<uint8_t> data = nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 100, 1);
    EXPECT_EQ(small.read(data.data(), data.size(), 99).m_code, kNUDPResultPayloadTooLarge);
    std::vector<uint8_t> huge = nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 1513, 1);
    EXPECT_EQ(small.read(huge.data(), huge.size(), 1 << 20).m_code, kNUDPResultPayloadTooLarge);
}

// The receive path reads a datagram's header alone and leaves the payload
// where it is: the same answer and fields as a whole read, the payload found
// right after the header, and the record's own payload bytes untouched.
TEST(NUDPPacket, AHeaderReadLeavesThePayloadInTheDatagram)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t header;
    };
    const Case cases[] = {
        { "data", nudpWithPayload(nudpBytes({ 3, 0x12, 0x34, 0x56, 0x78, 9 }), 1366, 0x5a), 6 },
        { "keep-alive", nudpBytes({ 3, 0, 0, 0, 1, 0 }), 6 },
        { "data 1500", nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 1500, 7), 6 },
        { "data 1501", nudpWithPayload(nudpBytes({ 3, 0, 1, 0, 1, 0 }), 1501, 7), 6 },
        { "data 5", nudpBytes({ 3, 0, 1, 0, 1 }), 6 },
        { "message first", nudpWithPayload(nudpBytes({ 6, 0, 7, 0, 8, 0x01, 0x02 }), 100, 0x33), 7 },
        { "message whole", nudpWithPayload(nudpBytes({ 9, 0, 7, 0, 8, 0x01, 0x02 }), 1, 0x44), 7 },
        { "ack", nudpWithPayload(nudpBytes({ 4 }), 20, 0x10), 17 },
        { "shift", nudpBytes({ 10, 1, 2, 3, 4 }), 0 },
        { "request", NOracle::fromHex("004e5544503130320001020000100000"), 0 },
        { "type 11", nudpBytes({ 11, 0, 0, 0 }), 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NUDPPacket whole = NUDPPacket::make(NUDP_Disconnect);
        NResult wholeResult = whole.read(c.bytes.data(), c.bytes.size(), NUDPPacket::kReadCapacity);
        NUDPPacket header = NUDPPacket::make(NUDP_Disconnect);
        std::memset(header.payload, 0xee, sizeof header.payload);
        const uint8_t* payloadAt = reinterpret_cast<const uint8_t*>(&header);
        NResult headerResult = header.readHeader(c.bytes.data(), c.bytes.size(), NUDPPacket::kReadCapacity, &payloadAt);
        ASSERT_EQ(headerResult.m_code, wholeResult.m_code);
        EXPECT_EQ(header.payload[0], 0xee);
        EXPECT_EQ(header.payload[NUDPPacket::kPayloadCapacity - 1], 0xee);
        if (headerResult.failed()) {
            EXPECT_EQ(payloadAt, nullptr);
            EXPECT_EQ(header.type, NUDP_Disconnect);
            continue;
        }
        EXPECT_EQ(std::memcmp(&header, &whole, offsetof(NUDPPacket, payload)), 0);
        if (!c.header) {
            EXPECT_EQ(payloadAt, nullptr);
            EXPECT_EQ(header.payloadLength, 0u);
            continue;
        }
        ASSERT_EQ(payloadAt, c.bytes.data() + c.header);
        ASSERT_EQ(header.payloadLength, c.bytes.size() - c.header);
        EXPECT_EQ(std::memcmp(payloadAt, whole.payload, header.payloadLength), 0);
    }
}

TEST(NUDPPacket, UnknownTypesAreLogged)
{
    NLogCapture capture;
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    std::vector<uint8_t> bytes = nudpBytes({ 12, 1, 2, 3, 4 });
    EXPECT_EQ(packet.read(bytes.data(), bytes.size(), NUDPPacket::kReadCapacity).m_code, -1);

    NUDPPacket unknown = NUDPPacket::make(NUDP_Data);
    unknown.type = 42;
    uint8_t out[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    EXPECT_EQ(unknown.write(out, &length).m_code, -1);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 42);
    EXPECT_TRUE(capture.contains("unknown packet type 12 len 4"));
    EXPECT_TRUE(capture.contains("unknown packet type 42"));
}

TEST(NUDPPacket, WriterRefusesAPayloadBeyondTheRecord)
{
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    packet.payloadLength = NUDPPacket::kPayloadCapacity + 1;
    uint8_t out[NUDPPacket::kWriteBufferSize];
    uint64_t length = 99;
    EXPECT_EQ(packet.write(out, &length).m_code, kNResultOverflow);
    EXPECT_EQ(length, 0u);
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.payloadLength = 5000;
    EXPECT_EQ(ack.write(out, &length).m_code, kNResultOverflow);
}

// Laid out in place (the sender's way to avoid copying payloads), data
// packets and message fragments are byte for byte what write() gives, empty
// or full; other types and oversized payloads are not laid out.
TEST(NUDPPacket, InPlaceLayoutIsTheWrittenOne)
{
    struct Case {
        NUDPPacketType type;
        uint32_t payloadLength;
    };
    const Case cases[] = {
        { NUDP_Data, 0 },
        { NUDP_Data, 1366 },
        { NUDP_Data, NUDPPacket::kPayloadCapacity },
        { NUDP_MessageFirst, 1365 },
        { NUDP_MessageMiddle, 700 },
        { NUDP_MessageLast, 1 },
        { NUDP_MessageWhole, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + "/" + std::to_string(c.payloadLength));
        NUDPPacket packet = NUDPPacket::make(c.type);
        packet.sequence = 0xBEEF;
        packet.transmission = 0x1234;
        packet.channel = 0xA5;
        packet.tag = 0x7E57;
        for (uint32_t i = 0; i < c.payloadLength; ++i)
            packet.payload[i] = uint8_t(i * 7 + 3);
        packet.payloadLength = c.payloadLength;
        std::vector<uint8_t> expected = nudpWritten(packet);
        uint64_t length = 0;
        const uint8_t* bytes = packet.layOutInPlace(&length);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), expected);
    }
    uint64_t length = 99;
    for (NUDPPacketType type : { NUDP_Ack, NUDP_ConnectRequest, NUDP_Disconnect, NUDP_ShiftSeqNum }) {
        NUDPPacket other = NUDPPacket::make(type);
        EXPECT_EQ(other.layOutInPlace(&length), nullptr);
        EXPECT_EQ(length, 0u);
    }
    NUDPPacket oversized = NUDPPacket::make(NUDP_Data);
    oversized.payloadLength = NUDPPacket::kPayloadCapacity + 1;
    EXPECT_EQ(oversized.layOutInPlace(&length), nullptr);
}

namespace {

bool nudpIsFreshRecord(const NUDPPacket& record)
{
    return record.type == NUDP_Data && record.payloadLength == 0 && record.sequence == 0 && record.transmission == 0
        && record.acked == 0 && record.inFlight == 0 && record.lossCount == 0 && record.lastSendTime == -1.0
        && record.consumed == 0;
}

} // namespace

// Records come in blocks that grow with what was made so far, each record
// as make() leaves it, and no two blocks share bytes. The largest blocks of
// an owner that goes away are kept (up to a limit) and handed to the next
// owner first, their records made fresh again.
TEST(NUDPPacket, RecordBlocksGrowAndAreKeptForTheNextOwner)
{
    NUDPRecordBlocks::releaseKeptBlocks();
    std::vector<NUDPPacket*> largest;
    {
        NUDPRecordBlocks blocks;
        const uint64_t expectedSizes[] = { 16, 16, 32, 64, 128, 128 };
        std::vector<std::pair<const uint8_t*, const uint8_t*>> spans;
        uint64_t total = 0;
        for (uint64_t expected : expectedSizes) {
            uint64_t count = 0;
            NUDPPacket* block = blocks.addBlock(&count);
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(count, expected);
            total += count;
            for (uint64_t i = 0; i < count; ++i)
                ASSERT_TRUE(nudpIsFreshRecord(block[i])) << expected << " " << i;
            // Used as a sender uses them, end to end.
            for (uint64_t i = 0; i < count; ++i) {
                block[i].sequence = uint16_t(i + 1);
                block[i].payloadLength = 1366;
                block[i].acked = 1;
                block[i].lastSendTime = 2.5;
                std::memset(block[i].payload, 0xA5, NUDPPacket::kPayloadCapacity);
            }
            spans.emplace_back(reinterpret_cast<const uint8_t*>(block), reinterpret_cast<const uint8_t*>(block + count));
            if (count == NUDPRecordBlocks::kLargestBlock)
                largest.push_back(block);
        }
        EXPECT_EQ(blocks.recordCount(), total);
        EXPECT_EQ(blocks.blockCount(), std::size(expectedSizes));
        for (size_t i = 0; i < spans.size(); ++i) {
            for (size_t j = i + 1; j < spans.size(); ++j)
                EXPECT_TRUE(spans[i].second <= spans[j].first || spans[j].second <= spans[i].first) << i << " " << j;
        }
        EXPECT_EQ(NUDPRecordBlocks::keptBlockCount(), 0u);
    }
    ASSERT_EQ(NUDPRecordBlocks::keptBlockCount(), 2u) << "the two largest blocks";

    {
        NUDPRecordBlocks next;
        uint64_t count = 0;
        NUDPPacket* block = next.addBlock(&count);
        EXPECT_EQ(count, NUDPRecordBlocks::kLargestBlock) << "a kept block comes first";
        EXPECT_NE(std::find(largest.begin(), largest.end(), block), largest.end());
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_TRUE(nudpIsFreshRecord(block[i])) << i;
        EXPECT_EQ(NUDPRecordBlocks::keptBlockCount(), 1u);
    }
    EXPECT_EQ(NUDPRecordBlocks::keptBlockCount(), 2u);

    // However many owners go away, the process keeps a bounded number.
    {
        std::vector<std::unique_ptr<NUDPRecordBlocks>> owners;
        for (int o = 0; o < 4; ++o) {
            owners.push_back(std::make_unique<NUDPRecordBlocks>());
            for (int b = 0; b < 10; ++b) {
                uint64_t count = 0;
                ASSERT_NE(owners.back()->addBlock(&count), nullptr);
            }
        }
    }
    EXPECT_EQ(NUDPRecordBlocks::keptBlockCount(), NUDPRecordBlocks::kKeptBlocks);
    NUDPRecordBlocks::releaseKeptBlocks();
    EXPECT_EQ(NUDPRecordBlocks::keptBlockCount(), 0u);
}

TEST(NUDPPacket, SerialComparison)
{
    struct Case {
        uint16_t a, b;
        int sign;
    };
    const Case cases[] = {
        { 1, 65535, 1 },
        { 65535, 1, -1 },
        { 0x7FFF, 0, -1 },
        { 0, 0x7FFF, 1 },
        { 0x7FFE, 0, 1 },
        { 0, 0x7FFE, -1 },
        { 0x8000, 0, -1 },
        { 5, 5, 0 },
        { 0, 65535, 1 },
        { 100, 99, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        int32_t result = NUDPSerialCompare(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(NUDPSerialAfter(c.a, c.b), c.sign > 0);
        EXPECT_EQ(NUDPSerialBefore(c.a, c.b), c.sign < 0);
    }
}

TEST(NUDPPacket, AckTimesAreWholeMilliseconds)
{
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.setAckGeneratedTime(1.2349);
    ack.setAckSentTime(4294967.2965); // wraps past 32 bits of milliseconds
    EXPECT_EQ(ack.generated, 1234u);
    EXPECT_DOUBLE_EQ(ack.ackGeneratedTime(), 1.234);
    EXPECT_EQ(ack.sent, 0u);
    ack.setAckSentTime(0.0019);
    EXPECT_EQ(ack.sent, 1u);
}

// Encrypted sizes, the plain layout of everything but payloads, and the way
// back.
TEST(NUDPPacket, EncryptedPayloads)
{
    NSmartPtr<NAESCryptorCBC> cryptor = nudpMakeCryptor();
    struct Case {
        NUDPPacketType type;
        uint32_t plain;
        uint64_t cipher;
    };
    const Case cases[] = {
        { NUDP_Data, 13, 16 },
        { NUDP_Data, 14, 32 },
        { NUDP_Data, 1357, 1360 },
        { NUDP_MessageWhole, 0, 16 },
        { NUDP_MessageFirst, 1360, 1376 },
        { NUDP_MessageLast, 29, 32 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.plain));
        NUDPPacket packet = NUDPPacket::make(c.type);
        packet.sequence = 77;
        packet.transmission = 78;
        packet.tag = 79;
        packet.channel = 4;
        for (uint32_t i = 0; i < c.plain; ++i)
            packet.payload[i] = uint8_t(i * 7 + 1);
        packet.payloadLength = c.plain;
        uint8_t out[NUDPPacket::kWriteBufferSize];
        uint64_t length = 0;
        ASSERT_EQ(packet.writeEncrypted(out, &length, cryptor).m_code, 0);
        uint64_t header = c.type == NUDP_Data ? 6 : 7;
        EXPECT_EQ(length, header + c.cipher);
        EXPECT_EQ(std::memcmp(out, nudpWritten(packet).data(), header), 0) << "headers stay in the clear";

        NUDPPacket back = nudpParsed(std::vector<uint8_t>(out, out + length));
        EXPECT_EQ(back.payloadLength, c.cipher);
        ASSERT_EQ(back.decryptPayload(cryptor).m_code, 0);
        ASSERT_EQ(back.payloadLength, c.plain);
        EXPECT_EQ(std::memcmp(back.payload, packet.payload, c.plain), 0);
    }

    // A keep-alive and every other type go out plainly.
    NUDPPacket keepAlive = NUDPPacket::make(NUDP_Data);
    uint8_t out[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    ASSERT_EQ(keepAlive.writeEncrypted(out, &length, cryptor).m_code, 0);
    EXPECT_EQ(NOracle::hex(out, length), "030000000000");
    NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
    shift.sequence = 0x0102;
    shift.transmission = 0x0304;
    ASSERT_EQ(shift.writeEncrypted(out, &length, cryptor).m_code, 0);
    EXPECT_EQ(NOracle::hex(out, length), "0a01020304");
}

TEST(NUDPPacket, DecryptionRefusesBadSizes)
{
    NSmartPtr<NAESCryptorCBC> cryptor = nudpMakeCryptor();
    NLogCapture capture;
    struct Case {
        NUDPPacketType type;
        uint32_t length;
    };
    // 20 is no whole number of blocks; an empty payload has no length to
    // read at all.
    const Case cases[] = { { NUDP_Data, 20 }, { NUDP_Data, 0 }, { NUDP_MessageMiddle, 20 }, { NUDP_MessageWhole, 0 } };
    for (const Case& c : cases) {
        NUDPPacket packet = NUDPPacket::make(c.type);
        packet.payloadLength = c.length;
        EXPECT_EQ(packet.decryptPayload(cryptor).m_code, -1);
        EXPECT_EQ(packet.payloadLength, c.length);
    }
    EXPECT_TRUE(capture.contains("wrong data packet size 20 for decrypt, failing"));
    EXPECT_TRUE(capture.contains("wrong data packet size 0 for decrypt, failing"));
    EXPECT_TRUE(capture.contains("wrong msg packet size for decrypt, failing"));

    // A block whose inner length claims more than it carries.
    uint8_t block[16] = { 0, 14 };
    ASSERT_EQ(cryptor->reset(NUDPPacket::kFixedIV).m_code, 0);
    ASSERT_EQ(cryptor->encrypt(block, 16, nullptr).m_code, 0);
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    std::memcpy(packet.payload, block, 16);
    packet.payloadLength = 16;
    EXPECT_EQ(packet.decryptPayload(cryptor).m_code, -1);

    // Other types are left alone.
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.payloadLength = 3;
    EXPECT_EQ(ack.decryptPayload(cryptor).m_code, 0);
    EXPECT_EQ(ack.payloadLength, 3u);
}

namespace {

// An encoder and decoder of the packet format written apart from the C++
// one, in Python, with AES from python3-cryptography: the test's oracle.
const char kNUDPPythonCodec[] = R"PY(
import struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
KEY = bytes(range(0, 256, 17))
IV = bytes.fromhex("9e71b5d2a4c86f3b17e29a5dc3f4860b")

def decrypt(c):
    d = Cipher(algorithms.AES(KEY), modes.CBC(IV)).decryptor()
    p = d.update(c) + d.finalize()
    n = struct.unpack(">H", p[:2])[0]
    return p[3:3 + n]

def encrypt(p, r):
    block = struct.pack(">H", len(p)) + bytes([r]) + p
    block += bytes((-len(block)) % 16)
    e = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    return e.update(block) + e.finalize()

def describe(b, enc):
    t = b[0]
    if t in (0, 1):
        counter, window = struct.unpack(">HxI", b[9:16])
        return "conn %d %s %d %d" % (t, b[1:9].hex(), counter, window)
    if t in (2, 5):
        return "conn %d %s %d" % (t, b[1:9].hex(), len(b))
    if t == 3:
        seq, tx, ch = struct.unpack(">HHB", b[1:6])
        p = b[6:]
        if enc and p:
            p = decrypt(p)
        return "data %d %d %d %s" % (seq, tx, ch, p.hex())
    if t == 4:
        cum, echo, gen, sent, win = struct.unpack(">HHIII", b[1:17])
        runs = [struct.unpack(">HH", b[i:i + 4]) for i in range(17, len(b), 4)]
        return "ack %d %d %d %d %d %s" % (cum, echo, gen, sent, win, runs)
    if 6 <= t <= 9:
        seq, tx, tag = struct.unpack(">HHH", b[1:7])
        p = b[7:]
        if enc:
            p = decrypt(p)
        return "msg %d %d %d %d %s" % (t, seq, tx, tag, p.hex())
    if t == 10:
        target, tx = struct.unpack(">HH", b[1:5])
        return "shift %d %d" % (target, tx)
    return "?"

mode = MODE
if mode == "decode":
    for line in sys.stdin.read().split():
        enc, hexed = line.split(":")
        print(describe(bytes.fromhex(hexed), enc == "1"))
else:
    magic = b"NUDP102\0"
    out = [
        (0, bytes([0]) + magic + struct.pack(">HBI", 513, 0, 0x100000)),
        (0, bytes([1]) + magic + struct.pack(">HBI", 0, 0, 0x100000)),
        (0, bytes([2]) + magic + bytes(3)),
        (0, bytes([5]) + magic + bytes(3)),
        (0, struct.pack(">BHHB", 3, 65535, 1, 9) + b"plain data"),
        (1, struct.pack(">BHHB", 3, 2, 3, 255) + encrypt(bytes(range(200)), 0xA5)),
        (0, struct.pack(">BHHIII", 4, 7, 8, 1000, 1010, 4096) + struct.pack(">HHHH", 9, 10, 12, 12)),
        (1, struct.pack(">BHHH", 6, 20, 21, 0xBEEF) + encrypt(b"first", 1)),
        (1, struct.pack(">BHHH", 8, 21, 22, 0xBEEF) + encrypt(b"", 2)),
        (0, struct.pack(">BHHH", 9, 22, 23, 1) + b"whole"),
        (0, struct.pack(">BHH", 10, 300, 301)),
    ]
    for enc, b in out:
        print("%d:%s" % (enc, b.hex()))
)PY";

std::string nudpDescribe(const NUDPPacket& p)
{
    std::ostringstream text;
    std::string payload = NOracle::hex(p.payload, p.payloadLength);
    switch (p.type) {
    case NUDP_ConnectRequest:
    case NUDP_ConnectAccepted:
        text << "conn " << int(p.type) << " " << NOracle::hex(reinterpret_cast<const uint8_t*>(kNUDPMagic), 8) << " "
             << (p.type == NUDP_ConnectRequest ? p.counter : 0) << " " << p.window;
        break;
    case NUDP_ConnectRefused:
    case NUDP_Disconnect:
        text << "conn " << int(p.type) << " " << NOracle::hex(reinterpret_cast<const uint8_t*>(kNUDPMagic), 8)
             << " 12";
        break;
    case NUDP_Data:
        text << "data " << p.sequence << " " << p.transmission << " " << int(p.channel) << " " << payload;
        break;
    case NUDP_Ack: {
        text << "ack " << p.sequence << " " << p.transmission << " " << p.generated << " " << p.sent << " "
             << p.freeWindow << " [";
        for (uint32_t i = 0; i + 4 <= p.payloadLength; i += 4) {
            text << (i ? ", " : "") << "(" << ((p.payload[i] << 8) | p.payload[i + 1]) << ", "
                 << ((p.payload[i + 2] << 8) | p.payload[i + 3]) << ")";
        }
        text << "]";
        break;
    }
    case NUDP_ShiftSeqNum:
        text << "shift " << p.sequence << " " << p.transmission;
        break;
    default:
        text << "msg " << int(p.type) << " " << p.sequence << " " << p.transmission << " " << p.tag << " " << payload;
        break;
    }
    return text.str();
}

} // namespace

// What we write, the Python codec reads (decrypting with its own AES) into
// the fields we put in.
TEST(NUDPPacket, PythonDecodesWhatWeWrite)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    NSmartPtr<NAESCryptorCBC> cryptor;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i * 17);
    ASSERT_EQ(NAESCryptorCBC::create(key, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);

    std::vector<NUDPPacket> packets;
    NUDPPacket request = NUDPPacket::make(NUDP_ConnectRequest);
    request.counter = 6;
    request.window = 0x0FFFF0;
    packets.push_back(request);
    packets.push_back(NUDPPacket::make(NUDP_Disconnect));
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.sequence = 65535;
    ack.transmission = 3;
    ack.setAckGeneratedTime(12.5);
    ack.setAckSentTime(12.75);
    ack.freeWindow = 0x100000;
    const uint8_t runs[] = { 0, 2, 0, 3, 0, 9, 0, 9 };
    std::memcpy(ack.payload, runs, sizeof runs);
    ack.payloadLength = sizeof runs;
    packets.push_back(ack);
    for (uint32_t size : { 0u, 1u, 13u, 14u, 1357u, 1366u }) {
        NUDPPacket data = NUDPPacket::make(NUDP_Data);
        data.sequence = uint16_t(size + 1);
        data.transmission = uint16_t(size + 2);
        data.channel = uint8_t(size);
        for (uint32_t i = 0; i < size; ++i)
            data.payload[i] = uint8_t(i ^ size);
        data.payloadLength = size;
        packets.push_back(data);
    }
    for (NUDPPacketType type : { NUDP_MessageFirst, NUDP_MessageMiddle, NUDP_MessageLast, NUDP_MessageWhole }) {
        NUDPPacket message = NUDPPacket::make(type);
        message.sequence = 40000;
        message.transmission = 1;
        message.tag = 0xFFFF;
        message.payloadLength = type == NUDP_MessageWhole ? 0 : 1360;
        std::memset(message.payload, type, message.payloadLength);
        packets.push_back(message);
    }
    NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
    shift.sequence = 9;
    shift.transmission = 10;
    packets.push_back(shift);

    std::string input;
    std::string expected;
    for (int encrypted = 0; encrypted < 2; ++encrypted) {
        for (const NUDPPacket& packet : packets) {
            uint8_t out[NUDPPacket::kWriteBufferSize];
            uint64_t length = 0;
            NResult result = encrypted ? packet.writeEncrypted(out, &length, cryptor) : packet.write(out, &length);
            ASSERT_EQ(result.m_code, 0);
            input += std::to_string(encrypted) + ":" + NOracle::hex(out, length) + "\n";
            expected += nudpDescribe(packet) + "\n";
        }
    }
    std::string output;
    ASSERT_TRUE(NOracle::python(std::string("MODE = 'decode'\n") + kNUDPPythonCodec,
        std::vector<uint8_t>(input.begin(), input.end()), output))
        << output;
    EXPECT_EQ(output, expected);
}

// What the Python codec writes (its own encryption with its own random
// bytes included), we read into the fields it describes.
TEST(NUDPPacket, WeReadWhatPythonWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    std::string packets;
    ASSERT_TRUE(NOracle::python(std::string("MODE = 'encode'\n") + kNUDPPythonCodec, {}, packets)) << packets;
    std::string decoded;
    ASSERT_TRUE(NOracle::python(std::string("MODE = 'decode'\n") + kNUDPPythonCodec,
        std::vector<uint8_t>(packets.begin(), packets.end()), decoded))
        << decoded;

    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i * 17);
    NSmartPtr<NAESCryptorCBC> cryptor;
    ASSERT_EQ(NAESCryptorCBC::create(key, 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);
    std::istringstream lines(packets);
    std::string line;
    std::string ours;
    int count = 0;
    while (lines >> line) {
        SCOPED_TRACE(line);
        bool encrypted = line[0] == '1';
        std::vector<uint8_t> bytes = NOracle::fromHex(line.substr(2));
        NUDPPacket packet = nudpParsed(bytes);
        if (encrypted) {
            EXPECT_EQ(packet.decryptPayload(cryptor).m_code, 0);
        }
        ours += nudpDescribe(packet) + "\n";
        ++count;
    }
    EXPECT_EQ(count, 11);
    EXPECT_EQ(ours, decoded);
}
