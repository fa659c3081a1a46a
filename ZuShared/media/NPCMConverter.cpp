#include "ZuShared/media/NPCMConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

// floor(n / d) for |n| below 2^44 and 0 < d <= 1024 through the processor's
// double division (far quicker than a 64-bit integer division): an exact
// quotient is exact in double, and any other lies at least 1 / d from an
// integer, much more than the division's rounding error.
inline int64_t pcmFloorDiv(int64_t n, int64_t d)
{
    return int64_t(pcmFloor(double(n) / double(d)));
}


} // namespace

// Walks the up-sampled frames of the interpolated run, one position at a
// time, with the exact integer value of each interpolation: frame k of the
// run between a and b is a + floor((b - a) k / L), kept as quotient and
// remainder. Where the remainder is 0 the value is an integer exactly, and
// the double arithmetic of the definition may land just below it: only
// there the double formula is evaluated. Anywhere else the rounding error
// (below 2^-19) cannot cross an integer, as the exact value is at least
// 1 / L away from one.
template<typename Sample>
struct PCMRunWalker {
    const Sample* in;
    const Sample* last;
    bool hasCarry;
    uint64_t extended;
    int64_t up;
    const double* weightA;
    const double* weightB;
    uint64_t e = 0;
    int64_t phase = 0;
    int64_t a[2] = { 0, 0 };
    int64_t b[2] = { 0, 0 };
    int64_t q[2] = { 0, 0 };
    int64_t r[2] = { 0, 0 };
    int64_t dq[2] = { 0, 0 };
    int64_t dr[2] = { 0, 0 };

    const Sample* source(uint64_t index) const { return hasCarry ? (index ? in + 2 * (index - 1) : last) : in + 2 * index; }

    void start(uint64_t position)
    {
        e = uint64_t(pcmFloorDiv(int64_t(position), up));
        phase = int64_t(position) - int64_t(e) * up;
        enterRun();
        for (int c = 0; c < 2; ++c) {
            int64_t t = (b[c] - a[c]) * phase;
            int64_t whole = pcmFloorDiv(t, up);
            q[c] = a[c] + whole;
            r[c] = t - whole * up;
        }
    }

    void enterRun()
    {
        const Sample* first = source(e);
        const Sample* second = e + 1 < extended ? source(e + 1) : first;
        for (int c = 0; c < 2; ++c) {
            a[c] = first[c];
            b[c] = second[c];
            int64_t d = b[c] - a[c];
            dq[c] = pcmFloorDiv(d, up);
            dr[c] = d - dq[c] * up;
            q[c] = a[c];
            r[c] = 0;
        }
    }

    double value(int c) const
    {
        if (!phase || r[c])
            return double(q[c]);
        return pcmFloor(double(a[c]) * weightA[phase] + double(b[c]) * weightB[phase]);
    }

    void advance()
    {
        if (++phase == up) {
            phase = 0;
            ++e;
            enterRun();
            return;
        }
        // Without branches: whether the remainder wraps is as good as random.
        for (int c = 0; c < 2; ++c) {
            q[c] += dq[c];
            r[c] += dr[c];
            int64_t wrap = int64_t(r[c] >= up);
            r[c] -= up & -wrap;
            q[c] += wrap;
        }
    }
};

NPCMConverter::NPCMConverter()
{
    NMediaSampleBufferPool::create(m_pool);
    NMutableData::create(m_carry);
    NMutableData::create(m_carrySpare);
    m_weightA.assign(1, 1.0);
    m_weightB.assign(1, 0.0);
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
}

uint64_t NPCMConverter::carriedFrames() const
{
    uint64_t frameBytes = uint64_t(2 * m_inputDepth / 8);
    return frameBytes ? m_carry->length() / frameBytes : 0;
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

// The filtered outputs 0 .. count - 1 of a block. Each output's sum runs
// over its taps in order, so the results are those of the definition to the
// last bit; only the up-sampled frames a window reads are computed.
template<typename Sample>
void NPCMConverter::filterWindows(const Sample* in, uint64_t frames, Sample* out, uint64_t count)
{
    const uint64_t up = uint64_t(m_up);
    const uint64_t down = uint64_t(m_down);
    const uint64_t taps = m_taps.size();
    const uint64_t carryFrames = m_carry->length() / (2 * sizeof(Sample));
    const bool hasCarry = carryFrames > 0;
    const Sample* carry = reinterpret_cast<const Sample*>(m_carry->bytes());
    const uint64_t unused = hasCarry && !m_carryConsumed ? carryFrames : 0;
    const uint64_t start = hasCarry ? 1 : 0;
    const Sample* last = hasCarry ? carry + 2 * (carryFrames - 1) : nullptr;
    PCMRunWalker<Sample> walker { in, last, hasCarry, frames + start, int64_t(up), m_weightA.data(), m_weightB.data() };
    const double* h = m_taps.data();
    const double low = pcmLowest<Sample>();
    const double high = pcmHighest<Sample>();
    // The first outputs, whose windows may start among the carried frames,
    // and the last one left over by the pairs, one by one.
    auto single = [&](uint64_t j) {
        uint64_t m = j * down;
        double sumL = 0;
        double sumR = 0;
        uint64_t k = 0;
        for (; k < taps && m + k < unused; ++k) {
            sumL += h[k] * double(carry[2 * (m + k)]);
            sumR += h[k] * double(carry[2 * (m + k) + 1]);
        }
        if (k < taps)
            walker.start(m + k - unused + start);
        for (; k < taps; ++k) {
            sumL += h[k] * walker.value(0);
            sumR += h[k] * walker.value(1);
            walker.advance();
        }
        out[2 * j] = Sample(pcmFloor(std::clamp(sumL / m_tapSum, low, high)));
        out[2 * j + 1] = Sample(pcmFloor(std::clamp(sumR / m_tapSum, low, high)));
    };
    uint64_t j = 0;
    for (; j < count && j * down < unused; ++j)
        single(j);
    // Two outputs side by side, so that neither sum waits on the other's
    // additions.
    PCMRunWalker<Sample> second = walker;
    for (; j + 1 < count; j += 2) {
        walker.start(j * down - unused + start);
        second.start((j + 1) * down - unused + start);
        double sums[4] = { 0, 0, 0, 0 };
        for (uint64_t k = 0; k < taps; ++k) {
            sums[0] += h[k] * walker.value(0);
            sums[1] += h[k] * walker.value(1);
            sums[2] += h[k] * second.value(0);
            sums[3] += h[k] * second.value(1);
            walker.advance();
            second.advance();
        }
        for (uint64_t i = 0; i < 4; ++i)
            out[2 * j + i] = Sample(pcmFloor(std::clamp(sums[i] / m_tapSum, low, high)));
    }
    if (j < count)
        single(j);
}

// Up-sampled frame m of a block is: a carried frame (m below the count of
// carried frames still unused), else position q of the interpolated run over
// the extended input E (the last frame of the previous block, when there is
// one, then this block's frames): q = e L + k is E[e] for k = 0 and the
// interpolation between E[e] and E[e + 1] otherwise. Only the frames that an
// output reads are computed.
template<typename Sample>
uint64_t NPCMConverter::resample(const Sample* in, uint64_t frames, Sample* out, uint64_t capacity)
{
    const uint64_t up = uint64_t(m_up);
    const uint64_t down = uint64_t(m_down);
    const uint64_t taps = m_taps.size();
    const uint64_t carryFrames = m_carry->length() / (2 * sizeof(Sample));
    const bool hasCarry = carryFrames > 0;
    const Sample* carry = reinterpret_cast<const Sample*>(m_carry->bytes());
    const uint64_t unused = hasCarry && !m_carryConsumed ? carryFrames : 0;
    const uint64_t start = hasCarry ? 1 : 0;
    Sample last[2] = { 0, 0 };
    if (hasCarry) {
        last[0] = carry[2 * (carryFrames - 1)];
        last[1] = carry[2 * (carryFrames - 1) + 1];
    }
    const uint64_t extended = frames + start;
    const uint64_t upFrames = unused + (extended - 1) * up + 1 - start;
    // Frame e of the extended input.
    auto source = [&](uint64_t e) -> const Sample* { return hasCarry ? (e ? in + 2 * (e - 1) : last) : in + 2 * e; };
    const double* weightA = m_weightA.data();
    const double* weightB = m_weightB.data();
    // Up-sampled frame m into l and r. Interpolation between two values in
    // range stays in range, so no clamp is needed.
    auto frame = [&](uint64_t m, double& l, double& r) {
        if (m < unused) {
            l = double(carry[2 * m]);
            r = double(carry[2 * m + 1]);
            return;
        }
        uint64_t q = m - unused + start;
        uint64_t e = q / up;
        uint64_t k = q % up;
        const Sample* a = source(e);
        if (!k) {
            l = double(a[0]);
            r = double(a[1]);
            return;
        }
        const Sample* b = source(e + 1);
        l = pcmFloor(double(a[0]) * weightA[k] + double(b[0]) * weightB[k]);
        r = pcmFloor(double(a[1]) * weightA[k] + double(b[1]) * weightB[k]);
    };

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
        for (uint64_t j = 0; j < count; ++j) {
            double l = 0;
            double r = 0;
            frame(j * down, l, r);
            out[2 * j] = Sample(l);
            out[2 * j + 1] = Sample(r);
        }
    } else {
        filterWindows<Sample>(in, frames, out, count);
    }

    // The frames from the next output's position on wait for the next block;
    // at least the last one, which joins the blocks.
    uint64_t rest = upFrames - count * down;
    uint64_t keep = std::max<uint64_t>(rest, 1);
    m_carrySpare->setLength(2 * keep * sizeof(Sample));
    Sample* next = reinterpret_cast<Sample*>(m_carrySpare->mutableBytes());
    for (uint64_t i = 0; i < keep; ++i) {
        double l = 0;
        double r = 0;
        frame(upFrames - keep + i, l, r);
        next[2 * i] = Sample(l);
        next[2 * i + 1] = Sample(r);
    }
    std::swap(m_carry, m_carrySpare);
    m_carryConsumed = rest == 0;
    return count;
}
