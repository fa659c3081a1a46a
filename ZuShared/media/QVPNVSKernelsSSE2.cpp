// The SSE2 kernel set. Every routine gives exactly the reference set's
// results: the DCT rotations are the same integer sums regrouped so that
// each is a pair of 16 x 16-bit multiply-adds, and the quantiser keeps the
// high halves of unsigned 16-bit products as the reference does.

#include "ZuShared/media/QVPNVSKernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

#include "ZuShared/media/QVPNVSKernelConstants.h"
#include "ZuShared/media/QVPNVSQuantizer.h"

using namespace QVPNVSKernelConstants;

namespace {

// Transposes an 8 x 8 block of 16-bit values held as eight rows.
inline void nvsTranspose8x8(__m128i r[8])
{
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline __m128i nvsPair(int16_t a, int16_t b)
{
    return _mm_setr_epi16(a, b, a, b, a, b, a, b);
}

// a x ca + b x cb for two 8-lane vectors, rounded and shifted right by
// `shift`, packed back to 16 bits.
inline __m128i nvsRotate(__m128i a, __m128i b, __m128i constants, __m128i round, int shift)
{
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), constants);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), constants);
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), shift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), shift);
    return _mm_packs_epi32(lo, hi);
}

// a x ca + b x cb + c x cc + d x cd, rounded and shifted, packed to 16 bits.
inline __m128i nvsRotate4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i cab, __m128i ccd,
    __m128i round, int shift)
{
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), cab),
        _mm_madd_epi16(_mm_unpacklo_epi16(c, d), ccd));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), cab),
        _mm_madd_epi16(_mm_unpackhi_epi16(c, d), ccd));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), shift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), shift);
    return _mm_packs_epi32(lo, hi);
}

// The odd part of the forward and inverse DCT as sums of four products
// (the flow graph's z1..z5 multiplied out).
constexpr int16_t kOdd7[4] = { -11363, 9633, -6436, 2260 };
constexpr int16_t kOdd5[4] = { 9633, 2261, -11362, 6437 };
constexpr int16_t kOdd3[4] = { -6436, -11362, -2259, 9633 };
constexpr int16_t kOdd1[4] = { 2260, 6437, 9633, 11363 };

// One 1-D pass of the forward DCT over eight vectors d[0..7], each lane an
// independent line.
inline void nvsForwardPass(__m128i d[8], bool rowPass)
{
    const int shift = rowPass ? kForwardRowShift : kForwardColumnShift;
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    __m128i t0 = _mm_add_epi16(d[0], d[7]), t7 = _mm_sub_epi16(d[0], d[7]);
    __m128i t1 = _mm_add_epi16(d[1], d[6]), t6 = _mm_sub_epi16(d[1], d[6]);
    __m128i t2 = _mm_add_epi16(d[2], d[5]), t5 = _mm_sub_epi16(d[2], d[5]);
    __m128i t3 = _mm_add_epi16(d[3], d[4]), t4 = _mm_sub_epi16(d[3], d[4]);

    __m128i t10 = _mm_add_epi16(t0, t3), t13 = _mm_sub_epi16(t0, t3);
    __m128i t11 = _mm_add_epi16(t1, t2), t12 = _mm_sub_epi16(t1, t2);
    if (rowPass) {
        d[0] = _mm_slli_epi16(_mm_add_epi16(t10, t11), 2);
        d[4] = _mm_slli_epi16(_mm_sub_epi16(t10, t11), 2);
    } else {
        const __m128i two = _mm_set1_epi16(2);
        d[0] = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t10, t11), two), 2);
        d[4] = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(t10, t11), two), 2);
    }
    // out2 = t12 x c1 + t13 x (c1 + c2); out6 = t12 x (c1 - c3) + t13 x c1.
    d[2] = nvsRotate(t12, t13, nvsPair(kFix0_541196100, kFix0_541196100 + kFix0_765366865), round, shift);
    d[6] = nvsRotate(t12, t13, nvsPair(kFix0_541196100 - kFix1_847759065, kFix0_541196100), round, shift);

    d[7] = nvsRotate4(t4, t5, t6, t7, nvsPair(kOdd7[0], kOdd7[1]), nvsPair(kOdd7[2], kOdd7[3]), round, shift);
    d[5] = nvsRotate4(t4, t5, t6, t7, nvsPair(kOdd5[0], kOdd5[1]), nvsPair(kOdd5[2], kOdd5[3]), round, shift);
    d[3] = nvsRotate4(t4, t5, t6, t7, nvsPair(kOdd3[0], kOdd3[1]), nvsPair(kOdd3[2], kOdd3[3]), round, shift);
    d[1] = nvsRotate4(t4, t5, t6, t7, nvsPair(kOdd1[0], kOdd1[1]), nvsPair(kOdd1[2], kOdd1[3]), round, shift);
}

void nvsSSE2ForwardDCT(int16_t* workspace)
{
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(workspace + 8 * i));
    // Lanes hold rows: vector j is column j of every row.
    nvsTranspose8x8(v);
    nvsForwardPass(v, true);
    // Vector k held output k of every row; now vector r is row r.
    nvsTranspose8x8(v);
    nvsForwardPass(v, false);
    for (int i = 0; i < 8; ++i)
        _mm_store_si128(reinterpret_cast<__m128i*>(workspace + 8 * i), v[i]);
}

// Four B, G, R, X pixels to Y, Cb and Cr in 32-bit lanes. The pixels split
// into (B, R) and (G, X) pairs of 16-bit lanes, so that each sum is two
// multiply-adds; X always meets a zero weight.
inline void nvsConvert4(__m128i pixels, __m128i& y, __m128i& cb, __m128i& cr)
{
    __m128i br = _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF));
    __m128i gx = _mm_srli_epi16(pixels, 8);
    // The green weight of Y (38470) does not fit 16 bits: it is applied
    // twice at half the size.
    __m128i green = _mm_madd_epi16(gx, nvsPair(kYG / 2, 0));
    y = _mm_add_epi32(_mm_madd_epi16(br, nvsPair(kYB, kYR)), _mm_add_epi32(green, green));
    y = _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(kYRound)), 16);
    // Nor does the 32768 weight of Cb and Cr, but -32768 does: both sums
    // are formed negated and subtracted from the rounding constant.
    const __m128i chromaRound = _mm_set1_epi32(kChromaRound);
    __m128i negativeCb = _mm_add_epi32(_mm_madd_epi16(br, nvsPair(int16_t(-kCbB), int16_t(-kCbR))),
        _mm_madd_epi16(gx, nvsPair(int16_t(-kCbG), 0)));
    cb = _mm_srai_epi32(_mm_sub_epi32(chromaRound, negativeCb), 16);
    __m128i negativeCr = _mm_add_epi32(_mm_madd_epi16(br, nvsPair(int16_t(-kCrB), int16_t(-kCrR))),
        _mm_madd_epi16(gx, nvsPair(int16_t(-kCrG), 0)));
    cr = _mm_srai_epi32(_mm_sub_epi32(chromaRound, negativeCr), 16);
}

void nvsSSE2ConvertColors(const uint8_t* const rows[8], int32_t width, int32_t height, QVPNVSSamplePlanes& planes)
{
    static_assert(kYG % 2 == 0, "the green weight of Y is split in two");
    alignas(16) uint32_t edge[8];
    for (int32_t r = 0; r < 8; ++r) {
        const uint8_t* row = rows[r < height ? r : height - 1];
        __m128i lo, hi;
        if (width >= 8) {
            lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
        } else {
            for (int32_t x = 0; x < 8; ++x)
                std::memcpy(&edge[x], row + 4 * (x < width ? x : width - 1), 4);
            lo = _mm_load_si128(reinterpret_cast<const __m128i*>(edge));
            hi = _mm_load_si128(reinterpret_cast<const __m128i*>(edge + 4));
        }
        __m128i y0, cb0, cr0, y1, cb1, cr1;
        nvsConvert4(lo, y0, cb0, cr0);
        nvsConvert4(hi, y1, cb1, cr1);
        __m128i y = _mm_packs_epi32(y0, y1);
        __m128i cb = _mm_packs_epi32(cb0, cb1);
        __m128i cr = _mm_packs_epi32(cr0, cr1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(planes.samples[0][r]), _mm_packus_epi16(y, y));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(planes.samples[1][r]), _mm_packus_epi16(cb, cb));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(planes.samples[2][r]), _mm_packus_epi16(cr, cr));
    }
}

void nvsSSE2ConvertSamples(const uint8_t (*plane)[16], int16_t* workspace)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i center = _mm_set1_epi16(128);
    for (int r = 0; r < 8; ++r) {
        __m128i samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane[r]));
        __m128i wide = _mm_sub_epi16(_mm_unpacklo_epi8(samples, zero), center);
        _mm_store_si128(reinterpret_cast<__m128i*>(workspace + 8 * r), wide);
    }
}

void nvsSSE2Quantize(int16_t* coefficients, const QVPNVSReciprocalTable& table, const int16_t* workspace)
{
    for (int i = 0; i < 64; i += 8) {
        __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(workspace + i));
        __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(table.rows[QVPNVSReciprocalTable::kReciprocal] + i));
        __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(table.rows[QVPNVSReciprocalTable::kCorrection] + i));
        __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(table.rows[QVPNVSReciprocalTable::kScale] + i));
        __m128i sign = _mm_srai_epi16(x, 15);
        __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        __m128i t = _mm_mulhi_epu16(_mm_add_epi16(magnitude, c), f);
        t = _mm_mulhi_epu16(t, s);
        _mm_store_si128(reinterpret_cast<__m128i*>(coefficients + i), _mm_sub_epi16(_mm_xor_si128(t, sign), sign));
    }
}

// The low three bytes of every pixel.
inline __m128i nvsColorBits(__m128i pixels)
{
    return _mm_and_si128(pixels, _mm_set1_epi32(0x00FFFFFF));
}

// Bit i of the result: 32-bit lane i of a compare result is set.
inline uint32_t nvsLaneBits(__m128i compare)
{
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(compare)));
}

void nvsSSE2ScanTile(const uint8_t* topLeft, size_t pitch, int32_t width, int32_t height,
    const uint8_t* previous, size_t previousPitch, bool hashing, QVPNVSTileScan& out)
{
    if (width != 8 || height != 8) {
        // Edge tiles are few; the reference handles their partial rows.
        QVPNVSScalarKernels().scanTile(topLeft, pitch, width, height, previous, previousPitch, hashing, out);
        return;
    }
    out = QVPNVSTileScan {};
    __m128i pixels[16];
    __m128i changed = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        const uint8_t* row = topLeft + r * pitch;
        pixels[2 * r] = nvsColorBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
        pixels[2 * r + 1] = nvsColorBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
        if (previous) {
            const uint8_t* before = previous + r * previousPitch;
            __m128i p0 = nvsColorBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(before)));
            __m128i p1 = nvsColorBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(before + 16)));
            changed = _mm_or_si128(changed, _mm_xor_si128(p0, pixels[2 * r]));
            changed = _mm_or_si128(changed, _mm_xor_si128(p1, pixels[2 * r + 1]));
        }
    }
    out.unchanged = previous && _mm_movemask_epi8(_mm_cmpeq_epi32(changed, _mm_setzero_si128())) == 0xFFFF;

    uint32_t colorA = uint32_t(_mm_cvtsi128_si32(pixels[0]));
    __m128i a = _mm_set1_epi32(int32_t(colorA));
    uint64_t equalA = 0;
    for (int i = 0; i < 16; ++i)
        equalA |= uint64_t(nvsLaneBits(_mm_cmpeq_epi32(pixels[i], a))) << (4 * i);
    out.colorA = colorA;
    if (equalA == ~uint64_t(0)) {
        out.colorState = 1;
    } else {
        int first = __builtin_ctzll(~equalA);
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), pixels[first / 4]);
        uint32_t colorB = lanes[first % 4];
        __m128i b = _mm_set1_epi32(int32_t(colorB));
        uint64_t equalB = 0;
        for (int i = 0; i < 16; ++i)
            equalB |= uint64_t(nvsLaneBits(_mm_cmpeq_epi32(pixels[i], b))) << (4 * i);
        if ((equalA | equalB) == ~uint64_t(0)) {
            out.colorState = 2;
            out.colorB = colorB;
            for (int r = 0; r < 8; ++r)
                out.mask[r] = uint8_t(equalB >> (8 * r));
        } else {
            out.colorState = 3;
        }
    }

    if (!hashing) {
        out.hash = 1;
        return;
    }
    // Adler-32 over the 64 red bytes: s1 = 1 + sum r, s2 = 64 + sum (64 - i) r_i,
    // small enough to reduce once at the end.
    __m128i sum = _mm_setzero_si128();
    __m128i weightedSum = _mm_setzero_si128();
    __m128i weights = _mm_setr_epi16(64, 63, 62, 61, 60, 59, 58, 57);
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i ones = _mm_set1_epi16(1);
    for (int r = 0; r < 8; ++r) {
        __m128i red = _mm_packs_epi32(_mm_srli_epi32(pixels[2 * r], 16), _mm_srli_epi32(pixels[2 * r + 1], 16));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(red, ones));
        weightedSum = _mm_add_epi32(weightedSum, _mm_madd_epi16(red, weights));
        weights = _mm_sub_epi16(weights, eight);
    }
    alignas(16) uint32_t s[4], w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), weightedSum);
    uint32_t s1 = 1 + s[0] + s[1] + s[2] + s[3];
    uint32_t s2 = (64 + w[0] + w[1] + w[2] + w[3]) % 65521;
    out.hash = s2 << 16 | s1;
}

// Loads eight dequantised coefficients of one row, limited to the inverse
// transform's range.
inline __m128i nvsDequantizeRow(const int16_t* coefficients, const uint16_t* divisors)
{
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors));
    // Divisors stay below 32768, so a signed multiply is exact.
    __m128i productLo = _mm_mullo_epi16(c, d), productHi = _mm_mulhi_epi16(c, d);
    __m128i lo = _mm_unpacklo_epi16(productLo, productHi);
    __m128i hi = _mm_unpackhi_epi16(productLo, productHi);
    // Values beyond +-32767 saturate in the pack and are limited further below.
    __m128i packed = _mm_packs_epi32(lo, hi);
    packed = _mm_min_epi16(packed, _mm_set1_epi16(kInverseLimit));
    return _mm_max_epi16(packed, _mm_set1_epi16(-kInverseLimit));
}

// One 1-D pass of the inverse DCT over eight vectors (each lane a line);
// results rounded, shifted and packed to 16 bits (saturating).
inline void nvsInversePass(const __m128i in[8], __m128i out[8], int shift)
{
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    // Even part in 32-bit lanes, low and high halves.
    __m128i p26lo = _mm_unpacklo_epi16(in[2], in[6]), p26hi = _mm_unpackhi_epi16(in[2], in[6]);
    __m128i p04lo = _mm_unpacklo_epi16(in[0], in[4]), p04hi = _mm_unpackhi_epi16(in[0], in[4]);
    // tmp3 = z2 x (c1 + c2) + z3 x c1; tmp2 = z2 x c1 + z3 x (c1 - c3).
    const __m128i c3 = nvsPair(kFix0_541196100 + kFix0_765366865, kFix0_541196100);
    const __m128i c2 = nvsPair(kFix0_541196100, kFix0_541196100 - kFix1_847759065);
    const __m128i sum = nvsPair(1 << kConstBits, 1 << kConstBits);
    const __m128i difference = nvsPair(1 << kConstBits, -(1 << kConstBits));
    __m128i even[2][4];
    for (int half = 0; half < 2; ++half) {
        __m128i p26 = half ? p26hi : p26lo, p04 = half ? p04hi : p04lo;
        __m128i tmp3 = _mm_madd_epi16(p26, c3);
        __m128i tmp2 = _mm_madd_epi16(p26, c2);
        __m128i tmp0 = _mm_madd_epi16(p04, sum);
        __m128i tmp1 = _mm_madd_epi16(p04, difference);
        even[half][0] = _mm_add_epi32(tmp0, tmp3);   // tmp10
        even[half][1] = _mm_add_epi32(tmp1, tmp2);   // tmp11
        even[half][2] = _mm_sub_epi32(tmp1, tmp2);   // tmp12
        even[half][3] = _mm_sub_epi32(tmp0, tmp3);   // tmp13
    }
    // Odd part: inputs 7, 5, 3, 1 play the roles of the forward pass's
    // t4, t5, t6, t7, with the same four sums.
    __m128i p75lo = _mm_unpacklo_epi16(in[7], in[5]), p75hi = _mm_unpackhi_epi16(in[7], in[5]);
    __m128i p31lo = _mm_unpacklo_epi16(in[3], in[1]), p31hi = _mm_unpackhi_epi16(in[3], in[1]);
    const int16_t* odd[4] = { kOdd7, kOdd5, kOdd3, kOdd1 };
    __m128i oddSum[2][4];
    for (int half = 0; half < 2; ++half) {
        __m128i p75 = half ? p75hi : p75lo, p31 = half ? p31hi : p31lo;
        for (int k = 0; k < 4; ++k)
            oddSum[half][k] = _mm_add_epi32(_mm_madd_epi16(p75, nvsPair(odd[k][0], odd[k][1])),
                _mm_madd_epi16(p31, nvsPair(odd[k][2], odd[k][3])));
    }
    // Outputs: 0/7 from tmp10 and odd 1; 1/6 from tmp11 and odd 3; 2/5 from
    // tmp12 and odd 5; 3/4 from tmp13 and odd 7.
    const int oddFor[4] = { 3, 2, 1, 0 };
    for (int k = 0; k < 4; ++k) {
        __m128i plus[2], minus[2];
        for (int half = 0; half < 2; ++half) {
            __m128i e = _mm_add_epi32(even[half][k], round);
            plus[half] = _mm_srai_epi32(_mm_add_epi32(e, oddSum[half][oddFor[k]]), shift);
            minus[half] = _mm_srai_epi32(_mm_sub_epi32(e, oddSum[half][oddFor[k]]), shift);
        }
        out[k] = _mm_packs_epi32(plus[0], plus[1]);
        out[7 - k] = _mm_packs_epi32(minus[0], minus[1]);
    }
}

void nvsSSE2InverseBlock(const int16_t* coefficients, const uint16_t* divisors, uint8_t* samples)
{
    __m128i in[8], v[8];
    for (int r = 0; r < 8; ++r)
        in[r] = nvsDequantizeRow(coefficients + 8 * r, divisors + 8 * r);
    // Rows of coefficients: each lane is a column, so this is the column pass.
    nvsInversePass(in, v, kInverseColumnShift);
    const __m128i limit = _mm_set1_epi16(kInverseLimit);
    const __m128i negativeLimit = _mm_set1_epi16(-kInverseLimit);
    for (int r = 0; r < 8; ++r)
        v[r] = _mm_max_epi16(_mm_min_epi16(v[r], limit), negativeLimit);
    nvsTranspose8x8(v);
    nvsInversePass(v, in, kInverseRowShift);
    nvsTranspose8x8(in);
    const __m128i center = _mm_set1_epi16(128);
    for (int r = 0; r < 8; r += 2) {
        __m128i a = _mm_adds_epi16(in[r], center), b = _mm_adds_epi16(in[r + 1], center);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * r), _mm_packus_epi16(a, b));
    }
}

void nvsSSE2ConvertToPixels(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
    uint8_t* topLeft, size_t pitch, int32_t width, int32_t height)
{
    // The weights beyond 16 bits are split into a whole multiple of 65536,
    // which passes the shift as the plain value, and a 16-bit rest:
    // 1.402 = 1 + 26345/65536, -0.71414 = -1 + 18734/65536,
    // 1.772 = 2 - 14942/65536.
    static_assert(kRCr - 65536 == 26345 && kGCr + 65536 == 18734 && kBCb - 131072 == -14942,
        "split colour weights");
    const __m128i zero = _mm_setzero_si128();
    const __m128i center = _mm_set1_epi16(128);
    const __m128i round = _mm_set1_epi32(32768);
    const __m128i blueOnly = nvsPair(1, 0), redOnly = nvsPair(0, 1);
    const __m128i redWeight = nvsPair(0, 26345);
    const __m128i greenWeights = nvsPair(int16_t(kGCb), 18734);
    const __m128i blueWeight = nvsPair(-14942, 0);
    const __m128i opaque = _mm_set1_epi8(-1);
    alignas(16) uint8_t row[32];
    for (int32_t r = 0; r < height; ++r) {
        __m128i luma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + 8 * r)), zero);
        __m128i blue = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + 8 * r)), zero), center);
        __m128i red = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + 8 * r)), zero), center);
        __m128i rOut[2], gOut[2], bOut[2];
        for (int half = 0; half < 2; ++half) {
            __m128i pairs = half ? _mm_unpackhi_epi16(blue, red) : _mm_unpacklo_epi16(blue, red);
            __m128i l = half ? _mm_unpackhi_epi16(luma, zero) : _mm_unpacklo_epi16(luma, zero);
            __m128i b = _mm_madd_epi16(pairs, blueOnly);
            __m128i rv = _mm_madd_epi16(pairs, redOnly);
            __m128i redTerm = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, redWeight), round), 16);
            __m128i greenTerm = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, greenWeights), round), 16);
            __m128i blueTerm = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, blueWeight), round), 16);
            rOut[half] = _mm_add_epi32(l, _mm_add_epi32(rv, redTerm));
            gOut[half] = _mm_add_epi32(l, _mm_sub_epi32(greenTerm, rv));
            bOut[half] = _mm_add_epi32(l, _mm_add_epi32(_mm_add_epi32(b, b), blueTerm));
        }
        __m128i r16 = _mm_packs_epi32(rOut[0], rOut[1]);
        __m128i g16 = _mm_packs_epi32(gOut[0], gOut[1]);
        __m128i b16 = _mm_packs_epi32(bOut[0], bOut[1]);
        __m128i r8 = _mm_packus_epi16(r16, r16), g8 = _mm_packus_epi16(g16, g16), b8 = _mm_packus_epi16(b16, b16);
        __m128i bg = _mm_unpacklo_epi8(b8, g8), ra = _mm_unpacklo_epi8(r8, opaque);
        __m128i lo = _mm_unpacklo_epi16(bg, ra), hi = _mm_unpackhi_epi16(bg, ra);
        uint8_t* out = topLeft + r * pitch;
        if (width >= 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(row), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(row + 16), hi);
            std::memcpy(out, row, size_t(4 * width));
        }
    }
}

const QVPNVSKernelSet kNVSSSE2Kernels = {
    "SSE2",
    nvsSSE2ConvertColors,
    nvsSSE2ConvertSamples,
    nvsSSE2ForwardDCT,
    nvsSSE2Quantize,
    nvsSSE2ScanTile,
    nvsSSE2InverseBlock,
    nvsSSE2ConvertToPixels,
};

} // namespace

const QVPNVSKernelSet* QVPNVSSSE2Kernels()
{
    return &kNVSSSE2Kernels;
}

#else

const QVPNVSKernelSet* QVPNVSSSE2Kernels()
{
    return nullptr;
}

#endif
