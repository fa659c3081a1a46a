#include "ZuShared/media/graphics/RFBFramebuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NPixelConversion.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<RFBFramebuffer> framebuffer(NBitmapFormat format, int64_t width, int64_t height)
{
    NSmartPtr<RFBFramebuffer> fb = NMakeObject<RFBFramebuffer>(false);
    fb->setInternalFormat(format);
    EXPECT_EQ(fb->setPhysicalSize(width, height), 0);
    std::memset(fb->pixelData(), 0, size_t(fb->bufferSize()));
    return fb;
}

uint32_t pixelAt(RFBFramebuffer* fb, int64_t x, int64_t y)
{
    uint32_t value = 0;
    int64_t size = fb->bitmap()->bytesPerPixel();
    std::memcpy(&value, fb->pixelData() + y * fb->bytesPerRow() + x * size, size_t(size));
    return value;
}

TEST(RFBFramebuffer, FormatChangeKeepsThePictureConverted)
{
    NSmartPtr<RFBFramebuffer> fb = framebuffer(kNBitmapFormatRGBA32, 4, 3);
    fb->fillPixelsRGBA32(0x78563412, NIntRect { 1, 1, 2, 1 });
    NBitmap* before = fb->bitmap();
    fb->setInternalFormat(kNBitmapFormatRGBA32);
    EXPECT_EQ(fb->bitmap(), before);
    fb->setInternalFormat(kNBitmapFormatRGB565);
    EXPECT_EQ(fb->internalFormat(), kNBitmapFormatRGB565);
    EXPECT_EQ(fb->size().width, 4);
    EXPECT_EQ(fb->size().height, 3);
    EXPECT_EQ(pixelAt(fb.get(), 1, 1), 0x11AAu);
    EXPECT_EQ(pixelAt(fb.get(), 2, 1), 0x11AAu);
    EXPECT_EQ(pixelAt(fb.get(), 0, 0), 0u);
    // And back to BGRA: 565 widened with its high bits repeated.
    fb->setInternalFormat(kNBitmapFormatBGRA32);
    EXPECT_EQ(pixelAt(fb.get(), 1, 1), NPixelConversion::swapRedBlue(NPixelConversion::rgb565ToRGBA(0x11AA)));
}

TEST(RFBFramebuffer, SizeBeforeFormatIsAppliedWhenTheBitmapComes)
{
    NSmartPtr<RFBFramebuffer> fb = NMakeObject<RFBFramebuffer>(false);
    EXPECT_EQ(fb->internalFormat(), kNBitmapFormatNone);
    EXPECT_EQ(fb->setPhysicalSize(6, 5), 0);
    EXPECT_EQ(fb->bufferSize(), 0);
    fb->setInternalFormat(kNBitmapFormatRGB555);
    EXPECT_EQ(fb->size().width, 6);
    EXPECT_EQ(fb->physicalSize().height, 5);
    EXPECT_EQ(fb->bufferSize(), fb->bytesPerRow() * 5);
    EXPECT_EQ(fb->setPhysicalSize(-1, 5), -1);
    EXPECT_EQ(fb->size().width, 6);
}

TEST(RFBFramebuffer, ExternalBitmapIsKeptAcrossFormatChanges)
{
    NSmartPtr<NBitmapGeneric> own;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, own);
    NSmartPtr<RFBFramebuffer> fb = NMakeObject<RFBFramebuffer>(true);
    fb->setBitmap(own.get());
    fb->setInternalFormat(kNBitmapFormatRGB565);
    EXPECT_EQ(fb->bitmap(), own.get());
    EXPECT_EQ(fb->internalFormat(), kNBitmapFormatBGRA32);
}

TEST(RFBFramebuffer, EncodingsWriteTheirRowLengths)
{
    NSmartPtr<RFBFramebuffer> fb = framebuffer(kNBitmapFormatRGBA32, 16, 4);
    // 10 pixels wide: mask rows of 2 bytes, grey rows of 5.
    const uint8_t mask[4] = { 0x80, 0x40, 0x00, 0x40 };
    fb->putMask(mask, NIntRect { 0, 0, 10, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pixelAt(fb.get(), 1, 0), 0xFF000000u);
    EXPECT_EQ(pixelAt(fb.get(), 9, 1), 0xFFFFFFFFu);
    const uint8_t grey[10] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0 };
    fb->putPixelsGrey4(grey, NIntRect { 0, 2, 10, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 8, 3), 0xFFF0F0F0u);
    const uint8_t codes[6] = { 0, 0, 0, 0, 0, 0xFF };
    fb->putPixelsBGR233(codes, NIntRect { 11, 0, 3, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 13, 1), 0xFFC0E0E0u);
    const uint8_t rgb[6] = { 1, 2, 3, 4, 5, 6 };
    fb->putPixelsRGB24(rgb, NIntRect { 14, 2, 1, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 14, 3), 0xFF060504u);
    // A row length longer than the rectangle.
    const uint32_t wide[6] = { 1, 2, 3, 4, 5, 6 };
    fb->putPixelsRGBA32(wide, 3, NIntRect { 0, 0, 2, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 0, 1), 4u);
    fb->putPixelsBGRA32(wide, 3, NIntRect { 0, 0, 2, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 1, 1), 5u << 16);
    fb->putPixels32(wide, NIntRect { 4, 0, 3, 2 });
    EXPECT_EQ(pixelAt(fb.get(), 6, 1), 6u);

    NSmartPtr<RFBFramebuffer> sixteen = framebuffer(kNBitmapFormatRGB555, 4, 4);
    const uint16_t words[2] = { 0x1234, 0x4321 };
    sixteen->putPixels16(words, NIntRect { 2, 3, 2, 1 });
    EXPECT_EQ(pixelAt(sixteen.get(), 3, 3), 0x4321u);
    sixteen->fillPixels16(0x7C00, NIntRect { 0, 0, 1, 1 });
    EXPECT_EQ(pixelAt(sixteen.get(), 0, 0), 0x7C00u);
    sixteen->fillPixelsBGR233(0xFF, NIntRect { 1, 0, 1, 1 });
    EXPECT_EQ(pixelAt(sixteen.get(), 1, 0), 0x7398u);
    sixteen->fillPixels32(0x78563412, NIntRect { 2, 0, 1, 1 });
    EXPECT_EQ(pixelAt(sixteen.get(), 2, 0), 0x08CAu);
}

TEST(RFBFramebuffer, BlockCopiesNeedNonNegativeSixteenBitCoordinates)
{
    NSmartPtr<RFBFramebuffer> fb = framebuffer(kNBitmapFormatRGBA32, 16, 16);
    fb->fillPixelsRGBA32(0x11, NIntRect { 0, 0, 8, 8 });
    std::vector<uint8_t> before(fb->pixelData(), fb->pixelData() + fb->bufferSize());
    fb->copyBlockFromAbove(0, 4);         // y - 8 < 0
    fb->copyBlock8(0, 0, 0x10000 + 8, 0); // 16-bit 8, but beyond the bitmap: refused
    fb->copyBlock8(0x8000, 0, 8, 8);      // negative as 16 bits
    EXPECT_EQ(std::vector<uint8_t>(fb->pixelData(), fb->pixelData() + fb->bufferSize()), before);
    fb->copyBlockFromAbove(0, 8);
    EXPECT_EQ(pixelAt(fb.get(), 7, 15), 0x11u);
    fb->copyBlock8(0, 0, 8, 8);
    EXPECT_EQ(pixelAt(fb.get(), 15, 15), 0x11u);
}

TEST(RFBFramebuffer, DirtyRectanglesMergeAndScale)
{
    NSmartPtr<RFBFramebuffer> fb = framebuffer(kNBitmapFormatRGBA32, 40, 30);
    EXPECT_FALSE(fb->hasDirtyRect());
    fb->addDirtyRect(NIntRect { 10, 10, 5, 5 });
    fb->addDirtyRect(NIntRect { 0, 0, 2, 2 });
    NIntRect dirty = fb->dirtyRect();
    EXPECT_EQ(dirty.x, 0);
    EXPECT_EQ(dirty.y, 0);
    EXPECT_EQ(dirty.width, 15);
    EXPECT_EQ(dirty.height, 15);
    // The union reaches y = -4 and x = 50: the origin moves to 0 keeping
    // the height (19), the width is cut at the bitmap's edge.
    fb->addDirtyRect(NIntRect { 30, -4, 20, 10 });
    dirty = fb->dirtyRect();
    EXPECT_EQ(dirty.y, 0);
    EXPECT_EQ(dirty.width, 40);
    EXPECT_EQ(dirty.height, 19);
    EXPECT_TRUE(fb->hasDirtyRect());
    fb->clearDirtyRect();
    EXPECT_FALSE(fb->hasDirtyRect());

    NSmartPtr<RFBFramebuffer> big = framebuffer(kNBitmapFormatRGBA32, 200, 200);
    big->setScale(2);
    big->addDirtyRect(NIntRect { 10, 10, 100, 100 });
    struct Case {
        int64_t maxWidth, maxHeight;
        NIntRect expected;
    };
    const Case cases[] = {
        { 100, 100, { 5, 5, 50, 50 } },
        { 40, 30, { 5, 5, 35, 25 } },
    };
    for (const Case& c : cases) {
        NIntRect scaled = big->scaledDirtyRect(c.maxWidth, c.maxHeight);
        EXPECT_EQ(scaled.x, c.expected.x);
        EXPECT_EQ(scaled.y, c.expected.y);
        EXPECT_EQ(scaled.width, c.expected.width);
        EXPECT_EQ(scaled.height, c.expected.height);
    }
    big->setScale(0);
    EXPECT_EQ(big->scaledDirtyRect(1000, 1000).width, 100);
}

TEST(RFBFramebuffer, OwnerStateAndCasts)
{
    NSmartPtr<RFBFramebuffer> fb = NMakeObject<RFBFramebuffer>(false);
    EXPECT_EQ(fb->scale(), 1.0);
    EXPECT_FALSE(fb->marker());
    fb->setMarker(true);
    EXPECT_TRUE(fb->marker());
    NSmartPtr<NString> note;
    NString::withUTF8String("viewer", note);
    fb->setAttachedObject(note.get());
    EXPECT_EQ(note->retainCount(), 2);
    NSmartPtr<NObject> attached;
    fb->attachedObject(attached);
    EXPECT_EQ(attached.get(), note.get());
    attached = nullptr;
    fb = nullptr;
    EXPECT_EQ(note->retainCount(), 1);
    NSmartPtr<RFBFramebuffer> other = NMakeObject<RFBFramebuffer>(false);
    EXPECT_NE(NCast<NBitmapCanvas>(other.get()), nullptr);
    EXPECT_STREQ(other->className(), "RFBFramebuffer");
}

// One thread draws through the locked operations while another reads the
// dirty rectangle and changes the format: the lock keeps the bitmap whole.
TEST(RFBFramebuffer, DrawingAndFormatChangesFromTwoThreads)
{
    NSmartPtr<RFBFramebuffer> fb = framebuffer(kNBitmapFormatRGBA32, 64, 64);
    std::atomic<bool> done { false };
    std::thread drawer([&] {
        std::vector<uint32_t> block(16 * 16, 0x01020304);
        for (int i = 0; i < 400; ++i) {
            fb->putPixels32(block.data(), NIntRect { (i * 7) % 60, (i * 3) % 60, 16, 16 });
            fb->addDirtyRect(NIntRect { (i * 7) % 60, (i * 3) % 60, 16, 16 });
        }
        done = true;
    });
    int changes = 0;
    while (!done) {
        fb->setInternalFormat(changes++ % 2 ? kNBitmapFormatRGBA32 : kNBitmapFormatRGB565);
        (void)fb->dirtyRect();
    }
    drawer.join();
    EXPECT_EQ(fb->size().width, 64);
    EXPECT_LE(fb->dirtyRect().width, 64);
}

} // namespace
