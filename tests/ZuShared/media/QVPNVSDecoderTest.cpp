#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/media/NBitStreamWriter.h"
#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSHuffman.h"
#include "ZuShared/media/QVPNVSKernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame bit by bit.
struct FrameBuilder {
    NSmartPtr<NBitStreamWriter> w = NMakeObject<NBitStreamWriter>();
    FrameBuilder& bits(int n, uint32_t v)
    {
        EXPECT_EQ(w->writeBits32(n, v).m_code, 0);
        return *this;
    }
    // T, Q, Z, F = 8 and a region over width x height with pass length a.
    FrameBuilder& start(int width, int height, int a = 10, int z = 0)
    {
        return bits(3, 2 | uint32_t(z)).bits(6, 8).bits(2, 0).bits(13, 0).bits(13, 0).bits(16, uint32_t(width)).bits(16, uint32_t(height)).bits(6, uint32_t(a - 1));
    }
    Bytes end()
    {
        bits(2, 2);
        EXPECT_EQ(w->writeZeroBits(32).m_code, 0);
        return Bytes(w->bytes(), w->bytes() + w->byteCount());
    }
};

int decode(QVPNVSDecoder& d, const Bytes& b)
{
    return d.decodeFrame(b.data(), b.size()).m_code;
}

} // namespace

TEST(QVPNVSDecoder, DecodesTheSmallVectors)
{
    QVPNVSDecoder d(QVPNVSScalarKernels());
    ASSERT_EQ(d.init(8, 8).m_code, 0);
    Bytes solid { 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x41, 0x24, 0x3c, 0x28, 0x15, 0x00, 0x00, 0x00, 0x00 };
    ASSERT_EQ(decode(d, solid), 0);
    EXPECT_EQ(d.quantFactor(), 8);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(d.pixels()[i * 4 + 0], 10);
        EXPECT_EQ(d.pixels()[i * 4 + 1], 20);
        EXPECT_EQ(d.pixels()[i * 4 + 2], 30);
    }
    EXPECT_EQ(decode(d, Bytes { 0x10, 0x00, 0x00, 0x00 }), 0);
}

TEST(QVPNVSDecoder, MasksPickColumnsByBitValue)
{
    QVPNVSDecoder d(QVPNVSScalarKernels());
    ASSERT_EQ(d.init(8, 8).m_code, 0);
    FrameBuilder f;
    f.start(8, 8).bits(4, 3);
    for (int y = 0; y < 8; ++y)
        f.bits(8, 0x01);    // column 0 white
    ASSERT_EQ(decode(d, f.end()), 0);
    EXPECT_EQ(d.pixels()[0], 255);
    EXPECT_EQ(d.pixels()[4], 0);
    EXPECT_EQ(d.tile(0, 0).type, 3);
}

TEST(QVPNVSDecoder, RefusesMalformedFrames)
{
    // code 0: any failure.
    struct Case {
        const char* name;
        int width;
        Bytes (*build)();
        int code;
    } cases[] = {
        { "code 1", 8, [] { FrameBuilder f; f.bits(3, 2).bits(6, 8).bits(2, 1); return f.end(); }, -1 },
        { "code 3", 8, [] { FrameBuilder f; f.bits(3, 0).bits(2, 3); return f.end(); }, -1 },
        { "too few tiles", 16, [] { FrameBuilder f; f.start(16, 8).bits(4, 0); return f.end(); }, 0 },
        { "skip past the grid", 16, [] { FrameBuilder f; f.start(16, 8).bits(4, 10).bits(16, 3); return f.end(); }, -1 },
        { "skip of zero", 16, [] { FrameBuilder f; f.start(16, 8).bits(4, 10).bits(16, 0); return f.end(); }, -1 },
        { "slot beyond the cache", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 8).bits(16, 50000); return f.end(); }, -5 },
        { "empty slot", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 8).bits(16, 7); return f.end(); }, -9 },
        { "catch-up unlinked", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 9); return f.end(); }, -1 },
        { "continuation of nothing", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 7).bits(2, 0); return f.end(); }, -1 },
        { "type 5", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 5); return f.end(); }, -1 },
        { "region of another size", 8, [] { FrameBuilder f; f.start(16, 16).bits(4, 10).bits(16, 2); return f.end(); }, -1 },
        { "second region", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 0).bits(2, 0).bits(13, 0).bits(13, 0).bits(16, 8).bits(16, 8).bits(6, 0).bits(4, 0); return f.end(); }, -1 },
        { "cut short", 8, [] { return Bytes { 0x44, 0x00 }; }, kNResultInsufficientData },
        { "unknown DC code", 8, [] { FrameBuilder f; f.start(8, 8).bits(4, 7).bits(2, 2).bits(9, 0x1FF); return f.end(); }, -1 },
    };
    for (const Case& c : cases) {
        QVPNVSDecoder d(QVPNVSScalarKernels());
        ASSERT_EQ(d.init(c.width, 8).m_code, 0);
        int code = decode(d, c.build());
        if (c.code)
            EXPECT_EQ(code, c.code) << c.name;
        else
            EXPECT_LT(code, 0) << c.name;
    }
}

TEST(QVPNVSDecoder, TakesTablesFromTheFrameAndRefusesBadOnes)
{
    auto frameWithTables = [](bool spoil) {
        FrameBuilder f;
        f.bits(3, 6);   // T and Q
        for (int i = 0; i < 4; ++i) {
            QVPNVSHuffmanDefinition definition = kNVSStandardHuffmanTables[i];
            if (spoil && i == 2)
                definition.counts[1] = 3;     // three 1-bit codes cannot exist
            for (uint8_t count : definition.counts)
                f.bits(8, count);
            for (uint8_t symbol : definition.symbols)
                f.bits(8, symbol);
        }
        // F = 8, a region over one 8 x 8 tile, a DCT tile holding DC 0 only.
        f.bits(6, 8).bits(2, 0).bits(13, 0).bits(13, 0).bits(16, 8).bits(16, 8).bits(6, 0);
        f.bits(4, 7).bits(2, 2).bits(2, 0).bits(2, 0).bits(2, 0);   // first, no refine, DC category 0 in each block
        return f.end();
    };
    QVPNVSDecoder good(QVPNVSScalarKernels());
    ASSERT_EQ(good.init(8, 8).m_code, 0);
    EXPECT_EQ(decode(good, frameWithTables(false)), 0);
    EXPECT_EQ(good.tile(0, 0).type, 7);
    EXPECT_EQ(good.tile(0, 0).count, 1);
    EXPECT_EQ(good.pixels()[0], 128);   // level shift only: mid grey
    QVPNVSDecoder bad(QVPNVSScalarKernels());
    ASSERT_EQ(bad.init(8, 8).m_code, 0);
    EXPECT_EQ(decode(bad, frameWithTables(true)), -1);
}
