#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

namespace vmac {

// Pixel formats, as four-character codes.
constexpr uint32_t kPixelFormatBGRA = 0x42475241;          // 'BGRA'
constexpr uint32_t kPixelFormat420VideoRange = 0x34323076; // '420v': NV12, BT.601 video range
constexpr uint32_t kPixelFormat420FullRange = 0x34323066;  // '420f': NV12, BT.601 full range

// Lock options.
constexpr uint32_t kSurfaceLockReadOnly = 1;

// Frame memory shared between the capture and its readers: one plane of
// BGRA pixels, or a luma plane and an interleaved chroma plane (NV12) at
// half size each way, in one mapping of its own (zero-filled, given back to
// the system when the surface goes, and closed by an inaccessible page right
// after the last row, so that a write past it faults). Rows start on 64-byte
// boundaries.
//
// A reader locks the surface before it reads and holds a use count while it
// keeps the surface: a pool never writes into a surface in use. Any thread
// may lock, count and read.
class Surface : public NObject {
    N_CLASS_NAMED(Surface, "vmac::Surface", NObject)
public:
    // Null for a size that is not positive or larger than 16384 a side, or an
    // unknown format.
    static void create(int64_t width, int64_t height, uint32_t pixelFormat, NSmartPtr<Surface>& out);
    ~Surface() override;

    static bool isKnownFormat(uint32_t pixelFormat);
    // The bytes a surface of that size and format takes (its rows padded);
    // 0 where create() would refuse.
    static uint64_t bytesFor(int64_t width, int64_t height, uint32_t pixelFormat);

    uint32_t pixelFormat() const { return m_pixelFormat; }
    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    size_t planeCount() const { return m_planes.size(); }
    int64_t widthOfPlane(size_t plane) const;
    int64_t heightOfPlane(size_t plane) const;
    int64_t bytesPerRowOfPlane(size_t plane) const;
    int64_t bytesPerElementOfPlane(size_t plane) const;
    uint8_t* baseAddressOfPlane(size_t plane) const;
    // Plane 0's row length for BGRA; 0 for a planar surface, as the system
    // answers.
    int64_t bytesPerRow() const;
    uint8_t* baseAddress() const { return m_memory; }
    uint64_t allocSize() const { return m_allocSize; }

    // Locks for reading (kSurfaceLockReadOnly) or writing; locks nest.
    // Fault point "surface.lock".
    NResult lock(uint32_t options);
    NResult unlock(uint32_t options);
    int32_t lockCount() const { return m_lockCount.load(); }
    // Changes with every write lock.
    uint32_t seed() const { return m_seed.load(); }

    void incrementUseCount() { m_useCount.fetch_add(1); }
    // The last user letting go calls the pool's handler (see SurfacePool).
    void decrementUseCount();
    int32_t useCount() const { return m_useCount.load(); }
    bool isInUse() const { return m_useCount.load() > 0; }

    // For the pool: the number of the frame whose pixels the surface holds
    // (0: none yet).
    uint64_t contentFrame() const { return m_contentFrame; }
    void setContentFrame(uint64_t frame) { m_contentFrame = frame; }
    // For the pool, before the surface is handed out: called (on the thread
    // that lets go) each time the use count drops to 0.
    void setUnusedHandler(std::shared_ptr<const std::function<void()>> handler) { m_unused = std::move(handler); }

private:
    struct Plane {
        int64_t width;
        int64_t height;
        int64_t bytesPerElement;
        int64_t bytesPerRow;
        uint64_t offset;
    };
    Surface() = default;

    uint32_t m_pixelFormat = 0;
    int64_t m_width = 0;
    int64_t m_height = 0;
    std::vector<Plane> m_planes;
    // The mapping, and the pixels at its end (just before the inaccessible
    // page that closes it).
    void* m_mapping = nullptr;
    uint8_t* m_memory = nullptr;
    uint64_t m_allocSize = 0;
    size_t m_mappedLength = 0;
    std::atomic<int32_t> m_lockCount { 0 };
    std::atomic<uint32_t> m_seed { 0 };
    std::atomic<int32_t> m_useCount { 0 };
    uint64_t m_contentFrame = 0;
    std::shared_ptr<const std::function<void()>> m_unused;
};

// The surfaces of one capture stream: a fixed number at most, each reused
// only when nobody uses it (use count 0). When every surface is in use,
// there is none to give: the stream drops that frame instead of growing.
//
// Any thread may ask; a mutex guards the list.
class SurfacePool : public NObject {
    N_CLASS_NAMED(SurfacePool, "vmac::SurfacePool", NObject)
public:
    SurfacePool(int64_t width, int64_t height, uint32_t pixelFormat, size_t capacity);
    ~SurfacePool() override;

    // A surface not in use, preferring the one with the newest content (the
    // least to redraw); a new one while the pool has fewer than its
    // capacity; else null.
    void acquire(NSmartPtr<Surface>& out);
    // Called whenever a surface of the pool is let go of by its last user
    // (on that user's thread, without the pool's lock); set before the
    // first acquire.
    void setUnusedHandler(std::function<void()> handler);
    size_t surfaceCount();
    size_t capacity();
    // Changes the most surfaces the pool makes; surplus ones go as they
    // become unused.
    void setCapacity(size_t capacity);
    // Lets go of every surface not in use that holds no frame newer than
    // `frame` (none is kept as a spare): a burst that needed many does not
    // keep them for good.
    void releaseUnusedOlderThan(uint64_t frame);

private:
    // Drops unused surfaces while there are more than the capacity.
    void trimLocked();

    NMutexInlineRec m_mutex;
    int64_t m_width;
    int64_t m_height;
    uint32_t m_pixelFormat;
    size_t m_capacity;
    std::vector<NSmartPtr<Surface>> m_surfaces;
    std::shared_ptr<const std::function<void()>> m_unused;
};

} // namespace vmac
