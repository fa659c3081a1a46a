#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/media/NPCMWindowSums.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMediaSample;
class NMediaSampleBufferPool;
class NMediaType;
class NMutableArray;
class NMutableData;
template<typename Sample>
struct PCMBlockFrames;

// Converts interleaved signed PCM (two or more channels; 44100, 48000 or
// 96000 Hz; 16 or 32 bits) into two-channel PCM at another rate and depth, in
// up to three stages, always in this order: channel reduction (the first two
// channels are kept), rate conversion (linear up-sampling by L, low-pass
// filtering and decimation by M) and depth conversion. State carried between
// samples (the up-sampled tail, the time-stamp drift) keeps a continuous
// stream continuous. The filter's outputs are those of its windows summed
// tap by tap over the up-sampled frames; most are computed from the few
// input frames a window spans instead (NPCMWindowSums), to the same bits.
//
// Configured with setInputType, then setOutputType (one of copyOutputTypes),
// then fed with convert() in stream order, all from one thread.
class NPCMConverter : public NObject {
    N_CLASS(NPCMConverter, NObject)
public:
    NPCMConverter();
    ~NPCMConverter() override;

    // 0, or -1 for anything but 16- or 32-bit PCM of two or more channels
    // with rate, channels and depth.
    NResult setInputType(NMediaType* type);
    // Two-channel types this input converts to; null before setInputType.
    void copyOutputTypes(NSmartPtr<NMutableArray>& out);
    // 0 when the type equals one of copyOutputTypes and has two channels;
    // -1 otherwise. Rebuilds the factors, weights and filter, keeping the
    // carried frames and the drift.
    NResult setOutputType(NMediaType* type);
    // The converted sample (the input itself when no stage runs). Whole
    // frames only: a trailing partial frame is ignored.
    void convert(NMediaSample* sample, NSmartPtr<NMediaSample>& out);
    // Forgets the carried up-sampled frames.
    void resetCarry();
    // The input bytes that convert to at least `outputBytes` bytes of
    // output; 0 when that is not known block by block (the rate stage runs)
    // or before setOutputType.
    uint64_t inputBytesFor(uint64_t outputBytes) const;

    // Designs the low-pass filter of a mode: 0 none, 1 to 5 a 21-tap filter
    // windowed rectangular, triangular, Hann, Hamming or Blackman, 6 a
    // Kaiser-windowed filter for an 800 Hz transition band.
    void designFilter(int32_t mode);
    int32_t upFactor() const { return int32_t(m_up); }
    int32_t downFactor() const { return int32_t(m_down); }
    const std::vector<double>& filterTaps() const { return m_taps; }
    double filterTapSum() const { return m_tapSum; }
    uint64_t carriedFrames() const;
    double drift() const { return m_drift; }
    // The rate stage runs AVX2 kernels where the processor has them, others
    // elsewhere, with the same results; tests run both. Answers the previous
    // choice; true is ignored without AVX2.
    static bool useWideKernelsForTesting(bool wide);
    // How filter windows are summed: tap by tap (Direct), from the input
    // frames they span where that decides the sample (Decomposed, the
    // default), or decomposed and then every one left undecided, so summed
    // tap by tap after all (Undecided). All give the same results; tests compare them. Answers
    // the previous choice.
    enum class WindowSums { Direct, Decomposed, Undecided };
    static WindowSums useWindowSumsForTesting(WindowSums sums);

private:
    void convertChannels(NMediaSample* in, NSmartPtr<NMediaSample>& out);
    void convertRate(NMediaSample* in, NSmartPtr<NMediaSample>& out);
    void convertDepth(NMediaSample* in, NSmartPtr<NMediaSample>& out);
    void makeOutput(NMediaSample* in, uint64_t length, NSmartPtr<NMediaSample>& out, uint8_t*& bytes);
    template<typename Sample>
    uint64_t resample(const Sample* in, uint64_t frames, Sample* out, uint64_t capacity);
    template<typename Sample>
    void filterWindows(const Sample* in, uint64_t frames, Sample* out, uint64_t begin, uint64_t end);
    template<typename Sample>
    void filterDecomposed(const PCMBlockFrames<Sample>& block, Sample* out, uint64_t begin, uint64_t end);
    template<typename Sample>
    Sample filterOne(const PCMBlockFrames<Sample>& block, uint64_t position, int channel) const;

    NSmartPtr<NMediaSampleBufferPool> m_pool;
    NSmartPtr<NMediaType> m_inputType;
    NSmartPtr<NMediaType> m_outputType;
    int64_t m_inputRate = 0;
    int64_t m_inputChannels = 0;
    int64_t m_inputDepth = 0;
    int64_t m_outputDepth = 0;
    int64_t m_outputRate = 0;
    int64_t m_outputChannels = 2;
    bool m_channelStage = false;
    bool m_rateStage = false;
    int64_t m_up = 1;
    int64_t m_down = 1;
    // Weights (1 - k / L, k / L) of interpolated frame k, at index k (0 unused).
    std::vector<double> m_weightA;
    std::vector<double> m_weightB;
    // m_weightA then m_weightB, each weight twice (once per channel).
    std::vector<double> m_weightPairs;
    int32_t m_filterMode = 0;
    std::vector<double> m_taps;
    double m_tapSum = 0;
    // The up-sampled frames of the windows being summed, tap by tap.
    std::vector<double> m_window;
    // Prepared at the first block after the filter or the weights change.
    NPCMWindowSums m_windowSums;
    bool m_windowSumsPrepared = false;
    // The outputs (2 j + channel) of a block the decomposed sums left open.
    std::vector<uint64_t> m_undecided;
    // The up-sampled frames no output has used yet (two channels of the
    // input depth); its last frame is always the last input frame.
    NSmartPtr<NMutableData> m_carry;
    // The next carry is built here while the current one is read.
    NSmartPtr<NMutableData> m_carrySpare;
    bool m_carryConsumed = false;
    double m_drift = 0;
};
