// fuzz-link: zu_app
// A connecting user's picture as the gateway hands it over: arbitrary bytes
// made into a round picture. Whatever is accepted is a picture within the
// side limit, transparent in its corners, and its premultiplied components
// never exceed their alpha.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/media/graphics/NImageDecoderLinux.h"
#include "ZuShared/system/NLogger.h"
#include "app/QVAUserImageRenderer.h"

namespace {

constexpr int64_t kFuzzMaximumSide = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    static const bool limited = (NImageDecoderLinux::setMaximumSideForTesting(kFuzzMaximumSide), true);
    (void)quiet;
    (void)limited;
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    NSmartPtr<NBitmap> picture;
    QVAUserImageRenderer::imageWithData(bytes, picture);
    if (!picture)
        return 0;
    NIntSize pixels = picture->size();
    if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > kFuzzMaximumSide
        || pixels.height > kFuzzMaximumSide || picture->format() != kNBitmapFormatBGRA32)
        std::abort();
    // The top-left pixel is transparent when its point nearest to the
    // centre lies clearly outside the inscribed ellipse.
    double rx = pixels.width / 2.0, ry = pixels.height / 2.0;
    double dx = (std::min(rx, 1.0) - rx) / rx, dy = (std::min(ry, 1.0) - ry) / ry;
    if (dx * dx + dy * dy > 1.05 && picture->rowAddress(0)[3] != 0)
        std::abort();
    for (int64_t y = 0; y < pixels.height; ++y) {
        const uint8_t* row = picture->rowAddress(y);
        for (int64_t x = 0; x < pixels.width; ++x) {
            const uint8_t* pixel = row + x * 4;
            if (pixel[0] > pixel[3] || pixel[1] > pixel[3] || pixel[2] > pixel[3])
                std::abort();
        }
    }
    return 0;
}
