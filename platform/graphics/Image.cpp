#include "platform/graphics/Image.h"

#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac.Image"

namespace vmac {

Image::Image(const ImageLayout& layout, const uint8_t* bytes, uint64_t length, uint8_t* ownedBuffer, NObject* owner)
    : m_layout(layout)
    , m_bytes(bytes)
    , m_length(length)
    , m_ownedBuffer(ownedBuffer)
    , m_owner(owner)
{
}

Image::~Image()
{
    NFreeNotNull(m_ownedBuffer);
}

bool Image::isLayoutValid(const ImageLayout& layout, uint64_t length)
{
    if (layout.width <= 0 || layout.height <= 0 || layout.bitsPerComponent <= 0 || layout.bitsPerPixel <= 0)
        return false;
    if (layout.bitsPerPixel % 8 || layout.bitsPerPixel < layout.bitsPerComponent)
        return false;
    int64_t rowLength = 0;
    if (__builtin_mul_overflow(layout.width, int64_t(layout.bitsPerPixel / 8), &rowLength))
        return false;
    if (layout.bytesPerRow < rowLength)
        return false;
    // The last row need only reach its last pixel.
    int64_t needed = 0;
    if (__builtin_mul_overflow(layout.height - 1, layout.bytesPerRow, &needed)
        || __builtin_add_overflow(needed, rowLength, &needed))
        return false;
    return uint64_t(needed) <= length;
}

bool Image::componentOffsets(const ImageLayout& layout, ImageComponentOffsets* out)
{
    if (layout.bitsPerComponent != 8)
        return false;
    uint32_t alphaInfo = layout.bitmapInfo & kImageAlphaInfoMask;
    uint32_t byteOrder = layout.bitmapInfo & kImageByteOrderMask;
    if (layout.bitsPerPixel == 24) {
        if (alphaInfo != kImageAlphaNone || byteOrder != kImageByteOrderDefault)
            return false;
        *out = { 0, 1, 2, -1, false };
        return true;
    }
    if (layout.bitsPerPixel != 32 || alphaInfo == kImageAlphaNone || alphaInfo > kImageAlphaNoneSkipFirst)
        return false;
    if (byteOrder != kImageByteOrderDefault && byteOrder != kImageByteOrder32Big && byteOrder != kImageByteOrder32Little)
        return false;
    bool alphaFirst = alphaInfo == kImageAlphaPremultipliedFirst || alphaInfo == kImageAlphaFirst
        || alphaInfo == kImageAlphaNoneSkipFirst;
    bool hasAlpha = alphaInfo <= kImageAlphaFirst;
    // In word order the components run A, R, G, B or R, G, B, A; a
    // little-endian word stores them the other way round.
    int alpha = alphaFirst ? 0 : 3;
    int red = alphaFirst ? 1 : 0;
    if (byteOrder == kImageByteOrder32Little) {
        alpha = 3 - alpha;
        red = 3 - red;
        *out = { red, red - 1, red - 2, hasAlpha ? alpha : -1, false };
    } else {
        *out = { red, red + 1, red + 2, hasAlpha ? alpha : -1, false };
    }
    out->premultiplied = alphaInfo == kImageAlphaPremultipliedLast || alphaInfo == kImageAlphaPremultipliedFirst;
    return true;
}

void Image::withOwnedBuffer(const ImageLayout& layout, uint8_t* buffer, uint64_t length, NSmartPtr<Image>& out)
{
    out = nullptr;
    if (!buffer || !isLayoutValid(layout, length)) {
        NLog(kModule, nullptr, 1, "image of %lldx%lld refused: its layout does not fit %llu bytes",
            (long long)layout.width, (long long)layout.height, (unsigned long long)length);
        NFreeNotNull(buffer);
        return;
    }
    out = NSmartPtr<Image>(new Image(layout, buffer, length, buffer, nullptr));
}

void Image::withBorrowedBytes(const ImageLayout& layout, const uint8_t* bytes, uint64_t length, NObject* owner,
    NSmartPtr<Image>& out)
{
    out = nullptr;
    if (!bytes || !isLayoutValid(layout, length)) {
        NLog(kModule, nullptr, 1, "image of %lldx%lld refused: its layout does not fit %llu bytes",
            (long long)layout.width, (long long)layout.height, (unsigned long long)length);
        return;
    }
    out = NSmartPtr<Image>(new Image(layout, bytes, length, nullptr, owner));
}

void Image::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "<vmac::Image %lldx%lld %d bpc %d bpp %lld 0x%x>", (long long)m_layout.width,
        (long long)m_layout.height, m_layout.bitsPerComponent, m_layout.bitsPerPixel,
        (long long)m_layout.bytesPerRow, m_layout.bitmapInfo);
}

} // namespace vmac
