#pragma once

#include <cstdint>

// Divisor tables of the screen codec's DCT tiles and their reciprocal form.
//
// A divisor table holds 64 divisors in natural order (index 8 x row +
// column). For quantiser factor F, divisor i is F x floor(T[t(i)] / 2),
// where T is the standard JPEG luminance or chrominance table (row-major)
// and t(i) the transposed position, raised to 16 and lowered to 16384. The
// forward DCT yields 8 times the orthonormal coefficients, so a divisor is
// 8 times the step on the orthonormal scale.

constexpr int32_t kNVSMinimumDivisor = 16;
constexpr int32_t kNVSMaximumDivisor = 16384;

// The standard JPEG example tables, row-major.
extern const uint8_t kNVSLuminanceTable[64];
extern const uint8_t kNVSChrominanceTable[64];

enum class QVPNVSComponent : uint8_t { Luma, Chroma };

// The divisors for factor F (any value; 0 gives the minimum everywhere).
void QVPNVSBuildDivisors(int32_t factor, QVPNVSComponent component, uint16_t out[64]);

// The reciprocal form of one divisor table: rows of 64 values in the order
// reciprocal f, correction c, scale s and shift, stored as signed 16-bit
// words but used as unsigned. q = sign(x) x ((((|x| + c) x f) >> 16) x s) >> 16,
// each product keeping its high 16 bits of an unsigned 16 x 16 multiply.
struct QVPNVSReciprocalTable {
    enum : int32_t { kReciprocal = 0, kCorrection = 1, kScale = 2, kShift = 3 };
    alignas(16) int16_t rows[4][64];
};

struct QVPNVSReciprocal {
    uint16_t reciprocal;
    uint16_t correction;
    uint16_t scale;
    uint16_t shift;
};

// The reciprocal form of a divisor in kNVSMinimumDivisor..kNVSMaximumDivisor.
QVPNVSReciprocal QVPNVSReciprocalOf(uint32_t divisor);
void QVPNVSBuildReciprocalTable(const uint16_t divisors[64], QVPNVSReciprocalTable& out);

// One coefficient through the reciprocal form; for every divisor of the
// range and every |x| up to 8192 this equals the quotient rounded to the
// closest integer, halves away from zero. Larger |x| wrap as the 16-bit
// vector code does, so every implementation agrees on them too.
inline int16_t QVPNVSQuantizeOne(int32_t x, uint32_t reciprocal, uint32_t correction, uint32_t scale)
{
    uint32_t magnitude = uint32_t(x < 0 ? -x : x);
    uint32_t t = (((magnitude + correction) & 0xFFFF) * reciprocal) >> 16;
    t = (t * scale) >> 16;
    return int16_t(x < 0 ? -int32_t(t) : int32_t(t));
}
