#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/media/graphics/MBitmapDrawing.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/text/NMutableAttributedString.h"
#include "ZuShared/text/NString.h"

namespace {

std::string textOf(NString* text)
{
    return text ? std::string(text->cString()) : std::string("(null)");
}

// A bitmap that records every drawing call it receives, one line each.
class RecordingBitmap : public NBitmapGeneric, public MBitmapDrawing {
    N_CLASS(RecordingBitmap, NBitmapGeneric, MBitmapDrawing)
public:
    std::vector<std::string> calls;
    std::vector<double> advances { 3.5, 4.25 };

    template<typename... Values>
    void record(const char* name, const Values&... values)
    {
        std::ostringstream line;
        line << name;
        ((line << ' ' << values), ...);
        calls.push_back(line.str());
    }
    static std::string rect(NRect r)
    {
        std::ostringstream text;
        text << r.x << ',' << r.y << ',' << r.width << ',' << r.height;
        return text.str();
    }
    static std::string color(NColor* c) { return c ? std::to_string(c->value()) : std::string("none"); }

    void setFillColor(NColor* c) override { record("setFillColor", color(c)); }
    void setStrokeColor(NColor* c) override { record("setStrokeColor", color(c)); }
    void setTextColor(NColor* c) override { record("setTextColor", color(c)); }
    void setDrawingFlag(bool flag) override { record("setDrawingFlag", flag); }
    void setLineWidth(float width) override { record("setLineWidth", width); }
    void setLineDash(const float* lengths, int64_t count) override { record("setLineDash", lengths[0], count); }
    void setTransform(NMatrix4 transform) override { record("setTransform", transform.m[12]); }
    void drawCircle(float cx, float cy, float r) override { record("drawCircle", cx, cy, r); }
    void fillCircle(float cx, float cy, float r) override { record("fillCircle", cx, cy, r); }
    void strokeCircle(float cx, float cy, float r) override { record("strokeCircle", cx, cy, r); }
    void drawLine(float a, float b, float c, float d) override { record("drawLine", a, b, c, d); }
    void strokeArc(bool cw, float cx, float cy, float r, float s, float e) override
    {
        record("strokeArc", cw, cx, cy, r, s, e);
    }
    void drawRect(NRect r) override { record("drawRect", rect(r)); }
    void fillRect(NRect r) override { record("fillRect", rect(r)); }
    void strokeRect(NRect r) override { record("strokeRect", rect(r)); }
    void fillRoundedRect(NRect r, float radius) override { record("fillRoundedRect", rect(r), radius); }
    void strokeRoundedRect(NRect r, float radius) override { record("strokeRoundedRect", rect(r), radius); }
    void moveTo(float x, float y) override { record("moveTo", x, y); }
    void lineTo(float x, float y) override { record("lineTo", x, y); }
    void addCircle(float cx, float cy, float r) override { record("addCircle", cx, cy, r); }
    void addRect(NRect r) override { record("addRect", rect(r)); }
    void addRoundedRect(NRect r, float radius) override { record("addRoundedRect", rect(r), radius); }
    void addArc(bool cw, float cx, float cy, float r, float s, float e) override
    {
        record("addArc", cw, cx, cy, r, s, e);
    }
    void closePath() override { record("closePath"); }
    void fillPath() override { record("fillPath"); }
    void fillPathWithGradient(NPoint s, NPoint e, NArray*, const float* locations) override
    {
        record("fillPathWithGradient", s.x, e.y, locations[1]);
    }
    void strokePath() override { record("strokePath"); }
    void beginPath() override { record("beginPath"); }
    void drawTextInRect(NString* t, NFont*, int32_t alignment, int32_t lineBreak, NRect r) override
    {
        record("drawTextInRect", textOf(t), alignment, lineBreak, rect(r));
    }
    void drawString(NString* t, NFont*, float x, float y) override { record("drawString", textOf(t), x, y); }
    void drawAttributedString(NAttributedString*, float, float) override { record("drawAttributedString"); }
    NSize measureText(NString* t, NFont*, int32_t lineBreak, double w, double h) override
    {
        record("measureText", textOf(t), lineBreak, w, h);
        return NSize { 11, 12 };
    }
    NRect textBounds(NString* t, NFont*) override
    {
        record("textBounds", textOf(t));
        return NRect { 1, 2, 3, 4 };
    }
    void glyphAdvances(NString* t, NFont*, std::vector<double>* out) override
    {
        record("glyphAdvances", textOf(t));
        *out = advances;
    }
    void characterWidth(uint16_t character, NFont*, double* first, double* width, double* third) override
    {
        record("characterWidth", character);
        *first = 0;
        *width = 5;
        *third = 0;
    }
};

// A font with fixed metrics and, on request, a fixed cell.
class FixedFont : public NFont {
    N_CLASS(FixedFont, NFont)
public:
    FixedFont(bool cells, double cellWidth, double cellHeight)
    {
        m_cellMetrics = cells;
        m_cellWidth = cellWidth;
        m_cellHeight = cellHeight;
    }
    NResult setFont(NString*, NFontStyle, bool, float) override { return NResult { 0 }; }
    void copyDefaultFontName(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyDefaultBoldFontName(NSmartPtr<NString>& out) override { out = nullptr; }
    double descent() override { return 2.25; }
    double capHeight() override { return 7.4; }
};

NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text, out);
    return out;
}

NSmartPtr<NColor> colour(uint32_t value)
{
    NSmartPtr<NColor> out;
    NColor::withValue(value, out);
    return out;
}

struct Run {
    uint64_t location, length;
    NObject* font;
    NColor* foreground;
    NColor* background;
};

NSmartPtr<NMutableAttributedString> attributed(const char* text, const std::vector<Run>& runs)
{
    NSmartPtr<NMutableAttributedString> out;
    NMutableAttributedString::withStringAttributes(str(text).get(), nullptr, out);
    for (const Run& run : runs) {
        NSmartPtr<NMutableDictionary> attributes;
        NMutableDictionary::create(attributes);
        if (run.font)
            attributes->setObjectForKey(run.font, str("NSFont").get());
        if (run.foreground)
            attributes->setObjectForKey(run.foreground, str("CTForegroundColor").get());
        if (run.background)
            attributes->setObjectForKey(run.background, str("CTBackgroundColor").get());
        out->addAttributes(attributes.get(), run.location, run.length);
    }
    return out;
}

NSmartPtr<RecordingBitmap> recorder()
{
    NSmartPtr<RecordingBitmap> bitmap = NMakeObject<RecordingBitmap>();
    bitmap->setFormat(kNBitmapFormatBGRA32);
    return bitmap;
}

TEST(NBitmapCanvasDrawing, EveryOperationIsForwardedUnchanged)
{
    NSmartPtr<RecordingBitmap> bitmap = recorder();
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(bitmap.get(), canvas);
    NSmartPtr<NColor> c = colour(0x01020304);
    NSmartPtr<FixedFont> font = NMakeObject<FixedFont>(false, 0, 0);
    const float dash[2] = { 3, 1 };
    const float locations[2] = { 0, 0.75f };
    NRect r { 1, 2, 3, 4 };
    canvas->setFillColor(c.get());
    canvas->setStrokeColor(c.get());
    canvas->setTextColor(c.get());
    canvas->setDrawingFlag(true);
    canvas->setLineWidth(2.5f);
    canvas->setLineDash(dash, 2);
    canvas->setTransform(NMatrix4::translation(6, 0, 0));
    canvas->drawCircle(1, 2, 3);
    canvas->fillCircle(1, 2, 3);
    canvas->strokeCircle(1, 2, 3);
    canvas->drawLine(1, 2, 3, 4);
    canvas->strokeArc(true, 1, 2, 3, 0.5f, 1.5f);
    canvas->drawRect(r);
    canvas->fillRect(r);
    canvas->strokeRect(r);
    canvas->fillRoundedRect(r, 2);
    canvas->strokeRoundedRect(r, 2);
    canvas->moveTo(1, 2);
    canvas->lineTo(3, 4);
    canvas->addCircle(1, 2, 3);
    canvas->addRect(r);
    canvas->addRoundedRect(r, 2);
    canvas->addArc(false, 1, 2, 3, 0.5f, 1.5f);
    canvas->closePath();
    canvas->fillPath();
    canvas->fillPathWithGradient(NPoint { 0.25, 0 }, NPoint { 0, 1 }, nullptr, locations);
    canvas->strokePath();
    canvas->beginPath();
    canvas->drawTextInRect(str("abc").get(), font.get(), 2, 4, r);
    canvas->drawString(str("xy").get(), font.get(), 5, 6);
    NSize measured = canvas->measureText(str("m").get(), font.get(), 3, 100, 50);
    NSize unbounded = canvas->measureTextUnbounded(str("u").get(), font.get());
    NRect bounds = canvas->textBounds(str("b").get(), font.get());
    std::vector<double> advances;
    canvas->glyphAdvances(str("g").get(), font.get(), &advances);
    double first = -1, width = -1, third = -1;
    canvas->characterWidth(0x41, font.get(), &first, &width, &third);
    const std::vector<std::string> expected = {
        "setFillColor 16909060", "setStrokeColor 16909060", "setTextColor 16909060", "setDrawingFlag 1",
        "setLineWidth 2.5", "setLineDash 3 2", "setTransform 6", "drawCircle 1 2 3", "fillCircle 1 2 3",
        "strokeCircle 1 2 3", "drawLine 1 2 3 4", "strokeArc 1 1 2 3 0.5 1.5", "drawRect 1,2,3,4", "fillRect 1,2,3,4",
        "strokeRect 1,2,3,4", "fillRoundedRect 1,2,3,4 2", "strokeRoundedRect 1,2,3,4 2", "moveTo 1 2", "lineTo 3 4",
        "addCircle 1 2 3", "addRect 1,2,3,4", "addRoundedRect 1,2,3,4 2", "addArc 0 1 2 3 0.5 1.5", "closePath",
        "fillPath", "fillPathWithGradient 0.25 1 0.75", "strokePath", "beginPath", "drawTextInRect abc 2 4 1,2,3,4",
        "drawString xy 5 6", "measureText m 3 100 50", "measureText u 0 1e+06 1e+06", "textBounds b",
        "glyphAdvances g", "characterWidth 65",
    };
    EXPECT_EQ(bitmap->calls, expected);
    EXPECT_EQ(measured.width, 11);
    EXPECT_EQ(unbounded.height, 12);
    EXPECT_EQ(bounds.width, 3);
    EXPECT_EQ(advances, bitmap->advances);
    EXPECT_EQ(width, 5);
}

TEST(NBitmapCanvasDrawing, WithoutADrawingInterfaceNothingHappens)
{
    NSmartPtr<NBitmapGeneric> plain;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, plain);
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(plain.get(), canvas);
    EXPECT_EQ(canvas->drawing(), nullptr);
    NSmartPtr<FixedFont> font = NMakeObject<FixedFont>(true, 7, 9);
    NSize size = canvas->measureTextUnbounded(str("text").get(), font.get());
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    NRect bounds = canvas->textBounds(str("text").get(), font.get());
    EXPECT_EQ(bounds.width, 0);
    canvas->fillRect(NRect { 0, 0, 1, 1 });
    canvas->drawAttributedString(attributed("ab", { { 0, 2, font.get(), colour(1).get(), nullptr } }).get(), 0, 0);
    // Binding a drawing bitmap later brings the interface; unbinding drops it.
    NSmartPtr<RecordingBitmap> bitmap = recorder();
    canvas->setBitmap(bitmap.get());
    EXPECT_NE(canvas->drawing(), nullptr);
    canvas->setBitmap(nullptr);
    EXPECT_EQ(canvas->drawing(), nullptr);
}

TEST(NBitmapCanvasDrawing, AttributedRunsAdvanceByTheirWidth)
{
    NSmartPtr<RecordingBitmap> bitmap = recorder();
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(bitmap.get(), canvas);
    NSmartPtr<FixedFont> cells = NMakeObject<FixedFont>(true, 7, 15);
    NSmartPtr<FixedFont> proportional = NMakeObject<FixedFont>(false, 0, 0);
    NSmartPtr<NColor> red = colour(0xFF0000FF);
    NSmartPtr<NColor> grey = colour(0xFF808080);
    NSmartPtr<NString> notAFont = str("Helvetica");
    // Runs: "ab" in cells with text, "cd" in cells with text and background,
    // "ef" with a font that is not one (skipped), "gh" proportional with only
    // a background, "i" without attributes (no run: skipped).
    NSmartPtr<NMutableAttributedString> text = attributed("abcdefghi",
        {
            { 0, 2, cells.get(), red.get(), nullptr },
            { 2, 2, cells.get(), red.get(), grey.get() },
            { 4, 2, notAFont.get(), red.get(), grey.get() },
            { 6, 2, proportional.get(), nullptr, grey.get() },
        });
    canvas->drawAttributedString(text.get(), 10.5f, 20);
    // Background boxes: origin (round(x), round(y - ceil(cap height 7.4)));
    // cells: 2 x 7 wide, the cell height high; proportional: the advances
    // 3.5 + 4.25 = 7.75, ceil 8 wide, round(2 x 2.25 + 7.4) = 12 high.
    const std::vector<std::string> expected = {
        "setTextColor 4278190335", "drawString ab 10.5 20",
        "setFillColor 4286611584", "fillRect 25,12,14,15", "setTextColor 4278190335", "drawString cd 24.5 20",
        "glyphAdvances gh", "setFillColor 4286611584", "fillRect 39,12,8,12",
    };
    EXPECT_EQ(bitmap->calls, expected);
}

// Through the platform bitmap: the forwarded fill lands in the pixels.
TEST(NBitmapCanvasDrawing, PlatformBitmapDrawsForwardedShapes)
{
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatBGRA32, 0, bitmap);
    ASSERT_TRUE(bitmap->setSize(10, 10).ok());
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(bitmap.get(), canvas);
    ASSERT_NE(canvas->drawing(), nullptr);
    canvas->setFillColor(colour(0xFF0000FF).get());
    canvas->fillRect(NRect { 0, 0, 10, 1 });
    uint32_t top = 0, below = 0;
    std::memcpy(&top, bitmap->rowAddress(0) + 20, 4);
    std::memcpy(&below, bitmap->rowAddress(1) + 20, 4);
    EXPECT_EQ(top, 0xFFFF0000u); // opaque red in B, G, R, A order
    EXPECT_EQ(below, 0u);
}

} // namespace
