// The reference kernel set: plain code that follows the arithmetic step by
// step. Vector sets are checked against it.

#include "ZuShared/media/QVPNVSKernels.h"

#include <cstring>

#include "ZuShared/media/QVPNVSKernelConstants.h"
#include "ZuShared/media/QVPNVSQuantizer.h"
#include "ZuShared/system/NCPUInfo.h"

using namespace QVPNVSKernelConstants;

namespace {

inline int32_t nvsDescale(int32_t x, int32_t n)
{
    return (x + (1 << (n - 1))) >> n;
}

inline int32_t nvsClamp(int32_t x, int32_t low, int32_t high)
{
    return x < low ? low : (x > high ? high : x);
}

void nvsScalarConvertColors(const uint8_t* const rows[8], int32_t width, int32_t height, QVPNVSSamplePlanes& planes)
{
    for (int32_t r = 0; r < 8; ++r) {
        const uint8_t* row = rows[r < height ? r : height - 1];
        for (int32_t x = 0; x < 8; ++x) {
            const uint8_t* pixel = row + 4 * (x < width ? x : width - 1);
            int32_t b = pixel[0], g = pixel[1], red = pixel[2];
            planes.samples[0][r][x] = uint8_t((kYR * red + kYG * g + kYB * b + kYRound) >> 16);
            planes.samples[1][r][x] = uint8_t((kCbR * red + kCbG * g + kCbB * b + kChromaRound) >> 16);
            planes.samples[2][r][x] = uint8_t((kCrR * red + kCrG * g + kCrB * b + kChromaRound) >> 16);
        }
    }
}

void nvsScalarConvertSamples(const uint8_t (*plane)[16], int16_t* workspace)
{
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t x = 0; x < 8; ++x)
            workspace[8 * r + x] = int16_t(plane[r][x] - 128);
}

// One 1-D step of the forward DCT over d[0], d[stride], ... d[7 * stride].
// The row pass keeps 2 extra bits (out0 and out4 times 4); the column pass
// removes them.
void nvsForward1D(int16_t* d, int32_t stride, int32_t shift, bool rowPass)
{
    int32_t d0 = d[0], d1 = d[stride], d2 = d[2 * stride], d3 = d[3 * stride];
    int32_t d4 = d[4 * stride], d5 = d[5 * stride], d6 = d[6 * stride], d7 = d[7 * stride];
    int32_t t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
    int32_t t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;

    int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    if (rowPass) {
        d[0] = int16_t((t10 + t11) * 4);
        d[4 * stride] = int16_t((t10 - t11) * 4);
    } else {
        d[0] = int16_t(nvsDescale(t10 + t11, 2));
        d[4 * stride] = int16_t(nvsDescale(t10 - t11, 2));
    }
    int32_t z1 = (t12 + t13) * kFix0_541196100;
    d[2 * stride] = int16_t(nvsDescale(z1 + t13 * kFix0_765366865, shift));
    d[6 * stride] = int16_t(nvsDescale(z1 - t12 * kFix1_847759065, shift));

    z1 = t4 + t7;
    int32_t z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
    int32_t z5 = (z3 + z4) * kFix1_175875602;
    t4 *= kFix0_298631336;
    t5 *= kFix2_053119869;
    t6 *= kFix3_072711026;
    t7 *= kFix1_501321110;
    z1 *= -kFix0_899976223;
    z2 *= -kFix2_562915447;
    z3 = z3 * -kFix1_961570560 + z5;
    z4 = z4 * -kFix0_390180644 + z5;
    d[7 * stride] = int16_t(nvsDescale(t4 + z1 + z3, shift));
    d[5 * stride] = int16_t(nvsDescale(t5 + z2 + z4, shift));
    d[3 * stride] = int16_t(nvsDescale(t6 + z2 + z3, shift));
    d[stride] = int16_t(nvsDescale(t7 + z1 + z4, shift));
}

void nvsScalarForwardDCT(int16_t* workspace)
{
    for (int32_t r = 0; r < 8; ++r)
        nvsForward1D(workspace + 8 * r, 1, kForwardRowShift, true);
    for (int32_t c = 0; c < 8; ++c)
        nvsForward1D(workspace + c, 8, kForwardColumnShift, false);
}

void nvsScalarQuantize(int16_t* coefficients, const QVPNVSReciprocalTable& table, const int16_t* workspace)
{
    const int16_t* reciprocal = table.rows[QVPNVSReciprocalTable::kReciprocal];
    const int16_t* correction = table.rows[QVPNVSReciprocalTable::kCorrection];
    const int16_t* scale = table.rows[QVPNVSReciprocalTable::kScale];
    for (int32_t i = 0; i < 64; ++i)
        coefficients[i] = QVPNVSQuantizeOne(workspace[i], uint16_t(reciprocal[i]), uint16_t(correction[i]), uint16_t(scale[i]));
}

void nvsScalarScanTile(const uint8_t* topLeft, size_t pitch, int32_t width, int32_t height,
    const uint8_t* previous, size_t previousPitch, bool hashing, QVPNVSTileScan& out)
{
    out = QVPNVSTileScan {};
    out.unchanged = previous != nullptr;
    uint32_t s1 = 1, s2 = 0;
    int32_t state = 0;
    uint32_t colorA = 0, colorB = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = topLeft + y * pitch;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + 4 * x;
            uint32_t color = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            if (previous && out.unchanged) {
                const uint8_t* q = previous + y * previousPitch + 4 * x;
                if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2])
                    out.unchanged = false;
            }
            if (hashing) {
                s1 = (s1 + p[2]) % 65521;
                s2 = (s2 + s1) % 65521;
            }
            switch (state) {
            case 0:
                colorA = color;
                state = 1;
                break;
            case 1:
                if (color != colorA) {
                    colorB = color;
                    state = 2;
                }
                break;
            case 2:
                if (color != colorA && color != colorB)
                    state = 3;
                break;
            default:
                break;
            }
            if (state == 2 && color == colorB)
                out.mask[y] = uint8_t(out.mask[y] | (1u << x));
        }
    }
    out.hash = s2 << 16 | s1;
    out.colorA = colorA;
    out.colorState = uint8_t(state);
    if (state == 2) {
        out.colorB = colorB;
    } else {
        std::memset(out.mask, 0, sizeof out.mask);
    }
}

// One 1-D step of the inverse DCT over in[0], in[stride], ...; the results go
// to out[0], out[outStride], ... descaled by shift.
void nvsInverse1D(const int32_t* in, int32_t stride, int32_t* out, int32_t outStride, int32_t shift)
{
    int32_t z2 = in[2 * stride], z3 = in[6 * stride];
    int32_t z1 = (z2 + z3) * kFix0_541196100;
    int32_t tmp2 = z1 - z3 * kFix1_847759065;
    int32_t tmp3 = z1 + z2 * kFix0_765366865;
    int32_t tmp0 = (in[0] + in[4 * stride]) * (1 << kConstBits);
    int32_t tmp1 = (in[0] - in[4 * stride]) * (1 << kConstBits);
    int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    int32_t o0 = in[7 * stride], o1 = in[5 * stride], o2 = in[3 * stride], o3 = in[stride];
    z1 = o0 + o3;
    z2 = o1 + o2;
    z3 = o0 + o2;
    int32_t z4 = o1 + o3;
    int32_t z5 = (z3 + z4) * kFix1_175875602;
    o0 *= kFix0_298631336;
    o1 *= kFix2_053119869;
    o2 *= kFix3_072711026;
    o3 *= kFix1_501321110;
    z1 *= -kFix0_899976223;
    z2 *= -kFix2_562915447;
    z3 = z3 * -kFix1_961570560 + z5;
    z4 = z4 * -kFix0_390180644 + z5;
    int32_t p0 = o0 + z1 + z3;
    int32_t p1 = o1 + z2 + z4;
    int32_t p2 = o2 + z2 + z3;
    int32_t p3 = o3 + z1 + z4;

    out[0] = nvsDescale(tmp10 + p3, shift);
    out[7 * outStride] = nvsDescale(tmp10 - p3, shift);
    out[outStride] = nvsDescale(tmp11 + p2, shift);
    out[6 * outStride] = nvsDescale(tmp11 - p2, shift);
    out[2 * outStride] = nvsDescale(tmp12 + p1, shift);
    out[5 * outStride] = nvsDescale(tmp12 - p1, shift);
    out[3 * outStride] = nvsDescale(tmp13 + p0, shift);
    out[4 * outStride] = nvsDescale(tmp13 - p0, shift);
}

void nvsScalarInverseBlock(const int16_t* coefficients, const uint16_t* divisors, uint8_t* samples)
{
    int32_t dequantised[64];
    for (int32_t i = 0; i < 64; ++i)
        dequantised[i] = nvsClamp(int32_t(coefficients[i]) * int32_t(divisors[i]), -kInverseLimit, kInverseLimit);
    int32_t workspace[64];
    for (int32_t c = 0; c < 8; ++c)
        nvsInverse1D(dequantised + c, 8, workspace + c, 8, kInverseColumnShift);
    for (int32_t i = 0; i < 64; ++i)
        workspace[i] = nvsClamp(workspace[i], -kInverseLimit, kInverseLimit);
    int32_t rowOut[8];
    for (int32_t r = 0; r < 8; ++r) {
        nvsInverse1D(workspace + 8 * r, 1, rowOut, 1, kInverseRowShift);
        for (int32_t x = 0; x < 8; ++x)
            samples[8 * r + x] = uint8_t(nvsClamp(rowOut[x] + 128, 0, 255));
    }
}

void nvsScalarConvertToPixels(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
    uint8_t* topLeft, size_t pitch, int32_t width, int32_t height)
{
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = topLeft + r * pitch;
        for (int32_t x = 0; x < width; ++x) {
            int32_t i = 8 * r + x;
            int32_t luma = y[i], blue = cb[i] - 128, red = cr[i] - 128;
            row[4 * x + 0] = uint8_t(nvsClamp(luma + ((kBCb * blue + 32768) >> 16), 0, 255));
            row[4 * x + 1] = uint8_t(nvsClamp(luma + ((kGCb * blue + kGCr * red + 32768) >> 16), 0, 255));
            row[4 * x + 2] = uint8_t(nvsClamp(luma + ((kRCr * red + 32768) >> 16), 0, 255));
            row[4 * x + 3] = 255;
        }
    }
}

const QVPNVSKernelSet kNVSScalarKernels = {
    "Scalar",
    nvsScalarConvertColors,
    nvsScalarConvertSamples,
    nvsScalarForwardDCT,
    nvsScalarQuantize,
    nvsScalarScanTile,
    nvsScalarInverseBlock,
    nvsScalarConvertToPixels,
};

} // namespace

const QVPNVSKernelSet& QVPNVSScalarKernels()
{
    return kNVSScalarKernels;
}

const QVPNVSKernelSet* QVPNVSSelectKernels(NCPUInfo* cpu)
{
    if (!cpu || !cpu->hasSSE2())
        return nullptr;
    return QVPNVSSSE2Kernels();
}
