#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/media/graphics/MBitmapDrawing.h"
#include "ZuShared/media/graphics/NBitmapCanvasTarget.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NPixelConversion.h"
#include "ZuShared/system/NLog.h"

#define kModule "NBitmapCanvas"

using namespace NPixelConversion;

namespace {

// One source pixel as an RGBA32 word.
uint32_t canvasPixelToRGBA(const uint8_t* p, NBitmapFormat format)
{
    switch (format) {
    case kNBitmapFormatBGRA32:
        return swapRedBlue(load32(p));
    case kNBitmapFormatRGB555:
    case kNBitmapFormatRGB565:
        return sixteenToRGBA(load16(p), format);
    default:
        return load32(p);
    }
}

// Stores a value already in the bitmap's format.
inline void canvasStore(uint8_t* p, uint32_t value, int64_t bytesPerPixel)
{
    if (bytesPerPixel == 4)
        store32(p, value);
    else
        store16(p, uint16_t(value));
}

// A row of n pixels from one format into another. Equal formats, and the
// two 16-bit formats between each other, are copied as they are.
void canvasConvertRow(const uint8_t* from, NBitmapFormat fromFormat, uint8_t* to, NBitmapFormat toFormat, int64_t n)
{
    int64_t fromSize = NBitmapBytesPerPixel(fromFormat);
    int64_t toSize = NBitmapBytesPerPixel(toFormat);
    if (fromFormat == toFormat || (fromSize == 2 && toSize == 2)) {
        std::memcpy(to, from, size_t(n * toSize));
        return;
    }
    for (int64_t i = 0; i < n; ++i, from += fromSize, to += toSize)
        canvasStore(to, rgbaToFormat(canvasPixelToRGBA(from, fromFormat), toFormat), toSize);
}

// A stride rounded down to whole pixels; negative strides are refused.
bool canvasStride(int64_t stride, int64_t bytesPerPixel, int64_t* out, const void* owner)
{
    if (stride < 0) {
        NLog(kModule, owner, 1, "negative stride %lld refused", (long long)stride);
        return false;
    }
    *out = stride / bytesPerPixel * bytesPerPixel;
    return true;
}

// Bit k of a stream, least significant bit of each byte first.
inline bool canvasBitLSB(const uint8_t* bits, uint64_t k)
{
    return (bits[k >> 3] >> (k & 7)) & 1;
}

// Bit j of a row, most significant bit first.
inline bool canvasBitMSB(const uint8_t* row, int64_t j)
{
    return (row[j >> 3] >> (7 - (j & 7))) & 1;
}

// Where bit (i, j) of a 1-bit block lives: one stream without a stride,
// otherwise rows of `stride` bytes.
inline bool canvasBlockBit(const uint8_t* bits, int64_t width, int64_t stride, int64_t i, int64_t j)
{
    if (stride == 0)
        return canvasBitLSB(bits, uint64_t(i) * uint64_t(width) + uint64_t(j));
    return canvasBitLSB(bits + i * stride, uint64_t(j));
}

// Clips a w x h block drawn at (x, y) to the bitmap and hands each visible
// row to `row(clip, r, to)`, `to` pointing at the row's first visible pixel.
// Nothing is drawn without a bitmap of an accepted format, a source, a
// non-negative stride and a visible part.
template <class Accepts, class Row>
void canvasPutRows(NBitmap* bitmap, const void* source, int64_t stride, int64_t x, int64_t y, int64_t width,
    int64_t height, Accepts accepts, Row row)
{
    NBitmapCanvasClip clip;
    if (!bitmap || !source || !accepts(bitmap->format()) || stride < 0
        || !NBitmapCanvasClip::make(bitmap->size(), x, y, width, height, clip))
        return;
    NBitmapCanvasTarget target(bitmap, NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t size = NBitmapBytesPerPixel(bitmap->format());
    for (int64_t r = 0; r < clip.height; ++r)
        row(clip, r, target.row(clip.y + r) + clip.x * size);
}

bool canvasAccepts32(NBitmapFormat format)
{
    return is32BitFormat(format);
}

bool canvasAcceptsAny(NBitmapFormat format)
{
    return isValidFormat(format);
}

bool canvasAccepts16(NBitmapFormat format)
{
    return isValidFormat(format) && !is32BitFormat(format);
}

} // namespace

NBitmapCanvas::NBitmapCanvas() = default;

NBitmapCanvas::~NBitmapCanvas() = default;

void NBitmapCanvas::create(NBitmap* bitmap, NSmartPtr<NBitmapCanvas>& out)
{
    out = NMakeObject<NBitmapCanvas>();
    out->setBitmap(bitmap);
}

void NBitmapCanvas::create(NSmartPtr<NBitmapCanvas>& out)
{
    out = NMakeObject<NBitmapCanvas>();
}

void NBitmapCanvas::setBitmap(NBitmap* bitmap)
{
    NSmartPtr<NBitmap> keep(bitmap);
    m_bitmap = keep;
    m_drawing = NCast<MBitmapDrawing>(bitmap);
}

void NBitmapCanvas::clipRect(NIntRect& rect)
{
    if (!m_bitmap)
        return;
    NIntSize bounds = m_bitmap->size();
    if (rect.x < 0)
        rect.x = 0;
    else if (rect.x >= bounds.width)
        rect.x = bounds.width - 1;
    if (rect.y < 0)
        rect.y = 0;
    else if (rect.y >= bounds.height)
        rect.y = bounds.height - 1;
    if (__int128(rect.x) + rect.width >= bounds.width)
        rect.width = bounds.width - rect.x;
    if (__int128(rect.y) + rect.height >= bounds.height)
        rect.height = bounds.height - rect.y;
}

void NBitmapCanvas::putBlock(const uint8_t* pixels, NBitmapFormat sourceFormat, int64_t width, int64_t height,
    int64_t stride, bool bottomUp, int64_t x, int64_t y)
{
    if (!m_bitmap || !pixels)
        return;
    NBitmapFormat format = m_bitmap->format();
    if (!isValidFormat(format))
        return;
    int64_t sourceSize = NBitmapBytesPerPixel(sourceFormat);
    int64_t rowStride = 0;
    NBitmapCanvasClip clip;
    if (!canvasStride(stride, sourceSize, &rowStride, this)
        || !NBitmapCanvasClip::make(m_bitmap->size(), x, y, width, height, clip))
        return;
    bool readOnlyCopy = sourceFormat == kNBitmapFormatRGBA32 && format == kNBitmapFormatRGBA32;
    NBitmapCanvasTarget target(m_bitmap.get(),
        readOnlyCopy ? NBitmapCanvasTarget::Mode::HonourReadOnly : NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t targetSize = NBitmapBytesPerPixel(format);
    for (int64_t r = 0; r < clip.height; ++r) {
        int64_t i = clip.skipY + r;
        int64_t memoryRow = bottomUp ? height - 1 - i : i;
        const uint8_t* from = pixels + memoryRow * rowStride + clip.skipX * sourceSize;
        uint8_t* to = target.row(clip.y + r) + clip.x * targetSize;
        canvasConvertRow(from, sourceFormat, to, format, clip.width);
    }
}

void NBitmapCanvas::putPixelsRGBA32(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
    int64_t x, int64_t y)
{
    putBlock(static_cast<const uint8_t*>(pixels), kNBitmapFormatRGBA32, width, height, stride, bottomUp, x, y);
}

void NBitmapCanvas::putPixelsBGRA32(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
    int64_t x, int64_t y)
{
    putBlock(static_cast<const uint8_t*>(pixels), kNBitmapFormatBGRA32, width, height, stride, bottomUp, x, y);
}

void NBitmapCanvas::putPixelsRGB555(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
    int64_t x, int64_t y)
{
    putBlock(static_cast<const uint8_t*>(pixels), kNBitmapFormatRGB555, width, height, stride, bottomUp, x, y);
}

void NBitmapCanvas::putPixelsRGB565(const void* pixels, int64_t width, int64_t height, int64_t stride, bool bottomUp,
    int64_t x, int64_t y)
{
    putBlock(static_cast<const uint8_t*>(pixels), kNBitmapFormatRGB565, width, height, stride, bottomUp, x, y);
}

void NBitmapCanvas::drawBitmap(NBitmap* source, int64_t x, int64_t y)
{
    if (!source || !isValidFormat(source->format()))
        return;
    NIntSize pixels = source->size();
    putBlock(source->pixelData(), source->format(), pixels.width, pixels.height, source->bytesPerRow(),
        source->isBottomUp(), x, y);
}

void NBitmapCanvas::putPixels32(const void* pixels, int64_t stride, NIntRect rect)
{
    if (!m_bitmap)
        return;
    NBitmapFormat format = m_bitmap->format();
    putBlock(static_cast<const uint8_t*>(pixels), is32BitFormat(format) ? format : kNBitmapFormatRGBA32, rect.width,
        rect.height, stride, false, rect.x, rect.y);
}

void NBitmapCanvas::putPixelsRGB24(const void* pixels, int64_t stride, NIntRect rect)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(pixels);
    canvasPutRows(m_bitmap.get(), pixels, stride, rect.x, rect.y, rect.width, rect.height, canvasAccepts32,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            const uint8_t* from = bytes + (clip.skipY + r) * stride + clip.skipX * 3;
            for (int64_t j = 0; j < clip.width; ++j, from += 3, to += 4)
                store32(to, pack32(from[0], from[1], from[2], 255));
        });
}

void NBitmapCanvas::putPixelsBGR233(const void* codes, int64_t stride, NIntRect rect)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(codes);
    NBitmapFormat format = m_bitmap ? m_bitmap->format() : kNBitmapFormatNone;
    int64_t size = NBitmapBytesPerPixel(format);
    canvasPutRows(m_bitmap.get(), codes, stride, rect.x, rect.y, rect.width, rect.height, canvasAcceptsAny,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            const uint8_t* from = bytes + (clip.skipY + r) * stride + clip.skipX;
            for (int64_t j = 0; j < clip.width; ++j, ++from, to += size) {
                if (format == kNBitmapFormatRGB555)
                    store16(to, bgr233To555(*from));
                else if (format == kNBitmapFormatRGB565)
                    store16(to, bgr233To565(*from));
                else
                    store32(to, rgbaToFormat(bgr233ToRGBA(*from), format));
            }
        });
}

void NBitmapCanvas::putPixelsGrey4(const void* nibbles, int64_t stride, NIntRect rect)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(nibbles);
    NBitmapFormat format = m_bitmap ? m_bitmap->format() : kNBitmapFormatNone;
    int64_t size = NBitmapBytesPerPixel(format);
    canvasPutRows(m_bitmap.get(), nibbles, stride, rect.x, rect.y, rect.width, rect.height, canvasAcceptsAny,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            const uint8_t* from = bytes + (clip.skipY + r) * stride;
            for (int64_t k = 0; k < clip.width; ++k, to += size) {
                int64_t j = clip.skipX + k;
                uint8_t n = (j & 1) ? (from[j >> 1] & 15) : (from[j >> 1] >> 4);
                if (format == kNBitmapFormatRGB555)
                    store16(to, grey4To555(n));
                else if (format == kNBitmapFormatRGB565)
                    store16(to, grey4To565(n));
                else
                    store32(to, grey4ToRGBA(n));
            }
        });
}

void NBitmapCanvas::putMask(const void* mask, int64_t width, int64_t height, int64_t stride, uint32_t foreground,
    int64_t x, int64_t y, uint32_t background, bool opaque)
{
    const uint8_t* bits = static_cast<const uint8_t*>(mask);
    NBitmapFormat format = m_bitmap ? m_bitmap->format() : kNBitmapFormatNone;
    int64_t size = NBitmapBytesPerPixel(format);
    uint32_t set = rgbaToFormat(foreground, format);
    uint32_t clear = rgbaToFormat(background, format);
    canvasPutRows(m_bitmap.get(), mask, stride, x, y, width, height, canvasAcceptsAny,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            const uint8_t* from = bits + (clip.skipY + r) * stride;
            for (int64_t k = 0; k < clip.width; ++k, to += size) {
                if (canvasBitMSB(from, clip.skipX + k))
                    canvasStore(to, set, size);
                else if (opaque)
                    canvasStore(to, clear, size);
            }
        });
}

void NBitmapCanvas::putBits32(const void* bits, uint32_t foreground, uint32_t background, int64_t width,
    int64_t height, int64_t stride, int64_t x, int64_t y)
{
    const uint8_t* stream = static_cast<const uint8_t*>(bits);
    canvasPutRows(m_bitmap.get(), bits, stride, x, y, width, height, canvasAccepts32,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            for (int64_t k = 0; k < clip.width; ++k, to += 4)
                store32(to,
                    canvasBlockBit(stream, width, stride, clip.skipY + r, clip.skipX + k) ? foreground : background);
        });
}

void NBitmapCanvas::putBits16(const void* bits, uint16_t foreground, uint16_t background, int64_t width,
    int64_t height, int64_t stride, int64_t x, int64_t y)
{
    const uint8_t* stream = static_cast<const uint8_t*>(bits);
    canvasPutRows(m_bitmap.get(), bits, stride, x, y, width, height, canvasAccepts16,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            for (int64_t k = 0; k < clip.width; ++k, to += 2)
                store16(to,
                    canvasBlockBit(stream, width, stride, clip.skipY + r, clip.skipX + k) ? foreground : background);
        });
}

// Values are taken in mask order over the whole block, so the pixels
// outside the bitmap still use up theirs.
void NBitmapCanvas::putMaskedValues(const void* mask, int64_t width, int64_t height, int64_t stride, int64_t x,
    int64_t y, int64_t* used, const uint8_t* codes, const uint32_t* words)
{
    if (used)
        *used = 0;
    if (!m_bitmap || !mask || (!codes && !words) || !isValidFormat(m_bitmap->format()) || stride < 0 || width <= 0
        || height <= 0)
        return;
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    NBitmapFormat format = m_bitmap->format();
    int64_t size = NBitmapBytesPerPixel(format);
    NBitmapCanvasClip clip;
    bool anyInside = NBitmapCanvasClip::make(m_bitmap->size(), x, y, width, height, clip);
    const uint8_t* bits = static_cast<const uint8_t*>(mask);
    int64_t count = 0;
    for (int64_t i = 0; i < height; ++i) {
        for (int64_t j = 0; j < width; ++j) {
            if (!canvasBlockBit(bits, width, stride, i, j))
                continue;
            int64_t index = count++;
            if (!anyInside || i < clip.skipY || i >= clip.skipY + clip.height || j < clip.skipX
                || j >= clip.skipX + clip.width)
                continue;
            uint8_t* to = target.row(y + i) + (x + j) * size;
            uint32_t value;
            if (codes) {
                uint8_t code = codes[index];
                value = format == kNBitmapFormatRGB555 ? bgr233To555(code)
                    : format == kNBitmapFormatRGB565   ? bgr233To565(code)
                                                       : rgbaToFormat(bgr233ToRGBA(code), format);
            } else {
                value = size == 4 ? words[index] : rgbaToFormat(words[index], format);
            }
            canvasStore(to, value, size);
        }
    }
    if (used)
        *used = count;
}

void NBitmapCanvas::putMaskedBGR233(const void* mask, const uint8_t* values, int64_t width, int64_t height,
    int64_t stride, int64_t x, int64_t y, int64_t* used)
{
    putMaskedValues(mask, width, height, stride, x, y, used, values, nullptr);
}

void NBitmapCanvas::putMaskedPixels32(const void* mask, const uint32_t* values, int64_t width, int64_t height,
    int64_t stride, int64_t x, int64_t y, int64_t* used)
{
    putMaskedValues(mask, width, height, stride, x, y, used, nullptr, values);
}

void NBitmapCanvas::setAlphaFromMask(const void* mask, int64_t stride, int64_t width, int64_t height)
{
    const uint8_t* bits = static_cast<const uint8_t*>(mask);
    canvasPutRows(m_bitmap.get(), mask, stride, 0, 0, width, height, canvasAccepts32,
        [&](const NBitmapCanvasClip& clip, int64_t r, uint8_t* to) {
            for (int64_t j = 0; j < clip.width; ++j)
                to[j * 4 + 3] = canvasBitMSB(bits + r * stride, j) ? 255 : 0;
        });
}

void NBitmapCanvas::fillConverted(uint32_t value, NIntRect rect)
{
    if (!m_bitmap || !isValidFormat(m_bitmap->format()))
        return;
    clipRect(rect);
    // An empty bitmap, or a rectangle without area, leaves nothing to fill.
    NBitmapCanvasClip clip;
    if (!NBitmapCanvasClip::make(m_bitmap->size(), rect.x, rect.y, rect.width, rect.height, clip))
        return;
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::HonourReadOnly);
    if (!target.usable())
        return;
    int64_t size = m_bitmap->bytesPerPixel();
    for (int64_t r = 0; r < clip.height; ++r) {
        uint8_t* to = target.row(clip.y + r) + clip.x * size;
        for (int64_t k = 0; k < clip.width; ++k, to += size)
            canvasStore(to, value, size);
    }
}

void NBitmapCanvas::fillPixelsRGBA32(uint32_t color, NIntRect rect)
{
    if (m_bitmap)
        fillConverted(rgbaToFormat(color, m_bitmap->format()), rect);
}

void NBitmapCanvas::fillPixels32(uint32_t value, NIntRect rect)
{
    if (!m_bitmap)
        return;
    if (is32BitFormat(m_bitmap->format()))
        fillConverted(value, rect);
    else
        fillPixelsRGBA32(value, rect);
}

void NBitmapCanvas::fillPixelsBGRA32(uint32_t color, NIntRect rect)
{
    fillPixelsRGBA32(swapRedBlue(color), rect);
}

void NBitmapCanvas::fillPixelsBGR233(uint8_t code, NIntRect rect)
{
    if (!m_bitmap)
        return;
    NBitmapFormat format = m_bitmap->format();
    if (format == kNBitmapFormatRGB555)
        fillConverted(bgr233To555(code), rect);
    else if (format == kNBitmapFormatRGB565)
        fillConverted(bgr233To565(code), rect);
    else
        fillPixelsRGBA32(bgr233ToRGBA(code), rect);
}

void NBitmapCanvas::fillPixelsRGB555(uint16_t value, NIntRect rect)
{
    if (!m_bitmap)
        return;
    if (is32BitFormat(m_bitmap->format()))
        fillPixelsRGBA32(rgb555ToRGBA(value), rect);
    else
        fillConverted(value, rect);
}

void NBitmapCanvas::fillPixelsRGB565(uint16_t value, NIntRect rect)
{
    if (!m_bitmap)
        return;
    if (is32BitFormat(m_bitmap->format()))
        fillPixelsRGBA32(rgb565ToRGBA(value), rect);
    else
        fillConverted(value, rect);
}

void NBitmapCanvas::fillWithColor(NColor* color)
{
    if (!m_bitmap || !color)
        return;
    m_bitmap->lockPixels();
    NIntSize bounds = m_bitmap->size();
    fillPixelsRGBA32(color->value(), NIntRect { 0, 0, bounds.width, bounds.height });
    m_bitmap->unlockPixels();
}

void NBitmapCanvas::copyRect(int64_t x, int64_t y, NIntRect source)
{
    if (!m_bitmap || !isValidFormat(m_bitmap->format()))
        return;
    NIntSize bounds = m_bitmap->size();
    // Clip the source, move the destination with it, then clip the
    // destination and move the source back the same way.
    NBitmapCanvasClip from;
    if (!NBitmapCanvasClip::make(bounds, source.x, source.y, source.width, source.height, from))
        return;
    __int128 toX = __int128(x) + from.skipX;
    __int128 toY = __int128(y) + from.skipY;
    if (toX > INT64_MAX || toY > INT64_MAX)
        return;
    NBitmapCanvasClip to;
    if (!NBitmapCanvasClip::make(bounds, int64_t(toX), int64_t(toY), from.width, from.height, to))
        return;
    int64_t sourceX = from.x + to.skipX;
    int64_t sourceY = from.y + to.skipY;
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t size = m_bitmap->bytesPerPixel();
    size_t rowLength = size_t(to.width * size);
    if (to.y < sourceY) {
        for (int64_t r = 0; r < to.height; ++r)
            std::memmove(target.row(to.y + r) + to.x * size, target.row(sourceY + r) + sourceX * size, rowLength);
    } else {
        for (int64_t r = to.height - 1; r >= 0; --r)
            std::memmove(target.row(to.y + r) + to.x * size, target.row(sourceY + r) + sourceX * size, rowLength);
    }
}

void NBitmapCanvas::copyBlock8(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y)
{
    if (!m_bitmap || !isValidFormat(m_bitmap->format()))
        return;
    NIntSize bounds = m_bitmap->size();
    auto inside = [&bounds](int64_t px, int64_t py) {
        return px >= 0 && py >= 0 && px <= bounds.width - 8 && py <= bounds.height - 8;
    };
    if (!inside(sourceX, sourceY) || !inside(x, y)) {
        NLog(kModule, this, 3, "8x8 block from %lld,%lld to %lld,%lld outside the bitmap refused", (long long)sourceX,
            (long long)sourceY, (long long)x, (long long)y);
        return;
    }
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t size = m_bitmap->bytesPerPixel();
    for (int64_t r = 0; r < 8; ++r)
        std::memmove(target.row(y + r) + x * size, target.row(sourceY + r) + sourceX * size, size_t(8 * size));
}

void NBitmapCanvas::readPixels(void* destination, int64_t bytesPerRow, NIntRect rect, NBitmapFormat destinationFormat)
{
    NBitmapCanvasClip clip;
    if (!m_bitmap || !destination || !isValidFormat(m_bitmap->format()) || !m_bitmap->pixelData())
        return;
    int64_t destinationSize = NBitmapBytesPerPixel(destinationFormat);
    int64_t rowStride = 0;
    if (!canvasStride(bytesPerRow, destinationSize, &rowStride, this)
        || !NBitmapCanvasClip::make(m_bitmap->size(), rect.x, rect.y, rect.width, rect.height, clip))
        return;
    NBitmapFormat format = m_bitmap->format();
    // Equal widths copy rows as they are: a 32-bit bitmap into either 32-bit
    // layout, a 16-bit one into either 16-bit layout.
    NBitmapFormat copyFormat = NBitmapBytesPerPixel(format) == destinationSize ? format : destinationFormat;
    int64_t size = m_bitmap->bytesPerPixel();
    uint8_t* to = static_cast<uint8_t*>(destination);
    for (int64_t r = 0; r < clip.height; ++r) {
        const uint8_t* from = m_bitmap->rowAddress(clip.y + r) + clip.x * size;
        canvasConvertRow(from, format, to + (clip.skipY + r) * rowStride + clip.skipX * destinationSize, copyFormat,
            clip.width);
    }
}

void NBitmapCanvas::readPixels32(void* destination, int64_t bytesPerRow, NIntRect rect)
{
    readPixels(destination, bytesPerRow, rect, kNBitmapFormatRGBA32);
}

void NBitmapCanvas::readPixelsBGRA32(void* destination, int64_t bytesPerRow, NIntRect rect)
{
    readPixels(destination, bytesPerRow, rect, kNBitmapFormatBGRA32);
}

void NBitmapCanvas::readPixelsRGB565(void* destination, int64_t bytesPerRow, NIntRect rect)
{
    readPixels(destination, bytesPerRow, rect, kNBitmapFormatRGB565);
}

void NBitmapCanvas::readPixelsRGB555(void* destination, int64_t bytesPerRow, NIntRect rect)
{
    readPixels(destination, bytesPerRow, rect, kNBitmapFormatRGB555);
}

void NBitmapCanvas::copyRectToBitmap(NIntRect rect, NSmartPtr<NBitmapGeneric>& out)
{
    out = nullptr;
    NBitmapCanvasClip clip;
    if (!m_bitmap || !isValidFormat(m_bitmap->format())
        || !NBitmapCanvasClip::make(m_bitmap->size(), rect.x, rect.y, rect.width, rect.height, clip))
        return;
    NBitmapFormat format = m_bitmap->format();
    NSmartPtr<NBitmapGeneric> copy;
    NBitmapGeneric::createWithFormat(format, copy);
    if (copy->setSize(clip.width, clip.height).failed())
        return;
    NIntRect inside { clip.x, clip.y, clip.width, clip.height };
    if (format == kNBitmapFormatRGB555)
        readPixelsRGB555(copy->pixelData(), copy->bytesPerRow(), inside);
    else if (format == kNBitmapFormatRGB565)
        readPixelsRGB565(copy->pixelData(), copy->bytesPerRow(), inside);
    else
        readPixels32(copy->pixelData(), copy->bytesPerRow(), inside);
    out = copy;
}
