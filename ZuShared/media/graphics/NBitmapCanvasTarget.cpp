#include "ZuShared/media/graphics/NBitmapCanvasTarget.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/media/graphics/MBitmapReadOnly.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NBitmapCanvas"

NBitmapCanvasTarget::NBitmapCanvasTarget(NBitmap* bitmap, Mode mode)
    : m_bitmap(bitmap)
{
    if (!bitmap || !bitmap->pixelData())
        return;
    MBitmapReadOnly* readOnly = mode == Mode::HonourReadOnly ? NCast<MBitmapReadOnly>(bitmap) : nullptr;
    if (!readOnly) {
        m_usable = true;
        return;
    }
    // The copy must hold every row the operation may address.
    int64_t length = bitmap->bufferLength();
    int64_t rowLength = bitmap->bytesPerRow();
    int64_t needed = 0;
    if (length <= 0 || rowLength < 0 || __builtin_mul_overflow(rowLength, bitmap->size().height, &needed)
        || needed > length) {
        NLog(kModule, bitmap, 1, "read-only bitmap with a buffer of %lld bytes for %lld rows of %lld refused",
            (long long)length, (long long)bitmap->size().height, (long long)rowLength);
        return;
    }
    m_copy = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!m_copy) {
        NLog(kModule, bitmap, 1, "no memory for a copy of %lld bytes", (long long)length);
        return;
    }
    std::memcpy(m_copy, bitmap->pixelData(), size_t(length));
    m_bytesPerRow = rowLength;
    m_usable = true;
}

NBitmapCanvasTarget::~NBitmapCanvasTarget()
{
    if (!m_copy)
        return;
    NIntSize pixels = m_bitmap->size();
    NCast<MBitmapReadOnly>(m_bitmap)->replacePixels(m_copy, pixels.width, pixels.height, m_bytesPerRow);
    NFree(m_copy);
}

uint8_t* NBitmapCanvasTarget::row(int64_t y)
{
    return m_copy ? m_copy + y * m_bytesPerRow : m_bitmap->rowAddress(y);
}

bool NBitmapCanvasClip::make(NIntSize bounds, int64_t x, int64_t y, int64_t width, int64_t height,
    NBitmapCanvasClip& out)
{
    if (width <= 0 || height <= 0 || bounds.width <= 0 || bounds.height <= 0)
        return false;
    // 128-bit sums: every 64-bit input fits without wrapping.
    __int128 left = std::max<__int128>(x, 0);
    __int128 top = std::max<__int128>(y, 0);
    __int128 right = std::min<__int128>(__int128(x) + width, bounds.width);
    __int128 bottom = std::min<__int128>(__int128(y) + height, bounds.height);
    if (left >= right || top >= bottom)
        return false;
    out.x = int64_t(left);
    out.y = int64_t(top);
    out.width = int64_t(right - left);
    out.height = int64_t(bottom - top);
    out.skipX = int64_t(left - x);
    out.skipY = int64_t(top - y);
    return true;
}
