#include "ZuShared/media/NPCMConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZU_PCM_X86 1
#endif

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferPool.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "PCMConverter"

N_REGISTER_CLASS_NAME(NPCMConverter);

namespace {

constexpr double kPCMKaiserBeta = 3.395321052261458;

// The three rates the converter knows, ascending.
constexpr int64_t kPCMRates[] = { 44100, 48000, 96000 };

struct PCMRatePair {
    int64_t from;
    int64_t to;
    int64_t up;
    int64_t down;
};

constexpr PCMRatePair kPCMRatePairs[] = {
    { 44100, 48000, 160, 147 },
    { 44100, 96000, 320, 147 },
    { 48000, 44100, 147, 160 },
    { 48000, 96000, 2, 1 },
    { 96000, 44100, 147, 320 },
    { 96000, 48000, 1, 2 },
};

bool pcmRateKnown(int64_t rate)
{
    return std::find(std::begin(kPCMRates), std::end(kPCMRates), rate) != std::end(kPCMRates);
}

// 1 + sum of x^k / (k!)^2 for k = 1 .. 19: the zeroth-order modified Bessel
// function at 2 sqrt(x).
double pcmBesselSeries(double x)
{
    double sum = 1;
    double term = 1;
    for (int k = 1; k <= 19; ++k) {
        term *= x / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

template<typename Sample>
constexpr double pcmLowest()
{
    return double(std::numeric_limits<Sample>::min());
}

template<typename Sample>
constexpr double pcmHighest()
{
    return double(std::numeric_limits<Sample>::max());
}

template<typename Sample>
Sample pcmClamp(double value)
{
    return Sample(std::clamp(value, pcmLowest<Sample>(), pcmHighest<Sample>()));
}

// std::floor for the magnitudes of PCM (below 2^62) without a library call.
inline double pcmFloor(double x)
{
    double t = double(int64_t(x));
    return t > x ? t - 1 : t;
}

// The filter sums the windows of this many outputs side by side: their sums
// do not wait on each other's additions.
constexpr uint64_t kPCMWindowOutputs = 8;

bool pcmProcessorHasAVX2()
{
#if ZU_PCM_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Whether the kernels below use AVX2: decided once, or by a test.
bool& pcmWideKernels()
{
    static bool wide = pcmProcessorHasAVX2();
    return wide;
}

// How filter windows are summed: decomposed unless a test says otherwise.
NPCMConverter::WindowSums& pcmWindowSums()
{
    static NPCMConverter::WindowSums sums = NPCMConverter::WindowSums::Decomposed;
    return sums;
}

// The interpolated frames of one run between input frames a and b (two
// channels each) at n consecutive phases: floor(a wA + b wB) with the
// weights of each phase, in the pairs (wA, wA) and (wB, wB). Frame i goes to
// dst + 2 * kPCMWindowOutputs * i, the place of its tap in the window
// buffer. At phase 0 the weights are 1 and 0, which gives a exactly.
// Every variant does the same two products and one sum per value, rounded
// as doubles (no fused multiply-add), so all give the same bits; the floor
// of values in the 32-bit range through a 32-bit conversion is exact.
template<typename Sample>
void pcmInterpolateNarrow(const Sample* a, const Sample* b, const double* pairA, const double* pairB, uint64_t n,
    double* dst)
{
#if ZU_PCM_X86
    const __m128d va = _mm_set_pd(double(a[1]), double(a[0]));
    const __m128d vb = _mm_set_pd(double(b[1]), double(b[0]));
    const __m128d one = _mm_set1_pd(1.0);
    for (uint64_t i = 0; i < n; ++i) {
        __m128d x = _mm_add_pd(_mm_mul_pd(va, _mm_loadu_pd(pairA + 2 * i)), _mm_mul_pd(vb, _mm_loadu_pd(pairB + 2 * i)));
        __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(x));
        t = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, x), one));
        _mm_storeu_pd(dst + 2 * kPCMWindowOutputs * i, t);
    }
#else
    for (uint64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c)
            dst[2 * kPCMWindowOutputs * i + c] = pcmFloor(double(a[c]) * pairA[2 * i] + double(b[c]) * pairB[2 * i]);
    }
#endif
}

// The sums of kPCMWindowOutputs windows of taps frames each, both channels,
// every sum in tap order: sums[2 o + c] for output o, channel c.
void pcmWindowSumsNarrow(const double* h, uint64_t taps, const double* window, double* sums)
{
#if ZU_PCM_X86
    __m128d acc[kPCMWindowOutputs];
    for (uint64_t o = 0; o < kPCMWindowOutputs; ++o)
        acc[o] = _mm_setzero_pd();
    for (uint64_t t = 0; t < taps; ++t) {
        const __m128d tap = _mm_set1_pd(h[t]);
        const double* row = window + 2 * kPCMWindowOutputs * t;
        for (uint64_t o = 0; o < kPCMWindowOutputs; ++o)
            acc[o] = _mm_add_pd(acc[o], _mm_mul_pd(tap, _mm_loadu_pd(row + 2 * o)));
    }
    for (uint64_t o = 0; o < kPCMWindowOutputs; ++o)
        _mm_storeu_pd(sums + 2 * o, acc[o]);
#else
    double acc[2 * kPCMWindowOutputs] = {};
    for (uint64_t t = 0; t < taps; ++t) {
        const double* row = window + 2 * kPCMWindowOutputs * t;
        for (uint64_t i = 0; i < 2 * kPCMWindowOutputs; ++i)
            acc[i] += h[t] * row[i];
    }
    std::memcpy(sums, acc, sizeof acc);
#endif
}

#if ZU_PCM_X86
// The same with four doubles a step: two phases of one run, or two outputs.
template<typename Sample>
__attribute__((target("avx2"))) void pcmInterpolateWide(const Sample* a, const Sample* b, const double* pairA,
    const double* pairB, uint64_t n, double* dst)
{
    const __m256d va = _mm256_set_pd(double(a[1]), double(a[0]), double(a[1]), double(a[0]));
    const __m256d vb = _mm256_set_pd(double(b[1]), double(b[0]), double(b[1]), double(b[0]));
    uint64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m256d x = _mm256_add_pd(_mm256_mul_pd(va, _mm256_loadu_pd(pairA + 2 * i)),
            _mm256_mul_pd(vb, _mm256_loadu_pd(pairB + 2 * i)));
        x = _mm256_floor_pd(x);
        _mm_storeu_pd(dst + 2 * kPCMWindowOutputs * i, _mm256_castpd256_pd128(x));
        _mm_storeu_pd(dst + 2 * kPCMWindowOutputs * (i + 1), _mm256_extractf128_pd(x, 1));
    }
    if (i < n) {
        __m128d x = _mm_add_pd(_mm_mul_pd(_mm256_castpd256_pd128(va), _mm_loadu_pd(pairA + 2 * i)),
            _mm_mul_pd(_mm256_castpd256_pd128(vb), _mm_loadu_pd(pairB + 2 * i)));
        _mm_storeu_pd(dst + 2 * kPCMWindowOutputs * i, _mm_floor_pd(x));
    }
}

__attribute__((target("avx2"))) void pcmWindowSumsWide(const double* h, uint64_t taps, const double* window,
    double* sums)
{
    constexpr uint64_t kVectors = kPCMWindowOutputs / 2;
    __m256d acc[kVectors];
    for (uint64_t v = 0; v < kVectors; ++v)
        acc[v] = _mm256_setzero_pd();
    for (uint64_t t = 0; t < taps; ++t) {
        const __m256d tap = _mm256_set1_pd(h[t]);
        const double* row = window + 2 * kPCMWindowOutputs * t;
        for (uint64_t v = 0; v < kVectors; ++v)
            acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(tap, _mm256_loadu_pd(row + 4 * v)));
    }
    for (uint64_t v = 0; v < kVectors; ++v)
        _mm256_storeu_pd(sums + 4 * v, acc[v]);
}
#endif

template<typename Sample>
void pcmInterpolate(bool wide, const Sample* a, const Sample* b, const double* pairA, const double* pairB, uint64_t n,
    double* dst)
{
#if ZU_PCM_X86
    if (wide) {
        pcmInterpolateWide(a, b, pairA, pairB, n, dst);
        return;
    }
#endif
    (void)wide;
    pcmInterpolateNarrow(a, b, pairA, pairB, n, dst);
}

void pcmWindowSums(bool wide, const double* h, uint64_t taps, const double* window, double* sums)
{
#if ZU_PCM_X86
    if (wide) {
        pcmWindowSumsWide(h, taps, window, sums);
        return;
    }
#endif
    (void)wide;
    pcmWindowSumsNarrow(h, taps, window, sums);
}

} // namespace

NPCMConverter::NPCMConverter()
{
    NMediaSampleBufferPool::create(m_pool);
    NMutableData::create(m_carry);
    NMutableData::create(m_carrySpare);
    m_weightA.assign(1, 1.0);
    m_weightB.assign(1, 0.0);
    m_weightPairs.assign(4, 0.0);
}

NPCMConverter::~NPCMConverter() = default;

NResult NPCMConverter::setInputType(NMediaType* type)
{
    bool usable = type && type->subType() == kNMediaTypePCM && type->hasKey(kNMediaTypeChannels)
        && type->hasKey(kNMediaTypeSampleRate) && type->hasKey(kNMediaTypeDepthBits);
    int64_t depth = usable ? type->int64ForKey(kNMediaTypeDepthBits) : 0;
    int64_t channels = usable ? type->int64ForKey(kNMediaTypeChannels) : 0;
    // A rate of zero or less has no frames per second to convert.
    int64_t rate = usable ? type->int64ForKey(kNMediaTypeSampleRate) : 0;
    if (!usable || (depth != 16 && depth != 32) || channels < 2 || rate <= 0) {
        NLog(kModule, this, 3, "unsupported type: %N", static_cast<NObject*>(type));
        return NResult { -1 };
    }
    m_inputType = type;
    m_inputRate = rate;
    m_inputChannels = channels;
    m_inputDepth = depth;
    return NResult {};
}

void NPCMConverter::copyOutputTypes(NSmartPtr<NMutableArray>& out)
{
    out = nullptr;
    if (!m_inputType)
        return;
    NMutableArray::create(out);
    int32_t rate = int32_t(m_inputRate);
    int32_t depth = int32_t(m_inputDepth);
    int32_t otherDepth = depth == 32 ? 16 : 32;
    NSmartPtr<NMediaType> type;
    if (m_inputChannels > 2) {
        NMediaType::createPCM(2, rate, depth, type);
        out->addObject(type);
    }
    NMediaType::createPCM(2, rate, otherDepth, type);
    out->addObject(type);
    if (!pcmRateKnown(m_inputRate)) {
        NLog(kModule, this, 3, "input sample rate [%d] is not supported.", rate);
        return;
    }
    for (int64_t other : kPCMRates) {
        if (other == m_inputRate)
            continue;
        NMediaType::createPCM(2, int32_t(other), depth, type);
        out->addObject(type);
        NMediaType::createPCM(2, int32_t(other), otherDepth, type);
        out->addObject(type);
    }
}

NResult NPCMConverter::setOutputType(NMediaType* type)
{
    NSmartPtr<NMutableArray> types;
    copyOutputTypes(types);
    if (!type || !types || type->intForKey(kNMediaTypeChannels) != 2)
        return NResult { -1 };
    bool listed = false;
    for (uint64_t i = 0; i < types->count() && !listed; ++i)
        listed = type->isEqual(types->objectAtIndexNoRetain(i));
    if (!listed)
        return NResult { -1 };

    m_outputType = type;
    m_outputRate = type->int64ForKey(kNMediaTypeSampleRate);
    m_outputDepth = type->int64ForKey(kNMediaTypeDepthBits);
    m_outputChannels = 2;
    m_channelStage = m_inputChannels != 2;
    m_rateStage = m_inputRate != m_outputRate;
    m_up = 1;
    m_down = 1;
    if (m_rateStage) {
        for (const PCMRatePair& pair : kPCMRatePairs) {
            if (pair.from == m_inputRate && pair.to == m_outputRate) {
                m_up = pair.up;
                m_down = pair.down;
            }
        }
        // The filter runs at the up-sampled rate: design it for L.
        designFilter(m_outputRate < m_inputRate ? 6 : 0);
    } else {
        designFilter(0);
    }
    m_weightA.assign(size_t(m_up), 1.0);
    m_weightB.assign(size_t(m_up), 0.0);
    for (int64_t k = 1; k < m_up; ++k) {
        m_weightA[size_t(k)] = 1.0 - double(k) / double(m_up);
        m_weightB[size_t(k)] = double(k) / double(m_up);
    }
    // Each weight twice, once per channel: the kernels read a phase's
    // weights for both channels at once.
    m_weightPairs.assign(size_t(4 * m_up), 0.0);
    for (size_t k = 0; k < size_t(m_up); ++k) {
        m_weightPairs[2 * k] = m_weightPairs[2 * k + 1] = m_weightA[k];
        m_weightPairs[size_t(2 * m_up) + 2 * k] = m_weightPairs[size_t(2 * m_up) + 2 * k + 1] = m_weightB[k];
    }

    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    NSmartPtr<NString> part;
    if (m_channelStage) {
        NString::withCStringFormat(part, "channels [%d] -> [%d]", int32_t(m_inputChannels), 2);
        parts->addObject(part);
    }
    if (m_rateStage) {
        NString::withCStringFormat(part, "sample rate [%d] -> [%d]", int32_t(m_inputRate), int32_t(m_outputRate));
        parts->addObject(part);
    }
    if (m_inputDepth != m_outputDepth) {
        NString::withCStringFormat(part, "depth bits [%d] -> [%d]", int32_t(m_inputDepth), int32_t(m_outputDepth));
        parts->addObject(part);
    }
    std::string joined;
    for (uint64_t i = 0; i < parts->count(); ++i) {
        if (i)
            joined += "; ";
        joined += static_cast<NString*>(parts->objectAtIndexNoRetain(i))->stdString();
    }
    NLog(kModule, this, 3, "converting: %s.", joined.c_str());
    return NResult {};
}

void NPCMConverter::designFilter(int32_t mode)
{
    m_filterMode = mode;
    m_taps.clear();
    m_tapSum = 0;
    m_windowSums.clear();
    m_windowSumsPrepared = false;
    if (mode == 0)
        return;
    // The cut-off is the output's Nyquist frequency relative to the rate of
    // the up-sampled stream the filter runs on.
    double cutOff = double(std::min(m_inputRate, m_outputRate));
    double fc = m_inputRate > 0 ? cutOff / (2.0 * double(m_inputRate) * double(m_up)) : 0;
    size_t count = 21;
    double order = 20;
    if (mode == 6) {
        double rate = double(m_inputRate);
        order = std::ceil(32.05 / (2.285 * 2 * M_PI * 800 / rate));
        count = size_t(order) + 1;
    }
    m_taps.assign(count, 0.0);
    if (count % 2)
        m_taps[count / 2] = 2 * fc;
    size_t half = std::max<size_t>(1, count / 2);
    for (size_t i = 0; i < half; ++i) {
        double t = (double(i) - double(count - 1) / 2) * M_PI;
        double value = std::sin(2 * t * fc) / t;
        m_taps[i] = value;
        m_taps[count - 1 - i] = value;
    }
    if (mode == 6) {
        double scale = pcmBesselSeries((kPCMKaiserBeta / 2) * (kPCMKaiserBeta / 2));
        for (size_t j = 0; j < count; ++j) {
            double x = 2 * double(j) / order - 1;
            m_taps[j] *= pcmBesselSeries((kPCMKaiserBeta / 2) * (kPCMKaiserBeta / 2) * (1 - x * x)) / scale;
        }
    } else if (mode >= 1 && mode <= 5) {
        for (size_t i = 0; i < (count + 1) / 2; ++i) {
            double n = double(i);
            double window = 1;
            if (mode == 2)
                window = 1 - std::fabs(n - order / 2) * 2 / order;
            else if (mode == 3)
                window = 0.5 - 0.5 * std::cos(2 * M_PI * n / order);
            else if (mode == 4)
                window = 0.54 - 0.46 * std::cos(2 * M_PI * n / order);
            else if (mode == 5)
                window = 0.42 - 0.5 * std::cos(2 * M_PI * n / order) + 0.08 * std::cos(4 * M_PI * n / order);
            m_taps[i] *= window;
            if (count - 1 - i != i)
                m_taps[count - 1 - i] *= window;
        }
    } else {
        NLog(kModule, this, 3, "filter type [%d] is not supported.", mode);
    }
    for (double tap : m_taps)
        m_tapSum += tap;
    m_window.assign(2 * kPCMWindowOutputs * m_taps.size(), 0.0);
    m_windowSums.clear();
    m_windowSumsPrepared = false;
}

bool NPCMConverter::useWideKernelsForTesting(bool wide)
{
    bool previous = pcmWideKernels();
    pcmWideKernels() = wide && pcmProcessorHasAVX2();
    return previous;
}

NPCMConverter::WindowSums NPCMConverter::useWindowSumsForTesting(WindowSums sums)
{
    WindowSums previous = pcmWindowSums();
    pcmWindowSums() = sums;
    return previous;
}

uint64_t NPCMConverter::carriedFrames() const
{
    uint64_t frameBytes = uint64_t(2 * m_inputDepth / 8);
    return frameBytes ? m_carry->length() / frameBytes : 0;
}

uint64_t NPCMConverter::inputBytesFor(uint64_t outputBytes) const
{
    if (!m_outputType || m_rateStage)
        return 0;
    uint64_t inFrame = uint64_t(m_inputDepth / 8 * m_inputChannels);
    uint64_t outFrame = uint64_t(m_outputDepth / 8 * m_outputChannels);
    if (!inFrame || !outFrame)
        return 0;
    return (outputBytes + outFrame - 1) / outFrame * inFrame;
}

void NPCMConverter::resetCarry()
{
    m_carry->setLength(0);
    m_carryConsumed = false;
}

void NPCMConverter::convert(NMediaSample* sample, NSmartPtr<NMediaSample>& out)
{
    NSmartPtr<NMediaSample> current(sample);
    out = current;
    if (!sample || !m_outputType)
        return;
    NSmartPtr<NMediaSample> next;
    if (m_channelStage) {
        convertChannels(current, next);
        current = next;
    }
    if (m_rateStage) {
        convertRate(current, next);
        current = next;
    }
    if (m_inputDepth != m_outputDepth) {
        convertDepth(current, next);
        current = next;
    }
    out = current;
}

void NPCMConverter::makeOutput(NMediaSample* in, uint64_t length, NSmartPtr<NMediaSample>& out, uint8_t*& bytes)
{
    NSmartPtr<NMediaSampleBufferPooled> buffer;
    m_pool->getBuffer(buffer);
    buffer->setLength(length);
    bytes = buffer->mutableBytes();
    bool stamped = in->flags() & kNMediaSampleFlagsTimeStampMask;
    NMediaSample::create(m_outputType, buffer, stamped ? uint64_t(kNMediaSampleFlagTimeStamp) : 0, nullptr, in->timeStamp(), out);
}

void NPCMConverter::convertChannels(NMediaSample* in, NSmartPtr<NMediaSample>& out)
{
    uint64_t sampleBytes = uint64_t(m_inputDepth / 8);
    uint64_t inFrame = sampleBytes * uint64_t(m_inputChannels);
    uint64_t outFrame = sampleBytes * 2;
    NMediaSampleBuffer* buffer = in->bufferNoRetain();
    uint64_t frames = buffer ? buffer->length() / inFrame : 0;
    uint8_t* target = nullptr;
    makeOutput(in, frames * outFrame, out, target);
    const uint8_t* source = frames ? buffer->bytes() : nullptr;
    for (uint64_t i = 0; i < frames; ++i)
        std::memcpy(target + i * outFrame, source + i * inFrame, outFrame);
}

void NPCMConverter::convertDepth(NMediaSample* in, NSmartPtr<NMediaSample>& out)
{
    NMediaSampleBuffer* buffer = in->bufferNoRetain();
    uint64_t inBytes = uint64_t(m_inputDepth / 8);
    uint64_t count = buffer ? buffer->length() / (2 * inBytes) * 2 : 0;
    uint8_t* target = nullptr;
    makeOutput(in, count * uint64_t(m_outputDepth / 8), out, target);
    if (!count)
        return;
    const uint8_t* source = buffer->bytes();
    if (m_inputDepth == 16) {
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t v;
            std::memcpy(&v, source + 2 * i, 2);
            uint32_t wide = uint32_t(v) << 16 | v;
            std::memcpy(target + 4 * i, &wide, 4);
        }
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, source + 4 * i, 4);
        uint16_t narrow = uint16_t(v >> 16);
        std::memcpy(target + 2 * i, &narrow, 2);
    }
}

void NPCMConverter::convertRate(NMediaSample* in, NSmartPtr<NMediaSample>& out)
{
    uint64_t frameBytes = uint64_t(2 * m_inputDepth / 8);
    NMediaSampleBuffer* buffer = in->bufferNoRetain();
    uint64_t frames = buffer ? buffer->length() / frameBytes : 0;
    bool stamped = in->flags() & kNMediaSampleFlagsTimeStampMask;
    double stamp = stamped ? in->timeStamp() - m_drift : 0.0;

    NSmartPtr<NMediaSampleBufferPooled> target;
    m_pool->getBuffer(target);
    // An empty input has no last frame to join the next block to: it yields
    // an empty output and leaves the carry and the drift alone.
    uint64_t produced = 0;
    if (frames) {
        uint64_t carried = m_carry->length() / frameBytes;
        uint64_t upFrames = (frames - 1) * uint64_t(m_up) + 1;
        if (carried)
            upFrames += uint64_t(m_up) - 1 + (m_carryConsumed ? 0 : carried);
        uint64_t capacity = upFrames / uint64_t(m_down) + 1;
        target->setLength(capacity * frameBytes);
        if (m_inputDepth == 16) {
            produced = resample(reinterpret_cast<const int16_t*>(buffer->bytes()), frames,
                reinterpret_cast<int16_t*>(target->mutableBytes()), capacity);
        } else {
            produced = resample(reinterpret_cast<const int32_t*>(buffer->bytes()), frames,
                reinterpret_cast<int32_t*>(target->mutableBytes()), capacity);
        }
        target->setLength(produced * frameBytes);
        if (stamped)
            m_drift += double(frames) / double(m_inputRate) - double(produced) / double(m_outputRate);
    }
    NMediaSample::create(m_outputType, target, kNMediaSampleFlagTimeStamp, nullptr, stamp, out);
}

// Where up-sampled frames of a block come from: frame m is a carried frame
// while m is below the count of carried frames still unused, else position
// q = m - unused + start of the interpolated run over the extended input E
// (the last frame of the previous block, when there is one, then this
// block's frames): q = e L + k is E[e] for k = 0 and the interpolation
// between E[e] and E[e + 1] otherwise.
template<typename Sample>
struct PCMBlockFrames {
    const Sample* in;
    const Sample* carry;
    const Sample* last;
    uint64_t unused;
    uint64_t start;
    uint64_t extended;

    const Sample* source(uint64_t e) const { return start ? (e ? in + 2 * (e - 1) : last) : in + 2 * e; }
    const Sample* next(uint64_t e) const { return e + 1 < extended ? source(e + 1) : source(e); }
};

// The filtered outputs begin .. end - 1 of a block, kPCMWindowOutputs at a
// time: the up-sampled frames of their windows (only those, run by run, with
// the double formula of the definition), then the windows' sums side by
// side, each over its taps in order, so the results are those of the
// definition to the last bit.
template<typename Sample>
void NPCMConverter::filterWindows(const Sample* in, uint64_t frames, Sample* out, uint64_t begin, uint64_t end)
{
    const uint64_t up = uint64_t(m_up);
    const uint64_t down = uint64_t(m_down);
    const uint64_t taps = m_taps.size();
    const uint64_t carryFrames = m_carry->length() / (2 * sizeof(Sample));
    const Sample* carry = reinterpret_cast<const Sample*>(m_carry->bytes());
    PCMBlockFrames<Sample> block { in, carry, carryFrames ? carry + 2 * (carryFrames - 1) : nullptr,
        carryFrames && !m_carryConsumed ? carryFrames : 0, carryFrames ? 1u : 0u, frames + (carryFrames ? 1 : 0) };
    const double* pairA = m_weightPairs.data();
    const double* pairB = pairA + 2 * up;
    double* window = m_window.data();
    const double low = pcmLowest<Sample>();
    const double high = pcmHighest<Sample>();
    const bool wide = pcmWideKernels();
    // Run and phase of the window's first interpolated frame, stepped from
    // output to output once the windows start past the carried frames (a
    // division per output would cost as much as a tenth of the stage).
    bool stepping = false;
    uint64_t runOfWindow = 0;
    uint64_t phaseOfWindow = 0;
    for (uint64_t first = begin; first < end; first += kPCMWindowOutputs) {
        uint64_t outputs = std::min(kPCMWindowOutputs, end - first);
        for (uint64_t o = 0; o < outputs; ++o) {
            double* column = window + 2 * o;
            uint64_t m = (first + o) * down;
            uint64_t t = 0;
            for (; t < taps && m + t < block.unused; ++t) {
                column[2 * kPCMWindowOutputs * t] = double(carry[2 * (m + t)]);
                column[2 * kPCMWindowOutputs * t + 1] = double(carry[2 * (m + t) + 1]);
            }
            if (t == taps)
                continue;
            uint64_t e = 0;
            uint64_t k = 0;
            if (m < block.unused) {
                e = block.start / up;
                k = block.start - e * up;
            } else {
                if (!stepping) {
                    uint64_t q = m - block.unused + block.start;
                    runOfWindow = q / up;
                    phaseOfWindow = q - runOfWindow * up;
                    stepping = true;
                }
                e = runOfWindow;
                k = phaseOfWindow;
                phaseOfWindow += down;
                while (phaseOfWindow >= up) {
                    phaseOfWindow -= up;
                    ++runOfWindow;
                }
            }
            while (t < taps) {
                uint64_t n = std::min(taps - t, up - k);
                pcmInterpolate(wide, block.source(e), block.next(e), pairA + 2 * k, pairB + 2 * k, n,
                    column + 2 * kPCMWindowOutputs * t);
                t += n;
                k = 0;
                ++e;
            }
        }
        double sums[2 * kPCMWindowOutputs];
        pcmWindowSums(wide, m_taps.data(), taps, window, sums);
        for (uint64_t o = 0; o < 2 * outputs; ++o)
            out[2 * first + o] = Sample(pcmFloor(std::clamp(sums[o] / m_tapSum, low, high)));
    }
}

// Up-sampled frames from m on, as PCMBlockFrames describes, one after the
// other.
template<typename Sample>
struct PCMFrameCursor {
    const PCMBlockFrames<Sample>& block;
    const double* weightA;
    const double* weightB;
    uint64_t up;
    uint64_t m = 0;
    uint64_t e = 0;
    uint64_t k = 0;

    PCMFrameCursor(const PCMBlockFrames<Sample>& frames, const double* a, const double* b, uint64_t factor,
        uint64_t position)
        : block(frames)
        , weightA(a)
        , weightB(b)
        , up(factor)
    {
        seek(position);
    }

    void seek(uint64_t position)
    {
        m = position;
        e = 0;
        k = 0;
        if (m < block.unused)
            return;
        uint64_t q = m - block.unused + block.start;
        e = q / up;
        k = q - e * up;
    }

    // Interpolation between two values in range stays in range.
    void frame(Sample* to) const
    {
        if (m < block.unused) {
            to[0] = block.carry[2 * m];
            to[1] = block.carry[2 * m + 1];
            return;
        }
        const Sample* a = block.source(e);
        if (!k) {
            to[0] = a[0];
            to[1] = a[1];
            return;
        }
        const Sample* b = block.next(e);
        to[0] = Sample(pcmFloor(double(a[0]) * weightA[k] + double(b[0]) * weightB[k]));
        to[1] = Sample(pcmFloor(double(a[1]) * weightA[k] + double(b[1]) * weightB[k]));
    }

    void advance(uint64_t steps)
    {
        if (m < block.unused) {
            seek(m + steps);
            return;
        }
        m += steps;
        k += steps;
        while (k >= up) {
            k -= up;
            ++e;
        }
    }
};

// One filtered sample of one channel, its window (from up-sampled frame
// `position` on) summed tap by tap in order with the same double formula as
// filterWindows, so with the same result.
template<typename Sample>
Sample NPCMConverter::filterOne(const PCMBlockFrames<Sample>& block, uint64_t position, int channel) const
{
    const uint64_t up = uint64_t(m_up);
    const uint64_t taps = m_taps.size();
    const double* h = m_taps.data();
    const double* weightA = m_weightA.data();
    const double* weightB = m_weightB.data();
    double sum = 0;
    uint64_t t = 0;
    for (; t < taps && position + t < block.unused; ++t)
        sum += h[t] * double(block.carry[2 * (position + t) + uint64_t(channel)]);
    if (t < taps) {
        uint64_t q = position + t - block.unused + block.start;
        uint64_t e = q / up;
        uint64_t k = q - e * up;
        for (; t < taps; ++e, k = 0) {
            const double a = double(block.source(e)[channel]);
            const double b = double(block.next(e)[channel]);
            if (!k) {
                sum += h[t++] * a;
                k = 1;
            }
            for (; k < up && t < taps; ++k, ++t)
                sum += h[t] * pcmFloor(a * weightA[k] + b * weightB[k]);
        }
    }
    return Sample(pcmFloor(std::clamp(sum / m_tapSum, pcmLowest<Sample>(), pcmHighest<Sample>())));
}

// The filtered outputs begin .. end - 1 of a block whose windows read no
// carried frame, from the input frames each window spans; a channel the
// decomposed sum leaves undecided is summed tap by tap.
template<typename Sample>
void NPCMConverter::filterDecomposed(const PCMBlockFrames<Sample>& block, Sample* out, uint64_t begin, uint64_t end)
{
    if (begin >= end)
        return;
    const uint64_t up = uint64_t(m_up);
    const uint64_t down = uint64_t(m_down);
    const uint64_t taps = m_taps.size();
    // Window j starts at position q of the extended input's runs (run q / L,
    // phase q mod L) and its last tap reads run (q + T - 1) / L.
    auto position = [&](uint64_t j) { return j * down - block.unused + block.start; };
    // A window that starts at the previous block's last frame, or ends at
    // this block's last frame (whose next frame is itself), reads its frames
    // from here; the others read this block's input where it lies.
    Sample edge[2 * (NPCMWindowSums::kMaxRuns + 1)];
    auto sumEdge = [&](uint64_t j) {
        uint64_t q = position(j);
        uint64_t run = q / up;
        uint64_t phase = q % up;
        uint64_t runs = m_windowSums.runCount(phase);
        if (run + runs > block.extended) {
            m_undecided.push_back(2 * j);
            m_undecided.push_back(2 * j + 1);
            return;
        }
        for (uint64_t r = 0; r <= runs; ++r) {
            const Sample* frame = r < runs ? block.source(run + r) : block.next(run + runs - 1);
            edge[2 * r] = frame[0];
            edge[2 * r + 1] = frame[1];
        }
        unsigned decided = m_windowSums.sum(phase, edge, out + 2 * j);
        for (uint64_t c = 0; c < 2; ++c) {
            if (!(decided & (1u << c)))
                m_undecided.push_back(2 * j + c);
        }
    };
    m_undecided.clear();
    uint64_t j = begin;
    for (; j < end && position(j) / up < block.start; ++j)
        sumEdge(j);
    // Then the windows whose last run ends before the block's last frame:
    // those with q + T - 1 < (extended - 1) L.
    uint64_t bulkEnd = j;
    if ((block.extended - 1) * up + 1 > taps) {
        uint64_t limit = (block.extended - 1) * up + 1 - taps;
        if (position(j) < limit)
            bulkEnd = std::min(end, (limit + block.unused - block.start + down - 1) / down);
    }
    if (bulkEnd > j) {
        size_t before = m_undecided.size();
        uint64_t q = position(j);
        m_windowSums.sumWindows(q % up, down, block.in + 2 * (q / up - block.start), bulkEnd - j, out + 2 * j,
            m_undecided);
        for (size_t i = before; i < m_undecided.size(); ++i)
            m_undecided[i] += 2 * j;
        j = bulkEnd;
    }
    for (; j < end; ++j)
        sumEdge(j);

    if (pcmWindowSums() == WindowSums::Undecided) {
        m_undecided.clear();
        for (uint64_t index = 2 * begin; index < 2 * end; ++index)
            m_undecided.push_back(index);
    }
    for (uint64_t index : m_undecided)
        out[index] = filterOne(block, index / 2 * down, int(index % 2));
}

// Up-sampled frame m of a block (PCMBlockFrames) is computed only where an
// output reads it: an output's window, or the frame itself without filter.
template<typename Sample>
uint64_t NPCMConverter::resample(const Sample* in, uint64_t frames, Sample* out, uint64_t capacity)
{
    const uint64_t up = uint64_t(m_up);
    const uint64_t down = uint64_t(m_down);
    const uint64_t taps = m_taps.size();
    const uint64_t carryFrames = m_carry->length() / (2 * sizeof(Sample));
    const Sample* carry = reinterpret_cast<const Sample*>(m_carry->bytes());
    PCMBlockFrames<Sample> block { in, carry, carryFrames ? carry + 2 * (carryFrames - 1) : nullptr,
        carryFrames && !m_carryConsumed ? carryFrames : 0, carryFrames ? 1u : 0u, frames + (carryFrames ? 1 : 0) };
    const uint64_t upFrames = block.unused + (block.extended - 1) * up + 1 - block.start;

    uint64_t count = upFrames / down;
    if (taps) {
        if (upFrames % down < taps)
            count = count ? count - 1 : 0;
        // Windows stay inside the block; the frames of the rest are carried.
        uint64_t fitting = upFrames >= taps ? (upFrames - taps) / down + 1 : 0;
        count = std::min(count, fitting);
    }
    count = std::min(count, capacity);

    if (!taps) {
        PCMFrameCursor<Sample> cursor(block, m_weightA.data(), m_weightB.data(), up, 0);
        for (uint64_t j = 0; j < count; ++j) {
            cursor.frame(out + 2 * j);
            cursor.advance(down);
        }
    } else {
        if (!m_windowSumsPrepared && pcmWindowSums() != WindowSums::Direct) {
            m_windowSums.prepare(m_taps, m_tapSum, up, m_weightA, m_weightB);
            m_windowSumsPrepared = true;
        }
        if (m_windowSumsPrepared && m_windowSums.prepared() && pcmWindowSums() != WindowSums::Direct) {
            // The few windows that read carried frames are summed tap by
            // tap; the rest from their input frames.
            uint64_t decomposed = std::min(count, (block.unused + down - 1) / down);
            for (uint64_t j = 0; j < decomposed; ++j) {
                out[2 * j] = filterOne(block, j * down, 0);
                out[2 * j + 1] = filterOne(block, j * down, 1);
            }
            filterDecomposed<Sample>(block, out, decomposed, count);
        } else {
            filterWindows<Sample>(in, frames, out, 0, count);
        }
    }

    // The frames from the next output's position on wait for the next block;
    // at least the last one, which joins the blocks.
    uint64_t rest = upFrames - count * down;
    uint64_t keep = std::max<uint64_t>(rest, 1);
    m_carrySpare->setLength(2 * keep * sizeof(Sample));
    Sample* next = reinterpret_cast<Sample*>(m_carrySpare->mutableBytes());
    PCMFrameCursor<Sample> cursor(block, m_weightA.data(), m_weightB.data(), up, upFrames - keep);
    for (uint64_t i = 0; i < keep; ++i) {
        cursor.frame(next + 2 * i);
        cursor.advance(1);
    }
    std::swap(m_carry, m_carrySpare);
    m_carryConsumed = rest == 0;
    return count;
}
