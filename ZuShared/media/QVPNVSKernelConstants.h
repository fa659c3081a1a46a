#pragma once

#include <cstdint>

// Constants the kernel sets share, so that the reference and the vector
// code cannot drift apart. Internal to the kernel sources.
namespace QVPNVSKernelConstants {

// JFIF RGB to YCbCr in 16-bit fixed point. Y rounds halves up; Cb and Cr
// round halves down (128 x 65536 + 32767).
constexpr int32_t kYR = 19595, kYG = 38470, kYB = 7471, kYRound = 32768;
constexpr int32_t kCbR = -11059, kCbG = -21709, kCbB = 32768;
constexpr int32_t kCrR = 32768, kCrG = -27439, kCrB = -5329;
constexpr int32_t kChromaRound = 8421375;

// The accurate integer DCT's constants, round(x * 8192).
constexpr int32_t kConstBits = 13;
constexpr int32_t kFix0_298631336 = 2446;
constexpr int32_t kFix0_390180644 = 3196;
constexpr int32_t kFix0_541196100 = 4433;
constexpr int32_t kFix0_765366865 = 6270;
constexpr int32_t kFix0_899976223 = 7373;
constexpr int32_t kFix1_175875602 = 9633;
constexpr int32_t kFix1_501321110 = 12299;
constexpr int32_t kFix1_847759065 = 15137;
constexpr int32_t kFix1_961570560 = 16069;
constexpr int32_t kFix2_053119869 = 16819;
constexpr int32_t kFix2_562915447 = 20995;
constexpr int32_t kFix3_072711026 = 25172;

// Forward DCT: descale of the row pass and of the column pass.
constexpr int32_t kForwardRowShift = 11;
constexpr int32_t kForwardColumnShift = 15;

// Inverse DCT. Dequantised coefficients are limited to +-16384 (nothing the
// encoder makes is larger) and so are the values between the passes, which
// keeps every sum inside 32 bits whatever a stream carries. The first pass
// keeps 2 fraction bits; the extra 3 bits of both shifts undo the factor 8
// of the forward transform.
constexpr int32_t kInverseLimit = 16384;
constexpr int32_t kInverseColumnShift = kConstBits - 2 + 3;
constexpr int32_t kInverseRowShift = kConstBits + 2 + 3;

// JFIF YCbCr to RGB in 16-bit fixed point, rounding halves up.
constexpr int32_t kRCr = 91881;      // 1.402
constexpr int32_t kGCb = -22554;     // -0.34414
constexpr int32_t kGCr = -46802;     // -0.71414
constexpr int32_t kBCb = 116130;     // 1.772

} // namespace QVPNVSKernelConstants
