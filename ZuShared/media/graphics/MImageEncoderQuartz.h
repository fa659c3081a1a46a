#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMutableData;

namespace vmac {
class Image;
}

// An image encoder that takes an image record directly, without a bitmap.
class MImageEncoderQuartz : public MObject {
    N_INTERFACE(MImageEncoderQuartz, MObject)
public:
    // Appends the encoded image to `out`; on failure `out` is as it was.
    virtual NResult encodeCGImage(vmac::Image* image, NMutableData* out) = 0;
};
