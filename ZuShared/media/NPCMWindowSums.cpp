#include "ZuShared/media/NPCMWindowSums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// std::floor for the magnitudes of PCM without a library call.
inline double windowSumFloor(double x)
{
    double t = double(int64_t(x));
    return t > x ? t - 1 : t;
}

// 2^-49: sixteen times the unit round-off of a double.
const double kWindowSumRoundOff16 = std::ldexp(1.0, -49);

} // namespace

void NPCMWindowSums::clear()
{
    m_up = 0;
    m_maxRuns = 0;
    m_wholeStep.clear();
    m_wholeClass.clear();
    m_wholeSlack.clear();
    m_runCounts.clear();
    m_runs.clear();
    m_frameWeights.clear();
    m_residueSums.clear();
    m_taps.clear();
    m_weightA.clear();
    m_weightB.clear();
}

void NPCMWindowSums::prepare(const std::vector<double>& taps, double tapSum, uint64_t up,
    const std::vector<double>& weightA, const std::vector<double>& weightB)
{
    clear();
    const uint64_t count = taps.size();
    // Lengths of the runs stay within 32 bits, the tables below within a few
    // megabytes and the residues within the fast modulo's reach.
    if (!count || count > (1u << 20) || up < 2 || up > kMaxUp || !(tapSum > 0) || weightA.size() < up
        || weightB.size() < up)
        return;
    const uint64_t maxRuns = (up - 1 + count - 1) / up + 1;
    if (maxRuns > kMaxRuns)
        return;
    m_taps = taps;
    m_weightA = weightA;
    m_weightB = weightB;

    // The steps are the divisors of L; rho falls in the class of its step.
    std::vector<uint32_t> steps;
    for (uint64_t divisor = 1; divisor <= up; ++divisor) {
        if (up % divisor == 0)
            steps.push_back(uint32_t(divisor));
    }
    const uint64_t classes = steps.size();
    m_wholeStep.resize(up);
    m_wholeClass.resize(up);
    for (uint64_t rho = 0; rho < up; ++rho) {
        m_wholeStep[rho] = uint32_t(up / std::gcd(rho, up));
        m_wholeClass[rho] = uint32_t(std::find(steps.begin(), steps.end(), m_wholeStep[rho]) - steps.begin());
    }

    double absSum = 0;
    for (double tap : taps)
        absSum += std::fabs(tap);

    // (rho k) mod L at row k, column rho.
    std::vector<double> remainders(up * up);
    for (uint64_t k = 0; k < up; ++k) {
        for (uint64_t rho = 0; rho < up; ++rho)
            remainders[k * up + rho] = double(rho * k % up);
    }
    std::vector<double> residueSums(up);

    m_runCounts.assign(up, 0);
    m_runs.assign(up * maxRuns, Run {});
    m_frameWeights.assign(up * (maxRuns + 1), 0.0);
    m_residueSums.assign(up * maxRuns * up, 0.0);
    m_wholeSlack.assign(up * maxRuns * classes, Slack {});
    for (uint64_t start = 0; start < up; ++start) {
        for (uint64_t r = 0; r < maxRuns; ++r) {
            // Run r holds the taps whose up-sampled position start + t lies
            // in [r L, (r + 1) L).
            int64_t begin = std::max<int64_t>(0, int64_t(r * up) - int64_t(start));
            int64_t end = std::min<int64_t>(int64_t(count), int64_t((r + 1) * up) - int64_t(start));
            if (begin >= end)
                break;
            uint64_t index = start * maxRuns + r;
            Run& run = m_runs[index];
            run.tapBegin = uint32_t(begin);
            run.tapEnd = uint32_t(end);
            run.phaseBegin = uint32_t(int64_t(start) + begin - int64_t(r * up));
            run.residues = index * up;
            run.slack = index * classes;
            double tapSum = 0;
            double phaseSum = 0;
            for (int64_t t = begin; t < end; ++t) {
                uint64_t phase = run.phaseBegin + uint64_t(t - begin);
                tapSum += taps[size_t(t)];
                phaseSum += taps[size_t(t)] * double(phase);
                for (uint64_t c = 0; c < classes; ++c) {
                    if (!phase || phase % steps[c] != 0)
                        continue;
                    // A missed tap takes its value off the sum.
                    Slack& slack = m_wholeSlack[run.slack + c];
                    (taps[size_t(t)] > 0 ? slack.down : slack.up) += std::fabs(taps[size_t(t)]);
                }
            }
            run.tapSum = tapSum;
            run.phaseSum = phaseSum / double(up);
            double* weights = m_frameWeights.data() + start * (maxRuns + 1);
            weights[r] += run.tapSum - run.phaseSum;
            weights[r + 1] += run.phaseSum;
            // G[rho] for every rho at once, tap by tap.
            std::fill(residueSums.begin(), residueSums.end(), 0.0);
            for (int64_t t = begin; t < end; ++t) {
                const double tap = taps[size_t(t)];
                const double* row = remainders.data() + (run.phaseBegin + uint64_t(t - begin)) * up;
                for (uint64_t rho = 0; rho < up; ++rho)
                    residueSums[rho] += tap * row[rho];
            }
            for (uint64_t rho = 0; rho < up; ++rho)
                m_residueSums[run.residues + rho] = residueSums[rho] / double(up);
            ++m_runCounts[start];
        }
    }

    m_inverseTapSum = 1.0 / tapSum;
    // The decomposed sum R' and the direct sum S of a window whose samples
    // are at most A in magnitude, with u = 2^-53 and T taps of absolute sum
    // |h|: S is within 1.01 T u |h| A of the exact sum of the taps'
    // products; the tables' sums (each over at most T products of a tap and
    // a whole number below L, then divided by L, and the frame weights two
    // roundings more) put R' within 1.01 u |h| (3 A + 1) (T + 4) of it, and
    // adding up a window's frames, runs and corrections (at most 8 frames
    // and 7 runs, 3 roundings each; at most T taps) adds at most
    // u |h| (3 A + 1) 46 + 1.01 T u |h|. All of it stays below
    // u |h| (A + 1) (5 T + 150) 1.01; the bound used is 16 u |h| (A + 1)
    // (T + 32), over three times as much, divided by the taps' sum (and a
    // little more for the rounding of that division).
    double scale = kWindowSumRoundOff16 * absSum * double(count + 32) * m_inverseTapSum * (1 + kWindowSumRoundOff16);
    m_bound16 = scale * (32768.0 + 1);
    m_bound32 = scale * (2147483648.0 + 1);
    m_modMagic = std::numeric_limits<uint64_t>::max() / up + 1;
    m_maxRuns = maxRuns;
    m_up = up;
}

template<>
uint64_t NPCMWindowSums::residueOf<int16_t>(int64_t difference) const
{
    // Made positive by a multiple of L; below 2^32 for |d| < 2^16, L <= 512.
    uint32_t x = uint32_t(difference + int64_t(m_up) * 65536);
    uint64_t low = m_modMagic * x;
    return uint64_t((static_cast<unsigned __int128>(low) * m_up) >> 64);
}

template<>
uint64_t NPCMWindowSums::residueOf<int32_t>(int64_t difference) const
{
    return uint64_t(difference + (int64_t(m_up) << 33)) % m_up;
}

bool NPCMWindowSums::correctWholePhases(const Run& run, int64_t a, int64_t b, uint64_t residue,
    double& correction) const
{
    const uint64_t step = m_wholeStep[residue];
    const uint64_t begin = run.phaseBegin;
    const uint64_t end = begin + (run.tapEnd - run.tapBegin);
    const int64_t up = int64_t(m_up);
    const int64_t d = b - a;
    // Phase 0 is the input frame itself, exactly.
    uint64_t k = (std::max<uint64_t>(begin, 1) + step - 1) / step * step;
    for (; k < end; k += step) {
        double x = double(a) * m_weightA[k] + double(b) * m_weightB[k];
        // The double's floor times L against a L + d k, the exact value
        // times L: equal, or one L below.
        int64_t miss = int64_t(windowSumFloor(x)) * up - (a * up + d * int64_t(k));
        if (miss == 0)
            continue;
        if (miss != -up)
            return false;
        correction -= m_taps[run.tapBegin + (k - begin)];
    }
    return true;
}

template<typename Sample>
bool NPCMWindowSums::correctWindow(const Run* runs, uint64_t count, const Sample* frames, int channel,
    double& correction) const
{
    for (uint64_t r = 0; r < count; ++r) {
        int64_t a = frames[2 * r + uint64_t(channel)];
        int64_t b = frames[2 * r + 2 + uint64_t(channel)];
        uint64_t residue = residueOf<Sample>(b - a);
        if (m_wholeStep[residue] < m_up && (a | b) != 0 && !correctWholePhases(runs[r], a, b, residue, correction))
            return false;
    }
    return true;
}

template<typename Sample>
inline __attribute__((always_inline)) unsigned NPCMWindowSums::sum(uint64_t phase, const Sample* frames,
    Sample* out) const
{
    // Both channels side by side.
    typedef double Pair __attribute__((vector_size(16)));
    const Run* runs = m_runs.data() + phase * m_maxRuns;
    const uint64_t count = m_runCounts[phase];
    const double* weights = m_frameWeights.data() + phase * (m_maxRuns + 1);
    const double* residueSums = m_residueSums.data();
    const Slack* wholeSlack = m_wholeSlack.data();
    const uint32_t* wholeClass = m_wholeClass.data();

    int64_t a0 = frames[0];
    int64_t a1 = frames[1];
    Pair total = Pair { double(a0), double(a1) } * weights[0];
    Pair down = { 0, 0 };
    Pair up = { 0, 0 };
    int64_t any0 = a0;
    int64_t any1 = a1;
    for (uint64_t r = 0; r < count; ++r) {
        const Run& run = runs[r];
        const int64_t b0 = frames[2 * r + 2];
        const int64_t b1 = frames[2 * r + 3];
        total += Pair { double(b0), double(b1) } * weights[r + 1];
        const uint64_t residue0 = residueOf<Sample>(b0 - a0);
        const uint64_t residue1 = residueOf<Sample>(b1 - a1);
        const double* residues = residueSums + run.residues;
        total -= Pair { residues[residue0], residues[residue1] };
        const Slack* slacks = wholeSlack + run.slack;
        const Slack& slack0 = slacks[wholeClass[residue0]];
        const Slack& slack1 = slacks[wholeClass[residue1]];
        down += Pair { slack0.down, slack1.down };
        up += Pair { slack0.up, slack1.up };
        any0 |= b0;
        any1 |= b1;
        a0 = b0;
        a1 = b1;
    }

    // First with the taps at whole phases left open: decided when the
    // lowest and the highest value the sum can have, widened by the bound,
    // floor to the same sample (after clamping).
    constexpr double low = double(std::numeric_limits<Sample>::min());
    constexpr double high = double(std::numeric_limits<Sample>::max());
    const Pair value = total * m_inverseTapSum;
    const Pair magnitude = { std::fabs(value[0]), std::fabs(value[1]) };
    const Pair bound = (sizeof(Sample) == 2 ? m_bound16 : m_bound32) + magnitude * kWindowSumRoundOff16;
    Pair lowest = value - down * m_inverseTapSum - bound;
    Pair highest = value + up * m_inverseTapSum + bound;
    unsigned decided = 0;
    for (int c = 0; c < 2; ++c) {
        double floor = windowSumFloor(std::clamp(lowest[c], low, high));
        if (windowSumFloor(std::clamp(highest[c], low, high)) == floor) {
            out[c] = Sample(floor);
            decided |= 1u << c;
        }
    }
    if (decided == 3)
        return decided;

    const int64_t anys[2] = { any0, any1 };
    for (int c = 0; c < 2; ++c) {
        if (decided & (1u << c))
            continue;
        // Silence sums to exactly zero, which no bound decides.
        if (!anys[c]) {
            out[c] = 0;
            decided |= 1u << c;
            continue;
        }
        // Then with the taps at whole phases corrected.
        double correction = 0;
        if (down[c] + up[c] <= 0 || !correctWindow(runs, count, frames, c, correction))
            continue;
        double corrected = (total[c] + correction) * m_inverseTapSum;
        double margin = (sizeof(Sample) == 2 ? m_bound16 : m_bound32) + std::fabs(corrected) * kWindowSumRoundOff16;
        double floor = windowSumFloor(std::clamp(corrected - margin, low, high));
        if (windowSumFloor(std::clamp(corrected + margin, low, high)) == floor) {
            out[c] = Sample(floor);
            decided |= 1u << c;
        }
    }
    return decided;
}

template<typename Sample>
void NPCMWindowSums::sumWindows(uint64_t phase, uint64_t step, const Sample* frames, uint64_t count, Sample* out,
    std::vector<uint64_t>& undecided) const
{
    const uint64_t runStep = step / m_up;
    const uint64_t phaseStep = step % m_up;
    for (uint64_t j = 0; j < count; ++j) {
        unsigned decided = sum(phase, frames, out + 2 * j);
        if (decided != 3) {
            for (uint64_t c = 0; c < 2; ++c) {
                if (!(decided & (1u << c)))
                    undecided.push_back(2 * j + c);
            }
        }
        frames += 2 * runStep;
        phase += phaseStep;
        if (phase >= m_up) {
            phase -= m_up;
            frames += 2;
        }
    }
}

template unsigned NPCMWindowSums::sum<int16_t>(uint64_t, const int16_t*, int16_t*) const;
template unsigned NPCMWindowSums::sum<int32_t>(uint64_t, const int32_t*, int32_t*) const;
template void NPCMWindowSums::sumWindows<int16_t>(uint64_t, uint64_t, const int16_t*, uint64_t, int16_t*,
    std::vector<uint64_t>&) const;
template void NPCMWindowSums::sumWindows<int32_t>(uint64_t, uint64_t, const int32_t*, uint64_t, int32_t*,
    std::vector<uint64_t>&) const;
