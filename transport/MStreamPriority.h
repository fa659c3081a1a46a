#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// The priority of one channel stream among the streams one writer
// interleaves. Streams start at kDefault; kHigh and above are served first.
class MStreamPriority : public MObject {
    N_INTERFACE(MStreamPriority, MObject)
public:
    static constexpr int32_t kDefault = 5;
    static constexpr int32_t kHigh = 9;

    virtual void setPriority(int32_t priority) = 0;
    virtual int32_t priority() = 0;
};
