#pragma once

#include "ZuShared/object/NObject.h"

class NSocket;

// A stream over a socket, which it hands out for addresses and options.
class MStreamSocketInfo : public MObject {
    N_INTERFACE(MStreamSocketInfo, MObject)
public:
    // The socket under the stream, retained; null when there is none.
    virtual void socket(NSmartPtr<NSocket>& out) = 0;
};
