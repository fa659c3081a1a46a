// image-encode --png|--jpeg Q --size WxH --format rgba32|bgra32|rgb555|rgb565:
// raw pixels on standard input (top row first, rows packed, straight alpha)
// encoded by the system's image encoder to standard output, as PNG or as
// JPEG at quality Q (0 to 1).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageEncoderLinux.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool encodeFormatNamed(const std::string& name, NBitmapFormat* format)
{
    if (name == "rgba32")
        *format = kNBitmapFormatRGBA32;
    else if (name == "bgra32")
        *format = kNBitmapFormatBGRA32;
    else if (name == "rgb555")
        *format = kNBitmapFormatRGB555;
    else if (name == "rgb565")
        *format = kNBitmapFormatRGB565;
    else
        return false;
    return true;
}

bool sizeNamed(const std::string& text, int64_t* width, int64_t* height)
{
    long long w = 0;
    long long h = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%lldx%lld%c", &w, &h, &end) != 2 || w <= 0 || h <= 0 || w > 65535 || h > 65535)
        return false;
    *width = w;
    *height = h;
    return true;
}

int imageEncodeCommand(int argc, char** argv)
{
    NImageType type = -1;
    float quality = 0.0f;
    int64_t width = 0;
    int64_t height = 0;
    NBitmapFormat format = -1;
    bool valid = true;
    for (int i = 1; valid && i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--png") {
            type = kNImageTypePNG;
        } else if (option == "--jpeg" && i + 1 < argc) {
            type = kNImageTypeJPEG;
            char* end = nullptr;
            quality = std::strtof(argv[++i], &end);
            valid = *end == 0 && quality >= 0.0f && quality <= 1.0f;
        } else if (option == "--size" && i + 1 < argc) {
            valid = sizeNamed(argv[++i], &width, &height);
        } else if (option == "--format" && i + 1 < argc) {
            valid = encodeFormatNamed(argv[++i], &format);
        } else {
            valid = false;
        }
    }
    if (!valid || type < 0 || width == 0 || format < 0) {
        std::fprintf(stderr,
            "usage: ntool %s --png|--jpeg Q --size WxH --format rgba32|bgra32|rgb555|rgb565 < RAW > FILE\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> pixels;
    if (!NToolBytes::readAll(STDIN_FILENO, pixels)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    int64_t rowLength = width * NBitmapBytesPerPixel(format);
    if (uint64_t(rowLength * height) != pixels.size()) {
        std::fprintf(stderr, "ntool %s: %zu bytes of pixels, %lld expected\n", argv[0], pixels.size(),
            (long long)(rowLength * height));
        return 1;
    }
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(format, width, height, rowLength, false, pixels.data(), NBitmapPixels::Wrap, bitmap);
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    (void)encoder->setType(type);
    encoder->setQuality(quality);
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    NResult result = bitmap ? encoder->encode(bitmap, out) : NResult { kNResultFail };
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: encoding failed (%d)\n", argv[0], result.m_code);
        return 1;
    }
    return NToolBytes::writeAll(STDOUT_FILENO, out->bytes(), out->length()) ? 0 : 1;
}

NToolCommandRegistration gImageEncode { "image-encode", "encode raw pixels as PNG or JPEG (--png|--jpeg Q, --size, --format)",
    imageEncodeCommand };

} // namespace
