#pragma once

#include <cstddef>
#include <cstdint>

class NCPUInfo;
struct QVPNVSReciprocalTable;

// The per-tile arithmetic of the screen codec, as interchangeable sets of
// routines: a plain reference set and an SSE2 set that gives exactly the
// same results. The encoder picks a set once, by what the processor offers
// (QVPNVSSelectKernels); tests and benchmarks may use any set directly.
// Every routine is pure: it touches only its arguments.

// The Y, Cb and Cr samples of one tile: 8 rows of 16 samples per plane (the
// vector code may fill all 16), of which the first 8 are used.
struct QVPNVSSamplePlanes {
    alignas(16) uint8_t samples[3][8][16];
};

// What one pass over a tile's pixels found (see QVPNVSKernelSet::scanTile).
struct QVPNVSTileScan {
    uint32_t colorA;       // first pixel's low three bytes (B | G << 8 | R << 16)
    uint32_t colorB;       // first other colour (state 2 only, else 0)
    uint8_t mask[8];       // bit x of byte y: pixel (x, y) is colour B (state 2 only, else 0)
    uint32_t hash;         // Adler-32 of the red bytes in row-major order (1 without hashing)
    uint8_t colorState;    // 1: one colour; 2: two colours; 3: more
    bool unchanged;        // compared and no pixel's low three bytes differ
};

struct QVPNVSKernelSet {
    const char* name;

    // Forward transform, one step each.
    //
    // Converts B, G, R, X pixels to the Y, Cb and Cr planes with the JFIF
    // formulas in 16-bit fixed point. rows[r] is the address of pixel row r
    // of the tile; only the first width pixels of the first height rows are
    // read. Columns width..7 and rows height..7 repeat the last valid column
    // and row, so an edge tile never depends on memory outside the frame.
    void (*convertColors)(const uint8_t* const rows[8], int32_t width, int32_t height, QVPNVSSamplePlanes& planes);
    // One plane's 8 x 8 samples minus 128, row-major, into the workspace.
    void (*convertSamples)(const uint8_t (*plane)[16], int16_t* workspace);
    // The accurate integer forward DCT, in place; the result is 8 times the
    // orthonormal 2-D DCT-II, natural order.
    void (*forwardDCT)(int16_t* workspace);
    // Quantises the workspace into 64 coefficients with a reciprocal table.
    void (*quantize)(int16_t* coefficients, const QVPNVSReciprocalTable& table, const int16_t* workspace);

    // Tile analysis: one pass over the width x height pixels at topLeft
    // (rows pitch bytes apart) in row-major order. It follows the colours
    // through a small state machine (first colour A; a second colour B; any
    // third colour), computes the hash when asked, and, when previous is
    // given, compares every pixel's low three bytes with it.
    void (*scanTile)(const uint8_t* topLeft, size_t pitch, int32_t width, int32_t height,
        const uint8_t* previous, size_t previousPitch, bool hashing, QVPNVSTileScan& out);

    // Inverse transform for the decoder.
    //
    // Dequantises 64 coefficients (coefficient x divisor, limited to
    // +-16384), runs the accurate integer inverse DCT at 1/8 scale and adds
    // 128; samples are clamped to 0..255 and written row-major.
    void (*inverseBlock)(const int16_t* coefficients, const uint16_t* divisors, uint8_t* samples);
    // JFIF YCbCr to B, G, R, X (X = 255), clamped, for the width x height
    // top-left part of the 8 x 8 sample blocks.
    void (*convertToPixels)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
        uint8_t* topLeft, size_t pitch, int32_t width, int32_t height);
};

// The plain set, "Scalar": the reference every other set must equal.
const QVPNVSKernelSet& QVPNVSScalarKernels();
// The SSE2 set, "SSE2"; null where this build has none.
const QVPNVSKernelSet* QVPNVSSSE2Kernels();
// The set the processor supports: SSE2 when cpu reports it, else null.
const QVPNVSKernelSet* QVPNVSSelectKernels(NCPUInfo* cpu);
