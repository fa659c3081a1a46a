#pragma once

// Small cursor images for the cursor cache and cursor message tests.

#include <cstdint>
#include <vector>

#include "ZuShared/media/graphics/NBitmapGeneric.h"

namespace cursortest {

// A width x height image whose pixel bytes start at `seed` and count up,
// in rows of `rowBytes` (width x 4 when 0) whose bytes past the picture
// hold `padding`.
inline NSmartPtr<NBitmapGeneric> image(uint8_t seed, int64_t width = 4, int64_t height = 3, int64_t rowBytes = 0,
    NBitmapFormat format = kNBitmapFormatBGRA32, uint8_t padding = 0)
{
    int64_t row = rowBytes > 0 ? rowBytes : width * 4;
    std::vector<uint8_t> pixels(size_t(row * height), padding);
    uint8_t value = seed;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width * 4; ++x)
            pixels[size_t(y * row + x)] = value++;
    }
    NSmartPtr<NBitmapGeneric> out;
    NBitmapGeneric::createWithData(format, width, height, row, false, pixels.data(), NBitmapPixels::Copy, out);
    return out;
}

// The picture's bytes, row by row, without padding.
inline std::vector<uint8_t> pixelsOf(NBitmap* bitmap)
{
    std::vector<uint8_t> out;
    if (!bitmap)
        return out;
    NIntSize size = bitmap->size();
    int64_t length = size.width * bitmap->bytesPerPixel();
    for (int64_t y = 0; y < size.height; ++y)
        out.insert(out.end(), bitmap->rowAddress(y), bitmap->rowAddress(y) + length);
    return out;
}

} // namespace cursortest
