#include "platform/media/PixelBuffer.h"

#include <cstring>

#include "ZuShared/object/NMemory.h"
#include "platform/machine/Faults.h"

#define kModule "vmac"

namespace vmac {

namespace {

constexpr uint32_t kMaxPixelBufferSide = 16384;

uint64_t pixelBufferAlignUp(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) & ~uint64_t(alignment - 1);
}

uint32_t planesOfFormat(uint32_t format)
{
    switch (format) {
    case kPixelFormat2vuy:
    case kPixelFormatBGRA:
        return 1;
    case kPixelFormat420v:
    case kPixelFormat420f:
        return 2;
    default:
        return 0;
    }
}

} // namespace

PixelBuffer::~PixelBuffer()
{
    if (m_ownsBytes)
        NFree(m_bytes);
    if (m_surface)
        m_surface->decrementUseCount();
}

uint64_t PixelBuffer::layoutFor(uint32_t width, uint32_t height, uint32_t format, uint32_t rowAlignment,
    Plane* planes, uint32_t* planeCount)
{
    uint32_t count = planesOfFormat(format);
    if (!count || width == 0 || height == 0 || width > kMaxPixelBufferSide || height > kMaxPixelBufferSide)
        return 0;
    if (rowAlignment == 0 || (rowAlignment & (rowAlignment - 1)))
        return 0;
    uint32_t chromaWidth = (width + 1) / 2;
    uint32_t chromaHeight = (height + 1) / 2;
    switch (format) {
    case kPixelFormatBGRA:
        planes[0] = { 0, pixelBufferAlignUp(uint64_t(width) * 4, rowAlignment), width, height };
        break;
    case kPixelFormat2vuy:
        // A pixel pair shares its chroma, so a row holds whole pairs.
        planes[0] = { 0, pixelBufferAlignUp(uint64_t(chromaWidth) * 4, rowAlignment), width, height };
        break;
    default: {
        uint64_t lumaRow = pixelBufferAlignUp(width, rowAlignment);
        uint64_t chromaOffset = pixelBufferAlignUp(lumaRow * height, rowAlignment);
        planes[0] = { 0, lumaRow, width, height };
        planes[1] = { chromaOffset, pixelBufferAlignUp(uint64_t(chromaWidth) * 2, rowAlignment), chromaWidth, chromaHeight };
        break;
    }
    }
    *planeCount = count;
    const Plane& last = planes[count - 1];
    return last.offset + last.bytesPerRow * last.height;
}

NResult PixelBuffer::create(uint32_t width, uint32_t height, uint32_t format, NSmartPtr<PixelBuffer>& out)
{
    out = nullptr;
    Plane planes[kMaxPlanes];
    uint32_t count = 0;
    uint64_t length = layoutFor(width, height, format, 64, planes, &count);
    if (!length)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<PixelBuffer> buffer = NSmartPtr<PixelBuffer>(new PixelBuffer());
    buffer->m_width = width;
    buffer->m_height = height;
    buffer->m_format = format;
    buffer->m_planeCount = count;
    std::memcpy(buffer->m_planes, planes, sizeof planes);
    buffer->m_bytes = static_cast<uint8_t*>(NCalloc(length));
    buffer->m_length = length;
    buffer->m_ownsBytes = true;
    out = buffer.get();
    return NResult { kNResultOK };
}

NResult PixelBuffer::createOver(uint32_t width, uint32_t height, uint32_t format, const Plane* planes,
    uint32_t planeCount, uint8_t* bytes, uint64_t length, NObject* owner, NSmartPtr<PixelBuffer>& out)
{
    out = nullptr;
    if (!bytes || planeCount == 0 || planeCount != planesOfFormat(format) || width == 0 || height == 0
        || width > kMaxPixelBufferSide || height > kMaxPixelBufferSide)
        return NResult { kNResultInvalidArguments };
    for (uint32_t i = 0; i < planeCount; ++i) {
        const Plane& plane = planes[i];
        if (plane.height == 0 || plane.offset > length || plane.bytesPerRow > length
            || plane.bytesPerRow * plane.height > length - plane.offset)
            return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<PixelBuffer> buffer = NSmartPtr<PixelBuffer>(new PixelBuffer());
    buffer->m_width = width;
    buffer->m_height = height;
    buffer->m_format = format;
    buffer->m_planeCount = planeCount;
    std::memcpy(buffer->m_planes, planes, sizeof(Plane) * planeCount);
    buffer->m_bytes = bytes;
    buffer->m_length = length;
    buffer->m_owner = owner;
    out = buffer.get();
    return NResult { kNResultOK };
}

NResult PixelBuffer::createWithSurface(Surface* surface, NSmartPtr<PixelBuffer>& out)
{
    out = nullptr;
    NResult fault = Faults::check(kFaultPixelBufferCreate);
    if (fault.failed())
        return fault;
    if (!surface)
        return NResult { kNResultInvalidArguments };
    Plane planes[kMaxPlanes];
    uint32_t count = uint32_t(surface->planeCount());
    if (count == 0 || count > kMaxPlanes)
        return NResult { kNResultInvalidArguments };
    for (uint32_t i = 0; i < count; ++i) {
        planes[i] = Plane { uint64_t(surface->baseAddressOfPlane(i) - surface->baseAddress()),
            uint64_t(surface->bytesPerRowOfPlane(i)), uint32_t(surface->widthOfPlane(i)),
            uint32_t(surface->heightOfPlane(i)) };
    }
    NResult result = createOver(uint32_t(surface->width()), uint32_t(surface->height()), surface->pixelFormat(),
        planes, count, surface->baseAddress(), surface->allocSize(), surface, out);
    if (result.failed())
        return result;
    out->m_surface = surface;
    surface->incrementUseCount();
    return result;
}

NResult PixelBuffer::lockBaseAddress(uint32_t options)
{
    NResult fault = Faults::check(kFaultPixelBufferLock);
    if (fault.failed())
        return fault;
    if (m_surface) {
        NResult locked = m_surface->lock(options & kPixelBufferLockReadOnly ? kSurfaceLockReadOnly : 0);
        if (locked.failed())
            return locked;
    }
    m_lockCount.fetch_add(1);
    return NResult { kNResultOK };
}

NResult PixelBuffer::unlockBaseAddress(uint32_t options)
{
    int32_t count = m_lockCount.load();
    while (count > 0) {
        if (m_lockCount.compare_exchange_weak(count, count - 1)) {
            if (m_surface)
                return m_surface->unlock(options & kPixelBufferLockReadOnly ? kSurfaceLockReadOnly : 0);
            return NResult { kNResultOK };
        }
    }
    return NResult { kNResultFail };
}

uint8_t* PixelBuffer::baseAddress() const
{
    return baseAddressOfPlane(0);
}

uint8_t* PixelBuffer::baseAddressOfPlane(uint32_t plane) const
{
    if (m_lockCount.load() <= 0 || plane >= m_planeCount)
        return nullptr;
    return m_bytes + m_planes[plane].offset;
}

} // namespace vmac
