#pragma once

#include <cstdint>
#include <vector>

// Writes H.264 and HEVC sequence parameter sets from their fields, bit by
// bit, so that tests can hand the platform's parsers pictures of any size
// and layout (the fields written are the ones a decoder reads up to the
// picture size; the rest of a real set is left out).
class ParameterSetBits {
public:
    void u(int n, uint64_t value)
    {
        for (int i = n - 1; i >= 0; --i)
            bit(int((value >> i) & 1));
    }
    void ue(uint32_t value)
    {
        uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        u(length, 0);
        u(length + 1, code);
    }
    void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t(value))); }

    // The stop bit, padding, and the emulation-prevention bytes a NAL unit
    // carries, after its header.
    std::vector<uint8_t> unit(std::vector<uint8_t> header)
    {
        bit(1);
        while (m_bits % 8)
            bit(0);
        int zeros = 0;
        for (uint8_t byte : m_bytes) {
            if (zeros >= 2 && byte <= 3) {
                header.push_back(3);
                zeros = 0;
            }
            header.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return header;
    }

private:
    void bit(int value)
    {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (value)
            m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
        ++m_bits;
    }

    std::vector<uint8_t> m_bytes;
    uint64_t m_bits = 0;
};

struct H264SPSFields {
    uint32_t profile = 66;
    uint32_t level = 31;
    uint32_t widthInMacroblocks = 40;
    uint32_t heightInMapUnits = 30;
    bool frameMacroblocksOnly = true;
    uint32_t cropRight = 0;
    uint32_t cropBottom = 0;
    bool scalingMatrix = false;
    uint32_t pocType = 0;
};

inline std::vector<uint8_t> buildH264SPS(const H264SPSFields& f)
{
    ParameterSetBits b;
    b.u(8, f.profile);
    b.u(8, 0);
    b.u(8, f.level);
    b.ue(0);
    if (f.profile == 100) {
        b.ue(1);
        b.ue(0);
        b.ue(0);
        b.u(1, 0);
        b.u(1, f.scalingMatrix);
        if (f.scalingMatrix) {
            // List 0 present: deltas until the next scale reaches 0,
            // which ends the list early; the others absent.
            b.u(1, 1);
            for (int j = 0; j < 6; ++j)
                b.se(j == 0 ? 8 : (j == 5 ? -16 : 0));
            for (int i = 1; i < 8; ++i)
                b.u(1, 0);
        }
    }
    b.ue(0);
    b.ue(f.pocType);
    if (f.pocType == 0) {
        b.ue(2);
    } else if (f.pocType == 1) {
        b.u(1, 0);
        b.se(-1);
        b.se(2);
        b.ue(2);
        b.se(3);
        b.se(-4);
    }
    b.ue(1);
    b.u(1, 0);
    b.ue(f.widthInMacroblocks - 1);
    b.ue(f.heightInMapUnits - 1);
    b.u(1, f.frameMacroblocksOnly);
    if (!f.frameMacroblocksOnly)
        b.u(1, 0);
    b.u(1, 1);
    bool crop = f.cropRight || f.cropBottom;
    b.u(1, crop);
    if (crop) {
        b.ue(0);
        b.ue(f.cropRight);
        b.ue(0);
        b.ue(f.cropBottom);
    }
    b.u(1, 0);
    return b.unit({ 0x67 });
}

inline std::vector<uint8_t> h264PPS()
{
    ParameterSetBits b;
    b.ue(0);
    b.ue(0);
    b.u(1, 0);
    b.u(1, 0);
    b.ue(0);
    return b.unit({ 0x68 });
}

struct HEVCSPSFields {
    uint32_t maxSubLayersMinus1 = 0;
    uint32_t chromaFormat = 1;
    uint32_t width = 1920;
    uint32_t height = 1088;
    uint32_t cropBottom = 0; // in chroma rows
    uint32_t lumaDepthMinus8 = 0;
};

inline std::vector<uint8_t> buildHEVCSPS(const HEVCSPSFields& f)
{
    ParameterSetBits b;
    b.u(4, 0);
    b.u(3, f.maxSubLayersMinus1);
    b.u(1, 1);
    // General profile (Main), its compatibility flags, the progressive and
    // frame-only flags, and level 3.1.
    b.u(8, 0x01);
    b.u(32, 0x60000000);
    b.u(4, 0x9);
    b.u(44, 0);
    b.u(8, 93);
    for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) {
        b.u(1, 0);
        b.u(1, 1);
    }
    if (f.maxSubLayersMinus1 > 0) {
        for (uint32_t i = f.maxSubLayersMinus1; i < 8; ++i)
            b.u(2, 0);
    }
    for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i)
        b.u(8, 90);
    b.ue(0);
    b.ue(f.chromaFormat);
    if (f.chromaFormat == 3)
        b.u(1, 0);
    b.ue(f.width);
    b.ue(f.height);
    b.u(1, f.cropBottom ? 1 : 0);
    if (f.cropBottom) {
        b.ue(0);
        b.ue(0);
        b.ue(0);
        b.ue(f.cropBottom);
    }
    b.ue(f.lumaDepthMinus8);
    b.ue(f.lumaDepthMinus8);
    return b.unit({ 0x42, 0x01 });
}

inline std::vector<uint8_t> hevcUnit(uint8_t type)
{
    ParameterSetBits b;
    b.u(16, 0x0C01);
    return b.unit({ uint8_t(type << 1), 0x01 });
}
