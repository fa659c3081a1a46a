#include "platform/capture/PixelConversion.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#define kModule "vmac.PixelConversion"

namespace vmac {

namespace {

// Coefficients in B, G, R order, 14-bit fixed point.
struct Matrix {
    int32_t y[3];
    int32_t cb[3];
    int32_t cr[3];
    int32_t yOffset; // added before the shift, rounding included
};

constexpr int kShift = 14;
constexpr Matrix kVideoRange { { 1604, 8260, 4207 }, { 7196, -4768, -2428 }, { -1170, -6026, 7196 },
    (16 << kShift) + (1 << (kShift - 1)) };
constexpr Matrix kFullRange { { 1868, 9617, 4899 }, { 8192, -5427, -2765 }, { -1332, -6860, 8192 },
    1 << (kShift - 1) };
// Chroma is taken from the sum of four pixels: two more bits of shift.
constexpr int32_t kChromaOffset = (128 << (kShift + 2)) + (1 << (kShift + 1));

uint8_t clampByte(int32_t value)
{
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Widens to even coordinates and clips; false when nothing is left.
bool evenRect(NIntRect& rect, int64_t width, int64_t height)
{
    int64_t x0 = std::max<int64_t>(rect.x, 0) & ~int64_t(1);
    int64_t y0 = std::max<int64_t>(rect.y, 0) & ~int64_t(1);
    int64_t x1 = std::min(rect.x + rect.width, width);
    int64_t y1 = std::min(rect.y + rect.height, height);
    if (x1 <= x0 || y1 <= y0)
        return false;
    x1 = std::min((x1 + 1) & ~int64_t(1), width + (width & 1));
    y1 = std::min((y1 + 1) & ~int64_t(1), height + (height & 1));
    rect = NIntRect { x0, y0, x1 - x0, y1 - y0 };
    return true;
}

// One 2x2 block at (x, y), with the right column and bottom row repeated
// at the picture's edge.
void convertBlock(const uint8_t* bgra, int64_t bytesPerRow, int64_t width, int64_t height, int64_t x, int64_t y,
    const Matrix& m, const NV12Planes& out)
{
    int32_t sums[3] = { 0, 0, 0 };
    for (int64_t dy = 0; dy < 2; ++dy) {
        int64_t row = std::min(y + dy, height - 1);
        for (int64_t dx = 0; dx < 2; ++dx) {
            int64_t column = std::min(x + dx, width - 1);
            const uint8_t* p = bgra + row * bytesPerRow + column * 4;
            if (y + dy < height && x + dx < width) {
                int32_t luma = (m.y[0] * p[0] + m.y[1] * p[1] + m.y[2] * p[2] + m.yOffset) >> kShift;
                out.luma[(y + dy) * out.lumaBytesPerRow + x + dx] = clampByte(luma);
            }
            sums[0] += p[0];
            sums[1] += p[1];
            sums[2] += p[2];
        }
    }
    uint8_t* chroma = out.chroma + (y / 2) * out.chromaBytesPerRow + x;
    chroma[0] = clampByte((m.cb[0] * sums[0] + m.cb[1] * sums[1] + m.cb[2] * sums[2] + kChromaOffset) >> (kShift + 2));
    chroma[1] = clampByte((m.cr[0] * sums[0] + m.cr[1] * sums[1] + m.cr[2] * sums[2] + kChromaOffset) >> (kShift + 2));
}

// Eight pixels of two rows (x, y) and (x, y + 1), all inside the picture.
struct SSE2Matrix {
    __m128i yBG, yR, yOffset;
    __m128i cbBG, cbR, crBG, crR, chromaOffset;
    __m128i low8, ones;

    explicit SSE2Matrix(const Matrix& m)
    {
        yBG = _mm_set_epi16(int16_t(m.y[1]), int16_t(m.y[0]), int16_t(m.y[1]), int16_t(m.y[0]), int16_t(m.y[1]),
            int16_t(m.y[0]), int16_t(m.y[1]), int16_t(m.y[0]));
        yR = _mm_set_epi16(0, int16_t(m.y[2]), 0, int16_t(m.y[2]), 0, int16_t(m.y[2]), 0, int16_t(m.y[2]));
        yOffset = _mm_set1_epi32(m.yOffset);
        cbBG = _mm_set_epi16(int16_t(m.cb[1]), int16_t(m.cb[0]), int16_t(m.cb[1]), int16_t(m.cb[0]),
            int16_t(m.cb[1]), int16_t(m.cb[0]), int16_t(m.cb[1]), int16_t(m.cb[0]));
        cbR = _mm_set_epi16(0, int16_t(m.cb[2]), 0, int16_t(m.cb[2]), 0, int16_t(m.cb[2]), 0, int16_t(m.cb[2]));
        crBG = _mm_set_epi16(int16_t(m.cr[1]), int16_t(m.cr[0]), int16_t(m.cr[1]), int16_t(m.cr[0]),
            int16_t(m.cr[1]), int16_t(m.cr[0]), int16_t(m.cr[1]), int16_t(m.cr[0]));
        crR = _mm_set_epi16(0, int16_t(m.cr[2]), 0, int16_t(m.cr[2]), 0, int16_t(m.cr[2]), 0, int16_t(m.cr[2]));
        chromaOffset = _mm_set1_epi32(kChromaOffset);
        low8 = _mm_set1_epi32(0xFF);
        ones = _mm_set1_epi16(1);
    }
};

// Splits 8 BGRA pixels into 16-bit B, G and R vectors.
inline void splitPixels(const uint8_t* p, const SSE2Matrix& k, __m128i& b, __m128i& g, __m128i& r)
{
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    b = _mm_packs_epi32(_mm_and_si128(first, k.low8), _mm_and_si128(second, k.low8));
    g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, 8), k.low8),
        _mm_and_si128(_mm_srli_epi32(second, 8), k.low8));
    r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, 16), k.low8),
        _mm_and_si128(_mm_srli_epi32(second, 16), k.low8));
}

// b*cB + g*cG + r*cR + offset for four 16-bit lanes (low or high half).
inline __m128i weigh(__m128i bg, __m128i r0, __m128i coefficientsBG, __m128i coefficientsR, __m128i offset)
{
    return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bg, coefficientsBG), _mm_madd_epi16(r0, coefficientsR)), offset);
}

inline __m128i lumaRow(__m128i b, __m128i g, __m128i r, const SSE2Matrix& k)
{
    __m128i zero = _mm_setzero_si128();
    __m128i low = weigh(_mm_unpacklo_epi16(b, g), _mm_unpacklo_epi16(r, zero), k.yBG, k.yR, k.yOffset);
    __m128i high = weigh(_mm_unpackhi_epi16(b, g), _mm_unpackhi_epi16(r, zero), k.yBG, k.yR, k.yOffset);
    __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, kShift), _mm_srai_epi32(high, kShift));
    return _mm_packus_epi16(words, words);
}

void convertEight(const uint8_t* top, const uint8_t* bottom, uint8_t* lumaTop, uint8_t* lumaBottom, uint8_t* chroma,
    const SSE2Matrix& k)
{
    __m128i b0, g0, r0, b1, g1, r1;
    splitPixels(top, k, b0, g0, r0);
    splitPixels(bottom, k, b1, g1, r1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lumaTop), lumaRow(b0, g0, r0, k));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lumaBottom), lumaRow(b1, g1, r1, k));
    // Sums of each 2x2 block: add the rows, then neighbouring lanes.
    __m128i bs = _mm_madd_epi16(_mm_add_epi16(b0, b1), k.ones);
    __m128i gs = _mm_madd_epi16(_mm_add_epi16(g0, g1), k.ones);
    __m128i rs = _mm_madd_epi16(_mm_add_epi16(r0, r1), k.ones);
    // Back to 16 bits (at most 1020) to weigh them with madd.
    __m128i bg = _mm_unpacklo_epi16(_mm_packs_epi32(bs, bs), _mm_packs_epi32(gs, gs));
    __m128i rz = _mm_unpacklo_epi16(_mm_packs_epi32(rs, rs), _mm_setzero_si128());
    __m128i cb = _mm_srai_epi32(weigh(bg, rz, k.cbBG, k.cbR, k.chromaOffset), kShift + 2);
    __m128i cr = _mm_srai_epi32(weigh(bg, rz, k.crBG, k.crR, k.chromaOffset), kShift + 2);
    __m128i pairs = _mm_unpacklo_epi16(_mm_packs_epi32(cb, cb), _mm_packs_epi32(cr, cr));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma), _mm_packus_epi16(pairs, pairs));
}

} // namespace

void convertBGRAToNV12Scalar(const uint8_t* bgra, int64_t bytesPerRow, int64_t width, int64_t height, NIntRect rect,
    bool fullRange, const NV12Planes& out)
{
    if (!evenRect(rect, width, height))
        return;
    const Matrix& m = fullRange ? kFullRange : kVideoRange;
    for (int64_t y = rect.y; y < rect.y + rect.height; y += 2) {
        for (int64_t x = rect.x; x < rect.x + rect.width; x += 2)
            convertBlock(bgra, bytesPerRow, width, height, x, y, m, out);
    }
}

void convertBGRAToNV12(const uint8_t* bgra, int64_t bytesPerRow, int64_t width, int64_t height, NIntRect rect,
    bool fullRange, const NV12Planes& out)
{
    if (!evenRect(rect, width, height))
        return;
    const Matrix& m = fullRange ? kFullRange : kVideoRange;
    const SSE2Matrix k(m);
    for (int64_t y = rect.y; y < rect.y + rect.height; y += 2) {
        int64_t x = rect.x;
        int64_t end = rect.x + rect.width;
        if (y + 1 < height) {
            const uint8_t* top = bgra + y * bytesPerRow;
            uint8_t* lumaTop = out.luma + y * out.lumaBytesPerRow;
            uint8_t* chroma = out.chroma + (y / 2) * out.chromaBytesPerRow;
            for (; x + 8 <= end && x + 8 <= width; x += 8) {
                convertEight(top + x * 4, top + bytesPerRow + x * 4, lumaTop + x, lumaTop + out.lumaBytesPerRow + x,
                    chroma + x, k);
            }
        }
        for (; x < end; x += 2)
            convertBlock(bgra, bytesPerRow, width, height, x, y, m, out);
    }
}

NIntRect mapSourceRectToDestination(NIntRect rect, int64_t sourceWidth, int64_t sourceHeight, NIntRect destination)
{
    if (sourceWidth <= 0 || sourceHeight <= 0)
        return NIntRect {};
    if (destination.width == sourceWidth && destination.height == sourceHeight)
        return NIntRectIntersection(NIntRect { rect.x + destination.x, rect.y + destination.y, rect.width, rect.height },
            destination);
    double sx = double(destination.width) / double(sourceWidth);
    double sy = double(destination.height) / double(sourceHeight);
    auto x0 = int64_t(std::floor(double(rect.x) * sx)) - 1;
    auto y0 = int64_t(std::floor(double(rect.y) * sy)) - 1;
    auto x1 = int64_t(std::ceil(double(rect.x + rect.width) * sx)) + 1;
    auto y1 = int64_t(std::ceil(double(rect.y + rect.height) * sy)) + 1;
    return NIntRectIntersection(NIntRectWithCorners(destination.x + x0, destination.y + y0, destination.x + x1,
                                    destination.y + y1),
        destination);
}

void scaleBGRABilinear(const uint8_t* source, int64_t sourceBytesPerRow, int64_t sourceWidth, int64_t sourceHeight,
    uint8_t* output, int64_t outputBytesPerRow, NIntRect destination, NIntRect region)
{
    region = NIntRectIntersection(region, destination);
    if (region.width <= 0 || region.height <= 0 || sourceWidth <= 0 || sourceHeight <= 0)
        return;
    if (destination.width == sourceWidth && destination.height == sourceHeight) {
        for (int64_t y = region.y; y < region.y + region.height; ++y) {
            memcpy(output + y * outputBytesPerRow + region.x * 4,
                source + (y - destination.y) * sourceBytesPerRow + (region.x - destination.x) * 4,
                size_t(region.width * 4));
        }
        return;
    }
    // 16.16 fixed point; pixel centres map onto pixel centres.
    int64_t stepX = (sourceWidth << 16) / destination.width;
    int64_t stepY = (sourceHeight << 16) / destination.height;
    int64_t maxX = (sourceWidth - 1) << 16;
    int64_t maxY = (sourceHeight - 1) << 16;
    for (int64_t y = region.y; y < region.y + region.height; ++y) {
        int64_t fy = std::clamp((y - destination.y) * stepY + stepY / 2 - 32768, int64_t(0), maxY);
        int64_t row = fy >> 16;
        int64_t nextRow = std::min(row + 1, sourceHeight - 1);
        auto wy = uint32_t((fy >> 8) & 0xFF);
        const uint8_t* top = source + row * sourceBytesPerRow;
        const uint8_t* bottom = source + nextRow * sourceBytesPerRow;
        uint8_t* out = output + y * outputBytesPerRow;
        for (int64_t x = region.x; x < region.x + region.width; ++x) {
            int64_t fx = std::clamp((x - destination.x) * stepX + stepX / 2 - 32768, int64_t(0), maxX);
            int64_t column = fx >> 16;
            int64_t nextColumn = std::min(column + 1, sourceWidth - 1);
            auto wx = uint32_t((fx >> 8) & 0xFF);
            for (int c = 0; c < 4; ++c) {
                uint32_t upper = top[column * 4 + c] * (256 - wx) + top[nextColumn * 4 + c] * wx;
                uint32_t lower = bottom[column * 4 + c] * (256 - wx) + bottom[nextColumn * 4 + c] * wx;
                out[x * 4 + c] = uint8_t((upper * (256 - wy) + lower * wy + 32768) >> 16);
            }
        }
    }
}

} // namespace vmac
