#include "platform/capture/PixelConversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

struct Picture {
    int64_t width;
    int64_t height;
    int64_t bytesPerRow;
    std::vector<uint8_t> pixels;
};

Picture randomPicture(int64_t width, int64_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    Picture picture { width, height, width * 4 + 12, {} };
    picture.pixels.resize(size_t(picture.bytesPerRow * height));
    for (uint8_t& byte : picture.pixels)
        byte = uint8_t(random());
    // Flat areas and the extremes, where rounding and clamping show.
    for (int64_t x = 0; x < width && height > 1; ++x) {
        for (int c = 0; c < 4; ++c) {
            picture.pixels[size_t(x * 4 + c)] = 255;
            picture.pixels[size_t(picture.bytesPerRow + x * 4 + c)] = 0;
        }
    }
    return picture;
}

struct NV12 {
    int64_t lumaRow;
    int64_t chromaRow;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
    explicit NV12(const Picture& p)
        : lumaRow(p.width + 5)
        , chromaRow(((p.width + 1) / 2) * 2 + 6)
        , luma(size_t(lumaRow * p.height), 0xEE)
        , chroma(size_t(chromaRow * ((p.height + 1) / 2)), 0xEE)
    {
    }
    vmac::NV12Planes planes() { return { luma.data(), lumaRow, chroma.data(), chromaRow }; }
};

TEST(PixelConversion, SSE2PathGivesTheScalarBytes)
{
    struct Case {
        int64_t width;
        int64_t height;
        NIntRect rect;
    };
    const Case cases[] = {
        { 64, 32, { 0, 0, 64, 32 } },
        { 37, 21, { 0, 0, 37, 21 } },
        { 37, 21, { 3, 5, 17, 9 } },
        { 1, 1, { 0, 0, 1, 1 } },
        { 40, 9, { -4, -4, 100, 100 } },
        { 40, 9, { 39, 8, 1, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Picture picture = randomPicture(c.width, c.height, uint32_t(c.width * 31 + c.height));
        for (bool full : { false, true }) {
            NV12 fast(picture);
            NV12 scalar(picture);
            vmac::convertBGRAToNV12(picture.pixels.data(), picture.bytesPerRow, c.width, c.height, c.rect, full,
                fast.planes());
            vmac::convertBGRAToNV12Scalar(picture.pixels.data(), picture.bytesPerRow, c.width, c.height, c.rect, full,
                scalar.planes());
            EXPECT_EQ(fast.luma, scalar.luma);
            EXPECT_EQ(fast.chroma, scalar.chroma);
        }
    }
    // A rectangle outside the picture writes nothing.
    Picture picture = randomPicture(8, 8, 1);
    NV12 untouched(picture);
    vmac::convertBGRAToNV12(picture.pixels.data(), picture.bytesPerRow, 8, 8, NIntRect { 8, 0, 4, 4 }, false,
        untouched.planes());
    for (uint8_t byte : untouched.luma)
        EXPECT_EQ(byte, 0xEE);
}

// An independent transcription of BT.601 in floating point (Debian's Python
// with numpy): luma per pixel, chroma from each 2x2 block's mean with the
// edge repeated.
constexpr char kBT601[] = R"(
import sys, numpy as np
w, h, full = (int(v) for v in sys.argv[1:4])
p = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(h, w, 4).astype(np.float64)
b, g, r = p[..., 0], p[..., 1], p[..., 2]
kr, kb = 0.299, 0.114
kg = 1 - kr - kb
ys, cs, yo = (1.0, 1.0, 0.0) if full else (219 / 255, 224 / 255, 16.0)
y = yo + ys * (kr * r + kg * g + kb * b)
pad = np.pad(p, ((0, h % 2), (0, w % 2), (0, 0)), mode='edge')
m = (pad[0::2, 0::2] + pad[0::2, 1::2] + pad[1::2, 0::2] + pad[1::2, 1::2]) / 4
mb, mg, mr = m[..., 0], m[..., 1], m[..., 2]
cb = 128 + cs * (-kr / (1 - kb) / 2 * mr - kg / (1 - kb) / 2 * mg + 0.5 * mb)
cr = 128 + cs * (0.5 * mr - kg / (1 - kr) / 2 * mg - kb / (1 - kr) / 2 * mb)
clip = lambda a: np.clip(np.floor(a + 0.5), 0, 255).astype(np.uint8)
uv = np.stack([clip(cb), clip(cr)], axis=-1)
sys.stdout.write(clip(y).tobytes().hex() + "\n" + uv.tobytes().hex() + "\n")
)";

TEST(PixelConversion, MatchesAFloatingPointBT601WithinOne)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no Debian python3");
    for (bool full : { false, true }) {
        SCOPED_TRACE(full ? "full range" : "video range");
        const int64_t width = 37;
        const int64_t height = 21;
        Picture picture = randomPicture(width, height, full ? 7 : 8);
        std::vector<uint8_t> packed;
        for (int64_t y = 0; y < height; ++y)
            packed.insert(packed.end(), picture.pixels.begin() + y * picture.bytesPerRow,
                picture.pixels.begin() + y * picture.bytesPerRow + width * 4);
        std::string output;
        std::string program = std::string("import sys; sys.argv = ['x', '37', '21', '") + (full ? "1" : "0") + "']\n"
            + kBT601;
        ASSERT_TRUE(NOracle::python(program, packed, output)) << output;
        std::istringstream lines(output);
        std::string lumaHex;
        std::string chromaHex;
        std::getline(lines, lumaHex);
        std::getline(lines, chromaHex);
        std::vector<uint8_t> luma = NOracle::fromHex(lumaHex);
        std::vector<uint8_t> chroma = NOracle::fromHex(chromaHex);
        ASSERT_EQ(luma.size(), size_t(width * height));
        ASSERT_EQ(chroma.size(), size_t(((width + 1) / 2) * ((height + 1) / 2) * 2));

        NV12 ours(picture);
        vmac::convertBGRAToNV12(picture.pixels.data(), picture.bytesPerRow, width, height,
            NIntRect { 0, 0, width, height }, full, ours.planes());
        int worst = 0;
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x)
                worst = std::max(worst, std::abs(int(ours.luma[size_t(y * ours.lumaRow + x)]) - luma[size_t(y * width + x)]));
        }
        int64_t chromaWidth = (width + 1) / 2;
        for (int64_t y = 0; y < (height + 1) / 2; ++y) {
            for (int64_t i = 0; i < chromaWidth * 2; ++i)
                worst = std::max(worst,
                    std::abs(int(ours.chroma[size_t(y * ours.chromaRow + i)]) - chroma[size_t(y * chromaWidth * 2 + i)]));
        }
        EXPECT_LE(worst, 1);
    }
}

TEST(PixelConversion, ScalingMapsRectsAndCopiesAtEqualSize)
{
    // Equal size: the rectangle moves by the destination's origin.
    NIntRect same = vmac::mapSourceRectToDestination(NIntRect { 10, 20, 8, 16 }, 640, 480, NIntRect { 0, 0, 640, 480 });
    EXPECT_EQ(same.x, 10);
    EXPECT_EQ(same.width, 8);
    // Half size: corners halved, widened by one pixel each way.
    NIntRect half
        = vmac::mapSourceRectToDestination(NIntRect { 10, 20, 8, 16 }, 640, 480, NIntRect { 0, 30, 320, 240 });
    EXPECT_EQ(half.x, 4);
    EXPECT_EQ(half.y, 39);
    EXPECT_EQ(half.width, 6);
    EXPECT_EQ(half.height, 10);
    // Clipped to the destination.
    NIntRect edge = vmac::mapSourceRectToDestination(NIntRect { 0, 0, 8, 8 }, 640, 480, NIntRect { 0, 30, 320, 240 });
    EXPECT_EQ(edge.x, 0);
    EXPECT_EQ(edge.y, 30);

    Picture picture = randomPicture(16, 8, 3);
    std::vector<uint8_t> out(16 * 8 * 4);
    vmac::scaleBGRABilinear(picture.pixels.data(), picture.bytesPerRow, 16, 8, out.data(), 64,
        NIntRect { 0, 0, 16, 8 }, NIntRect { 0, 0, 16, 8 });
    for (int64_t y = 0; y < 8; ++y)
        EXPECT_EQ(memcmp(out.data() + y * 64, picture.pixels.data() + y * picture.bytesPerRow, 64), 0);
    // A flat picture stays flat at any size.
    std::vector<uint8_t> flat(32 * 32 * 4, 0x80);
    std::vector<uint8_t> scaled(13 * 7 * 4, 0);
    vmac::scaleBGRABilinear(flat.data(), 128, 32, 32, scaled.data(), 13 * 4, NIntRect { 0, 0, 13, 7 },
        NIntRect { 0, 0, 13, 7 });
    for (uint8_t byte : scaled)
        EXPECT_EQ(byte, 0x80);
}

} // namespace
