#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/media/graphics/NImageEncoderLinux.h"

// Drawn pictures compared with stored PNG files (reference/ beside this
// header). Set ZU_UPDATE_REFERENCE_IMAGES=1 to write the files anew from
// the current drawing; look at them before committing. The comparison
// absorbs the small differences another FreeType release makes in glyph
// outlines: a pixel differs when one of its components is off by more than
// kPixelTolerance, and a picture matches while few pixels differ.
namespace ReferenceImages {

constexpr int kPixelTolerance = 64;

inline std::string folder()
{
    const char* kRelative = "tests/ZuShared/media/graphics/reference";
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/" + kRelative;
    // The compiler names this header relative to the build folder (the
    // program's folder's parent) or absolutely.
    std::string here = __FILE__;
    std::string folder = here.substr(0, here.rfind('/')) + "/reference";
    if (!here.empty() && here[0] == '/')
        return folder;
    char program[4096] = {};
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    std::string build = n > 0 ? std::string(program, size_t(n)) : std::string(".");
    build = build.substr(0, build.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    return build + "/" + folder;
}

inline bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(file);
    return true;
}

inline bool writeFile(const std::string& path, const uint8_t* bytes, size_t length)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = std::fwrite(bytes, 1, length, file) == length;
    return std::fclose(file) == 0 && written;
}

inline bool encodePNG(NBitmap* bitmap, std::vector<uint8_t>& out)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    if (!NMakeObject<NImageEncoderLinux>()->encode(bitmap, data.get()).ok())
        return false;
    out.assign(data->bytes(), data->bytes() + data->length());
    return true;
}

// Compares the drawn BGRA32 bitmap with reference/<name>.png; at most
// `differingFraction` of the pixels may differ. A failing picture is left
// in the temporary folder for a look.
inline void expectMatches(NBitmap* drawn, const std::string& name, double differingFraction)
{
    std::vector<uint8_t> png;
    ASSERT_TRUE(encodePNG(drawn, png));
    std::string path = folder() + "/" + name + ".png";
    if (std::getenv("ZU_UPDATE_REFERENCE_IMAGES")) {
        ASSERT_TRUE(writeFile(path, png.data(), png.size())) << path;
        return;
    }
    std::vector<uint8_t> stored;
    ASSERT_TRUE(readFile(path, stored)) << "no reference picture " << path;
    NSmartPtr<NData> data;
    NData::withBytes(stored.data(), stored.size(), data);
    NSmartPtr<NBitmapGeneric> expected;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, expected);
    ASSERT_TRUE(NImageDecoder::decode(data.get(), expected.get()).ok());
    NIntSize size = drawn->size();
    ASSERT_EQ(expected->size().width, size.width);
    ASSERT_EQ(expected->size().height, size.height);
    // Both sides go through the same straight-alpha PNG round trip.
    NSmartPtr<NData> drawnData;
    NData::withBytes(png.data(), png.size(), drawnData);
    NSmartPtr<NBitmapGeneric> actual;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, actual);
    ASSERT_TRUE(NImageDecoder::decode(drawnData.get(), actual.get()).ok());
    int64_t differing = 0;
    for (int64_t y = 0; y < size.height; ++y) {
        const uint8_t* a = actual->rowAddress(y);
        const uint8_t* e = expected->rowAddress(y);
        for (int64_t x = 0; x < size.width * 4; x += 4) {
            int worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(a[x + c]) - int(e[x + c])));
            differing += worst > kPixelTolerance ? 1 : 0;
        }
    }
    double allowed = differingFraction * double(size.width * size.height);
    if (double(differing) > allowed) {
        std::string kept = "/tmp/zu-drawn-" + name + ".png";
        writeFile(kept, png.data(), png.size());
        ADD_FAILURE() << name << ": " << differing << " pixels differ (allowed " << allowed << "); drawn picture in "
                      << kept;
    }
}

} // namespace ReferenceImages
