#pragma once

#include "ZuShared/object/NObject.h"

// Something that can be told to stop what it is doing: threads, streams,
// resolvers. Cancelling never waits for the work to end.
class MCancellable : public MObject {
    N_INTERFACE(MCancellable, MObject)
public:
    virtual void cancel() = 0;
};
