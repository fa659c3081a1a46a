#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Statistics of one link as its sender sees them.
struct NNetworkRate {
    int64_t rtt = 0; // round-trip time, microseconds
    uint64_t rate = 0; // bytes per second
    uint64_t buffered = 0; // bytes waiting in channel buffers
    int64_t timestamp = 0; // monotonic microseconds: when the values were taken
};

// Answers link statistics: the multichannel writer from the acknowledgements
// it gets, a reliable-UDP socket from its own sender, or a proxy with what
// the peer last reported.
class MNetworkRateInfo : public MObject {
    N_INTERFACE(MNetworkRateInfo, MObject)
public:
    virtual NNetworkRate rateInfo() = 0;
};
