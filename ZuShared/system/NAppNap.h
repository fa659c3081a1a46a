#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// Keeps the system from throttling the process while it serves someone: one
// activity at a time, begun with a reason and ended. The process's one
// instance comes from the class factory under "NAppNap".
//
// No lock of its own: its one user calls it under that user's lock.
class NAppNap : public NObject {
    N_CLASS(NAppNap, NObject)
public:
    ~NAppNap() override;

    // The class factory's shared "NAppNap", or null when none is registered.
    static void sharedInstance(NSmartPtr<NAppNap>& out);

    virtual void beginActivity(NString* reason) = 0;
    virtual void endActivity() = 0;

protected:
    NAppNap();
};
