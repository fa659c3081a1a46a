#pragma once

#include "ZuShared/object/NObject.h"

class NStream;

// A stream that wraps another one (an encrypting or decrypting stream over a
// socket stream): hands out the stream underneath.
class MSubstreamInfo : public MObject {
    N_INTERFACE(MSubstreamInfo, MObject)
public:
    // The wrapped stream, retained; null when there is none.
    virtual void substream(NSmartPtr<NStream>& out) = 0;
};
