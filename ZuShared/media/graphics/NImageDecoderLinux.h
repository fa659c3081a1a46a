#pragma once

#include <cstdint>

#include "ZuShared/media/graphics/NImageDecoder.h"

// The image decoder of this system: PNG through libpng, JFIF JPEG through
// libjpeg-turbo, written straight into the bitmap's rows, and TIFF (the
// first picture of the file) through libtiff. RGBA32 and BGRA32
// bitmaps receive premultiplied pixels; RGB555 bitmaps receive the picture
// composited over black; RGB565 bitmaps are refused. Registered under
// "NImageDecoder".
class NImageDecoderLinux : public NImageDecoder {
    N_CLASS(NImageDecoderLinux, NImageDecoder)
public:
    // Images wider or taller than this are refused before anything is
    // allocated: they arrive from the network.
    static constexpr int64_t kMaximumSide = 16384;

    ~NImageDecoderLinux() override;

    bool isPreferred() override { return true; }
    NResult decodeData(NData* data, NBitmap* bitmap) override;

    // Lowers the side limit (0 restores it), so that fuzzing need not fill
    // gigabytes for every header that claims a huge picture.
    static void setMaximumSideForTesting(int64_t side);
    // Before the first TIFF picture of the process: the file its libtiff
    // is opened from instead (a missing one, to see a system without it).
    static void useTIFFFileForTesting(const char* file);
};
