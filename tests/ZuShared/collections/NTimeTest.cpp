#include "ZuShared/collections/NTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

TEST(NTime, MonotonicClockNeverGoesBack)
{
    int64_t previous = NTime::now();
    int64_t previousNanoseconds = NTime::nowNanoseconds();
    for (int i = 0; i < 10000; ++i) {
        int64_t now = NTime::now();
        int64_t nowNanoseconds = NTime::nowNanoseconds();
        ASSERT_GE(now, previous);
        ASSERT_GE(nowNanoseconds, previousNanoseconds);
        previous = now;
        previousNanoseconds = nowNanoseconds;
    }
    // Both read the same clock: microseconds and nanoseconds agree.
    int64_t micro = NTime::now();
    int64_t nano = NTime::nowNanoseconds();
    EXPECT_LT(std::llabs(nano / 1000 - micro), 100000);
}

TEST(NTime, MonotonicClockAdvancesWithRealTime)
{
    int64_t start = NTime::now();
    timespec pause { 0, 20 * 1000 * 1000 };
    nanosleep(&pause, nullptr);
    int64_t elapsed = NTime::now() - start;
    EXPECT_GE(elapsed, 20000);
    EXPECT_LT(elapsed, 2000000);
}

TEST(NTime, WallClockIsUnixTimeInMicroseconds)
{
    // time() reads a coarser clock, which can still show the last second
    // when the wall clock already shows the next.
    auto seconds = [] {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return int64_t(now.tv_sec);
    };
    int64_t before = seconds();
    int64_t wall = NTime::wallClockMicroseconds();
    int64_t after = seconds();
    EXPECT_GE(wall / 1000000, before);
    EXPECT_LE(wall / 1000000, after);
}

TEST(NTime, MicrosecondsFromSecondsRoundsToClosest)
{
    struct Case {
        double seconds;
        int64_t microseconds;
    };
    const Case cases[] = {
        { 0.0, 0 },
        { 1.5, 1500000 },
        { 0.0000004, 0 },
        { 0.0000006, 1 },
        { -0.0000006, -1 },
        { -2.25, -2250000 },
        { 1e300, INT64_MAX },
        { -1e300, INT64_MIN },
        { NAN, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NTime::microsecondsFromSeconds(c.seconds), c.microseconds) << c.seconds;
}

} // namespace
