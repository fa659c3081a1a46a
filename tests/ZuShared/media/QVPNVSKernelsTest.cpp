#include "ZuShared/media/QVPNVSKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/media/QVPNVSQuantizer.h"
#include "tests/ZuShared/media/QVPNVSTestKernels.h"
#include "ZuShared/system/NCPUInfoPosix.h"

namespace {

// Runs a check comparing the SSE2 set with the reference; skipped where
// this build has no SSE2 set.
#define NVS_REQUIRE_SSE2()                                  \
    if (!QVPNVSSSE2Kernels())                               \
        GTEST_SKIP() << "no SSE2 kernels in this build";

struct Pixel {
    uint8_t r, g, b;
};

// An 8 x 8 tile of one colour (X byte 0x5A) in a row of `pitch` bytes.
std::vector<uint8_t> solidTile(Pixel p, size_t pitch = 32)
{
    std::vector<uint8_t> bytes(pitch * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* q = bytes.data() + size_t(y) * pitch + size_t(4 * x);
            q[0] = p.b;
            q[1] = p.g;
            q[2] = p.r;
            q[3] = 0x5A;
        }
    return bytes;
}

void rowsOf(const std::vector<uint8_t>& pixels, size_t pitch, const uint8_t* rows[8])
{
    for (int r = 0; r < 8; ++r)
        rows[r] = pixels.data() + size_t(r) * pitch;
}

TEST(QVPNVSKernels, SelectsTheSSE2SetWhenTheProcessorReportsIt)
{
    NCPUInfoPosix::Registers registers;
    registers.maximumLeaf = 1;
    registers.leaf1EDX = 1u << 26;
    NSmartPtr<NCPUInfoPosix> withSSE2 = NMakeObject<NCPUInfoPosix>(registers);
    registers.leaf1EDX = 1u << 25;  // SSE only
    NSmartPtr<NCPUInfoPosix> withoutSSE2 = NMakeObject<NCPUInfoPosix>(registers);

    EXPECT_EQ(QVPNVSSelectKernels(withoutSSE2.get()), nullptr);
    EXPECT_EQ(QVPNVSSelectKernels(nullptr), nullptr);
    const QVPNVSKernelSet* selected = QVPNVSSelectKernels(withSSE2.get());
    EXPECT_EQ(selected, QVPNVSSSE2Kernels());
    if (selected)
        EXPECT_STREQ(selected->name, "SSE2");
    EXPECT_STREQ(QVPNVSScalarKernels().name, "Scalar");
}

TEST(QVPNVSKernels, ConvertsColoursWithTheJFIFFormulas)
{
    struct Case {
        const char* name;
        Pixel pixel;
        uint8_t y, cb, cr;
    };
    const Case cases[] = {
        { "red", { 255, 0, 0 }, 76, 85, 255 },
        { "blue", { 0, 0, 255 }, 29, 255, 107 },
        { "green", { 0, 255, 0 }, 150, 44, 21 },
        { "white", { 255, 255, 255 }, 255, 128, 128 },
        { "black", { 0, 0, 0 }, 0, 128, 128 },
        { "grey 128", { 128, 128, 128 }, 128, 128, 128 },
    };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << set->name << " " << c.name);
            std::vector<uint8_t> tile = solidTile(c.pixel);
            const uint8_t* rows[8];
            rowsOf(tile, 32, rows);
            QVPNVSSamplePlanes planes {};
            set->convertColors(rows, 8, 8, planes);
            EXPECT_EQ(planes.samples[0][7][7], c.y);
            EXPECT_EQ(planes.samples[1][0][0], c.cb);
            EXPECT_EQ(planes.samples[2][3][5], c.cr);
        }
    }
}

TEST(QVPNVSKernels, EdgeTilesRepeatTheLastValidColumnAndRow)
{
    // A 3 x 2 corner whose other pixels must never be read: the rows point
    // into a buffer of exactly 3 pixels each (ASan guards the end).
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        std::vector<uint8_t> row0 = { 0, 0, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0 };  // red, green, white
        std::vector<uint8_t> row1 = { 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };          // blue, black, black
        const uint8_t* rows[8] = { row0.data(), row1.data(), row1.data(), row1.data(), row1.data(), row1.data(),
            row1.data(), row1.data() };
        QVPNVSSamplePlanes planes {};
        set->convertColors(rows, 3, 2, planes);
        const uint8_t expectedY[2][8] = { { 76, 150, 255, 255, 255, 255, 255, 255 }, { 29, 0, 0, 0, 0, 0, 0, 0 } };
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(planes.samples[0][r][x], expectedY[r == 0 ? 0 : 1][x]) << r << "," << x;
    }
}

TEST(QVPNVSKernels, TheFourthPixelByteNeverMatters)
{
    std::mt19937 random(7);
    std::vector<uint8_t> a(32 * 8), b;
    for (uint8_t& byte : a)
        byte = uint8_t(random());
    b = a;
    for (size_t i = 3; i < b.size(); i += 4)
        b[i] = uint8_t(~b[i]);
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        const uint8_t* rowsA[8];
        const uint8_t* rowsB[8];
        rowsOf(a, 32, rowsA);
        rowsOf(b, 32, rowsB);
        QVPNVSSamplePlanes planesA {}, planesB {};
        set->convertColors(rowsA, 8, 8, planesA);
        set->convertColors(rowsB, 8, 8, planesB);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 8; ++r)
                EXPECT_EQ(std::memcmp(planesA.samples[c][r], planesB.samples[c][r], 8), 0);
        QVPNVSTileScan scan;
        set->scanTile(a.data(), 32, 8, 8, b.data(), 32, true, scan);
        EXPECT_TRUE(scan.unchanged);
    }
}

// 8 x (the orthonormal 2-D DCT-II) in double precision.
void referenceDCT(const int16_t* samples, double* out)
{
    const double pi = std::acos(-1.0);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    sum += samples[8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            double cu = u ? 0.5 : std::sqrt(0.125), cv = v ? 0.5 : std::sqrt(0.125);
            out[8 * v + u] = 8 * cu * cv * sum;
        }
}

TEST(QVPNVSKernels, ForwardDCTIsEightTimesTheOrthonormalTransform)
{
    std::mt19937 random(11);
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        // A constant block a gives DC = 64 a and nothing else.
        for (int a : { -128, -1, 0, 10, 127 }) {
            alignas(16) int16_t block[64];
            for (int16_t& s : block)
                s = int16_t(a);
            set->forwardDCT(block);
            EXPECT_EQ(block[0], 64 * a);
            for (int i = 1; i < 64; ++i)
                EXPECT_EQ(block[i], 0) << i;
        }
        double worst = 0;
        for (int trial = 0; trial < 300; ++trial) {
            alignas(16) int16_t block[64];
            for (int16_t& s : block)
                s = int16_t(int(random() % 256) - 128);
            double reference[64];
            referenceDCT(block, reference);
            set->forwardDCT(block);
            for (int i = 0; i < 64; ++i)
                worst = std::max(worst, std::fabs(block[i] - reference[i]));
        }
        EXPECT_LE(worst, 2.0);
    }
}

TEST(QVPNVSKernels, SampleConversionShiftsByHalfTheRange)
{
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        QVPNVSSamplePlanes planes {};
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 16; ++x)
                planes.samples[1][r][x] = uint8_t(32 * r + 4 * x + (x >= 8 ? 99 : 0));
        alignas(16) int16_t workspace[64];
        set->convertSamples(planes.samples[1], workspace);
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(workspace[8 * r + x], 32 * r + 4 * x - 128);
    }
}

// Blocks that push the DCT's 16-bit intermediate values to their limits.
std::vector<std::vector<int16_t>> extremeBlocks()
{
    std::vector<std::vector<int16_t>> blocks;
    auto add = [&](auto value) {
        std::vector<int16_t> block(64);
        for (int i = 0; i < 64; ++i)
            block[size_t(i)] = int16_t(value(i % 8, i / 8));
        blocks.push_back(block);
    };
    add([](int, int) { return -128; });
    add([](int, int) { return 127; });
    add([](int x, int y) { return (x + y) % 2 ? 127 : -128; });
    add([](int x, int) { return x % 2 ? 127 : -128; });
    add([](int, int y) { return y % 2 ? -128 : 127; });
    add([](int x, int y) { return (x < 4) == (y < 4) ? 127 : -128; });
    // The signs of the basis functions of a few frequencies.
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; v += 3)
            add([u, v](int x, int y) {
                double c = std::cos((2 * x + 1) * u * 3.14159265358979 / 16) * std::cos((2 * y + 1) * v * 3.14159265358979 / 16);
                return c >= 0 ? 127 : -128;
            });
    return blocks;
}

TEST(QVPNVSKernels, SSE2ForwardStepsEqualTheReference)
{
    NVS_REQUIRE_SSE2();
    const QVPNVSKernelSet& scalar = QVPNVSScalarKernels();
    const QVPNVSKernelSet& sse2 = *QVPNVSSSE2Kernels();
    std::mt19937 random(3);

    // Colour conversion over every size, from random pixels.
    for (int trial = 0; trial < 400; ++trial) {
        int width = 1 + trial % 8, height = 1 + (trial / 8) % 8;
        std::vector<uint8_t> pixels(size_t(4 * width) * size_t(height));
        for (uint8_t& byte : pixels)
            byte = uint8_t(random());
        const uint8_t* rows[8];
        for (int r = 0; r < 8; ++r)
            rows[r] = pixels.data() + size_t(4 * width) * size_t(r < height ? r : height - 1);
        QVPNVSSamplePlanes a {}, b {};
        scalar.convertColors(rows, width, height, a);
        sse2.convertColors(rows, width, height, b);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 8; ++r)
                ASSERT_EQ(std::memcmp(a.samples[c][r], b.samples[c][r], 8), 0) << width << "x" << height;
        alignas(16) int16_t wa[64], wb[64];
        scalar.convertSamples(a.samples[trial % 3], wa);
        sse2.convertSamples(a.samples[trial % 3], wb);
        ASSERT_EQ(std::memcmp(wa, wb, sizeof wa), 0);
    }

    // The DCT on random and extreme blocks.
    std::vector<std::vector<int16_t>> blocks = extremeBlocks();
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<int16_t> block(64);
        int spread = 1 + int(random() % 256);
        int base = int(random() % 256) - 128;
        for (int16_t& s : block)
            s = int16_t(std::min(127, std::max(-128, base + int(random() % uint32_t(spread)) - spread / 2)));
        blocks.push_back(block);
    }
    for (const std::vector<int16_t>& block : blocks) {
        alignas(16) int16_t a[64], b[64];
        std::memcpy(a, block.data(), sizeof a);
        std::memcpy(b, block.data(), sizeof b);
        scalar.forwardDCT(a);
        sse2.forwardDCT(b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
    }

    // Quantisation with random divisors over the whole 16-bit range of
    // inputs (beyond +-8192 both wrap alike).
    for (int trial = 0; trial < 3000; ++trial) {
        uint16_t divisors[64];
        for (uint16_t& d : divisors)
            d = uint16_t(kNVSMinimumDivisor + int(random() % uint32_t(trial % 2 ? 200 : kNVSMaximumDivisor - kNVSMinimumDivisor + 1)));
        QVPNVSReciprocalTable table;
        QVPNVSBuildReciprocalTable(divisors, table);
        alignas(16) int16_t workspace[64], a[64], b[64];
        for (int16_t& x : workspace)
            x = int16_t(trial % 3 ? int(random() % 16385) - 8192 : int(int16_t(random())));
        scalar.quantize(a, table, workspace);
        sse2.quantize(b, table, workspace);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
    }
}

TEST(QVPNVSKernels, SSE2ScanEqualsTheReference)
{
    NVS_REQUIRE_SSE2();
    const QVPNVSKernelSet& scalar = QVPNVSScalarKernels();
    const QVPNVSKernelSet& sse2 = *QVPNVSSSE2Kernels();
    std::mt19937 random(5);
    const size_t pitch = 40;
    for (int trial = 0; trial < 6000; ++trial) {
        // Few colours, so that every colour state occurs; X bytes vary.
        uint32_t palette[4];
        int colours = 1 + int(random() % 4);
        for (uint32_t& c : palette)
            c = random() % 4 == 0 ? (random() % 2 ? 0xFFFFFF : 0) : (random() & 0xFFFFFF);
        std::vector<uint8_t> current(pitch * 8), previous;
        int width = trial % 3 ? 8 : 1 + int(random() % 8);
        int height = trial % 3 ? 8 : 1 + int(random() % 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // Mostly the first colour, so that two-colour tiles are common.
                uint32_t color = palette[random() % 3 ? 0 : random() % uint32_t(colours)];
                uint32_t value = color | uint32_t(random()) << 24;
                std::memcpy(current.data() + size_t(y) * pitch + size_t(4 * x), &value, 4);
            }
        previous = current;
        int change = int(random() % 4);
        if (change == 1)
            previous[size_t(random() % 8) * pitch + size_t(4 * (random() % 8)) + random() % 4] ^= 1;
        bool hashing = random() % 4 != 0;
        const uint8_t* before = change == 3 ? nullptr : previous.data();
        QVPNVSTileScan a, b;
        scalar.scanTile(current.data(), pitch, width, height, before, pitch, hashing, a);
        sse2.scanTile(current.data(), pitch, width, height, before, pitch, hashing, b);
        SCOPED_TRACE(trial);
        ASSERT_EQ(a.colorState, b.colorState);
        ASSERT_EQ(a.colorA, b.colorA);
        ASSERT_EQ(a.colorB, b.colorB);
        ASSERT_EQ(std::memcmp(a.mask, b.mask, 8), 0);
        ASSERT_EQ(a.hash, b.hash);
        ASSERT_EQ(a.unchanged, b.unchanged);
    }
}

TEST(QVPNVSKernels, SSE2InverseStepsEqualTheReference)
{
    NVS_REQUIRE_SSE2();
    const QVPNVSKernelSet& scalar = QVPNVSScalarKernels();
    const QVPNVSKernelSet& sse2 = *QVPNVSSSE2Kernels();
    std::mt19937 random(9);
    for (int trial = 0; trial < 4000; ++trial) {
        uint16_t divisors[64];
        int32_t factor = trial % 4 == 0 ? 1 : trial % 4 == 1 ? 8 : int32_t(random() % 64);
        QVPNVSBuildDivisors(factor, trial % 2 ? QVPNVSComponent::Chroma : QVPNVSComponent::Luma, divisors);
        alignas(16) int16_t coefficients[64];
        int kind = trial % 5;
        for (int i = 0; i < 64; ++i) {
            int magnitude = kind == 0 ? 2 : kind == 1 ? 40 : kind == 2 ? 600 : 0;
            coefficients[i] = kind == 3 ? int16_t(random()) : kind == 4 ? int16_t(random() % 2 ? 32767 : -32768)
                                                                        : int16_t(int(random() % uint32_t(2 * magnitude + 1)) - magnitude);
            if (kind < 3 && i > 20 && random() % 3)
                coefficients[i] = 0;
        }
        uint8_t a[64], b[64];
        scalar.inverseBlock(coefficients, divisors, a);
        sse2.inverseBlock(coefficients, divisors, b);
        ASSERT_EQ(std::memcmp(a, b, 64), 0) << "trial " << trial;
    }
    for (int trial = 0; trial < 500; ++trial) {
        alignas(16) uint8_t planes[3][64];
        for (auto& plane : planes)
            for (uint8_t& s : plane)
                s = uint8_t(random());
        int width = 1 + trial % 8, height = 1 + (trial / 8) % 8;
        std::vector<uint8_t> a(size_t(4 * width) * size_t(height) + 3, 0xEE), b = a;
        scalar.convertToPixels(planes[0], planes[1], planes[2], a.data(), size_t(4 * width), width, height);
        sse2.convertToPixels(planes[0], planes[1], planes[2], b.data(), size_t(4 * width), width, height);
        ASSERT_EQ(a, b) << width << "x" << height;
        EXPECT_EQ(a.back(), 0xEE);  // nothing written past the tile
    }
}

TEST(QVPNVSKernels, ConvertsYCbCrBackWithJFIFRounding)
{
    struct Case {
        uint8_t y, cb, cr;
        Pixel pixel;
    };
    const Case cases[] = {
        { 76, 85, 255, { 254, 0, 0 } },
        { 29, 255, 107, { 0, 0, 254 } },
        { 128, 128, 128, { 128, 128, 128 } },
        { 255, 0, 255, { 255, 208, 28 } },
        { 0, 255, 0, { 0, 48, 225 } },
    };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << set->name << " " << int(c.y) << "," << int(c.cb) << "," << int(c.cr));
            uint8_t y[64], cb[64], cr[64];
            std::memset(y, c.y, 64);
            std::memset(cb, c.cb, 64);
            std::memset(cr, c.cr, 64);
            uint8_t pixels[8 * 32];
            set->convertToPixels(y, cb, cr, pixels, 32, 8, 8);
            EXPECT_EQ(pixels[0], c.pixel.b);
            EXPECT_EQ(pixels[1], c.pixel.g);
            EXPECT_EQ(pixels[2], c.pixel.r);
            EXPECT_EQ(pixels[3], 255);
        }
    }
}

} // namespace
