#include "platform/graphics/Image.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NMemory.h"

namespace {

vmac::ImageLayout layoutOf(int64_t width, int64_t height, int32_t bitsPerPixel, int64_t bytesPerRow, uint32_t info)
{
    vmac::ImageLayout layout;
    layout.width = width;
    layout.height = height;
    layout.bitsPerComponent = 8;
    layout.bitsPerPixel = bitsPerPixel;
    layout.bytesPerRow = bytesPerRow;
    layout.bitmapInfo = info;
    return layout;
}

TEST(VMacImage, LayoutMustFitItsBytes)
{
    struct Case {
        const char* what;
        vmac::ImageLayout layout;
        uint64_t length;
        bool valid;
    };
    const Case cases[] = {
        { "rows and length exact", layoutOf(3, 2, 32, 12, 3), 24, true },
        { "last row may end at its last pixel", layoutOf(3, 2, 32, 16, 3), 28, true },
        { "last row cut short", layoutOf(3, 2, 32, 16, 3), 27, false },
        { "rows shorter than a pixel row", layoutOf(3, 2, 32, 11, 3), 100, false },
        { "no width", layoutOf(0, 2, 32, 12, 3), 100, false },
        { "negative height", layoutOf(3, -1, 32, 12, 3), 100, false },
        { "partial bytes per pixel", layoutOf(3, 2, 12, 12, 3), 100, false },
        { "height times rows overflows", layoutOf(1, INT64_MAX, 32, INT64_MAX / 2, 3), UINT64_MAX, false },
        { "width overflows", layoutOf(INT64_MAX / 2, 1, 32, INT64_MAX, 3), UINT64_MAX, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vmac::Image::isLayoutValid(c.layout, c.length), c.valid);
        std::vector<uint8_t> bytes(64);
        NSmartPtr<vmac::Image> image;
        vmac::Image::withBorrowedBytes(c.layout, bytes.data(), c.length, nullptr, image);
        EXPECT_EQ(bool(image), c.valid);
        // A refused owned buffer is freed (the leak checker would see it).
        uint8_t* owned = static_cast<uint8_t*>(NMalloc(64));
        vmac::Image::withOwnedBuffer(c.layout, owned, c.length, image);
        EXPECT_EQ(bool(image), c.valid);
    }
}

TEST(VMacImage, ComponentOffsetsFollowAlphaAndByteOrder)
{
    struct Case {
        int32_t bitsPerPixel;
        uint32_t info;
        bool known;
        int red, green, blue, alpha;
        bool premultiplied;
    };
    const Case cases[] = {
        { 32, 0x4003, true, 0, 1, 2, 3, false }, // R, G, B, A
        { 32, 0x0003, true, 0, 1, 2, 3, false },
        { 32, 0x2004, true, 2, 1, 0, 3, false }, // B, G, R, A
        { 32, 0x2002, true, 2, 1, 0, 3, true },
        { 32, 0x4001, true, 0, 1, 2, 3, true },
        { 32, 0x0004, true, 1, 2, 3, 0, false }, // A, R, G, B
        { 32, 0x2003, true, 3, 2, 1, 0, false }, // A, B, G, R
        { 32, 0x0005, true, 0, 1, 2, -1, false }, // R, G, B, skipped
        { 32, 0x2006, true, 2, 1, 0, -1, false }, // B, G, R, skipped
        { 24, 0x0000, true, 0, 1, 2, -1, false },
        { 32, 0x0000, false, 0, 0, 0, 0, false },
        { 32, 0x0007, false, 0, 0, 0, 0, false },
        { 32, 0x1002, false, 0, 0, 0, 0, false },
        { 16, 0x1002, false, 0, 0, 0, 0, false },
        { 24, 0x0003, false, 0, 0, 0, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " " << std::hex << c.info);
        vmac::ImageComponentOffsets at {};
        bool known = vmac::Image::componentOffsets(layoutOf(1, 1, c.bitsPerPixel, 4, c.info), &at);
        ASSERT_EQ(known, c.known);
        if (!known)
            continue;
        EXPECT_EQ(at.red, c.red);
        EXPECT_EQ(at.green, c.green);
        EXPECT_EQ(at.blue, c.blue);
        EXPECT_EQ(at.alpha, c.alpha);
        EXPECT_EQ(at.premultiplied, c.premultiplied);
    }
    vmac::ImageLayout sixteenBit = layoutOf(1, 1, 32, 8, 0x4003);
    sixteenBit.bitsPerComponent = 16;
    vmac::ImageComponentOffsets at {};
    EXPECT_FALSE(vmac::Image::componentOffsets(sixteenBit, &at));
}

TEST(VMacImage, BorrowedBytesKeepTheirOwnerAlive)
{
    uint8_t value = 0x5C;
    NSmartPtr<NData> owner;
    NData::withBytes(&value, 1, owner);
    int32_t before = owner->retainCount();
    {
        NSmartPtr<vmac::Image> image;
        uint8_t pixel[4] = { 1, 2, 3, 4 };
        vmac::Image::withBorrowedBytes(layoutOf(1, 1, 32, 4, 3), pixel, 4, owner, image);
        ASSERT_TRUE(image);
        EXPECT_EQ(owner->retainCount(), before + 1);
        EXPECT_FALSE(image->ownsBytes());
        EXPECT_EQ(image->rowAddress(0), pixel);
    }
    EXPECT_EQ(owner->retainCount(), before);
}

} // namespace
