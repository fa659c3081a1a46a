#include "ZuShared/media/graphics/NBitmap.h"

#include <cstring>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NBitmapPlatform.h"
#include "ZuShared/media/graphics/NPixelConversion.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/Image.h"

#define kModule "NBitmap"

NBitmap::~NBitmap() = default;

NBitmapPlatform::~NBitmapPlatform() = default;

void NBitmap::create(NBitmapFormat format, int32_t option, NSmartPtr<NBitmap>& out)
{
    NSmartPtr<NBitmapPlatform> platform;
    NClassFactory::newInstanceOf(platform);
    if (platform) {
        platform->setUp(option);
        platform->setFormat(format);
        out = platform.get();
        return;
    }
    NSmartPtr<NBitmapGeneric> generic;
    NBitmapGeneric::createWithFormat(format, generic);
    out = generic.get();
}

const char* NBitmap::formatName(NBitmapFormat format)
{
    switch (format) {
    case kNBitmapFormatRGBA32:
        return "RGBA32";
    case kNBitmapFormatRGB555:
        return "RGB555";
    case kNBitmapFormatBGRA32:
        return "BGRA32";
    case kNBitmapFormatRGB565:
        return "RGB565";
    default:
        return "";
    }
}

NResult NBitmap::setSizeWithBytesPerRow(int64_t width, int64_t height, int64_t)
{
    return setSize(width, height);
}

void NBitmap::createNSImage(NSmartPtr<NObject>& out)
{
    out = nullptr;
}

void NBitmap::description(NSmartPtr<NString>& out)
{
    NIntSize pixels = size();
    NString::withFormat(out, "<NBitmap %s %lldx%lld %lld>", formatName(format()), (long long)pixels.width,
        (long long)pixels.height, (long long)bytesPerRow());
}

void NBitmap::createCGImage(NSmartPtr<vmac::Image>& out)
{
    out = nullptr;
    NBitmapFormat pixelFormat = format();
    if (pixelFormat != kNBitmapFormatRGBA32 && pixelFormat != kNBitmapFormatBGRA32
        && pixelFormat != kNBitmapFormatRGB555 && pixelFormat != kNBitmapFormatRGB565) {
        NLog(kModule, this, 3, "unsupported format %d", pixelFormat);
        return;
    }
    NIntSize pixels = size();
    if (pixels.width <= 0 || pixels.height <= 0 || !pixelData()) {
        NLog(kModule, this, 3, "no image of an empty bitmap");
        return;
    }
    if (pixelFormat == kNBitmapFormatRGB555 || pixelFormat == kNBitmapFormatRGB565)
        createImageExpanded(out);
    else if (m_bottomUp)
        createImageFlipped(out);
    else
        createImageInPlace(out);
}

namespace {

// 8-bit components in 32-bit pixels with straight alpha.
vmac::ImageLayout bitmapImageLayout(NIntSize pixels, int64_t bytesPerRow, uint32_t bitmapInfo)
{
    vmac::ImageLayout layout;
    layout.width = pixels.width;
    layout.height = pixels.height;
    layout.bitsPerComponent = 8;
    layout.bitsPerPixel = 32;
    layout.bytesPerRow = bytesPerRow;
    layout.bitmapInfo = bitmapInfo;
    return layout;
}

// RGBA32 reads as a big-endian word with alpha last, BGRA32 as a
// little-endian word with alpha first.
uint32_t bitmapImageInfo(NBitmapFormat format)
{
    return format == kNBitmapFormatRGBA32 ? (vmac::kImageByteOrder32Big | vmac::kImageAlphaLast)
                                          : (vmac::kImageByteOrder32Little | vmac::kImageAlphaFirst);
}

} // namespace

// Top-down 32-bit pixels are already in the image's layout: the image reads
// the bitmap's buffer and keeps the bitmap alive, so nothing is copied. It
// shows the pixels as they are when the encoder reads them.
void NBitmap::createImageInPlace(NSmartPtr<vmac::Image>& out)
{
    int64_t length = bufferLength();
    vmac::ImageLayout layout = bitmapImageLayout(size(), bytesPerRow(), bitmapImageInfo(format()));
    vmac::Image::withBorrowedBytes(layout, pixelData(), length < 0 ? 0 : uint64_t(length), this, out);
}

// A bottom-up bitmap is copied with its rows in reverse, so that the image
// reads top-down.
void NBitmap::createImageFlipped(NSmartPtr<vmac::Image>& out)
{
    NIntSize pixels = size();
    int64_t rowLength = bytesPerRow();
    int64_t length = 0;
    if (rowLength <= 0 || __builtin_mul_overflow(rowLength, pixels.height, &length) || length > bufferLength()) {
        NLog(kModule, this, 1, "cannot flip %lld rows of %lld bytes out of a buffer of %lld", (long long)pixels.height,
            (long long)rowLength, (long long)bufferLength());
        return;
    }
    uint8_t* copy = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!copy) {
        NLog(kModule, this, 1, "no memory for a flipped copy of %lld bytes", (long long)length);
        return;
    }
    for (int64_t y = 0; y < pixels.height; ++y)
        std::memcpy(copy + y * rowLength, rowAddress(pixels.height - 1 - y), size_t(rowLength));
    vmac::ImageLayout layout = bitmapImageLayout(pixels, rowLength, bitmapImageInfo(format()));
    vmac::Image::withOwnedBuffer(layout, copy, uint64_t(length), out);
}

// 16-bit pixels become R, G, B, A bytes: RGB555 leaves the low bits of each
// component zero, RGB565 repeats the high bits in them. Rows are taken in
// memory order.
void NBitmap::createImageExpanded(NSmartPtr<vmac::Image>& out)
{
    NIntSize pixels = size();
    int64_t rowLength = 0;
    int64_t length = 0;
    if (__builtin_mul_overflow(pixels.width, int64_t(4), &rowLength)
        || __builtin_mul_overflow(rowLength, pixels.height, &length)) {
        NLog(kModule, this, 1, "a %lldx%lld picture is too large to convert", (long long)pixels.width,
            (long long)pixels.height);
        return;
    }
    uint8_t* converted = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!converted) {
        NLog(kModule, this, 1, "no memory for a converted copy of %lld bytes", (long long)length);
        return;
    }
    int64_t start = NTime::now();
    NBitmapFormat pixelFormat = format();
    for (int64_t y = 0; y < pixels.height; ++y) {
        const uint8_t* source = rowAddress(y);
        uint8_t* target = converted + y * rowLength;
        for (int64_t x = 0; x < pixels.width; ++x, source += 2, target += 4) {
            uint16_t pixel = NPixelConversion::load16(source);
            NPixelConversion::store32(target, NPixelConversion::sixteenToRGBA(pixel, pixelFormat));
        }
    }
    NLog(kModule, this, 3, "conversion time %d", int32_t((NTime::now() - start) / 1000));
    vmac::Image::withOwnedBuffer(bitmapImageLayout(pixels, rowLength, vmac::kImageAlphaLast), converted,
        uint64_t(length), out);
}
