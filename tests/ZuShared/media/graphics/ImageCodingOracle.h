#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/NOracle.h"

// Test pictures and their independent reading, from Pillow through Debian's
// Python (image_fixtures.py beside this file).
namespace ImageCodingOracle {

struct Picture {
    std::vector<uint8_t> file;
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgba; // straight R, G, B, A, rows packed
};

struct Reading {
    std::string format; // "PNG", "JPEG"
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgba;
};

// CTest names the source tree in ZU_SOURCE_DIR; a test program started by
// hand from the build tree finds it through this header's own path, which
// the compiler gives relative to the build directory (the program's
// folder's parent).
inline std::string script()
{
    const char* kRelative = "tests/ZuShared/media/graphics/image_fixtures.py";
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/" + kRelative;
    std::string here = __FILE__;
    std::string folder = here.substr(0, here.rfind('/'));
    if (!here.empty() && here[0] == '/')
        return folder + "/image_fixtures.py";
    char program[4096] = {};
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    std::string build = n > 0 ? std::string(program, size_t(n)) : std::string(".");
    build = build.substr(0, build.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    return build + "/" + folder + "/image_fixtures.py";
}

inline bool available()
{
    std::string output;
    return NOracle::available(NOracle::kPython)
        && NOracle::run(std::string(NOracle::kPython) + " -c 'import PIL'", {}, output);
}

inline uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// False when the fixture could not be made. Each is made once per program:
// starting Python costs a quarter of a second.
inline bool fixture(const std::string& name, Picture& out)
{
    static std::map<std::string, Picture> made;
    auto found = made.find(name);
    if (found != made.end()) {
        out = found->second;
        return true;
    }
    std::string output;
    if (!NOracle::run(std::string(NOracle::kPython) + " " + script() + " fixture " + name, {}, output))
        return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(output.data());
    if (output.size() < 16 || output.compare(0, 4, "ZUFX") != 0)
        return false;
    uint32_t length = bigEndian32(bytes + 4);
    out.width = bigEndian32(bytes + 8);
    out.height = bigEndian32(bytes + 12);
    uint64_t expected = uint64_t(out.width) * uint64_t(out.height) * 4;
    if (output.size() != 16 + uint64_t(length) + expected)
        return false;
    out.file.assign(bytes + 16, bytes + 16 + length);
    out.rgba.assign(bytes + 16 + length, bytes + output.size());
    made[name] = out;
    return true;
}

// Pillow's reading of an encoded file.
inline bool read(const std::vector<uint8_t>& file, Reading& out)
{
    std::string output;
    if (!NOracle::run(std::string(NOracle::kPython) + " " + script() + " read", file, output))
        return false;
    size_t newline = output.find('\n');
    if (newline == std::string::npos)
        return false;
    char format[16] = {};
    long long width = 0;
    long long height = 0;
    if (std::sscanf(output.substr(0, newline).c_str(), "%15s %lld %lld", format, &width, &height) != 3)
        return false;
    out.format = format;
    out.width = width;
    out.height = height;
    out.rgba.assign(output.begin() + long(newline) + 1, output.end());
    return out.rgba.size() == uint64_t(width * height * 4);
}

// True when the JPEG's quantisation tables are those of libjpeg's quality
// `percent` as Pillow writes it.
inline bool jpegHasQuality(const std::vector<uint8_t>& file, int percent)
{
    std::string output;
    return NOracle::run(std::string(NOracle::kPython) + " " + script() + " quant " + std::to_string(percent), file,
               output)
        && output == "same\n";
}

// Peak signal-to-noise ratio of the R, G and B bytes of two RGBA pictures
// of one size, in dB; infinity when they are equal.
inline double psnrRGB(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++count;
    }
    if (sum == 0.0)
        return INFINITY;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

} // namespace ImageCodingOracle
