#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/media/QVPNVSQuantizer.h"

// Turns one 8 x 8 tile of B, G, R, X pixels into the 192 quantised DCT
// coefficients of the screen codec (Y, Cb, Cr blocks, natural order):
// colour conversion, level shift, the accurate integer forward DCT and
// quantisation with the reciprocal divisor tables, each step one routine of
// a kernel set. Its buffers live as long as it does; nothing is allocated
// per tile. Owned by the encoder's thread.
class QVPNVSTransform {
public:
    explicit QVPNVSTransform(const QVPNVSKernelSet& kernels);

    const QVPNVSKernelSet& kernels() const { return *m_kernels; }

    // Keeps the divisor tables (luma for Y, chroma for Cb and Cr) and builds
    // their reciprocal form.
    void setDivisors(const uint16_t luma[64], const uint16_t chroma[64]);
    const uint16_t* divisors(QVPNVSComponent component) const { return m_divisors[int(component)]; }
    const QVPNVSReciprocalTable& reciprocalTable(QVPNVSComponent component) const { return m_reciprocal[int(component)]; }

    // The width x height pixels at topLeft (rows pitch bytes apart; width and
    // height 1..8; larger values count as 8, an empty tile does nothing) into
    // coefficients (192 values, 16-byte aligned). Columns and rows beyond
    // the frame repeat its last column and row.
    void transformTile(const uint8_t* topLeft, size_t pitch, int32_t width, int32_t height, int16_t* coefficients);

    // The sample planes of the last tile, for diagnostics and tests.
    const QVPNVSSamplePlanes& planes() const { return m_planes; }

private:
    const QVPNVSKernelSet* m_kernels;
    QVPNVSSamplePlanes m_planes;
    alignas(16) int16_t m_workspace[64];
    QVPNVSReciprocalTable m_reciprocal[2];
    uint16_t m_divisors[2][64];
};

// The decoder's half: dequantisation, the inverse DCT at 1/8 scale, plus
// 128, and JFIF YCbCr to B, G, R, X (X = 255), clamped. Owned by one thread.
class QVPNVSInverseTransform {
public:
    explicit QVPNVSInverseTransform(const QVPNVSKernelSet& kernels);

    // The divisors of quantiser factor F (what a frame's quantiser field sets).
    void setQuantFactor(int32_t factor);
    void setDivisors(const uint16_t luma[64], const uint16_t chroma[64]);
    const uint16_t* divisors(QVPNVSComponent component) const { return m_divisors[int(component)]; }

    // Writes the width x height top-left part (1..8 each, as above) of the
    // tile that coefficients (192 values, Y, Cb, Cr, natural order) describe.
    void reconstructTile(const int16_t* coefficients, uint8_t* topLeft, size_t pitch, int32_t width, int32_t height);

private:
    const QVPNVSKernelSet* m_kernels;
    alignas(16) uint8_t m_samples[3][64];
    uint16_t m_divisors[2][64];
};
