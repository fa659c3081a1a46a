#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Inputs for digest and checksum comparisons: the lengths around the 64-byte
// block and its 56-byte padding boundary, and some random ones, each filled
// with reproducible pseudo-random bytes. framed() packs them for a reference
// program as 4-byte big-endian lengths followed by the bytes.
namespace NDigestSamples {

inline std::vector<std::vector<uint8_t>> inputs()
{
    std::vector<size_t> lengths = { 0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 };
    std::mt19937 random(1234);
    for (int i = 0; i < 24; ++i)
        lengths.push_back(random() % 3000);
    std::vector<std::vector<uint8_t>> samples;
    for (size_t length : lengths) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        samples.push_back(bytes);
    }
    return samples;
}

inline std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& samples)
{
    std::vector<uint8_t> out;
    for (const auto& bytes : samples) {
        uint32_t n = uint32_t(bytes.size());
        out.push_back(uint8_t(n >> 24));
        out.push_back(uint8_t(n >> 16));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// A Python loop over framed input; `expression` turns the bytes `b` into one
// output line.
inline std::string pythonLoop(const std::string& imports, const std::string& expression)
{
    return "import sys\n" + imports +
        "\ndata = sys.stdin.buffer.read()\n"
        "i = 0\n"
        "while i < len(data):\n"
        "    n = int.from_bytes(data[i:i + 4], 'big')\n"
        "    b = data[i + 4:i + 4 + n]\n"
        "    i += 4 + n\n"
        "    print(" + expression + ")\n";
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace NDigestSamples
