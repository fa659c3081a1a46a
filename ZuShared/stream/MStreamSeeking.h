#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// A stream whose position can be moved: memory and file streams.
class MStreamSeeking : public MObject {
    N_INTERFACE(MStreamSeeking, MObject)
public:
    // 0, or a failure such as -5 for a position beyond the end.
    virtual NResult seek(uint64_t position) = 0;
    // The current position; all bits set when the underlying file reports a
    // failure.
    virtual uint64_t tell() = 0;
    // Moves to the end and answers the new position.
    virtual uint64_t seekToEnd() = 0;
};
