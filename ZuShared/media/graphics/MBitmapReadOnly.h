#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

// A bitmap whose memory must not be written in place. Writers that honour it
// work on a copy of the whole buffer and hand the result back here.
class MBitmapReadOnly : public MObject {
    N_INTERFACE(MBitmapReadOnly, MObject)
public:
    // Replaces the bitmap's pixels with `height` rows of `bytesPerRow` bytes
    // from `buffer`, which stays the caller's.
    virtual void replacePixels(const uint8_t* buffer, int64_t width, int64_t height, int64_t bytesPerRow) = 0;
};
