#pragma once

#include <cstdint>

// Link statistics of one connection, as the transport reports them: the
// smoothed round trip, the estimated rate, what waits in channel buffers, and
// when (monotonic) the figures were taken. Round trip and rate are 0 until a
// first sample exists.
struct NNetworkRate {
    int64_t rtt = 0;        // microseconds
    uint64_t rate = 0;      // bytes per second
    uint64_t buffered = 0;  // bytes
    int64_t timestamp = 0;  // microseconds
};
