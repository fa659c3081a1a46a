#pragma once

#include "ZuShared/object/NObject.h"

// An image encoder whose lossy compression can be tuned.
class MImageEncoderQuality : public MObject {
    N_INTERFACE(MImageEncoderQuality, MObject)
public:
    // 0 (smallest) to 1 (best); used by JPEG.
    virtual void setQuality(float quality) = 0;
};
