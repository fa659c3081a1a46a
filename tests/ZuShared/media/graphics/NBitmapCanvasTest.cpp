#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/media/graphics/MBitmapReadOnly.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NColor.h"
#include "tests/ZuShared/media/graphics/NBitmapCanvasTestSupport.h"

using CanvasTest::ExactBitmap;
using CanvasTest::exactBitmap;

namespace {

NSmartPtr<NBitmapCanvas> canvasOver(NBitmap* bitmap)
{
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(bitmap, canvas);
    return canvas;
}

// The pixel (0, 0) as bytes in memory order.
std::vector<uint8_t> firstPixelBytes(ExactBitmap& b)
{
    return std::vector<uint8_t>(b.at(0, 0), b.at(0, 0) + b.bitmap->bytesPerPixel());
}

std::vector<uint8_t> bytesOf16(uint16_t value)
{
    return { uint8_t(value & 0xFF), uint8_t(value >> 8) };
}

// RGBA 12 34 56 78 as bytes of each 32-bit order.
const uint8_t kRGBA[4] = { 0x12, 0x34, 0x56, 0x78 };
const uint8_t kBGRA[4] = { 0x56, 0x34, 0x12, 0x78 };

struct ConversionCase {
    const char* name;
    NBitmapFormat format;
    std::function<void(NBitmapCanvas*)> apply;
    std::vector<uint8_t> expected;
};

TEST(NBitmapCanvas, ConversionTableForEveryPairOfFormats)
{
    const uint16_t p555 = (1 << 10) | (2 << 5) | 3;      // R 8, G 16, B 24
    const uint16_t p565 = (31 << 11) | (1 << 5) | 2;     // R 255, G 4, B 16
    const uint8_t grey[1] = { 0xA0 };
    const uint8_t bgr233[1] = { 0xFF };
    const uint8_t rgb24[3] = { 1, 2, 3 };
    auto put32 = [](const uint8_t* bytes, bool bgra) {
        return [bytes, bgra](NBitmapCanvas* c) {
            if (bgra)
                c->putPixelsBGRA32(bytes, 1, 1, 4, false, 0, 0);
            else
                c->putPixelsRGBA32(bytes, 1, 1, 4, false, 0, 0);
        };
    };
    auto put16 = [](uint16_t value, bool is555) {
        return [value, is555](NBitmapCanvas* c) {
            if (is555)
                c->putPixelsRGB555(&value, 1, 1, 2, false, 0, 0);
            else
                c->putPixelsRGB565(&value, 1, 1, 2, false, 0, 0);
        };
    };
    auto putGrey = [&grey](NBitmapCanvas* c) { c->putPixelsGrey4(grey, 1, NIntRect { 0, 0, 1, 1 }); };
    auto put233 = [&bgr233](NBitmapCanvas* c) { c->putPixelsBGR233(bgr233, 1, NIntRect { 0, 0, 1, 1 }); };
    auto put24 = [&rgb24](NBitmapCanvas* c) { c->putPixelsRGB24(rgb24, 3, NIntRect { 0, 0, 1, 1 }); };
    auto fill = [](NBitmapCanvas* c) { c->fillPixelsRGBA32(0x78563412, NIntRect { 0, 0, 1, 1 }); };
    const ConversionCase cases[] = {
        { "RGBA into RGBA", kNBitmapFormatRGBA32, put32(kRGBA, false), { 0x12, 0x34, 0x56, 0x78 } },
        { "RGBA into BGRA", kNBitmapFormatBGRA32, put32(kRGBA, false), { 0x56, 0x34, 0x12, 0x78 } },
        { "RGBA into 555", kNBitmapFormatRGB555, put32(kRGBA, false), bytesOf16(0x08CA) },
        { "RGBA into 565", kNBitmapFormatRGB565, put32(kRGBA, false), bytesOf16(0x11AA) },
        { "BGRA into RGBA", kNBitmapFormatRGBA32, put32(kBGRA, true), { 0x12, 0x34, 0x56, 0x78 } },
        { "BGRA into BGRA", kNBitmapFormatBGRA32, put32(kBGRA, true), { 0x56, 0x34, 0x12, 0x78 } },
        { "BGRA into 555", kNBitmapFormatRGB555, put32(kBGRA, true), bytesOf16(0x08CA) },
        { "BGRA into 565", kNBitmapFormatRGB565, put32(kBGRA, true), bytesOf16(0x11AA) },
        { "555 into RGBA", kNBitmapFormatRGBA32, put16(p555, true), { 8, 16, 24, 255 } },
        { "555 into BGRA", kNBitmapFormatBGRA32, put16(p555, true), { 24, 16, 8, 255 } },
        { "555 into 555", kNBitmapFormatRGB555, put16(p555, true), bytesOf16(p555) },
        { "555 into 565 unchanged", kNBitmapFormatRGB565, put16(p555, true), bytesOf16(p555) },
        { "565 into RGBA", kNBitmapFormatRGBA32, put16(p565, false), { 255, 4, 16, 255 } },
        { "565 into BGRA", kNBitmapFormatBGRA32, put16(p565, false), { 16, 4, 255, 255 } },
        { "565 into 555 unchanged", kNBitmapFormatRGB555, put16(p565, false), bytesOf16(p565) },
        { "565 into 565", kNBitmapFormatRGB565, put16(p565, false), bytesOf16(p565) },
        { "BGR233 into RGBA", kNBitmapFormatRGBA32, put233, { 224, 224, 192, 255 } },
        { "BGR233 into BGRA", kNBitmapFormatBGRA32, put233, { 192, 224, 224, 255 } },
        { "BGR233 into 555", kNBitmapFormatRGB555, put233, bytesOf16(0x7398) },
        { "BGR233 into 565", kNBitmapFormatRGB565, put233, bytesOf16(0xE718) },
        { "grey into RGBA", kNBitmapFormatRGBA32, putGrey, { 0xA0, 0xA0, 0xA0, 255 } },
        { "grey into BGRA", kNBitmapFormatBGRA32, putGrey, { 0xA0, 0xA0, 0xA0, 255 } },
        { "grey into 555", kNBitmapFormatRGB555, putGrey, bytesOf16(0x5294) },
        { "grey into 565", kNBitmapFormatRGB565, putGrey, bytesOf16(0xA514) },
        { "24-bit into RGBA", kNBitmapFormatRGBA32, put24, { 1, 2, 3, 255 } },
        { "24-bit keeps its byte order in BGRA", kNBitmapFormatBGRA32, put24, { 1, 2, 3, 255 } },
        { "24-bit leaves 555 alone", kNBitmapFormatRGB555, put24, { 0xEE, 0xEE } },
        { "24-bit leaves 565 alone", kNBitmapFormatRGB565, put24, { 0xEE, 0xEE } },
        { "fill into RGBA", kNBitmapFormatRGBA32, fill, { 0x12, 0x34, 0x56, 0x78 } },
        { "fill into BGRA", kNBitmapFormatBGRA32, fill, { 0x56, 0x34, 0x12, 0x78 } },
        { "fill into 555", kNBitmapFormatRGB555, fill, bytesOf16(0x08CA) },
        { "fill into 565", kNBitmapFormatRGB565, fill, bytesOf16(0x11AA) },
        { "BGR233 fill into BGRA", kNBitmapFormatBGRA32,
            [](NBitmapCanvas* c) { c->fillPixelsBGR233(0xFF, NIntRect { 0, 0, 1, 1 }); }, { 192, 224, 224, 255 } },
        { "555 fill into BGRA", kNBitmapFormatBGRA32,
            [p555](NBitmapCanvas* c) { c->fillPixelsRGB555(p555, NIntRect { 0, 0, 1, 1 }); }, { 24, 16, 8, 255 } },
        { "565 fill into RGBA", kNBitmapFormatRGBA32,
            [p565](NBitmapCanvas* c) { c->fillPixelsRGB565(p565, NIntRect { 0, 0, 1, 1 }); }, { 255, 4, 16, 255 } },
        { "565 fill into 555 unchanged", kNBitmapFormatRGB555,
            [p565](NBitmapCanvas* c) { c->fillPixelsRGB565(p565, NIntRect { 0, 0, 1, 1 }); }, bytesOf16(p565) },
        { "BGRA fill into RGBA", kNBitmapFormatRGBA32,
            [](NBitmapCanvas* c) { c->fillPixelsBGRA32(0x78123456, NIntRect { 0, 0, 1, 1 }); },
            { 0x12, 0x34, 0x56, 0x78 } },
        { "32-bit fill is written as given", kNBitmapFormatBGRA32,
            [](NBitmapCanvas* c) { c->fillPixels32(0x78563412, NIntRect { 0, 0, 1, 1 }); },
            { 0x12, 0x34, 0x56, 0x78 } },
        { "32-bit fill into 565 as RGBA", kNBitmapFormatRGB565,
            [](NBitmapCanvas* c) { c->fillPixels32(0x78563412, NIntRect { 0, 0, 1, 1 }); }, bytesOf16(0x11AA) },
        { "32-bit put is copied as given", kNBitmapFormatBGRA32,
            [](NBitmapCanvas* c) { c->putPixels32(kRGBA, 4, NIntRect { 0, 0, 1, 1 }); }, { 0x12, 0x34, 0x56, 0x78 } },
        { "32-bit put into 555 as RGBA", kNBitmapFormatRGB555,
            [](NBitmapCanvas* c) { c->putPixels32(kRGBA, 4, NIntRect { 0, 0, 1, 1 }); }, bytesOf16(0x08CA) },
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBitmap b = exactBitmap(c.format, 2, 2, 0xEE);
        c.apply(canvasOver(b.bitmap.get()).get());
        EXPECT_EQ(firstPixelBytes(b), c.expected);
        // Only the one pixel changed.
        EXPECT_EQ(*b.at(1, 1), 0xEE);
    }
}

TEST(NBitmapCanvas, ReadsConvertToTheAskedFormat)
{
    struct Case {
        const char* name;
        NBitmapFormat format;
        std::vector<uint8_t> pixel;
        void (NBitmapCanvas::*read)(void*, int64_t, NIntRect);
        std::vector<uint8_t> expected;
    };
    const uint16_t p565 = (31 << 11) | (1 << 5) | 2;
    const Case cases[] = {
        { "565 as RGBA", kNBitmapFormatRGB565, bytesOf16(p565), &NBitmapCanvas::readPixels32, { 255, 4, 16, 255 } },
        { "565 as BGRA", kNBitmapFormatRGB565, bytesOf16(p565), &NBitmapCanvas::readPixelsBGRA32,
            { 16, 4, 255, 255 } },
        { "565 as 555 unchanged", kNBitmapFormatRGB565, bytesOf16(p565), &NBitmapCanvas::readPixelsRGB555,
            bytesOf16(p565) },
        { "RGBA as 565", kNBitmapFormatRGBA32, { 0x12, 0x34, 0x56, 0x78 }, &NBitmapCanvas::readPixelsRGB565,
            bytesOf16(0x11AA) },
        { "BGRA as 555", kNBitmapFormatBGRA32, { 0x56, 0x34, 0x12, 0x78 }, &NBitmapCanvas::readPixelsRGB555,
            bytesOf16(0x08CA) },
        { "BGRA rows unchanged", kNBitmapFormatBGRA32, { 0x56, 0x34, 0x12, 0x78 }, &NBitmapCanvas::readPixels32,
            { 0x56, 0x34, 0x12, 0x78 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBitmap b = exactBitmap(c.format, 1, 1);
        std::memcpy(b.at(0, 0), c.pixel.data(), c.pixel.size());
        std::vector<uint8_t> out(c.expected.size(), 0);
        (canvasOver(b.bitmap.get()).get()->*c.read)(out.data(), int64_t(out.size()), NIntRect { 0, 0, 1, 1 });
        EXPECT_EQ(out, c.expected);
    }
}

TEST(NBitmapCanvas, Grey4OddWidthTakesTheHighNibbleOfTheLastByte)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 3, 2);
    const uint8_t nibbles[4] = { 0x12, 0x3F, 0x45, 0x6F };
    canvasOver(b.bitmap.get())->putPixelsGrey4(nibbles, 2, NIntRect { 0, 0, 3, 2 });
    const uint8_t expected[2][3] = { { 1, 2, 3 }, { 4, 5, 6 } };
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(b.pixel(x, y), 0xFF000000u | uint32_t(expected[y][x] << 4) * 0x010101u) << x << "," << y;
    }
}

TEST(NBitmapCanvas, MaskSetsForegroundAndBackgroundOnlyWhenOpaque)
{
    for (bool opaque : { false, true }) {
        SCOPED_TRACE(opaque);
        ExactBitmap b = exactBitmap(kNBitmapFormatBGRA32, 10, 1, 0x11);
        const uint8_t mask[2] = { 0xA0, 0x40 }; // pixels 0, 2 and 9 set
        canvasOver(b.bitmap.get())->putMask(mask, 10, 1, 2, 0xFF0000FF, 0, 0, 0xFF00FF00, opaque);
        for (int x = 0; x < 10; ++x) {
            bool set = x == 0 || x == 2 || x == 9;
            // Red and green swapped into BGRA order.
            uint32_t expected = set ? 0xFFFF0000 : (opaque ? 0xFF00FF00 : 0x11111111);
            EXPECT_EQ(b.pixel(x, 0), expected) << x;
        }
    }
}

TEST(NBitmapCanvas, BitsRunOnAsOneStreamWithoutAStrideAndByRowWithOne)
{
    // 3 x 2 pixels: row 0 = 1 0 1, row 1 = 0 1 1.
    const uint8_t stream[1] = { 0x35 };   // bits 0..5 = 1 0 1 0 1 1
    const uint8_t rows[2] = { 0x05, 0x06 };
    const uint32_t expected[2][3] = { { 7, 9, 7 }, { 9, 7, 7 } };
    for (int64_t stride : { 0, 1 }) {
        SCOPED_TRACE(stride);
        ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 3, 2);
        canvasOver(b.bitmap.get())->putBits32(stride == 0 ? stream : rows, 7, 9, 3, 2, stride, 0, 0);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(b.pixel(x, y), expected[y][x]) << x << "," << y;
        }
        ExactBitmap s = exactBitmap(kNBitmapFormatRGB565, 3, 2);
        canvasOver(s.bitmap.get())->putBits16(stride == 0 ? stream : rows, 7, 9, 3, 2, stride, 0, 0);
        EXPECT_EQ(s.pixel(2, 1), 7u);
        EXPECT_EQ(s.pixel(0, 1), 9u);
    }
}

TEST(NBitmapCanvas, MaskedPutsUseOneValuePerSetBitAndCountThem)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGB565, 4, 1, 0);
    const uint8_t mask[1] = { 0x0A }; // pixels 1 and 3
    const uint8_t codes[2] = { 0xFF, 0x07 };
    int64_t used = -1;
    // Placed one pixel to the left: pixel 3 lands at column 2, pixel 1 at 0.
    canvasOver(b.bitmap.get())->putMaskedBGR233(mask, codes, 4, 1, 0, -1, 0, &used);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(b.pixel(0, 0), 0xE718u);
    EXPECT_EQ(b.pixel(2, 0), uint32_t(28 << 11));
    EXPECT_EQ(b.pixel(1, 0), 0u);

    ExactBitmap w = exactBitmap(kNBitmapFormatBGRA32, 4, 1, 0);
    const uint32_t words[2] = { 0x01020304, 0x05060708 };
    canvasOver(w.bitmap.get())->putMaskedPixels32(mask, words, 4, 1, 0, 0, 0, &used);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(w.pixel(1, 0), 0x01020304u);
    EXPECT_EQ(w.pixel(3, 0), 0x05060708u);
}

TEST(NBitmapCanvas, AlphaFromMaskOnlyTouchesTheAlphaByte)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 3, 2, 0x40);
    const uint8_t mask[2] = { 0xA0, 0x40 };
    // Wider than the bitmap: cut to it.
    canvasOver(b.bitmap.get())->setAlphaFromMask(mask, 1, 8, 5);
    EXPECT_EQ(b.pixel(0, 0), 0xFF404040u);
    EXPECT_EQ(b.pixel(1, 0), 0x00404040u);
    EXPECT_EQ(b.pixel(2, 0), 0xFF404040u);
    EXPECT_EQ(b.pixel(1, 1), 0xFF404040u);
    EXPECT_EQ(b.pixel(0, 1), 0x00404040u);
}

TEST(NBitmapCanvas, BottomUpSourcesArePutUpsideDown)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 1, 3);
    const uint32_t rows[3] = { 1, 2, 3 };
    canvasOver(b.bitmap.get())->putPixelsRGBA32(rows, 1, 3, 4, true, 0, 0);
    EXPECT_EQ(b.pixel(0, 0), 3u);
    EXPECT_EQ(b.pixel(0, 2), 1u);
}

// A numbered picture: pixel (x, y) holds y x 100 + x + 1.
void numberPixels(ExactBitmap& b)
{
    NIntSize size = b.bitmap->size();
    for (int64_t y = 0; y < size.height; ++y) {
        for (int64_t x = 0; x < size.width; ++x)
            b.setPixel(x, y, uint32_t(y * 100 + x + 1));
    }
}

TEST(NBitmapCanvas, CopyRectIsOverlapSafeInEveryDirection)
{
    struct Case {
        int64_t x, y;
        NIntRect source;
    };
    const Case cases[] = {
        { 1, 2, { 1, 1, 4, 4 } },  // down by one row, right... onto itself
        { 1, 0, { 1, 1, 4, 4 } },  // up
        { 2, 1, { 1, 1, 4, 4 } },  // right
        { 0, 1, { 1, 1, 4, 4 } },  // left
        { -2, -1, { 0, 0, 4, 4 } }, // partly off the top-left corner
        { 4, 4, { 0, 0, 4, 4 } },  // partly off the bottom-right corner
        { 0, 0, { -3, -2, 6, 6 } }, // a source partly outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 6, 6);
        numberPixels(b);
        ExactBitmap expected = exactBitmap(kNBitmapFormatRGBA32, 6, 6);
        numberPixels(expected);
        // Through a separate copy of the picture.
        for (int64_t r = 0; r < c.source.height; ++r) {
            for (int64_t k = 0; k < c.source.width; ++k) {
                int64_t sx = c.source.x + k, sy = c.source.y + r, dx = c.x + k, dy = c.y + r;
                if (sx < 0 || sy < 0 || sx >= 6 || sy >= 6 || dx < 0 || dy < 0 || dx >= 6 || dy >= 6)
                    continue;
                expected.setPixel(dx, dy, uint32_t(sy * 100 + sx + 1));
            }
        }
        canvasOver(b.bitmap.get())->copyRect(c.x, c.y, c.source);
        EXPECT_EQ(*b.pixels, *expected.pixels);
    }
}

TEST(NBitmapCanvas, Block8CopiesOnlyWholeBlocksInside)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGB565, 16, 16);
    numberPixels(b);
    NSmartPtr<NBitmapCanvas> canvas = canvasOver(b.bitmap.get());
    canvas->copyBlock8(0, 0, 8, 8);
    EXPECT_EQ(b.pixel(15, 15), 7u * 100 + 7 + 1);
    std::vector<uint8_t> before = *b.pixels;
    canvas->copyBlock8(9, 0, 0, 0);  // source past the edge
    canvas->copyBlock8(0, 0, 0, 12); // destination past the edge
    canvas->copyBlock8(-1, 0, 0, 0);
    EXPECT_EQ(*b.pixels, before);
}

TEST(NBitmapCanvas, FillKeepsTheWidthOfANegativeOrigin)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, 10, 2);
    NSmartPtr<NBitmapCanvas> canvas = canvasOver(b.bitmap.get());
    canvas->fillPixelsRGBA32(7, NIntRect { -5, 0, 4, 1 });
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(b.pixel(x, 0), x < 4 ? 7u : 0u) << x;
    NIntRect rect { -5, 12, 30, 4 };
    canvas->clipRect(rect);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 1);
    EXPECT_EQ(rect.width, 10);
    EXPECT_EQ(rect.height, 1);
    // Huge rectangles neither wrap nor reach outside.
    canvas->fillPixelsRGBA32(9, NIntRect { INT64_MAX - 1, INT64_MIN, INT64_MAX, INT64_MAX });
    canvas->fillPixelsRGBA32(9, NIntRect { 2, 1, -3, 5 });
}

TEST(NBitmapCanvas, FillWithColorCoversTheBitmap)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatBGRA32, 3, 3);
    NSmartPtr<NColor> red;
    NColor::withComponents(255, 0, 0, 255, red);
    canvasOver(b.bitmap.get())->fillWithColor(red.get());
    EXPECT_EQ(b.pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(b.pixel(2, 2), 0xFFFF0000u);
}

// Every put and read at positions that leave the bitmap on each side: the
// exact-size buffer lets the sanitizer see any stray access, and the part
// inside matches the same block put whole into a larger bitmap.
TEST(NBitmapCanvas, PutsAndReadsAreClippedToTheBitmap)
{
    const int64_t kSide = 5;
    std::vector<uint8_t> source(size_t(8 * 8 * 4));
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 7 + 3);
    using Put = std::function<void(NBitmapCanvas*, int64_t, int64_t)>;
    const uint8_t* s = source.data();
    const std::pair<const char*, Put> puts[] = {
        { "RGBA32", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsRGBA32(s, 4, 4, 32, false, x, y); } },
        { "BGRA32 bottom-up",
            [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsBGRA32(s, 4, 4, 32, true, x, y); } },
        { "RGB565", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsRGB565(s, 4, 4, 8, false, x, y); } },
        { "32", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixels32(s, 16, NIntRect { x, y, 4, 4 }); } },
        { "24", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsRGB24(s, 12, NIntRect { x, y, 4, 4 }); } },
        { "233", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsBGR233(s, 4, NIntRect { x, y, 4, 4 }); } },
        { "grey", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putPixelsGrey4(s, 2, NIntRect { x, y, 4, 4 }); } },
        { "mask", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putMask(s, 4, 4, 1, 1, x, y, 2, true); } },
        { "bits", [s](NBitmapCanvas* c, int64_t x, int64_t y) { c->putBits32(s, 1, 2, 4, 4, 0, x, y); } },
        { "masked", [s](NBitmapCanvas* c, int64_t x, int64_t y) {
             int64_t used = 0;
             c->putMaskedPixels32(s, reinterpret_cast<const uint32_t*>(s + 8), 4, 4, 0, x, y, &used);
         } },
    };
    const int64_t positions[] = { -3, -1, 0, 2, 4, 7 };
    for (const auto& [name, put] : puts) {
        for (NBitmapFormat format : { kNBitmapFormatRGBA32, kNBitmapFormatRGB555 }) {
            ExactBitmap whole = exactBitmap(format, 20, 20);
            put(canvasOver(whole.bitmap.get()).get(), 8, 8);
            for (int64_t x : positions) {
                for (int64_t y : positions) {
                    SCOPED_TRACE(testing::Message() << name << " format " << format << " at " << x << "," << y);
                    ExactBitmap b = exactBitmap(format, kSide, kSide);
                    put(canvasOver(b.bitmap.get()).get(), x, y);
                    for (int64_t py = 0; py < kSide; ++py) {
                        for (int64_t px = 0; px < kSide; ++px) {
                            bool inside = px >= x && px < x + 4 && py >= y && py < y + 4;
                            uint32_t expected = inside ? whole.pixel(8 + px - x, 8 + py - y) : 0;
                            ASSERT_EQ(b.pixel(px, py), expected) << px << "," << py;
                        }
                    }
                    // Reading the same rectangle back gives the part inside.
                    std::vector<uint32_t> read(4 * 4, 0xABABABAB);
                    canvasOver(b.bitmap.get())->readPixels32(read.data(), 16, NIntRect { x, y, 4, 4 });
                    if (format != kNBitmapFormatRGBA32)
                        continue;
                    for (int64_t r = 0; r < 4; ++r) {
                        for (int64_t k = 0; k < 4; ++k) {
                            bool inside = x + k >= 0 && x + k < kSide && y + r >= 0 && y + r < kSide;
                            ASSERT_EQ(read[size_t(r * 4 + k)], inside ? b.pixel(x + k, y + r) : 0xABABABABu);
                        }
                    }
                }
            }
        }
    }
}

TEST(NBitmapCanvas, CopyRectToBitmapTakesThePartInside)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGB555, 6, 6);
    numberPixels(b);
    NSmartPtr<NBitmapGeneric> copy;
    canvasOver(b.bitmap.get())->copyRectToBitmap(NIntRect { 4, -1, 5, 3 }, copy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->format(), kNBitmapFormatRGB555);
    EXPECT_EQ(copy->size().width, 2);
    EXPECT_EQ(copy->size().height, 2);
    uint16_t p;
    std::memcpy(&p, copy->rowAddress(1) + 2, 2);
    EXPECT_EQ(p, 1 * 100 + 5 + 1);
    canvasOver(b.bitmap.get())->copyRectToBitmap(NIntRect { 7, 7, 5, 3 }, copy);
    EXPECT_FALSE(copy);
}

TEST(NBitmapCanvas, ScaledDrawSteps)
{
    ExactBitmap source = exactBitmap(kNBitmapFormatRGBA32, 4, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            source.setPixel(x, y, 0xFF000000u | uint32_t(x * 60) | uint32_t(y * 60) << 8 | uint32_t((x + y) * 20) << 16);
    }
    // To one pixel: the top-left source pixel.
    ExactBitmap one = exactBitmap(kNBitmapFormatRGBA32, 1, 1);
    canvasOver(one.bitmap.get())->drawBitmapInRect(source.bitmap.get(), NIntRect { 0, 0, 4, 4 }, NIntRect { 0, 0, 1, 1 });
    EXPECT_EQ(one.pixel(0, 0), source.pixel(0, 0));
    // To 8 x 8: the step is 28086, so the last column takes source column
    // 2 (7 x 28086 >> 16 = 2) and the last row is the source's last row.
    ExactBitmap eight = exactBitmap(kNBitmapFormatRGBA32, 8, 8);
    canvasOver(eight.bitmap.get())->drawBitmapInRect(source.bitmap.get(), NIntRect { 0, 0, 4, 4 },
        NIntRect { 0, 0, 8, 8 });
    EXPECT_EQ(eight.pixel(7, 7), source.pixel(2, 3));
    EXPECT_EQ(eight.pixel(0, 7), source.pixel(0, 3));
    EXPECT_EQ(eight.pixel(0, 0), source.pixel(0, 0));
    // Mixed formats are not scaled; a source rectangle outside is refused.
    ExactBitmap other = exactBitmap(kNBitmapFormatBGRA32, 8, 8, 0x55);
    canvasOver(other.bitmap.get())->drawBitmapInRect(source.bitmap.get(), NIntRect { 0, 0, 4, 4 },
        NIntRect { 0, 0, 8, 8 });
    canvasOver(other.bitmap.get())->drawBitmapInRect(source.bitmap.get(), NIntRect { 2, 2, 4, 4 },
        NIntRect { 0, 0, 4, 4 });
    EXPECT_EQ(other.pixel(0, 0), 0x55555555u);
    // Equal sizes copy, converting the format.
    canvasOver(other.bitmap.get())->drawBitmapInRect(source.bitmap.get(), NIntRect { 1, 2, 2, 2 },
        NIntRect { 6, 6, 2, 2 });
    uint32_t copied = source.pixel(1, 2);
    EXPECT_EQ(other.pixel(6, 6), (copied & 0xFF00FF00u) | (copied & 0xFF) << 16 | ((copied >> 16) & 0xFF));
}

} // namespace
