#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// Keeps the system from throttling the process while it serves someone: one
// activity at a time, begun with a reason and ended. The process's one
// instance comes from the class factory under "NAppNap".
//
// Any thread: the process's one guard is shared by every agent server in
// it, and each calls it under its own lock only.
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
