#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

namespace vmac {

// Bitmap-info bits of an image: what the alpha component means and where it
// sits (the low five bits), and in which byte order the pixel words are
// stored (bits 12-14).
enum : uint32_t {
    kImageAlphaNone = 0,
    kImageAlphaPremultipliedLast = 1,
    kImageAlphaPremultipliedFirst = 2,
    kImageAlphaLast = 3,
    kImageAlphaFirst = 4,
    kImageAlphaNoneSkipLast = 5,
    kImageAlphaNoneSkipFirst = 6,
    kImageAlphaInfoMask = 0x1F,

    kImageByteOrderDefault = 0,
    kImageByteOrder16Little = 0x1000,
    kImageByteOrder32Little = 0x2000,
    kImageByteOrder16Big = 0x3000,
    kImageByteOrder32Big = 0x4000,
    kImageByteOrderMask = 0x7000,
};

// How an image's pixels lie in its bytes.
struct ImageLayout {
    int64_t width = 0;
    int64_t height = 0;
    int32_t bitsPerComponent = 0;
    int32_t bitsPerPixel = 0;
    int64_t bytesPerRow = 0;
    uint32_t bitmapInfo = 0;
};

// Where the components of a pixel of 8-bit components are, in memory order.
// Each index is the byte offset within the pixel; alpha is -1 when the
// pixel has none (a skipped byte or 24-bit pixels).
struct ImageComponentOffsets {
    int red;
    int green;
    int blue;
    int alpha;
    bool premultiplied;
};

// An immutable picture handed from a bitmap to an image encoder: rows of
// pixels top-down, with the layout that tells a reader how to take them.
// The bytes are either the image's own (freed with it) or borrowed from an
// owner that the image keeps retained, so they stay valid while the image
// lives; the owner must not change them meanwhile. Any thread may read it.
class Image : public NObject {
    N_CLASS_NAMED(Image, "vmac::Image", NObject)
public:
    ~Image() override;

    // Takes `buffer` (from NMalloc) whatever the outcome: a refused layout
    // frees it. Null when the layout is refused (see isLayoutValid).
    static void withOwnedBuffer(const ImageLayout& layout, uint8_t* buffer, uint64_t length, NSmartPtr<Image>& out);
    // Reads `bytes` in place and retains `owner` (may be null) until the
    // image goes.
    static void withBorrowedBytes(const ImageLayout& layout, const uint8_t* bytes, uint64_t length, NObject* owner,
        NSmartPtr<Image>& out);

    // A positive size, whole bytes per pixel, rows at least a pixel row
    // long, and `length` bytes holding every row of the picture (the last
    // one up to its last pixel).
    static bool isLayoutValid(const ImageLayout& layout, uint64_t length);

    // The offsets of the 8-bit R, G, B and A bytes of layouts with 8 bits
    // per component and 24 or 32 bits per pixel; false for any other layout.
    static bool componentOffsets(const ImageLayout& layout, ImageComponentOffsets* out);

    const ImageLayout& layout() const { return m_layout; }
    int64_t width() const { return m_layout.width; }
    int64_t height() const { return m_layout.height; }
    int64_t bytesPerRow() const { return m_layout.bytesPerRow; }
    uint32_t bitmapInfo() const { return m_layout.bitmapInfo; }
    const uint8_t* bytes() const { return m_bytes; }
    uint64_t length() const { return m_length; }
    const uint8_t* rowAddress(int64_t y) const { return m_bytes + y * m_layout.bytesPerRow; }
    // True when the image owns its bytes (a copy), false when it reads an
    // owner's memory.
    bool ownsBytes() const { return m_ownedBuffer != nullptr; }

    void description(NSmartPtr<NString>& out) override;

private:
    Image(const ImageLayout& layout, const uint8_t* bytes, uint64_t length, uint8_t* ownedBuffer, NObject* owner);

    ImageLayout m_layout;
    const uint8_t* m_bytes;
    uint64_t m_length;
    uint8_t* m_ownedBuffer;
    NSmartPtr<NObject> m_owner;
};

} // namespace vmac
