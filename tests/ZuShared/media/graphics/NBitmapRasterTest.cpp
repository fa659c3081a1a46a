#include "ZuShared/media/graphics/NBitmapRaster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/text/NAttributedString.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/Image.h"
#include "tests/ZuShared/media/graphics/ReferenceImages.h"

namespace RasterTests {

constexpr double kPi = 3.141592653589793;

NSmartPtr<NBitmapRaster> canvas(int64_t width, int64_t height, NBitmapFormat format = kNBitmapFormatBGRA32)
{
    NSmartPtr<NBitmapRaster> bitmap = NMakeObject<NBitmapRaster>();
    bitmap->setFormat(format);
    EXPECT_TRUE(bitmap->setSize(width, height).ok());
    return bitmap;
}

NSmartPtr<NColor> color(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255)
{
    return NMakeObject<NColor>(r, g, b, a);
}

NSmartPtr<NString> text(const char* utf8)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(utf8, out);
    return out;
}

NSmartPtr<NFont> helvetica(float size, NFontStyle style = kNFontStyleRegular)
{
    NSmartPtr<NFont> font;
    NFont::create(text("Helvetica").get(), style, false, size, font);
    EXPECT_TRUE(font) << "is fonts-liberation2 installed?";
    return font;
}

// B, G, R, A of a pixel.
struct Pixel {
    int b, g, r, a;
};

Pixel pixelAt(NBitmap* bitmap, int64_t x, int64_t y)
{
    const uint8_t* p = bitmap->rowAddress(y) + x * 4;
    return Pixel { p[0], p[1], p[2], p[3] };
}

// Pixels of a row or a whole bitmap with any ink.
int64_t inkedPixels(NBitmap* bitmap, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    int64_t count = 0;
    for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x)
            count += pixelAt(bitmap, x, y).a > 0 ? 1 : 0;
    }
    return count;
}

int64_t inkedPixels(NBitmap* bitmap)
{
    return inkedPixels(bitmap, 0, 0, bitmap->size().width, bitmap->size().height);
}

bool samePixels(NBitmap* a, NBitmap* b)
{
    return a->bufferLength() == b->bufferLength()
        && std::equal(a->pixelData(), a->pixelData() + a->bufferLength(), b->pixelData());
}

// ---- The bitmap ----

TEST(NBitmapRaster, GeometryOfABGRA32Bitmap)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(10, 10);
    EXPECT_EQ(bitmap->bytesPerPixel(), 4);
    EXPECT_EQ(bitmap->bytesPerRow(), 40);
    EXPECT_EQ(bitmap->bufferLength(), 400);
    EXPECT_EQ(bitmap->rowAddress(3), bitmap->pixelData() + 120);
    EXPECT_EQ(bitmap->size().width, 10);
    EXPECT_EQ(inkedPixels(bitmap.get()), 0);
    NSmartPtr<NBitmapRaster> small = canvas(3, 2, kNBitmapFormatRGB555);
    EXPECT_EQ(small->bytesPerRow(), 6);
    EXPECT_EQ(small->bufferLength(), 12);
}

TEST(NBitmapRaster, RefusedSizesKeepTheBitmap)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(4, 4);
    bitmap->setFillColor(color(255, 0, 0).get());
    bitmap->fillRect(NRect { 0, 0, 4, 4 });
    uint8_t* pixels = bitmap->pixelData();
    struct Case {
        int64_t width;
        int64_t height;
    };
    const Case cases[] = { { -1, 4 }, { 4, -1 }, { INT64_MAX / 2, 4 }, { INT64_MAX / 8, INT64_MAX / 8 } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.width);
        EXPECT_EQ(bitmap->setSize(test.width, test.height).m_code, kNResultInvalidArguments);
        EXPECT_EQ(bitmap->pixelData(), pixels);
        EXPECT_EQ(bitmap->size().width, 4);
        EXPECT_EQ(pixelAt(bitmap.get(), 3, 3).r, 255);
    }
    // A new size brings new, cleared pixels and an empty path.
    bitmap->moveTo(1, 1);
    ASSERT_TRUE(bitmap->setSize(4, 4).ok());
    EXPECT_EQ(inkedPixels(bitmap.get()), 0);
    EXPECT_TRUE(bitmap->path().isEmpty());
}

TEST(NBitmapRaster, AnswersItsNamesAndCopiesItsPixels)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(6, 5);
    EXPECT_TRUE(NCast<NBitmapPlatform>(bitmap));
    EXPECT_TRUE(NCast<NBitmap>(bitmap));
    EXPECT_TRUE(NCast<MBitmapDrawing>(bitmap));
    EXPECT_EQ(bitmap->castTo(MObject::kClassName), static_cast<void*>(static_cast<NObject*>(bitmap.get())));
    bitmap->setFillColor(color(10, 200, 30).get());
    bitmap->fillRect(NRect { 1, 1, 3, 2 });
    NSmartPtr<NObject> copied;
    bitmap->copy(copied);
    NBitmapRaster* copy = NCast<NBitmapRaster>(copied);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->pixelData(), bitmap->pixelData());
    EXPECT_TRUE(samePixels(copy, bitmap.get()));
    bitmap->mutableCopy(copied);
    EXPECT_FALSE(copied);
}

TEST(NBitmapRaster, ImagesArePremultiplied)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(2, 1);
    bitmap->setFillColor(color(255, 0, 0, 128).get());
    bitmap->fillRect(NRect { 0, 0, 1, 1 });
    Pixel half = pixelAt(bitmap.get(), 0, 0);
    EXPECT_EQ(half.a, 128);
    EXPECT_EQ(half.r, 128);
    NSmartPtr<vmac::Image> image;
    bitmap->createCGImage(image);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout().bitmapInfo, vmac::kImageByteOrder32Little | vmac::kImageAlphaPremultipliedFirst);
}

TEST(NBitmapRaster, OtherFormatsKeepPixelsButDrawNothing)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(4, 4, kNBitmapFormatRGBA32);
    ASSERT_TRUE(bitmap->pixelData());
    bitmap->fillRect(NRect { 0, 0, 4, 4 });
    EXPECT_EQ(inkedPixels(bitmap.get()), 0);
}

// ---- Shapes ----

TEST(NBitmapRaster, FillRectColoursTheTopRow)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(10, 10);
    bitmap->setFillColor(color(0, 0, 255).get());
    bitmap->fillRect(NRect { 0, 0, 10, 1 });
    EXPECT_EQ(inkedPixels(bitmap.get(), 0, 0, 10, 1), 10);
    EXPECT_EQ(inkedPixels(bitmap.get()), 10);
    Pixel p = pixelAt(bitmap.get(), 4, 0);
    EXPECT_EQ(p.b, 255);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.a, 255);
}

TEST(NBitmapRaster, CoverageIsTheCoveredArea)
{
    struct Case {
        const char* name;
        NRect rect;
        int64_t x;
        int64_t y;
        int alpha;
    };
    const Case cases[] = {
        { "half a pixel across", { 0, 0, 2.5, 1 }, 2, 0, 128 },
        { "a quarter", { 0.5, 0.5, 1, 1 }, 0, 0, 64 },
        { "whole", { 0.5, 0.5, 1, 1 }, 5, 5, 0 },
        { "three quarters down", { 3, 0.25, 1, 5 }, 3, 0, 191 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NSmartPtr<NBitmapRaster> bitmap = canvas(8, 8);
        bitmap->fillRect(test.rect);
        EXPECT_NEAR(pixelAt(bitmap.get(), test.x, test.y).a, test.alpha, 1);
    }
}

TEST(NBitmapRaster, DrawCircleFillsAndOutlines)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(40, 40);
    bitmap->setFillColor(color(255, 0, 0).get());
    bitmap->setStrokeColor(color(0, 0, 255).get());
    bitmap->setLineWidth(4);
    bitmap->drawCircle(20, 20, 12);
    Pixel centre = pixelAt(bitmap.get(), 20, 20);
    EXPECT_EQ(centre.r, 255);
    EXPECT_EQ(centre.b, 0);
    Pixel edge = pixelAt(bitmap.get(), 32, 20); // on the circle, right
    EXPECT_EQ(edge.b, 255);
    EXPECT_EQ(edge.r, 0);
    Pixel top = pixelAt(bitmap.get(), 20, 7); // straddles y = 8
    EXPECT_EQ(top.b, 255);
    EXPECT_EQ(pixelAt(bitmap.get(), 2, 2).a, 0);
    // The outline reaches half the width outside: x up to 34.
    EXPECT_GT(pixelAt(bitmap.get(), 33, 20).a, 200);
    EXPECT_EQ(pixelAt(bitmap.get(), 35, 20).a, 0);
}

TEST(NBitmapRaster, LinesArcsAndDashes)
{
    // A line along a pixel row's centre covers that row alone.
    NSmartPtr<NBitmapRaster> bitmap = canvas(12, 8);
    bitmap->setLineWidth(1);
    bitmap->drawLine(0, 3.5f, 12, 3.5f);
    EXPECT_EQ(inkedPixels(bitmap.get(), 0, 3, 12, 4), 12);
    EXPECT_EQ(inkedPixels(bitmap.get()), 12);
    EXPECT_EQ(pixelAt(bitmap.get(), 6, 3).a, 255);

    // Dashes of 2 on, 2 off from the start of the line.
    NSmartPtr<NBitmapRaster> dashed = canvas(12, 8);
    const float pattern[] = { 2, 2 };
    dashed->setLineDash(pattern, 2);
    dashed->setLineWidth(1);
    dashed->drawLine(0, 3.5f, 12, 3.5f);
    std::string row;
    for (int64_t x = 0; x < 12; ++x)
        row += pixelAt(dashed.get(), x, 3).a == 255 ? '#' : (pixelAt(dashed.get(), x, 3).a == 0 ? '.' : '?');
    EXPECT_EQ(row, "##..##..##..");
    dashed->setLineDash(nullptr, 0);
    dashed->drawLine(0, 5.5f, 12, 5.5f);
    EXPECT_EQ(inkedPixels(dashed.get(), 0, 5, 12, 6), 12);

    // A quarter arc, clockwise in the y-up space from pi/2 to 0: the
    // upper-right quarter of the picture's circle.
    NSmartPtr<NBitmapRaster> arc = canvas(40, 40);
    arc->setLineWidth(2);
    arc->strokeArc(true, 20, 20, 10, float(kPi / 2), 0);
    EXPECT_GT(pixelAt(arc.get(), 27, 12).a, 0);
    EXPECT_EQ(pixelAt(arc.get(), 12, 12).a, 0);
    EXPECT_EQ(pixelAt(arc.get(), 27, 27).a, 0);
    EXPECT_EQ(pixelAt(arc.get(), 12, 27).a, 0);
}

TEST(NBitmapRaster, RoundedRectangleFigure)
{
    // Radius 0: the plain rectangle in the y-up space.
    NRasterPath plain;
    NBitmapRaster::roundedRectFigure(NRect { 2, 3, 10, 4 }, 0, 20, 1, plain);
    ASSERT_EQ(plain.subpaths().size(), 1u);
    EXPECT_EQ(plain.subpaths()[0].points[0].x, 2);
    EXPECT_EQ(plain.subpaths()[0].points[0].y, 13);
    EXPECT_EQ(plain.bounds().height, 4);

    // The first point is (x, y0 + r), rounded, plus 0.5 for an odd line width.
    struct Case {
        float lineWidth;
        double x;
        double y;
    };
    // y0 = 20 - 3 - 4.3 = 12.7, so y0 + r = 16.7.
    const Case cases[] = { { 1, 2.5, 17.5 }, { 3, 2.5, 17.5 }, { 3.7f, 2.5, 17.5 }, { 2, 2, 17 }, { 0, 2, 17 } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.lineWidth);
        NRasterPath figure;
        NBitmapRaster::roundedRectFigure(NRect { 2.2, 3, 10, 4.3 }, 4, 20, test.lineWidth, figure);
        ASSERT_FALSE(figure.isEmpty());
        const NPoint& first = figure.subpaths()[0].points[0];
        EXPECT_EQ(first.x, test.x);
        EXPECT_EQ(first.y, test.y);
        EXPECT_TRUE(figure.subpaths()[0].closed);
    }

    // Filled, the corners stay clear and the middle is covered.
    NSmartPtr<NBitmapRaster> bitmap = canvas(30, 20);
    bitmap->fillRoundedRect(NRect { 0, 0, 30, 20 }, 8);
    EXPECT_EQ(pixelAt(bitmap.get(), 0, 0).a, 0);
    EXPECT_EQ(pixelAt(bitmap.get(), 29, 19).a, 0);
    EXPECT_EQ(pixelAt(bitmap.get(), 15, 10).a, 255);
    EXPECT_EQ(pixelAt(bitmap.get(), 0, 10).a, 255);
}

TEST(NBitmapRaster, PathStaysUntilBeginPath)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(10, 10);
    bitmap->setFillColor(color(0, 0, 0, 128).get());
    bitmap->addRect(NRect { 0, 0, 5, 5 });
    bitmap->fillPath();
    EXPECT_EQ(pixelAt(bitmap.get(), 2, 2).a, 128);
    bitmap->fillPath();
    EXPECT_EQ(pixelAt(bitmap.get(), 2, 2).a, 192);
    bitmap->beginPath();
    bitmap->fillPath();
    EXPECT_EQ(pixelAt(bitmap.get(), 2, 2).a, 192);
}

TEST(NBitmapRaster, FillingUsesTheNonZeroRule)
{
    // Two overlapping squares turning the same way: covered once.
    NSmartPtr<NBitmapRaster> bitmap = canvas(10, 10);
    bitmap->setFillColor(color(0, 0, 0, 128).get());
    bitmap->addRect(NRect { 0, 0, 6, 6 });
    bitmap->addRect(NRect { 3, 3, 6, 6 });
    bitmap->fillPath();
    EXPECT_EQ(pixelAt(bitmap.get(), 4, 4).a, 128);
    EXPECT_EQ(pixelAt(bitmap.get(), 1, 1).a, 128);
    // A square turning the other way inside another cuts a hole.
    NSmartPtr<NBitmapRaster> ring = canvas(10, 10);
    ring->addRect(NRect { 0, 0, 10, 10 });
    ring->moveTo(3, 3);
    ring->lineTo(7, 3);
    ring->lineTo(7, 7);
    ring->lineTo(3, 7);
    ring->closePath();
    ring->fillPath();
    EXPECT_EQ(pixelAt(ring.get(), 1, 1).a, 255);
    EXPECT_EQ(pixelAt(ring.get(), 5, 5).a, 0);
}

TEST(NBitmapRaster, TransformAppliesToShapesAndPathDrawing)
{
    // The transform works in the y-up space: a translation of +3 in y moves
    // shapes up the picture.
    NSmartPtr<NBitmapRaster> bitmap = canvas(10, 10);
    NMatrix4 moved = NMatrix4::translation(4, 3, 0);
    bitmap->setTransform(moved);
    EXPECT_TRUE(bitmap->hasTransform());
    bitmap->fillRect(NRect { 0, 6, 2, 2 });
    EXPECT_EQ(inkedPixels(bitmap.get(), 4, 3, 6, 5), 4);
    EXPECT_EQ(inkedPixels(bitmap.get()), 4);

    // Building the path ignores the transform; filling applies it.
    NSmartPtr<NBitmapRaster> path = canvas(10, 10);
    path->setTransform(NMatrix4::scale(2, 2, 1));
    path->addRect(NRect { 0, 8, 2, 2 });
    EXPECT_EQ(path->path().bounds().y, 0);
    path->fillPath();
    EXPECT_EQ(inkedPixels(path.get(), 0, 6, 4, 10), 16);
    EXPECT_EQ(inkedPixels(path.get()), 16);

    path->setTransform(NMatrix4::identity());
    EXPECT_FALSE(path->hasTransform());
}

TEST(NBitmapRaster, GradientFillsThePathFromEndToEnd)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(20, 10);
    bitmap->addRect(NRect { 2, 2, 16, 6 });
    NSmartPtr<NMutableArray> colors;
    NMutableArray::create(colors);
    colors->addObject(color(255, 0, 0).get());
    colors->addObject(color(0, 0, 255).get());
    const float locations[] = { 0, 1 };
    bitmap->fillPathWithGradient(NPoint { 0, 0.5 }, NPoint { 1, 0.5 }, colors.get(), locations);
    Pixel left = pixelAt(bitmap.get(), 2, 5);
    Pixel right = pixelAt(bitmap.get(), 17, 5);
    Pixel middle = pixelAt(bitmap.get(), 10, 5);
    EXPECT_GT(left.r, 230);
    EXPECT_LT(left.b, 25);
    EXPECT_GT(right.b, 230);
    EXPECT_NEAR(middle.r, 128, 12);
    EXPECT_NEAR(middle.b, 128, 12);
    EXPECT_EQ(middle.a, 255);
    EXPECT_EQ(pixelAt(bitmap.get(), 1, 5).a, 0);
    EXPECT_EQ(pixelAt(bitmap.get(), 10, 1).a, 0);

    // A gradient covering only the left half leaves the rest unpainted.
    NSmartPtr<NBitmapRaster> half = canvas(20, 10);
    half->addRect(NRect { 0, 0, 20, 10 });
    half->fillPathWithGradient(NPoint { 0, 0 }, NPoint { 0.5, 0 }, colors.get(), locations);
    EXPECT_EQ(pixelAt(half.get(), 5, 5).a, 255);
    EXPECT_EQ(pixelAt(half.get(), 15, 5).a, 0);
}

TEST(NBitmapRaster, OutlandishArgumentsDrawSafely)
{
    // Unsized: every operation is a no-op.
    NSmartPtr<NBitmapRaster> unsized = NMakeObject<NBitmapRaster>();
    unsized->setFormat(kNBitmapFormatBGRA32);
    unsized->fillRect(NRect { 0, 0, 10, 10 });
    unsized->drawCircle(1, 1, 1);
    EXPECT_EQ(unsized->pixelData(), nullptr);

    NSmartPtr<NBitmapRaster> bitmap = canvas(16, 16);
    const float nan = __builtin_nanf("");
    bitmap->fillRect(NRect { -1e300, -1e300, 2e300, 2e300 });
    EXPECT_EQ(inkedPixels(bitmap.get()), 256);
    NSmartPtr<NBitmapRaster> other = canvas(16, 16);
    other->drawLine(-1e30f, 3, 1e30f, 9);
    other->drawCircle(nan, 4, 3);
    other->fillCircle(8, 8, nan);
    other->strokeArc(true, 8, 8, 1e30f, 0, 1e30f);
    const float broken[] = { -1, nan, 0 };
    other->setLineDash(broken, 3);
    other->drawLine(0, 8, 16, 8);
    EXPECT_EQ(inkedPixels(other.get(), 0, 8, 16, 9), 16); // an unusable pattern strokes solid
    const float tiny[] = { 1e-30f, 1e-30f };
    other->setLineDash(tiny, 2);
    other->drawLine(0, 12, 16, 12);
    const float fine[] = { 0.01f, 0.01f };
    other->setLineDash(fine, 2);
    other->drawLine(-1e9f, 14, 1e9f, 14); // would be 1e11 dashes
    EXPECT_EQ(inkedPixels(other.get(), 0, 13, 16, 15), 32);
    other->setTransform(NMatrix4::scale(nan, 1, 1));
    other->fillRect(NRect { 0, 0, 4, 4 });
    NSmartPtr<NMutableArray> notColours;
    NMutableArray::create(notColours);
    notColours->addObject(text("red").get());
    other->addRect(NRect { 0, 0, 4, 4 });
    other->fillPathWithGradient(NPoint { 0, 0 }, NPoint { 1, 1 }, notColours.get(), nullptr);
    other->fillPathWithGradient(NPoint { 0, 0 }, NPoint { 1, 1 }, nullptr, nullptr);
    other->drawString(nullptr, nullptr, 0, 0);
    other->drawTextInRect(text("x").get(), nullptr, 0, 0, NRect { 0, 0, 10, 10 });
    other->drawAttributedString(nullptr, 0, 0);
    EXPECT_EQ(other->measureText(text("x").get(), nullptr, 0, 10, 10).width, 0);
    other->glyphAdvances(text("x").get(), nullptr, nullptr);
}

// ---- Text ----

TEST(NBitmapRaster, TextBeforeAColourIsOpaqueBlack)
{
    NSmartPtr<NFont> font = helvetica(20);
    NSmartPtr<NBitmapRaster> bitmap = canvas(60, 30);
    bitmap->drawString(text("Hi").get(), font.get(), 2, 22);
    int maxAlpha = 0;
    for (int64_t y = 0; y < 30; ++y) {
        for (int64_t x = 0; x < 60; ++x) {
            Pixel p = pixelAt(bitmap.get(), x, y);
            maxAlpha = std::max(maxAlpha, p.a);
            EXPECT_EQ(p.r, 0);
        }
    }
    EXPECT_EQ(maxAlpha, 255);
    // The ink sits above the baseline at y = 22, from x = 2 on.
    EXPECT_EQ(inkedPixels(bitmap.get(), 0, 22, 60, 30), 0);
    EXPECT_EQ(inkedPixels(bitmap.get(), 0, 0, 2, 30), 0);
    EXPECT_GT(inkedPixels(bitmap.get(), 0, 8, 60, 22), 50);
}

TEST(NBitmapRaster, MeasureText)
{
    NSmartPtr<NFont> font = helvetica(12);
    NSmartPtr<NBitmapRaster> bitmap = NMakeObject<NBitmapRaster>();
    bitmap->setFormat(kNBitmapFormatBGRA32);
    EXPECT_EQ(bitmap->measureText(text("").get(), font.get(), 2, 100, 100).width, 0);
    EXPECT_EQ(bitmap->measureText(text("").get(), font.get(), 2, 100, 100).height, 0);
    // Measuring gives a bitmap without pixels a small one.
    EXPECT_EQ(bitmap->size().width, 128);

    NSize one = bitmap->measureText(text("Hello").get(), font.get(), 2, 1000, 1000);
    // Helvetica: H 722, e 556, l 222, l 222, o 556 thousandths.
    EXPECT_EQ(one.width, std::ceil(12 * 2.278));
    EXPECT_GT(one.height, 12);
    EXPECT_LT(one.height, 16);

    NSmartPtr<NString> longText = text("The quick brown fox jumps over the lazy dog again and again and again");
    struct Case {
        int32_t lineBreak;
        bool wraps;
    };
    const Case cases[] = { { 0, false }, { 1, true }, { 2, true }, { 3, false }, { 4, false }, { 5, false },
        { 9, true } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.lineBreak);
        NSize size = bitmap->measureText(longText.get(), font.get(), test.lineBreak, 100, 1000);
        EXPECT_LE(size.width, 100);
        EXPECT_GT(size.width, 80);
        if (test.wraps)
            EXPECT_GT(size.height, 3 * one.height);
        else
            EXPECT_EQ(size.height, one.height);
    }
    // The height constraint holds too: only whole lines that fit count.
    NSize two = bitmap->measureText(longText.get(), font.get(), 2, 100, 2.5 * one.height);
    EXPECT_LE(two.height, 2.5 * one.height);
    EXPECT_GT(two.height, 1.5 * one.height);
}

TEST(NBitmapRaster, AdvancesBoundsAndCharacterWidths)
{
    NSmartPtr<NFont> font = helvetica(100);
    NSmartPtr<NBitmapRaster> bitmap = canvas(8, 8);
    std::vector<double> advances { 1, 2, 3 };
    bitmap->glyphAdvances(text("Wi\xF0\x9F\x98\x80").get(), font.get(), &advances);
    ASSERT_EQ(advances.size(), 3u); // the surrogate pair is one glyph
    EXPECT_NEAR(advances[0], 94.4, 0.1);
    EXPECT_NEAR(advances[1], 22.2, 0.1);

    NRect bounds = bitmap->textBounds(text("Hg").get(), font.get());
    EXPECT_LT(bounds.y, -15); // the descender of g
    EXPECT_GT(bounds.y + bounds.height, 65); // the cap height
    EXPECT_GT(bounds.x, 0);
    EXPECT_LT(bounds.width, 72.2 + 55.6);
    NRect none = bitmap->textBounds(text("").get(), font.get());
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);

    double first = -1, width = -1, third = -1;
    bitmap->characterWidth('W', font.get(), &first, &width, &third);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(third, 0);
    EXPECT_GT(width, 80);
    EXPECT_LT(width, 100);
    double narrow = 0;
    bitmap->characterWidth('i', font.get(), &first, &narrow, &third);
    EXPECT_LT(narrow, width / 4);
    EXPECT_GT(narrow, 0);
}

TEST(NBitmapRaster, AlignmentAndLineBreakArguments)
{
    struct AlignCase {
        int32_t argument;
        NTextLayout::Align align;
    };
    const AlignCase aligns[] = { { 0, NTextLayout::Align::Left }, { 1, NTextLayout::Align::Right },
        { 2, NTextLayout::Align::Center }, { 3, NTextLayout::Align::Justified }, { 7, NTextLayout::Align::Left },
        { -1, NTextLayout::Align::Left } };
    for (const AlignCase& test : aligns)
        EXPECT_EQ(NBitmapRaster::textAlignment(test.argument), test.align) << test.argument;
    struct BreakCase {
        int32_t argument;
        NTextLayout::Break mode;
    };
    const BreakCase breaks[] = { { 0, NTextLayout::Break::Clipping }, { 1, NTextLayout::Break::CharacterWrap },
        { 2, NTextLayout::Break::WordWrap }, { 3, NTextLayout::Break::TruncateHead },
        { 4, NTextLayout::Break::TruncateTail }, { 5, NTextLayout::Break::TruncateMiddle },
        { 6, NTextLayout::Break::TruncateTail }, { 7, NTextLayout::Break::TruncateTail },
        { 8, NTextLayout::Break::WordWrap }, { 9, NTextLayout::Break::WordWrap } };
    for (const BreakCase& test : breaks)
        EXPECT_EQ(NBitmapRaster::lineBreakMode(test.argument), test.mode) << test.argument;

    // Alignment 7 lays text out as alignment 0; line break 9 as 2.
    NSmartPtr<NFont> font = helvetica(14);
    NSmartPtr<NString> words = text("Wrapped words in a narrow frame");
    NSmartPtr<NBitmapRaster> left = canvas(120, 80);
    NSmartPtr<NBitmapRaster> seven = canvas(120, 80);
    left->drawTextInRect(words.get(), font.get(), 0, 2, NRect { 0, 0, 90, 70 });
    seven->drawTextInRect(words.get(), font.get(), 7, 9, NRect { 0, 0, 90, 70 });
    EXPECT_TRUE(samePixels(left.get(), seven.get()));
    EXPECT_GT(inkedPixels(left.get(), 0, 30, 120, 80), 0); // wrapped onto later lines
    // Right alignment moves the ink to the frame's right edge.
    NSmartPtr<NBitmapRaster> right = canvas(120, 30);
    right->drawTextInRect(text("ab").get(), font.get(), 1, 0, NRect { 0, 0, 100, 20 });
    EXPECT_EQ(inkedPixels(right.get(), 0, 0, 70, 30), 0);
    EXPECT_GT(inkedPixels(right.get(), 80, 0, 102, 30), 0);
    // Clipping keeps the ink inside the frame.
    NSmartPtr<NBitmapRaster> clipped = canvas(120, 30);
    clipped->drawTextInRect(text("WWWWWWWWWWWW").get(), font.get(), 0, 0, NRect { 10, 0, 50, 20 });
    EXPECT_EQ(inkedPixels(clipped.get(), 62, 0, 120, 30), 0);
    EXPECT_GT(inkedPixels(clipped.get(), 50, 0, 61, 30), 0);
}

// ---- Pictures ----

NSmartPtr<NBitmapRaster> shapesPicture()
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(160, 120);
    bitmap->setFillColor(color(255, 255, 255).get());
    bitmap->fillRect(NRect { 0, 0, 160, 120 });
    bitmap->setFillColor(color(230, 60, 40).get());
    bitmap->setStrokeColor(color(20, 40, 160).get());
    bitmap->setLineWidth(3);
    bitmap->drawCircle(30, 30, 20);
    bitmap->setFillColor(color(60, 180, 90, 200).get());
    bitmap->drawRect(NRect { 60, 10, 40, 30 });
    bitmap->setLineWidth(1);
    bitmap->setFillColor(color(250, 200, 40).get());
    bitmap->fillRoundedRect(NRect { 110, 10, 40, 30 }, 8);
    bitmap->strokeRoundedRect(NRect { 110, 10, 40, 30 }, 8);
    const float dashes[] = { 6, 3 };
    bitmap->setLineDash(dashes, 2);
    bitmap->setLineWidth(2);
    bitmap->drawLine(10, 60, 150, 70);
    bitmap->setLineDash(nullptr, 0);
    bitmap->strokeArc(false, 30, 95, 15, 0, float(kPi));
    bitmap->beginPath();
    bitmap->moveTo(60, 110);
    bitmap->lineTo(80, 80);
    bitmap->lineTo(100, 110);
    bitmap->closePath();
    NSmartPtr<NMutableArray> colors;
    NMutableArray::create(colors);
    colors->addObject(color(40, 40, 220).get());
    colors->addObject(color(220, 40, 220).get());
    colors->addObject(color(240, 240, 40).get());
    const float locations[] = { 0, 0.5f, 1 };
    bitmap->fillPathWithGradient(NPoint { 0, 0 }, NPoint { 1, 1 }, colors.get(), locations);
    bitmap->setTransform(NMatrix4::rotationZ(-0.3f).product(NMatrix4::identity()));
    NMatrix4 turn = NMatrix4::translation(125, 25, 0);
    turn.rotateZ(0.4f);
    bitmap->setTransform(turn);
    bitmap->setFillColor(color(30, 30, 30, 160).get());
    bitmap->fillRect(NRect { -10, 110, 20, 10 });
    return bitmap;
}

NSmartPtr<NBitmapRaster> textPicture()
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(220, 160);
    bitmap->setFillColor(color(255, 255, 255).get());
    bitmap->fillRect(NRect { 0, 0, 220, 160 });
    NSmartPtr<NFont> font = helvetica(14);
    NSmartPtr<NFont> bold = helvetica(14, kNFontStyleBold);
    bitmap->setTextColor(color(20, 20, 20).get());
    bitmap->drawString(text("Quartz-free text: Ag").get(), font.get(), 4, 16);
    bitmap->setTextColor(color(160, 20, 20).get());
    bitmap->drawTextInRect(text("Centred words that wrap inside the frame").get(), bold.get(), 2, 2,
        NRect { 4, 22, 120, 40 });
    bitmap->setStrokeColor(color(200, 200, 200).get());
    bitmap->setLineWidth(1);
    bitmap->strokeRect(NRect { 4, 22, 120, 40 });
    bitmap->setTextColor(color(20, 90, 20).get());
    const int32_t truncations[] = { 3, 4, 5 };
    for (int i = 0; i < 3; ++i) {
        bitmap->drawTextInRect(text("A long line that must be truncated").get(), font.get(), 0, truncations[i],
            NRect { 130, double(24 + 18 * i), 86, 14 });
    }
    NSmartPtr<NAttributedString> attributed;
    NSmartPtr<NMutableDictionary> first;
    NMutableDictionary::create(first);
    first->setObjectForKey(bold.get(), text("NSFont").get());
    first->setObjectForKey(color(20, 20, 200).get(), text("CTForegroundColor").get());
    first->setObjectForKey(color(250, 230, 120).get(), text("CTBackgroundColor").get());
    NAttributedString::withStringAttributes(text("Attributed run").get(), first.get(), attributed);
    bitmap->drawAttributedString(attributed.get(), 4, 90);
    NMatrix4 tilt = NMatrix4::rotationZ(0.2f);
    tilt.m[12] = 10;
    bitmap->setTransform(tilt);
    bitmap->setTextColor(color(120, 20, 160).get());
    bitmap->drawString(text("Tilted").get(), font.get(), 20, 130);
    return bitmap;
}

TEST(NBitmapRaster, ShapesMatchTheReferencePicture)
{
    NSmartPtr<NBitmapRaster> bitmap = shapesPicture();
    ReferenceImages::expectMatches(bitmap.get(), "shapes", 0.002);
}

TEST(NBitmapRaster, TextMatchesTheReferencePicture)
{
    NSmartPtr<NBitmapRaster> bitmap = textPicture();
    ReferenceImages::expectMatches(bitmap.get(), "text", 0.01);
}

} // namespace RasterTests
