#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// An output stream that holds bytes back until it is flushed.
class MOutputStreamFlush : public MObject {
    N_INTERFACE(MOutputStreamFlush, MObject)
public:
    virtual NResult flush() = 0;
};
