#include "ZuShared/media/graphics/NThumbnailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/media/graphics/NImageEncoder.h"
#include "ZuShared/media/graphics/NImageEncoderLinux.h"
#include "tests/ZuShared/media/graphics/ImageCodingOracle.h"
#include "tests/ZuShared/media/graphics/NBitmapCanvasTestSupport.h"
#include "tests/support/NTestRealServers.h"

using CanvasTest::ExactBitmap;
using CanvasTest::exactBitmap;

namespace {

// Keeps a copy of what it was asked to encode; fails on request.
class CapturingEncoder : public NImageEncoder {
    N_CLASS(CapturingEncoder, NImageEncoder)
public:
    NResult encode(NBitmap* bitmap, NMutableData* out) override
    {
        ++calls;
        encoded = bitmap;
        NIntSize size = bitmap->size();
        width = size.width;
        height = size.height;
        pixels.clear();
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                uint32_t value = 0;
                std::memcpy(&value, bitmap->rowAddress(y) + x * 4, 4);
                pixels.push_back(value);
            }
        }
        if (fail)
            return NResult { -7 };
        out->appendBytes("T", 1);
        return NResult { 0 };
    }
    bool supportsType(NImageType) override { return true; }
    NResult setType(NImageType) override { return NResult { 0 }; }

    uint32_t at(int64_t x, int64_t y) const { return pixels[size_t(y * width + x)]; }

    int calls = 0;
    bool fail = false;
    NBitmap* encoded = nullptr;
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint32_t> pixels;
};

// Pixel (x, y) of the source holds 0xFF000000 | y << 12 | x, so every
// drawn pixel tells where it came from (no value reaches the background).
ExactBitmap numbered(int64_t width, int64_t height)
{
    ExactBitmap b = exactBitmap(kNBitmapFormatRGBA32, width, height);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x)
            b.setPixel(x, y, uint32_t(0xFF000000 | (y << 12) | x));
    }
    return b;
}

constexpr uint32_t kBackground = 0x00ABCDEF;

struct ThumbnailRig {
    NSmartPtr<CapturingEncoder> encoder = NMakeObject<CapturingEncoder>();
    NSmartPtr<NThumbnailer> thumbnailer;
    ThumbnailRig() { NThumbnailer::create(100, 100, encoder.get(), thumbnailer); }
    NSmartPtr<NMutableData> make(NBitmap* source, NThumbnailMode mode)
    {
        NSmartPtr<NMutableData> data;
        thumbnailer->makeThumbnail(source, mode, kBackground, data);
        return data;
    }
};

TEST(NThumbnailer, FitSizeKeepsTheAspect)
{
    struct Case {
        int64_t w, h, boxW, boxH, width, height;
    };
    const Case cases[] = {
        { 400, 100, 100, 100, 100, 25 },
        { 100, 400, 100, 100, 25, 100 },
        { 100, 100, 64, 48, 48, 48 },
        { 3, 2, 100, 100, 100, 66 },
        { 0, 5, 100, 100, 0, 0 },
    };
    for (const Case& c : cases) {
        NIntSize fitted = NThumbnailer::fitSize(c.w, c.h, c.boxW, c.boxH);
        EXPECT_EQ(fitted.width, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(fitted.height, c.height) << c.w << "x" << c.h;
    }
}

TEST(NThumbnailer, FillCropsTheCentreToTheBox)
{
    ThumbnailRig s;
    ExactBitmap source = numbered(400, 100);
    ASSERT_TRUE(s.make(source.bitmap.get(), kNThumbnailFill));
    ASSERT_EQ(s.encoder->width, 100);
    ASSERT_EQ(s.encoder->height, 100);
    // The crop (150, 0, 100, 100) is the box's size: copied as it is.
    EXPECT_EQ(s.encoder->at(0, 0), source.pixel(150, 0));
    EXPECT_EQ(s.encoder->at(99, 99), source.pixel(249, 99));
}

TEST(NThumbnailer, FitTakesTheFittedSize)
{
    ThumbnailRig s;
    ExactBitmap source = numbered(400, 100);
    ASSERT_TRUE(s.make(source.bitmap.get(), kNThumbnailFit));
    EXPECT_EQ(s.encoder->width, 100);
    EXPECT_EQ(s.encoder->height, 25);
    EXPECT_EQ(s.encoder->at(0, 0), source.pixel(0, 0));
    EXPECT_EQ(s.encoder->at(0, 24), source.pixel(0, 99));
}

TEST(NThumbnailer, StretchFillsTheWholeBox)
{
    ThumbnailRig s;
    ExactBitmap source = numbered(400, 100);
    ASSERT_TRUE(s.make(source.bitmap.get(), kNThumbnailStretch));
    EXPECT_EQ(s.encoder->width, 100);
    EXPECT_EQ(s.encoder->height, 100);
    EXPECT_EQ(s.encoder->at(0, 99), source.pixel(0, 99));
}

TEST(NThumbnailer, LetterboxFillsTheBarsWithTheBackground)
{
    struct Case {
        int64_t width, height;
        bool rows; // bars across the top and bottom
    };
    for (const Case& c : { Case { 400, 100, true }, Case { 100, 400, false } }) {
        SCOPED_TRACE(c.rows);
        for (NThumbnailMode mode : { NThumbnailMode(kNThumbnailLetterbox), NThumbnailMode(9) }) {
            ThumbnailRig s;
            ExactBitmap source = numbered(c.width, c.height);
            ASSERT_TRUE(s.make(source.bitmap.get(), mode));
            ASSERT_EQ(s.encoder->width, 100);
            ASSERT_EQ(s.encoder->height, 100);
            for (int64_t i = 0; i < 100; ++i) {
                bool bar = i <= 36 || i >= 62;
                for (int64_t j : { 0, 50, 99 }) {
                    uint32_t value = c.rows ? s.encoder->at(j, i) : s.encoder->at(i, j);
                    EXPECT_EQ(value == kBackground, bar) << i << "," << j;
                }
            }
            // The picture starts at row (or column) 37 with the source's
            // first row (or column).
            if (c.rows)
                EXPECT_EQ(s.encoder->at(0, 37), source.pixel(0, 0));
            else
                EXPECT_EQ(s.encoder->at(37, 0), source.pixel(0, 0));
        }
    }
}

// Pictures one pixel wide, made by Pillow and decoded into the platform's
// bitmap, whose rows hold exactly the picture: every mode scales them
// without reading past the last pixel, and each thumbnail row repeats one
// colour, the picture's first and last where the scale maps them exactly.
TEST(NThumbnailer, PicturesOnePixelWideFromRealFiles)
{
    if (!ImageCodingOracle::available())
        ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed");
    const NThumbnailMode modes[]
        = { kNThumbnailFill, kNThumbnailLetterbox, kNThumbnailStretch, kNThumbnailFit };
    for (const char* name : { "png-dot", "png-thread", "jpeg-thread" }) {
        SCOPED_TRACE(name);
        ImageCodingOracle::Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        NSmartPtr<NData> file;
        NData::withBytes(picture.file.data(), picture.file.size(), file);
        NSmartPtr<NBitmap> source;
        NBitmap::create(kNBitmapFormatRGBA32, 0, source);
        ASSERT_TRUE(NImageDecoder::decode(file.get(), source.get()).ok());
        ASSERT_EQ(source->bytesPerRow(), 4);
        ASSERT_EQ(source->bufferLength(), 4 * picture.height);
        uint32_t first = 0;
        uint32_t last = 0;
        std::memcpy(&first, source->rowAddress(0), 4);
        std::memcpy(&last, source->rowAddress(picture.height - 1), 4);
        for (NThumbnailMode mode : modes) {
            SCOPED_TRACE(mode);
            ThumbnailRig s;
            ASSERT_TRUE(s.make(source.get(), mode));
            for (int64_t y = 0; y < s.encoder->height; ++y) {
                int64_t x = 0;
                while (x < s.encoder->width && s.encoder->at(x, y) == kBackground)
                    ++x;
                for (int64_t c = x + 1; c < s.encoder->width; ++c) {
                    uint32_t value = s.encoder->at(c, y);
                    ASSERT_TRUE(value == s.encoder->at(x, y) || value == kBackground) << c << "," << y;
                }
            }
            if (picture.height == 1 && s.encoder->width > 0)
                EXPECT_EQ(s.encoder->at(s.encoder->width / 2, s.encoder->height / 2), first);
            if (mode == kNThumbnailStretch) {
                EXPECT_EQ(s.encoder->at(0, 0), first);
                EXPECT_EQ(s.encoder->at(99, 99), last);
            }
        }
    }
}

TEST(NThumbnailer, WorkBitmapFollowsTheSourceFormat)
{
    ThumbnailRig s;
    ExactBitmap first = numbered(40, 40);
    ASSERT_TRUE(s.make(first.bitmap.get(), kNThumbnailStretch));
    NBitmapGeneric* work = s.thumbnailer->workBitmap();
    ASSERT_TRUE(s.make(first.bitmap.get(), kNThumbnailFit));
    EXPECT_EQ(s.thumbnailer->workBitmap(), work);
    ExactBitmap second = exactBitmap(kNBitmapFormatBGRA32, 40, 40);
    ASSERT_TRUE(s.make(second.bitmap.get(), kNThumbnailFit));
    EXPECT_NE(s.thumbnailer->workBitmap(), work);
    EXPECT_EQ(s.thumbnailer->workBitmap()->format(), kNBitmapFormatBGRA32);
}

TEST(NThumbnailer, FailuresGiveNoData)
{
    ThumbnailRig s;
    ExactBitmap source = numbered(10, 10);
    s.encoder->fail = true;
    EXPECT_FALSE(s.make(source.bitmap.get(), kNThumbnailFit));
    s.encoder->fail = false;
    ExactBitmap empty = exactBitmap(kNBitmapFormatRGBA32, 0, 5);
    EXPECT_FALSE(s.make(empty.bitmap.get(), kNThumbnailFit));
    EXPECT_EQ(s.encoder->calls, 1);
}

// Through the registered encoder: a real PNG that decodes to the thumbnail.
TEST(NThumbnailer, EncodesWithTheRegisteredEncoder)
{
    NSmartPtr<NImageEncoder> encoder;
    NImageEncoder::createForType(kNImageTypePNG, encoder);
    ASSERT_TRUE(encoder);
    NSmartPtr<NThumbnailer> thumbnailer;
    NThumbnailer::create(16, 16, encoder.get(), thumbnailer);
    ExactBitmap source = numbered(64, 32);
    NSmartPtr<NMutableData> png;
    thumbnailer->makeThumbnail(source.bitmap.get(), kNThumbnailLetterbox, 0xFF0000FF, png);
    ASSERT_TRUE(png);
    NSmartPtr<NBitmapGeneric> decoded;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, decoded);
    ASSERT_TRUE(NImageDecoder::decode(png.get(), decoded).ok());
    EXPECT_EQ(decoded->size().width, 16);
    EXPECT_EQ(decoded->size().height, 16);
    uint32_t corner = 0;
    std::memcpy(&corner, decoded->rowAddress(0), 4);
    EXPECT_EQ(corner, 0xFF0000FFu);
}

TEST(NImageEncoderSelection, ChoosesByTypeAndReportsMissingTypes)
{
    NSmartPtr<NImageEncoder> encoder;
    NImageEncoder::createForType(kNImageTypeJPEG, encoder);
    ASSERT_TRUE(encoder);
    NImageEncoderLinux* linuxEncoder = NCast<NImageEncoderLinux>(encoder.get());
    ASSERT_NE(linuxEncoder, nullptr);
    EXPECT_EQ(linuxEncoder->type(), kNImageTypeJPEG);
    NImageEncoder::createForType(NImageType(7), encoder);
    EXPECT_FALSE(encoder);

    ExactBitmap source = numbered(8, 8);
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    EXPECT_EQ(NImageEncoder::encodeWithType(source.bitmap.get(), data.get(), NImageType(7)).m_code, -1);
    EXPECT_EQ(data->length(), 0u);
    EXPECT_EQ(NImageEncoder::encodeWithType(source.bitmap.get(), data.get(), kNImageTypeJPEG).m_code, 0);
    ASSERT_GE(data->length(), 2u);
    EXPECT_EQ(data->bytes()[0], 0xFF);
    EXPECT_EQ(data->bytes()[1], 0xD8);
}

} // namespace
