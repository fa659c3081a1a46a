#include "ZuShared/media/QVPNVSTransform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tests/ZuShared/media/QVPNVSJpegOracle.h"
#include "tests/ZuShared/media/QVPNVSTestKernels.h"
#include "tests/support/QVPNVSDesktopFrame.h"

namespace {

struct Image {
    int width;
    int height;
    size_t pitch;
    std::vector<uint8_t> pixels;
};

Image randomImage(int width, int height, uint32_t seed)
{
    std::mt19937 random(seed);
    Image image { width, height, size_t(width) * 4, {} };
    image.pixels.resize(image.pitch * size_t(height));
    for (uint8_t& byte : image.pixels)
        byte = uint8_t(random());
    return image;
}

Image desktopImage(int width, int height)
{
    QVPNVSDesktopFrame frame = QVPNVSDesktopFrame::make(width, height, 4);
    return Image { width, height, frame.pitch, frame.pixels };
}

// Smooth content with little noise: the coefficients that matter most.
Image gradientImage(int width, int height, uint32_t seed)
{
    std::mt19937 random(seed);
    Image image { width, height, size_t(width) * 4, {} };
    image.pixels.resize(image.pitch * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.pixels.data() + size_t(y) * image.pitch + size_t(4 * x);
            p[0] = uint8_t(x * 3 + int(random() % 5));
            p[1] = uint8_t(y * 2 + x);
            p[2] = uint8_t(255 - y * 3);
            p[3] = 0;
        }
    return image;
}

// Every tile of the image through our transform, compared with libjpeg's
// coefficients; answers the number of coefficients that differ.
int mismatchesAgainstLibjpeg(const QVPNVSKernelSet& set, const Image& image)
{
    std::vector<uint8_t> jpeg = QVPNVSJpegOracle::compress(image.pixels.data(), image.width, image.height, image.pitch);
    int blocksWide = 0, blocksHigh = 0;
    std::vector<int16_t> expected = QVPNVSJpegOracle::coefficients(jpeg, blocksWide, blocksHigh);
    EXPECT_EQ(blocksWide, (image.width + 7) / 8);
    EXPECT_EQ(blocksHigh, (image.height + 7) / 8);
    QVPNVSTransform transform(set);
    int mismatches = 0;
    for (int by = 0; by < blocksHigh; ++by)
        for (int bx = 0; bx < blocksWide; ++bx) {
            int width = std::min(8, image.width - 8 * bx), height = std::min(8, image.height - 8 * by);
            alignas(16) int16_t coefficients[192];
            transform.transformTile(image.pixels.data() + size_t(8 * by) * image.pitch + size_t(32 * bx), image.pitch,
                width, height, coefficients);
            const int16_t* want = expected.data() + (size_t(by) * size_t(blocksWide) + size_t(bx)) * 192;
            for (int i = 0; i < 192; ++i)
                mismatches += coefficients[i] != want[i];
        }
    return mismatches;
}

TEST(QVPNVSTransform, EqualsLibjpegOnRandomAndDesktopTiles)
{
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        EXPECT_EQ(mismatchesAgainstLibjpeg(*set, randomImage(96, 64, 1)), 0);
        EXPECT_EQ(mismatchesAgainstLibjpeg(*set, gradientImage(64, 64, 2)), 0);
        EXPECT_EQ(mismatchesAgainstLibjpeg(*set, desktopImage(480, 272)), 0);
    }
}

// libjpeg fills the blocks at the right and bottom edges by repeating the
// last column and row, and so do we: an edge tile's coefficients never
// depend on what an earlier tile left in the sample planes.
TEST(QVPNVSTransform, EdgeTilesRepeatTheFrameEdgeLikeLibjpeg)
{
    struct Size {
        int width, height;
    };
    const Size sizes[] = { { 1, 1 }, { 3, 8 }, { 8, 5 }, { 13, 11 }, { 21, 19 }, { 7, 30 } };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(testing::Message() << set->name << " " << size.width << "x" << size.height);
            EXPECT_EQ(mismatchesAgainstLibjpeg(*set, randomImage(size.width, size.height, 17)), 0);
            EXPECT_EQ(mismatchesAgainstLibjpeg(*set, gradientImage(size.width, size.height, 18)), 0);
        }
    }
}

TEST(QVPNVSTransform, EdgeTilesReadOnlyThePixelsInsideTheFrame)
{
    // A 3 x 5 corner in an exactly sized buffer (the sanitizer guards its
    // end); the planes hold another tile's samples beforehand.
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        QVPNVSTransform transform(*set);
        Image noise = randomImage(8, 8, 5);
        alignas(16) int16_t first[192], corner[192], replicated[192];
        transform.transformTile(noise.pixels.data(), noise.pitch, 8, 8, first);

        Image small = randomImage(3, 5, 6);
        std::vector<uint8_t> exact(small.pixels);
        transform.transformTile(exact.data(), small.pitch, 3, 5, corner);

        Image full { 8, 8, 32, std::vector<uint8_t>(32 * 8) };
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                std::memcpy(full.pixels.data() + size_t(y) * 32 + size_t(4 * x),
                    exact.data() + size_t(std::min(y, 4)) * small.pitch + size_t(4 * std::min(x, 2)), 4);
        QVPNVSTransform fresh(*set);
        fresh.transformTile(full.pixels.data(), 32, 8, 8, replicated);
        EXPECT_EQ(std::memcmp(corner, replicated, sizeof corner), 0);
    }
}

TEST(QVPNVSTransform, SizesOutsideATileAreBounded)
{
    Image image = randomImage(16, 16, 40);
    QVPNVSTransform transform(QVPNVSScalarKernels());
    alignas(16) int16_t full[192], wide[192], untouched[192];
    transform.transformTile(image.pixels.data(), image.pitch, 8, 8, full);
    transform.transformTile(image.pixels.data(), image.pitch, 12, 99, wide);
    EXPECT_EQ(std::memcmp(full, wide, sizeof full), 0);
    std::memset(untouched, 0x5A, sizeof untouched);
    transform.transformTile(image.pixels.data(), image.pitch, 0, 8, untouched);
    transform.transformTile(image.pixels.data(), image.pitch, 8, -1, untouched);
    EXPECT_EQ(untouched[0], 0x5A5A);
    EXPECT_EQ(untouched[191], 0x5A5A);

    QVPNVSInverseTransform inverse(QVPNVSScalarKernels());
    std::vector<uint8_t> out(32 * 8, 0xAB);
    inverse.reconstructTile(full, out.data(), 32, 0, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(32 * 8, 0xAB));
}

TEST(QVPNVSTransform, FlatTilesGiveOnlyDC)
{
    struct Case {
        const char* name;
        uint8_t grey;
        int32_t factor;
        int16_t dc;
    };
    const Case cases[] = {
        { "grey 128 is all zero", 128, 8, 0 },
        { "grey 138, luma divisor 16", 138, 1, 40 },   // 64 x 10 / 16
        { "grey 138, factor 8", 138, 8, 10 },          // 640 / 64
        { "black", 0, 1, -512 },                       // -8192 / 16
    };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << set->name << " " << c.name);
            std::vector<uint8_t> tile(32 * 8);
            for (size_t i = 0; i < tile.size(); ++i)
                tile[i] = i % 4 == 3 ? 0x77 : c.grey;
            QVPNVSTransform transform(*set);
            uint16_t luma[64], chroma[64];
            QVPNVSBuildDivisors(c.factor, QVPNVSComponent::Luma, luma);
            QVPNVSBuildDivisors(c.factor, QVPNVSComponent::Chroma, chroma);
            transform.setDivisors(luma, chroma);
            alignas(16) int16_t coefficients[192];
            transform.transformTile(tile.data(), 32, 8, 8, coefficients);
            EXPECT_EQ(coefficients[0], c.dc);
            for (int i = 1; i < 192; ++i)
                EXPECT_EQ(coefficients[i], 0) << i;
        }
    }
}

TEST(QVPNVSTransform, FactorOneAgreesAcrossKernelSets)
{
    if (!QVPNVSSSE2Kernels())
        GTEST_SKIP() << "no SSE2 kernels in this build";
    uint16_t luma[64], chroma[64];
    QVPNVSBuildDivisors(1, QVPNVSComponent::Luma, luma);
    QVPNVSBuildDivisors(1, QVPNVSComponent::Chroma, chroma);
    QVPNVSTransform scalar(QVPNVSScalarKernels()), sse2(*QVPNVSSSE2Kernels());
    scalar.setDivisors(luma, chroma);
    sse2.setDivisors(luma, chroma);
    const Image images[] = { randomImage(64, 48, 8), gradientImage(40, 40, 9), desktopImage(300, 180) };
    for (const Image& image : images) {
        for (int ty = 0; ty < (image.height + 7) / 8; ++ty)
            for (int tx = 0; tx < (image.width + 7) / 8; ++tx) {
                int width = std::min(8, image.width - 8 * tx), height = std::min(8, image.height - 8 * ty);
                const uint8_t* topLeft = image.pixels.data() + size_t(8 * ty) * image.pitch + size_t(32 * tx);
                alignas(16) int16_t a[192], b[192];
                scalar.transformTile(topLeft, image.pitch, width, height, a);
                sse2.transformTile(topLeft, image.pitch, width, height, b);
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << tx << "," << ty;
            }
    }
}

// Our reconstruction of the coefficients against libjpeg's decompression of
// the same coefficients: within 2 per channel (in practice equal).
TEST(QVPNVSInverseTransform, StaysWithinTwoOfLibjpeg)
{
    const Image images[] = { randomImage(64, 64, 21), gradientImage(64, 64, 22), desktopImage(480, 272) };
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        for (const Image& image : images) {
            SCOPED_TRACE(testing::Message() << set->name << " " << image.width << "x" << image.height);
            std::vector<uint8_t> jpeg = QVPNVSJpegOracle::compress(image.pixels.data(), image.width, image.height, image.pitch);
            int width = 0, height = 0;
            std::vector<uint8_t> theirs = QVPNVSJpegOracle::decompress(jpeg, width, height);
            ASSERT_EQ(width, image.width);
            QVPNVSTransform forward(*set);
            QVPNVSInverseTransform inverse(*set);
            inverse.setQuantFactor(8);
            size_t pitch = size_t(width) * 4;
            std::vector<uint8_t> ours(pitch * size_t(height), 0);
            for (int ty = 0; ty < height / 8; ++ty)
                for (int tx = 0; tx < width / 8; ++tx) {
                    alignas(16) int16_t coefficients[192];
                    forward.transformTile(image.pixels.data() + size_t(8 * ty) * image.pitch + size_t(32 * tx),
                        image.pitch, 8, 8, coefficients);
                    inverse.reconstructTile(coefficients, ours.data() + size_t(8 * ty) * pitch + size_t(32 * tx), pitch, 8, 8);
                }
            int worst = 0;
            for (size_t i = 0; i < ours.size(); ++i) {
                if (i % 4 == 3) {
                    EXPECT_EQ(ours[i], 255);
                    continue;
                }
                worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
            }
            EXPECT_LE(worst, 2);
        }
    }
}

TEST(QVPNVSInverseTransform, FactorOneReconstructsCloselyAndClipsEdgeTiles)
{
    for (const QVPNVSKernelSet* set : QVPNVSTestKernelSets()) {
        SCOPED_TRACE(set->name);
        Image image = gradientImage(8, 8, 30);
        QVPNVSTransform forward(*set);
        QVPNVSInverseTransform inverse(*set);
        uint16_t luma[64], chroma[64];
        QVPNVSBuildDivisors(1, QVPNVSComponent::Luma, luma);
        QVPNVSBuildDivisors(1, QVPNVSComponent::Chroma, chroma);
        forward.setDivisors(luma, chroma);
        inverse.setQuantFactor(1);
        EXPECT_EQ(std::memcmp(inverse.divisors(QVPNVSComponent::Chroma), chroma, sizeof chroma), 0);
        alignas(16) int16_t coefficients[192];
        forward.transformTile(image.pixels.data(), image.pitch, 8, 8, coefficients);
        // Only the 5 x 3 corner may be written; the rest keeps its marker.
        std::vector<uint8_t> out(32 * 8, 0xAB);
        inverse.reconstructTile(coefficients, out.data(), 32, 5, 3);
        int worst = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                for (int c = 0; c < 4; ++c) {
                    size_t i = size_t(y) * 32 + size_t(4 * x + c);
                    if (x >= 5 || y >= 3) {
                        EXPECT_EQ(out[i], 0xAB);
                    } else if (c < 3) {
                        worst = std::max(worst, std::abs(int(out[i]) - int(image.pixels[i])));
                    }
                }
        EXPECT_LE(worst, 8);
    }
}

} // namespace
