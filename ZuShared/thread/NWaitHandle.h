#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// An event that one thread signals and another waits for, or a run loop
// watches.
class NWaitHandle : public NObject {
    N_CLASS(NWaitHandle, NObject)
public:
    virtual void reset() = 0;
    // 0 when signalled, -2 when the time ran out or the wait failed, -1 when
    // the descriptor reported something other than readability. Negative
    // seconds wait without limit.
    virtual NResult wait(double seconds) = 0;
    virtual void signal() = 0;
    virtual NResult open() = 0;
    virtual int readDescriptor() = 0;
};
