#pragma once

// A model of the screen codec's OpenCL tile kernel, written from the
// kernel's description alone and kept plain: tile by tile, row by row, no
// work items and no local memory. The tests run the kernel on PoCL and
// compare its result slots with the model's byte for byte.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nvsmodel {

constexpr uint32_t kSlotBytes = 390;

struct Image {
    const uint8_t* pixels = nullptr; // B, G, R, X
    size_t pitch = 0;
    int32_t width = 0;
    int32_t height = 0;

    // R * 65536 + G * 256 + B; coordinates clamped to the edges.
    uint32_t rgb(int32_t x, int32_t y) const
    {
        x = x < 0 ? 0 : (x >= width ? width - 1 : x);
        y = y < 0 ? 0 : (y >= height ? height - 1 : y);
        const uint8_t* p = pixels + size_t(y) * pitch + size_t(x) * 4;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
};

inline int32_t descale(int32_t x, int32_t n)
{
    return (x + (1 << (n - 1))) >> n;
}

// One pass of the accurate integer DCT over 8 values.
inline void forward1D(const int32_t* in, int32_t* out, bool rowPass)
{
    int32_t t0 = in[0] + in[7], t7 = in[0] - in[7], t1 = in[1] + in[6], t6 = in[1] - in[6];
    int32_t t2 = in[2] + in[5], t5 = in[2] - in[5], t3 = in[3] + in[4], t4 = in[3] - in[4];
    int32_t shift = rowPass ? 11 : 15;
    int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    out[0] = rowPass ? (t10 + t11) * 4 : descale(t10 + t11, 2);
    out[4] = rowPass ? (t10 - t11) * 4 : descale(t10 - t11, 2);
    int32_t z1 = (t12 + t13) * 4433;
    out[2] = descale(z1 + t13 * 6270, shift);
    out[6] = descale(z1 - t12 * 15137, shift);
    int32_t a = t4 + t7, b = t5 + t6, c = t4 + t6, d = t5 + t7;
    int32_t z5 = (c + d) * 9633;
    int32_t p4 = t4 * 2446, p5 = t5 * 16819, p6 = t6 * 25172, p7 = t7 * 12299;
    int32_t q1 = a * -7373, q2 = b * -20995;
    int32_t q3 = c * -16069 + z5, q4 = d * -3196 + z5;
    out[7] = descale(p4 + q1 + q3, shift);
    out[5] = descale(p5 + q2 + q4, shift);
    out[3] = descale(p6 + q2 + q3, shift);
    out[1] = descale(p7 + q1 + q4, shift);
}

inline int16_t channel(float sum)
{
    float rounded = std::round(sum); // halves away from zero
    int32_t value = int32_t(rounded);
    return int16_t(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Y, Cb, Cr of a packed pixel, each in 0..255.
inline void ycc(uint32_t rgb, int32_t out[3])
{
    float r = float((rgb >> 16) & 0xFF), g = float((rgb >> 8) & 0xFF), b = float(rgb & 0xFF);
    volatile float y = ((0.299f * r + 0.587f * g) + 0.114f * b) + 0.5f;
    volatile float cb = ((-0.16874f * r + -0.33126f * g) + 0.5f * b) + 128.5f;
    volatile float cr = ((0.5f * r + -0.41869f * g) + -0.08131f * b) + 128.5f;
    out[0] = channel(y);
    out[1] = channel(cb);
    out[2] = channel(cr);
}

// The coefficients of a tile before quantisation: [component][8 v + u].
inline void transform(const uint32_t pixels[8][8], int32_t out[3][64])
{
    int32_t samples[3][8][8];
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            int32_t c[3];
            ycc(pixels[y][x], c);
            for (int32_t k = 0; k < 3; ++k)
                samples[k][y][x] = c[k] - 128;
        }
    }
    for (int32_t k = 0; k < 3; ++k) {
        int32_t rows[8][8];
        for (int32_t y = 0; y < 8; ++y)
            forward1D(samples[k][y], rows[y], true);
        for (int32_t u = 0; u < 8; ++u) {
            int32_t column[8], result[8];
            for (int32_t y = 0; y < 8; ++y)
                column[y] = rows[y][u];
            forward1D(column, result, false);
            for (int32_t v = 0; v < 8; ++v)
                out[k][8 * v + u] = result[v];
        }
    }
}

inline int16_t quantize(int32_t value, int32_t divisor)
{
    value = value < -8192 ? -8192 : (value > 8176 ? 8176 : value);
    return int16_t(value / divisor);
}

inline uint32_t hashOf(const int16_t coefficients[192])
{
    uint32_t hash = 0;
    for (int32_t n = 0; n < 64; ++n) {
        uint32_t term = uint32_t(int32_t(coefficients[n])) << 20 | uint32_t(int32_t(coefficients[64 + n])) << 10
            | uint32_t(int32_t(coefficients[128 + n]));
        uint32_t rotation = uint32_t(n % 32);
        hash ^= rotation ? (term << rotation | term >> (32 - rotation)) : term;
    }
    return hash;
}

// Two row colour values merged: the larger, unless their counts are equal
// and their colours differ.
inline uint32_t mergeInfo(uint32_t a, uint32_t b)
{
    if ((a >> 24) == (b >> 24) && (a & 0xFFFFFF) != (b & 0xFFFFFF))
        return 0xFFFFFFFFu;
    return a > b ? a : b;
}

inline void putRGB(uint8_t* at, uint32_t rgb)
{
    at[0] = uint8_t(rgb >> 16);
    at[1] = uint8_t(rgb >> 8);
    at[2] = uint8_t(rgb);
}

// Fills the slots of the rectangle's tiles (numbered row by row) as the
// kernel does; `slots` keeps what the tiles' types do not write.
inline void run(const Image& image, const Image* last, bool checkLast, uint32_t rectX, uint32_t rectY, uint32_t rectW,
    uint32_t rectH, const uint32_t quantTable[64], std::vector<uint8_t>& slots)
{
    uint32_t across = (rectW + 7) >> 3;
    uint32_t down = (rectH + 7) >> 3;
    const Image& previous = last ? *last : image;
    for (uint32_t i = 0; i < across * down; ++i) {
        int32_t x0 = int32_t(rectX + 8 * (i % across));
        int32_t y0 = int32_t(rectY + 8 * (i / across));
        uint32_t p[8][8];
        uint32_t flags = 0xFFFFFFFFu;
        for (int32_t r = 0; r < 8; ++r)
            for (int32_t k = 0; k < 8; ++k)
                p[r][k] = image.rgb(x0 + k, y0 + r);
        uint32_t color0 = p[0][0];
        for (int32_t r = 0; r < 8; ++r) {
            uint32_t row = 0x10000 | 0x1 | 0x2 | 0x10 | (checkLast ? 0x20 : 0);
            for (int32_t k = 0; k < 8; ++k) {
                if (p[r][k] != 0xFFFFFF)
                    row &= ~0x1u;
                if (p[r][k] != 0)
                    row &= ~0x2u;
                if (p[r][k] != color0)
                    row &= ~0x10u;
                if (p[r][k] != previous.rgb(x0 + k, y0 + r))
                    row &= ~0x20u;
            }
            flags &= row;
        }
        uint8_t* slot = slots.data() + size_t(i) * kSlotBytes;
        if (flags & 0x2) {
            slot[0] = 0;
            continue;
        }
        if (flags & 0x1) {
            slot[0] = 1;
            continue;
        }
        if (flags & 0x10) {
            slot[0] = 2;
            putRGB(slot + 1, color0);
            continue;
        }
        if (flags & 0x20) {
            slot[0] = 10;
            continue;
        }

        uint8_t masks[8];
        uint32_t info[8];
        for (int32_t r = 0; r < 8; ++r) {
            masks[r] = 0;
            uint32_t count = p[r][0] == color0 ? 1 : 2;
            uint32_t other = count == 1 ? color0 : p[r][0];
            for (int32_t k = 0; k < 8; ++k) {
                if (p[r][k] == color0) {
                    masks[r] = uint8_t(masks[r] | 1u << k);
                    continue;
                }
                if (k == 0)
                    continue;
                if (count == 1) {
                    other = p[r][k];
                    count = 2;
                } else if (count == 2 && p[r][k] != other) {
                    count = 3;
                }
            }
            info[r] = count > 2 ? 0xFFFFFFFFu : (count << 24 | other);
        }
        for (int32_t step = 4; step > 0; step >>= 1)
            for (int32_t r = 0; r < step; ++r)
                info[r] = mergeInfo(info[r], info[r + step]);
        if (info[0] >> 24 == 2) {
            uint32_t color1 = info[0] & 0xFFFFFF;
            if (color0 == 0 && color1 == 0xFFFFFF) {
                slot[0] = 3;
                for (int32_t r = 0; r < 8; ++r)
                    slot[1 + r] = uint8_t(~masks[r]);
            } else if (color0 == 0xFFFFFF && color1 == 0) {
                slot[0] = 3;
                for (int32_t r = 0; r < 8; ++r)
                    slot[1 + r] = masks[r];
            } else {
                slot[0] = 4;
                putRGB(slot + 1, color0);
                putRGB(slot + 4, color1);
                for (int32_t r = 0; r < 8; ++r)
                    slot[7 + r] = uint8_t(~masks[r]);
            }
            continue;
        }

        slot[0] = 7;
        int32_t raw[3][64];
        transform(p, raw);
        int16_t coefficients[192];
        for (int32_t k = 0; k < 3; ++k) {
            for (int32_t n = 0; n < 64; ++n) {
                int32_t divisor = int32_t(k == 0 ? quantTable[n] >> 16 : quantTable[n] & 0xFFFF);
                coefficients[64 * k + n] = quantize(raw[k][n], divisor);
            }
        }
        for (int32_t n = 0; n < 192; ++n) {
            uint16_t bits = uint16_t(coefficients[n]);
            slot[2 + 2 * n] = uint8_t(bits);
            slot[3 + 2 * n] = uint8_t(bits >> 8);
        }
        uint32_t hash = hashOf(coefficients);
        for (int32_t j = 0; j < 4; ++j)
            slot[386 + j] = uint8_t(hash >> (8 * j));
    }
}

} // namespace nvsmodel
