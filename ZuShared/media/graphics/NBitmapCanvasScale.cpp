#include "ZuShared/media/graphics/NBitmapCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ZuShared/media/graphics/NBitmapCanvasTarget.h"
#include "ZuShared/media/graphics/NPixelConversion.h"
#include "ZuShared/system/NLog.h"

#define kModule "NBitmapCanvas"

using namespace NPixelConversion;

namespace {

// Each byte of two 32-bit words weighed by w (0 .. 0xFFFF) in 16.16 fixed
// point: (a x (0x10000 - w) + b x w) >> 16. Bytes 0 and 2, then 1 and 3,
// are mixed side by side in the two 32-bit halves of one 64-bit number.
inline uint32_t scaleMix32(uint32_t a, uint32_t b, uint32_t w)
{
    uint64_t keep = 0x10000 - w;
    uint64_t a02 = (a & 0xFF) | (uint64_t(a & 0xFF0000) << 16);
    uint64_t b02 = (b & 0xFF) | (uint64_t(b & 0xFF0000) << 16);
    uint64_t a13 = ((a >> 8) & 0xFF) | (uint64_t(a >> 24) << 32);
    uint64_t b13 = ((b >> 8) & 0xFF) | (uint64_t(b >> 24) << 32);
    uint64_t r02 = ((a02 * keep + b02 * w) >> 16) & 0x000000FF000000FFull;
    uint64_t r13 = ((a13 * keep + b13 * w) >> 16) & 0x000000FF000000FFull;
    return uint32_t(r02 & 0xFF) | uint32_t((r02 >> 32) << 16) | uint32_t((r13 & 0xFF) << 8)
        | uint32_t((r13 >> 32) << 24);
}

// Two pixels of the scaled picture's format, mixed. 16-bit pixels are
// widened to 8-bit channels (RGB555 by << 3, RGB565 repeating the high
// bits), mixed and narrowed back to their top bits.
inline uint32_t scaleMix(uint32_t a, uint32_t b, uint32_t w, NBitmapFormat format)
{
    if (is32BitFormat(format))
        return scaleMix32(a, b, w);
    uint32_t mixed = scaleMix32(sixteenToRGBA(uint16_t(a), format), sixteenToRGBA(uint16_t(b), format), w);
    return rgbaToFormat(mixed, format);
}

// Two rows of 32-bit pixels mixed down with an 8.8 weight (fraction
// 0-255). With w = fraction << 8 the 16.16 rule reduces exactly to
// (a x (256 - fraction) + b x fraction) >> 8, which fits 16 bits per byte
// and lets the compiler mix many bytes at once.
void scaleMixRows32(const uint32_t* upper, const uint32_t* lower, uint32_t fraction, uint8_t* to, int64_t count)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(upper);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(lower);
    uint16_t keep = uint16_t(256 - fraction);
    uint16_t take = uint16_t(fraction);
    for (int64_t i = 0; i < count * 4; ++i)
        to[i] = uint8_t(uint16_t(uint16_t(a[i] * keep) + uint16_t(b[i] * take)) >> 8);
}

inline uint32_t scaleLoad(const uint8_t* row, int64_t column, int64_t size)
{
    return size == 4 ? load32(row + column * 4) : load16(row + column * 2);
}

inline void scaleStore(uint8_t* p, uint32_t value, int64_t size)
{
    if (size == 4)
        store32(p, value);
    else
        store16(p, uint16_t(value));
}

// The source rows scaled across, for the destination columns drawn. The two
// most recent rows are kept, so that consecutive destination rows over the
// same source rows (every row when enlarging) scale each source row once.
class ScaledRows {
public:
    // Destination columns first .. first + count - 1 of a row `width`
    // pixels wide, from the source area of columns sourceX .. lastX.
    ScaledRows(NBitmap* source, int64_t sourceX, int64_t lastX, int64_t first, int64_t count, int64_t width,
        int64_t step, NBitmapFormat format)
        : m_source(source)
        , m_format(format)
        , m_size(source->bytesPerPixel())
        , m_columns(size_t(count))
        , m_nextColumns(size_t(count))
        , m_weights(size_t(count))
    {
        for (int64_t c = 0; c < count; ++c) {
            int64_t k = first + c;
            int64_t p = k * step;
            m_columns[size_t(c)] = sourceX + (p >> 16);
            // Only a column mixed with weight 0 reaches the area's last one
            // (always, in an area one pixel wide): mixing it with itself
            // gives the same pixel without reading past the area, which
            // may be the end of the buffer.
            m_nextColumns[size_t(c)] = std::min(m_columns[size_t(c)] + 1, lastX);
            // The last destination pixel takes its column as it is.
            m_weights[size_t(c)] = k == width - 1 ? kNoMix : uint32_t(p & 0xFFFF);
        }
        for (std::vector<uint32_t>& slot : m_slots)
            slot.resize(size_t(count));
    }

    // Row `row` of the source scaled across; `keep` names a row that must
    // stay available (the other row of the same destination row).
    const uint32_t* row(int64_t row, int64_t keep)
    {
        for (int i = 0; i < 2; ++i) {
            if (m_rows[i] == row)
                return m_slots[i].data();
        }
        int victim = m_rows[0] == keep ? 1 : m_rows[1] == keep ? 0 : (m_rows[0] < m_rows[1] ? 0 : 1);
        const uint8_t* from = m_source->rowAddress(row);
        uint32_t* to = m_slots[victim].data();
        for (size_t c = 0; c < m_columns.size(); ++c) {
            uint32_t a = scaleLoad(from, m_columns[c], m_size);
            to[c] = m_weights[c] == kNoMix ? a
                                           : scaleMix(a, scaleLoad(from, m_nextColumns[c], m_size), m_weights[c],
                                               m_format);
        }
        m_rows[victim] = row;
        return to;
    }

private:
    static constexpr uint32_t kNoMix = 0xFFFFFFFF;

    NBitmap* m_source;
    NBitmapFormat m_format;
    int64_t m_size;
    std::vector<int64_t> m_columns;
    std::vector<int64_t> m_nextColumns;
    std::vector<uint32_t> m_weights;
    std::vector<uint32_t> m_slots[2];
    int64_t m_rows[2] = { -1, -1 };
};

// The source column of canvas column c in the nine-part draw: the left cap
// as it is, then a span of `span` columns repeating the middle, then the
// source from the end of the middle onward.
int64_t nineSliceColumn(int64_t c, int64_t cap, int64_t middle, int64_t span)
{
    if (c < cap)
        return c;
    int64_t farStart = cap + std::max<int64_t>(span, 0);
    if (c < farStart)
        return cap + (c - cap) % middle;
    return cap + middle + (c - farStart);
}

// The source row of canvas row r: the top cap as it is; the row at the cap
// and the row after which the bottom part begins (cap + span) both show the
// middle's last row, the rows between repeat the middle from its first row,
// and the bottom part continues from the row after the middle.
int64_t nineSliceRow(int64_t r, int64_t cap, int64_t middle, int64_t span)
{
    if (r < cap)
        return r;
    int64_t lastMiddle = cap + std::max<int64_t>(span, 0);
    if (r == cap || r == lastMiddle)
        return cap + middle - 1;
    if (r < lastMiddle)
        return cap + (r - cap - 1) % middle;
    return cap + middle + (r - lastMiddle - 1);
}

} // namespace

void NBitmapCanvas::drawBitmapInRect(NBitmap* source, NIntRect sourceRect, NIntRect destinationRect)
{
    if (!m_bitmap || !source || !isValidFormat(source->format()) || !isValidFormat(m_bitmap->format())
        || !source->pixelData())
        return;
    NIntSize sourceSize = source->size();
    if (sourceRect.x < 0 || sourceRect.y < 0 || sourceRect.width <= 0 || sourceRect.height <= 0
        || sourceRect.x > sourceSize.width - sourceRect.width || sourceRect.y > sourceSize.height - sourceRect.height) {
        NLog(kModule, this, 1, "source rectangle %lld,%lld %lldx%lld outside the %lldx%lld source refused",
            (long long)sourceRect.x, (long long)sourceRect.y, (long long)sourceRect.width, (long long)sourceRect.height,
            (long long)sourceSize.width, (long long)sourceSize.height);
        return;
    }
    int64_t sourcePixel = source->bytesPerPixel();
    int64_t sourceRow = source->bytesPerRow();
    if (sourceRect.width == destinationRect.width && sourceRect.height == destinationRect.height) {
        const uint8_t* start = source->pixelData() + sourceRect.y * sourceRow + sourceRect.x * sourcePixel;
        putBlock(start, source->format(), sourceRect.width, sourceRect.height, sourceRow, source->isBottomUp(),
            destinationRect.x, destinationRect.y);
        return;
    }
    NBitmapFormat format = m_bitmap->format();
    if (source->format() != format) {
        NLog(kModule, this, 3, "scaled draw between formats %d and %d skipped", source->format(), format);
        return;
    }
    int64_t W = destinationRect.width;
    int64_t H = destinationRect.height;
    NBitmapCanvasClip clip;
    if (!NBitmapCanvasClip::make(m_bitmap->size(), destinationRect.x, destinationRect.y, W, H, clip))
        return;
    // The source area from the destination's corners mapped onto the source
    // rectangle.
    NIntPoint topLeft = NIntPointMapBetweenRects(destinationRect.x, destinationRect.y, sourceRect, destinationRect);
    NIntPoint bottomRight = NIntPointMapBetweenRects(destinationRect.x + W, destinationRect.y + H, sourceRect,
        destinationRect);
    int64_t w = bottomRight.x - topLeft.x;
    int64_t h = bottomRight.y - topLeft.y;
    // 16.16 across, 8.8 down; 64-bit so that wide pictures cannot overflow.
    int64_t step = W == 1 ? 0 : ((w << 16) - 0x10000) / (W - 1);
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t size = m_bitmap->bytesPerPixel();
    ScaledRows scaled(source, topLeft.x, topLeft.x + w - 1, clip.skipX, clip.width, W, step, format);
    int64_t areaEnd = topLeft.y + h;
    for (int64_t r = 0; r < clip.height; ++r) {
        int64_t j = clip.skipY + r;
        int64_t position = (topLeft.y << 8) + (H == 1 ? 0 : (h - 1) * 256 * j / (H - 1));
        int64_t row = position >> 8;
        if (row < 0 || row >= sourceSize.height)
            continue;
        const uint32_t* upper = scaled.row(row, -1);
        // The row below the area takes part only with weight 0 (the last
        // destination row): the row mixed with itself gives the same.
        const uint32_t* lower = nullptr;
        if (row + 1 < areaEnd)
            lower = scaled.row(row + 1, row);
        else if (row + 1 < sourceSize.height)
            lower = upper;
        uint32_t vertical = uint32_t(position & 0xFF) << 8;
        uint8_t* to = target.row(clip.y + r) + clip.x * size;
        if (lower && size == 4) {
            scaleMixRows32(upper, lower, uint32_t(position & 0xFF), to, clip.width);
            continue;
        }
        if (!lower) {
            for (int64_t c = 0; c < clip.width; ++c, to += size)
                scaleStore(to, upper[c], size);
            continue;
        }
        for (int64_t c = 0; c < clip.width; ++c, to += size)
            scaleStore(to, scaleMix(upper[c], lower[c], vertical, format), size);
    }
}

void NBitmapCanvas::drawBitmapBlended(NBitmap* source, int64_t x, int64_t y, bool premultiplied)
{
    if (!m_bitmap || !source || !isValidFormat(m_bitmap->format()) || !is32BitFormat(source->format())
        || !source->pixelData())
        return;
    NIntSize sourceSize = source->size();
    NBitmapCanvasClip clip;
    if (!NBitmapCanvasClip::make(m_bitmap->size(), x, y, sourceSize.width, sourceSize.height, clip))
        return;
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::InPlace);
    if (!target.usable())
        return;
    int64_t sourcePixel = source->bytesPerPixel();
    int64_t size = m_bitmap->bytesPerPixel();
    int64_t n = std::min(sourcePixel, size);
    for (int64_t r = 0; r < clip.height; ++r) {
        const uint8_t* from = source->rowAddress(clip.skipY + r) + clip.skipX * sourcePixel;
        uint8_t* to = target.row(clip.y + r) + clip.x * size;
        for (int64_t c = 0; c < clip.width; ++c, from += sourcePixel, to += size) {
            float a = float(from[sourcePixel - 1]) / 255.0f;
            float k = premultiplied ? 1.0f : a;
            for (int64_t b = 0; b < n; ++b) {
                // A source that is not really premultiplied could pass 255.
                int value = int(float(from[b]) * k + float(to[b]) * (1.0f - a));
                to[b] = uint8_t(std::clamp(value, 0, 255));
            }
        }
    }
}

void NBitmapCanvas::drawNineSlice(NBitmap* source, double left, double top, double middleWidth, double middleHeight)
{
    if (!m_bitmap || !source || !isValidFormat(m_bitmap->format()) || !isValidFormat(source->format())
        || !source->pixelData())
        return;
    NIntSize sourceSize = source->size();
    NIntSize canvasSize = m_bitmap->size();
    double sw = double(sourceSize.width);
    double sh = double(sourceSize.height);
    auto whole = [](double value) {
        // Truncation toward zero, kept within the 64-bit range (NaN gives 0).
        if (!(value == value))
            return int64_t(0);
        return int64_t(std::clamp(value, -9.0e18, 9.0e18));
    };
    int64_t capLeft = whole(sw * left);
    int64_t capTop = whole(sh * top);
    int64_t midW = std::max<int64_t>(1, whole(sw * middleWidth));
    int64_t midH = std::max<int64_t>(1, whole(sh * middleHeight));
    if (capLeft < 0 || capTop < 0) {
        NLog(kModule, this, 1, "nine-part draw with negative caps refused");
        return;
    }
    int64_t spanW = whole(double(canvasSize.width - capLeft) - sw * (left + middleWidth));
    int64_t spanH = whole(double(canvasSize.height - capTop) - sh * (top + middleHeight));
    NBitmapCanvasTarget target(m_bitmap.get(), NBitmapCanvasTarget::Mode::HonourReadOnly);
    if (!target.usable())
        return;
    int64_t sourcePixel = source->bytesPerPixel();
    int64_t size = m_bitmap->bytesPerPixel();
    int64_t n = std::min(sourcePixel, size);
    for (int64_t cy = 0; cy < canvasSize.height; ++cy) {
        int64_t sy = nineSliceRow(cy, capTop, midH, spanH);
        if (sy < 0 || sy >= sourceSize.height)
            continue;
        const uint8_t* from = source->rowAddress(sy);
        uint8_t* to = target.row(cy);
        for (int64_t cx = 0; cx < canvasSize.width; ++cx) {
            int64_t sx = nineSliceColumn(cx, capLeft, midW, spanW);
            if (sx < 0 || sx >= sourceSize.width)
                continue;
            std::memcpy(to + cx * size, from + sx * sourcePixel, size_t(n));
            if (size > sourcePixel)
                to[cx * size + size - 1] = 255;
        }
    }
}
