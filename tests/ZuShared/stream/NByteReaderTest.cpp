#include "ZuShared/stream/NByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/stream/NVarint.h"

namespace {

std::vector<uint8_t> bytesFromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

NByteReader readerOver(const std::vector<uint8_t>& bytes)
{
    NByteReader reader;
    reader.m_data = bytes.data();
    reader.m_length = bytes.size();
    return reader;
}

struct VarintCase {
    int64_t value;
    const char* hex;
};

// The wire examples of the varint format, both ways.
const VarintCase kVarintTable[] = {
    { 0, "00" },
    { -1, "01" },
    { 1, "02" },
    { 63, "7E" },
    { -64, "7F" },
    { 64, "80 01" },
    { 300, "D8 04" },
    { -300, "D7 04" },
    { 2147483647, "FE FF FF FF 0F" },
    { INT64_MAX, "FE FF FF FF FF FF FF FF FF 01" },
    { INT64_MIN, "FF FF FF FF FF FF FF FF FF 01" },
};

TEST(NVarint, EncodesTheWireExamples)
{
    for (const VarintCase& c : kVarintTable) {
        SCOPED_TRACE(c.hex);
        uint8_t out[kNVarintMaxLength] = {};
        size_t length = NVarintEncode(c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + length), bytesFromHex(c.hex));
        EXPECT_EQ(NVarintEncodedLength(c.value), length);
    }
}

TEST(NByteReader, DecodesTheWireExamples)
{
    for (const VarintCase& c : kVarintTable) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = bytesFromHex(c.hex);
        NByteReader reader = readerOver(bytes);
        int64_t value = 12345;
        ASSERT_EQ(reader.readVarint(&value).m_code, 0);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(reader.m_position, bytes.size());
        EXPECT_EQ(NByteReader::varintLength(bytes.data(), bytes.size()), int64_t(bytes.size()));
    }
}

TEST(NByteReader, RoundTripsValuesAroundEveryGroupBoundary)
{
    std::vector<int64_t> values;
    for (int bits = 0; bits < 64; ++bits) {
        int64_t edge = int64_t(uint64_t(1) << bits);
        for (int64_t delta = -2; delta <= 2; ++delta) {
            values.push_back(int64_t(uint64_t(edge) + uint64_t(delta)));
            values.push_back(int64_t(uint64_t(0) - uint64_t(edge) + uint64_t(delta)));
        }
    }
    std::vector<uint8_t> stream;
    for (int64_t value : values) {
        uint8_t out[kNVarintMaxLength];
        size_t length = NVarintEncode(value, out);
        ASSERT_GE(length, 1u);
        ASSERT_LE(length, kNVarintMaxLength);
        stream.insert(stream.end(), out, out + length);
    }
    NByteReader reader = readerOver(stream);
    for (int64_t value : values) {
        int64_t decoded = 0;
        ASSERT_EQ(reader.readVarint(&decoded).m_code, 0);
        EXPECT_EQ(decoded, value);
    }
    EXPECT_EQ(reader.m_position, stream.size());
    EXPECT_EQ(reader.readVarint(nullptr).m_code, kNResultInsufficientData);
}

TEST(NByteReader, TruncatedVarintKeepsThePosition)
{
    std::vector<uint8_t> bytes = { 0x80 };
    NByteReader reader = readerOver(bytes);
    int64_t value = 7;
    EXPECT_EQ(reader.readVarint(&value).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.m_position, 0u);
    EXPECT_EQ(value, 7);

    // The rest arrives: the same reader over the longer bytes succeeds.
    bytes.push_back(0x01);
    reader.m_data = bytes.data();
    reader.m_length = bytes.size();
    ASSERT_EQ(reader.readVarint(&value).m_code, 0);
    EXPECT_EQ(value, 64);
    EXPECT_EQ(reader.m_position, 2u);

    // Nine continuation bytes may still be completed by a tenth.
    std::vector<uint8_t> nine(9, 0xFF);
    NByteReader partial = readerOver(nine);
    EXPECT_EQ(partial.readVarint(&value).m_code, kNResultInsufficientData);
    EXPECT_EQ(partial.m_position, 0u);
}

TEST(NByteReader, RefusesVarintsBeyondTenBytesOrSixtyFourBits)
{
    struct Case {
        const char* hex;
    };
    const Case cases[] = {
        // Ten bytes with bit 7 set, then a terminal byte: eleven bytes.
        { "80 80 80 80 80 80 80 80 80 80 00" },
        { "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF" },
        // Ten bytes whose last one carries bits above the 64th.
        { "FF FF FF FF FF FF FF FF FF 02" },
        { "80 80 80 80 80 80 80 80 80 7F" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = bytesFromHex(c.hex);
        NByteReader reader = readerOver(bytes);
        reader.m_position = 0;
        int64_t value = 5;
        EXPECT_EQ(reader.readVarint(&value).m_code, kNResultFail);
        EXPECT_EQ(reader.m_position, 0u);
        EXPECT_EQ(value, 5);
    }
}

TEST(NByteReader, SkipsWithoutAnOutLocation)
{
    std::vector<uint8_t> bytes = bytesFromHex("D8 04 02");
    NByteReader reader = readerOver(bytes);
    ASSERT_EQ(reader.readVarint(nullptr).m_code, 0);
    EXPECT_EQ(reader.m_position, 2u);
    int64_t value = 0;
    ASSERT_EQ(reader.readInt64(&value).m_code, 0);
    EXPECT_EQ(value, 1);
}

TEST(NByteReader, UnsignedReadersCheckTheRangeAfterMoving)
{
    struct Case {
        int64_t encoded;
        int32_t uint32Code;
        int32_t uint64Code;
    };
    const Case cases[] = {
        { 0, 0, 0 },
        { 4294967295LL, 0, 0 },
        { 4294967296LL, kNResultOverflow, 0 },
        { -1, kNResultOverflow, kNResultOverflow },
        { INT64_MIN, kNResultOverflow, kNResultOverflow },
        { INT64_MAX, kNResultOverflow, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        uint8_t out[kNVarintMaxLength];
        size_t length = NVarintEncode(c.encoded, out);
        std::vector<uint8_t> bytes(out, out + length);

        NByteReader reader32 = readerOver(bytes);
        uint32_t value32 = 99;
        EXPECT_EQ(reader32.readUInt32(&value32).m_code, c.uint32Code);
        EXPECT_EQ(reader32.m_position, length);
        EXPECT_EQ(value32, c.uint32Code == 0 ? uint32_t(c.encoded) : 99u);

        NByteReader reader64 = readerOver(bytes);
        uint64_t value64 = 99;
        EXPECT_EQ(reader64.readUInt64(&value64).m_code, c.uint64Code);
        EXPECT_EQ(reader64.m_position, length);
        EXPECT_EQ(value64, c.uint64Code == 0 ? uint64_t(c.encoded) : 99u);
    }
}

TEST(NByteReader, VarintLength)
{
    struct Case {
        const char* hex;
        int64_t length;
    };
    const Case cases[] = {
        { "80 80 01", 3 },
        { "80 80", -1 },
        { "", -1 },
        { "05 80", 1 },
        { "80 80 80 80 80 80 80 80 80 01 00", 10 },
        { "80 80 80 80 80 80 80 80 80 80 01", -2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = bytesFromHex(c.hex);
        EXPECT_EQ(NByteReader::varintLength(bytes.data(), bytes.size()), c.length);
    }
}

TEST(NByteReader, EmptyOrExhaustedRangeIsInsufficient)
{
    NByteReader empty;
    EXPECT_EQ(empty.readVarint(nullptr).m_code, kNResultInsufficientData);
    std::vector<uint8_t> bytes = { 0x02 };
    NByteReader reader = readerOver(bytes);
    reader.m_position = 5; // a caller's position past the end
    EXPECT_EQ(reader.readVarint(nullptr).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.m_position, 5u);
}

} // namespace
