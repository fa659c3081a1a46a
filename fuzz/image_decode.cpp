// fuzz-link: zu_media
// Decodes arbitrary bytes as an image into a bitmap of every format, the
// way pasted clipboard images and cursor images from a viewer are read.
// Whatever is accepted must give a picture of a positive size within the
// side limit, held whole by the bitmap (every row is read back here, so the
// sanitizer sees any row the bitmap does not own); RGB565 is never filled.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoderLinux.h"
#include "ZuShared/system/NLogger.h"

namespace {

// Small enough that a header claiming a huge picture costs little, large
// enough for every seed.
constexpr int64_t kFuzzMaximumSide = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Damaged data is logged line by line; the logs would slow fuzzing down.
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    static const bool limited = (NImageDecoderLinux::setMaximumSideForTesting(kFuzzMaximumSide), true);
    (void)quiet;
    (void)limited;
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    for (NBitmapFormat format : { kNBitmapFormatRGBA32, kNBitmapFormatBGRA32, kNBitmapFormatRGB555,
             kNBitmapFormatRGB565 }) {
        NSmartPtr<NBitmapGeneric> bitmap;
        NBitmapGeneric::createWithFormat(format, bitmap);
        if (NImageDecoder::decode(bytes, bitmap).failed())
            continue;
        NIntSize pixels = bitmap->size();
        if (format == kNBitmapFormatRGB565 || pixels.width <= 0 || pixels.height <= 0
            || pixels.width > kFuzzMaximumSide || pixels.height > kFuzzMaximumSide)
            std::abort();
        uint64_t sum = 0;
        int64_t rowLength = pixels.width * bitmap->bytesPerPixel();
        for (int64_t y = 0; y < pixels.height; ++y) {
            const uint8_t* row = bitmap->rowAddress(y);
            sum += row[0] + row[rowLength - 1];
        }
        if (sum == UINT64_MAX)
            std::abort();
    }
    return 0;
}
