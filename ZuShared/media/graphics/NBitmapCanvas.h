#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/media/NMatrix4.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/object/NObject.h"

class MBitmapDrawing;
class NArray;
class NAttributedString;
class NBitmapGeneric;
class NColor;
class NFont;
class NString;

// A drawing surface bound to one bitmap. It writes pixel blocks that arrive
// in other formats into the bitmap, converting them to its format (see
// NPixelConversion.h), fills, moves and reads rectangles, draws other
// bitmaps at a point, scaled, blended or in nine parts, and forwards vector
// drawing and text to the bitmap's MBitmapDrawing when it has one.
//
// Every write, copy and read is clipped to the bitmap: the parts of a block
// or rectangle outside it are skipped (their source pixels are still
// consumed where a stream is read in order), and 8 x 8 block copies that do
// not lie wholly inside are refused. A bitmap in a format outside 0-3, and a
// canvas without a bitmap, are left alone by every operation. Not locked: a
// canvas belongs to one thread at a time, as its bitmap does.
class NBitmapCanvas : public NObject {
    N_CLASS(NBitmapCanvas, NObject)
public:
    NBitmapCanvas();
    ~NBitmapCanvas() override;

    static void create(NBitmap* bitmap, NSmartPtr<NBitmapCanvas>& out);
    static void create(NSmartPtr<NBitmapCanvas>& out);

    void setBitmap(NBitmap* bitmap);
    NBitmap* bitmap() const { return m_bitmap.get(); }
    MBitmapDrawing* drawing() const { return m_drawing.get(); }

    // Clips in place as the fills do: a negative origin moves to 0 (the
    // size is kept), an origin at or past the far edge moves to the last
    // pixel, then the size is cut at the far edge.
    void clipRect(NIntRect& rect);

    // Blocks of `width` x `height` pixels, `stride` bytes per source row
    // (rounded down to whole pixels), placed at (x, y). A bottom-up source
    // has its bottom row first in memory.
    void putPixelsRGBA32(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
        int64_t x, int64_t y);
    void putPixelsBGRA32(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
        int64_t x, int64_t y);
    void putPixelsRGB555(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
        int64_t x, int64_t y);
    void putPixelsRGB565(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
        int64_t x, int64_t y);
    // The whole source at (x, y) through the put of its format.
    void drawBitmap(NBitmap* source, int64_t x, int64_t y);
    // The source rectangle into the destination rectangle: copied when both
    // have one size, otherwise scaled with 16.16 fixed point across and 8.8
    // down, which needs both bitmaps in one format. A source rectangle that
    // does not lie inside the source is refused.
    void drawBitmapInRect(NBitmap* source, NIntRect sourceRect, NIntRect destinationRect);
    // 32-bit pixels in the bitmap's own byte order (into 16-bit bitmaps
    // converted as RGBA32).
    void putPixels32(const void* pixels, int64_t stride, NIntRect rect);
    // Bytes b0, b1, b2 as the word b0 | b1 << 8 | b2 << 16 | 0xFF000000, in
    // memory order; 32-bit bitmaps only.
    void putPixelsRGB24(const void* pixels, int64_t stride, NIntRect rect);
    void putPixelsBGR233(const void* codes, int64_t stride, NIntRect rect);
    // Two pixels a byte, high nibble first.
    void putPixelsGrey4(const void* nibbles, int64_t stride, NIntRect rect);
    // Mask rows of `stride` bytes, most significant bit first: set bits take
    // the foreground, clear bits the background when `opaque`, else stay.
    // Colours are RGBA32 words.
    void putMask(const void* mask, int64_t width, int64_t height, int64_t stride, uint32_t foreground, int64_t x,
        int64_t y, uint32_t background, bool opaque);
    // 1-bit pixels, least significant bit first, with values already in the
    // bitmap's format. With a stride of 0 the bits run on as one stream
    // (pixel (i, j) is bit i x width + j); otherwise row i starts at byte
    // i x stride and pixel j is its bit j.
    void putBits32(const void* bits, uint32_t foreground, uint32_t background, int64_t width, int64_t height,
        int64_t stride, int64_t x, int64_t y);
    void putBits16(const void* bits, uint16_t foreground, uint16_t background, int64_t width, int64_t height,
        int64_t stride, int64_t x, int64_t y);
    // Where a mask bit (laid out as for putBits32) is set, the next value
    // is converted and written; `used` receives the number of values taken.
    void putMaskedBGR233(const void* mask, const uint8_t* values, int64_t width, int64_t height, int64_t stride,
        int64_t x, int64_t y, int64_t* used);
    void putMaskedPixels32(const void* mask, const uint32_t* values, int64_t width, int64_t height, int64_t stride,
        int64_t x, int64_t y, int64_t* used);
    // Alpha of the top-left area from a mask (most significant bit first):
    // 255 where set, 0 where clear. 32-bit bitmaps only.
    void setAlphaFromMask(const void* mask, int64_t stride, int64_t width, int64_t height);

    void fillPixelsRGBA32(uint32_t color, NIntRect rect);
    void fillPixels32(uint32_t value, NIntRect rect);
    void fillPixelsBGRA32(uint32_t color, NIntRect rect);
    void fillPixelsBGR233(uint8_t code, NIntRect rect);
    void fillPixelsRGB555(uint16_t value, NIntRect rect);
    void fillPixelsRGB565(uint16_t value, NIntRect rect);
    void fillWithColor(NColor* color);

    // Moves a rectangle within the bitmap; overlapping areas are safe.
    void copyRect(int64_t x, int64_t y, NIntRect source);
    // Copies an 8 x 8 block row by row; refused unless both blocks lie
    // inside the bitmap.
    void copyBlock8(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y);

    // Reads the rectangle into `destination`, row r at r x bytesPerRow.
    // Pixels outside the bitmap leave the destination as it was.
    void readPixels32(void* destination, int64_t bytesPerRow, NIntRect rect);
    void readPixelsBGRA32(void* destination, int64_t bytesPerRow, NIntRect rect);
    void readPixelsRGB565(void* destination, int64_t bytesPerRow, NIntRect rect);
    void readPixelsRGB555(void* destination, int64_t bytesPerRow, NIntRect rect);
    // A new bitmap of the canvas's format holding the part of the rectangle
    // inside the bitmap; null when nothing of it is.
    void copyRectToBitmap(NIntRect rect, NSmartPtr<NBitmapGeneric>& out);

    // Source-over blend of a 32-bit source at (x, y).
    void drawBitmapBlended(NBitmap* source, int64_t x, int64_t y, bool premultiplied);
    // The source across the whole canvas in nine parts; the caps and middle
    // sizes are fractions of the source size (see NBitmapCanvasScale.cpp).
    void drawNineSlice(NBitmap* source, double left, double top, double middleWidth, double middleHeight);

    // Forwards to the bitmap's MBitmapDrawing; nothing without one.
    void setFillColor(NColor* color);
    void setStrokeColor(NColor* color);
    void setTextColor(NColor* color);
    void setDrawingFlag(bool flag);
    void setLineWidth(float width);
    void setLineDash(const float* lengths, int64_t count);
    void setTransform(NMatrix4 transform);
    void drawCircle(float cx, float cy, float radius);
    void fillCircle(float cx, float cy, float radius);
    void strokeCircle(float cx, float cy, float radius);
    void drawLine(float x0, float y0, float x1, float y1);
    void strokeArc(bool clockwise, float cx, float cy, float radius, float start, float end);
    void drawRect(NRect rect);
    void fillRect(NRect rect);
    void strokeRect(NRect rect);
    void fillRoundedRect(NRect rect, float radius);
    void strokeRoundedRect(NRect rect, float radius);
    virtual void moveTo(float x, float y);
    virtual void lineTo(float x, float y);
    virtual void addCircle(float cx, float cy, float radius);
    virtual void addRect(NRect rect);
    virtual void addRoundedRect(NRect rect, float radius);
    virtual void addArc(bool clockwise, float cx, float cy, float radius, float start, float end);
    virtual void closePath();
    virtual void fillPath();
    virtual void fillPathWithGradient(NPoint start, NPoint end, NArray* colors, const float* locations);
    virtual void strokePath();
    virtual void beginPath();
    void drawTextInRect(NString* text, NFont* font, int32_t alignment, int32_t lineBreak, NRect rect);
    void drawString(NString* text, NFont* font, float x, float y);
    // Zero sizes and rectangles without a drawing interface.
    NSize measureText(NString* text, NFont* font, int32_t lineBreak, double maxWidth, double maxHeight);
    NSize measureTextUnbounded(NString* text, NFont* font);
    NRect textBounds(NString* text, NFont* font);
    void glyphAdvances(NString* text, NFont* font, std::vector<double>* advances);
    virtual void characterWidth(uint16_t character, NFont* font, double* first, double* width, double* third);

    // The runs of an attributed string on one line from (x, y), y being the
    // baseline, each with its own font ("NSFont"), text colour
    // ("CTForegroundColor") and background ("CTBackgroundColor").
    void drawAttributedString(NAttributedString* text, float x, float y);

private:
    // The put of a block in a known source format.
    void putBlock(const uint8_t* pixels, NBitmapFormat sourceFormat, int64_t width, int64_t height, int64_t stride,
        bool bottomUp, int64_t x, int64_t y);
    // Fills with a value already in the bitmap's format.
    void fillConverted(uint32_t value, NIntRect rect);
    void readPixels(void* destination, int64_t bytesPerRow, NIntRect rect, NBitmapFormat destinationFormat);
    void putMaskedValues(const void* mask, int64_t width, int64_t height, int64_t stride, int64_t x, int64_t y,
        int64_t* used, const uint8_t* codes, const uint32_t* words);

    NSmartPtr<NBitmap> m_bitmap;
    NSmartPtr<MBitmapDrawing> m_drawing;
};
