#include "ZuShared/media/NOpenH264Encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/LibOpenH264.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/media/NVideoEncoders.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/Surface.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/H264TestSupport.h"
#include "tests/support/NLazyLibraryCases.h"
#include "tests/support/NLogCapture.h"

namespace {

struct EncodedFrame {
    std::vector<std::vector<uint8_t>> units;
    double time = -1;
};

class NOpenH264EncoderTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    static NSmartPtr<NMediaType> videoType(int32_t subType, int32_t width, int32_t height)
    {
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(subType, type);
        if (width)
            type->setIntForKey(kNMediaTypeWidth, width);
        if (height)
            type->setIntForKey(kNMediaTypeHeight, height);
        return NSmartPtr<NMediaType>(type.get());
    }

    // A bi-planar (NV12 layout) sample with padded rows.
    static NSmartPtr<NMediaSample> biPlanarSample(const H264TestPicture& picture, double time, int32_t subType = kNMediaType420v)
    {
        int32_t yPitch = picture.width + 16;
        int32_t uvPitch = 2 * picture.chromaWidth() + 8;
        int32_t uvOffset = yPitch * picture.height + 64;
        std::vector<uint8_t> bytes = picture.biPlanar(yPitch, uvOffset, uvPitch);
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(subType, type);
        type->setIntForKey(kNMediaTypeWidth, picture.width);
        type->setIntForKey(kNMediaTypeHeight, picture.height);
        type->setIntForKey(kNMediaTypeYPitch, yPitch);
        type->setIntForKey(kNMediaTypeUVOffset, uvOffset);
        type->setIntForKey(kNMediaTypeUVPitch, uvPitch);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, time, sample);
        return sample;
    }

    // A YV12 sample: luma, then the second and third planes at their offsets.
    static NSmartPtr<NMediaSample> planarSample(const H264TestPicture& picture, double time)
    {
        int32_t yPitch = picture.width + 4;
        int32_t cPitch = picture.chromaWidth() + 2;
        int32_t uOffset = yPitch * picture.height;
        int32_t vOffset = uOffset + cPitch * picture.chromaHeight();
        std::vector<uint8_t> bytes(size_t(vOffset + cPitch * picture.chromaHeight()));
        for (int32_t r = 0; r < picture.height; ++r)
            std::memcpy(&bytes[size_t(r * yPitch)], &picture.y[size_t(r * picture.width)], size_t(picture.width));
        for (int32_t r = 0; r < picture.chromaHeight(); ++r) {
            std::memcpy(&bytes[size_t(uOffset + r * cPitch)], &picture.u[size_t(r * picture.chromaWidth())], size_t(picture.chromaWidth()));
            std::memcpy(&bytes[size_t(vOffset + r * cPitch)], &picture.v[size_t(r * picture.chromaWidth())], size_t(picture.chromaWidth()));
        }
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaTypeYV12, type);
        type->setIntForKey(kNMediaTypeWidth, picture.width);
        type->setIntForKey(kNMediaTypeHeight, picture.height);
        type->setIntForKey(kNMediaTypeYPitch, yPitch);
        type->setIntForKey(kNMediaTypeUOffset, uOffset);
        type->setIntForKey(kNMediaTypeUPitch, cPitch);
        type->setIntForKey(kNMediaTypeVOffset, vOffset);
        type->setIntForKey(kNMediaTypeVPitch, cPitch);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, time, sample);
        return sample;
    }

    // Puts, pulls and takes the access unit apart.
    static bool encode(NOpenH264Encoder* encoder, NMediaSample* sample, int32_t flags, EncodedFrame& out)
    {
        if (encoder->putSample(sample, flags).failed())
            return false;
        NSmartPtr<NMediaSample> output;
        encoder->pullSample(output);
        if (!output)
            return false;
        NSmartPtr<NMediaSample> none;
        encoder->pullSample(none);
        EXPECT_FALSE(none) << "one output per input";
        NMediaSampleBuffer* buffer = output->bufferNoRetain();
        out.time = output->timeStamp();
        return h264SplitLengthPrefixed(buffer->bytes(), buffer->length(), out.units);
    }

    // The Annex B parameter sets of the output type, whichever form it has.
    static std::vector<uint8_t> parameterSets(NOpenH264Encoder* encoder)
    {
        NSmartPtr<NMediaType> type;
        encoder->copyOutputType(type);
        if (!type)
            return {};
        NSmartPtr<NData> data;
        if (type->subType() == kNMediaTypeAVCC) {
            NSmartPtr<NData> avcc;
            type->dataForKey(kNMediaTypeExtraDataAVCC, avcc);
            if (!avcc)
                return {};
            int32_t lengthSize = 0;
            NMediaTypeConverter::annexBFromAVCC(avcc->bytes(), avcc->length(), &lengthSize, data);
            EXPECT_EQ(lengthSize, 4);
        } else {
            type->dataForKey(kNMediaTypeExtraDataAnnexB, data);
        }
        return data ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()) : std::vector<uint8_t>();
    }

    static NSmartPtr<NOpenH264Encoder> encoderFor(int32_t subType, int32_t width, int32_t height)
    {
        NSmartPtr<NOpenH264Encoder> encoder = NMakeObject<NOpenH264Encoder>();
        EXPECT_EQ(encoder->setInputType(videoType(subType, width, height)).m_code, 0);
        return encoder;
    }
};

TEST_F(NOpenH264EncoderTest, InputTypesAndLibrarySettings)
{
    struct Case {
        int32_t major;
        int32_t subType;
        int32_t width, height;
        int32_t result;
    } cases[] = {
        { NMediaMajorTypeVideo, kNMediaTypeYV12, 64, 48, 0 },
        { NMediaMajorTypeVideo, kNMediaType2VUY, 64, 48, -1 },
        { NMediaMajorTypeVideo, kNMediaType420v, 64, 48, 0 },
        { NMediaMajorTypeVideo, kNMediaType420f, 64, 48, 0 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 64, 48, 0 },
        { NMediaMajorTypeVideo, kNMediaTypeRGBA, 64, 48, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 0, 48, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 64, 0, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, -64, 48, -1 },
        { NMediaMajorTypeAudio, kNMediaTypeNV12, 64, 48, -1 },
        // The library encodes no frame with a side under 16: such a size
        // is refused here, not at every frame.
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 16, 16, 0 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 15, 48, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 64, 15, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeYV12, 1920, 8, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 16, 10, -1 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 16384, 16, 0 },
        { NMediaMajorTypeVideo, kNMediaTypeNV12, 16385, 16, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.subType) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::create(c.major, c.subType, type);
        if (c.width)
            type->setIntForKey(kNMediaTypeWidth, c.width);
        if (c.height)
            type->setIntForKey(kNMediaTypeHeight, c.height);
        NSmartPtr<NOpenH264Encoder> encoder = NMakeObject<NOpenH264Encoder>();
        EXPECT_EQ(encoder->setInputType(type).m_code, c.result);
        EXPECT_EQ(encoder->parametersForTesting() != nullptr, c.result == 0);
    }
    // The smallest picture it takes is one the library encodes.
    {
        NSmartPtr<NOpenH264Encoder> smallest = encoderFor(kNMediaTypeNV12, 16, 16);
        H264TestPicture input = H264TestPicture::make(16, 16, 0);
        EncodedFrame frame;
        EXPECT_TRUE(encode(smallest, biPlanarSample(input, 0, kNMediaTypeNV12), 0, frame));
        EXPECT_FALSE(frame.units.empty());
    }

    NLogCapture log;
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaTypeNV12, 1920, 1080);
    EXPECT_TRUE(log.contains("setSourceType")) << log.text();
    EXPECT_TRUE(log.contains("1920:1080")) << log.text();
    EXPECT_EQ(encoder->chromaBufferSize(), 1920u * 1080u / 4u);
    EXPECT_EQ(encoder->chromaPitch(), 960);
    const SEncParamExt* p = encoder->parametersForTesting();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->iUsageType, SCREEN_CONTENT_REAL_TIME);
    EXPECT_EQ(p->iPicWidth, 1920);
    EXPECT_EQ(p->iPicHeight, 1080);
    EXPECT_EQ(p->iTargetBitrate, 5000000);
    EXPECT_EQ(p->iRCMode, RC_OFF_MODE);
    EXPECT_EQ(p->fMaxFrameRate, 60.0f);
    EXPECT_EQ(p->iSpatialLayerNum, 1);
    EXPECT_EQ(p->sSpatialLayers[0].iVideoWidth, 1920);
    EXPECT_EQ(p->sSpatialLayers[0].iVideoHeight, 1080);
    EXPECT_EQ(p->sSpatialLayers[0].fFrameRate, 60.0f);
    EXPECT_EQ(p->sSpatialLayers[0].iSpatialBitrate, 5000000);
    EXPECT_EQ(p->iComplexityMode, LOW_COMPLEXITY);
    EXPECT_EQ(p->uiIntraPeriod, 120u);
    EXPECT_FALSE(p->bEnableFrameSkip);
    // The library's defaults stay: one thread, one temporal layer, QP 0..51.
    EXPECT_EQ(p->iMultipleThreadIdc, 1);
    EXPECT_EQ(p->iTemporalLayerNum, 1);
    EXPECT_EQ(p->iMaxQp, 51);
    EXPECT_EQ(p->iMinQp, 0);

    // Odd sizes: chroma covers the last half-filled column and row.
    encoder = encoderFor(kNMediaType420v, 33, 17);
    EXPECT_EQ(encoder->chromaPitch(), 17);
    EXPECT_EQ(encoder->chromaBufferSize(), 17u * 9u);
    // Planar input needs no chroma buffers.
    encoder = encoderFor(kNMediaTypeYV12, 32, 16);
    EXPECT_EQ(encoder->chromaBufferSize(), 0u);
}

TEST_F(NOpenH264EncoderTest, AnswersTheVideoChannelRelies)
{
    NLogCapture log;
    NSmartPtr<NObject> object;
    {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->createInstance(NNameMatch::ByContent, "NOpenH264Encoder", 0, object);
    }
    ASSERT_TRUE(object);
    EXPECT_TRUE(log.contains("ctor")) << log.text();
    EXPECT_TRUE(NCast<NVideoEncoder>(object.get()));
    EXPECT_TRUE(NCast<NMediaTransform>(object.get()));
    EXPECT_TRUE(NCast<MEncoderRateControl>(object.get()));
    EXPECT_TRUE(NCast<MEncoderQualityControl>(object.get()));
    EXPECT_TRUE(NCast<MMediaDest>(object.get()));
    EXPECT_TRUE(NCast<MMediaSourcePull>(object.get()));
    EXPECT_TRUE(NCast<MObject>(object.get()));
    EXPECT_FALSE(NCast<MHEVCEncoderParams>(object.get()));

    NOpenH264Encoder* encoder = NCast<NOpenH264Encoder>(object.get());
    MHardwareCodecParams* hardware = NCast<MHardwareCodecParams>(object.get());
    MH264EncoderParams* h264 = NCast<MH264EncoderParams>(object.get());
    ASSERT_TRUE(encoder && hardware && h264);
    EXPECT_FALSE(hardware->canUseHardware());
    EXPECT_EQ(hardware->setHardwareRequired(true).m_code, -7);
    EXPECT_EQ(hardware->setHardwareRequired(false).m_code, 0);
    EXPECT_EQ(hardware->setHardwareEnabled(false).m_code, -7);
    EXPECT_EQ(hardware->setHardwareEnabled(true).m_code, -7);
    EXPECT_FALSE(hardware->isUsingHardware());
    int32_t width = 0, height = 0;
    h264->maxSize(width, height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_EQ(h264->maxMacroblocks(), 8192);
    int32_t profile = 5, level = 5;
    EXPECT_EQ(h264->getProfileLevel(&profile, &level).m_code, 0);
    EXPECT_EQ(profile, 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(h264->setProfileLevel(2, 40).m_code, -7);
    EXPECT_FALSE(h264->capabilityFlag());
    EXPECT_EQ(h264->capabilityValue(), 0);
    EXPECT_EQ(h264->framesInFlight(), 0);
    int64_t frames = 0;
    double seconds = 0;
    EXPECT_EQ(h264->setMaxKeyFrameInterval(0).m_code, -7);
    EXPECT_EQ(h264->getMaxKeyFrameInterval(&frames).m_code, -7);
    EXPECT_EQ(h264->setMaxKeyFrameIntervalDuration(1).m_code, -7);
    EXPECT_EQ(h264->getMaxKeyFrameIntervalDuration(&seconds).m_code, -7);
    EXPECT_EQ(h264->setAllowTemporalCompression(true).m_code, -7);
    EXPECT_EQ(h264->setAllowFrameReordering(false).m_code, -7);
    EXPECT_EQ(encoder->flush().m_code, -7);
    NSmartPtr<NString> name;
    encoder->copyName(name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdString(), "h264 sw");
    EXPECT_EQ(NCast<MEncoderQualityControl>(object.get())->getQuality(), 0.5);

    NSmartPtr<NArray> types;
    encoder->copyOutputTypes(types);
    ASSERT_TRUE(types);
    ASSERT_EQ(types->count(), 2u);
    EXPECT_EQ(static_cast<NMediaType*>(types->objectAtIndexNoRetain(0))->subType(), kNMediaTypeH264);
    EXPECT_EQ(static_cast<NMediaType*>(types->objectAtIndexNoRetain(1))->subType(), kNMediaTypeAVCC);
    EXPECT_EQ(static_cast<NMediaType*>(types->objectAtIndexNoRetain(1))->majorType(), NMediaMajorTypeVideo);
    EXPECT_EQ(encoder->setOutputType(videoType(kNMediaTypeYV12, 0, 0)).m_code, -1);
    EXPECT_EQ(encoder->setOutputType(nullptr).m_code, -1);
    NSmartPtr<NMediaType> output;
    encoder->copyOutputType(output);
    EXPECT_FALSE(output);
    // Without an input type nothing can be encoded or configured.
    EXPECT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(32, 16, 0), 0), 0).m_code, -1);
    EXPECT_EQ(encoder->setQuality(0.7).m_code, -1);
    EXPECT_EQ(encoder->setBitrate(1000).m_code, -1);
    EXPECT_EQ(encoder->getBitrate(), 0);

    NLogCapture gone;
    object = nullptr;
    EXPECT_TRUE(gone.contains("dtor")) << gone.text();
}

// The chain the video channel walks: NVS, VideoToolbox, openh264, whatever
// order the files' initialisers ran in.
TEST_F(NOpenH264EncoderTest, VideoEncoderChainOrder)
{
    NSmartPtr<NClassFactory> fresh = NMakeObject<NClassFactory>();
    for (uint64_t i = 0; i < kNVideoEncoderChainCount; ++i)
        fresh->registerClass(kNVideoEncoderRegistrationOrder[i], "NVideoEncoder", &NOpenH264EncoderCreate, 1);
    std::vector<std::string> chain;
    for (const NClassFactory::Entry* e = fresh->chainForName(NNameMatch::ByContent, "NVideoEncoder"); e; e = e->next)
        chain.push_back(e->className);
    std::vector<std::string> expected(kNVideoEncoderChain, kNVideoEncoderChain + kNVideoEncoderChainCount);
    EXPECT_EQ(chain, expected);
    EXPECT_EQ(expected, (std::vector<std::string> { "QVPNVSEncoder", "NVTH264Encoder", "NOpenH264Encoder" }));

    // The process's factory: the built implementations, in that order, and
    // the software encoder last.
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    std::vector<std::string> registered;
    for (const NClassFactory::Entry* e = factory->chainForName(NNameMatch::ByContent, "NVideoEncoder"); e; e = e->next)
        registered.push_back(e->className);
    std::vector<std::string> built;
    for (const std::string& name : expected)
        if (std::find(registered.begin(), registered.end(), name) != registered.end())
            built.push_back(name);
    EXPECT_EQ(registered, built);
    ASSERT_FALSE(registered.empty());
    EXPECT_EQ(registered.back(), "NOpenH264Encoder");
}

TEST_F(NOpenH264EncoderTest, AccessUnitsDecodeWithTheAvcCRecord)
{
    H264TestDecoder decoder;
    ASSERT_TRUE(decoder.ready());
    for (int32_t subType : { kNMediaType420v, kNMediaTypeYV12 }) {
        SCOPED_TRACE(subType);
        NSmartPtr<NOpenH264Encoder> encoder = encoderFor(subType, 64, 48);
        ASSERT_EQ(encoder->setQuality(1.0).m_code, 0);
        H264TestDecoder oracle;
        std::vector<H264TestPicture> inputs;
        for (int32_t i = 0; i < 4; ++i) {
            inputs.push_back(H264TestPicture::make(64, 48, i));
            NSmartPtr<NMediaSample> sample = subType == kNMediaTypeYV12 ? planarSample(inputs.back(), 1.25 + i)
                                                                         : biPlanarSample(inputs.back(), 1.25 + i);
            EncodedFrame frame;
            ASSERT_TRUE(encode(encoder, sample, 0, frame)) << i;
            EXPECT_DOUBLE_EQ(frame.time, 1.25 + i);
            // Only the first frame is an IDR frame, and the library repeats
            // the parameter sets in it.
            EXPECT_EQ(h264HasNALType(frame.units, 5), i == 0);
            EXPECT_EQ(h264HasNALType(frame.units, 7), i == 0);
            std::vector<uint8_t> annexB = h264AnnexBFromUnits(frame.units);
            if (i == 0) {
                std::vector<uint8_t> sets = parameterSets(encoder);
                ASSERT_GE(sets.size(), 12u);
                EXPECT_EQ(sets[4] & 0x1F, 7);
                annexB.insert(annexB.begin(), sets.begin(), sets.end());
            }
            ASSERT_TRUE(oracle.decode(annexB));
        }
        ASSERT_TRUE(oracle.finish());
        ASSERT_EQ(oracle.pictures.size(), inputs.size());
        NSmartPtr<NMediaType> type;
        encoder->copyOutputType(type);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->subType(), kNMediaTypeAVCC);
        EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 64);
        EXPECT_EQ(type->intForKey(kNMediaTypeHeight), 48);
        EXPECT_FALSE(type->hasKey(kNMediaTypeExtraDataAnnexB));
        for (size_t i = 0; i < inputs.size(); ++i) {
            // QP 0: close to lossless.
            EXPECT_GT(h264PSNR(oracle.pictures[i].y, inputs[i].y), 45) << i;
            EXPECT_GT(h264PSNR(oracle.pictures[i].u, inputs[i].u), 45) << i;
            EXPECT_GT(h264PSNR(oracle.pictures[i].v, inputs[i].v), 45) << i;
        }
    }
}

TEST_F(NOpenH264EncoderTest, AnnexBModeKeepsLengthPrefixedFrames)
{
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaTypeNV12, 48, 32);
    ASSERT_EQ(encoder->setOutputType(videoType(kNMediaTypeH264, 0, 0)).m_code, 0);
    EncodedFrame frame;
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(48, 32, 0), 0.5, kNMediaTypeNV12), 0, frame));
    NSmartPtr<NMediaType> type;
    encoder->copyOutputType(type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subType(), kNMediaTypeH264);
    EXPECT_FALSE(type->hasKey(kNMediaTypeExtraDataAVCC));
    std::vector<uint8_t> sets = parameterSets(encoder);
    // SPS then PPS, each behind a 4-byte start code.
    ASSERT_GE(sets.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(sets.begin(), sets.begin() + 4), (std::vector<uint8_t> { 0, 0, 0, 1 }));
    EXPECT_EQ(sets[4] & 0x1F, 7);
    int64_t second = NMediaTypeConverter::findStartCode(sets.data() + 4, sets.size() - 4);
    ASSERT_LT(second, int64_t(sets.size()));
    EXPECT_EQ(sets[size_t(second) + 8] & 0x1F, 8);
    EXPECT_TRUE(h264HasNALType(frame.units, 5));
    std::vector<std::vector<uint8_t>> first = frame.units;

    // The output type stays with the first frame's.
    ASSERT_EQ(encoder->setOutputType(videoType(kNMediaTypeAVCC, 0, 0)).m_code, 0);
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(48, 32, 1), 0.6, kNMediaTypeNV12), 0, frame));
    NSmartPtr<NMediaType> after;
    encoder->copyOutputType(after);
    EXPECT_EQ(after.get(), type.get());

    // The parameter sets decode the stream.
    H264TestDecoder oracle;
    std::vector<uint8_t> annexB = sets;
    std::vector<uint8_t> units = h264AnnexBFromUnits(first);
    annexB.insert(annexB.end(), units.begin(), units.end());
    ASSERT_TRUE(oracle.decode(annexB));
    ASSERT_TRUE(oracle.decode(h264AnnexBFromUnits(frame.units)));
    ASSERT_TRUE(oracle.finish());
    EXPECT_EQ(oracle.pictures.size(), 2u);
}

TEST_F(NOpenH264EncoderTest, ForcedIDRFramesAndOneOutputPerInput)
{
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420f, 64, 32);
    std::vector<bool> idr;
    for (int32_t i = 0; i < 7; ++i) {
        EncodedFrame frame;
        ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(64, 32, i), i / 60.0, kNMediaType420f),
            i == 3 || i == 5 ? kNMediaDestKeyFrame : 0, frame));
        idr.push_back(h264HasNALType(frame.units, 5));
        // No frame of the picture is a non-IDR slice in an IDR access unit.
        EXPECT_NE(h264HasNALType(frame.units, 1), idr.back()) << i;
    }
    EXPECT_EQ(idr, (std::vector<bool> { true, false, false, true, false, true, false }));

    // Two frames without a pull: the newer one is handed out, once.
    ASSERT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(64, 32, 8), 2.0, kNMediaType420f), 0).m_code, 0);
    ASSERT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(64, 32, 9), 3.0, kNMediaType420f), 0).m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 3.0);
    encoder->pullSample(out);
    EXPECT_FALSE(out);
}

TEST_F(NOpenH264EncoderTest, QualitySetsTheLayerQuantiser)
{
    struct Case {
        double quality;
        int32_t qp;
    } cases[] = { { 0.0, 51 }, { 0.5, 25 }, { 0.75, 12 }, { 1.0, 0 }, { 0.1, 45 } };
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420v, 128, 64);
    std::vector<size_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        ASSERT_EQ(encoder->setQuality(c.quality).m_code, 0);
        EXPECT_EQ(encoder->getQuality(), c.quality);
        EXPECT_EQ(encoder->parametersForTesting()->sSpatialLayers[0].iDLayerQp, c.qp);
        EXPECT_EQ(encoder->parametersForTesting()->iRCMode, RC_OFF_MODE);
        EncodedFrame frame;
        ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(128, 64, 0), 0), kNMediaDestKeyFrame, frame));
        size_t size = 0;
        for (const auto& unit : frame.units)
            size += unit.size();
        sizes.push_back(size);
    }
    // The same IDR picture costs more the finer the quantiser.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
    EXPECT_LT(sizes[2], sizes[3]);
    EXPECT_LT(sizes[4], sizes[1]);
    EXPECT_GT(sizes[4], sizes[0]);

    // Rate control by bitrate, in bytes per second.
    ASSERT_EQ(encoder->setBitrate(250000).m_code, 0);
    EXPECT_EQ(encoder->getBitrate(), 250000);
    EncodedFrame frame;
    EXPECT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(128, 64, 1), 0.1), 0, frame));
}

TEST_F(NOpenH264EncoderTest, OddSizesKeepTheLastChromaColumnAndRow)
{
    for (int32_t subType : { kNMediaTypeNV12, kNMediaTypeYV12 }) {
        SCOPED_TRACE(subType);
        NSmartPtr<NOpenH264Encoder> encoder = encoderFor(subType, 33, 17);
        ASSERT_EQ(encoder->setQuality(1.0).m_code, 0);
        H264TestPicture input = H264TestPicture::make(33, 17, 0);
        EncodedFrame frame;
        ASSERT_TRUE(encode(encoder, subType == kNMediaTypeYV12 ? planarSample(input, 0) : biPlanarSample(input, 0, subType), 0, frame));
        std::vector<uint8_t> annexB = parameterSets(encoder);
        std::vector<uint8_t> units = h264AnnexBFromUnits(frame.units);
        annexB.insert(annexB.end(), units.begin(), units.end());
        H264TestDecoder oracle;
        ASSERT_TRUE(oracle.decode(annexB));
        ASSERT_TRUE(oracle.finish());
        ASSERT_EQ(oracle.pictures.size(), 1u);
        const H264TestPicture& out = oracle.pictures[0];
        // The library codes the even part of an odd picture; what it codes
        // must be the picture's own rows and columns, chroma included.
        ASSERT_EQ(out.width, 32);
        ASSERT_EQ(out.height, 16);
        H264TestPicture crop = H264TestPicture::make(32, 16, 0);
        for (int32_t r = 0; r < 16; ++r)
            std::memcpy(&crop.y[size_t(r * 32)], &input.y[size_t(r * 33)], 32);
        for (int32_t r = 0; r < 8; ++r) {
            std::memcpy(&crop.u[size_t(r * 16)], &input.u[size_t(r * 17)], 16);
            std::memcpy(&crop.v[size_t(r * 16)], &input.v[size_t(r * 17)], 16);
        }
        EXPECT_GT(h264PSNR(out.y, crop.y), 45);
        EXPECT_GT(h264PSNR(out.u, crop.u), 40);
        EXPECT_GT(h264PSNR(out.v, crop.v), 40);
    }
}

TEST_F(NOpenH264EncoderTest, CapturedSurfaceIsReadInPlace)
{
    NSmartPtr<vmac::Surface> surface;
    vmac::Surface::create(64, 32, vmac::kPixelFormat420VideoRange, surface);
    ASSERT_TRUE(surface);
    H264TestPicture input = H264TestPicture::make(64, 32, 2);
    ASSERT_EQ(surface->lock(0).m_code, 0);
    uint8_t* base = surface->baseAddress();
    int64_t yPitch = surface->bytesPerRowOfPlane(0);
    int64_t uvPitch = surface->bytesPerRowOfPlane(1);
    uint8_t* yPlane = surface->baseAddressOfPlane(0);
    uint8_t* uvPlane = surface->baseAddressOfPlane(1);
    for (int32_t r = 0; r < 32; ++r)
        std::memcpy(yPlane + r * yPitch, &input.y[size_t(r * 64)], 64);
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t c = 0; c < 32; ++c) {
            uvPlane[r * uvPitch + 2 * c] = input.u[size_t(r * 32 + c)];
            uvPlane[r * uvPitch + 2 * c + 1] = input.v[size_t(r * 32 + c)];
        }
    ASSERT_EQ(surface->unlock(0).m_code, 0);

    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaType420v, type);
    type->setIntForKey(kNMediaTypeWidth, 64);
    type->setIntForKey(kNMediaTypeHeight, 32);
    type->setIntForKey(kNMediaTypeYOffset, int32_t(yPlane - base));
    type->setIntForKey(kNMediaTypeYPitch, int32_t(yPitch));
    type->setIntForKey(kNMediaTypeUVOffset, int32_t(uvPlane - base));
    type->setIntForKey(kNMediaTypeUVPitch, int32_t(uvPitch));
    NSmartPtr<NMediaSampleBufferIOSurface> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface);
    NSmartPtr<NMediaSample> sample;
    NMediaSample::create(type, buffer, 0, nullptr, 0.25, sample);
    EXPECT_EQ(buffer->length(), 0u) << "not locked before the encoder reads it";

    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420v, 64, 32);
    ASSERT_EQ(encoder->setQuality(1.0).m_code, 0);
    EncodedFrame frame;
    ASSERT_TRUE(encode(encoder, sample, 0, frame));
    EXPECT_EQ(surface->lockCount(), 1);
    std::vector<uint8_t> annexB = parameterSets(encoder);
    std::vector<uint8_t> units = h264AnnexBFromUnits(frame.units);
    annexB.insert(annexB.end(), units.begin(), units.end());
    H264TestDecoder oracle;
    ASSERT_TRUE(oracle.decode(annexB));
    ASSERT_TRUE(oracle.finish());
    ASSERT_EQ(oracle.pictures.size(), 1u);
    EXPECT_GT(h264PSNR(oracle.pictures[0].y, input.y), 45);
    EXPECT_GT(h264PSNR(oracle.pictures[0].u, input.u), 45);
}

TEST_F(NOpenH264EncoderTest, RefusedFramesKeepThePendingSample)
{
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420v, 32, 16);
    ASSERT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(32, 16, 0), 1.0), 0).m_code, 0);

    {
        NLogCapture log;
        // A frame of another size.
        EXPECT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(48, 16, 0), 2.0), 0).m_code, -1);
        EXPECT_TRUE(log.contains("does not match")) << log.text();
    }
    // Bytes that do not hold the planes the type names.
    NSmartPtr<NMediaSample> good = biPlanarSample(H264TestPicture::make(32, 16, 1), 3.0);
    NMediaSampleBuffer* buffer = good->bufferNoRetain();
    NSmartPtr<NMediaSample> cut;
    NMediaSample::createWithBytes(good->typeNoRetain(), buffer->bytes(), buffer->length() - 9, 0, nullptr, 3.0, cut);
    NLogCapture log;
    EXPECT_EQ(encoder->putSample(cut, 0).m_code, -1);
    EXPECT_TRUE(log.contains("does not hold its planes")) << log.text();
    // A pitch smaller than a row.
    NSmartPtr<NObject> copy;
    good->typeNoRetain()->mutableCopy(copy);
    NMutableMediaType* narrow = static_cast<NMutableMediaType*>(copy.get());
    narrow->setIntForKey(kNMediaTypeYPitch, 16);
    NSmartPtr<NMediaSample> narrowSample;
    NMediaSample::createWithBytes(narrow, buffer->bytes(), buffer->length(), 0, nullptr, 3.0, narrowSample);
    EXPECT_EQ(encoder->putSample(narrowSample, 0).m_code, -1);
    EXPECT_EQ(encoder->putSample(nullptr, 0).m_code, -1);
    {
        // The library refusing a frame: the call that handed it says so.
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        faults->failNext("openh264.encodeFrame", -3, 1);
        NLogCapture refused;
        EXPECT_EQ(encoder->putSample(good, 0).m_code, -1);
        EXPECT_TRUE(refused.contains("encodeframe fail -3")) << refused.text();
        EXPECT_EQ(faults->failures("openh264.encodeFrame"), 1u);
    }
    EXPECT_EQ(encoder->framesInFlight(), 0);

    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 1.0);

    // The next frame is encoded again, its output ready when the call
    // returns.
    ASSERT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(32, 16, 2), 4.0), 0).m_code, 0);
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 4.0);
}

TEST_F(NOpenH264EncoderTest, SkippedFrameGivesNoSample)
{
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420v, 32, 16);
    encoder->skipFrameForTesting(1);
    EncodedFrame frame;
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(32, 16, 0), 1.0), 0, frame));
    EXPECT_EQ(encoder->putSample(biPlanarSample(H264TestPicture::make(32, 16, 1), 2.0), 0).m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_FALSE(out) << "no empty access unit";
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(32, 16, 2), 3.0), 0, frame));
    EXPECT_DOUBLE_EQ(frame.time, 3.0);
}

TEST_F(NOpenH264EncoderTest, SecondInputTypeStartsOver)
{
    NSmartPtr<NOpenH264Encoder> encoder = encoderFor(kNMediaType420v, 32, 16);
    EncodedFrame frame;
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(32, 16, 0), 1.0), 0, frame));
    std::vector<uint8_t> firstSets = parameterSets(encoder);
    // The first library encoder goes (the sanitizer's leak check sees it).
    ASSERT_EQ(encoder->setInputType(videoType(kNMediaType420v, 64, 48)).m_code, 0);
    NSmartPtr<NMediaType> type;
    encoder->copyOutputType(type);
    EXPECT_FALSE(type);
    ASSERT_TRUE(encode(encoder, biPlanarSample(H264TestPicture::make(64, 48, 0), 2.0), 0, frame));
    EXPECT_TRUE(h264HasNALType(frame.units, 5));
    encoder->copyOutputType(type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 64);
    EXPECT_NE(parameterSets(encoder), firstSets);
    // A refused type keeps nothing usable of the old size either way.
    EXPECT_EQ(encoder->setInputType(videoType(kNMediaType2VUY, 64, 48)).m_code, -1);
}

TEST_F(NOpenH264EncoderTest, LengthPrefixesReplaceStartCodes)
{
    std::vector<uint8_t> bytes;
    auto addNAL = [&bytes](size_t total, uint8_t fill) {
        bytes.insert(bytes.end(), { 0, 0, 0, 1 });
        bytes.insert(bytes.end(), total - 4, fill);
    };
    addNAL(1004, 0x41);
    addNAL(9, 0x68);
    addNAL(20, 0x65);
    int lengths0[] = { 1004, 9 };
    int lengths1[] = { 20 };
    SFrameBSInfo info {};
    info.iLayerNum = 2;
    info.sLayerInfo[0].iNalCount = 2;
    info.sLayerInfo[0].pNalLengthInByte = lengths0;
    info.sLayerInfo[0].pBsBuf = bytes.data();
    info.sLayerInfo[1].iNalCount = 1;
    info.sLayerInfo[1].pNalLengthInByte = lengths1;
    info.sLayerInfo[1].pBsBuf = bytes.data() + 1013;
    NGrowableArray<uint8_t> out = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    NOpenH264Encoder::appendLengthPrefixed(info, out);
    ASSERT_EQ(out.count, 4u + 1000u + 4u + 5u + 4u + 16u);
    EXPECT_EQ(std::vector<uint8_t>(out.items, out.items + 5), (std::vector<uint8_t> { 0x00, 0x00, 0x03, 0xE8, 0x41 }));
    EXPECT_EQ(out.items[1003], 0x41);
    EXPECT_EQ(std::vector<uint8_t>(out.items + 1004, out.items + 1009), (std::vector<uint8_t> { 0, 0, 0, 5, 0x68 }));
    EXPECT_EQ(std::vector<uint8_t>(out.items + 1013, out.items + 1018), (std::vector<uint8_t> { 0, 0, 0, 16, 0x65 }));
    out.freeStorage();
}

// libopenh264 opened with the first encoder: every call looked up or a
// refusal that says what is missing, and a process that maps none of it
// until an encoder takes its first input type (in a child of its own:
// gtest's threadsafe death tests start the program afresh).
TEST(LibOpenH264, LoadsEveryCallOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t code;
        const char* why;
    };
    const Case cases[] = {
        { "the installed library", LibOpenH264::kFile, kNResultOK, "" },
        { "no library", "libopenh264-missing-for-test.so.7", kNResultNotFound, "libopenh264-missing-for-test.so.7" },
        { "a library without the calls", "libz.so.1", kNResultNotFound, "libz.so.1 has no WelsCreateSVCEncoder" },
        { "no file named", nullptr, kNResultNotFound, "no library named" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibOpenH264 calls;
        std::string why;
        EXPECT_EQ(LibOpenH264::load(c.file, calls, why).m_code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        std::vector<bool> present;
#define LIBOPENH264_TEST_PRESENT(name) present.push_back(calls.name != nullptr);
        N_LIBOPENH264_FUNCTIONS(LIBOPENH264_TEST_PRESENT)
#undef LIBOPENH264_TEST_PRESENT
        for (size_t i = 0; i < present.size(); ++i)
            EXPECT_EQ(present[i], c.code == kNResultOK) << "call " << i;
    }
    EXPECT_STREQ(LibOpenH264::kPackage, "libopenh264-7");
}

// Without libopenh264 each encoder refuses the input types it takes with
// the library, makes no parameter sets and takes no picture; the log says
// once which file is missing and what to install.
TEST_F(NOpenH264EncoderTest, WithoutTheLibraryEveryEncoderIsRefused)
{
    NExpectWithoutLibrary<LibOpenH264>([] {
        std::string failures;
        NLogCapture capture;
        for (int32_t subType : { kNMediaTypeYV12, kNMediaType420v, kNMediaTypeNV12 }) {
            const std::string name = std::to_string(subType);
            NSmartPtr<NOpenH264Encoder> encoder = NMakeObject<NOpenH264Encoder>();
            const int32_t code = encoder->setInputType(videoType(subType, 64, 48)).m_code;
            if (code != kNResultFail)
                failures += name + " gave " + std::to_string(code) + "; ";
            if (encoder->parametersForTesting())
                failures += name + " made parameter sets; ";
            const int32_t put = encoder->putSample(biPlanarSample(H264TestPicture::make(64, 48, 0), 0), 0).m_code;
            if (put != kNResultFail)
                failures += name + " took a picture: " + std::to_string(put) + "; ";
        }
        const std::string line = NLazyLibraryMissingLine("no H.264 encoder", LibOpenH264::kFile, LibOpenH264::kPackage);
        const size_t lines = NLazyLibraryCount(capture.text(), line);
        if (lines != 1)
            failures += std::to_string(lines) + " lines \"" + line + "\" in " + capture.text() + "; ";
        return failures;
    });
}

bool mapsLibOpenH264()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libopenh264.so") != std::string::npos;
}

void childLoadsAtTheFirstEncoder()
{
    if (mapsLibOpenH264()) {
        std::fprintf(stderr, "mapped before any encoder\n");
        std::exit(1);
    }
    NSmartPtr<NOpenH264Encoder> encoder = NMakeObject<NOpenH264Encoder>();
    if (mapsLibOpenH264()) {
        std::fprintf(stderr, "mapped by the encoder's construction\n");
        std::exit(2);
    }
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaType420v, type);
    type->setIntForKey(kNMediaTypeWidth, 64);
    type->setIntForKey(kNMediaTypeHeight, 48);
    if (encoder->setInputType(type.get()).failed()) {
        std::fprintf(stderr, "the encoder refused its input type\n");
        std::exit(3);
    }
    std::exit(mapsLibOpenH264() ? 0 : 4);
}

TEST(LibOpenH264, NothingIsMappedBeforeTheFirstEncoder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(childLoadsAtTheFirstEncoder(), ::testing::ExitedWithCode(0), "");
}

} // namespace
