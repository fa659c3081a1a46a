#include "ZuShared/media/graphics/NBitmap.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NBitmapPlatform.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/Image.h"
#include "tests/support/NLogCapture.h"

namespace {

std::string describeBitmap(NObject* object)
{
    NSmartPtr<NString> text;
    object->description(text);
    return text ? std::string(text->cString()) : std::string();
}

NSmartPtr<NBitmapGeneric> sizedBitmap(NBitmapFormat format, int64_t width, int64_t height)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(format, bitmap);
    EXPECT_TRUE(bitmap->setSize(width, height).ok());
    return bitmap;
}

TEST(NBitmapGeneric, NewBitmapIsUnsizedAndSizingToZeroKeepsIt)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, bitmap);
    EXPECT_EQ(bitmap->size().width, 0);
    EXPECT_EQ(bitmap->size().height, 0);
    EXPECT_EQ(bitmap->bytesPerRow(), 0);
    EXPECT_EQ(bitmap->bufferLength(), -1);
    EXPECT_EQ(bitmap->pixelData(), nullptr);
    EXPECT_FALSE(bitmap->isBottomUp());
    EXPECT_TRUE(bitmap->setSize(0, 0).ok());
    EXPECT_EQ(bitmap->bufferLength(), -1);
    EXPECT_EQ(bitmap->pixelData(), nullptr);
}

TEST(NBitmapGeneric, SizingPadsRowsToEightPixelsAndKeepsEightSpareRows)
{
    struct Case {
        NBitmapFormat format;
        int64_t width, height;
        int64_t bytesPerRow, bufferLength;
    };
    const Case cases[] = {
        { kNBitmapFormatRGBA32, 10, 3, 64, 1024 },
        { kNBitmapFormatBGRA32, 8, 8, 32, 512 },
        { kNBitmapFormatRGB555, 10, 3, 32, 512 },
        { kNBitmapFormatRGB565, 1, 1, 16, 256 },
        { kNBitmapFormatNone, 9, 9, 64, 64 * 24 },
        { kNBitmapFormatRGBA32, 0, 5, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(c.format, c.width, c.height);
        EXPECT_EQ(bitmap->bytesPerRow(), c.bytesPerRow);
        EXPECT_EQ(bitmap->bufferLength(), c.bufferLength);
        ASSERT_NE(bitmap->pixelData(), nullptr);
        // The whole buffer is usable (the sanitizer checks the last byte).
        if (c.bufferLength)
            bitmap->pixelData()[c.bufferLength - 1] = 1;
        EXPECT_EQ(bitmap->rowAddress(2), bitmap->pixelData() + 2 * c.bytesPerRow);
    }
}

TEST(NBitmapGeneric, SameSizeKeepsPixelsAnotherSizeReallocates)
{
    NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(kNBitmapFormatRGBA32, 10, 3);
    uint8_t* first = bitmap->pixelData();
    std::memset(first, 0x5A, 64 * 3);
    EXPECT_TRUE(bitmap->setSize(10, 3).ok());
    EXPECT_EQ(bitmap->pixelData(), first);
    EXPECT_EQ(bitmap->pixelData()[64 * 3 - 1], 0x5A);
    // 11 pixels still pad to 16, but the size differs: a new buffer.
    EXPECT_TRUE(bitmap->setSize(11, 3).ok());
    EXPECT_NE(bitmap->pixelData(), first);
    EXPECT_EQ(bitmap->bytesPerRow(), 64);
    EXPECT_EQ(bitmap->size().width, 11);
}

TEST(NBitmapGeneric, SizingWithRowLengthRaisesItToAPixelRow)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, bitmap);
    EXPECT_TRUE(bitmap->setSizeWithBytesPerRow(10, 3, 20).ok());
    EXPECT_EQ(bitmap->bytesPerRow(), 40);
    EXPECT_EQ(bitmap->bufferLength(), 120);
    EXPECT_TRUE(bitmap->setSizeWithBytesPerRow(10, 3, 100).ok());
    EXPECT_EQ(bitmap->bytesPerRow(), 100);
    EXPECT_EQ(bitmap->bufferLength(), 300);
    uint8_t* pixels = bitmap->pixelData();
    EXPECT_TRUE(bitmap->setSizeWithBytesPerRow(10, 3, 100).ok());
    EXPECT_EQ(bitmap->pixelData(), pixels);
}

// Sizes whose buffer cannot be addressed fail and leave the bitmap as it was.
TEST(NBitmapGeneric, RefusedSizesKeepTheBitmap)
{
    NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(kNBitmapFormatRGBA32, 4, 4);
    uint8_t* pixels = bitmap->pixelData();
    struct Case {
        int64_t width, height, bytesPerRow;
    };
    const Case cases[] = {
        { -1, 4, 0 },
        { 4, -8, 0 },
        { INT64_MAX, 1, 0 },
        { INT64_MAX / 4, 16, 0 },
        { INT64_MAX - 3, INT64_MAX - 3, 0 },
        { 4, INT64_MAX / 2, 1 << 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_TRUE(bitmap->setSize(c.width, c.height).failed());
        EXPECT_TRUE(bitmap->setSizeWithBytesPerRow(c.width, c.height, c.bytesPerRow).failed());
        EXPECT_EQ(bitmap->pixelData(), pixels);
        EXPECT_EQ(bitmap->size().width, 4);
        EXPECT_EQ(bitmap->size().height, 4);
        EXPECT_EQ(bitmap->bytesPerRow(), 32);
        EXPECT_EQ(bitmap->bufferLength(), 32 * 16);
    }
}

// A size whose buffer the allocator cannot give fails the call. The child
// process runs with the sanitizer's allocator answering null instead of
// stopping the program.
void sizeBeyondMemory()
{
    NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(kNBitmapFormatRGBA32, 4, 4);
    uint8_t* pixels = bitmap->pixelData();
    bool refused = bitmap->setSize(int64_t(1) << 30, int64_t(1) << 30).failed()
        && bitmap->setSizeWithBytesPerRow(int64_t(1) << 30, int64_t(1) << 30, 0).failed();
    bool kept = bitmap->pixelData() == pixels && bitmap->size().width == 4 && bitmap->bufferLength() == 32 * 16;
    std::vector<uint8_t> row(16);
    NSmartPtr<NBitmapGeneric> copy;
    NBitmapGeneric::createWithData(kNBitmapFormatRGBA32, 4, int64_t(1) << 40, 16, false, row.data(),
        NBitmapPixels::Copy, copy);
    std::fprintf(stderr, "refused=%d kept=%d copy=%d\n", refused, kept, copy ? 1 : 0);
    std::fflush(stderr);
    _exit(refused && kept && !copy ? 0 : 1);
}

TEST(NBitmapGeneric, FailedAllocationFailsAndKeepsTheBitmap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string saved = options ? options : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    EXPECT_EXIT(sizeBeyondMemory(), testing::ExitedWithCode(0), "refused=1 kept=1 copy=0");
    if (options)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

TEST(NBitmapGeneric, CopiedDataGetsSpareRowsAndOnlyThePictureIsRead)
{
    // Exactly one row of source memory: reading more would be caught by the
    // address sanitizer.
    std::vector<uint8_t> row(12);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i + 1);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, 3, 1, 12, true, row.data(), NBitmapPixels::Copy, bitmap);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->bufferLength(), 12 * 16);
    EXPECT_NE(bitmap->pixelData(), row.data());
    EXPECT_TRUE(bitmap->isBottomUp());
    EXPECT_EQ(std::vector<uint8_t>(bitmap->pixelData(), bitmap->pixelData() + 12), row);
    row[0] = 99;
    EXPECT_EQ(bitmap->pixelData()[0], 1);
}

TEST(NBitmapGeneric, WrappedDataIsUsedInPlaceAndNotFreed)
{
    std::vector<uint8_t> pixels(2 * 10, 7);
    {
        NSmartPtr<NBitmapGeneric> bitmap;
        NBitmapGeneric::createWithData(kNBitmapFormatRGB565, 4, 2, 10, false, pixels.data(), NBitmapPixels::Wrap,
            bitmap);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->pixelData(), pixels.data());
        EXPECT_EQ(bitmap->bufferLength(), 20);
        EXPECT_EQ(bitmap->bytesPerRow(), 10);
        bitmap->rowAddress(1)[0] = 42;
        // Resizing moves the bitmap into its own buffer and leaves the
        // caller's memory alone.
        EXPECT_TRUE(bitmap->setSize(4, 3).ok());
        EXPECT_NE(bitmap->pixelData(), pixels.data());
    }
    EXPECT_EQ(pixels[10], 42);
}

TEST(NBitmapGeneric, CreateWithDataRefusesInconsistentArguments)
{
    std::vector<uint8_t> pixels(64);
    struct Case {
        const char* what;
        NBitmapFormat format;
        int64_t width, height, bytesPerRow;
        bool withPixels;
    };
    const Case cases[] = {
        { "rows shorter than a pixel row", kNBitmapFormatRGBA32, 4, 2, 15, true },
        { "16-bit rows too short", kNBitmapFormatRGB555, 4, 2, 7, true },
        { "negative width", kNBitmapFormatRGBA32, -1, 2, 16, true },
        { "negative height", kNBitmapFormatRGBA32, 1, -2, 16, true },
        { "negative row length", kNBitmapFormatRGBA32, 0, 2, -16, true },
        { "no pixels", kNBitmapFormatRGBA32, 2, 2, 8, false },
        { "length overflows", kNBitmapFormatRGBA32, 1, INT64_MAX / 2, 8, true },
        { "width overflows", kNBitmapFormatRGBA32, INT64_MAX / 2, 1, INT64_MAX, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (NBitmapPixels use : { NBitmapPixels::Copy, NBitmapPixels::Wrap }) {
            NSmartPtr<NBitmapGeneric> bitmap;
            NBitmapGeneric::createWithData(c.format, c.width, c.height, c.bytesPerRow, false,
                c.withPixels ? pixels.data() : nullptr, use, bitmap);
            EXPECT_FALSE(bitmap);
        }
    }
}

TEST(NBitmapGeneric, CopyIsDeepAndKeepsEveryProperty)
{
    NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(kNBitmapFormatRGB555, 5, 2);
    bitmap->setBottomUp(true);
    std::memset(bitmap->pixelData(), 0x33, size_t(bitmap->bytesPerRow() * 2));
    NSmartPtr<NObject> object;
    bitmap->copy(object);
    NBitmapGeneric* copy = NCast<NBitmapGeneric>(object);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->format(), kNBitmapFormatRGB555);
    EXPECT_EQ(copy->size().width, 5);
    EXPECT_EQ(copy->size().height, 2);
    EXPECT_EQ(copy->bytesPerRow(), bitmap->bytesPerRow());
    EXPECT_TRUE(copy->isBottomUp());
    EXPECT_NE(copy->pixelData(), bitmap->pixelData());
    EXPECT_EQ(std::memcmp(copy->pixelData(), bitmap->pixelData(), size_t(bitmap->bytesPerRow() * 2)), 0);
    bitmap->pixelData()[0] = 0;
    EXPECT_EQ(copy->pixelData()[0], 0x33);
    EXPECT_FALSE(copy->isEqual(bitmap));
}

TEST(NBitmapGeneric, DescriptionNamesFormatSizeAndRowLength)
{
    EXPECT_EQ(describeBitmap(sizedBitmap(kNBitmapFormatRGBA32, 10, 3)), "<NBitmap RGBA32 10x3 64>");
    EXPECT_EQ(describeBitmap(sizedBitmap(kNBitmapFormatRGB565, 2, 1)), "<NBitmap RGB565 2x1 16>");
    NSmartPtr<NBitmapGeneric> unnamed;
    NBitmapGeneric::createWithFormat(kNBitmapFormatNone, unnamed);
    EXPECT_EQ(describeBitmap(unnamed), "<NBitmap  0x0 0>");
    EXPECT_TRUE(NCast<NBitmap>(unnamed.get()));
    EXPECT_STREQ(unnamed->className(), "NBitmapGeneric");
}

// ---- Conversion to an image record ----

TEST(NBitmapImage, TopDown32BitImageReadsTheBitmapInPlace)
{
    struct Case {
        NBitmapFormat format;
        uint32_t bitmapInfo;
    };
    for (const Case& c : { Case { kNBitmapFormatRGBA32, 0x4003u }, Case { kNBitmapFormatBGRA32, 0x2004u } }) {
        SCOPED_TRACE(c.format);
        NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(c.format, 3, 2);
        NSmartPtr<vmac::Image> image;
        bitmap->createCGImage(image);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->bytes(), bitmap->pixelData());
        EXPECT_FALSE(image->ownsBytes());
        EXPECT_EQ(image->length(), uint64_t(bitmap->bufferLength()));
        EXPECT_EQ(image->width(), 3);
        EXPECT_EQ(image->height(), 2);
        EXPECT_EQ(image->bytesPerRow(), 32);
        EXPECT_EQ(image->layout().bitsPerComponent, 8);
        EXPECT_EQ(image->layout().bitsPerPixel, 32);
        EXPECT_EQ(image->bitmapInfo(), c.bitmapInfo);
    }
}

// The image keeps the bitmap's memory alive, so the bitmap may go first.
TEST(NBitmapImage, InPlaceImageOutlivesItsBitmap)
{
    NSmartPtr<vmac::Image> image;
    {
        NSmartPtr<NBitmapGeneric> bitmap = sizedBitmap(kNBitmapFormatRGBA32, 2, 2);
        bitmap->pixelData()[0] = 200;
        bitmap->createCGImage(image);
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes()[0], 200);
}

TEST(NBitmapImage, BottomUpImageHasItsRowsReversed)
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 3; ++y) {
        for (int i = 0; i < 8; ++i)
            pixels.push_back(uint8_t(y * 16 + i));
        pixels.push_back(0xEE); // padding at the end of each row
        pixels.push_back(0xEE);
    }
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(kNBitmapFormatRGBA32, 2, 3, 10, true, pixels.data(), NBitmapPixels::Wrap, bitmap);
    ASSERT_TRUE(bitmap);
    NSmartPtr<vmac::Image> image;
    bitmap->createCGImage(image);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->ownsBytes());
    EXPECT_EQ(image->bitmapInfo(), 0x4003u);
    EXPECT_EQ(image->bytesPerRow(), 10);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(image->rowAddress(y), pixels.data() + (2 - y) * 10, 10), 0) << "row " << y;
}

TEST(NBitmapImage, SixteenBitPixelsExpandToRGBA)
{
    struct Case {
        NBitmapFormat format;
        uint16_t pixel;
        uint8_t r, g, b;
    };
    const Case cases[] = {
        { kNBitmapFormatRGB555, 0x7FFF, 248, 248, 248 },
        { kNBitmapFormatRGB555, 0xFFFF, 248, 248, 248 }, // bit 15 is unused
        { kNBitmapFormatRGB555, 0x7C00, 248, 0, 0 },
        { kNBitmapFormatRGB555, 0x03E0, 0, 248, 0 },
        { kNBitmapFormatRGB555, 0x0001, 0, 0, 8 },
        { kNBitmapFormatRGB565, 0xFFFF, 255, 255, 255 },
        { kNBitmapFormatRGB565, 0xF800, 255, 0, 0 },
        { kNBitmapFormatRGB565, 0x07E0, 0, 255, 0 },
        { kNBitmapFormatRGB565, 0x0821, 8, 4, 8 },
        { kNBitmapFormatRGB565, 0x8410, 132, 130, 132 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << std::hex << c.pixel);
        // Bottom-up is not consulted for 16-bit pictures: rows stay in memory
        // order.
        uint16_t pixels[2][3] = { { c.pixel, 0, c.pixel }, { 0, 0, 0 } };
        NSmartPtr<NBitmapGeneric> bitmap;
        NBitmapGeneric::createWithData(c.format, 2, 2, 6, true, pixels, NBitmapPixels::Copy, bitmap);
        ASSERT_TRUE(bitmap);
        NSmartPtr<vmac::Image> image;
        bitmap->createCGImage(image);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->bitmapInfo(), 3u);
        EXPECT_EQ(image->bytesPerRow(), 8);
        const uint8_t* p = image->rowAddress(0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 8), (std::vector<uint8_t> { c.r, c.g, c.b, 255, 0, 0, 0, 255 }));
        p = image->rowAddress(1);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t> { 0, 0, 0, 255 }));
    }
}

TEST(NBitmapImage, ConversionTimeAndUnsupportedFormatsAreLogged)
{
    NLogCapture log;
    NSmartPtr<vmac::Image> image;
    sizedBitmap(kNBitmapFormatRGB565, 4, 4)->createCGImage(image);
    EXPECT_TRUE(image);
    NSmartPtr<NBitmapGeneric> other = sizedBitmap(kNBitmapFormatNone, 4, 4);
    other->createCGImage(image);
    EXPECT_FALSE(image);
    other->setFormat(-3);
    other->createCGImage(image);
    EXPECT_FALSE(image);
    EXPECT_TRUE(log.contains("conversion time "));
    EXPECT_TRUE(log.contains("unsupported format 5"));
    EXPECT_TRUE(log.contains("unsupported format -3"));
}

TEST(NBitmapImage, EmptyBitmapGivesNoImageAndNoDesktopImageExists)
{
    for (NBitmapFormat format : { kNBitmapFormatRGBA32, kNBitmapFormatRGB555 }) {
        NSmartPtr<NBitmapGeneric> bitmap;
        NBitmapGeneric::createWithFormat(format, bitmap);
        NSmartPtr<vmac::Image> image;
        bitmap->createCGImage(image);
        EXPECT_FALSE(image);
        EXPECT_TRUE(bitmap->setSize(0, 3).ok());
        bitmap->createCGImage(image);
        EXPECT_FALSE(image);
        NSmartPtr<NObject> desktopImage = bitmap.get();
        bitmap->createNSImage(desktopImage);
        EXPECT_FALSE(desktopImage);
    }
}

// ---- Choosing the implementation ----

// Without a platform bitmap in the factory the generic one is made. The
// library registers one, so the check runs in a child process whose factory
// was terminated, which leaves a new and empty one behind.
void createWithoutPlatformBitmap()
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    factory = nullptr;
    NClassFactory::terminate();
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatBGRA32, 17, bitmap);
    bool generic = bitmap && NCast<NBitmapGeneric>(bitmap.get()) && bitmap->format() == kNBitmapFormatBGRA32
        && bitmap->bufferLength() == -1;
    std::fprintf(stderr, "generic=%d\n", generic);
    std::fflush(stderr);
    _exit(generic ? 0 : 1);
}

TEST(NBitmap, CreateFallsBackToTheGenericBitmap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createWithoutPlatformBitmap(), testing::ExitedWithCode(0), "generic=1");
}

TEST(NBitmap, CreateMakesTheRegisteredPlatformBitmap)
{
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatBGRA32, 17, bitmap);
    ASSERT_TRUE(bitmap);
    EXPECT_TRUE(NCast<NBitmapPlatform>(bitmap.get()));
    EXPECT_EQ(bitmap->format(), kNBitmapFormatBGRA32);
}

// A platform bitmap that records how it was set up.
class RecordingPlatformBitmap : public NBitmapPlatform {
    N_CLASS(RecordingPlatformBitmap, NBitmapPlatform)
public:
    static inline std::string s_calls;
    void setUp(int32_t option) override { s_calls += "setUp(" + std::to_string(option) + ")"; }
    void setFormat(NBitmapFormat format) override
    {
        s_calls += "setFormat(" + std::to_string(format) + ")";
        NBitmap::setFormat(format);
    }
    NResult setSize(int64_t, int64_t) override { return NResult { kNResultOK }; }
    int64_t bytesPerPixel() override { return 4; }
    int64_t bytesPerRow() override { return 0; }
    uint8_t* rowAddress(int64_t) override { return nullptr; }
    uint8_t* pixelData() override { return nullptr; }
    NIntSize size() override { return { 0, 0 }; }
    int64_t bufferLength() override { return 0; }
};

NObject* makeRecordingPlatformBitmap()
{
    return new RecordingPlatformBitmap();
}

// Registering changes the process's factory for good, so it happens in a
// child process.
void createWithRegisteredPlatformBitmap()
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    // Priority 0 goes ahead of the library's own platform bitmap.
    factory->registerClass(RecordingPlatformBitmap::kClassName, NBitmapPlatform::kClassName,
        makeRecordingPlatformBitmap, 0);
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatRGBA32, 7, bitmap);
    bool platform = NCast<RecordingPlatformBitmap>(bitmap.get()) != nullptr;
    std::fprintf(stderr, "platform=%d calls=%s\n", platform, RecordingPlatformBitmap::s_calls.c_str());
    std::fflush(stderr);
    _exit(platform && RecordingPlatformBitmap::s_calls == "setUp(7)setFormat(0)" ? 0 : 1);
}

TEST(NBitmap, CreatePrefersARegisteredPlatformBitmap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createWithRegisteredPlatformBitmap(), testing::ExitedWithCode(0), "platform=1 calls=setUp\\(7\\)");
}

} // namespace
