#include "ZuShared/media/NBitStreamReader.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(NBitStreamReader, ReadsFieldsAcrossBytes)
{
    const uint8_t data[] = { 0xA5, 0x0F };
    NBitStreamReader reader;
    reader.init(data, 2);
    uint8_t a = 0, c = 0;
    uint16_t b = 0;
    EXPECT_EQ(reader.readBits8(4, &a).m_code, 0);
    EXPECT_EQ(a, 0xA);
    EXPECT_EQ(reader.readBits16(8, &b).m_code, 0);
    EXPECT_EQ(b, 0x50);
    EXPECT_EQ(reader.readBits8(4, &c).m_code, 0);
    EXPECT_EQ(c, 0xF);
    EXPECT_EQ(reader.bytePosition(), 2);
    uint8_t more = 0x55;
    EXPECT_EQ(reader.readBits8(1, &more).m_code, kNResultInsufficientData);
    EXPECT_EQ(more, 0);
}

TEST(NBitStreamReader, EndOfDataLeavesThePositionAlone)
{
    const uint8_t data[] = { 0x12, 0x34, 0xF8 };
    struct Case {
        const char* name;
        int skip;      // bits consumed first
        int n;         // the read
        int code;
        uint32_t value;
    };
    const Case cases[] = {
        { "5 of the last 5 bits", 19, 5, 0, 0x18 },
        { "3 of the last 5 bits", 19, 3, 0, 0x6 },
        { "6 when 5 remain", 19, 6, kNResultInsufficientData, 0 },
        { "all 24 bits", 0, 24, 0, 0x1234F8 },
        { "25 bits of 24", 0, 25, kNResultInsufficientData, 0 },
        { "zero bits", 3, 0, kNResultFail, 0 },
        { "negative bits", 3, -1, kNResultFail, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NBitStreamReader reader;
        reader.init(data, 3);
        ASSERT_EQ(reader.skipBits(c.skip).m_code, 0);
        int32_t position = reader.bytePosition(), bitsLeft = reader.bitsLeftInByte();
        uint32_t value = 0xDEAD;
        EXPECT_EQ(reader.readBits32(c.n, &value).m_code, c.code);
        EXPECT_EQ(value, c.value);
        if (c.code != 0) {
            EXPECT_EQ(reader.bytePosition(), position);
            EXPECT_EQ(reader.bitsLeftInByte(), bitsLeft);
        }
    }
}

TEST(NBitStreamReader, RefusesFieldsWiderThanTheResult)
{
    const uint8_t data[] = { 0xFF, 0xFF, 0xFF };
    NBitStreamReader reader;
    reader.init(data, 3);
    uint8_t small = 1;
    EXPECT_EQ(reader.readBits8(9, &small).m_code, kNResultInvalidArguments);
    EXPECT_EQ(small, 0);
    uint16_t medium = 1;
    EXPECT_EQ(reader.readBits16(17, &medium).m_code, kNResultInvalidArguments);
    EXPECT_EQ(reader.bytePosition(), 0);
    EXPECT_EQ(reader.bitsLeftInByte(), 8);
}

TEST(NBitStreamReader, PeeksWithoutMoving)
{
    const uint8_t data[] = { 0xC3 };
    NBitStreamReader reader;
    reader.init(data, 1);
    uint8_t value = 0;
    EXPECT_EQ(reader.peekBits8(2, &value).m_code, 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(reader.peekBits8(8, &value).m_code, 0);
    EXPECT_EQ(value, 0xC3);
    EXPECT_EQ(reader.peekBits8(9, &value).m_code, kNResultInvalidArguments);
    EXPECT_EQ(reader.bitsLeftInByte(), 8);
    uint8_t bytes[2] = {};
    EXPECT_EQ(reader.readBytes(bytes, 2).m_code, kNResultInsufficientData);
    EXPECT_EQ(bytes[0], 0xC3);
}

TEST(NBitStreamReader, AlignedAccessUsesTheBytePositionOnly)
{
    const uint8_t data[] = { 0x10, 0x20, 0x30, 0x40, 0x50 };
    NBitStreamReader reader;
    reader.init(data, 5);
    uint8_t bits = 0;
    ASSERT_EQ(reader.readBits8(3, &bits).m_code, 0);
    // The partly read byte is read whole; the bit count is left alone.
    uint8_t byte = 0;
    EXPECT_EQ(reader.readAlignedByte(&byte).m_code, 0);
    EXPECT_EQ(byte, 0x10);
    EXPECT_EQ(reader.bitsLeftInByte(), 5);
    uint8_t two[2] = {};
    EXPECT_EQ(reader.peekAlignedBytes(two, 2).m_code, 0);
    EXPECT_EQ(two[0], 0x20);
    EXPECT_EQ(reader.bytePosition(), 1);
    EXPECT_EQ(reader.readAlignedBytes(two, 2).m_code, 0);
    EXPECT_EQ(two[1], 0x30);
    EXPECT_EQ(reader.currentPointer(), data + 3);
    EXPECT_EQ(reader.remainingBytes(), 2);
    EXPECT_EQ(reader.readAlignedBytes(two, 3).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.skipBytes(3).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.bytePosition(), 3);
    EXPECT_EQ(reader.skipBytes(2).m_code, 0);
    EXPECT_EQ(reader.readAlignedByte(&byte).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.skipBytes(-1).m_code, kNResultInvalidArguments);
    EXPECT_EQ(reader.data(), data);
}

TEST(NBitStreamReader, SkipsBitsAcrossBytes)
{
    const uint8_t data[] = { 0x00, 0x00, 0x01 };
    NBitStreamReader reader;
    reader.init(data, 3);
    EXPECT_EQ(reader.skipBits(3).m_code, 0);
    EXPECT_EQ(reader.skipBits(13).m_code, 0);
    EXPECT_EQ(reader.bytePosition(), 2);
    EXPECT_EQ(reader.bitsLeftInByte(), 8);
    EXPECT_EQ(reader.skipBits(9).m_code, kNResultInsufficientData);
    EXPECT_EQ(reader.skipBits(7).m_code, 0);
    uint8_t last = 0;
    EXPECT_EQ(reader.readBits8(1, &last).m_code, 0);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(reader.remainingBits(), 0);
    EXPECT_EQ(reader.skipBits(0).m_code, 0);
    EXPECT_EQ(reader.skipBits(1).m_code, kNResultInsufficientData);
}

TEST(NBitStreamReader, EmptyAndNegativeSizesReadNothing)
{
    NBitStreamReader reader;
    reader.init(nullptr, -4);
    EXPECT_EQ(reader.remainingBytes(), 0);
    uint64_t value = 7;
    EXPECT_EQ(reader.readBits64(1, &value).m_code, kNResultInsufficientData);
    EXPECT_EQ(value, 0u);
}

} // namespace
