#include "ZuShared/media/NAudioUnitEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/AudioCodecs.h"
#include "platform/codec/ScriptedAudioCodec.h"
#include "platform/machine/Faults.h"
#include "tests/support/NLogCapture.h"

namespace {

using Script = vmac::ScriptedAudioCodec::Script;

NSmartPtr<NMediaType> aacPCM(int32_t channels, int32_t rate, int32_t depth = 16)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(channels, rate, depth, type);
    return type;
}

NSmartPtr<NMediaSample> aacInput(const std::vector<uint8_t>& bytes, double time = -1.0, uint64_t flags = 0)
{
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(aacPCM(2, 48000), bytes.data(), bytes.size(),
        flags | (time >= 0 ? uint64_t(kNMediaSampleFlagTimeStamp) : 0), nullptr, time, sample);
    return sample;
}

std::vector<uint8_t> aacCounting(size_t n, uint8_t first)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> aacBytesOf(NMediaSample* sample)
{
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    return std::vector<uint8_t>(buffer->bytes(), buffer->bytes() + buffer->length());
}

// A machine without the built-in encoder, with scripted components.

} // namespace

class NAudioUnitEncoderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(R"({"codecs":{"audioEncoders":[]}})").m_code, 0); }
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    std::shared_ptr<Script> install(const char* name)
    {
        auto script = std::make_shared<Script>();
        NSmartPtr<vmac::AudioComponent> component;
        vmac::ScriptedAudioCodec::makeComponent(name, script, component);
        NSmartPtr<vmac::AudioCodecs> codecs;
        vmac::AudioCodecs::current(codecs);
        codecs->addComponentForTesting(component);
        return script;
    }
};

TEST_F(NAudioUnitEncoderTest, OutputTypesBeforeAndAfterConfiguration)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    NSmartPtr<NMediaType> opus;
    NMediaType::createAudio(kNMediaTypeOpus, opus);
    NSmartPtr<NMediaType> aac;
    NMediaType::createAudio(kNMediaTypeMP4A, aac);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(encoder->setOutputType(opus).m_code, -1);
        EXPECT_EQ(encoder->setOutputType(aac).m_code, 0);
        NSmartPtr<NArray> types;
        encoder->copyOutputTypes(types);
        ASSERT_EQ(types->count(), 1u);
        NMediaType* type = static_cast<NMediaType*>(types->objectAtIndexNoRetain(0));
        EXPECT_EQ(type->subType(), kNMediaTypeMP4A);
        EXPECT_EQ(type->attributes()->count(), 0u);
        ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    }
    NSmartPtr<NMediaType> output;
    encoder->copyOutputType(output);
    EXPECT_EQ(output->subType(), kNMediaTypeMP4A);
    EXPECT_EQ(output->intForKey(kNMediaTypeChannels), 2);
    EXPECT_EQ(output->intForKey(kNMediaTypeSampleRate), 48000);
    EXPECT_EQ(encoder->flush().m_code, -7);
}

TEST_F(NAudioUnitEncoderTest, GivesTheCodecSixteenBitDescriptions)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(6, 44100)).m_code, 0);
    const vmac::AudioStreamDescription& in = script->input;
    EXPECT_EQ(in.sampleRate, 44100.0);
    EXPECT_EQ(in.formatID, vmac::FourCC("lpcm"));
    EXPECT_EQ(in.formatFlags, 0xCu);
    EXPECT_EQ(in.bytesPerPacket, 12u);
    EXPECT_EQ(in.framesPerPacket, 1u);
    EXPECT_EQ(in.bytesPerFrame, 12u);
    EXPECT_EQ(in.channelsPerFrame, 6u);
    EXPECT_EQ(in.bitsPerChannel, 16u);
    const vmac::AudioStreamDescription& out = script->output;
    EXPECT_EQ(out.sampleRate, 44100.0);
    EXPECT_EQ(out.formatID, vmac::FourCC("aac "));
    EXPECT_EQ(out.formatFlags, 0u);
    EXPECT_EQ(out.bytesPerPacket, 0u);
    EXPECT_EQ(out.framesPerPacket, 1024u);
    EXPECT_EQ(out.bytesPerFrame, 0u);
    EXPECT_EQ(out.channelsPerFrame, 6u);
    EXPECT_EQ(out.bitsPerChannel, 0u);
}

TEST_F(NAudioUnitEncoderTest, RefusesTypesTheCodecCannotBeToldOf)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NMediaType> bare;
    NMediaType::createAudio(kNMediaTypePCM, bare);
    NSmartPtr<NMediaType> cases[] = { aacPCM(2, 48000, 32), aacPCM(2, 48000, 8), aacPCM(0, 48000), aacPCM(-2, 48000),
        aacPCM(2, 0), bare, nullptr };
    for (NMediaType* type : cases) {
        NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
        EXPECT_EQ(encoder->setInputType(type).m_code, -1);
        EXPECT_EQ(encoder->putSample(aacInput(aacCounting(8, 0)), 0).m_code, -1);
    }
    EXPECT_TRUE(script->calls.empty());
}

TEST_F(NAudioUnitEncoderTest, WalksComponentsUntilOneInitialises)
{
    std::shared_ptr<Script> refusing = install("refusing");
    refusing->initializeStatus = int32_t(0x00010000 | 0xFFCE); // low half -50
    std::shared_ptr<Script> accepting = install("accepting");
    accepting->formatName = "scripted AAC";
    accepting->minimumInputPackets = 1024;
    accepting->maximumPacketSize = 1536;
    NLogCapture log;
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    const std::string& text = log.text();
    EXPECT_NE(text.find("checking refusing"), std::string::npos) << text;
    EXPECT_NE(text.find("audio codec init fail -50"), std::string::npos) << text;
    EXPECT_NE(text.find("checking accepting"), std::string::npos);
    EXPECT_NE(text.find("format scripted AAC"), std::string::npos);
    EXPECT_NE(text.find("min 1024 max 1536"), std::string::npos);
    EXPECT_NE(text.find("audio codec initialized"), std::string::npos);
    NSmartPtr<NString> name;
    encoder->copyName(name);
    EXPECT_EQ(name->stdString(), "accepting");
    EXPECT_EQ(refusing->calls, (std::vector<std::string> { "initialize" }));
    EXPECT_EQ(accepting->calls, (std::vector<std::string> { "initialize" }));
}

TEST_F(NAudioUnitEncoderTest, NoComponentLeavesItUnconfigured)
{
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    EXPECT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, -1);
    EXPECT_EQ(encoder->putSample(aacInput(aacCounting(64, 0)), 0).m_code, -1);
    NSmartPtr<NMediaType> output;
    encoder->copyOutputType(output);
    EXPECT_FALSE(output);

    // One that cannot be instantiated is passed over.
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("codec.instantiate", -108, 1);
    EXPECT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, -1);
    EXPECT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
}

TEST_F(NAudioUnitEncoderTest, CollectsOutputBetweenPulls)
{
    std::shared_ptr<Script> script = install("scripted");
    script->packetBytes = 64;
    script->packetsPerCall = 1; // every packet but the last answers "more waiting"
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    std::vector<uint8_t> first = aacCounting(640, 0);
    std::vector<uint8_t> second = aacCounting(192, 100);
    ASSERT_EQ(encoder->putSample(aacInput(first, 4.0), 0).m_code, 0);
    ASSERT_EQ(encoder->putSample(aacInput(second, 5.0), 0).m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(aacBytesOf(out), expected);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 4.0);
    NSmartPtr<NMediaType> type;
    out->type(type);
    EXPECT_EQ(type->subType(), kNMediaTypeMP4A);
    NSmartPtr<NMediaSample> again;
    encoder->pullSample(again);
    EXPECT_FALSE(again);

    // Input without a time stamp gives output without one; input that fills
    // no packet gives nothing to pull.
    ASSERT_EQ(encoder->putSample(aacInput(aacCounting(100, 0)), 0).m_code, 0);
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->length(), 64u);
    EXPECT_EQ(out->flags() & kNMediaSampleFlagTimeStamp, 0u);
    ASSERT_EQ(encoder->putSample(aacInput(aacCounting(20, 0), 9.0), 0).m_code, 0);
    encoder->pullSample(out);
    EXPECT_FALSE(out);
}

TEST_F(NAudioUnitEncoderTest, FeedsWhatTheCodecTakesInTurns)
{
    std::shared_ptr<Script> script = install("scripted");
    script->takeLimit = 100;
    script->packetBytes = 32;
    script->packetsPerCall = 100;
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    std::vector<uint8_t> input = aacCounting(256, 7);
    ASSERT_EQ(encoder->putSample(aacInput(input), 0).m_code, 0);
    EXPECT_EQ(script->calls, (std::vector<std::string> { "initialize", "append 100", "produce 96", "append 100",
                                 "produce 96", "append 56", "produce 64" }));
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_EQ(aacBytesOf(out), input);
}

TEST_F(NAudioUnitEncoderTest, ResetFlagResetsBeforeAppending)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    ASSERT_EQ(encoder->putSample(aacInput(aacCounting(40, 0)), 0).m_code, 0);
    ASSERT_EQ(encoder->putSample(aacInput(aacCounting(64, 0), -1.0, kNMediaSampleFlagResetCodec), 0).m_code, 0);
    EXPECT_EQ(script->calls, (std::vector<std::string> { "initialize", "append 40", "produce 0", "reset", "append 64",
                                 "produce 64" }));
    // The 40 bytes before the reset are gone.
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_EQ(aacBytesOf(out), aacCounting(64, 0));
}

TEST_F(NAudioUnitEncoderTest, CodecErrorsAreLoggedAsSixteenBitStatus)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    {
        // A refused append fails the call; the sample's bytes are dropped.
        NLogCapture log;
        faults->failNext("codec.appendInput", -50, 1);
        EXPECT_EQ(encoder->putSample(aacInput(aacCounting(64, 0)), 0).m_code, -1);
        EXPECT_TRUE(log.contains("err -50, '....'")) << log.text();
    }
    {
        // A failed produce only logs.
        NLogCapture log;
        faults->failNext("codec.produceOutput", int32_t(0xFFFF6173), 1); // low half 'as'
        EXPECT_EQ(encoder->putSample(aacInput(aacCounting(64, 0)), 0).m_code, 0);
        EXPECT_TRUE(log.contains("err2 24947, '..as'")) << log.text();
    }
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    EXPECT_FALSE(out);
    // The bytes the codec took wait in it and come with the next output.
    ASSERT_EQ(encoder->putSample(aacInput(aacCounting(64, 64)), 0).m_code, 0);
    encoder->pullSample(out);
    EXPECT_EQ(aacBytesOf(out), aacCounting(128, 0));
}

TEST_F(NAudioUnitEncoderTest, CodecThatTakesNothingEndsTheCall)
{
    std::shared_ptr<Script> script = install("scripted");
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    script->takesNothing = true;
    NLogCapture log;
    EXPECT_EQ(encoder->putSample(aacInput(aacCounting(10, 0)), 0).m_code, -1);
    EXPECT_TRUE(log.contains("codec takes no input"));
}

TEST_F(NAudioUnitEncoderTest, EncodesRealAACWithTheBuiltInComponent)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    ASSERT_EQ(encoder->setInputType(aacPCM(2, 48000)).m_code, 0);
    NSmartPtr<NString> name;
    encoder->copyName(name);
    EXPECT_EQ(name->stdString(), vmac::AudioCodecs::kAACEncoderName);
    std::vector<int16_t> pcm(2 * 48000);
    for (size_t i = 0; i < 48000; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
    NSmartPtr<NMediaSample> in;
    NMediaSample::createWithBytes(aacPCM(2, 48000), pcm.data(), pcm.size() * 2, kNMediaSampleFlagTimeStamp, nullptr,
        2.0, in);
    ASSERT_EQ(encoder->putSample(in, 0).m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    ASSERT_TRUE(out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 2.0);
    // About a second at 128 kbit/s, in whole 1024-frame packets (the
    // encoder holds one back).
    EXPECT_GT(out->length(), 8000u);
    EXPECT_LT(out->length(), 24000u);
}
