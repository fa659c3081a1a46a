#pragma once

#include <cstdint>
#include <cstring>

#include "ZuShared/media/graphics/NBitmap.h"

// The pixel conversions between the bitmap formats. 32-bit words are read
// from memory in host (little-endian) order, so an RGBA32 word holds R in
// bits 0-7 and a BGRA32 word B in bits 0-7. 16-bit words: RGB555 has R in
// bits 10-14, G in 5-9, B in 0-4; RGB565 R in 11-15, G in 5-10, B in 0-4.
namespace NPixelConversion {

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Exchanges bytes 0 and 2: RGBA32 to BGRA32 and back.
inline uint32_t swapRedBlue(uint32_t word)
{
    return (word & 0xFF00FF00u) | ((word & 0xFFu) << 16) | ((word >> 16) & 0xFFu);
}

inline uint32_t pack32(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return r | (g << 8) | (b << 16) | (a << 24);
}

// RGBA32 word to the 16-bit formats; alpha is dropped.
inline uint16_t rgbaTo555(uint32_t word)
{
    uint32_t r = word & 0xFF, g = (word >> 8) & 0xFF, b = (word >> 16) & 0xFF;
    return uint16_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
}
inline uint16_t rgbaTo565(uint32_t word)
{
    uint32_t r = word & 0xFF, g = (word >> 8) & 0xFF, b = (word >> 16) & 0xFF;
    return uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// The 16-bit formats to an RGBA32 word, opaque. RGB555 leaves the low bits
// zero; RGB565 repeats the high bits in them.
inline uint32_t rgb555ToRGBA(uint16_t p)
{
    return pack32(((p >> 10) & 31) << 3, ((p >> 5) & 31) << 3, (p & 31) << 3, 255);
}
inline uint32_t rgb565ToRGBA(uint16_t p)
{
    uint32_t r = p >> 11, g = (p >> 5) & 63, b = p & 31;
    return pack32((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255);
}

// A BGR233 code (R in bits 0-2, G in 3-5, B in 6-7).
inline uint32_t bgr233ToRGBA(uint8_t c)
{
    return pack32(uint32_t(c & 7) << 5, uint32_t((c >> 3) & 7) << 5, uint32_t(c >> 6) << 6, 255);
}
inline uint16_t bgr233To555(uint8_t c)
{
    return uint16_t(((uint32_t(c & 7) << 2) << 10) | ((uint32_t((c >> 3) & 7) << 2) << 5) | (uint32_t(c >> 6) << 3));
}
inline uint16_t bgr233To565(uint8_t c)
{
    return uint16_t(((uint32_t(c & 7) << 2) << 11) | ((uint32_t((c >> 3) & 7) << 3) << 5) | (uint32_t(c >> 6) << 3));
}

// A 4-bit grey level.
inline uint32_t grey4ToRGBA(uint8_t n) { return pack32(uint32_t(n) << 4, uint32_t(n) << 4, uint32_t(n) << 4, 255); }
inline uint16_t grey4To555(uint8_t n)
{
    uint32_t v = uint32_t(n) << 1;
    return uint16_t((v << 10) | (v << 5) | v);
}
inline uint16_t grey4To565(uint8_t n)
{
    uint32_t v = uint32_t(n) << 1;
    return uint16_t((v << 11) | ((uint32_t(n) << 2) << 5) | v);
}

// An RGBA32 colour word in a bitmap's format: the 32-bit word to store, or
// the 16-bit value in its low half.
inline uint32_t rgbaToFormat(uint32_t rgba, NBitmapFormat format)
{
    switch (format) {
    case kNBitmapFormatBGRA32:
        return swapRedBlue(rgba);
    case kNBitmapFormatRGB555:
        return rgbaTo555(rgba);
    case kNBitmapFormatRGB565:
        return rgbaTo565(rgba);
    default:
        return rgba;
    }
}

// A 16-bit pixel of either 16-bit format as an RGBA32 word.
inline uint32_t sixteenToRGBA(uint16_t p, NBitmapFormat format)
{
    return format == kNBitmapFormatRGB555 ? rgb555ToRGBA(p) : rgb565ToRGBA(p);
}

inline bool isValidFormat(NBitmapFormat format) { return format >= 0 && format <= 3; }
inline bool is32BitFormat(NBitmapFormat format)
{
    return format == kNBitmapFormatRGBA32 || format == kNBitmapFormatBGRA32;
}

} // namespace NPixelConversion
