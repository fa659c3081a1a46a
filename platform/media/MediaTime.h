#pragma once

#include <cstdint>

namespace vmac {

// A point or a span on a media time line: value / timescale seconds. Only a
// time whose flags carry kMediaTimeValid means anything.
enum : uint32_t {
    kMediaTimeValid = 1,
    kMediaTimeHasBeenRounded = 2,
    kMediaTimePositiveInfinity = 4,
    kMediaTimeNegativeInfinity = 8,
    kMediaTimeIndefinite = 16,
};

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    bool isValid() const { return (flags & kMediaTimeValid) != 0; }
};

inline MediaTime MediaTimeMake(int64_t value, int32_t timescale)
{
    return MediaTime { value, timescale, kMediaTimeValid, 0 };
}

// The four-character codes of pixel formats, codecs and media kinds, first
// character in the highest byte: FourCC("BGRA") == 0x42475241.
constexpr uint32_t FourCC(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
        | uint32_t(uint8_t(code[3]));
}

} // namespace vmac
