#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// Priorities of channel output streams: a stream starts at the default, and
// one at kNStreamPriorityHigh or above is sent before all others.
constexpr int32_t kNStreamPriorityDefault = 5;
constexpr int32_t kNStreamPriorityHigh = 9;

// A channel output stream whose share of the link can be set.
class MStreamPriority : public MObject {
    N_INTERFACE(MStreamPriority, MObject)
public:
    virtual void setPriority(int32_t priority) = 0;
    virtual int32_t priority() = 0;
};
