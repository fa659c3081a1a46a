#include "ZuShared/media/graphics/NBitmapGeneric.h"

#include <cstring>

#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NBitmap"

namespace {

// roundUp8 of a non-negative count, false when it leaves the 64-bit range.
bool roundUpToEight(int64_t n, int64_t* out)
{
    if (__builtin_add_overflow(n, int64_t(7), out))
        return false;
    *out = *out / 8 * 8;
    return true;
}

// Lengths that a bitmap buffer may have: positive results of checked
// products that also fit the address space.
bool bitmapLengthFits(int64_t length)
{
    return length >= 0 && uint64_t(length) <= uint64_t(PTRDIFF_MAX);
}

} // namespace

NBitmapGeneric::~NBitmapGeneric()
{
    if (m_ownsBuffer)
        NFreeNotNull(m_buffer);
}

void NBitmapGeneric::createWithFormat(NBitmapFormat format, NSmartPtr<NBitmapGeneric>& out)
{
    out = NMakeObject<NBitmapGeneric>();
    out->setFormat(format);
}

void NBitmapGeneric::createWithData(NBitmapFormat format, int64_t width, int64_t height, int64_t bytesPerRow,
    bool bottomUp, void* pixels, NBitmapPixels use, NSmartPtr<NBitmapGeneric>& out)
{
    out = nullptr;
    int64_t rowLength = 0;
    int64_t pictureLength = 0;
    if (width < 0 || height < 0 || bytesPerRow < 0
        || __builtin_mul_overflow(width, NBitmapBytesPerPixel(format), &rowLength) || bytesPerRow < rowLength
        || __builtin_mul_overflow(height, bytesPerRow, &pictureLength) || !bitmapLengthFits(pictureLength)) {
        NLog(kModule, nullptr, 1, "bitmap of %lldx%lld with %lld bytes per row refused", (long long)width,
            (long long)height, (long long)bytesPerRow);
        return;
    }
    if (!pixels && pictureLength > 0) {
        NLog(kModule, nullptr, 1, "bitmap of %lldx%lld without pixels refused", (long long)width, (long long)height);
        return;
    }
    NSmartPtr<NBitmapGeneric> bitmap = NMakeObject<NBitmapGeneric>();
    bitmap->setFormat(format);
    bitmap->setBottomUp(bottomUp);
    bitmap->m_width = width;
    bitmap->m_height = height;
    bitmap->m_bytesPerRow = bytesPerRow;
    if (use == NBitmapPixels::Wrap) {
        bitmap->m_buffer = static_cast<uint8_t*>(pixels);
        bitmap->m_bufferLength = pictureLength;
        bitmap->m_ownsBuffer = false;
        out = bitmap;
        return;
    }
    // The copy keeps the padding of a sized bitmap: 8 spare rows and more.
    int64_t rows = 0;
    int64_t length = 0;
    if (!roundUpToEight(height, &rows) || __builtin_add_overflow(rows, int64_t(8), &rows)
        || __builtin_mul_overflow(rows, bytesPerRow, &length) || !bitmapLengthFits(length)) {
        NLog(kModule, nullptr, 1, "copy of a %lldx%lld bitmap is too large", (long long)width, (long long)height);
        return;
    }
    bitmap->m_buffer = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!bitmap->m_buffer) {
        NLog(kModule, nullptr, 1, "no memory for a copy of %lld bytes", (long long)length);
        return;
    }
    if (pictureLength > 0)
        std::memcpy(bitmap->m_buffer, pixels, size_t(pictureLength));
    bitmap->m_bufferLength = length;
    bitmap->m_ownsBuffer = true;
    out = bitmap;
}

NResult NBitmapGeneric::reallocate(int64_t width, int64_t height, int64_t bytesPerRow, int64_t length)
{
    uint8_t* buffer = static_cast<uint8_t*>(NMalloc(size_t(length)));
    if (!buffer) {
        NLog(kModule, this, 1, "no memory for a %lldx%lld bitmap (%lld bytes)", (long long)width, (long long)height,
            (long long)length);
        return NResult { kNResultFail };
    }
    if (m_ownsBuffer)
        NFreeNotNull(m_buffer);
    m_buffer = buffer;
    m_ownsBuffer = true;
    m_width = width;
    m_height = height;
    m_bytesPerRow = bytesPerRow;
    m_bufferLength = length;
    return NResult { kNResultOK };
}

NResult NBitmapGeneric::setSize(int64_t width, int64_t height)
{
    if (width == m_width && height == m_height)
        return NResult { kNResultOK };
    int64_t paddedWidth = 0;
    int64_t rows = 0;
    int64_t rowLength = 0;
    int64_t length = 0;
    if (width < 0 || height < 0 || !roundUpToEight(width, &paddedWidth) || !roundUpToEight(height, &rows)
        || __builtin_add_overflow(rows, int64_t(8), &rows)
        || __builtin_mul_overflow(paddedWidth, bytesPerPixel(), &rowLength)
        || __builtin_mul_overflow(rowLength, rows, &length) || !bitmapLengthFits(length)) {
        NLog(kModule, this, 1, "size %lldx%lld refused", (long long)width, (long long)height);
        return NResult { kNResultInvalidArguments };
    }
    return reallocate(width, height, rowLength, length);
}

NResult NBitmapGeneric::setSizeWithBytesPerRow(int64_t width, int64_t height, int64_t bytesPerRow)
{
    if (width == m_width && height == m_height && bytesPerRow == m_bytesPerRow)
        return NResult { kNResultOK };
    int64_t rowLength = 0;
    int64_t length = 0;
    if (width < 0 || height < 0 || __builtin_mul_overflow(width, bytesPerPixel(), &rowLength)) {
        NLog(kModule, this, 1, "size %lldx%lld refused", (long long)width, (long long)height);
        return NResult { kNResultInvalidArguments };
    }
    if (bytesPerRow > rowLength)
        rowLength = bytesPerRow;
    if (__builtin_mul_overflow(rowLength, height, &length) || !bitmapLengthFits(length)) {
        NLog(kModule, this, 1, "size %lldx%lld with %lld bytes per row refused", (long long)width, (long long)height,
            (long long)bytesPerRow);
        return NResult { kNResultInvalidArguments };
    }
    return reallocate(width, height, rowLength, length);
}

void NBitmapGeneric::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NBitmapGeneric> copied;
    createWithData(format(), m_width, m_height, m_bytesPerRow, isBottomUp(), m_buffer, NBitmapPixels::Copy, copied);
    out = copied.get();
}
