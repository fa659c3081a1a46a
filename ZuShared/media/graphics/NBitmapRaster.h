#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/media/NMatrix4.h"
#include "ZuShared/media/graphics/MBitmapDrawing.h"
#include "ZuShared/media/graphics/NBitmapPlatform.h"
#include "ZuShared/media/graphics/NRasterPath.h"
#include "ZuShared/media/graphics/NTextLayout.h"

class NFontFreeType;

// The platform bitmap of this system: pixels in memory that can also be
// drawn on, with an own anti-aliasing rasteriser and FreeType text.
// Drawing works on BGRA32 bitmaps (premultiplied alpha, bytes B, G, R, A);
// other formats keep their pixels for direct access and draw nothing.
//
// Drawing happens in a y-up space whose origin is the bottom-left corner:
// every operation converts the top-left coordinates it is given by
// y' = height - y (and a rectangle's origin by height - y - h), applies the
// transform where the operation takes it, and fills or strokes there, as the
// desktop's drawing contexts do; the pixel rows in memory run top-down.
// Registered under "NBitmapPlatform". A bitmap belongs to one thread at a
// time.
class NBitmapRaster : public NBitmapPlatform, public MBitmapDrawing {
    N_CLASS(NBitmapRaster, NBitmapPlatform, MBitmapDrawing)
public:
    NBitmapRaster();
    ~NBitmapRaster() override;

    // A bitmap of the source's format and size holding its pixels; null
    // when the size is refused.
    static void createCopyOf(NBitmap* source, NSmartPtr<NBitmapRaster>& out);

    // NBitmapPlatform
    void setUp(int32_t option) override;
    // NBitmap
    void setFormat(NBitmapFormat format) override;
    // New, cleared pixels and an empty path. A negative size, or one whose
    // buffer would not fit the address space, fails and keeps the bitmap as
    // it was.
    NResult setSize(int64_t width, int64_t height) override;
    int64_t bytesPerPixel() override { return m_bytesPerPixel; }
    int64_t bytesPerRow() override { return m_bytesPerRow; }
    uint8_t* rowAddress(int64_t y) override { return m_pixels ? m_pixels + y * m_bytesPerRow : nullptr; }
    uint8_t* pixelData() override { return m_pixels; }
    NIntSize size() override { return { m_width, m_height }; }
    int64_t bufferLength() override { return m_height * m_width * m_bytesPerPixel; }
    // BGRA32 pixels are copied and marked premultiplied; other formats as
    // any bitmap.
    void createCGImage(NSmartPtr<vmac::Image>& out) override;
    // Does nothing.
    virtual void prepare() { }

    void copy(NSmartPtr<NObject>& out) override;

    // MBitmapDrawing
    void setFillColor(NColor* color) override;
    void setStrokeColor(NColor* color) override;
    void setTextColor(NColor* color) override;
    void setDrawingFlag(bool) override { }
    void setLineWidth(float width) override;
    void setLineDash(const float* lengths, int64_t count) override;
    void setTransform(NMatrix4 transform) override;
    void drawCircle(float cx, float cy, float radius) override;
    void fillCircle(float cx, float cy, float radius) override;
    void strokeCircle(float cx, float cy, float radius) override;
    void drawLine(float x0, float y0, float x1, float y1) override;
    void strokeArc(bool clockwise, float cx, float cy, float radius, float start, float end) override;
    void drawRect(NRect rect) override;
    void fillRect(NRect rect) override;
    void strokeRect(NRect rect) override;
    void fillRoundedRect(NRect rect, float radius) override;
    void strokeRoundedRect(NRect rect, float radius) override;
    void moveTo(float x, float y) override;
    void lineTo(float x, float y) override;
    void addCircle(float cx, float cy, float radius) override;
    void addRect(NRect rect) override;
    void addRoundedRect(NRect rect, float radius) override;
    void addArc(bool clockwise, float cx, float cy, float radius, float start, float end) override;
    void closePath() override;
    void fillPath() override;
    void fillPathWithGradient(NPoint start, NPoint end, NArray* colors, const float* locations) override;
    void strokePath() override;
    void beginPath() override;
    void drawTextInRect(NString* text, NFont* font, int32_t alignment, int32_t lineBreak, NRect rect) override;
    void drawString(NString* text, NFont* font, float x, float y) override;
    void drawAttributedString(NAttributedString* text, float x, float y) override;
    NSize measureText(NString* text, NFont* font, int32_t lineBreak, double maxWidth, double maxHeight) override;
    NRect textBounds(NString* text, NFont* font) override;
    void glyphAdvances(NString* text, NFont* font, std::vector<double>* advances) override;
    void characterWidth(uint16_t character, NFont* font, double* first, double* width, double* third) override;

    // The figure of a rounded rectangle in the y-up space, with the
    // rounding that keeps odd line widths on pixel centres.
    static void roundedRectFigure(NRect rect, float radius, double height, float lineWidth, NRasterPath& out);
    static NTextLayout::Align textAlignment(int32_t alignment);
    static NTextLayout::Break lineBreakMode(int32_t lineBreak);

    const NMatrix4& transform() const { return m_transform; }
    bool hasTransform() const { return m_hasTransform; }
    float lineWidth() const { return m_lineWidth; }
    // The current path, in the y-up space.
    const NRasterPath& path() const { return m_path; }

private:
    enum class Shape {
        Transformed, // the operation applies the transform
        Plain,
    };

    bool canDraw() { return m_pixels && format() == kNBitmapFormatBGRA32; }
    // The map from the y-up space (through the transform when asked) to
    // pixel rows.
    NAffine deviceMap(Shape shape) const;
    void fillFigure(const NRasterPath& figure, Shape shape);
    void strokeFigure(const NRasterPath& figure, Shape shape);
    void paint(const NRasterPath& devicePath, const float color[4], NIntRect clip);
    NIntRect wholeBitmap() const { return NIntRect { 0, 0, m_width, m_height }; }
    // A context for the measuring operations of a bitmap without pixels,
    // and a text colour.
    void prepareForMeasuring();
    void textColor(float out[4]) const;
    void shapeLine(NString* text, NFontFreeType* font, std::vector<NTextLayout::Glyph>& glyphs);
    void drawGlyphs(const std::vector<NTextLayout::Glyph>& glyphs, const NAffine& lineToSpace, const float color[4],
        NIntRect clip);

    uint8_t* m_pixels = nullptr;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bytesPerPixel = 4;
    int64_t m_bytesPerRow = 0;
    float m_lineWidth = 0;

    // The drawing state, premultiplied colours R, G, B, A in 0-1.
    float m_fillColor[4] = { 0, 0, 0, 1 };
    float m_strokeColor[4] = { 0, 0, 0, 1 };
    float m_textColor[4] = { 0, 0, 0, 1 };
    bool m_hasTextColor = false;
    double m_strokeWidth = 1;
    std::vector<double> m_dashes;
    NMatrix4 m_transform;
    bool m_hasTransform = false;
    NRasterPath m_path;
    // Where the text of drawString starts, in the y-up space.
    NPoint m_textPosition { 0, 0 };
};
