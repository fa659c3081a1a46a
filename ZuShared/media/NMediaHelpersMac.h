#pragma once

#include "ZuShared/object/NObject.h"

class NMediaSample;

namespace vmac {
class PixelBuffer;
}

// From a captured frame to a pixel buffer an encoder takes. Class
// operations; any thread.
class NMediaHelpersMac {
public:
    // A new pixel buffer over the surface of a sample whose buffer wraps
    // one (no copy; the pixel buffer keeps the surface in use); null for any
    // other buffer, and null with a log line when the pixel buffer cannot
    // be made.
    static void pixelBufferFromSample(NMediaSample* sample, NSmartPtr<vmac::PixelBuffer>& out);
};
