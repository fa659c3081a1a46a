#pragma once

#include <atomic>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "platform/capture/Surface.h"
#include "platform/media/MediaTime.h"

namespace vmac {

// Pixel formats a pixel buffer holds: those of a surface (kPixelFormatBGRA
// and the two NV12 forms, Surface.h) and packed 4:2:2.
constexpr uint32_t kPixelFormat2vuy = FourCC("2vuy"); // bytes Cb Y0 Cr Y1
constexpr uint32_t kPixelFormat420v = kPixelFormat420VideoRange;
constexpr uint32_t kPixelFormat420f = kPixelFormat420FullRange;

// Lock option: the holder only reads.
constexpr uint32_t kPixelBufferLockReadOnly = 1;

// Fault points: locking a pixel buffer's memory fails; a pixel buffer over
// a surface cannot be made.
constexpr char kFaultPixelBufferLock[] = "media.pixelBufferLock";
constexpr char kFaultPixelBufferCreate[] = "media.pixelBufferCreate";

// One uncompressed picture in memory: its format, size and planes. The
// memory is the buffer's own (rows aligned to 64 bytes), lent by an owner
// object that the buffer retains for its life, or a surface's: then locking
// the buffer locks the surface, and the surface counts as in use while the
// buffer lives. The bytes may be read only
// between lockBaseAddress and unlockBaseAddress; the base addresses are null
// outside. Locks nest and are not tied to a thread; the buffer does not
// guard its memory against concurrent writers.
class PixelBuffer : public NObject {
    N_CLASS_NAMED(PixelBuffer, "vmac::PixelBuffer", NObject)
public:
    static constexpr uint32_t kMaxPlanes = 2;
    struct Plane {
        uint64_t offset;
        uint64_t bytesPerRow;
        uint32_t width;
        uint32_t height;
    };

    ~PixelBuffer() override;

    // A buffer with memory of its own (zeroed). -5 for a format that is not
    // one of the four, or a width or height of 0 or above 16384.
    static NResult create(uint32_t width, uint32_t height, uint32_t format, NSmartPtr<PixelBuffer>& out);
    // A buffer over `length` bytes at `bytes` laid out as `planes`, which
    // `owner` keeps alive (retained by the buffer). -5 when a plane does not
    // fit in the bytes or the plane count does not suit the format.
    static NResult createOver(uint32_t width, uint32_t height, uint32_t format, const Plane* planes,
        uint32_t planeCount, uint8_t* bytes, uint64_t length, NObject* owner, NSmartPtr<PixelBuffer>& out);

    // A buffer over the surface's memory and planes, without a copy. -5 for
    // null; the armed fault's code.
    static NResult createWithSurface(Surface* surface, NSmartPtr<PixelBuffer>& out);

    // The plane layout createOver needs for the format with rows aligned to
    // `rowAlignment` bytes (a power of two); answers the total size, 0 for
    // an unknown format or a size out of range.
    static uint64_t layoutFor(uint32_t width, uint32_t height, uint32_t format, uint32_t rowAlignment,
        Plane* planes, uint32_t* planeCount);

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t pixelFormat() const { return m_format; }
    bool isPlanar() const { return m_planeCount > 1; }
    uint32_t planeCount() const { return m_planeCount; }
    uint64_t dataSize() const { return m_length; }
    // The surface (or other owner) that lends the memory; null for own memory.
    NObject* owner() const { return m_owner.get(); }
    // The surface behind a buffer made with createWithSurface, else null.
    Surface* surface() const { return m_surface.get(); }

    // 0, or the armed fault's code (nothing locked).
    NResult lockBaseAddress(uint32_t options);
    // 0, or -1 when the buffer is not locked.
    NResult unlockBaseAddress(uint32_t options);
    bool isLocked() const { return m_lockCount > 0; }

    // The first plane's bytes (the whole picture of a packed format) and its
    // row length; null while not locked.
    uint8_t* baseAddress() const;
    uint64_t bytesPerRow() const { return m_planes[0].bytesPerRow; }
    uint8_t* baseAddressOfPlane(uint32_t plane) const;
    uint64_t bytesPerRowOfPlane(uint32_t plane) const { return plane < m_planeCount ? m_planes[plane].bytesPerRow : 0; }
    uint32_t widthOfPlane(uint32_t plane) const { return plane < m_planeCount ? m_planes[plane].width : 0; }
    uint32_t heightOfPlane(uint32_t plane) const { return plane < m_planeCount ? m_planes[plane].height : 0; }

private:
    PixelBuffer() = default;

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_format = 0;
    uint32_t m_planeCount = 0;
    Plane m_planes[kMaxPlanes] {};
    uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
    bool m_ownsBytes = false;
    NSmartPtr<NObject> m_owner;
    NSmartPtr<Surface> m_surface;
    std::atomic<int32_t> m_lockCount { 0 };
};

} // namespace vmac
