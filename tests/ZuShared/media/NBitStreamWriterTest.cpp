#include "ZuShared/media/NBitStreamWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ZuShared/media/NBitStreamReader.h"

namespace {

std::vector<uint8_t> writtenBytes(const NBitStreamWriter& writer)
{
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.byteCount());
}

TEST(NBitStreamWriter, PacksFieldsMostSignificantBitFirst)
{
    NSmartPtr<NBitStreamWriter> writer;
    NBitStreamWriter::create(writer);
    ASSERT_TRUE(writer);
    EXPECT_STREQ(writer->className(), "NBitStreamWriter");
    EXPECT_EQ(NCast<NBitStreamWriter>(static_cast<NObject*>(writer.get())), writer.get());

    // 101 then 11 1111: one byte 1011 1111 and one pending 1.
    EXPECT_EQ(writer->writeBits8(3, 5).m_code, 0);
    EXPECT_EQ(writer->writeBits8(6, 0x3F).m_code, 0);
    EXPECT_EQ(writtenBytes(*writer), std::vector<uint8_t>({ 0xBF }));
    EXPECT_EQ(writer->pendingBitCount(), 1);
    EXPECT_EQ(writer->pendingBits(), 1);
}

TEST(NBitStreamWriter, CutsTheValueToItsWidthFirst)
{
    struct Case {
        const char* name;
        int width;
        int n;
        uint64_t value;
        std::vector<uint8_t> bytes;  // after padding to a byte boundary
    };
    const Case cases[] = {
        // Four zero bits, then the eight bits of 0xFF.
        { "8-bit 12 of 0xFFF", 8, 12, 0xFFF, { 0x0F, 0xF0 } },
        { "16-bit 20 of 0x12345", 16, 20, 0x12345, { 0x02, 0x34, 0x50 } },
        { "32-bit 40", 32, 40, 0xAB'CDEF0123ull, { 0x00, 0xCD, 0xEF, 0x01, 0x23 } },
        { "64-bit 64", 64, 64, 0x0123456789ABCDEFull, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF } },
        { "zero bits", 8, 0, 0xFF, {} },
        { "negative bits", 32, -3, 0xFF, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NBitStreamWriter writer;
        NResult result {};
        switch (c.width) {
        case 8:
            result = writer.writeBits8(c.n, uint8_t(c.value));
            break;
        case 16:
            result = writer.writeBits16(c.n, uint16_t(c.value));
            break;
        case 32:
            result = writer.writeBits32(c.n, uint32_t(c.value));
            break;
        default:
            result = writer.writeBits64(c.n, c.value);
            break;
        }
        EXPECT_EQ(result.m_code, 0);
        EXPECT_EQ(writer.writeZeroBits((8 - writer.pendingBitCount()) % 8).m_code, 0);
        EXPECT_EQ(writtenBytes(writer), c.bytes);
    }
}

TEST(NBitStreamWriter, KeepsPartialBitsPendingAndAppendsWholeBytesDirectly)
{
    NBitStreamWriter writer;
    for (int i = 0; i < 37; ++i)
        (void)writer.writeBits8(1, uint8_t(i & 1));
    EXPECT_EQ(writer.byteCount(), 4u);
    EXPECT_EQ(writer.pendingBitCount(), 5);
    EXPECT_EQ(writer.pendingBits(), 0x0A);  // bits 32..36: 0 1 0 1 0

    // Appends ignore the pending bits: they stay pending behind the new bytes.
    const uint8_t tail[] = { 0xDE, 0xAD };
    EXPECT_EQ(writer.appendBytes(tail, 2).m_code, 0);
    EXPECT_EQ(writer.appendByte(0xBE).m_code, 0);
    EXPECT_EQ(writer.appendByteRepeated(0x11, 3).m_code, 0);
    EXPECT_EQ(writtenBytes(writer),
        std::vector<uint8_t>({ 0x55, 0x55, 0x55, 0x55, 0xDE, 0xAD, 0xBE, 0x11, 0x11, 0x11 }));
    EXPECT_EQ(writer.pendingBitCount(), 5);

    // writeBytes goes through the pending bits.
    NBitStreamWriter shifted;
    (void)shifted.writeBits8(4, 0xA);
    EXPECT_EQ(shifted.writeBytes(tail, 2).m_code, 0);
    (void)shifted.writeZeros(2);
    (void)shifted.writeOnes(2);
    EXPECT_EQ(writtenBytes(shifted), std::vector<uint8_t>({ 0xAD, 0xEA, 0xD3 }));
}

TEST(NBitStreamWriter, GrowsPastManyBytes)
{
    NBitStreamWriter writer;
    for (int i = 0; i < 10000; ++i)
        (void)writer.writeBits16(13, uint16_t(i));
    EXPECT_EQ(writer.byteCount(), 10000u * 13 / 8);
    NBitStreamReader reader;
    reader.init(writer.bytes(), int32_t(writer.byteCount()));
    for (int i = 0; i < 10000 - 1; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(reader.readBits16(13, &value).m_code, 0);
        ASSERT_EQ(value, uint16_t(i) & 0x1FFF);
    }
}

TEST(NBitStreamWriter, RoundTripsRandomFieldsThroughTheReader)
{
    std::mt19937_64 random(35);
    struct Field {
        int n;
        uint64_t value;
    };
    std::vector<Field> fields;
    NBitStreamWriter writer;
    for (int i = 0; i < 5000; ++i) {
        int n = int(random() % 64) + 1;
        uint64_t value = random() & (n == 64 ? ~0ull : ((1ull << n) - 1));
        fields.push_back({ n, value });
        ASSERT_EQ(writer.writeBits64(n, value).m_code, 0);
    }
    (void)writer.writeZeroBits((8 - writer.pendingBitCount()) % 8);
    NBitStreamReader reader;
    reader.init(writer.bytes(), int32_t(writer.byteCount()));
    for (const Field& field : fields) {
        uint64_t value = 0;
        ASSERT_EQ(reader.readBits64(field.n, &value).m_code, 0);
        ASSERT_EQ(value, field.value);
    }
    EXPECT_LT(reader.remainingBits(), 8);
}

} // namespace
