#pragma once

#include <cstdint>

// The clock of a recording and of its playback, in microseconds: stopped
// until started at a value, then running at numerator / denominator of
// real time, and standing still while paused. A plain record; its owner
// serialises every call and passes the monotonic time in.
struct QVPRecordingClock {
    bool m_started = false;
    int64_t m_base = 0;
    int32_t m_numerator = 1;
    int32_t m_denominator = 1;
    bool m_paused = false;
    int64_t m_pausedValue = 0;
    int64_t m_start = 0;

    int64_t value(int64_t now) const
    {
        if (m_paused)
            return m_pausedValue;
        return m_base + (now - m_start) * m_numerator / m_denominator;
    }
    void start(int64_t at, int64_t now)
    {
        m_started = true;
        m_paused = false;
        m_base = at;
        m_start = now;
    }
    void pause(int64_t now)
    {
        if (m_paused)
            return;
        m_pausedValue = value(now);
        m_paused = true;
    }
    void resume(int64_t now)
    {
        if (!m_paused)
            return;
        m_base = m_pausedValue;
        m_start = now;
        m_paused = false;
    }
    // Keeps the current value and runs at the new speed from now on.
    void setSpeed(int32_t numerator, int32_t denominator, int64_t now)
    {
        if (!m_paused) {
            m_base = value(now);
            m_start = now;
        }
        m_numerator = numerator;
        m_denominator = denominator;
    }
};
