#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class MDataDecoder;
class MDataEncoder;

// An object that writes itself as a flat sequence of numbered, typed fields
// and reads itself back from them: every channel message, media type, media
// sample and sample attachment. NBinaryEncoder and NBinaryDecoder give the
// tagged binary form of the wire.
class MDataCoding : public MObject {
    N_INTERFACE(MDataCoding, MObject)
public:
    // 0, or the first negative result of an encoder operation (writing stops
    // there).
    virtual NResult encode(MDataEncoder* encoder) = 0;
    // 0 or a negative result; a decoder answers -9 for an absent field.
    virtual NResult decode(MDataDecoder* decoder) = 0;
};
