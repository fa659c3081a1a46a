// One second of stereo 16-bit sound on the sound path: the PCM converter
// taking 48 kHz to 44.1 kHz in 512-frame slices (as capture delivers them),
// beside libopus encoding the same second in 20 ms frames, the anchor. The
// converter sums each filter window from the input frames it spans
// (convert48To44); convert48To44TapByTap sums every window tap by tap, the
// way it takes for the windows the other leaves undecided (the same
// samples). The goal is at most half the encoder's time.

#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NPCMConverter.h"

namespace AudioBench {

constexpr int32_t kRate = 48000;

std::vector<int16_t> secondOfMusic()
{
    std::vector<int16_t> pcm(2 * kRate);
    for (int32_t i = 0; i < kRate; ++i) {
        double t = double(i) / kRate;
        double left = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t)
            + 0.1 * std::sin(2 * M_PI * 6100 * t);
        double right = 0.3 * std::sin(2 * M_PI * 330 * t + 1) + 0.15 * std::sin(2 * M_PI * 2750 * t);
        pcm[size_t(2 * i)] = int16_t(std::lround(32767 * left));
        pcm[size_t(2 * i + 1)] = int16_t(std::lround(32767 * right));
    }
    return pcm;
}

// Chooses how the converter sums its windows while it lives.
struct WindowSumsChoice {
    explicit WindowSumsChoice(NPCMConverter::WindowSums sums)
        : previous(NPCMConverter::useWindowSumsForTesting(sums))
    {
    }
    ~WindowSumsChoice() { NPCMConverter::useWindowSumsForTesting(previous); }
    NPCMConverter::WindowSums previous;
};

void convert48To44With(benchmark::State& state, NPCMConverter::WindowSums sums)
{
    WindowSumsChoice choice(sums);
    std::vector<int16_t> pcm = secondOfMusic();
    NSmartPtr<NMediaType> input;
    NMediaType::createPCM(2, kRate, 16, input);
    NSmartPtr<NMediaType> output;
    NMediaType::createPCM(2, 44100, 16, output);
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    if (converter->setInputType(input).failed() || converter->setOutputType(output).failed()) {
        state.SkipWithError("converter refuses 48000 -> 44100");
        return;
    }
    std::vector<NSmartPtr<NMediaSample>> slices;
    for (int32_t at = 0; at < kRate; at += 512) {
        int32_t frames = std::min(512, kRate - at);
        NSmartPtr<NMediaSample> slice;
        NMediaSample::createWithBytes(input, pcm.data() + 2 * at, uint64_t(frames) * 4, 0, nullptr, -1.0, slice);
        slices.push_back(slice);
    }
    uint64_t produced = 0;
    for (auto _ : state) {
        for (NMediaSample* slice : slices) {
            NSmartPtr<NMediaSample> out;
            converter->convert(slice, out);
            produced += out->length() / 4;
            benchmark::DoNotOptimize(out.get());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRate);
    state.counters["out_frames_per_s"] = double(produced) / double(state.iterations());
}

void convert48To44(benchmark::State& state)
{
    convert48To44With(state, NPCMConverter::WindowSums::Decomposed);
}
BENCHMARK(convert48To44)->Unit(benchmark::kMillisecond);

void convert48To44TapByTap(benchmark::State& state)
{
    convert48To44With(state, NPCMConverter::WindowSums::Direct);
}
BENCHMARK(convert48To44TapByTap)->Unit(benchmark::kMillisecond);

void opusEncodeAnchor(benchmark::State& state)
{
    std::vector<int16_t> pcm = secondOfMusic();
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) {
        state.SkipWithError("libopus refuses 48000 x 2");
        return;
    }
    uint8_t packet[3840];
    for (auto _ : state) {
        for (int32_t at = 0; at < kRate; at += 960) {
            opus_int32 n = opus_encode(encoder, pcm.data() + 2 * at, 960, packet, sizeof packet);
            benchmark::DoNotOptimize(n);
        }
    }
    opus_encoder_destroy(encoder);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRate);
}
BENCHMARK(opusEncodeAnchor)->Unit(benchmark::kMillisecond);

} // namespace AudioBench
