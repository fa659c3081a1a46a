#pragma once

#include <time.h>

#include <functional>
#include <limits>
#include <utility>

// Timings for tests of how work grows with its input, made to hold on a
// loaded machine under the sanitizers: the processor time of the calling
// thread (time spent waiting for a processor does not count), each side the
// fastest of a few runs, the runs of the two sides taken in turns so that a
// burst of load does not fall on one side only; callers compare with
// generous margins (a quadratic cost is tens of times over what these tests
// allow). The work must run on the calling thread.
namespace NScalingTiming {

inline double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

inline double seconds(const std::function<void()>& work)
{
    double start = threadSeconds();
    work();
    return threadSeconds() - start;
}

// The fastest of `runs` runs of each piece of work, in seconds.
inline std::pair<double, double> fastestOfEach(int runs, const std::function<void()>& first,
    const std::function<void()>& second)
{
    double bestFirst = std::numeric_limits<double>::infinity();
    double bestSecond = std::numeric_limits<double>::infinity();
    for (int run = 0; run < runs; ++run) {
        double a = seconds(first);
        double b = seconds(second);
        bestFirst = a < bestFirst ? a : bestFirst;
        bestSecond = b < bestSecond ? b : bestSecond;
    }
    return { bestFirst, bestSecond };
}

} // namespace NScalingTiming
