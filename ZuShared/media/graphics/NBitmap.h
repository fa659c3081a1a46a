#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

namespace vmac {
class Image;
}

// Pixel formats of a bitmap. 32-bit formats keep straight alpha.
typedef int32_t NBitmapFormat;
enum : int32_t {
    kNBitmapFormatRGBA32 = 0, // bytes R, G, B, A
    kNBitmapFormatRGB555 = 1, // 16-bit word: R in bits 10-14, G in 5-9, B in 0-4
    kNBitmapFormatBGRA32 = 2, // bytes B, G, R, A
    kNBitmapFormatRGB565 = 3, // 16-bit word: R in bits 11-15, G in 5-10, B in 0-4
    kNBitmapFormatNone = 5,   // a new bitmap's format until one is set
};

// The system's in-memory picture: a rectangle of pixels in one format,
// addressed row by row (row 0 first in memory). When the bottom-up flag is
// set the first row in memory is the picture's bottom row; row addressing
// never applies the flag, only the readers that take the bitmap as a
// picture do. Writers of the pixels bracket their writes and any resizing
// with lockPixels and unlockPixels. A bitmap belongs to one thread at a time.
class NBitmap : public NObject {
    N_CLASS(NBitmap, NObject)
public:
    ~NBitmap() override;

    // The platform bitmap when one is registered (set up with `option`, then
    // given the format), otherwise a generic bitmap of the format.
    static void create(NBitmapFormat format, int32_t option, NSmartPtr<NBitmap>& out);
    // "RGBA32", "RGB555", "BGRA32", "RGB565"; "" for any other value.
    static const char* formatName(NBitmapFormat format);

    virtual void setFormat(NBitmapFormat format) { m_format = format; }
    virtual void lockPixels() { }
    virtual void unlockPixels() { }
    // Sizes the bitmap. A refused size (negative, or a buffer length beyond
    // the address range) or a failed allocation fails and keeps the bitmap
    // as it was.
    virtual NResult setSize(int64_t width, int64_t height) = 0;
    // The base ignores the row length and sizes as setSize does.
    virtual NResult setSizeWithBytesPerRow(int64_t width, int64_t height, int64_t bytesPerRow);
    virtual int64_t bytesPerPixel() = 0;
    virtual int64_t bytesPerRow() = 0;
    virtual uint8_t* rowAddress(int64_t y) = 0;
    virtual uint8_t* pixelData() = 0;
    virtual NIntSize size() = 0;
    virtual NBitmapFormat format() { return m_format; }
    virtual int64_t bufferLength() = 0;
    // No desktop image object exists here: always null.
    virtual void createNSImage(NSmartPtr<NObject>& out);
    // The picture as an image record for the encoders (see NBitmap.cpp):
    // 32-bit top-down pixels are read in place, every other case is
    // converted into a copy. Null for an unsupported format or an empty
    // bitmap.
    virtual void createCGImage(NSmartPtr<vmac::Image>& out);

    bool isBottomUp() const { return m_bottomUp; }
    void setBottomUp(bool bottomUp) { m_bottomUp = bottomUp; }

    // "<NBitmap RGBA32 10x3 64>": format name, width x height, bytes per row.
    void description(NSmartPtr<NString>& out) override;

protected:
    NBitmap() = default;

private:
    void createImageInPlace(NSmartPtr<vmac::Image>& out);
    void createImageFlipped(NSmartPtr<vmac::Image>& out);
    void createImageExpanded(NSmartPtr<vmac::Image>& out);

    NBitmapFormat m_format = kNBitmapFormatNone;
    bool m_bottomUp = false;
};

// Bytes per pixel of a format: 2 for the 16-bit formats, 4 for any other.
inline int64_t NBitmapBytesPerPixel(NBitmapFormat format)
{
    return format == kNBitmapFormatRGB555 || format == kNBitmapFormatRGB565 ? 2 : 4;
}
