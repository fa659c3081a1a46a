#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ZuShared/media/NBitStreamReader.h"
#include "ZuShared/media/NBitStreamWriter.h"
#include "ZuShared/media/QVPNVSHuffman.h"
#include "ZuShared/media/QVPNVSTile.h"

namespace {

struct HuffTables {
    QVPNVSHuffmanCodes codes[4];
    QVPNVSHuffmanDecodeTable decode[4];
    HuffTables()
    {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(QVPNVSBuildHuffmanTables(kNVSStandardHuffmanTables[i], i == 0 || i == 2, &codes[i], &decode[i]).m_code, 0);
    }
    QVPNVSBlockCodes luma() const { return { &codes[0], &codes[1] }; }
    QVPNVSBlockDecodeTables lumaDecode() const { return { &decode[0], &decode[1] }; }
};

std::vector<uint8_t> writtenBits(NBitStreamWriter* writer, int* bitCount)
{
    std::vector<uint8_t> out(writer->bytes(), writer->bytes() + writer->byteCount());
    *bitCount = int(out.size()) * 8 + writer->pendingBitCount();
    if (writer->pendingBitCount())
        out.push_back(uint8_t(writer->pendingBits() << (8 - writer->pendingBitCount())));
    return out;
}

// Reads n bits starting at bit position `at`.
uint32_t bitsAt(const std::vector<uint8_t>& bytes, int at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 1) | ((bytes[size_t(at + i) / 8] >> (7 - (at + i) % 8)) & 1);
    return v;
}

} // namespace

// libjpeg-turbo writes the typical tables into every default baseline file:
// its DHT segments must equal ours byte for byte.
TEST(QVPNVSHuffman, StandardTablesEqualLibjpegDHTSegments)
{
    jpeg_compress_struct c {};
    jpeg_error_mgr error {};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    uint8_t row[24] = {};
    JSAMPROW rows[1] = { row };
    for (int y = 0; y < 8; ++y)
        jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);

    int found = 0;
    for (unsigned long i = 2; i + 4 < size;) {
        ASSERT_EQ(buffer[i], 0xFF);
        uint8_t marker = buffer[i + 1];
        size_t length = size_t(buffer[i + 2]) << 8 | buffer[i + 3];
        if (marker == 0xDA)
            break;
        if (marker == 0xC4) {
            size_t p = i + 4;
            while (p < i + 2 + length) {
                int tc = buffer[p] >> 4, th = buffer[p] & 15;
                const QVPNVSHuffmanDefinition& ours = kNVSStandardHuffmanTables[th * 2 + tc];
                int total = 0;
                for (int k = 1; k <= 16; ++k) {
                    EXPECT_EQ(buffer[p + size_t(k)], ours.counts[k]) << "class " << tc << " id " << th << " length " << k;
                    total += buffer[p + size_t(k)];
                }
                EXPECT_EQ(0, std::memcmp(buffer + p + 17, ours.symbols, size_t(total))) << "class " << tc << " id " << th;
                p += 17 + size_t(total);
                ++found;
            }
        }
        i += 2 + length;
    }
    std::free(buffer);
    EXPECT_EQ(found, 4);
}

TEST(QVPNVSHuffman, BadTablesAreRefused)
{
    struct Case {
        const char* name;
        void (*edit)(QVPNVSHuffmanDefinition&);
        bool dc;
    } cases[] = {
        { "more than 256 codes", [](QVPNVSHuffmanDefinition& s) { s.counts[16] = 255; }, false },
        { "code too long for its length", [](QVPNVSHuffmanDefinition& s) { s.counts[1] = 3; }, true },
        { "DC symbol above 15", [](QVPNVSHuffmanDefinition& s) { s.symbols[0] = 16; }, true },
        { "symbol listed twice", [](QVPNVSHuffmanDefinition& s) { s.symbols[1] = s.symbols[0]; }, false },
    };
    for (const Case& c : cases) {
        QVPNVSHuffmanDefinition definition = kNVSStandardHuffmanTables[c.dc ? 0 : 1];
        c.edit(definition);
        QVPNVSHuffmanCodes codes;
        EXPECT_EQ(QVPNVSBuildHuffmanTables(definition, c.dc, &codes, nullptr).m_code, -1) << c.name;
    }
}

TEST(QVPNVSHuffman, CodingEdgeCases)
{
    HuffTables t;
    // Luma AC: 0xF0 (ZRL) is 11111111001 (11 bits), 0x11 is 1100,
    // 0x00 (end) is 1010; luma DC category 1 is 010.
    {
        // 17 zeros then +1: ZRL, then symbol 0x11 and extra bit 1.
        int16_t block[64] = {};
        block[kNVSZigzagToNatural[18]] = 1;
        NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
        ASSERT_EQ(QVPNVSWriteBlock(*w, block, false, 1, 19, t.luma()).m_code, 0);
        int bits = 0;
        std::vector<uint8_t> out = writtenBits(w.get(), &bits);
        ASSERT_EQ(bits, 11 + 4 + 1);
        EXPECT_EQ(bitsAt(out, 0, 11), 0x7F9u);
        EXPECT_EQ(bitsAt(out, 11, 4), 0xCu);
        EXPECT_EQ(bitsAt(out, 15, 1), 1u);
    }
    {
        // DC -1: category 1 and extra bit 0; then a range of zeros: one end symbol.
        int16_t block[64] = {};
        block[0] = -1;
        NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
        ASSERT_EQ(QVPNVSWriteBlock(*w, block, true, 1, 10, t.luma()).m_code, 0);
        int bits = 0;
        std::vector<uint8_t> out = writtenBits(w.get(), &bits);
        ASSERT_EQ(bits, 3 + 1 + 4);
        EXPECT_EQ(bitsAt(out, 0, 3), 2u);
        EXPECT_EQ(bitsAt(out, 3, 1), 0u);
        EXPECT_EQ(bitsAt(out, 4, 4), 0xAu);
    }
    {
        // An empty range writes nothing; a range ending on a nonzero value has no end symbol.
        int16_t block[64] = {};
        block[kNVSZigzagToNatural[1]] = 1;
        NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
        ASSERT_EQ(QVPNVSWriteBlock(*w, block, false, 5, 5, t.luma()).m_code, 0);
        EXPECT_EQ(w->byteCount() * 8 + uint64_t(w->pendingBitCount()), 0u);
        ASSERT_EQ(QVPNVSWriteBlock(*w, block, false, 1, 2, t.luma()).m_code, 0);
        EXPECT_EQ(w->pendingBitCount(), 2 + 1);    // 0x01 is 00, extra bit 1
    }
    {
        // Out-of-range categories fail the block.
        int16_t block[64] = {};
        block[0] = 2048;
        NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
        EXPECT_EQ(QVPNVSWriteBlock(*w, block, true, 1, 1, t.luma()).m_code, -1);
        block[0] = 0;
        block[1] = 1024;
        EXPECT_EQ(QVPNVSWriteBlock(*w, block, false, 1, 64, t.luma()).m_code, -1);
    }
}

TEST(QVPNVSHuffman, BlocksRoundTripThroughTheReader)
{
    HuffTables t;
    uint32_t state = 7;
    for (int trial = 0; trial < 200; ++trial) {
        int16_t block[64] = {};
        for (int k = 0; k < 64; ++k) {
            state = state * 1664525u + 1013904223u;
            if ((state >> 28) < 5) {
                int range = k == 0 ? 2047 : 1023;
                block[kNVSZigzagToNatural[k]] = int16_t(int((state >> 8) % uint32_t(2 * range + 1)) - range);
            }
        }
        int k0 = 1 + trial % 40;
        int k1 = k0 + trial % 30;
        bool dc = trial % 3 == 0;
        NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
        ASSERT_EQ(QVPNVSWriteBlock(*w, block, dc, dc ? 1 : k0, k1, t.luma()).m_code, 0);
        ASSERT_EQ(w->writeZeroBits(32).m_code, 0);
        int16_t read[64] = {};
        NBitStreamReader r;
        r.init(w->bytes(), int32_t(w->byteCount()));
        ASSERT_EQ(QVPNVSReadBlock(r, read, dc, dc ? 1 : k0, k1, t.lumaDecode()).m_code, 0);
        if (dc)
            EXPECT_EQ(read[0], block[0]);
        int high = k1 > 64 ? 64 : k1;
        for (int k = dc ? 1 : k0; k < high; ++k)
            EXPECT_EQ(read[kNVSZigzagToNatural[k]], block[kNVSZigzagToNatural[k]]) << "trial " << trial << " k " << k;
    }
}

TEST(QVPNVSHuffman, ReaderRefusesRunsPastTheRange)
{
    HuffTables t;
    // ZRL inside a range of 10 positions has nowhere to go.
    NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
    ASSERT_EQ(w->writeBits16(11, 0x7F9).m_code, 0);
    ASSERT_EQ(w->writeZeroBits(32).m_code, 0);
    int16_t read[64] = {};
    NBitStreamReader r;
    r.init(w->bytes(), int32_t(w->byteCount()));
    EXPECT_EQ(QVPNVSReadBlock(r, read, false, 1, 10, t.lumaDecode()).m_code, -1);
    // Data that ends inside a code.
    uint8_t cut[1] = { 0xFF };
    r.init(cut, 1);
    EXPECT_EQ(QVPNVSReadBlock(r, read, false, 1, 64, t.lumaDecode()).m_code, kNResultInsufficientData);
}
