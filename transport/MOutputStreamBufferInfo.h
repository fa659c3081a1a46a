#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// A buffered output stream that tells its producers how much is waiting and
// lets them wait for the backlog to shrink: the back-pressure of the
// transport's channel streams.
class MOutputStreamBufferInfo : public MObject {
    N_INTERFACE(MOutputStreamBufferInfo, MObject)
public:
    // Bytes written and not yet taken by the stream's consumer.
    virtual uint64_t bufferedBytes() = 0;
    // Waits (at most `timeoutMicroseconds`) while more than `limit` bytes are
    // buffered: 0 once at most `limit` are, -101 when still more, -3 when the
    // stream is closed.
    virtual NResult waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds) = 0;
};
