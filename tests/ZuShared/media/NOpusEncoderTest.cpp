#include "ZuShared/media/NOpusEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusDecoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NMediaType> opusPCM(int32_t channels, int32_t rate, int32_t depth = 16)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(channels, rate, depth, type);
    return type;
}

NSmartPtr<NMediaType> opusType(int32_t channels, int32_t rate)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createAudio(kNMediaTypeOpus, type);
    type->setIntForKey(kNMediaTypeChannels, channels);
    type->setIntForKey(kNMediaTypeSampleRate, rate);
    return NSmartPtr<NMediaType>(type.get());
}

// `bytes` bytes of a 440 Hz tone (interleaved, both channels alike),
// continuing at frame `first`.
NSmartPtr<NMediaSample> opusTone(int32_t channels, int32_t rate, size_t bytes, size_t first, double time = -1.0)
{
    std::vector<int16_t> pcm(bytes / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        size_t frame = first + i / size_t(channels);
        pcm[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * double(frame) / rate)));
    }
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(opusPCM(channels, rate), pcm.data(), bytes, time >= 0 ? uint64_t(kNMediaSampleFlagTimeStamp) : 0,
        nullptr, time, sample);
    return sample;
}

std::vector<NSmartPtr<NMediaSample>> pullAll(NMediaTransform* transform)
{
    std::vector<NSmartPtr<NMediaSample>> out;
    for (;;) {
        NSmartPtr<NMediaSample> sample;
        transform->pullSample(sample);
        if (!sample)
            return out;
        out.push_back(sample);
    }
}

} // namespace

TEST(NOpusEncoder, AcceptsOnlyOpusRatesAndLayouts)
{
    struct Case {
        NSmartPtr<NMediaType> type;
        int32_t expected;
    };
    NSmartPtr<NMediaType> bare;
    NMediaType::createAudio(kNMediaTypePCM, bare);
    const Case cases[] = {
        { opusPCM(2, 48000), 0 },
        { opusPCM(1, 8000), 0 },
        { opusPCM(2, 12000), 0 },
        { opusPCM(1, 16000), 0 },
        { opusPCM(2, 24000), 0 },
        { opusPCM(2, 44100), -1 },
        { opusPCM(3, 48000), -1 },
        { opusPCM(0, 48000), -1 },
        { opusPCM(2, 48000, 32), -1 },
        { opusType(2, 48000), -1 },
        { bare, -1 },
        { nullptr, -1 },
    };
    for (const Case& c : cases) {
        NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
        EXPECT_EQ(encoder->setInputType(c.type).m_code, c.expected);
        NSmartPtr<NMediaType> output;
        encoder->copyOutputType(output);
        EXPECT_EQ(bool(output), c.expected == 0);
    }
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    EXPECT_EQ(decoder->setInputType(opusType(2, 44100)).m_code, -1);
    EXPECT_EQ(decoder->setInputType(opusType(3, 48000)).m_code, -1);
    EXPECT_EQ(decoder->setInputType(opusPCM(2, 48000)).m_code, -1);
    EXPECT_EQ(decoder->setInputType(opusType(1, 24000)).m_code, 0);
}

TEST(NOpusEncoder, CutsWhole20msFramesAndKeepsTheRest)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(opusPCM(2, 48000)).m_code, 0);
    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 1000, 0), 0).m_code, 0);
    EXPECT_EQ(encoder->pendingBytes(), 1000u);
    EXPECT_TRUE(pullAll(encoder).empty());
    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 3000, 250), 0).m_code, 0);
    EXPECT_EQ(encoder->pendingBytes(), 160u);
    std::vector<NSmartPtr<NMediaSample>> packets = pullAll(encoder);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_GT(packets[0]->length(), 0u);
    // Without a time stamp in, none out.
    EXPECT_EQ(packets[0]->flags() & kNMediaSampleFlagTimeStamp, 0u);
    EXPECT_LT(packets[0]->timeStamp(), 0);
    NSmartPtr<NMediaType> type;
    packets[0]->type(type);
    EXPECT_EQ(type->subType(), kNMediaTypeOpus);
    EXPECT_EQ(type->intForKey(kNMediaTypeChannels), 2);
    EXPECT_EQ(type->intForKey(kNMediaTypeSampleRate), 48000);
}

// What the next 20 ms frame lacks, so a caller can wait for that much input
// before handing it over: 0 while the encoder cannot tell.
TEST(NOpusEncoder, InputBytesUntilOutputIsWhatTheNextFrameLacks)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    EXPECT_EQ(encoder->inputBytesUntilOutput(), 0u);
    ASSERT_EQ(encoder->setInputType(opusPCM(2, 48000)).m_code, 0);
    EXPECT_EQ(encoder->inputBytesUntilOutput(), 3840u);
    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 1000, 0), 0).m_code, 0);
    EXPECT_EQ(encoder->inputBytesUntilOutput(), 2840u);
    // Exactly what it lacked: one packet, nothing left over.
    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 2840, 250), 0).m_code, 0);
    EXPECT_EQ(pullAll(encoder).size(), 1u);
    EXPECT_EQ(encoder->inputBytesUntilOutput(), 3840u);
    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 4000, 960), 0).m_code, 0);
    EXPECT_EQ(encoder->inputBytesUntilOutput(), 3840u - 160u);

    NSmartPtr<NOpusEncoder> mono = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(mono->setInputType(opusPCM(1, 16000)).m_code, 0);
    EXPECT_EQ(mono->inputBytesUntilOutput(), 640u);
}

TEST(NOpusEncoder, StampsPacketsFromTheInputTime)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(opusPCM(1, 16000)).m_code, 0);
    // 16 kHz mono: 640 bytes a frame. 100 bytes wait before the stamped call.
    ASSERT_EQ(encoder->putSample(opusTone(1, 16000, 100, 0, 5.0), 0).m_code, 0);
    ASSERT_EQ(encoder->putSample(opusTone(1, 16000, 3 * 640, 50, 7.0), 0).m_code, 0);
    std::vector<NSmartPtr<NMediaSample>> packets = pullAll(encoder);
    ASSERT_EQ(packets.size(), 3u);
    double first = 7.0 - 100.0 / (16000 * 2);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]->flags() & kNMediaSampleFlagTimeStamp, kNMediaSampleFlagTimeStamp);
        EXPECT_NEAR(packets[i]->timeStamp(), first + 0.02 * double(i), 1e-12);
    }
    EXPECT_EQ(encoder->pendingBytes(), 100u);
}

TEST(NOpusEncoder, RefusedFrameIsDroppedAndLaterFramesEncode)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(opusPCM(2, 48000)).m_code, 0);
    encoder->failFrameForTesting(1, -3);
    NLogCapture log;
    // Three frames and a bit: the first is cut, the second refused.
    EXPECT_EQ(encoder->putSample(opusTone(2, 48000, 3 * 3840 + 40, 0), 0).m_code, -1);
    EXPECT_TRUE(log.contains("opus enc fail -3"));
    EXPECT_EQ(pullAll(encoder).size(), 1u);
    // The refused frame is gone; the third frame and the rest wait.
    EXPECT_EQ(encoder->pendingBytes(), 3840u + 40);
    EXPECT_EQ(encoder->putSample(opusTone(2, 48000, 3800, 0), 0).m_code, 0);
    EXPECT_EQ(pullAll(encoder).size(), 2u);
    EXPECT_EQ(encoder->pendingBytes(), 0u);
}

TEST(NOpusEncoder, OutputTypesAndParameters)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    NSmartPtr<NArray> types;
    encoder->copyOutputTypes(types);
    ASSERT_EQ(types->count(), 1u);
    NMediaType* bare = static_cast<NMediaType*>(types->objectAtIndexNoRetain(0));
    EXPECT_EQ(bare->subType(), kNMediaTypeOpus);
    EXPECT_EQ(bare->attributes()->count(), 0u);
    EXPECT_EQ(encoder->setOutputType(opusType(2, 48000)).m_code, 0);
    EXPECT_EQ(encoder->setOutputType(opusPCM(2, 48000)).m_code, -1);
    EXPECT_EQ(encoder->flush().m_code, -7);
    NSmartPtr<NString> name;
    encoder->copyName(name);
    EXPECT_FALSE(name);
    EXPECT_EQ(encoder->setComplexity(5).m_code, -1);
    EXPECT_EQ(encoder->setBitrate(64000).m_code, -1);
    NSmartPtr<NMediaSample> packet;
    encoder->pullSample(packet);
    EXPECT_FALSE(packet);
    EXPECT_EQ(encoder->putSample(opusTone(2, 48000, 3840, 0), 0).m_code, -1);

    encoder->setApplication(2048);
    ASSERT_EQ(encoder->setInputType(opusPCM(2, 48000)).m_code, 0);
    encoder->copyOutputTypes(types);
    EXPECT_EQ(static_cast<NMediaType*>(types->objectAtIndexNoRetain(0))->intForKey(kNMediaTypeSampleRate), 48000);
    EXPECT_EQ(encoder->setComplexity(5).m_code, 0);
    EXPECT_EQ(encoder->setComplexity(11).m_code, -1);
    EXPECT_EQ(encoder->setBitrate(64000).m_code, 0);
    EXPECT_EQ(encoder->setBitrate(-5).m_code, -1);
}

TEST(NOpusEncoder, RoundTripThroughTheDecoder)
{
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(opusPCM(2, 48000)).m_code, 0);
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    NSmartPtr<NMediaType> output;
    encoder->copyOutputType(output);
    ASSERT_EQ(decoder->setInputType(output).m_code, 0);
    NSmartPtr<NString> name;
    decoder->copyName(name);
    EXPECT_EQ(name->stdString(), "opus");
    EXPECT_EQ(decoder->setOutputType(opusPCM(2, 48000)).m_code, -7);

    ASSERT_EQ(encoder->putSample(opusTone(2, 48000, 25 * 3840, 0, 1.0), 0).m_code, 0);
    std::vector<NSmartPtr<NMediaSample>> packets = pullAll(encoder);
    ASSERT_EQ(packets.size(), 25u);
    std::vector<int16_t> decoded;
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(decoder->putSample(packets[i], 0).m_code, 0);
        NSmartPtr<NMediaSample> pcm;
        decoder->pullSample(pcm);
        ASSERT_TRUE(pcm);
        EXPECT_EQ(pcm->length(), 3840u);
        EXPECT_NEAR(pcm->timeStamp(), 1.0 + 0.02 * double(i), 1e-12);
        const int16_t* samples = reinterpret_cast<const int16_t*>(pcm->bufferNoRetain()->bytes());
        decoded.insert(decoded.end(), samples, samples + 1920);
        NSmartPtr<NMediaSample> none;
        decoder->pullSample(none);
        EXPECT_FALSE(none);
    }
    // The decoded tone (after the codec's delay) keeps its level.
    double power = 0;
    for (size_t i = 2 * 4800; i < decoded.size(); i += 2)
        power += double(decoded[i]) * decoded[i];
    power /= double(decoded.size() / 2 - 4800);
    EXPECT_NEAR(std::sqrt(power), 8000 / std::sqrt(2.0), 800);
}

TEST(NOpusDecoder, RefusesGarbageAndKeepsThePendingBlock)
{
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    NSmartPtr<NMediaSample> none;
    EXPECT_EQ(decoder->putSample(opusTone(1, 48000, 10, 0), 0).m_code, -1);
    ASSERT_EQ(decoder->setInputType(opusType(1, 48000)).m_code, 0);
    NSmartPtr<NArray> types;
    decoder->copyOutputTypes(types);
    NMediaType* pcm = static_cast<NMediaType*>(types->objectAtIndexNoRetain(0));
    EXPECT_TRUE(pcm->isEqual(opusPCM(1, 48000)));

    // A valid packet without a time stamp: silence in a one-byte CELT packet.
    const uint8_t silence[] = { 0xF8 };
    NSmartPtr<NMediaSample> packet;
    NMediaSample::createWithBytes(opusType(1, 48000), silence, 1, 0, nullptr, -1.0, packet);
    ASSERT_EQ(decoder->putSample(packet, 0).m_code, 0);

    NLogCapture log;
    const uint8_t invalid[] = { 0xFF, 0xFF };
    NSmartPtr<NMediaSample> bad;
    NMediaSample::createWithBytes(opusType(1, 48000), invalid, 2, 0, nullptr, -1.0, bad);
    EXPECT_EQ(decoder->putSample(bad, 0).m_code, -1);
    NSmartPtr<NMediaSample> empty;
    NMediaSample::createWithBytes(opusType(1, 48000), nullptr, 0, 0, nullptr, -1.0, empty);
    EXPECT_EQ(decoder->putSample(empty, 0).m_code, -1);
    EXPECT_TRUE(log.contains("opus decode failed"));

    NSmartPtr<NMediaSample> kept;
    decoder->pullSample(kept);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->length(), 960u * 2);
    EXPECT_EQ(kept->flags() & kNMediaSampleFlagTimeStamp, 0u);
}

TEST(NOpusEncoder, RegisteredAfterTheAACEncoder)
{
    NSmartPtr<NAudioEncoder> first;
    NSmartPtr<NAudioEncoder> second;
    NClassFactory::newInstanceOf(first, 0);
    NClassFactory::newInstanceOf(second, 1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_STREQ(first->className(), "NAudioUnitEncoder");
    EXPECT_STREQ(second->className(), "NOpusEncoder");
    NSmartPtr<NAudioDecoder> decoder;
    NClassFactory::newInstanceOf(decoder, 0);
    ASSERT_TRUE(decoder);
    EXPECT_STREQ(decoder->className(), "NOpusDecoder");
}
