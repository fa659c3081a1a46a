#include "ZuShared/media/graphics/NImageDecoderLinux.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/object/NClassFactory.h"
#include "tests/ZuShared/media/graphics/ImageCodingOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

using ImageCodingOracle::Picture;

#define SKIP_WITHOUT_PILLOW()                                                    \
    do {                                                                         \
        if (!ImageCodingOracle::available())                                     \
            ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed"); \
    } while (0)

NSmartPtr<NData> dataOf(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

NSmartPtr<NBitmapGeneric> emptyBitmap(NBitmapFormat format)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(format, bitmap);
    return bitmap;
}

// The bitmap's pixels, rows packed.
std::vector<uint8_t> packedPixels(NBitmap* bitmap)
{
    NIntSize size = bitmap->size();
    int64_t rowLength = size.width * bitmap->bytesPerPixel();
    std::vector<uint8_t> pixels;
    for (int64_t y = 0; y < size.height; ++y)
        pixels.insert(pixels.end(), bitmap->rowAddress(y), bitmap->rowAddress(y) + rowLength);
    return pixels;
}

// What a decoder must leave in a bitmap of `format` for straight RGBA
// pixels: the colour multiplied by alpha and rounded, in the format's
// order; RGB555 keeps the top five bits of each premultiplied component.
std::vector<uint8_t> expectedPixels(const std::vector<uint8_t>& rgba, NBitmapFormat format)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        unsigned a = rgba[i + 3];
        unsigned r = (rgba[i] * a + 127) / 255;
        unsigned g = (rgba[i + 1] * a + 127) / 255;
        unsigned b = (rgba[i + 2] * a + 127) / 255;
        if (format == kNBitmapFormatRGBA32) {
            out.insert(out.end(), { uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a) });
        } else if (format == kNBitmapFormatBGRA32) {
            out.insert(out.end(), { uint8_t(b), uint8_t(g), uint8_t(r), uint8_t(a) });
        } else {
            unsigned word = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
            out.insert(out.end(), { uint8_t(word & 0xFF), uint8_t(word >> 8) });
        }
    }
    return out;
}

// The bitmap's pixels back as R, G, B, A (16-bit ones expanded), to compare
// lossy results.
std::vector<uint8_t> pixelsAsRGBA(NBitmap* bitmap)
{
    std::vector<uint8_t> packed = packedPixels(bitmap);
    std::vector<uint8_t> out;
    NBitmapFormat format = bitmap->format();
    for (size_t i = 0; i < packed.size(); i += size_t(bitmap->bytesPerPixel())) {
        if (format == kNBitmapFormatRGBA32) {
            out.insert(out.end(), packed.begin() + long(i), packed.begin() + long(i) + 4);
        } else if (format == kNBitmapFormatBGRA32) {
            out.insert(out.end(), { packed[i + 2], packed[i + 1], packed[i], packed[i + 3] });
        } else {
            unsigned word = packed[i] | packed[i + 1] << 8;
            out.insert(out.end(),
                { uint8_t(((word >> 10) & 31) << 3), uint8_t(((word >> 5) & 31) << 3), uint8_t((word & 31) << 3), 255 });
        }
    }
    return out;
}

const NBitmapFormat kTargets[] = { kNBitmapFormatRGBA32, kNBitmapFormatBGRA32, kNBitmapFormatRGB555 };

TEST(NImageDecoderLinux, PNGsDecodeExactlyIntoEveryTarget)
{
    SKIP_WITHOUT_PILLOW();
    const char* fixtures[] = { "png-rgba-pairs", "png-rgb", "png-palette", "png-palette-alpha", "png-grey-alpha",
        "png-grey-trns", "png-grey1", "png-grey16", "png-rgba16", "png-interlaced-rgba", "png-interlaced-rgb",
        "png-interlaced-rgba16" };
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        for (NBitmapFormat format : kTargets) {
            SCOPED_TRACE(NBitmap::formatName(format));
            NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(format);
            ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).ok());
            EXPECT_EQ(bitmap->size().width, picture.width);
            EXPECT_EQ(bitmap->size().height, picture.height);
            EXPECT_TRUE(packedPixels(bitmap) == expectedPixels(picture.rgba, format));
        }
    }
}

TEST(NImageDecoderLinux, JFIFJPEGsDecodeIntoEveryTarget)
{
    SKIP_WITHOUT_PILLOW();
    for (const char* name : { "jpeg-jfif", "jpeg-progressive", "jpeg-grey", "jpeg-jfif-exif" }) {
        SCOPED_TRACE(name);
        Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        for (NBitmapFormat format : kTargets) {
            SCOPED_TRACE(NBitmap::formatName(format));
            NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(format);
            ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).ok());
            EXPECT_EQ(bitmap->size().width, picture.width);
            EXPECT_EQ(bitmap->size().height, picture.height);
            std::vector<uint8_t> decoded = pixelsAsRGBA(bitmap);
            if (format == kNBitmapFormatRGB555) {
                // Five bits a component: compare with Pillow's pixels cut alike.
                EXPECT_TRUE(packedPixels(bitmap) == expectedPixels(picture.rgba, format));
                continue;
            }
            EXPECT_GE(ImageCodingOracle::psnrRGB(decoded, picture.rgba), 45.0);
            for (size_t i = 3; i < decoded.size(); i += 4)
                ASSERT_EQ(decoded[i], 255) << "pixel " << i / 4;
        }
    }
}

// libtiff hands over colours already multiplied by alpha; the result must
// equal what the other formats give for the same straight pixels.
TEST(NImageDecoderLinux, TIFFsDecodeExactlyIntoEveryTarget)
{
    SKIP_WITHOUT_PILLOW();
    for (const char* name : { "tiff-rgba", "tiff-rgb-lzw", "tiff-grey", "tiff-big-endian" }) {
        SCOPED_TRACE(name);
        Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        for (NBitmapFormat format : kTargets) {
            SCOPED_TRACE(NBitmap::formatName(format));
            NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(format);
            ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).ok());
            EXPECT_EQ(bitmap->size().width, picture.width);
            EXPECT_EQ(bitmap->size().height, picture.height);
            std::vector<uint8_t> got = pixelsAsRGBA(bitmap);
            std::vector<uint8_t> expected = expectedPixels(picture.rgba, kNBitmapFormatRGBA32);
            ASSERT_EQ(got.size(), expected.size());
            // libtiff rounds premultiplied colours its own way (one step
            // off); RGB555 keeps five bits and no alpha.
            bool is555 = format == kNBitmapFormatRGB555;
            for (size_t i = 0; i < got.size(); ++i) {
                int want = is555 && i % 4 == 3 ? 255 : expected[i];
                ASSERT_NEAR(int(got[i]), want, is555 ? 8 : 1) << "byte " << i;
            }
        }
    }
}

TEST(NImageDecoderLinux, DamagedTIFFsFail)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("tiff-rgb-lzw", picture));
    std::vector<uint8_t> headerOnly(picture.file.begin(), picture.file.begin() + 8);
    std::vector<uint8_t> farDirectory = headerOnly;
    farDirectory[4] = 0xFF; // the first directory lies far beyond the data
    for (const std::vector<uint8_t>& bytes : { headerOnly, farDirectory }) {
        NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatBGRA32);
        EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(bytes), bitmap).m_code, -1);
    }
}

// Only a JPEG whose first segment is the JFIF header is taken; one that
// starts with its EXIF segment, as cameras write them, is not.
TEST(NImageDecoderLinux, JPEGStartingWithEXIFIsRefused)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("jpeg-exif", picture));
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatBGRA32);
    EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).m_code, -1);
    EXPECT_EQ(bitmap->bufferLength(), -1);
}

TEST(NImageDecoderLinux, DataThatIsNoImageIsRefused)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        { "three bytes", { 0x89, 0x50, 0x4E } },
        { "empty", {} },
        { "PNG signature alone", { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A } },
        { "JFIF start alone", { 0xFF, 0xD8, 0xFF, 0xE0 } },
        { "other JPEG marker", { 0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43 } },
        { "text", { 'G', 'I', 'F', '8', '9', 'a' } },
        { "first byte wrong", { 0x88, 0x50, 0x4E, 0x47 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGBA32);
        EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(c.bytes), bitmap).m_code, -1);
        EXPECT_EQ(bitmap->bufferLength(), -1);
    }
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGBA32);
    EXPECT_EQ(NImageDecoderLinux().decodeData(nullptr, bitmap).m_code, -1);
    EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf({ 1, 2, 3, 4 }), nullptr).m_code, -1);
    EXPECT_EQ(NImageDecoder::decode(nullptr, bitmap).m_code, -1);
    EXPECT_EQ(NImageDecoder::decode(dataOf({ 1, 2, 3, 4 }), nullptr).m_code, -1);
}

TEST(NImageDecoderLinux, DamagedImagesFail)
{
    SKIP_WITHOUT_PILLOW();
    for (const char* name : { "png-rgb", "png-interlaced-rgba", "jpeg-jfif", "jpeg-progressive" }) {
        SCOPED_TRACE(name);
        Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        std::vector<uint8_t> cut(picture.file.begin(), picture.file.begin() + long(picture.file.size() / 2));
        std::vector<uint8_t> flipped = picture.file;
        flipped[flipped.size() / 2] ^= 0x55;
        for (NBitmapFormat format : kTargets) {
            NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(format);
            EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(cut), bitmap).m_code, -1) << "cut off";
            if (std::string(name).find("png") == 0) {
                EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(flipped), bitmap).m_code, -1) << "damaged";
            }
        }
    }
}

TEST(NImageDecoderLinux, RGB565IsRefusedWithoutResizing)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-rgb", picture));
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGB565);
    ASSERT_TRUE(bitmap->setSize(2, 2).ok());
    uint8_t* pixels = bitmap->pixelData();
    pixels[0] = 0x77;
    EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).m_code, -1);
    EXPECT_EQ(bitmap->size().width, 2);
    EXPECT_EQ(bitmap->pixelData(), pixels);
    EXPECT_EQ(pixels[0], 0x77);
}

// A format no decoder writes: the bitmap is sized and cleared, then refused.
TEST(NImageDecoderLinux, UnknownFormatIsRefusedAfterSizing)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-rgb", picture));
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatNone);
    EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).m_code, -1);
    EXPECT_EQ(bitmap->size().width, picture.width);
    std::vector<uint8_t> pixels = packedPixels(bitmap);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
}

// Row padding is cleared, whatever the bitmap held before.
TEST(NImageDecoderLinux, DecodingClearsTheRowPadding)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-rgb", picture)); // 37 pixels wide: rows pad to 40
    for (NBitmapFormat format : kTargets) {
        SCOPED_TRACE(NBitmap::formatName(format));
        NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(format);
        ASSERT_TRUE(bitmap->setSize(picture.width, picture.height).ok());
        std::memset(bitmap->pixelData(), 0xAB, size_t(bitmap->bufferLength()));
        ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).ok());
        int64_t rowLength = picture.width * bitmap->bytesPerPixel();
        for (int64_t y = 0; y < picture.height; ++y) {
            const uint8_t* row = bitmap->rowAddress(y);
            for (int64_t i = rowLength; i < bitmap->bytesPerRow(); ++i)
                ASSERT_EQ(row[i], 0) << "row " << y << " byte " << i;
        }
    }
}

// Pictures arrive from the network: a side above 16384 pixels is refused
// before any pixel memory is taken.
TEST(NImageDecoderLinux, PicturesAboveTheSideLimitAreRefusedBeforeAllocating)
{
    SKIP_WITHOUT_PILLOW();
    for (const char* name : { "png-too-wide", "jpeg-too-wide" }) {
        SCOPED_TRACE(name);
        Picture picture;
        ASSERT_TRUE(ImageCodingOracle::fixture(name, picture));
        NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGBA32);
        EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).m_code, -1);
        EXPECT_EQ(bitmap->bufferLength(), -1);
        EXPECT_EQ(bitmap->pixelData(), nullptr);
    }
    Picture widest;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-widest", widest));
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGBA32);
    ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(widest.file), bitmap).ok());
    EXPECT_EQ(bitmap->size().width, 16384);
    EXPECT_TRUE(packedPixels(bitmap) == widest.rgba);
}

TEST(NImageDecoderLinux, IsTheRegisteredPreferredDecoder)
{
    NSmartPtr<NImageDecoder> decoder;
    NClassFactory::newInstanceOf(decoder);
    ASSERT_TRUE(decoder);
    EXPECT_STREQ(decoder->className(), "NImageDecoderLinux");
    EXPECT_TRUE(decoder->isPreferred());
    if (!ImageCodingOracle::available())
        ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed");
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-palette-alpha", picture));
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatBGRA32);
    ASSERT_TRUE(NImageDecoder::decode(dataOf(picture.file), bitmap).ok());
    EXPECT_TRUE(packedPixels(bitmap) == expectedPixels(picture.rgba, kNBitmapFormatBGRA32));
}

// A bitmap that records how a decoder brackets its writes.
class LockRecordingBitmap : public NBitmapGeneric {
    N_CLASS(LockRecordingBitmap, NBitmapGeneric)
public:
    std::string calls;
    void lockPixels() override { calls += "lock "; }
    void unlockPixels() override { calls += "unlock"; }
    NResult setSize(int64_t width, int64_t height) override
    {
        calls += "setSize ";
        return NBitmapGeneric::setSize(width, height);
    }
};

TEST(NImageDecoderLinux, SizingAndWritingAreBracketedByLocking)
{
    SKIP_WITHOUT_PILLOW();
    Picture picture;
    ASSERT_TRUE(ImageCodingOracle::fixture("png-rgb", picture));
    NSmartPtr<LockRecordingBitmap> bitmap = NMakeObject<LockRecordingBitmap>();
    bitmap->setFormat(kNBitmapFormatRGBA32);
    ASSERT_TRUE(NImageDecoderLinux().decodeData(dataOf(picture.file), bitmap).ok());
    EXPECT_EQ(bitmap->calls, "lock setSize unlock");
    bitmap->calls.clear();
    EXPECT_EQ(NImageDecoderLinux().decodeData(dataOf({ 0x89, 0x50, 0x4E, 0x47, 0 }), bitmap).m_code, -1);
    EXPECT_EQ(bitmap->calls, "lock unlock");
}

// ---- Choosing among decoders ----

// Decoders that record their calls in one shared trace; each answers
// according to its name.
std::string gDecoderTrace;

#define TRACING_DECODER(Class, preferred, result, letter)           \
    class Class : public NImageDecoder {                            \
        N_CLASS(Class, NImageDecoder)                               \
    public:                                                         \
        bool isPreferred() override { return preferred; }           \
        NResult decodeData(NData*, NBitmap*) override               \
        {                                                           \
            gDecoderTrace += letter;                                \
            return NResult { result };                              \
        }                                                           \
    };

TRACING_DECODER(PreferredFailingA, true, -7, 'A')
TRACING_DECODER(WaitingFailingB, false, -3, 'B')
TRACING_DECODER(PreferredFailingC, true, -9, 'C')
TRACING_DECODER(WaitingSucceedingD, false, 0, 'D')
TRACING_DECODER(WaitingFailingE, false, -4, 'E')

// Each priority above the ones before puts the decoder at the chain's end.
template<typename T>
void registerDecoder(int32_t priority)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    factory->registerClass(T::kClassName, NImageDecoder::kClassName, []() -> NObject* { return new T(); }, priority);
}

// Decodes four bytes no decoder takes as an image and reports which
// decoders ran and the answer, then ends the child process.
void decodeAndReport()
{
    NSmartPtr<NBitmapGeneric> bitmap = emptyBitmap(kNBitmapFormatRGBA32);
    NResult result = NImageDecoder::decode(dataOf({ 1, 2, 3, 4 }), bitmap);
    std::fprintf(stderr, "trace=%s result=%d\n", gDecoderTrace.c_str(), result.m_code);
    std::fflush(stderr);
    _exit(0);
}

// Registering changes the process's factory for good, so it happens in a
// child process: a failing preferred decoder, a waiting one that fails and
// one that succeeds, behind the system's own decoder (which refuses the
// data). Preferred ones run first, in order, then the waiting ones; the
// first success ends the search.
TEST(NImageDecoder, PreferredDecodersRunFirstAndTheFirstSuccessWins)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            registerDecoder<PreferredFailingA>(2);
            registerDecoder<WaitingFailingB>(3);
            registerDecoder<PreferredFailingC>(4);
            registerDecoder<WaitingSucceedingD>(5);
            registerDecoder<WaitingFailingE>(6);
            decodeAndReport();
        },
        testing::ExitedWithCode(0), "trace=ACBD result=0");
}

// With no success the last failure is the answer.
TEST(NImageDecoder, WithoutSuccessTheLastFailureIsAnswered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            registerDecoder<WaitingFailingB>(2);
            registerDecoder<PreferredFailingC>(3);
            decodeAndReport();
        },
        testing::ExitedWithCode(0), "trace=CB result=-3");
}

} // namespace
