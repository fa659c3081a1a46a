#pragma once

#include <cstdint>

#include "ZuShared/media/graphics/NBitmapCanvas.h"
#include "ZuShared/object/NMutex.h"

// The framebuffer of a remote-framebuffer display: a canvas whose own
// operations all run under one recursive lock, with an internal pixel
// format that can change while keeping the picture, a physical size, a
// display scale and an accumulated dirty rectangle. Its writes take the
// pixel encodings such a display receives; their rectangles come from the
// network and are clipped to the bitmap (8 x 8 block copies outside it are
// refused). Pixel blocks are tightly packed unless a row length is given.
//
// Any thread may call the operations declared here. The operations inherited
// from NBitmapCanvas are not locked: callers that use them serialise them.
class RFBFramebuffer : public NBitmapCanvas {
    N_CLASS(RFBFramebuffer, NBitmapCanvas)
public:
    // With `externalBitmap` the framebuffer never makes bitmaps of its own
    // and works on the one bound with setBitmap.
    explicit RFBFramebuffer(bool externalBitmap = false);
    ~RFBFramebuffer() override;

    // A new format keeps the picture, converted; the same format changes
    // nothing.
    void setInternalFormat(NBitmapFormat format);
    // kNBitmapFormatNone without a bitmap.
    NBitmapFormat internalFormat();
    // 0, or -1 when the size is refused or the bitmap cannot hold it.
    int32_t setPhysicalSize(int64_t width, int64_t height);
    NIntSize physicalSize();

    void fillPixelsBGR233(uint8_t code, NIntRect rect);
    void fillPixels16(uint16_t value, NIntRect rect);
    void fillPixels32(uint32_t value, NIntRect rect);
    void fillPixelsRGBA32(uint32_t color, NIntRect rect);
    // White where set, opaque black where clear; rows of ceil(width / 8) bytes.
    void putMask(const void* mask, NIntRect rect);
    // Rows of ceil(width / 2) bytes.
    void putPixelsGrey4(const void* data, NIntRect rect);
    void putPixelsBGR233(const void* data, NIntRect rect);
    // RGB555 or RGB565 by the internal format.
    void putPixels16(const void* data, NIntRect rect);
    void putPixelsRGB24(const void* data, NIntRect rect);
    void putPixels32(const void* data, NIntRect rect);
    void putPixelsRGBA32(const void* data, NIntRect rect);
    void putPixelsRGBA32(const void* data, int64_t pixelsPerRow, NIntRect rect);
    void putPixelsBGRA32(const void* data, int64_t pixelsPerRow, NIntRect rect);
    // Only when every coordinate, taken as a 16-bit signed number, is >= 0.
    void copyBlock8(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y);
    // The block 8 rows above onto (x, y).
    void copyBlockFromAbove(int64_t x, int64_t y);

    // Bytes per row x height; 0 without a bitmap.
    int64_t bufferSize();
    uint8_t* pixelData();
    int64_t bytesPerRow();
    NIntSize size();

    void setScale(double scale);
    double scale();
    void setMarker(bool marker);
    bool marker();

    // Merges into the dirty rectangle, then moves a negative origin to 0 and
    // cuts the size at the bitmap's far edges.
    void addDirtyRect(NIntRect rect);
    NIntRect dirtyRect();
    // The dirty rectangle divided by the scale, cut to the maximum size.
    NIntRect scaledDirtyRect(int64_t maxWidth, int64_t maxHeight);
    bool hasDirtyRect();
    void clearDirtyRect();

    void attachedObject(NSmartPtr<NObject>& out);
    void setAttachedObject(NObject* object);

private:
    // The row length of a tightly packed block, or -1 when it overflows.
    static int64_t packedRowLength(int64_t width, int64_t numerator, int64_t denominator);

    NMutexInlineRec m_lock;
    int64_t m_physicalWidth = 0;
    int64_t m_physicalHeight = 0;
    double m_scale = 1.0;
    bool m_marker = false;
    bool m_externalBitmap;
    NIntRect m_dirty { 0, 0, 0, 0 };
    NSmartPtr<NObject> m_attached;
};
