#pragma once

#include <cstdint>
#include <vector>

// The low-pass filter's windows over linearly up-sampled PCM, summed from the
// input frames they span rather than tap by tap.
//
// An up-sampled frame at phase k between input frames a and b is
// floor(a (1 - k/L) + b k/L), computed in doubles. Written as
// a + floor(d k / L) with d = b - a, its floor depends on d only through
// d mod L, so the taps that read the frames between a and b sum to
// a H + d K / L - G[d mod L] / L, with H, K and G summed once per start
// phase of a window and per run of frames between two input frames. Where
// d k / L is a whole number the double formula may land just below it: such
// a tap may take its value off the sum, which first only widens the range
// the sum can lie in; when that range leaves the sample open, those taps are
// recomputed with the formula itself.
//
// The direct sum adds the taps' products in order, rounding each step; the
// decomposed sum differs from it by less than a bound that follows from the
// taps and the sample type's largest magnitude. A window is decided when
// every value within the bound floors (after division by the taps' sum and
// clamping) to the same sample; the caller sums the others directly. So the
// results are those of the direct sum, bit for bit.
//
// Prepared once per filter; used from the converter's thread.
class NPCMWindowSums {
public:
    // The most runs a window may span; a filter whose windows span more, or
    // an up-sampling factor above kMaxUp, is not prepared.
    static constexpr uint64_t kMaxRuns = 7;
    static constexpr uint64_t kMaxUp = 512;

    // Prepares the sums for `taps` (their sum `tapSum`) over a stream
    // up-sampled by `up` with the interpolation weights (1 - k/up, k/up) at
    // index k. Without a filter, without up-sampling or with a sum that is
    // not positive nothing is prepared and no window is decided.
    void prepare(const std::vector<double>& taps, double tapSum, uint64_t up, const std::vector<double>& weightA,
        const std::vector<double>& weightB);
    void clear();
    bool prepared() const { return m_up > 1; }

    // The runs of up-sampled frames the window starting at `phase` reads.
    uint64_t runCount(uint64_t phase) const { return m_runCounts[phase]; }

    // The window that starts at `phase` of the run between the input frames
    // (two channels each) at frames and frames + 2: the frame at
    // frames + 2 r starts run r, the one at frames + 2 runCount(phase) ends
    // the last run. Answers a mask of the channels decided (bit c for
    // channel c), whose samples are written to out[c].
    template<typename Sample>
    unsigned sum(uint64_t phase, const Sample* frames, Sample* out) const;
    // The windows j = 0 .. count - 1, window j starting at up-sampled
    // position phase + j step counted from the frame at `frames`, each as
    // sum() does; window j's samples go to out[2 j] and out[2 j + 1]. The
    // index 2 j + c of every channel left undecided is appended to
    // `undecided`.
    template<typename Sample>
    void sumWindows(uint64_t phase, uint64_t step, const Sample* frames, uint64_t count, Sample* out,
        std::vector<uint64_t>& undecided) const;

private:
    struct Run {
        uint32_t tapBegin;
        uint32_t tapEnd;
        uint32_t phaseBegin;
        // H: the sum of the run's taps; K / L: of the taps times their phase.
        double tapSum;
        double phaseSum;
        // Where the run's G[rho] / L start in m_residueSums (L of them).
        uint64_t residues;
        // Where the run's slack per class of rho starts in m_wholeSlack.
        uint64_t slack;
    };

    template<typename Sample>
    uint64_t residueOf(int64_t difference) const;
    // The correction of the taps of a run whose phases k make d k / L whole;
    // false when a tap's double formula is not where the bound expects it.
    bool correctWholePhases(const Run& run, int64_t a, int64_t b, uint64_t residue, double& correction) const;
    // The corrections of one channel of a window, run by run.
    template<typename Sample>
    bool correctWindow(const Run* runs, uint64_t count, const Sample* frames, int channel, double& correction) const;

    uint64_t m_up = 0;
    uint64_t m_maxRuns = 0;
    // L / gcd(rho, L): the phases k with rho k = 0 mod L are its multiples.
    std::vector<uint32_t> m_wholeStep;
    // The class of rho: the index of its step among the divisors of L.
    std::vector<uint32_t> m_wholeClass;
    // Per run and class: the sums of the positive taps and of the negated
    // negative taps at whole phases other than 0, the most their
    // corrections can move a sum down and up.
    struct Slack {
        double down;
        double up;
    };
    std::vector<Slack> m_wholeSlack;
    std::vector<uint32_t> m_runCounts;
    std::vector<Run> m_runs;
    // Per start phase, the weight of each input frame of the window in
    // sum over runs of a H + d K / L: H - K / L of the run it starts plus
    // K / L of the run it ends.
    std::vector<double> m_frameWeights;
    std::vector<double> m_residueSums;
    std::vector<double> m_taps;
    std::vector<double> m_weightA;
    std::vector<double> m_weightB;
    double m_inverseTapSum = 0;
    // The bounds on the distance between the decomposed and the direct sum
    // (divided by the taps' sum) for 16- and 32-bit samples.
    double m_bound16 = 0;
    double m_bound32 = 0;
    uint64_t m_modMagic = 0;
};
