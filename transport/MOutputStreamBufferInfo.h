#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class QVPOutputBudget;

// An output stream that buffers without blocking its producers: they read
// how much is still waiting and slow themselves down (back-pressure).
class MOutputStreamBufferInfo : public MObject {
    N_INTERFACE(MOutputStreamBufferInfo, MObject)
public:
    // Bytes written but not yet sent.
    virtual uint64_t bufferedBytes() = 0;
    // Waits once, at most `timeoutMicroseconds`, for the buffer to drop to
    // `limit` bytes or below: 0 when it has, -101 when it has not, -3 once
    // the stream is closed. Callers read bufferedBytes() again.
    virtual NResult waitUntilBufferedBelow(uint64_t limit, int64_t timeoutMicroseconds) = 0;
    // The budget of the connection this stream's channel belongs to,
    // retained; null when the stream counts against none.
    virtual void outputBudget(NSmartPtr<QVPOutputBudget>& out);
};
