#include "ZuShared/media/NRawVideoConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

struct PlanarPicture {
    int32_t width;
    int32_t height;
    int32_t yPitch;
    int32_t chromaPitch;
    int32_t uOffset;
    int32_t vOffset;
    std::vector<uint8_t> bytes;
};

// A YV12 picture of random samples with padded rows, every value of the
// range likely to occur (the extremes are where the clamps act).
PlanarPicture randomPlanar(int32_t width, int32_t height, uint32_t seed)
{
    PlanarPicture picture { width, height, width + 5, width / 2 + 3, 0, 0, {} };
    int32_t chromaRows = (height + 1) / 2;
    picture.uOffset = picture.yPitch * height;
    picture.vOffset = picture.uOffset + picture.chromaPitch * chromaRows;
    picture.bytes.resize(size_t(picture.vOffset + picture.chromaPitch * chromaRows));
    std::mt19937 random(seed);
    for (uint8_t& byte : picture.bytes)
        byte = uint8_t(random());
    return picture;
}

NSmartPtr<NMutableMediaType> planarType(const PlanarPicture& p)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeYV12, type);
    type->setIntForKey(kNMediaTypeWidth, p.width);
    type->setIntForKey(kNMediaTypeHeight, p.height);
    type->setIntForKey(kNMediaTypeYOffset, 0);
    type->setIntForKey(kNMediaTypeYPitch, p.yPitch);
    type->setIntForKey(kNMediaTypeUOffset, p.uOffset);
    type->setIntForKey(kNMediaTypeUPitch, p.chromaPitch);
    type->setIntForKey(kNMediaTypeVOffset, p.vOffset);
    type->setIntForKey(kNMediaTypeVPitch, p.chromaPitch);
    return type;
}

// The conversion formulas transcribed to numpy, apart from the C++ code.
const char kYUVOracle[] = R"(
import sys, numpy as np
data = sys.stdin.buffer.read()
w, h, yo, yp, uo, vo, cp = np.frombuffer(data[:28], dtype='<i4').tolist()
buf = np.frombuffer(data[28:], dtype=np.uint8).astype(np.int64)
rows = np.arange(h)[:, None]
cols = np.arange(w)[None, :]
Y = buf[yo + rows * yp + cols]
U = buf[uo + (rows // 2) * cp + cols // 2]
V = buf[vo + (rows // 2) * cp + cols // 2]
R = np.maximum(256 * Y + 292 * (V - 128) - 4096, 0)
G = np.maximum(256 * Y - 100 * (U - 128) - 148 * (V - 128) - 4096, 0)
B = np.maximum(256 * Y + 519 * (U - 128) - 4096, 0)
p565 = (np.minimum(R >> 11, 31) << 11) | (np.where(G < 0xFC00, G >> 10, 63) << 5) | np.minimum(B >> 11, 31)
c8 = lambda v: np.where(v < 65280, v >> 8, 255)
bgrx = c8(B) | (c8(G) << 8) | (c8(R) << 16)
rgbx = c8(R) | (c8(G) << 8) | (c8(B) << 16)
out = p565.astype('<u2').tobytes() + bgrx.astype('<u4').tobytes() + rgbx.astype('<u4').tobytes()
sys.stdout.write(out.hex())
)";

} // namespace

TEST(NRawVideoConverter, YUVToRGBMatchesFixedPointFormulas)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no Debian python3");
    NSmartPtr<NRawVideoConverter> converter;
    NRawVideoConverter::create(converter);
    for (auto [width, height] : { std::pair { 64, 48 }, { 17, 9 } }) {
        SCOPED_TRACE(width);
        PlanarPicture p = randomPlanar(width, height, uint32_t(width * 31 + height));
        size_t pixels = size_t(width) * size_t(height);
        std::vector<uint16_t> rgb565(pixels);
        std::vector<uint32_t> bgrx(pixels);
        std::vector<uint32_t> rgbx(pixels);
        converter->planarToRGB565(p.bytes.data(), width, height, 0, p.yPitch, p.uOffset, p.vOffset, p.chromaPitch,
            rgb565.data());
        converter->planarToBGRX(p.bytes.data(), width, height, 0, p.yPitch, p.uOffset, p.vOffset, p.chromaPitch,
            bgrx.data());
        converter->planarToRGBX(p.bytes.data(), width, height, 0, p.yPitch, p.uOffset, p.vOffset, p.chromaPitch,
            rgbx.data());
        std::vector<uint8_t> ours;
        auto append = [&ours](const void* data, size_t length) {
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            ours.insert(ours.end(), bytes, bytes + length);
        };
        append(rgb565.data(), rgb565.size() * 2);
        append(bgrx.data(), bgrx.size() * 4);
        append(rgbx.data(), rgbx.size() * 4);

        int32_t header[7] = { width, height, 0, p.yPitch, p.uOffset, p.vOffset, p.chromaPitch };
        std::vector<uint8_t> input(reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(header) + 28);
        input.insert(input.end(), p.bytes.begin(), p.bytes.end());
        std::string expected;
        ASSERT_TRUE(NOracle::python(kYUVOracle, input, expected)) << expected;
        EXPECT_EQ(NOracle::hex(ours), expected);
    }
    // Memory order of the 32-bit forms: B, G, R, 0 and R, G, B, 0.
    uint8_t white[6] = { 255, 255, 255, 255, 128, 128 };
    uint32_t pixel[2];
    converter->planarToBGRX(white, 2, 1, 0, 2, 4, 5, 1, pixel);
    EXPECT_EQ(std::memcmp(pixel, "\xEF\xEF\xEF\x00", 4), 0);
    uint8_t red[4] = { 82, 82, 90, 240 };
    converter->planarToRGBX(red, 2, 1, 0, 2, 2, 3, 1, pixel);
    uint8_t bytes[4];
    std::memcpy(bytes, pixel, 4);
    EXPECT_GT(bytes[0], bytes[2]);
    EXPECT_EQ(bytes[3], 0);
}

TEST(NRawVideoConverter, PackedAndPlanarRows)
{
    NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
    // Two rows of four pixels; chroma shared by both rows.
    const uint8_t y[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const uint8_t u[2] = { 10, 11 };
    const uint8_t v[2] = { 20, 21 };
    uint8_t packed[2][8];
    converter->planarToPacked422(4, 2, y, 4, u, v, 2, &packed[0][0], 8);
    const uint8_t expectedRow0[8] = { 10, 1, 20, 2, 11, 3, 21, 4 };
    const uint8_t expectedRow1[8] = { 10, 5, 20, 6, 11, 7, 21, 8 };
    EXPECT_EQ(std::memcmp(packed[0], expectedRow0, 8), 0);
    EXPECT_EQ(std::memcmp(packed[1], expectedRow1, 8), 0);

    // Back: the odd row's chroma is the one kept.
    packed[1][0] = 99;
    uint8_t planar[8 + 2 + 2] = {};
    converter->packed422ToPlanar(&packed[0][0], 8, 4, 2, 0, 4, 8, 10, 2, planar);
    const uint8_t expectedPlanar[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 99, 11, 20, 21 };
    EXPECT_EQ(std::memcmp(planar, expectedPlanar, 12), 0);

    // Interleaved chroma: height / 2 rows of width / 2 pairs.
    const uint8_t uv[2][6] = { { 1, 2, 3, 4, 0xEE, 0xEE }, { 5, 6, 7, 8, 0xEE, 0xEE } };
    uint8_t us[2][3] = {};
    uint8_t vs[2][3] = {};
    converter->splitChromaPlanes(&uv[0][0], 6, 4, 4, &us[0][0], &vs[0][0], 3);
    const uint8_t expectedU[2][3] = { { 1, 3, 0 }, { 5, 7, 0 } };
    const uint8_t expectedV[2][3] = { { 2, 4, 0 }, { 6, 8, 0 } };
    EXPECT_EQ(std::memcmp(us, expectedU, 6), 0);
    EXPECT_EQ(std::memcmp(vs, expectedV, 6), 0);
}

TEST(NRawVideoConverter, ConvertBothWays)
{
    NSmartPtr<NRawVideoConverter> converter;
    NRawVideoConverter::create(converter);
    PlanarPicture p = randomPlanar(22, 6, 7);
    NSmartPtr<NMutableMediaType> inType = planarType(p);
    NSmartPtr<NMediaType> packedType;
    converter->setInputType(inType, packedType);
    ASSERT_TRUE(packedType);
    EXPECT_EQ(packedType->subType(), kNMediaType2VUY);
    NSmartPtr<NMediaSample> input;
    NMediaSample::createWithBytes(inType, p.bytes.data(), p.bytes.size(), 0x8, nullptr, 5.0, input);
    NSmartPtr<NMediaSample> packed;
    converter->convert(input, packed);
    ASSERT_TRUE(packed);
    // Rows of 2w rounded up to 16; only the size in the type.
    EXPECT_EQ(packed->length(), 48u * 6);
    EXPECT_EQ(packed->typeNoRetain()->attributes()->count(), 2u);
    EXPECT_EQ(packed->flags(), 0u);
    EXPECT_EQ(packed->timeStamp(), -1.0);
    const uint8_t* bytes = packed->bufferNoRetain()->bytes();
    for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < 11; ++j) {
            const uint8_t* pair = bytes + i * 48 + 4 * j;
            ASSERT_EQ(pair[0], p.bytes[size_t(p.uOffset + (i / 2) * p.chromaPitch + j)]);
            ASSERT_EQ(pair[1], p.bytes[size_t(i * p.yPitch + 2 * j)]);
            ASSERT_EQ(pair[2], p.bytes[size_t(p.vOffset + (i / 2) * p.chromaPitch + j)]);
            ASSERT_EQ(pair[3], p.bytes[size_t(i * p.yPitch + 2 * j + 1)]);
        }
        EXPECT_EQ(bytes[i * 48 + 44], 0); // padding zeroed
    }

    // And back, with the pitch the 2VUY type names.
    NSmartPtr<NObject> copy;
    packed->typeNoRetain()->mutableCopy(copy);
    NMutableMediaType* back = NCast<NMutableMediaType>(copy);
    back->setIntForKey(kNMediaTypePitch, 48);
    NSmartPtr<NRawVideoConverter> reverse = NMakeObject<NRawVideoConverter>();
    NSmartPtr<NMediaType> planarOut;
    reverse->setInputType(back, planarOut);
    ASSERT_EQ(planarOut->subType(), kNMediaTypeYV12);
    NSmartPtr<NMediaSample> packedIn;
    NMediaSample::create(back, packed->bufferNoRetain(), 0, nullptr, -1, packedIn);
    NSmartPtr<NMediaSample> planar;
    reverse->convert(packedIn, planar);
    ASSERT_TRUE(planar);
    NMediaType* type = planar->typeNoRetain();
    EXPECT_EQ(type->intForKey(kNMediaTypeYPitch), 24);
    EXPECT_EQ(type->intForKey(kNMediaTypeUOffset), 24 * 6);
    EXPECT_EQ(type->intForKey(kNMediaTypeUPitch), 12);
    EXPECT_EQ(type->intForKey(kNMediaTypeVOffset), 24 * 6 + 12 * 3);
    EXPECT_EQ(planar->length(), uint64_t(24 * 6 + 24 * 6 / 2));
    const uint8_t* out = planar->bufferNoRetain()->bytes();
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(std::memcmp(out + i * 24, p.bytes.data() + i * p.yPitch, 22), 0);
        if (i < 3) {
            EXPECT_EQ(std::memcmp(out + 144 + i * 12, p.bytes.data() + p.uOffset + i * p.chromaPitch, 11), 0);
            EXPECT_EQ(std::memcmp(out + 180 + i * 12, p.bytes.data() + p.vOffset + i * p.chromaPitch, 11), 0);
        }
    }
}

TEST(NRawVideoConverter, RefusesWhatItCannotConvert)
{
    NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
    NSmartPtr<NMediaType> output;
    NSmartPtr<NMediaType> rgba;
    NMediaType::createVideo(kNMediaTypeRGBA, rgba);
    converter->setInputType(rgba, output);
    EXPECT_FALSE(output);
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(rgba, "abcd", 4, 0, nullptr, -1, sample);
    NSmartPtr<NMediaSample> out;
    converter->convert(sample, out);
    EXPECT_FALSE(out);

    // A YV12 sample shorter than the planes its type names.
    PlanarPicture p = randomPlanar(16, 16, 3);
    NSmartPtr<NMutableMediaType> type = planarType(p);
    converter->setInputType(type, output);
    NMediaSample::createWithBytes(type, p.bytes.data(), p.bytes.size() - 4, 0, nullptr, -1, sample);
    converter->convert(sample, out);
    EXPECT_FALSE(out);
    // A 2VUY sample whose pitch runs past its bytes.
    NSmartPtr<NMutableMediaType> packedType;
    NMutableMediaType::createVideo(kNMediaType2VUY, packedType);
    packedType->setIntForKey(kNMediaTypeWidth, 8);
    packedType->setIntForKey(kNMediaTypeHeight, 4);
    packedType->setIntForKey(kNMediaTypePitch, 64);
    converter->setInputType(packedType, output);
    std::vector<uint8_t> rows(16 * 4);
    NMediaSample::createWithBytes(packedType, rows.data(), rows.size(), 0, nullptr, -1, sample);
    converter->convert(sample, out);
    EXPECT_FALSE(out);
}

TEST(NRawVideoConverter, NarrowPicturesFitTheirPlanes)
{
    // Width 2: the chroma pitch rounds up to 4, past half the luma pitch,
    // so the chroma planes end beyond one and a half luma planes. The
    // buffer holds them (the sanitizer reports a write past it otherwise).
    for (int32_t width : { 2, 3, 6 }) {
        SCOPED_TRACE(width);
        const int32_t height = 5;
        int32_t pitch = ((width / 2) * 4 + 15) & ~15;
        std::vector<uint8_t> packed(size_t(pitch) * height, 0x80);
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaType2VUY, type);
        type->setIntForKey(kNMediaTypeWidth, width);
        type->setIntForKey(kNMediaTypeHeight, height);
        type->setIntForKey(kNMediaTypePitch, pitch);
        NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
        NSmartPtr<NMediaType> output;
        converter->setInputType(type, output);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(type, packed.data(), packed.size(), 0, nullptr, -1, sample);
        NSmartPtr<NMediaSample> planar;
        converter->convert(sample, planar);
        ASSERT_TRUE(planar);
        NMediaType* out = planar->typeNoRetain();
        int32_t chromaPitch = out->intForKey(kNMediaTypeVPitch);
        EXPECT_EQ(chromaPitch, 4);
        EXPECT_GE(planar->length(), uint64_t(out->intForKey(kNMediaTypeVOffset) + chromaPitch * ((height + 1) / 2)));
    }
}

// 2VUY pictures whose YV12 planes start beyond what a media type's 32-bit
// offsets hold are refused, from a sample that holds their rows (a pitch of
// 0 repeats one row): the offsets once wrapped in 32 bits and the rows were
// written far outside the buffer. Just under the limit the layout holds.
TEST(NRawVideoConverter, PicturesBeyondTheOffsetsAreRefused)
{
    struct Case {
        int32_t width;
        int32_t height;
        bool fits;
    };
    const Case cases[] = {
        { 65536, 65536, false },
        { 65536, 32768, false },
        // The V plane starts at 2,147,450,880 bytes, the last offset that
        // fits; one row more and it starts at 2,147,532,800.
        { 65536, 26214, true },
        { 65536, 26215, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        NRawVideoConverter::PlanarLayout layout;
        EXPECT_EQ(NRawVideoConverter::planarLayout(c.width, c.height, layout), c.fits);
        if (c.fits) {
            EXPECT_EQ(layout.uOffset, int64_t(c.width) * c.height);
            EXPECT_EQ(int64_t(layout.vOffset), int64_t(layout.uOffset) + int64_t(layout.chromaPitch) * c.height / 2);
            continue;
        }
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaType2VUY, type);
        type->setIntForKey(kNMediaTypeWidth, c.width);
        type->setIntForKey(kNMediaTypeHeight, c.height);
        type->setIntForKey(kNMediaTypePitch, 0);
        NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
        NSmartPtr<NMediaType> output;
        converter->setInputType(type, output);
        ASSERT_TRUE(output);
        std::vector<uint8_t> row(size_t(c.width) * 2, 0x80);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(type, row.data(), row.size(), 0, nullptr, -1, sample);
        NSmartPtr<NMediaSample> planar;
        converter->convert(sample, planar);
        EXPECT_FALSE(planar);
    }
}
