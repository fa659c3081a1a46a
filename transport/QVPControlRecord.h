#pragma once

#include "ZuShared/object/NResult.h"

struct NByteReader;
class NWriteByteBuffer;

// The body of one channel-zero message as a record: the protocol server has
// one record class per command, and the transport destination encodes a
// record into a framed message. A plain value, not reference counted.
class QVPControlRecord {
public:
    virtual ~QVPControlRecord() = default;

    // Reads the body from the cursor: 0; -10 when the bytes end early; -1 or
    // -4 for bytes that are no such body.
    virtual NResult decode(NByteReader& reader) = 0;
    // Appends the body: 0 or the writer's failure.
    virtual NResult encode(NWriteByteBuffer& writer) const = 0;
};
