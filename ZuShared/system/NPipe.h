#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/system/NFileHandle.h"

// An anonymous pipe: a read end and a write end, each a handle that owns its
// descriptor. Nothing registers it with the class factory.
class NPipe : public NObject {
    N_CLASS(NPipe, NObject)
public:
    // The ends, retained.
    virtual void readEnd(NSmartPtr<NFileHandle>& out) = 0;
    virtual void writeEnd(NSmartPtr<NFileHandle>& out) = 0;
};
