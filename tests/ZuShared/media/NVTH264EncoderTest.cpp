// The hardware H.264 encoder and decoder over the virtual Mac's compression
// and decompression sessions: the session rules, the limits by model, the
// parameters the video channel sets, the scripted faults, and the streams
// checked against libavcodec's decoder (ffmpeg's).

#include "ZuShared/media/NVTH264Encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpenH264Encoder.h"
#include "ZuShared/media/NVTH264Decoder.h"
#include "ZuShared/media/NVideoEncoders.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/Surface.h"
#include "platform/codec/VideoCodecs.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/H264TestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kHardwareScenario[] = R"({"videoCodecs": {"hardwareH264": true}})";

NSmartPtr<NMediaType> vtVideoType(int32_t subType, int32_t width, int32_t height)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(subType, type);
    if (width)
        type->setIntForKey(kNMediaTypeWidth, width);
    if (height)
        type->setIntForKey(kNMediaTypeHeight, height);
    return NSmartPtr<NMediaType>(type.get());
}

// A captured frame: the picture in a '420v' surface, as the screen sources
// hand it out.
NSmartPtr<NMediaSample> surfaceSample(const H264TestPicture& picture, double time)
{
    NSmartPtr<vmac::Surface> surface;
    vmac::Surface::create(picture.width, picture.height, vmac::kPixelFormat420VideoRange, surface);
    EXPECT_TRUE(surface);
    EXPECT_EQ(surface->lock(0).m_code, 0);
    for (int32_t r = 0; r < picture.height; ++r)
        std::memcpy(surface->baseAddressOfPlane(0) + r * surface->bytesPerRowOfPlane(0),
            &picture.y[size_t(r) * size_t(picture.width)], size_t(picture.width));
    for (int32_t r = 0; r < picture.chromaHeight(); ++r) {
        uint8_t* row = surface->baseAddressOfPlane(1) + r * surface->bytesPerRowOfPlane(1);
        for (int32_t c = 0; c < picture.chromaWidth(); ++c) {
            row[2 * c] = picture.u[size_t(r * picture.chromaWidth() + c)];
            row[2 * c + 1] = picture.v[size_t(r * picture.chromaWidth() + c)];
        }
    }
    EXPECT_EQ(surface->unlock(0).m_code, 0);
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface.get()).get();
    NSmartPtr<NMediaSample> sample;
    NMediaSample::create(vtVideoType(kNMediaType420v, picture.width, picture.height), buffer, 0, nullptr, time, sample);
    return sample;
}

std::vector<uint8_t> annexBOf(NMediaSample* sample)
{
    std::vector<std::vector<uint8_t>> units;
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    EXPECT_TRUE(h264SplitLengthPrefixed(buffer->bytes(), buffer->length(), units));
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        out.insert(out.end(), { 0, 0, 0, 1 });
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

double lumaPSNR(const H264TestPicture& a, const H264TestPicture& b)
{
    if (a.y.size() != b.y.size() || a.y.empty())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.y.size(); ++i) {
        double d = double(a.y[i]) - double(b.y[i]);
        sum += d * d;
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.y.size())));
}

void setModel(const char* model, bool hardware = true)
{
    std::string scenario = std::string("{\"device\": {\"model\": \"") + model + "\"}, \"videoCodecs\": {\"hardwareH264\": "
        + (hardware ? "true" : "false") + "}}";
    ASSERT_EQ(vmac::Machine::resetForTesting(scenario.c_str()).m_code, 0);
}

// Puts the frames and pulls what comes, flushing at the end.
std::vector<NSmartPtr<NMediaSample>> encodeAll(NVTH264Encoder* encoder, int32_t width, int32_t height, int frames,
    int forceKeyAt = -1)
{
    std::vector<NSmartPtr<NMediaSample>> out;
    for (int i = 0; i < frames; ++i) {
        NSmartPtr<NMediaSample> frame = surfaceSample(H264TestPicture::make(width, height, i), 0.1 * (i + 1));
        EXPECT_EQ(encoder->putSample(frame, i == forceKeyAt ? kNMediaDestKeyFrame : 0).m_code, 0) << i;
        for (NSmartPtr<NMediaSample> unit;;) {
            encoder->pullSample(unit);
            if (!unit)
                break;
            out.push_back(unit);
        }
    }
    EXPECT_EQ(encoder->flush().m_code, 0);
    for (NSmartPtr<NMediaSample> unit;;) {
        encoder->pullSample(unit);
        if (!unit)
            break;
        out.push_back(unit);
    }
    return out;
}

} // namespace

class NVTH264EncoderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(kHardwareScenario).m_code, 0); }
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

// Only bi-planar 4:2:0 types with a size make a session; a machine without
// a hardware H.264 encoder (the default) makes none.
TEST_F(NVTH264EncoderTest, RefusesTypesAndMachinesWithoutHardware)
{
    struct Case {
        const char* name;
        int32_t subType;
        int32_t width;
        int32_t height;
        bool hardware;
        int32_t result;
    };
    const Case cases[] = {
        { "420v", kNMediaType420v, 64, 48, true, 0 },
        { "420f", kNMediaType420f, 64, 48, true, 0 },
        { "RGBA", kNMediaTypeRGBA, 64, 48, true, -1 },
        { "no height", kNMediaType420v, 64, 0, true, -1 },
        { "no hardware", kNMediaType420v, 64, 48, false, -1 },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vmac::Machine::resetForTesting(c.hardware ? kHardwareScenario : nullptr).m_code, 0);
        auto encoder = NMakeObject<NVTH264Encoder>();
        NLogCapture log;
        EXPECT_EQ(encoder->setInputType(vtVideoType(c.subType, c.width, c.height)).m_code, c.result) << c.name;
        EXPECT_EQ(encoder->isUsingHardware(), c.result == 0) << c.name;
        if (!c.hardware)
            EXPECT_TRUE(log.contains("encoder init error -12908")) << c.name;
        NSmartPtr<NString> name;
        encoder->copyName(name);
        EXPECT_EQ(name->stdString(), c.result == 0 ? "VTH264 (hw)" : "VTH264 (sw)") << c.name;
    }
}

// The 4K test by model identifier, and the limits that follow.
TEST_F(NVTH264EncoderTest, LimitsFollowTheModel)
{
    struct Case {
        const char* model;
        bool capable;
    };
    const Case cases[] = {
        { "MacBookPro13,2", true }, { "MacBookPro13,1", true }, { "MacBookPro16,1", true }, { "iMac17,1", true },
        { "iMac18,3", true }, { "iMacPro1,1", true }, { "MacBook9,1", true }, { "MacBookPro12,1", false },
        { "iMac16,2", false }, { "Macmini8,1", false }, { "Macmini9,1", false }, { "MacPro7,1", false },
        { "MacBookAir10,1", false }, { "MacBookPro", false }, { "13,1", false }, { "", false },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> model;
        NString::withUTF8String(c.model, model);
        EXPECT_EQ(NVTH264Encoder::isModel4KCapable(model), c.capable) << c.model;
    }
    EXPECT_FALSE(NVTH264Encoder::isModel4KCapable(nullptr));

    for (const Case& c : { Case { "MacBookPro13,2", true }, Case { "MacBookPro12,1", false }, Case { "Macmini9,1", false } }) {
        setModel(c.model);
        auto encoder = NMakeObject<NVTH264Encoder>();
        int32_t width = 0;
        int32_t height = 0;
        encoder->maxSize(width, height);
        EXPECT_EQ(width, c.capable ? 4096 : 1920) << c.model;
        EXPECT_EQ(height, c.capable ? 2160 : 1080) << c.model;
        EXPECT_EQ(encoder->maxMacroblocks(), c.capable ? 36864 : 8192) << c.model;
        auto decoder = NMakeObject<NVTH264Decoder>();
        int32_t profile = 0;
        int32_t level = 0;
        EXPECT_EQ(decoder->getProfileLevel(&profile, &level).m_code, 0);
        EXPECT_EQ(profile, 2);
        EXPECT_EQ(level, c.capable ? 52 : 42) << c.model;
        int32_t blocks = 0;
        EXPECT_EQ(decoder->maxMacroblocks(&blocks).m_code, 0);
        EXPECT_EQ(blocks, c.capable ? 36864 : 8704) << c.model;
        EXPECT_EQ(decoder->maxSize(&width, &height).m_code, 0);
        EXPECT_EQ(width, c.capable ? 4096 : 1920) << c.model;
    }
}

// The parameters the video channel sets: profile and level through the
// table, the key-frame interval, the data-rate limit; the fixed answers.
TEST_F(NVTH264EncoderTest, SetsTheChannelsParameters)
{
    auto encoder = NMakeObject<NVTH264Encoder>();
    // Without a session every setter fails.
    EXPECT_EQ(encoder->setProfileLevel(2, 42).m_code, -1);
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 64, 48)).m_code, 0);

    struct Case {
        int32_t profile;
        int32_t level;
        int32_t result;
    };
    const Case cases[] = { { 2, 42, 0 }, { 2, 0, 0 }, { 1, 13, 0 }, { 3, 50, 0 }, { 4, 52, 0 }, { 2, 43, -1 },
        { 3, 42, -1 }, { 5, 42, -1 }, { 0, 0, -1 } };
    for (const Case& c : cases) {
        EXPECT_EQ(encoder->setProfileLevel(c.profile, c.level).m_code, c.result) << c.profile << "/" << c.level;
        if (c.result != 0)
            continue;
        int32_t profile = -1;
        int32_t level = -1;
        EXPECT_EQ(encoder->getProfileLevel(&profile, &level).m_code, 0);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(level, c.level);
    }
    EXPECT_STREQ(NVTH264Encoder::profileLevelConstant(2, 42), "H264_Main_4_2");
    EXPECT_EQ(NVTH264Encoder::profileLevelConstant(2, 43), nullptr);

    EXPECT_EQ(encoder->setMaxKeyFrameInterval(0).m_code, 0);
    int64_t interval = -1;
    EXPECT_EQ(encoder->getMaxKeyFrameInterval(&interval).m_code, 0);
    EXPECT_EQ(interval, 0);
    EXPECT_EQ(encoder->setMaxKeyFrameIntervalDuration(2.5).m_code, 0);
    double duration = 0;
    EXPECT_EQ(encoder->getMaxKeyFrameIntervalDuration(&duration).m_code, 0);
    EXPECT_EQ(duration, 2.5);
    EXPECT_EQ(encoder->setAllowTemporalCompression(true).m_code, 0);
    EXPECT_EQ(encoder->setAllowFrameReordering(false).m_code, 0);
    EXPECT_EQ(encoder->setBitrate(250000).m_code, 0);
    EXPECT_EQ(encoder->setBitrate(0).m_code, -1);
    EXPECT_EQ(encoder->getBitrate(), 0);
    EXPECT_TRUE(encoder->capabilityFlag());
    EXPECT_EQ(encoder->capabilityValue(), 200000);

    NSmartPtr<NArray> types;
    encoder->copyOutputTypes(types);
    ASSERT_TRUE(types);
    ASSERT_EQ(types->count(), 1u);
    EXPECT_EQ(NCast<NMediaType>(types->objectAtIndexNoRetain(0))->subType(), kNMediaTypeH264);
    EXPECT_EQ(encoder->setOutputType(vtVideoType(kNMediaTypeH264, 0, 0)).m_code, 0);
    EXPECT_EQ(encoder->setOutputType(vtVideoType(kNMediaTypeAVCC, 0, 0)).m_code, -1);
}

// Frames come out in order as AVCC access units with the avcC record in the
// output type, the first an IDR frame and a forced one another; the stream
// decodes with libavcodec to the pictures put in.
TEST_F(NVTH264EncoderTest, EncodesAStreamFfmpegDecodes)
{
    auto encoder = NMakeObject<NVTH264Encoder>();
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 96, 64)).m_code, 0);
    ASSERT_EQ(encoder->setProfileLevel(2, 42).m_code, 0);
    ASSERT_EQ(encoder->setMaxKeyFrameInterval(0).m_code, 0);
    NSmartPtr<NMediaSample> empty;
    encoder->pullSample(empty);
    EXPECT_FALSE(empty);
    NSmartPtr<NMediaType> none;
    encoder->copyOutputType(none);
    EXPECT_FALSE(none);

    std::vector<NSmartPtr<NMediaSample>> units = encodeAll(encoder, 96, 64, 6, 4);
    ASSERT_EQ(units.size(), 6u);
    EXPECT_EQ(encoder->framesInFlight(), 0);
    NSmartPtr<NMediaType> type;
    encoder->copyOutputType(type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subType(), kNMediaTypeAVCC);
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 96);
    EXPECT_EQ(type->intForKey(kNMediaTypeHeight), 64);
    NSmartPtr<NData> avcC;
    type->dataForKey(kNMediaTypeExtraDataAVCC, avcC);
    ASSERT_TRUE(avcC);

    H264TestDecoder reference;
    ASSERT_TRUE(reference.ready());
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_NEAR(units[i]->timeStamp(), 0.1 * double(i + 1), 1e-3) << i;
        std::vector<std::vector<uint8_t>> nals;
        ASSERT_TRUE(h264SplitLengthPrefixed(units[i]->bufferNoRetain()->bytes(), units[i]->length(), nals));
        EXPECT_EQ(h264HasNALType(nals, 5), i == 0 || i == 4) << i;
        ASSERT_TRUE(reference.decode(annexBOf(units[i])));
    }
    ASSERT_TRUE(reference.finish());
    ASSERT_EQ(reference.pictures.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_GT(lumaPSNR(reference.pictures[i], H264TestPicture::make(96, 64, int(i))), 30.0) << i;
}

// The session's faults: a dropped frame gives nothing and no error; a
// failed one makes every later frame fail, even when the session takes it.
TEST_F(NVTH264EncoderTest, KeepsTheEncodeErrorAndSkipsDrops)
{
    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    ASSERT_TRUE(codecs);
    auto encoder = NMakeObject<NVTH264Encoder>();
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 64, 48)).m_code, 0);
    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Drop, 0, 0 } });
    std::vector<NSmartPtr<NMediaSample>> units = encodeAll(encoder, 64, 48, 3);
    EXPECT_EQ(units.size(), 2u);

    NLogCapture log;
    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Fail, 0, 0 } });
    NSmartPtr<NMediaSample> frame = surfaceSample(H264TestPicture::make(64, 48, 9), 1.0);
    (void)encoder->putSample(frame, 0);
    ASSERT_EQ(encoder->flush().m_code, 0);
    EXPECT_TRUE(log.contains("frame encode error -12912"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(encoder->putSample(frame, 0).m_code, -1) << i;
    EXPECT_EQ(encoder->flush().m_code, 0);
    EXPECT_EQ(encoder->framesInFlight(), 0);
}

// A session that went invalid refuses frames at the call: each is given
// back at once, so nothing stays in flight.
TEST_F(NVTH264EncoderTest, GivesBackFramesAnInvalidSessionRefuses)
{
    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    auto encoder = NMakeObject<NVTH264Encoder>();
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 64, 48)).m_code, 0);
    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Invalidate, 0, 0 } });
    NSmartPtr<NMediaSample> frame = surfaceSample(H264TestPicture::make(64, 48, 0), 0.1);
    (void)encoder->putSample(frame, 0);
    ASSERT_EQ(encoder->flush().m_code, 0);
    EXPECT_EQ(encoder->framesInFlight(), 0);
    for (int i = 0; i < 3; ++i) {
        NLogCapture log;
        EXPECT_EQ(encoder->putSample(frame, 0).m_code, -1) << i;
        EXPECT_TRUE(log.contains("VTCompressionSessionEncodeFrame frame fail -12903")) << i;
        EXPECT_EQ(encoder->framesInFlight(), 0) << i;
    }
}

// The wait for output is bounded: a session that holds a frame longer than
// the wait makes putSample fail with a log line instead of hanging; the
// frame still arrives later and counts out of flight.
TEST_F(NVTH264EncoderTest, BoundsTheWaitForOutput)
{
    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    auto encoder = NMakeObject<NVTH264Encoder>();
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 64, 48)).m_code, 0);
    encoder->setOutputWaitForTesting(0.1);
    NSmartPtr<NMediaSample> first = surfaceSample(H264TestPicture::make(64, 48, 0), 0.1);
    ASSERT_EQ(encoder->putSample(first, 0).m_code, 0);
    ASSERT_EQ(encoder->flush().m_code, 0);
    NSmartPtr<NMediaSample> unit;
    encoder->pullSample(unit);
    ASSERT_TRUE(unit);

    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Delay, 0, 1.0 } });
    NLogCapture log;
    NSmartPtr<NMediaSample> second = surfaceSample(H264TestPicture::make(64, 48, 1), 0.2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encoder->putSample(second, 0).m_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_TRUE(log.contains("no output within"));
    EXPECT_EQ(encoder->framesInFlight(), 1);
    ASSERT_EQ(encoder->flush().m_code, 0);
    EXPECT_EQ(encoder->framesInFlight(), 0);
    encoder->pullSample(unit);
    EXPECT_TRUE(unit);
}

// The decoder's session rules: types it refuses, the same type twice, a
// new session on a size change, a frame out of time order still queued,
// and the codes of a failing and an invalid session.
TEST_F(NVTH264EncoderTest, DecoderSessionRules)
{
    auto encoder = NMakeObject<NVTH264Encoder>();
    ASSERT_EQ(encoder->setInputType(vtVideoType(kNMediaType420v, 64, 48)).m_code, 0);
    std::vector<NSmartPtr<NMediaSample>> units = encodeAll(encoder, 64, 48, 4);
    ASSERT_EQ(units.size(), 4u);
    NSmartPtr<NMediaType> streamType;
    encoder->copyOutputType(streamType);

    auto decoder = NMakeObject<NVTH264Decoder>();
    NSmartPtr<NString> name;
    decoder->copyName(name);
    EXPECT_EQ(name->stdString(), "Apple H264");
    EXPECT_EQ(decoder->setInputType(vtVideoType(kNMediaTypeAVCC, 64, 48)).m_code, -1);  // no avcC
    EXPECT_EQ(decoder->setInputType(vtVideoType(kNMediaTypeH264, 64, 48)).m_code, -1);
    EXPECT_EQ(decoder->putSample(units[0], 0).m_code, -1); // no session
    EXPECT_EQ(decoder->setOutputType(vtVideoType(kNMediaTypeRGBA, 0, 0)).m_code, -1);
    ASSERT_EQ(decoder->setOutputType(vtVideoType(kNMediaType420v, 0, 0)).m_code, 0);
    ASSERT_EQ(decoder->setInputType(streamType).m_code, 0);
    EXPECT_EQ(decoder->setInputType(streamType).m_code, -1);

    // A size change with the same parameter sets makes a new session.
    NSmartPtr<NObject> copy;
    streamType->mutableCopy(copy);
    NSmartPtr<NMutableMediaType> resized = NCast<NMutableMediaType>(copy.get());
    resized->setIntForKey(kNMediaTypeWidth, 32);
    EXPECT_EQ(decoder->setInputType(resized).m_code, 0);
    EXPECT_EQ(decoder->setInputType(streamType).m_code, 0);

    NLogCapture log;
    for (size_t i : { 0, 1, 2 })
        EXPECT_EQ(decoder->putSample(units[i], 0).m_code, 0) << i;
    // The fourth frame with the second frame's time stamp.
    NSmartPtr<NMediaSample> late;
    NMediaSample::createWithBytes(streamType, units[3]->bufferNoRetain()->bytes(), units[3]->length(), 0, nullptr,
        units[1]->timeStamp(), late);
    EXPECT_EQ(decoder->putSample(late, 0).m_code, 0);
    EXPECT_TRUE(log.contains("TIMESKEW"));
    int decoded = 0;
    for (NSmartPtr<NMediaSample> frame;; ++decoded) {
        decoder->pullSample(frame);
        if (!frame)
            break;
        EXPECT_EQ(frame->typeNoRetain()->subType(), kNMediaType420v);
        EXPECT_EQ(frame->flags() & 1, 1u);
    }
    EXPECT_EQ(decoded, 4);

    // A skipped sample (flag 0x80) does nothing.
    NSmartPtr<NMediaSample> skipped;
    NMediaSample::createWithBytes(streamType, "x", 1, 0x80, nullptr, 9, skipped);
    EXPECT_EQ(decoder->putSample(skipped, 0).m_code, 0);

    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    codecs->scriptDecoder({ { vmac::VideoCodecStep::Kind::Fail, 0, 0 } });
    EXPECT_EQ(decoder->putSample(units[0], 0).m_code, -10111);
    // The failure sticks.
    EXPECT_EQ(decoder->putSample(units[1], 0).m_code, -10111);
    codecs->scriptDecoder({ { vmac::VideoCodecStep::Kind::Invalidate, 0, 0 } });
    EXPECT_EQ(decoder->putSample(units[2], 0).m_code, -10112);
    EXPECT_EQ(decoder->putSample(units[3], 0).m_code, -10112);
}

// The decoder turns openh264's output into the pictures libavcodec makes of
// it directly: the same luma PSNR against the source, frame by frame.
TEST_F(NVTH264EncoderTest, DecoderMatchesFfmpeg)
{
    auto software = NMakeObject<NOpenH264Encoder>();
    ASSERT_EQ(software->setInputType(vtVideoType(kNMediaType420v, 80, 48)).m_code, 0);
    auto decoder = NMakeObject<NVTH264Decoder>();
    ASSERT_EQ(decoder->setOutputType(vtVideoType(kNMediaType420v, 0, 0)).m_code, 0);
    H264TestDecoder reference;
    ASSERT_TRUE(reference.ready());
    std::vector<H264TestPicture> ours;
    for (int i = 0; i < 5; ++i) {
        H264TestPicture picture = H264TestPicture::make(80, 48, i);
        int32_t yPitch = 80;
        int32_t uvOffset = 80 * 48;
        std::vector<uint8_t> bytes = picture.biPlanar(yPitch, uvOffset, 80);
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaType420v, type);
        type->setIntForKey(kNMediaTypeWidth, 80);
        type->setIntForKey(kNMediaTypeHeight, 48);
        type->setIntForKey(kNMediaTypeYPitch, yPitch);
        type->setIntForKey(kNMediaTypeUVOffset, uvOffset);
        type->setIntForKey(kNMediaTypeUVPitch, 80);
        NSmartPtr<NMediaSample> input;
        NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, 0.1 * (i + 1), input);
        ASSERT_EQ(software->putSample(input, 0).m_code, 0);
        NSmartPtr<NMediaSample> unit;
        software->pullSample(unit);
        ASSERT_TRUE(unit);
        if (i == 0) {
            NSmartPtr<NMediaType> streamType;
            software->copyOutputType(streamType);
            ASSERT_EQ(decoder->setInputType(streamType).m_code, 0);
        }
        ASSERT_TRUE(reference.decode(annexBOf(unit)));
        ASSERT_EQ(decoder->putSample(unit, 0).m_code, 0);
        NSmartPtr<NMediaSample> frame;
        decoder->pullSample(frame);
        ASSERT_TRUE(frame) << i;
        NMediaType* frameType = frame->typeNoRetain();
        H264TestPicture decoded;
        decoded.width = frameType->intForKey(kNMediaTypeWidth);
        decoded.height = frameType->intForKey(kNMediaTypeHeight);
        int32_t pitch = frameType->intForKey(kNMediaTypeYPitch);
        const uint8_t* base = frame->bufferNoRetain()->bytes();
        for (int32_t r = 0; r < decoded.height; ++r)
            decoded.y.insert(decoded.y.end(), base + r * pitch, base + r * pitch + decoded.width);
        ours.push_back(decoded);
    }
    ASSERT_TRUE(reference.finish());
    ASSERT_EQ(reference.pictures.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        H264TestPicture source = H264TestPicture::make(80, 48, int(i));
        double psnrOurs = lumaPSNR(ours[i], source);
        EXPECT_GT(psnrOurs, 30.0) << i;
        EXPECT_DOUBLE_EQ(psnrOurs, lumaPSNR(reference.pictures[i], source)) << i;
    }
}

// The chain the video channel walks holds the hardware encoder between the
// screen codec and the software one; the decoder is the registered one.
TEST_F(NVTH264EncoderTest, IsRegistered)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    std::vector<std::string> chain;
    for (const NClassFactory::Entry* e = factory->chainForName(NNameMatch::ByContent, "NVideoEncoder"); e; e = e->next)
        chain.push_back(e->className);
    EXPECT_EQ(chain, (std::vector<std::string> { "QVPNVSEncoder", "NVTH264Encoder", "NOpenH264Encoder" }));
    NSmartPtr<NVideoDecoder> decoder;
    NClassFactory::newInstanceOf(decoder);
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(NCast<NVTH264Decoder>(decoder.get()));
}
