#pragma once

#include <cstdint>

#include "ZuShared/media/graphics/NBitmap.h"

// Whether createWithData copies the given pixels or wraps them.
enum class NBitmapPixels : uint8_t {
    Wrap, // the bitmap reads and writes the caller's memory, which outlives it
    Copy, // the bitmap owns a copy
};

// The bitmap over plain memory. A sized bitmap pads its rows to whole groups
// of 8 pixels and keeps at least 8 spare rows below the picture; buffers are
// not cleared when allocated.
class NBitmapGeneric : public NBitmap {
    N_CLASS(NBitmapGeneric, NBitmap)
public:
    ~NBitmapGeneric() override;

    // An unsized bitmap: 0 x 0, no buffer, bytes per row 0, buffer length -1.
    static void createWithFormat(NBitmapFormat format, NSmartPtr<NBitmapGeneric>& out);
    // A bitmap over existing pixels, `height` rows of `bytesPerRow` bytes. A
    // copy allocates bytesPerRow x (height rounded up to 8, plus 8) bytes
    // and copies the picture's rows. Null for a negative size, rows shorter
    // than `width` pixels, missing pixels or a failed allocation.
    static void createWithData(NBitmapFormat format, int64_t width, int64_t height, int64_t bytesPerRow,
        bool bottomUp, void* pixels, NBitmapPixels use, NSmartPtr<NBitmapGeneric>& out);

    // The same size again keeps the buffer and its pixels; otherwise rows
    // of roundUp8(width) pixels and roundUp8(height) + 8 rows.
    NResult setSize(int64_t width, int64_t height) override;
    // The same size and row length again keep the buffer; otherwise
    // rows of max(bytesPerRow, width x bytes per pixel) bytes and exactly
    // `height` rows.
    NResult setSizeWithBytesPerRow(int64_t width, int64_t height, int64_t bytesPerRow) override;
    int64_t bytesPerPixel() override { return NBitmapBytesPerPixel(format()); }
    int64_t bytesPerRow() override { return m_bytesPerRow; }
    uint8_t* rowAddress(int64_t y) override { return m_buffer + y * m_bytesPerRow; }
    uint8_t* pixelData() override { return m_buffer; }
    NIntSize size() override { return { m_width, m_height }; }
    int64_t bufferLength() override { return m_bufferLength; }

    // An independent deep copy (same format, size, row length and flag).
    void copy(NSmartPtr<NObject>& out) override;

    NBitmapGeneric() = default;

private:
    // Replaces the buffer with a new one of `length` bytes; on failure the
    // bitmap keeps its old buffer and size.
    NResult reallocate(int64_t width, int64_t height, int64_t bytesPerRow, int64_t length);

    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bufferLength = -1;
    uint8_t* m_buffer = nullptr;
    int64_t m_bytesPerRow = 0;
    bool m_ownsBuffer = true;
};
