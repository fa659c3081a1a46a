// image-decode FILE --format rgba32|bgra32|rgb555 --out FILE.raw: decodes a
// PNG, JFIF JPEG or TIFF file with the system's image decoder into a bitmap of the
// format and writes its pixels to FILE.raw, top row first, rows packed
// (width x 4 or width x 2 bytes; 32-bit pixels premultiplied). Prints
// "WIDTHxHEIGHT". Fails for data the decoder refuses.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool decodeFormatNamed(const std::string& name, NBitmapFormat* format)
{
    if (name == "rgba32")
        *format = kNBitmapFormatRGBA32;
    else if (name == "bgra32")
        *format = kNBitmapFormatBGRA32;
    else if (name == "rgb555")
        *format = kNBitmapFormatRGB555;
    else
        return false;
    return true;
}

int imageDecodeCommand(int argc, char** argv)
{
    std::string input;
    std::string output;
    NBitmapFormat format = -1;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--format" && i + 1 < argc && decodeFormatNamed(argv[i + 1], &format)) {
            ++i;
        } else if (option == "--out" && i + 1 < argc) {
            output = argv[++i];
        } else if (input.empty() && option.rfind("--", 0) != 0) {
            input = option;
        } else {
            format = -1;
            break;
        }
    }
    if (format < 0 || input.empty() || output.empty()) {
        std::fprintf(stderr, "usage: ntool %s FILE --format rgba32|bgra32|rgb555 --out FILE.raw\n", argv[0]);
        return 2;
    }
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> bytes;
    bool read = in >= 0 && NToolBytes::readAll(in, bytes);
    if (in >= 0)
        close(in);
    if (!read) {
        std::fprintf(stderr, "ntool %s: cannot read %s\n", argv[0], input.c_str());
        return 1;
    }
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(format, bitmap);
    NResult result = NImageDecoder::decode(data, bitmap);
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: %s is not an image the decoder takes (%d)\n", argv[0], input.c_str(),
            result.m_code);
        return 1;
    }
    NIntSize size = bitmap->size();
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = out >= 0;
    for (int64_t y = 0; written && y < size.height; ++y)
        written = NToolBytes::writeAll(out, bitmap->rowAddress(y), size_t(size.width * bitmap->bytesPerPixel()));
    if (out >= 0 && close(out) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "ntool %s: cannot write %s\n", argv[0], output.c_str());
        return 1;
    }
    std::printf("%lldx%lld\n", (long long)size.width, (long long)size.height);
    return 0;
}

NToolCommandRegistration gImageDecode { "image-decode", "decode a PNG, JPEG or TIFF file into raw pixels (--format, --out)",
    imageDecodeCommand };

} // namespace
