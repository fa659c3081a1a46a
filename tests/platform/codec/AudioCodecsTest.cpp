#include "platform/codec/AudioCodecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/codec/AACEncoderCodec.h"
#include "platform/codec/ScriptedAudioCodec.h"
#include "platform/machine/Faults.h"
#include "tests/support/NLogCapture.h"

namespace {

vmac::AudioStreamDescription codecPCM(double rate, uint32_t channels)
{
    vmac::AudioStreamDescription d;
    d.sampleRate = rate;
    d.formatID = vmac::kAudioFormatLinearPCM;
    d.formatFlags = vmac::kLinearPCMSignedInteger | vmac::kLinearPCMPacked;
    d.bytesPerPacket = 2 * channels;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 2 * channels;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 16;
    return d;
}

vmac::AudioStreamDescription codecAAC(double rate, uint32_t channels)
{
    vmac::AudioStreamDescription d;
    d.sampleRate = rate;
    d.formatID = vmac::kAudioFormatAAC;
    d.framesPerPacket = 1024;
    d.channelsPerFrame = channels;
    return d;
}


} // namespace

class AudioCodecsTest : public testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::AudioCodec> builtInAAC()
    {
        NSmartPtr<vmac::AudioCodecs> codecs;
        vmac::AudioCodecs::current(codecs);
        NSmartPtr<vmac::AudioComponent> component;
        codecs->findNext(nullptr, vmac::kAudioComponentEncoder, vmac::kAudioFormatAAC, 0, component);
        NSmartPtr<vmac::AudioCodec> codec;
        if (component)
            EXPECT_EQ(component->instantiate(codec).m_code, 0);
        return codec;
    }
};

TEST_F(AudioCodecsTest, ScenarioChoosesTheInstalledEncoders)
{
    struct Case {
        const char* json;
        int32_t result;
        size_t installed;
    };
    const Case cases[] = {
        { "{}", 0, 1 },
        { R"({"codecs":{}})", 0, 1 },
        { R"({"codecs":{"audioEncoders":[]}})", 0, 0 },
        { R"({"codecs":{"audioEncoders":["AAC encoder","AAC encoder"]}})", 0, 2 },
        { R"({"codecs":{"audioEncoders":["MP3 encoder"]}})", -5, 1 },
        { R"({"codecs":{"audioEncoders":[7]}})", -5, 1 },
        { R"({"codecs":{"decoders":[]}})", -5, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        EXPECT_EQ(vmac::Machine::resetForTesting(c.json).m_code, c.result);
        NSmartPtr<vmac::AudioCodecs> codecs;
        vmac::AudioCodecs::current(codecs);
        size_t count = 0;
        NSmartPtr<vmac::AudioComponent> component;
        for (;;) {
            NSmartPtr<vmac::AudioComponent> previous = component;
            codecs->findNext(previous, vmac::kAudioComponentEncoder, 0, 0, component);
            if (!component)
                break;
            NSmartPtr<NString> name;
            component->copyName(name);
            EXPECT_EQ(name->stdString(), "AAC encoder");
            ++count;
        }
        EXPECT_EQ(count, c.installed);
    }
}

TEST_F(AudioCodecsTest, FindNextMatchesKindSubTypeAndMaker)
{
    auto script = std::make_shared<vmac::ScriptedAudioCodec::Script>();
    NSmartPtr<vmac::AudioComponent> scripted;
    vmac::ScriptedAudioCodec::makeComponent("scripted", script, scripted);
    NSmartPtr<vmac::AudioCodecs> codecs;
    vmac::AudioCodecs::current(codecs);
    codecs->addComponentForTesting(scripted);
    NSmartPtr<vmac::AudioComponent> found;
    codecs->findNext(nullptr, vmac::kAudioComponentEncoder, 0, vmac::FourCC("test"), found);
    EXPECT_EQ(found.get(), scripted.get());
    codecs->findNext(nullptr, vmac::FourCC("adec"), 0, 0, found);
    EXPECT_FALSE(found);
    codecs->findNext(nullptr, vmac::kAudioComponentEncoder, vmac::FourCC("opus"), 0, found);
    EXPECT_FALSE(found);
    codecs->findNext(nullptr, vmac::kAudioComponentEncoder, vmac::kAudioFormatAAC, 0, found);
    ASSERT_TRUE(found);
    EXPECT_NE(found.get(), scripted.get());
    NSmartPtr<vmac::AudioComponent> next;
    codecs->findNext(found, vmac::kAudioComponentEncoder, vmac::kAudioFormatAAC, 0, next);
    EXPECT_EQ(next.get(), scripted.get());
    codecs->findNext(next, vmac::kAudioComponentEncoder, 0, 0, found);
    EXPECT_FALSE(found);
}

TEST_F(AudioCodecsTest, AACComponentRefusesStreamsItCannotEncode)
{
    struct Case {
        vmac::AudioStreamDescription input;
        vmac::AudioStreamDescription output;
        bool accepted;
    };
    vmac::AudioStreamDescription thirtyTwo = codecPCM(48000, 2);
    thirtyTwo.bitsPerChannel = 32;
    vmac::AudioStreamDescription floatPCM = codecPCM(48000, 2);
    floatPCM.formatFlags = 0x9;
    vmac::AudioStreamDescription badFrame = codecPCM(48000, 2);
    badFrame.bytesPerFrame = 3;
    const Case cases[] = {
        { codecPCM(48000, 2), codecAAC(48000, 2), true },
        { codecPCM(44100, 1), codecAAC(44100, 1), true },
        { codecPCM(8000, 6), codecAAC(8000, 6), true },
        { codecPCM(22050, 2), codecAAC(22050, 2), true },
        { codecPCM(12345, 2), codecAAC(12345, 2), false },
        { codecPCM(48000, 0), codecAAC(48000, 0), false },
        { codecPCM(48000, 9), codecAAC(48000, 9), false },
        { codecPCM(48000, 2), codecAAC(44100, 2), false },
        { codecPCM(48000, 2), codecAAC(48000, 1), false },
        { thirtyTwo, codecAAC(48000, 2), false },
        { floatPCM, codecAAC(48000, 2), false },
        { badFrame, codecAAC(48000, 2), false },
        { codecPCM(48000, 2), codecPCM(48000, 2), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.sampleRate << " x " << c.input.channelsPerFrame);
        NSmartPtr<vmac::AudioCodec> codec = builtInAAC();
        ASSERT_TRUE(codec);
        int32_t status = codec->initialize(c.input, c.output, nullptr, 0);
        EXPECT_EQ(status == vmac::kCodecNoError, c.accepted);
        EXPECT_EQ(codec->isInitialized(), c.accepted);
    }
}

TEST_F(AudioCodecsTest, AACComponentEncodesPacketsAndAnswersMore)
{
    NSmartPtr<vmac::AudioCodec> codec = builtInAAC();
    ASSERT_TRUE(codec);
    NSmartPtr<NString> format;
    EXPECT_EQ(codec->copyFormatName(format), vmac::kCodecNoError);
    EXPECT_EQ(format->stdString(), "MPEG-4 AAC LC");
    uint32_t value = 0;
    EXPECT_EQ(codec->getUInt32Property(vmac::kCodecPropertyMinimumInputPackets, value), vmac::kCodecNoError);
    EXPECT_EQ(value, 1024u);
    EXPECT_EQ(codec->getUInt32Property(vmac::FourCC("xxxx"), value), vmac::kCodecUnknownProperty);
    std::vector<vmac::AudioStreamDescription> formats;
    EXPECT_EQ(codec->copyFormats(vmac::kCodecPropertyInputFormats, formats), vmac::kCodecNoError);
    EXPECT_FALSE(formats.empty());

    uint32_t bytes = 4;
    uint32_t packets = 1;
    uint32_t status = 0;
    // Not initialised yet.
    EXPECT_EQ(codec->appendInputData("abcd", bytes, packets, nullptr), vmac::kCodecStateError);
    EXPECT_EQ(codec->produceOutputPackets(nullptr, bytes, packets, nullptr, status), vmac::kCodecStateError);
    EXPECT_EQ(codec->reset(), vmac::kCodecStateError);
    ASSERT_EQ(codec->initialize(codecPCM(48000, 2), codecAAC(48000, 2), nullptr, 0), vmac::kCodecNoError);
    EXPECT_EQ(codec->initialize(codecPCM(48000, 2), codecAAC(48000, 2), nullptr, 0), vmac::kCodecStateError);

    // Ten packets' worth: the codec takes eight, then more after producing.
    std::vector<int16_t> pcm(2 * 1024 * 10);
    for (size_t i = 0; i < pcm.size() / 2; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(9000 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
    bytes = uint32_t(pcm.size() * 2);
    packets = 1;
    ASSERT_EQ(codec->appendInputData(pcm.data(), bytes, packets, nullptr), vmac::kCodecNoError);
    EXPECT_EQ(bytes, 8u * 4096);
    std::vector<uint8_t> out(16384);
    std::vector<vmac::AudioPacketDescription> descriptions(16);
    // Room for two packets at a time: the rest waits ("more").
    uint32_t outBytes = 16384;
    uint32_t outPackets = 2;
    ASSERT_EQ(codec->produceOutputPackets(out.data(), outBytes, outPackets, descriptions.data(), status),
        vmac::kCodecNoError);
    EXPECT_EQ(outPackets, 2u);
    EXPECT_EQ(status, vmac::kCodecProduceHasMore);
    EXPECT_EQ(descriptions[0].startOffset, 0);
    EXPECT_EQ(int64_t(descriptions[0].byteSize), descriptions[1].startOffset);
    EXPECT_EQ(outBytes, descriptions[0].byteSize + descriptions[1].byteSize);
    size_t total = 2;
    do {
        outBytes = 16384;
        outPackets = 2;
        ASSERT_EQ(codec->produceOutputPackets(out.data(), outBytes, outPackets, nullptr, status), vmac::kCodecNoError);
        total += outPackets;
    } while (status == vmac::kCodecProduceHasMore);
    // Eight frames in; the encoder holds one back.
    EXPECT_EQ(total, 7u);
    // A buffer too small for the next packet is an error, not "more" for ever.
    bytes = 2 * 4096;
    ASSERT_EQ(codec->appendInputData(pcm.data(), bytes, packets, nullptr), vmac::kCodecNoError);
    outBytes = 4;
    outPackets = 10;
    EXPECT_EQ(codec->produceOutputPackets(out.data(), outBytes, outPackets, nullptr, status), vmac::kCodecBadSize);
    EXPECT_EQ(outPackets, 0u);

    // After a reset the buffered input and output are gone.
    EXPECT_EQ(codec->reset(), vmac::kCodecNoError);
    outBytes = 16384;
    outPackets = 10;
    ASSERT_EQ(codec->produceOutputPackets(out.data(), outBytes, outPackets, nullptr, status), vmac::kCodecNoError);
    EXPECT_EQ(outPackets, 0u);
    EXPECT_EQ(status, vmac::kCodecProduceNeedsInput);
    EXPECT_EQ(codec->uninitialize(), vmac::kCodecNoError);
    EXPECT_FALSE(codec->isInitialized());
}

TEST_F(AudioCodecsTest, FaultPointsFailTheirCalls)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    NSmartPtr<vmac::AudioCodecs> codecs;
    vmac::AudioCodecs::current(codecs);
    NSmartPtr<vmac::AudioComponent> component;
    codecs->findNext(nullptr, vmac::kAudioComponentEncoder, 0, 0, component);
    ASSERT_TRUE(component);
    faults->failNext("codec.instantiate", -108, 1);
    NSmartPtr<vmac::AudioCodec> codec;
    EXPECT_EQ(component->instantiate(codec).m_code, -108);
    EXPECT_FALSE(codec);
    ASSERT_EQ(component->instantiate(codec).m_code, 0);
    faults->failNext("codec.initialize", -50, 1);
    EXPECT_EQ(codec->initialize(codecPCM(48000, 2), codecAAC(48000, 2), nullptr, 0), -50);
    ASSERT_EQ(codec->initialize(codecPCM(48000, 2), codecAAC(48000, 2), nullptr, 0), vmac::kCodecNoError);
    faults->failNext("codec.appendInput", -51, 1);
    uint32_t bytes = 4;
    uint32_t packets = 1;
    EXPECT_EQ(codec->appendInputData("abcd", bytes, packets, nullptr), -51);
    EXPECT_EQ(bytes, 0u);
    faults->failNext("codec.produceOutput", -52, 1);
    uint32_t status = 0;
    EXPECT_EQ(codec->produceOutputPackets(nullptr, bytes, packets, nullptr, status), -52);
    EXPECT_EQ(status, vmac::kCodecProduceFailure);
    faults->failNext("codec.reset", -53, 1);
    EXPECT_EQ(codec->reset(), -53);
}
