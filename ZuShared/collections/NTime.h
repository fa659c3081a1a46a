#pragma once

#include <time.h>

#include <cstdint>

// Monotonic time in microseconds: for time-outs, rates, round trips and frame
// pacing. It never jumps with the wall clock and has no meaning across
// processes or reboots. Reading it costs no system call (the clock is read
// through the vDSO).
struct NTime {
    int64_t m_timeMCS = 0;

    // Monotonic microseconds.
    static int64_t now()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // Monotonic nanoseconds, on the same clock as now().
    static int64_t nowNanoseconds()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // Wall clock: microseconds since 1970-01-01 00:00:00 UTC.
    static int64_t wallClockMicroseconds()
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // Seconds as microseconds, rounded to the closest integer; values beyond
    // the 64-bit range are clamped and NaN gives 0.
    static int64_t microsecondsFromSeconds(double seconds);
};
