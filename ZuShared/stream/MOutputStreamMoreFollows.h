#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamGather.h"

// An output stream that hands its writes to a thread of its own and can
// spare that thread a wake-up when its writer says that another write
// follows at once: the bytes of such a write may wait for the next one
// (within a bound of the stream's), and go with it. A write without the
// hint, a flush or a close lets everything waiting go.
class MOutputStreamMoreFollows : public MObject {
    N_INTERFACE(MOutputStreamMoreFollows, MObject)
public:
    // writeGathered of the pieces, from a writer that writes again at once.
    virtual NResult writeGatheredMoreFollows(const NOutputPiece* pieces, uint64_t count) = 0;
};
