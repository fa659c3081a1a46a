#include "ZuShared/media/graphics/RFBFramebuffer.h"

#include <cmath>

#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/system/NLog.h"

#define kModule "RFBFramebuffer"

RFBFramebuffer::RFBFramebuffer(bool externalBitmap)
    : m_externalBitmap(externalBitmap)
{
}

RFBFramebuffer::~RFBFramebuffer() = default;

int64_t RFBFramebuffer::packedRowLength(int64_t width, int64_t numerator, int64_t denominator)
{
    int64_t product = 0;
    if (width < 0 || __builtin_mul_overflow(width, numerator, &product))
        return -1;
    return (product + denominator - 1) / denominator;
}

void RFBFramebuffer::setInternalFormat(NBitmapFormat format)
{
    NMutexLocker locker(m_lock);
    NLog(kModule, this, kNLogLevelDebug, "setInternalFormat(): format = %d.", format);
    NSmartPtr<NBitmap> old(bitmap());
    if (old && old->format() == format)
        return;
    if (!m_externalBitmap) {
        NSmartPtr<NBitmapGeneric> fresh;
        NBitmapGeneric::createWithFormat(format, fresh);
        setBitmap(fresh.get());
    }
    if (old) {
        NLog(kModule, this, kNLogLevelDebug, "setInternalFormat(): copying old bitmap to new.");
        NIntSize oldSize = old->size();
        setPhysicalSize(oldSize.width, oldSize.height);
        if (bitmap() && bitmap()->format() != old->format())
            drawBitmap(old.get(), 0, 0);
    } else if (m_physicalWidth != 0 && m_physicalHeight != 0 && bitmap()) {
        setPhysicalSize(m_physicalWidth, m_physicalHeight);
    }
    NLog(kModule, this, kNLogLevelDebug, "setInternalFormat(): framebuffer bitmap %N", bitmap());
}

NBitmapFormat RFBFramebuffer::internalFormat()
{
    NMutexLocker locker(m_lock);
    return bitmap() ? bitmap()->format() : kNBitmapFormatNone;
}

int32_t RFBFramebuffer::setPhysicalSize(int64_t width, int64_t height)
{
    NMutexLocker locker(m_lock);
    NLog(kModule, this, kNLogLevelDebug, "setPhysicalSize(): size = %d:%d.", int32_t(width), int32_t(height));
    if (width < 0 || height < 0) {
        NLog(kModule, this, kNLogLevelWarn, "setPhysicalSize: size %lldx%lld refused", (long long)width,
            (long long)height);
        return -1;
    }
    m_physicalWidth = width;
    m_physicalHeight = height;
    NBitmap* target = bitmap();
    if (!target)
        return 0;
    target->lockPixels();
    NResult sized = target->setSize(width, height);
    uint8_t* pixels = target->pixelData();
    target->unlockPixels();
    if (sized.failed() || !pixels) {
        NLog(kModule, this, kNLogLevelDebug, "setPhysicalSize: bitmap failed to allocate");
        return -1;
    }
    NLog(kModule, this, kNLogLevelDebug, "setSize(): framebuffer bitmap %N", target);
    return 0;
}

NIntSize RFBFramebuffer::physicalSize()
{
    NMutexLocker locker(m_lock);
    return NIntSize { m_physicalWidth, m_physicalHeight };
}

void RFBFramebuffer::fillPixelsBGR233(uint8_t code, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    NBitmapCanvas::fillPixelsBGR233(code, rect);
}

void RFBFramebuffer::fillPixels16(uint16_t value, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    if (internalFormat() == kNBitmapFormatRGB555)
        NBitmapCanvas::fillPixelsRGB555(value, rect);
    else
        NBitmapCanvas::fillPixelsRGB565(value, rect);
}

void RFBFramebuffer::fillPixels32(uint32_t value, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    NBitmapCanvas::fillPixels32(value, rect);
}

void RFBFramebuffer::fillPixelsRGBA32(uint32_t color, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    NBitmapCanvas::fillPixelsRGBA32(color, rect);
}

void RFBFramebuffer::putMask(const void* mask, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(rect.width, 1, 8);
    if (rowLength >= 0)
        NBitmapCanvas::putMask(mask, rect.width, rect.height, rowLength, 0xFFFFFFFF, rect.x, rect.y, 0xFF000000, true);
}

void RFBFramebuffer::putPixelsGrey4(const void* data, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(rect.width, 1, 2);
    if (rowLength >= 0)
        NBitmapCanvas::putPixelsGrey4(data, rowLength, rect);
}

void RFBFramebuffer::putPixelsBGR233(const void* data, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    if (rect.width >= 0)
        NBitmapCanvas::putPixelsBGR233(data, rect.width, rect);
}

void RFBFramebuffer::putPixels16(const void* data, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(rect.width, 2, 1);
    if (rowLength < 0)
        return;
    if (internalFormat() == kNBitmapFormatRGB555)
        NBitmapCanvas::putPixelsRGB555(data, rect.width, rect.height, rowLength, false, rect.x, rect.y);
    else
        NBitmapCanvas::putPixelsRGB565(data, rect.width, rect.height, rowLength, false, rect.x, rect.y);
}

void RFBFramebuffer::putPixelsRGB24(const void* data, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(rect.width, 3, 1);
    if (rowLength >= 0)
        NBitmapCanvas::putPixelsRGB24(data, rowLength, rect);
}

void RFBFramebuffer::putPixels32(const void* data, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(rect.width, 4, 1);
    if (rowLength >= 0)
        NBitmapCanvas::putPixels32(data, rowLength, rect);
}

void RFBFramebuffer::putPixelsRGBA32(const void* data, NIntRect rect)
{
    putPixelsRGBA32(data, rect.width, rect);
}

void RFBFramebuffer::putPixelsRGBA32(const void* data, int64_t pixelsPerRow, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(pixelsPerRow, 4, 1);
    if (rowLength >= 0)
        NBitmapCanvas::putPixelsRGBA32(data, rect.width, rect.height, rowLength, false, rect.x, rect.y);
}

void RFBFramebuffer::putPixelsBGRA32(const void* data, int64_t pixelsPerRow, NIntRect rect)
{
    NMutexLocker locker(m_lock);
    int64_t rowLength = packedRowLength(pixelsPerRow, 4, 1);
    if (rowLength >= 0)
        NBitmapCanvas::putPixelsBGRA32(data, rect.width, rect.height, rowLength, false, rect.x, rect.y);
}

void RFBFramebuffer::copyBlock8(int64_t sourceX, int64_t sourceY, int64_t x, int64_t y)
{
    NMutexLocker locker(m_lock);
    if (int16_t(sourceX) >= 0 && int16_t(sourceY) >= 0 && int16_t(x) >= 0 && int16_t(y) >= 0)
        NBitmapCanvas::copyBlock8(sourceX, sourceY, x, y);
}

void RFBFramebuffer::copyBlockFromAbove(int64_t x, int64_t y)
{
    NMutexLocker locker(m_lock);
    if (int16_t(x) >= 0 && int16_t(y) >= 0 && int16_t(y - 8) >= 0)
        copyBlock8(x, y - 8, x, y);
}

int64_t RFBFramebuffer::bufferSize()
{
    NMutexLocker locker(m_lock);
    NBitmap* target = bitmap();
    return target ? target->bytesPerRow() * target->size().height : 0;
}

uint8_t* RFBFramebuffer::pixelData()
{
    NMutexLocker locker(m_lock);
    return bitmap() ? bitmap()->pixelData() : nullptr;
}

int64_t RFBFramebuffer::bytesPerRow()
{
    NMutexLocker locker(m_lock);
    return bitmap() ? bitmap()->bytesPerRow() : 0;
}

NIntSize RFBFramebuffer::size()
{
    NMutexLocker locker(m_lock);
    return bitmap() ? bitmap()->size() : NIntSize { 0, 0 };
}

void RFBFramebuffer::setScale(double scale)
{
    NMutexLocker locker(m_lock);
    m_scale = scale;
}

double RFBFramebuffer::scale()
{
    NMutexLocker locker(m_lock);
    return m_scale;
}

void RFBFramebuffer::setMarker(bool marker)
{
    NMutexLocker locker(m_lock);
    m_marker = marker;
}

bool RFBFramebuffer::marker()
{
    NMutexLocker locker(m_lock);
    return m_marker;
}

// Without a bitmap only the origin is kept non-negative.
void RFBFramebuffer::addDirtyRect(NIntRect rect)
{
    NMutexLocker locker(m_lock);
    m_dirty = m_dirty.width != 0 ? NIntRectUnion(m_dirty, rect) : rect;
    if (m_dirty.x < 0)
        m_dirty.x = 0;
    if (m_dirty.y < 0)
        m_dirty.y = 0;
    if (!bitmap())
        return;
    NIntSize bounds = bitmap()->size();
    if (__int128(m_dirty.x) + m_dirty.width > bounds.width)
        m_dirty.width = bounds.width - m_dirty.x;
    if (__int128(m_dirty.y) + m_dirty.height > bounds.height)
        m_dirty.height = bounds.height - m_dirty.y;
}

NIntRect RFBFramebuffer::dirtyRect()
{
    NMutexLocker locker(m_lock);
    return m_dirty;
}

// A scale that is not a positive number leaves the rectangle unscaled.
NIntRect RFBFramebuffer::scaledDirtyRect(int64_t maxWidth, int64_t maxHeight)
{
    NMutexLocker locker(m_lock);
    double divisor = (m_scale > 0 && std::isfinite(m_scale)) ? m_scale : 1.0;
    NIntRect scaled = NIntRectFromRect(NRect { double(m_dirty.x) / divisor, double(m_dirty.y) / divisor,
        double(m_dirty.width) / divisor, double(m_dirty.height) / divisor });
    if (scaled.x < 0)
        scaled.x = 0;
    if (scaled.y < 0)
        scaled.y = 0;
    if (__int128(scaled.x) + scaled.width > maxWidth)
        scaled.width = maxWidth - scaled.x;
    if (__int128(scaled.y) + scaled.height > maxHeight)
        scaled.height = maxHeight - scaled.y;
    return scaled;
}

bool RFBFramebuffer::hasDirtyRect()
{
    NMutexLocker locker(m_lock);
    return m_dirty.width > 0;
}

void RFBFramebuffer::clearDirtyRect()
{
    NMutexLocker locker(m_lock);
    m_dirty = NIntRect { 0, 0, 0, 0 };
}

void RFBFramebuffer::attachedObject(NSmartPtr<NObject>& out)
{
    NMutexLocker locker(m_lock);
    out = m_attached;
}

void RFBFramebuffer::setAttachedObject(NObject* object)
{
    NSmartPtr<NObject> old;
    {
        NMutexLocker locker(m_lock);
        old = m_attached;
        m_attached = object;
    }
    // The old object goes with the lock released: its destruction may call
    // back into this framebuffer.
}
