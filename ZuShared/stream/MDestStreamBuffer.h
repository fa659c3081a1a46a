#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// An output stream that queues what is written in a buffer of fixed size
// and drains it elsewhere: how large that buffer is and how much of it is
// free right now.
class MDestStreamBuffer : public MObject {
    N_INTERFACE(MDestStreamBuffer, MObject)
public:
    virtual uint64_t capacity() = 0;
    virtual uint64_t freeSpace() = 0;
};
