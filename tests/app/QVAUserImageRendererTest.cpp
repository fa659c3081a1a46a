// Users' pictures: a picture made by Pillow, cut round by the renderer and
// written as PNG through the media layer, read back by Pillow; the pictures
// the decoder refuses; the initials and their badge.
#include "app/QVAUserImageRenderer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/media/graphics/NImageEncoder.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/media/graphics/ImageCodingOracle.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> rendererString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

NSmartPtr<NData> rendererData(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

// A 100 x 50 opaque picture of a pattern that differs from pixel to pixel,
// as PNG from Pillow.
bool pillowPattern(std::vector<uint8_t>& out)
{
    std::string png;
    if (!NOracle::python("import io, sys\n"
                         "from PIL import Image\n"
                         "im = Image.new('RGB', (100, 50))\n"
                         "im.putdata([((x * 7) % 256, (y * 13 + x) % 256, (x * y) % 256)"
                         " for y in range(50) for x in range(100)])\n"
                         "b = io.BytesIO(); im.save(b, 'PNG'); sys.stdout.buffer.write(b.getvalue())\n",
            {}, png))
        return false;
    out.assign(png.begin(), png.end());
    return !out.empty();
}

// A PNG of one row of grey pixels, `width` wide, written here byte by byte.
std::vector<uint8_t> greyRowPNG(uint32_t width)
{
    auto be32 = [](std::vector<uint8_t>& v, uint32_t n) {
        for (int shift = 24; shift >= 0; shift -= 8)
            v.push_back(uint8_t(n >> shift));
    };
    auto chunk = [&](std::vector<uint8_t>& file, const char* kind, const std::vector<uint8_t>& body) {
        be32(file, uint32_t(body.size()));
        std::vector<uint8_t> typed(kind, kind + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        file.insert(file.end(), typed.begin(), typed.end());
        be32(file, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
    };
    std::vector<uint8_t> file = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<uint8_t> header;
    be32(header, width);
    be32(header, 1);
    header.insert(header.end(), { 8, 0, 0, 0, 0 }); // 8-bit grey
    chunk(file, "IHDR", header);
    std::vector<uint8_t> row(width + 1, 0x80);
    row[0] = 0; // no filter
    uLongf packedLength = compressBound(uLong(row.size()));
    std::vector<uint8_t> packed(packedLength);
    compress(packed.data(), &packedLength, row.data(), uLong(row.size()));
    packed.resize(packedLength);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", {});
    return file;
}

// The premultiplied B, G, R, A bytes of a pixel.
std::vector<int> pixelAt(NBitmap* bitmap, int64_t x, int64_t y)
{
    const uint8_t* p = bitmap->rowAddress(y) + x * 4;
    return { p[0], p[1], p[2], p[3] };
}

} // namespace

// The picture keeps its size, is exactly the source inside the inscribed
// ellipse, transparent outside it, and covers the ellipse's area.
TEST(QVAUserImageRenderer, RoundPictureReadByPillow)
{
    if (!ImageCodingOracle::available())
        ZU_REAL_SERVER_MISSING("no Pillow");
    std::vector<uint8_t> sourceFile;
    ASSERT_TRUE(pillowPattern(sourceFile));
    ImageCodingOracle::Reading source;
    ASSERT_TRUE(ImageCodingOracle::read(sourceFile, source));

    NSmartPtr<NBitmap> round;
    QVAUserImageRenderer::imageWithData(rendererData(sourceFile), round);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->size().width, 100);
    EXPECT_EQ(round->size().height, 50);

    NSmartPtr<NMutableData> png;
    NMutableData::create(png);
    ASSERT_EQ(NImageEncoder::encodeWithType(round, png, kNImageTypePNG).m_code, 0);
    std::vector<uint8_t> file(png->bytes(), png->bytes() + png->length());
    ImageCodingOracle::Reading result;
    ASSERT_TRUE(ImageCodingOracle::read(file, result));
    ASSERT_EQ(result.format, "PNG");
    ASSERT_EQ(result.width, 100);
    ASSERT_EQ(result.height, 50);

    auto at = [](const ImageCodingOracle::Reading& r, int x, int y) { return &r.rgba[size_t((y * 100 + x) * 4)]; };
    for (auto [x, y] : { std::pair { 0, 0 }, { 99, 0 }, { 0, 49 }, { 99, 49 } })
        EXPECT_EQ(at(result, x, y)[3], 0) << x << "," << y;
    EXPECT_EQ(std::vector<uint8_t>(at(result, 50, 25), at(result, 50, 25) + 4),
        std::vector<uint8_t>(at(source, 50, 25), at(source, 50, 25) + 4));

    double alphaSum = 0;
    int inside = 0, outside = 0, wrongInside = 0, wrongOutside = 0;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            const uint8_t* got = at(result, x, y);
            alphaSum += got[3] / 255.0;
            double dx = (x + 0.5 - 50) / 50, dy = (y + 0.5 - 25) / 25;
            double d = dx * dx + dy * dy;
            if (d < 0.9) {
                ++inside;
                wrongInside += std::vector<uint8_t>(got, got + 4)
                        != std::vector<uint8_t>(at(source, x, y), at(source, x, y) + 4)
                    ? 1
                    : 0;
            } else if (d > 1.1) {
                ++outside;
                wrongOutside += got[3] != 0 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(inside, 3000);
    EXPECT_GT(outside, 700);
    EXPECT_EQ(wrongInside, 0);
    EXPECT_EQ(wrongOutside, 0);
    EXPECT_NEAR(alphaSum, M_PI * 50 * 25, M_PI * 50 * 25 * 0.005);
}

// Bytes that hold no picture the decoder takes give none; the decoder's
// side limit holds for users' pictures.
TEST(QVAUserImageRenderer, NoPicture)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool picture;
    };
    std::vector<uint8_t> whole = greyRowPNG(40);
    std::vector<uint8_t> truncated(whole.begin(), whole.begin() + long(whole.size() / 2));
    const Case cases[] = {
        { "a text file", { 'h', 'e', 'l', 'l', 'o', '\n' }, false },
        { "empty", {}, false },
        { "a PNG signature alone", { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' }, false },
        { "a cut PNG", truncated, false },
        { "16384 wide", greyRowPNG(16384), true },
        { "16385 wide", greyRowPNG(16385), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NBitmap> round;
        QVAUserImageRenderer::imageWithData(rendererData(c.bytes), round);
        EXPECT_EQ(round.get() != nullptr, c.picture);
    }
    NSmartPtr<NBitmap> none;
    QVAUserImageRenderer::imageWithData(nullptr, none);
    EXPECT_FALSE(none);
}

TEST(QVAUserImageRenderer, Initials)
{
    struct Case {
        const char* name;
        const char* initials;
    };
    const Case cases[] = {
        { "ann lee", "AL" },
        { "Ann", "A" },
        { "ann lee smith", "AL" },
        { "", "" },
        // An empty word (a leading blank, two blanks in a row, a trailing
        // blank) gives nothing.
        { " ann", "A" },
        { "ann  lee", "A" },
        { "ann ", "A" },
        { "  ", "" },
        { "\xc3\xa9lodie durand", "\xc3\x89" "D" },
        // A character outside the basic plane is both its UTF-16 halves.
        { "\xf0\x9f\x98\x80 smile", "\xf0\x9f\x98\x80S" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NString> initials;
        QVAUserImageRenderer::initialsForUserName(rendererString(c.name), initials);
        ASSERT_TRUE(initials);
        EXPECT_EQ(initials->stdString(), c.initials);
    }
    NSmartPtr<NString> initials;
    QVAUserImageRenderer::initialsForUserName(nullptr, initials);
    EXPECT_EQ(initials->stdString(), "");
}

// The badge: 64 x 64, a blue disc with transparent corners, the initials
// in white in its middle; the same initials draw the same badge.
TEST(QVAUserImageRenderer, InitialsBadge)
{
    NSmartPtr<NBitmap> al, als, a;
    QVAUserImageRenderer::imageWithUserName(rendererString("ann lee"), al);
    QVAUserImageRenderer::imageWithUserName(rendererString("ann lee smith"), als);
    QVAUserImageRenderer::imageWithUserName(rendererString("Ann"), a);
    ASSERT_TRUE(al && als && a);
    ASSERT_EQ(al->size().width, 64);
    ASSERT_EQ(al->size().height, 64);
    ASSERT_EQ(al->format(), kNBitmapFormatBGRA32);

    for (auto [x, y] : { std::pair { 0, 0 }, { 63, 0 }, { 0, 63 }, { 63, 63 }, { 4, 4 } })
        EXPECT_EQ(pixelAt(al, x, y)[3], 0) << x << "," << y;
    // Red 0.149, green 0.408, blue 0.773, opaque, above the text.
    EXPECT_EQ(pixelAt(al, 32, 3), (std::vector<int> { 197, 104, 38, 255 }));
    EXPECT_EQ(pixelAt(al, 3, 32), (std::vector<int> { 197, 104, 38, 255 }));

    int64_t left = 64, right = -1, top = 64, bottom = -1, white = 0;
    for (int64_t y = 0; y < 64; ++y) {
        for (int64_t x = 0; x < 64; ++x) {
            std::vector<int> p = pixelAt(al, x, y);
            if (p[0] < 240 || p[1] < 220 || p[2] < 220)
                continue;
            ++white;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    ASSERT_GT(white, 40);
    EXPECT_NEAR((left + right) / 2.0, 31.5, 2.0);
    EXPECT_NEAR((top + bottom) / 2.0, 31.5, 3.0);
    EXPECT_GT(right - left, 18); // two letters

    auto bytes = [](NBitmap* b) { return std::vector<uint8_t>(b->pixelData(), b->pixelData() + b->bufferLength()); };
    EXPECT_EQ(bytes(al), bytes(als));
    EXPECT_NE(bytes(al), bytes(a));
}
