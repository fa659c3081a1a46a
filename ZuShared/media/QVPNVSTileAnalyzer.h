#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/media/QVPNVSTile.h"
#include "ZuShared/media/QVPNVSTransform.h"
#include "ZuShared/object/NResult.h"

// What the encoder's state says about the frame being analysed.
struct QVPNVSAnalysisOptions {
    // The tile cache is enabled: compute the hashes it is keyed by.
    bool hashing = true;
    // Frames were encoded since initialisation and no full refresh is
    // pending: a tile equal to the previous frame may keep its state.
    bool keepUnchanged = true;
};

// The processor's tile analysis: decides whether a tile is unchanged since
// the previous frame, black, white, of one colour, black and white, of two
// colours, or detailed, fills its state with the payload its kind sends
// (running the transform for detailed tiles) and computes its hash (the
// Adler-32 of its red bytes). Owned by the encoder's thread; nothing is
// allocated per tile.
class QVPNVSTileAnalyzer {
public:
    // A frame of width x height pixels (both at least 1).
    QVPNVSTileAnalyzer(const QVPNVSKernelSet& kernels, int32_t width, int32_t height);

    QVPNVSTransform& transform() { return m_transform; }
    int32_t columns() const { return m_columns; }
    int32_t rows() const { return m_rows; }

    // Analyses tile (column, row) of the frame at pixels (B, G, R, X, rows
    // pitch bytes apart); previousPixels is the previous input frame or null.
    // Only the tile's pixels inside the frame are read. The caller clears
    // the tile's dirty flag. -5 for a tile outside the grid.
    NResult analyzeTile(QVPNVSTileState& tile, int32_t column, int32_t row, const uint8_t* pixels, size_t pitch,
        const uint8_t* previousPixels, size_t previousPitch, const QVPNVSAnalysisOptions& options);

private:
    QVPNVSTransform m_transform;
    int32_t m_width;
    int32_t m_height;
    int32_t m_columns;
    int32_t m_rows;
};
