#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ZuShared/media/graphics/NBitmapGeneric.h"

// Bitmaps whose buffer is exactly their picture, so that the sanitizer
// reports any write or read outside it.
namespace CanvasTest {

struct ExactBitmap {
    std::shared_ptr<std::vector<uint8_t>> pixels;
    NSmartPtr<NBitmapGeneric> bitmap;

    uint8_t* at(int64_t x, int64_t y)
    {
        return bitmap->rowAddress(y) + x * bitmap->bytesPerPixel();
    }
    uint32_t pixel(int64_t x, int64_t y)
    {
        uint32_t value = 0;
        std::memcpy(&value, at(x, y), size_t(bitmap->bytesPerPixel()));
        return value;
    }
    void setPixel(int64_t x, int64_t y, uint32_t value)
    {
        std::memcpy(at(x, y), &value, size_t(bitmap->bytesPerPixel()));
    }
};

inline ExactBitmap exactBitmap(NBitmapFormat format, int64_t width, int64_t height, uint8_t fill = 0)
{
    ExactBitmap out;
    int64_t rowLength = width * NBitmapBytesPerPixel(format);
    out.pixels = std::make_shared<std::vector<uint8_t>>(size_t(rowLength * height), fill);
    NBitmapGeneric::createWithData(format, width, height, rowLength, false, out.pixels->data(), NBitmapPixels::Wrap,
        out.bitmap);
    return out;
}

} // namespace CanvasTest
