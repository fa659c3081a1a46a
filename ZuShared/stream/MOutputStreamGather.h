#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// One piece of a gathered write.
struct NOutputPiece {
    const void* bytes;
    uint64_t length;
};

// An output stream that takes several pieces in one call, as one write of
// their concatenation would take them: a socket sends them with one system
// call (one segment when they fit), an encrypting stream seals them as one
// run of records.
class MOutputStreamGather : public MObject {
    N_INTERFACE(MOutputStreamGather, MObject)
public:
    // 0 when every piece went out, else the failure (what went before it
    // may have gone out, as with write()). Pieces of length 0 are skipped.
    virtual NResult writeGathered(const NOutputPiece* pieces, uint64_t count) = 0;
};
