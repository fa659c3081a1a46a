#include "ZuShared/media/NMediaTransform.h"

#include <gtest/gtest.h>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"

namespace {

// The smallest encoder: keeps what it is given and hands it back.
class EchoEncoder : public NVideoEncoder {
    N_CLASS(EchoEncoder, NVideoEncoder)
public:
    NResult setInputType(NMediaType* type) override
    {
        if (!type || type->majorType() != NMediaMajorTypeVideo)
            return NResult { kNResultFail };
        m_type = type;
        return NResult { kNResultOK };
    }
    NResult putSample(NMediaSample* sample, int32_t flags) override
    {
        m_pending = sample;
        m_flags = flags;
        return NResult { kNResultOK };
    }
    void pullSample(NSmartPtr<NMediaSample>& out) override
    {
        out = m_pending;
        m_pending = nullptr;
    }
    void copyOutputTypes(NSmartPtr<NArray>& out) override
    {
        out = nullptr;
        if (m_type)
            NArray::withObject(m_type, out);
    }
    void copyOutputType(NSmartPtr<NMediaType>& out) override { out = m_type; }
    NResult setOutputType(NMediaType* type) override { return NResult { NIsEqual(type, m_type) ? 0 : -1 }; }

    NSmartPtr<NMediaType> m_type;
    NSmartPtr<NMediaSample> m_pending;
    int32_t m_flags = 0;
};

class SilentDecoder : public NVideoDecoder {
    N_CLASS(SilentDecoder, NVideoDecoder)
public:
    NResult setInputType(NMediaType*) override { return NResult { -1 }; }
    NResult putSample(NMediaSample*, int32_t) override { return NResult { -1 }; }
    void pullSample(NSmartPtr<NMediaSample>& out) override { out = nullptr; }
    void copyOutputTypes(NSmartPtr<NArray>& out) override { out = nullptr; }
    void copyOutputType(NSmartPtr<NMediaType>& out) override { out = nullptr; }
    NResult setOutputType(NMediaType*) override { return NResult { -1 }; }
};

} // namespace

TEST(NMediaTransform, CastsAndDefaults)
{
    NSmartPtr<EchoEncoder> encoder = NMakeObject<EchoEncoder>();
    EXPECT_EQ(NCast<NMediaTransform>(encoder.get()), encoder.get());
    EXPECT_EQ(NCast<NVideoEncoder>(encoder.get()), encoder.get());
    MMediaDest* dest = NCast<MMediaDest>(encoder.get());
    MMediaSourcePull* pull = NCast<MMediaSourcePull>(encoder.get());
    ASSERT_TRUE(dest);
    ASSERT_TRUE(pull);
    EXPECT_TRUE(encoder->castTo(MObject::kClassName));
    EXPECT_EQ(dest->primaryObject(), pull->primaryObject());
    EXPECT_FALSE(NCast<MH264EncoderParams>(encoder.get()));
    // No flush of its own, no name.
    EXPECT_EQ(encoder->flush().m_code, kNResultNotImplemented);
    NSmartPtr<NString> name;
    encoder->copyName(name);
    EXPECT_FALSE(name);

    // The calling order through the interfaces.
    NSmartPtr<NMediaType> audio;
    NMediaType::createPCM(2, 48000, 16, audio);
    EXPECT_EQ(dest->setInputType(audio).m_code, -1);
    NSmartPtr<NArray> types;
    pull->copyOutputTypes(types);
    EXPECT_FALSE(types);
    NSmartPtr<NMediaType> video;
    NMediaType::createVideo(kNMediaType420v, video);
    EXPECT_EQ(dest->setInputType(video).m_code, 0);
    pull->copyOutputTypes(types);
    ASSERT_TRUE(types);
    EXPECT_EQ(pull->setOutputType(video).m_code, 0);
    NSmartPtr<NMediaSample> frame;
    NMediaSample::createWithBytes(video, "f", 1, 0, nullptr, 0, frame);
    EXPECT_EQ(dest->putSample(frame, kNMediaDestKeyFrame).m_code, 0);
    EXPECT_EQ(encoder->m_flags, 1);
    NSmartPtr<NMediaSample> out;
    pull->pullSample(out);
    EXPECT_EQ(out.get(), frame.get());
    pull->pullSample(out);
    EXPECT_FALSE(out);
}

TEST(NMediaTransform, FamilyDefaults)
{
    NSmartPtr<SilentDecoder> decoder = NMakeObject<SilentDecoder>();
    EXPECT_EQ(decoder->queryValue(), 0);
    EXPECT_EQ(NCast<NVideoDecoder>(decoder.get()), decoder.get());
    EXPECT_FALSE(NCast<NVideoEncoder>(decoder.get()));

    NSmartPtr<NAudioOut> output;
    NAudioOut::newInstance(output);
    EXPECT_FALSE(output);
}

TEST(NVideoEncoder, EstimateBitrate)
{
    struct Case {
        int32_t width;
        int32_t height;
        double quality;
        int64_t expected;
    };
    const Case cases[] = {
        { 640, 480, 0.0, 307200 },
        { 640, 480, 1.0, 307200 },
        // 8160 macroblocks: 8160 / 2700 x 120000, truncated.
        { 1920, 1080, 0.5, 362666 },
        { 1920, 1080, 0.2, 362666 },
        { 1920, 1080, 1.0, 616533 },
        // Not clamped above 1: factor 3.1.
        { 1920, 1080, 2.0, 1124266 },
        // 2699 and 2700 macroblocks around the threshold.
        { 16 * 2699, 16, 1.0, 307200 },
        { 16 * 2700, 16, 0.5, int64_t(1.0 * 200000 * 0.6 * 1.0) },
        // Partial macroblocks count whole.
        { 1921, 1080, 0.5, int64_t(121.0 * 68 / 2700 * 200000 * 0.6) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " q" << c.quality);
        EXPECT_EQ(NVideoEncoder::estimateBitrate(false, c.width, c.height, c.quality), c.expected);
        EXPECT_EQ(NVideoEncoder::estimateBitrate(true, c.width, c.height, c.quality), c.expected);
    }
}

TEST(H264Level, Table)
{
    struct Case {
        int32_t level;
        int32_t macroblocks;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        { 13, 396, 352, 288 }, { 30, 1620, 720, 576 }, { 31, 3600, 1280, 720 }, { 32, 5120, 1280, 1024 },
        { 40, 8192, 1920, 1080 }, { 41, 8192, 1920, 1080 }, { 42, 8704, 1920, 1080 },
        { 50, 22080, 3680, 1536 }, { 51, 36864, 4096, 2160 }, { 52, 36864, 4096, 2160 }, { 33, 0, 0, 0 },
        { 0, 0, 0, 0 }, { 10, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(H264Level::maxMacroblocks(c.level), c.macroblocks);
        int32_t width = -1;
        int32_t height = -1;
        H264Level::maxSize(c.level, width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}
