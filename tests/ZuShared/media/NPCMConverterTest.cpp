#include "ZuShared/media/NPCMConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "tests/support/NLogCapture.h"

namespace {

struct PCMFormat {
    int32_t rate;
    int32_t depth;
};

NSmartPtr<NMediaType> pcmType(int32_t channels, int32_t rate, int32_t depth)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(channels, rate, depth, type);
    return type;
}

std::vector<PCMFormat> listedFormats(NPCMConverter* converter)
{
    NSmartPtr<NMutableArray> types;
    converter->copyOutputTypes(types);
    std::vector<PCMFormat> formats;
    for (uint64_t i = 0; types && i < types->count(); ++i) {
        NMediaType* type = static_cast<NMediaType*>(types->objectAtIndexNoRetain(i));
        EXPECT_EQ(type->intForKey(kNMediaTypeChannels), 2);
        formats.push_back({ type->intForKey(kNMediaTypeSampleRate), type->intForKey(kNMediaTypeDepthBits) });
    }
    return formats;
}

template<typename Sample>
NSmartPtr<NMediaSample> pcmSample(NMediaType* type, const std::vector<Sample>& samples, double time = -1.0)
{
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, samples.data(), samples.size() * sizeof(Sample),
        time >= 0 ? uint64_t(kNMediaSampleFlagTimeStamp) : 0, nullptr, time, sample);
    return sample;
}

template<typename Sample>
std::vector<Sample> samplesOf(NMediaSample* sample)
{
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    std::vector<Sample> out(buffer ? buffer->length() / sizeof(Sample) : 0);
    if (!out.empty())
        std::memcpy(out.data(), buffer->bytes(), out.size() * sizeof(Sample));
    return out;
}

NSmartPtr<NPCMConverter> configured(int32_t channels, int32_t inRate, int32_t inDepth, int32_t outRate,
    int32_t outDepth)
{
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    EXPECT_EQ(converter->setInputType(pcmType(channels, inRate, inDepth)).m_code, 0);
    EXPECT_EQ(converter->setOutputType(pcmType(2, outRate, outDepth)).m_code, 0);
    return converter;
}

// A stereo tone with different content per channel.
std::vector<int16_t> stereoTone(size_t frames, int32_t rate)
{
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        samples[2 * i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * t)));
        samples[2 * i + 1] = int16_t(std::lround(9000 * std::sin(2 * M_PI * 5000 * t + 1)));
    }
    return samples;
}

// Chooses the converter's kernels for a scope: the narrow ones (SSE2) or
// the wide ones (AVX2, where the processor has it; narrow elsewhere).
class PCMKernelChoice {
public:
    explicit PCMKernelChoice(bool wide)
        : m_previous(NPCMConverter::useWideKernelsForTesting(wide))
    {
    }
    ~PCMKernelChoice() { NPCMConverter::useWideKernelsForTesting(m_previous); }

private:
    bool m_previous;
};

// Chooses how the converter sums its filter windows for a scope.
class PCMWindowSumsChoice {
public:
    explicit PCMWindowSumsChoice(NPCMConverter::WindowSums sums)
        : m_previous(NPCMConverter::useWindowSumsForTesting(sums))
    {
    }
    ~PCMWindowSumsChoice() { NPCMConverter::useWindowSumsForTesting(m_previous); }

private:
    NPCMConverter::WindowSums m_previous;
};

const char* windowSumsName(NPCMConverter::WindowSums sums)
{
    switch (sums) {
    case NPCMConverter::WindowSums::Direct:
        return "direct sums";
    case NPCMConverter::WindowSums::Decomposed:
        return "decomposed sums";
    case NPCMConverter::WindowSums::Undecided:
        return "decomposed sums redone";
    }
    return "?";
}

// Both channels of a random walk whose steps are multiples of `unit`
// (L = 147 has the divisors 3, 7, 21 and 49), staying flat now and then,
// within the range of Sample.
template<typename Sample>
std::vector<Sample> pcmWalk(size_t frames, int64_t unit, uint64_t seed)
{
    std::mt19937_64 random(seed);
    const int64_t low = std::numeric_limits<Sample>::min();
    const int64_t high = std::numeric_limits<Sample>::max();
    std::vector<Sample> samples(2 * frames);
    int64_t value[2] = { int64_t(random() % 2001) - 1000, 12345 };
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            int64_t step = random() % 4 == 0 ? 0 : unit * (int64_t(random() % 41) - 20);
            if (value[c] + step < low || value[c] + step > high)
                step = -step;
            value[c] += step;
            samples[2 * i + size_t(c)] = Sample(value[c]);
        }
    }
    return samples;
}

} // namespace

TEST(NPCMConverter, ListsOutputTypesInOrder)
{
    struct Case {
        int32_t channels;
        int32_t rate;
        int32_t depth;
        std::vector<std::pair<int32_t, int32_t>> expected;
    };
    const Case cases[] = {
        { 6, 48000, 32, { { 48000, 32 }, { 48000, 16 }, { 44100, 32 }, { 44100, 16 }, { 96000, 32 }, { 96000, 16 } } },
        { 2, 48000, 32, { { 48000, 16 }, { 44100, 32 }, { 44100, 16 }, { 96000, 32 }, { 96000, 16 } } },
        { 2, 44100, 16, { { 44100, 32 }, { 48000, 16 }, { 48000, 32 }, { 96000, 16 }, { 96000, 32 } } },
        { 4, 96000, 16, { { 96000, 16 }, { 96000, 32 }, { 44100, 16 }, { 44100, 32 }, { 48000, 16 }, { 48000, 32 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << "x" << c.rate << "/" << c.depth);
        NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
        ASSERT_EQ(converter->setInputType(pcmType(c.channels, c.rate, c.depth)).m_code, 0);
        std::vector<PCMFormat> formats = listedFormats(converter);
        ASSERT_EQ(formats.size(), c.expected.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            EXPECT_EQ(formats[i].rate, c.expected[i].first);
            EXPECT_EQ(formats[i].depth, c.expected[i].second);
        }
    }
}

TEST(NPCMConverter, RefusesUnsupportedTypes)
{
    NSmartPtr<NMediaType> opus;
    NMediaType::createAudio(kNMediaTypeOpus, opus);
    NSmartPtr<NMediaType> cases[] = { pcmType(1, 48000, 16), pcmType(2, 48000, 24), pcmType(2, 48000, 8),
        pcmType(2, 0, 16), opus, nullptr };
    for (NMediaType* type : cases) {
        NLogCapture log;
        NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
        EXPECT_EQ(converter->setInputType(type).m_code, -1);
        EXPECT_TRUE(log.contains("unsupported type:"));
        NSmartPtr<NMutableArray> types;
        converter->copyOutputTypes(types);
        EXPECT_FALSE(types);
        EXPECT_EQ(converter->setOutputType(pcmType(2, 48000, 16)).m_code, -1);
    }
}

TEST(NPCMConverter, UnknownInputRateListsOnlyItsOwnRate)
{
    NLogCapture log;
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    ASSERT_EQ(converter->setInputType(pcmType(2, 22050, 16)).m_code, 0);
    std::vector<PCMFormat> formats = listedFormats(converter);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].rate, 22050);
    EXPECT_EQ(formats[0].depth, 32);
    EXPECT_TRUE(log.contains("input sample rate [22050] is not supported."));
    EXPECT_EQ(converter->setOutputType(pcmType(2, 44100, 16)).m_code, -1);
    EXPECT_EQ(converter->setOutputType(pcmType(2, 22050, 32)).m_code, 0);
}

TEST(NPCMConverter, RefusesOutputTypesNotListed)
{
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    ASSERT_EQ(converter->setInputType(pcmType(6, 48000, 32)).m_code, 0);
    EXPECT_EQ(converter->setOutputType(pcmType(1, 44100, 16)).m_code, -1);
    EXPECT_EQ(converter->setOutputType(pcmType(6, 48000, 32)).m_code, -1);
    EXPECT_EQ(converter->setOutputType(pcmType(2, 32000, 16)).m_code, -1);
    EXPECT_EQ(converter->setOutputType(nullptr).m_code, -1);
    EXPECT_EQ(converter->setOutputType(pcmType(2, 44100, 16)).m_code, 0);
}

TEST(NPCMConverter, ConfigurationLogsStagesAndDesignsFilter)
{
    struct Case {
        int32_t channels, inRate, inDepth, outRate, outDepth;
        const char* line;
        size_t taps;
        int32_t up, down;
    };
    const Case cases[] = {
        { 2, 48000, 16, 44100, 16, "converting: sample rate [48000] -> [44100].", 135, 147, 160 },
        { 2, 96000, 16, 44100, 16, "converting: sample rate [96000] -> [44100].", 269, 147, 320 },
        { 2, 96000, 32, 48000, 32, "converting: sample rate [96000] -> [48000].", 269, 1, 2 },
        { 2, 44100, 16, 48000, 16, "converting: sample rate [44100] -> [48000].", 0, 160, 147 },
        { 2, 44100, 16, 96000, 16, "converting: sample rate [44100] -> [96000].", 0, 320, 147 },
        { 2, 48000, 16, 96000, 16, "converting: sample rate [48000] -> [96000].", 0, 2, 1 },
        { 6, 48000, 32, 44100, 16,
            "converting: channels [6] -> [2]; sample rate [48000] -> [44100]; depth bits [32] -> [16].", 135, 147, 160 },
        { 6, 48000, 16, 48000, 16, "converting: channels [6] -> [2].", 0, 1, 1 },
        { 2, 44100, 16, 44100, 32, "converting: depth bits [16] -> [32].", 0, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NLogCapture log;
        NSmartPtr<NPCMConverter> converter = configured(c.channels, c.inRate, c.inDepth, c.outRate, c.outDepth);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(converter->filterTaps().size(), c.taps);
        EXPECT_EQ(converter->upFactor(), c.up);
        EXPECT_EQ(converter->downFactor(), c.down);
    }
}

TEST(NPCMConverter, KaiserFilterIsSymmetricLowPassAtTheOutputNyquist)
{
    // 44100 Hz input: 125 taps. The design's rate is the input's.
    NSmartPtr<NPCMConverter> converter = configured(2, 44100, 16, 48000, 16);
    converter->designFilter(6);
    EXPECT_EQ(converter->filterTaps().size(), 125u);

    // The cut-off is the output's Nyquist frequency at the up-sampled rate:
    // the middle tap is 2 fc = 44100 / (48000 x 147).
    converter = configured(2, 48000, 16, 44100, 16);
    ASSERT_EQ(converter->filterTaps().size(), 135u);
    EXPECT_DOUBLE_EQ(converter->filterTaps()[67], 44100.0 / (48000.0 * 147));

    converter = configured(2, 96000, 16, 48000, 16);
    const std::vector<double>& h = converter->filterTaps();
    ASSERT_EQ(h.size(), 269u);
    double sum = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        EXPECT_NEAR(h[i], h[h.size() - 1 - i], 1e-15);
        sum += h[i];
    }
    EXPECT_DOUBLE_EQ(sum, converter->filterTapSum());
    // fc = 48000 / (2 x 96000): the middle tap is 2 fc = 0.5.
    EXPECT_DOUBLE_EQ(h[134], 0.5);
    // The response at the input's Nyquist frequency (alternating signs) is
    // far below the pass band's.
    double nyquist = 0;
    for (size_t i = 0; i < h.size(); ++i)
        nyquist += (i % 2 ? -1 : 1) * h[i];
    EXPECT_LT(std::fabs(nyquist / sum), 0.02);
}

TEST(NPCMConverter, WindowedModesAnd21Taps)
{
    NSmartPtr<NPCMConverter> converter = configured(2, 96000, 16, 48000, 16);
    for (int32_t mode = 1; mode <= 5; ++mode) {
        SCOPED_TRACE(mode);
        converter->designFilter(mode);
        const std::vector<double>& h = converter->filterTaps();
        ASSERT_EQ(h.size(), 21u);
        for (size_t i = 0; i < 21; ++i)
            EXPECT_NEAR(h[i], h[20 - i], 1e-15);
        // Every window leaves the middle tap alone and tapers the ends.
        EXPECT_DOUBLE_EQ(h[10], 0.5);
        if (mode >= 3)
            EXPECT_LT(std::fabs(h[0]), 1e-2);
    }
    NLogCapture log;
    converter->designFilter(9);
    EXPECT_TRUE(log.contains("filter type [9] is not supported."));
    EXPECT_EQ(converter->filterTaps().size(), 21u);
    converter->designFilter(0);
    EXPECT_TRUE(converter->filterTaps().empty());
}

TEST(NPCMConverter, UnconfiguredReturnsTheInputItself)
{
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    ASSERT_EQ(converter->setInputType(pcmType(2, 48000, 16)).m_code, 0);
    NSmartPtr<NMediaSample> in = pcmSample<int16_t>(pcmType(2, 48000, 16), { 1, 2, 3, 4 });
    NSmartPtr<NMediaSample> out;
    converter->convert(in, out);
    EXPECT_EQ(out.get(), in.get());
}

TEST(NPCMConverter, UpSamplingByTwoJoinsBlocks)
{
    NSmartPtr<NPCMConverter> converter = configured(2, 48000, 16, 96000, 16);
    NSmartPtr<NMediaType> type = pcmType(2, 48000, 16);
    NSmartPtr<NMediaSample> out;
    converter->convert(pcmSample<int16_t>(type, { 0, 100, 10, -100, 21, -5 }), out);
    std::vector<int16_t> first = samplesOf<int16_t>(out);
    // 3 frames -> 5; interpolated frames are floor((a + b) / 2).
    EXPECT_EQ(first, (std::vector<int16_t> { 0, 100, 5, 0, 10, -100, 15, -53, 21, -5 }));
    converter->convert(pcmSample<int16_t>(type, { 31, 5, 41, 15, 51, 25 }), out);
    std::vector<int16_t> second = samplesOf<int16_t>(out);
    // 3 frames -> 6: the first one joins the blocks.
    EXPECT_EQ(second, (std::vector<int16_t> { 26, 0, 31, 5, 36, 10, 41, 15, 46, 20, 51, 25 }));
}

TEST(NPCMConverter, DepthConversionRepeatsAndTruncates)
{
    NSmartPtr<NPCMConverter> up = configured(2, 44100, 16, 44100, 32);
    NSmartPtr<NMediaSample> out;
    up->convert(pcmSample<int16_t>(pcmType(2, 44100, 16), { 0x1234, -1, 0, -32768 }, 2.5), out);
    EXPECT_EQ(samplesOf<int32_t>(out),
        (std::vector<int32_t> { 0x12341234, -1, 0, int32_t(0x80008000u) }));
    EXPECT_EQ(out->flags() & kNMediaSampleFlagTimeStamp, kNMediaSampleFlagTimeStamp);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 2.5);

    NSmartPtr<NPCMConverter> down = configured(2, 44100, 32, 44100, 16);
    down->convert(pcmSample<int32_t>(pcmType(2, 44100, 32), { 0x12345678, -1, int32_t(0x8000FFFFu), 0xFFFF }), out);
    EXPECT_EQ(samplesOf<int16_t>(out), (std::vector<int16_t> { 0x1234, -1, -32768, 0 }));
    EXPECT_EQ(out->flags() & kNMediaSampleFlagTimeStamp, 0u);
}

// The input that converts to at least so many output bytes, and no whole
// frame less; unknown (0) where the rate stage runs or before configuring.
TEST(NPCMConverter, InputBytesForAnOutputLength)
{
    struct Case {
        int32_t channels, inRate, inDepth, outRate, outDepth;
        uint64_t outputBytes, inputBytes;
    };
    const Case cases[] = {
        { 2, 48000, 32, 48000, 16, 3840, 7680 },
        { 2, 48000, 32, 48000, 16, 1792, 3584 },
        { 2, 48000, 32, 48000, 16, 1, 8 },
        { 6, 48000, 32, 48000, 16, 4, 24 },
        { 6, 48000, 32, 48000, 16, 5, 48 },
        { 2, 44100, 16, 44100, 32, 8, 4 },
        { 2, 44100, 16, 48000, 16, 3840, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << "/" << c.inRate << "/" << c.inDepth << " to " << c.outRate
                                        << "/" << c.outDepth << ", " << c.outputBytes);
        NSmartPtr<NPCMConverter> converter = configured(c.channels, c.inRate, c.inDepth, c.outRate, c.outDepth);
        EXPECT_EQ(converter->inputBytesFor(c.outputBytes), c.inputBytes);
        if (!c.inputBytes)
            continue;
        uint64_t inFrame = uint64_t(c.channels * c.inDepth / 8);
        for (uint64_t input : { c.inputBytes, c.inputBytes - inFrame }) {
            std::vector<uint8_t> bytes(input, 1);
            NSmartPtr<NMediaSample> out;
            converter->convert(pcmSample<uint8_t>(pcmType(c.channels, c.inRate, c.inDepth), bytes), out);
            uint64_t produced = out->bufferNoRetain() ? out->bufferNoRetain()->length() : 0;
            if (input == c.inputBytes)
                EXPECT_GE(produced, c.outputBytes);
            else
                EXPECT_LT(produced, c.outputBytes);
        }
    }
    EXPECT_EQ(NMakeObject<NPCMConverter>()->inputBytesFor(100), 0u);
}

TEST(NPCMConverter, SixChannelsKeepTheFirstTwoThroughADepthChange)
{
    NSmartPtr<NPCMConverter> converter = configured(6, 48000, 32, 48000, 16);
    std::vector<int32_t> in;
    for (int32_t frame = 0; frame < 5; ++frame) {
        for (int32_t channel = 0; channel < 6; ++channel)
            in.push_back((frame * 16 + channel) << 16);
    }
    // A trailing partial frame is ignored.
    in.push_back(0x7FFF0000);
    NSmartPtr<NMediaSample> out;
    converter->convert(pcmSample<int32_t>(pcmType(6, 48000, 32), in, 1.0), out);
    std::vector<int16_t> expected;
    for (int16_t frame = 0; frame < 5; ++frame) {
        expected.push_back(int16_t(frame * 16));
        expected.push_back(int16_t(frame * 16 + 1));
    }
    EXPECT_EQ(samplesOf<int16_t>(out), expected);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 1.0);
    NSmartPtr<NMediaType> type;
    out->type(type);
    EXPECT_TRUE(type->isEqual(pcmType(2, 48000, 16)));
}

// Converting a stream in slices gives what converting it whole gives (as far
// as the whole conversion went): the carry joins the slices exactly, and no
// window reads past its block (the sanitizers watch).
TEST(NPCMConverter, SlicesJoinSeamlesslyForEveryRatePair)
{
    const int32_t pairs[][2] = { { 48000, 44100 }, { 44100, 48000 }, { 44100, 96000 }, { 48000, 96000 },
        { 96000, 44100 }, { 96000, 48000 } };
    const size_t slices[] = { 1, 7, 100, 512 };
    for (const auto& pair : pairs) {
        std::vector<int16_t> tone = stereoTone(3000, pair[0]);
        NSmartPtr<NMediaType> type = pcmType(2, pair[0], 16);
        NSmartPtr<NMediaSample> out;
        PCMKernelChoice narrow(false);
        NSmartPtr<NPCMConverter> whole = configured(2, pair[0], 16, pair[1], 16);
        whole->convert(pcmSample<int16_t>(type, tone), out);
        std::vector<int16_t> reference = samplesOf<int16_t>(out);
        ASSERT_FALSE(reference.empty());
        for (size_t slice : slices) {
            for (bool wide : { false, true }) {
                PCMKernelChoice kernels(wide);
                SCOPED_TRACE(testing::Message() << pair[0] << " -> " << pair[1] << " in slices of " << slice
                                                << (wide ? ", wide kernels" : ", narrow kernels"));
                NSmartPtr<NPCMConverter> converter = configured(2, pair[0], 16, pair[1], 16);
                std::vector<int16_t> joined;
                for (size_t at = 0; at < tone.size() / 2; at += slice) {
                    size_t frames = std::min(slice, tone.size() / 2 - at);
                    std::vector<int16_t> part(
                        tone.begin() + int64_t(2 * at), tone.begin() + int64_t(2 * (at + frames)));
                    converter->convert(pcmSample<int16_t>(type, part), out);
                    std::vector<int16_t> got = samplesOf<int16_t>(out);
                    joined.insert(joined.end(), got.begin(), got.end());
                }
                ASSERT_GE(joined.size(), reference.size() - 2 * 4);
                size_t common = std::min(joined.size(), reference.size());
                EXPECT_TRUE(std::equal(joined.begin(), joined.begin() + int64_t(common), reference.begin()));
                // The whole stream's length in output frames, less what the
                // filter's last window still waits for.
                double expected = 3000.0 * pair[1] / pair[0];
                double reach = double(converter->filterTaps().size()) / converter->downFactor();
                EXPECT_LE(double(joined.size() / 2), expected + 1);
                EXPECT_GE(double(joined.size() / 2), expected - reach - double(pair[1]) / pair[0] - 2);
            }
        }
    }
}

TEST(NPCMConverter, DownSamplingKeepsATonePassesAndCutsAnAlias)
{
    // 96000 -> 48000: a 1 kHz tone passes, 30 kHz (above the new Nyquist)
    // is cut.
    auto power = [](double hz) {
        NSmartPtr<NPCMConverter> converter = configured(2, 96000, 16, 48000, 16);
        std::vector<int16_t> in(2 * 9600);
        for (size_t i = 0; i < 9600; ++i)
            in[2 * i] = in[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * hz * double(i) / 96000)));
        NSmartPtr<NMediaSample> out;
        converter->convert(pcmSample<int16_t>(pcmType(2, 96000, 16), in), out);
        std::vector<int16_t> got = samplesOf<int16_t>(out);
        double sum = 0;
        for (size_t i = 400; i < got.size() / 2; ++i)
            sum += double(got[2 * i]) * got[2 * i];
        return sum / double(got.size() / 2 - 400);
    };
    double pass = power(1000);
    double cut = power(30000);
    EXPECT_NEAR(pass, 10000.0 * 10000 / 2, 10000.0 * 10000 / 2 * 0.1);
    EXPECT_LT(cut, pass / 100);
}

TEST(NPCMConverter, TimeStampsFollowTheDrift)
{
    NSmartPtr<NPCMConverter> converter = configured(2, 48000, 16, 44100, 16);
    NSmartPtr<NMediaType> type = pcmType(2, 48000, 16);
    std::vector<int16_t> tone = stereoTone(512, 48000);
    NSmartPtr<NMediaSample> out;
    converter->convert(pcmSample<int16_t>(type, tone, 10.0), out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 10.0);
    size_t produced = samplesOf<int16_t>(out).size() / 2;
    double drift = 512.0 / 48000 - double(produced) / 44100;
    EXPECT_DOUBLE_EQ(converter->drift(), drift);
    converter->convert(pcmSample<int16_t>(type, tone, 10.0 + 512.0 / 48000), out);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 10.0 + 512.0 / 48000 - drift);

    // Without a time stamp the output is stamped 0 and the drift stays.
    double before = converter->drift();
    converter->convert(pcmSample<int16_t>(type, tone), out);
    EXPECT_EQ(out->flags() & kNMediaSampleFlagTimeStamp, kNMediaSampleFlagTimeStamp);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 0.0);
    EXPECT_DOUBLE_EQ(converter->drift(), before);
}

TEST(NPCMConverter, EmptyInputGivesEmptyOutputAndKeepsTheCarry)
{
    NSmartPtr<NPCMConverter> converter = configured(2, 48000, 16, 96000, 16);
    NSmartPtr<NMediaType> type = pcmType(2, 48000, 16);
    NSmartPtr<NMediaSample> out;
    converter->convert(pcmSample<int16_t>(type, { 0, 0, 10, 10 }), out);
    EXPECT_EQ(converter->carriedFrames(), 1u);
    converter->convert(pcmSample<int16_t>(type, {}, 3.0), out);
    EXPECT_EQ(out->length(), 0u);
    EXPECT_DOUBLE_EQ(out->timeStamp(), 3.0);
    EXPECT_EQ(converter->carriedFrames(), 1u);
    converter->convert(pcmSample<int16_t>(type, { 20, 20 }), out);
    EXPECT_EQ(samplesOf<int16_t>(out), (std::vector<int16_t> { 15, 15, 20, 20 }));

    // Without the carry the next block starts afresh.
    converter->resetCarry();
    EXPECT_EQ(converter->carriedFrames(), 0u);
    converter->convert(pcmSample<int16_t>(type, { 40, 40 }), out);
    EXPECT_EQ(samplesOf<int16_t>(out), (std::vector<int16_t> { 40, 40 }));
}

TEST(NPCMConverter, FilteredOutputIsClamped)
{
    // Full-scale square waves overshoot through the filter's ripple; the
    // results stay in range.
    NSmartPtr<NPCMConverter> converter = configured(2, 96000, 16, 48000, 16);
    std::vector<int16_t> in(2 * 4000);
    for (size_t i = 0; i < 4000; ++i)
        in[2 * i] = in[2 * i + 1] = (i / 40) % 2 ? int16_t(32767) : int16_t(-32768);
    NSmartPtr<NMediaSample> out;
    converter->convert(pcmSample<int16_t>(pcmType(2, 96000, 16), in), out);
    std::vector<int16_t> got = samplesOf<int16_t>(out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 32767);
    EXPECT_EQ(*std::min_element(got.begin(), got.end()), -32768);
}

namespace {

// The rate stage of one block without carry, computed as defined: every
// up-sampled frame with the double formula, then each window summed in order.
template<typename Sample>
std::vector<Sample> pcmDefinition(NPCMConverter* converter, const std::vector<Sample>& in)
{
    int64_t up = converter->upFactor();
    int64_t down = converter->downFactor();
    const std::vector<double>& h = converter->filterTaps();
    size_t n = in.size() / 2;
    std::vector<double> frames;
    for (size_t i = 0; i + 1 < n; ++i) {
        for (int64_t k = 0; k < up; ++k) {
            for (int c = 0; c < 2; ++c) {
                double a = in[2 * i + size_t(c)];
                double b = in[2 * i + 2 + size_t(c)];
                double wA = 1.0 - double(k) / double(up);
                double wB = double(k) / double(up);
                frames.push_back(k ? std::floor(a * wA + b * wB) : a);
            }
        }
    }
    frames.push_back(in[2 * n - 2]);
    frames.push_back(in[2 * n - 1]);
    uint64_t total = frames.size() / 2;
    uint64_t count = total / uint64_t(down);
    if (total % uint64_t(down) < h.size())
        count = count ? count - 1 : 0;
    count = std::min<uint64_t>(count, total >= h.size() ? (total - h.size()) / uint64_t(down) + 1 : 0);
    std::vector<Sample> out;
    for (uint64_t j = 0; j < count; ++j) {
        for (int c = 0; c < 2; ++c) {
            double sum = 0;
            for (size_t k = 0; k < h.size(); ++k)
                sum += h[k] * frames[2 * (j * uint64_t(down) + k) + size_t(c)];
            double value = std::floor(sum / converter->filterTapSum());
            out.push_back(Sample(std::clamp(value, double(std::numeric_limits<Sample>::min()),
                double(std::numeric_limits<Sample>::max()))));
        }
    }
    return out;
}

template<typename Sample>
void expectDefinition(int32_t inRate, int32_t outRate, const std::vector<Sample>& in)
{
    int32_t depth = int32_t(8 * sizeof(Sample));
    std::vector<Sample> expected = pcmDefinition<Sample>(configured(2, inRate, depth, outRate, depth), in);
    ASSERT_FALSE(expected.empty());
    // Direct sums use the kernels within a block; decomposed sums only
    // where they leave a window undecided (every window, redone).
    const std::pair<NPCMConverter::WindowSums, bool> ways[] = { { NPCMConverter::WindowSums::Direct, false },
        { NPCMConverter::WindowSums::Direct, true }, { NPCMConverter::WindowSums::Decomposed, false },
        { NPCMConverter::WindowSums::Undecided, false } };
    for (auto [sums, wide] : ways) {
        PCMWindowSumsChoice summing(sums);
        PCMKernelChoice kernels(wide);
        SCOPED_TRACE(testing::Message() << windowSumsName(sums) << (wide ? ", wide kernels" : ", narrow kernels"));
        NSmartPtr<NMediaSample> out;
        configured(2, inRate, depth, outRate, depth)->convert(pcmSample<Sample>(pcmType(2, inRate, depth), in), out);
        EXPECT_EQ(samplesOf<Sample>(out), expected);
    }
}

} // namespace

// Only the frames a window reads are computed, several windows at a time in
// vector registers, each sum still in tap order, or the window is summed
// from the input frames it spans where that decides the sample: the results
// are those of the definition either way, with either set of kernels, for
// full-scale and 32-bit samples too, and where the interpolation's double
// formula lands just below a whole number (flat stretches, steps that are
// multiples of the divisors of L).
TEST(NPCMConverter, FilteredOutputEqualsTheDefinition)
{
    const int32_t pairs[][2] = { { 48000, 44100 }, { 96000, 44100 }, { 96000, 48000 } };
    const size_t n = 700;
    std::vector<int16_t> constant(2 * n, 1000);
    std::vector<int16_t> ramp(2 * n);
    std::vector<int16_t> extremes(2 * n);
    std::vector<int32_t> wide32(2 * n);
    for (size_t i = 0; i < 2 * n; ++i) {
        ramp[i] = int16_t(int64_t(i) * 49 - 30000);
        extremes[i] = (i / 6) % 2 ? int16_t(32767) : int16_t(-32768);
        wide32[i] = (i % 7) ? int32_t(2147483647 - int64_t(i) * 3000017) : int32_t(-2147483647 - 1);
    }
    for (const auto& pair : pairs) {
        SCOPED_TRACE(testing::Message() << pair[0] << " -> " << pair[1]);
        expectDefinition<int16_t>(pair[0], pair[1], constant);
        expectDefinition<int16_t>(pair[0], pair[1], ramp);
        expectDefinition<int16_t>(pair[0], pair[1], extremes);
        expectDefinition<int16_t>(pair[0], pair[1], stereoTone(n, pair[0]));
        expectDefinition<int32_t>(pair[0], pair[1], wide32);
        for (int64_t unit : { 1, 3, 7, 21, 49, 147 }) {
            SCOPED_TRACE(testing::Message() << "steps of " << unit);
            expectDefinition<int16_t>(pair[0], pair[1], pcmWalk<int16_t>(n, unit, uint64_t(unit)));
            expectDefinition<int32_t>(pair[0], pair[1], pcmWalk<int32_t>(n, unit * 98765, uint64_t(unit)));
        }
    }
}

// A long stream in capture-sized and odd slices gives the same samples
// whether windows are summed tap by tap or decomposed: music-like sound,
// noise at full scale, silence, flat stretches and small steps, in 16 and
// 32 bits, so windows across the carry, undecided windows and every
// correction of the decomposed sums meet.
TEST(NPCMConverter, DecomposedWindowsEqualDirectSumsOverALongStream)
{
    const int32_t pairs[][2] = { { 48000, 44100 }, { 96000, 44100 } };
    std::mt19937_64 random(2024);
    const size_t frames = 24000;
    // In 16-bit units; the 32-bit stream is the same times 2^16, plus low
    // bits where the sound is noise.
    std::vector<int32_t> source(2 * frames);
    std::vector<int32_t> low(2 * frames, 0);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / 48000;
        for (int c = 0; c < 2; ++c) {
            int32_t value = 0;
            switch ((i / 3000) % 4) {
            case 0:
                value = int32_t(std::lround(
                    13000 * std::sin(2 * M_PI * (440 + 660 * c) * t) + 6500 * std::sin(2 * M_PI * 9000 * t + c)));
                break;
            case 1:
                value = int32_t(random() % 65536) - 32768;
                low[2 * i + size_t(c)] = int32_t(random() % 65536);
                break;
            case 2:
                value = (i / 500) % 2 ? 0 : 8000;
                break;
            default:
                value = int32_t((i / 7) % 21) * 147 - 1500;
                break;
            }
            source[2 * i + size_t(c)] = value;
        }
    }
    auto convertAll = [&](auto sample, int32_t inRate, int32_t outRate, NPCMConverter::WindowSums sums) {
        using Sample = decltype(sample);
        PCMWindowSumsChoice summing(sums);
        int32_t depth = int32_t(8 * sizeof(Sample));
        NSmartPtr<NPCMConverter> converter = configured(2, inRate, depth, outRate, depth);
        NSmartPtr<NMediaType> type = pcmType(2, inRate, depth);
        std::vector<Sample> joined;
        size_t slices[] = { 512, 512, 333, 1, 512, 4096 };
        size_t next = 0;
        for (size_t at = 0; at < frames;) {
            size_t count = std::min(slices[next++ % std::size(slices)], frames - at);
            std::vector<Sample> part(2 * count);
            for (size_t i = 0; i < 2 * count; ++i) {
                int64_t value = source[2 * at + i];
                part[i] = Sample(depth == 16 ? value : value * 65536 + low[2 * at + i]);
            }
            NSmartPtr<NMediaSample> out;
            converter->convert(pcmSample<Sample>(type, part), out);
            std::vector<Sample> got = samplesOf<Sample>(out);
            joined.insert(joined.end(), got.begin(), got.end());
            at += count;
        }
        return joined;
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(testing::Message() << pair[0] << " -> " << pair[1]);
        std::vector<int16_t> direct16 = convertAll(int16_t(), pair[0], pair[1], NPCMConverter::WindowSums::Direct);
        ASSERT_GT(direct16.size(), 2 * frames * 44000 / 96000 - 2 * 512);
        EXPECT_EQ(convertAll(int16_t(), pair[0], pair[1], NPCMConverter::WindowSums::Decomposed), direct16);
        std::vector<int32_t> direct32 = convertAll(int32_t(), pair[0], pair[1], NPCMConverter::WindowSums::Direct);
        EXPECT_EQ(convertAll(int32_t(), pair[0], pair[1], NPCMConverter::WindowSums::Decomposed), direct32);
    }
}
