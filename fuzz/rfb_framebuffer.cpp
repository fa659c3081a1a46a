// fuzz-link: zu_media
// Feeds random rectangles and pixel blocks to the remote framebuffer, as a
// viewer's framebuffer updates would: every operation must stay inside the
// bitmap whatever the rectangle, and read no more of its block than the
// rectangle's packed size (each block is allocated at exactly that size,
// so the sanitizer sees any stray read). The canvas's scaled, blended and
// nine-part draws of a small picture, also allocated at exactly its size,
// run over the same framebuffer.
//
// Input: byte 0 the first internal format (mod 4), bytes 1-2 the physical
// width and height (mod 48), then operations of 9 bytes each: the opcode,
// x and y as 16-bit signed little-endian numbers, width and height as 8-bit
// signed numbers, then one value byte; the block contents come from the
// bytes that follow.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/RFBFramebuffer.h"
#include "ZuShared/system/NLogger.h"

namespace {

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool has(size_t n) const { return size - at >= n; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t int16()
    {
        uint16_t low = byte();
        return int16_t(low | uint16_t(byte()) << 8);
    }
    // A block of exactly n bytes, filled from the input (then zeros).
    std::vector<uint8_t> block(int64_t n)
    {
        std::vector<uint8_t> out(size_t(n > 0 ? n : 0));
        size_t take = std::min(out.size(), size - at);
        if (take)
            std::memcpy(out.data(), data + at, take);
        at += take;
        return out;
    }
};

// The packed length of a block of rows of `rowLength` bytes; the rectangle
// sizes here are small enough that nothing overflows.
int64_t packed(const NIntRect& r, int64_t rowLength)
{
    return r.width <= 0 || r.height <= 0 ? 0 : rowLength * r.height;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    if (size < 3)
        return 0;
    FuzzInput in { data, size };
    NSmartPtr<RFBFramebuffer> fb = NMakeObject<RFBFramebuffer>(false);
    fb->setInternalFormat(NBitmapFormat(in.byte() % 4));
    int64_t width = in.byte() % 48;
    int64_t height = in.byte() % 48;
    fb->setPhysicalSize(width, height);
    if (uint8_t* pixels = fb->pixelData())
        std::memset(pixels, 0, size_t(fb->bufferSize()));
    int operations = 0;
    while (in.has(9) && operations++ < 64) {
        uint8_t opcode = in.byte();
        int64_t x = in.int16();
        int64_t y = in.int16();
        int64_t w = int8_t(in.byte());
        int64_t h = int8_t(in.byte());
        uint8_t value = in.byte();
        NIntRect rect { x, y, w, h };
        int64_t pixelsPerRow = w + (value & 3);
        switch (opcode % 23) {
        case 0:
            fb->fillPixelsBGR233(value, rect);
            break;
        case 1:
            fb->fillPixels16(uint16_t(value * 257), rect);
            break;
        case 2:
            fb->fillPixels32(value * 0x01010101u, rect);
            break;
        case 3:
            fb->fillPixelsRGBA32(value * 0x01000101u, rect);
            break;
        case 4: {
            std::vector<uint8_t> b = in.block(packed(rect, (w + 7) / 8));
            fb->putMask(b.data(), rect);
            break;
        }
        case 5: {
            std::vector<uint8_t> b = in.block(packed(rect, (w + 1) / 2));
            fb->putPixelsGrey4(b.data(), rect);
            break;
        }
        case 6: {
            std::vector<uint8_t> b = in.block(packed(rect, w));
            fb->putPixelsBGR233(b.data(), rect);
            break;
        }
        case 7: {
            std::vector<uint8_t> b = in.block(packed(rect, w * 2));
            fb->putPixels16(b.data(), rect);
            break;
        }
        case 8: {
            std::vector<uint8_t> b = in.block(packed(rect, w * 3));
            fb->putPixelsRGB24(b.data(), rect);
            break;
        }
        case 9: {
            std::vector<uint8_t> b = in.block(packed(rect, w * 4));
            fb->putPixels32(b.data(), rect);
            break;
        }
        case 10: {
            std::vector<uint8_t> b = in.block(packed(rect, w * 4));
            fb->putPixelsRGBA32(b.data(), rect);
            break;
        }
        case 11: {
            // The last row is read only as far as the rectangle's width.
            int64_t length = w <= 0 || h <= 0 ? 0 : pixelsPerRow * 4 * (h - 1) + w * 4;
            std::vector<uint8_t> b = in.block(length);
            fb->putPixelsBGRA32(b.data(), pixelsPerRow, rect);
            break;
        }
        case 12:
            fb->copyBlock8(x, y, int64_t(int8_t(value)) * 4, w * 2);
            break;
        case 13:
            fb->copyBlockFromAbove(x, y);
            break;
        case 14:
            fb->copyRect(int64_t(int8_t(value)), h, rect);
            break;
        case 15:
            fb->setInternalFormat(NBitmapFormat(value % 4));
            break;
        case 16:
            fb->addDirtyRect(rect);
            (void)fb->scaledDirtyRect(w, h);
            break;
        case 17: {
            NSmartPtr<NBitmapGeneric> copy;
            fb->copyRectToBitmap(rect, copy);
            break;
        }
        case 18: {
            std::vector<uint32_t> read(size_t(w > 0 && h > 0 ? w * h : 0));
            fb->readPixels32(read.data(), w * 4, rect);
            break;
        }
        case 19:
        case 20:
        case 21: {
            // The inherited canvas draws, from a small picture in the
            // framebuffer's format (or, for the blend, RGBA32).
            NBitmapFormat format = opcode % 23 == 20 ? kNBitmapFormatRGBA32 : fb->internalFormat();
            if (format < 0 || format > 3)
                break;
            // Rows packed and nothing after the last pixel, so that a read
            // past the picture's area is a read past its buffer.
            std::vector<uint8_t> b = in.block(7 * NBitmapBytesPerPixel(format) * 5);
            NSmartPtr<NBitmapGeneric> picture;
            NBitmapGeneric::createWithData(format, 7, 5, 7 * NBitmapBytesPerPixel(format), false, b.data(),
                NBitmapPixels::Wrap, picture);
            if (!picture)
                break;
            NIntRect part { int64_t(value & 7) - 1, int64_t(value >> 5), w & 15, h & 7 };
            if (opcode % 23 == 19)
                fb->drawBitmapInRect(picture.get(), part, rect);
            else if (opcode % 23 == 20)
                fb->drawBitmapBlended(picture.get(), x, y, value & 1);
            else
                fb->drawNineSlice(picture.get(), w / 64.0, h / 64.0, (value & 15) / 8.0, (value >> 4) / 8.0);
            break;
        }
        default:
            fb->setScale(double(value) / 16.0);
            (void)fb->scaledDirtyRect(width, height);
            break;
        }
    }
    // The picture stays the framebuffer's size.
    NIntSize now = fb->size();
    if (fb->bitmap() && width > 0 && height > 0 && (now.width != width || now.height != height))
        std::abort();
    return 0;
}
