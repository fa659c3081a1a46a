#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"

namespace vmac {

// BGRA to NV12 with the BT.601 matrix: luma per pixel, chroma per 2x2 block
// from the block's mean colour (a block cut by the picture's right or
// bottom edge repeats its last column or row). Video range puts luma in
// 16..235 and chroma in 16..240, full range uses 0..255. Coefficients are
// the BT.601 ones in 14-bit fixed point, rounded to nearest.
struct NV12Planes {
    uint8_t* luma;
    int64_t lumaBytesPerRow;
    uint8_t* chroma;        // Cb, Cr pairs
    int64_t chromaBytesPerRow;
};

// Converts the pixels of `rect` (widened to even coordinates and clipped to
// width x height) of a BGRA picture. The SSE2 and scalar paths give the
// same bytes.
void convertBGRAToNV12(const uint8_t* bgra, int64_t bytesPerRow, int64_t width, int64_t height, NIntRect rect,
    bool fullRange, const NV12Planes& out);
// The scalar path alone, for tests and the benchmark.
void convertBGRAToNV12Scalar(const uint8_t* bgra, int64_t bytesPerRow, int64_t width, int64_t height, NIntRect rect,
    bool fullRange, const NV12Planes& out);

// Scales a BGRA picture into `destination` (a rectangle of the output) with
// bilinear filtering (pixel centres aligned; an equal size copies), writing
// only the output pixels inside `region`.
void scaleBGRABilinear(const uint8_t* source, int64_t sourceBytesPerRow, int64_t sourceWidth, int64_t sourceHeight,
    uint8_t* output, int64_t outputBytesPerRow, NIntRect destination, NIntRect region);

// The output rectangle that covers what a change of `rect` (source pixels)
// alters once the source is scaled into `destination`: the mapped corners,
// widened by a pixel for the filter's reach, clipped to `destination`.
NIntRect mapSourceRectToDestination(NIntRect rect, int64_t sourceWidth, int64_t sourceHeight, NIntRect destination);

} // namespace vmac
