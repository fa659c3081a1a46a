#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"

class NBitmap;

// The rows a canvas operation writes. A bitmap that declares its memory
// read-only (MBitmapReadOnly) is written through a copy of its whole buffer,
// handed back to it when the target ends; other bitmaps are written in
// place. Operations that do not honour the read-only interface ask for the
// bitmap's own rows.
class NBitmapCanvasTarget {
public:
    enum class Mode : uint8_t {
        InPlace,
        HonourReadOnly,
    };

    NBitmapCanvasTarget(NBitmap* bitmap, Mode mode);
    ~NBitmapCanvasTarget();
    NBitmapCanvasTarget(const NBitmapCanvasTarget&) = delete;
    NBitmapCanvasTarget& operator=(const NBitmapCanvasTarget&) = delete;

    // False when there are no rows to write (no pixels, or no memory for
    // the copy).
    bool usable() const { return m_usable; }
    uint8_t* row(int64_t y);

private:
    NBitmap* m_bitmap;
    uint8_t* m_copy = nullptr;
    int64_t m_bytesPerRow = 0;
    bool m_usable = false;
};

// The part of a width x height block placed at (x, y) that lies inside a
// bitmap of `bounds` size: where it lands and how far into the block it
// starts. Computed without overflow for any input.
struct NBitmapCanvasClip {
    int64_t x;
    int64_t y;
    int64_t width;
    int64_t height;
    int64_t skipX; // block columns before the first one drawn
    int64_t skipY; // block rows before the first one drawn

    // False when nothing of the block is inside.
    static bool make(NIntSize bounds, int64_t x, int64_t y, int64_t width, int64_t height, NBitmapCanvasClip& out);
};
