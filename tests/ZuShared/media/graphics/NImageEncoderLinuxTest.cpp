#include "ZuShared/media/graphics/NImageEncoderLinux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "platform/graphics/Image.h"
#include "tests/ZuShared/media/graphics/ImageCodingOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

using ImageCodingOracle::Reading;

#define SKIP_WITHOUT_PILLOW()                                                    \
    do {                                                                         \
        if (!ImageCodingOracle::available())                                     \
            ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed"); \
    } while (0)

std::vector<uint8_t> bytesOf(NData* data)
{
    return data->length() ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length())
                          : std::vector<uint8_t>();
}

NSmartPtr<NMutableData> emptyOutput()
{
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    return out;
}

// A picture with smooth areas, edges and every alpha level: straight R, G,
// B, A, rows packed.
std::vector<uint8_t> testPicture(int64_t width, int64_t height, bool opaque)
{
    std::vector<uint8_t> rgba;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            bool stripe = (x / 8 + y / 8) % 5 == 0;
            rgba.push_back(uint8_t(stripe ? 250 : 30 + x * 3));
            rgba.push_back(uint8_t(stripe ? 20 : 50 + y * 4));
            rgba.push_back(uint8_t((x * 2 + y) & 255));
            rgba.push_back(uint8_t(opaque ? 255 : (x * 7 + y * 13) & 255));
        }
    }
    return rgba;
}

// A bitmap of `format` holding the straight RGBA picture: 32-bit formats
// take it as it is (B and R swapped for BGRA32), 16-bit ones its top bits.
NSmartPtr<NBitmapGeneric> bitmapOf(NBitmapFormat format, const std::vector<uint8_t>& rgba, int64_t width,
    int64_t height, bool bottomUp = false)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(format, bitmap);
    EXPECT_TRUE(bitmap->setSize(width, height).ok());
    bitmap->setBottomUp(bottomUp);
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = bitmap->rowAddress(bottomUp ? height - 1 - y : y);
        for (int64_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgba[size_t((y * width + x) * 4)];
            if (format == kNBitmapFormatRGBA32) {
                std::memcpy(row + x * 4, p, 4);
            } else if (format == kNBitmapFormatBGRA32) {
                uint8_t bgra[4] = { p[2], p[1], p[0], p[3] };
                std::memcpy(row + x * 4, bgra, 4);
            } else {
                uint16_t word = format == kNBitmapFormatRGB555
                    ? uint16_t((p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3))
                    : uint16_t((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
                std::memcpy(row + x * 2, &word, 2);
            }
        }
    }
    return bitmap;
}

// The 16-bit formats as their image record shows them.
std::vector<uint8_t> throughSixteenBits(NBitmapFormat format, std::vector<uint8_t> rgba)
{
    for (size_t i = 0; i < rgba.size(); i += 4) {
        if (format == kNBitmapFormatRGB555) {
            for (int c = 0; c < 3; ++c)
                rgba[i + c] &= 0xF8;
        } else {
            unsigned r = rgba[i] >> 3, g = rgba[i + 1] >> 2, b = rgba[i + 2] >> 3;
            rgba[i] = uint8_t(r << 3 | r >> 2);
            rgba[i + 1] = uint8_t(g << 2 | g >> 4);
            rgba[i + 2] = uint8_t(b << 3 | b >> 2);
        }
        rgba[i + 3] = 255;
    }
    return rgba;
}

TEST(NImageEncoderLinux, TypesAndDefaults)
{
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    EXPECT_EQ(encoder->type(), kNImageTypePNG);
    EXPECT_FLOAT_EQ(encoder->quality(), 0.7f);
    struct Case {
        NImageType type;
        bool supported;
    };
    for (const Case& c : { Case { 0, true }, Case { 1, true }, Case { 2, false }, Case { -1, false } }) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(encoder->supportsType(c.type), c.supported);
    }
    EXPECT_TRUE(encoder->setType(kNImageTypeJPEG).ok());
    EXPECT_EQ(encoder->setType(2).m_code, -1);
    EXPECT_EQ(encoder->type(), kNImageTypeJPEG);
    // A type the encoder cannot write is refused when it is set, not
    // accepted to fail later.
    EXPECT_EQ(encoder->setType(-1).m_code, -1);
    EXPECT_EQ(encoder->type(), kNImageTypeJPEG);
}

TEST(NImageEncoderLinux, IsRegisteredWithItsInterfaces)
{
    NSmartPtr<NImageEncoder> encoder;
    NClassFactory::newInstanceOf(encoder);
    ASSERT_TRUE(encoder);
    EXPECT_STREQ(encoder->className(), "NImageEncoderLinux");
    MImageEncoderQuality* quality = NCast<MImageEncoderQuality>(encoder);
    ASSERT_TRUE(quality);
    quality->setQuality(0.25f);
    EXPECT_FLOAT_EQ(NCast<NImageEncoderLinux>(encoder)->quality(), 0.25f);
    EXPECT_TRUE(NCast<MImageEncoderQuartz>(encoder));
    EXPECT_TRUE(NCast<NObject>(encoder.get()));
    EXPECT_FALSE(NCast<NBitmap>(encoder.get()));
}

TEST(NImageEncoderLinux, PNGKeepsEveryBitmapFormatExactly)
{
    SKIP_WITHOUT_PILLOW();
    const int64_t width = 45;
    const int64_t height = 21;
    std::vector<uint8_t> picture = testPicture(width, height, false);
    struct Case {
        NBitmapFormat format;
        bool bottomUp;
    };
    const Case cases[] = {
        { kNBitmapFormatRGBA32, false },
        { kNBitmapFormatBGRA32, false },
        { kNBitmapFormatRGBA32, true },
        { kNBitmapFormatBGRA32, true },
        { kNBitmapFormatRGB555, false },
        { kNBitmapFormatRGB565, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << NBitmap::formatName(c.format) << (c.bottomUp ? " bottom-up" : ""));
        NSmartPtr<NBitmapGeneric> bitmap = bitmapOf(c.format, picture, width, height, c.bottomUp);
        NSmartPtr<NMutableData> out = emptyOutput();
        ASSERT_TRUE(NMakeObject<NImageEncoderLinux>()->encode(bitmap, out).ok());
        Reading reading;
        ASSERT_TRUE(ImageCodingOracle::read(bytesOf(out), reading));
        EXPECT_EQ(reading.format, "PNG");
        EXPECT_EQ(reading.width, width);
        EXPECT_EQ(reading.height, height);
        bool sixteenBit = c.format == kNBitmapFormatRGB555 || c.format == kNBitmapFormatRGB565;
        EXPECT_TRUE(reading.rgba == (sixteenBit ? throughSixteenBits(c.format, picture) : picture));
    }
}

TEST(NImageEncoderLinux, JPEGUsesTheQualityAndStaysCloseToThePicture)
{
    SKIP_WITHOUT_PILLOW();
    const int64_t width = 64;
    const int64_t height = 40;
    // Smooth, as the photographs JPEG is made for; with a text-like edge.
    std::vector<uint8_t> picture;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            bool edge = x >= 30 && x < 34;
            picture.insert(picture.end(),
                { uint8_t(edge ? 20 : 30 + x * 3), uint8_t(edge ? 20 : 50 + y * 4), uint8_t(edge ? 20 : 100 + x + y), 255 });
        }
    }
    struct Case {
        float quality; // negative: the new encoder's own
        int percent;
        double minimumPSNR;
    };
    for (const Case& c : { Case { -1.0f, 70, 34.0 }, Case { 0.5f, 50, 32.0 }, Case { 1.0f, 100, 40.0 } }) {
        SCOPED_TRACE(c.percent);
        NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
        ASSERT_TRUE(encoder->setType(kNImageTypeJPEG).ok());
        if (c.quality >= 0.0f)
            encoder->setQuality(c.quality);
        for (NBitmapFormat format : { kNBitmapFormatBGRA32, kNBitmapFormatRGBA32 }) {
            SCOPED_TRACE(NBitmap::formatName(format));
            NSmartPtr<NMutableData> out = emptyOutput();
            ASSERT_TRUE(encoder->encode(bitmapOf(format, picture, width, height), out).ok());
            std::vector<uint8_t> file = bytesOf(out);
            ASSERT_GE(file.size(), 4u);
            // JFIF, so that the system's own decoder takes it back.
            EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4),
                (std::vector<uint8_t> { 0xFF, 0xD8, 0xFF, 0xE0 }));
            Reading reading;
            ASSERT_TRUE(ImageCodingOracle::read(file, reading));
            EXPECT_EQ(reading.format, "JPEG");
            EXPECT_EQ(reading.width, width);
            EXPECT_EQ(reading.height, height);
            EXPECT_GE(ImageCodingOracle::psnrRGB(reading.rgba, picture), c.minimumPSNR);
            EXPECT_TRUE(ImageCodingOracle::jpegHasQuality(file, c.percent));
        }
    }
}

// A JPEG has no alpha: the colour is written as the bitmap holds it.
TEST(NImageEncoderLinux, JPEGDropsAlpha)
{
    SKIP_WITHOUT_PILLOW();
    std::vector<uint8_t> picture(16 * 16 * 4);
    for (size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = 200;
        picture[i + 1] = 100;
        picture[i + 2] = 50;
        picture[i + 3] = uint8_t(i & 255);
    }
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    ASSERT_TRUE(encoder->setType(kNImageTypeJPEG).ok());
    NSmartPtr<NMutableData> out = emptyOutput();
    ASSERT_TRUE(encoder->encode(bitmapOf(kNBitmapFormatRGBA32, picture, 16, 16), out).ok());
    Reading reading;
    ASSERT_TRUE(ImageCodingOracle::read(bytesOf(out), reading));
    for (size_t i = 0; i < reading.rgba.size(); i += 4) {
        ASSERT_NEAR(reading.rgba[i], 200, 3);
        ASSERT_NEAR(reading.rgba[i + 1], 100, 3);
        ASSERT_NEAR(reading.rgba[i + 2], 50, 3);
    }
}

TEST(NImageEncoderLinux, EncodingAppendsToTheOutput)
{
    SKIP_WITHOUT_PILLOW();
    std::vector<uint8_t> picture = testPicture(20, 10, false);
    for (NImageType type : { kNImageTypePNG, kNImageTypeJPEG }) {
        SCOPED_TRACE(type);
        NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
        ASSERT_TRUE(encoder->setType(type).ok());
        NSmartPtr<NMutableData> alone = emptyOutput();
        ASSERT_TRUE(encoder->encode(bitmapOf(kNBitmapFormatBGRA32, picture, 20, 10), alone).ok());
        NSmartPtr<NMutableData> out = emptyOutput();
        out->appendBytes("prefix", 6);
        ASSERT_TRUE(encoder->encode(bitmapOf(kNBitmapFormatBGRA32, picture, 20, 10), out).ok());
        std::vector<uint8_t> bytes = bytesOf(out);
        ASSERT_EQ(bytes.size(), 6 + alone->length());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "prefix");
        EXPECT_TRUE(std::vector<uint8_t>(bytes.begin() + 6, bytes.end()) == bytesOf(alone));
    }
}

// Nothing of a failed encoding reaches the output, and the failure is
// reported.
TEST(NImageEncoderLinux, FailuresLeaveTheOutputAsItWas)
{
    NSmartPtr<NBitmapGeneric> unsized;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, unsized);
    NSmartPtr<NBitmapGeneric> noFormat;
    NBitmapGeneric::createWithFormat(kNBitmapFormatNone, noFormat);
    ASSERT_TRUE(noFormat->setSize(4, 4).ok());
    // Wider than either format allows: JPEG sides end at 65500, and libpng
    // writes no more than a million pixels a row.
    std::vector<uint8_t> wideRow(size_t(1000001) * 4, 0x40);
    NSmartPtr<NBitmapGeneric> tooWideForJPEG;
    NBitmapGeneric::createWithData(kNBitmapFormatRGBA32, 65501, 1, 65501 * 4, false, wideRow.data(),
        NBitmapPixels::Wrap, tooWideForJPEG);
    NSmartPtr<NBitmapGeneric> tooWideForPNG;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, 1000001, 1, 1000001 * 4, false, wideRow.data(),
        NBitmapPixels::Wrap, tooWideForPNG);
    struct Case {
        const char* what;
        NImageType type;
        NBitmap* bitmap;
    };
    const Case cases[] = {
        { "no bitmap", kNImageTypePNG, nullptr },
        { "unsized bitmap", kNImageTypePNG, unsized.get() },
        { "bitmap without a format", kNImageTypeJPEG, noFormat.get() },
        { "too wide for JPEG", kNImageTypeJPEG, tooWideForJPEG.get() },
        { "too wide for PNG", kNImageTypePNG, tooWideForPNG.get() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
        ASSERT_TRUE(encoder->setType(c.type).ok());
        NSmartPtr<NMutableData> out = emptyOutput();
        out->appendBytes("kept", 4);
        EXPECT_EQ(encoder->encode(c.bitmap, out).m_code, -1);
        EXPECT_EQ(out->byteString(), "kept");
    }
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    EXPECT_EQ(encoder->encode(unsized, nullptr).m_code, -1);
    EXPECT_EQ(encoder->encodeCGImage(nullptr, emptyOutput()).m_code, -1);
}

// Bitmaps hold straight alpha, but decoding fills them with premultiplied
// pixels: a translucent picture decoded and encoded again comes back with
// its colours multiplied by alpha.
TEST(NImageEncoderLinux, DecodedTranslucentPixelsAreEncodedAsStraight)
{
    SKIP_WITHOUT_PILLOW();
    ImageCodingOracle::Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-palette-alpha", picture));
    NSmartPtr<NData> file;
    NData::withBytes(picture.file.data(), picture.file.size(), file);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, bitmap);
    ASSERT_TRUE(NImageDecoder::decode(file, bitmap).ok());
    NSmartPtr<NMutableData> out = emptyOutput();
    ASSERT_TRUE(NMakeObject<NImageEncoderLinux>()->encode(bitmap, out).ok());
    Reading reading;
    ASSERT_TRUE(ImageCodingOracle::read(bytesOf(out), reading));
    ASSERT_EQ(reading.rgba.size(), picture.rgba.size());
    bool darkened = false;
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
        unsigned a = picture.rgba[i + 3];
        ASSERT_EQ(reading.rgba[i + 3], a);
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(reading.rgba[i + c], (picture.rgba[i + c] * a + 127) / 255) << "pixel " << i / 4;
            darkened = darkened || reading.rgba[i + c] != picture.rgba[i + c];
        }
    }
    EXPECT_TRUE(darkened);
}

// Image records in other layouts: premultiplied pixels are written with
// straight alpha, and layouts without alpha give RGB files.
TEST(NImageEncoderLinux, ImageRecordsOfOtherLayouts)
{
    SKIP_WITHOUT_PILLOW();
    // Every colour value against every alpha value, premultiplied and
    // stored B, G, R, A.
    std::vector<uint8_t> premultiplied;
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned c = 0; c < 256; ++c) {
            unsigned v = (c * a + 127) / 255;
            premultiplied.insert(premultiplied.end(), { uint8_t(v), uint8_t(v / 2), uint8_t(v), uint8_t(a) });
        }
    }
    vmac::ImageLayout layout;
    layout.width = 256;
    layout.height = 256;
    layout.bitsPerComponent = 8;
    layout.bitsPerPixel = 32;
    layout.bytesPerRow = 1024;
    layout.bitmapInfo = vmac::kImageByteOrder32Little | vmac::kImageAlphaPremultipliedFirst;
    NSmartPtr<vmac::Image> image;
    vmac::Image::withBorrowedBytes(layout, premultiplied.data(), premultiplied.size(), nullptr, image);
    ASSERT_TRUE(image);
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    NSmartPtr<NMutableData> out = emptyOutput();
    ASSERT_TRUE(NCast<MImageEncoderQuartz>(encoder)->encodeCGImage(image, out).ok());
    Reading reading;
    ASSERT_TRUE(ImageCodingOracle::read(bytesOf(out), reading));
    for (unsigned a = 1; a < 256; ++a) {
        // Premultiplying rounds by half a step; unpremultiplying scales that
        // by 255 / a.
        double tolerance = 255.0 / (2.0 * a) + 0.5;
        for (unsigned c = 0; c < 256; ++c) {
            const uint8_t* p = &reading.rgba[(a * 256 + c) * 4];
            ASSERT_EQ(p[3], a);
            ASSERT_LE(std::abs(double(p[2]) - double(c)), tolerance) << "c " << c << " a " << a;
        }
    }
    for (unsigned c = 0; c < 256; ++c)
        ASSERT_EQ(reading.rgba[c * 4 + 2], 0) << "transparent pixels have no colour";

    // 24-bit R, G, B and 32-bit pixels with a skipped first byte.
    uint8_t rgb[2 * 3] = { 10, 20, 30, 40, 50, 60 };
    uint8_t xrgb[2 * 4] = { 99, 10, 20, 30, 99, 40, 50, 60 };
    struct Case {
        const char* what;
        int32_t bitsPerPixel;
        uint32_t info;
        uint8_t* pixels;
    };
    const Case cases[] = {
        { "RGB", 24, vmac::kImageAlphaNone, rgb },
        { "XRGB", 32, vmac::kImageAlphaNoneSkipFirst, xrgb },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        layout.width = 2;
        layout.height = 1;
        layout.bitsPerPixel = c.bitsPerPixel;
        layout.bytesPerRow = c.bitsPerPixel / 4;
        layout.bitmapInfo = c.info;
        vmac::Image::withBorrowedBytes(layout, c.pixels, uint64_t(layout.bytesPerRow), nullptr, image);
        ASSERT_TRUE(image);
        NSmartPtr<NMutableData> file = emptyOutput();
        ASSERT_TRUE(encoder->encodeCGImage(image, file).ok());
        ASSERT_TRUE(ImageCodingOracle::read(bytesOf(file), reading));
        EXPECT_EQ(reading.rgba, (std::vector<uint8_t> { 10, 20, 30, 255, 40, 50, 60, 255 }));
    }
}

} // namespace
