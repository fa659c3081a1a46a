#include "platform/capture/Surface.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "ZuShared/system/NLog.h"
#include "platform/machine/Faults.h"

#define kModule "vmac.Surface"

namespace vmac {

namespace {

constexpr int64_t kLargestSurfaceSide = 16384;
constexpr int64_t kRowAlignment = 64;

int64_t alignedRow(int64_t bytes)
{
    return (bytes + kRowAlignment - 1) & ~(kRowAlignment - 1);
}

} // namespace

bool Surface::isKnownFormat(uint32_t pixelFormat)
{
    return pixelFormat == kPixelFormatBGRA || pixelFormat == kPixelFormat420VideoRange
        || pixelFormat == kPixelFormat420FullRange;
}

uint64_t Surface::bytesFor(int64_t width, int64_t height, uint32_t pixelFormat)
{
    if (width <= 0 || height <= 0 || width > kLargestSurfaceSide || height > kLargestSurfaceSide
        || !isKnownFormat(pixelFormat))
        return 0;
    if (pixelFormat == kPixelFormatBGRA)
        return uint64_t(alignedRow(width * 4) * height);
    int64_t chromaWidth = (width + 1) / 2;
    int64_t chromaHeight = (height + 1) / 2;
    return uint64_t(alignedRow(width) * height + alignedRow(chromaWidth * 2) * chromaHeight);
}

void Surface::create(int64_t width, int64_t height, uint32_t pixelFormat, NSmartPtr<Surface>& out)
{
    out = nullptr;
    uint64_t bytes = bytesFor(width, height, pixelFormat);
    if (bytes == 0)
        return;
    NSmartPtr<Surface> made(new Surface);
    made->m_pixelFormat = pixelFormat;
    made->m_width = width;
    made->m_height = height;
    if (pixelFormat == kPixelFormatBGRA) {
        made->m_planes.push_back({ width, height, 4, alignedRow(width * 4), 0 });
    } else {
        int64_t chromaWidth = (width + 1) / 2;
        int64_t chromaHeight = (height + 1) / 2;
        made->m_planes.push_back({ width, height, 1, alignedRow(width), 0 });
        uint64_t offset = uint64_t(made->m_planes[0].bytesPerRow * height);
        made->m_planes.push_back({ chromaWidth, chromaHeight, 2, alignedRow(chromaWidth * 2), offset });
    }
    // A mapping of its own, zero-filled, with an inaccessible page after
    // it: a surface let go of is given back to the system at once, whatever
    // the allocator's thresholds (a freed frame kept in the heap stays
    // resident, and the next surface would come on top of it), and a write
    // past the last row faults. The pixels end where the inaccessible page
    // begins (the slack of the last page comes before the first row rather
    // than after the last), so the first byte past the last row is already
    // guarded; the slack is a multiple of 64 (so is every plane's size), and
    // rows keep their alignment.
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t pixelPages = (size_t(bytes) + page - 1) / page * page;
    size_t slack = pixelPages - size_t(bytes);
    size_t length = pixelPages + page;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        NLog(kModule, nullptr, kNLogLevelWarn, "no memory for a %lldx%lld surface (%llu bytes)", (long long)width,
            (long long)height, (unsigned long long)bytes);
        return;
    }
    if (mprotect(static_cast<uint8_t*>(memory) + length - page, page, PROT_NONE) != 0) {
        munmap(memory, length);
        return;
    }
    made->m_allocSize = bytes;
    made->m_mapping = memory;
    made->m_memory = static_cast<uint8_t*>(memory) + slack;
    made->m_mappedLength = length;
    out = made;
}

Surface::~Surface()
{
    if (m_mapping)
        munmap(m_mapping, m_mappedLength);
}

int64_t Surface::widthOfPlane(size_t plane) const
{
    return plane < m_planes.size() ? m_planes[plane].width : 0;
}

int64_t Surface::heightOfPlane(size_t plane) const
{
    return plane < m_planes.size() ? m_planes[plane].height : 0;
}

int64_t Surface::bytesPerRowOfPlane(size_t plane) const
{
    return plane < m_planes.size() ? m_planes[plane].bytesPerRow : 0;
}

int64_t Surface::bytesPerElementOfPlane(size_t plane) const
{
    return plane < m_planes.size() ? m_planes[plane].bytesPerElement : 0;
}

uint8_t* Surface::baseAddressOfPlane(size_t plane) const
{
    return plane < m_planes.size() ? m_memory + m_planes[plane].offset : nullptr;
}

int64_t Surface::bytesPerRow() const
{
    return m_planes.size() == 1 ? m_planes[0].bytesPerRow : 0;
}

NResult Surface::lock(uint32_t options)
{
    NResult fault = Faults::check("surface.lock");
    if (fault.failed())
        return fault;
    m_lockCount.fetch_add(1);
    if (!(options & kSurfaceLockReadOnly))
        m_seed.fetch_add(1);
    return NResult {};
}

NResult Surface::unlock(uint32_t options)
{
    int32_t count = m_lockCount.load();
    while (count > 0) {
        if (m_lockCount.compare_exchange_weak(count, count - 1))
            return NResult {};
    }
    NLog(kModule, this, kNLogLevelWarn, "unlock of a surface that is not locked");
    return NResult { kNResultFail };
}

void Surface::decrementUseCount()
{
    int32_t count = m_useCount.load();
    while (count > 0) {
        if (m_useCount.compare_exchange_weak(count, count - 1)) {
            if (count == 1 && m_unused)
                (*m_unused)();
            return;
        }
    }
    // A count below zero would let the pool overwrite a frame someone reads.
    NLog(kModule, this, kNLogLevelWarn, "use count of a surface not in use decremented");
}

SurfacePool::SurfacePool(int64_t width, int64_t height, uint32_t pixelFormat, size_t capacity)
    : m_width(width)
    , m_height(height)
    , m_pixelFormat(pixelFormat)
    , m_capacity(capacity)
{
}

SurfacePool::~SurfacePool() = default;

void SurfacePool::setUnusedHandler(std::function<void()> handler)
{
    NMutexLocker locker(m_mutex);
    m_unused = std::make_shared<const std::function<void()>>(std::move(handler));
}

void SurfacePool::acquire(NSmartPtr<Surface>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    // Surplus surfaces of a larger capacity go once they are free.
    if (m_surfaces.size() > m_capacity)
        trimLocked();
    for (const NSmartPtr<Surface>& surface : m_surfaces) {
        if (surface->isInUse())
            continue;
        if (!out || surface->contentFrame() > out->contentFrame())
            out = surface;
    }
    if (out || m_surfaces.size() >= m_capacity)
        return;
    Surface::create(m_width, m_height, m_pixelFormat, out);
    if (!out)
        return;
    out->setUnusedHandler(m_unused);
    m_surfaces.push_back(out);
}

size_t SurfacePool::surfaceCount()
{
    NMutexLocker locker(m_mutex);
    return m_surfaces.size();
}

size_t SurfacePool::capacity()
{
    NMutexLocker locker(m_mutex);
    return m_capacity;
}

void SurfacePool::setCapacity(size_t capacity)
{
    NMutexLocker locker(m_mutex);
    m_capacity = capacity;
    trimLocked();
}

void SurfacePool::trimLocked()
{
    // The oldest unused surfaces go first.
    while (m_surfaces.size() > m_capacity) {
        auto oldest = m_surfaces.end();
        for (auto it = m_surfaces.begin(); it != m_surfaces.end(); ++it) {
            if (!(*it)->isInUse() && (oldest == m_surfaces.end() || (*it)->contentFrame() < (*oldest)->contentFrame()))
                oldest = it;
        }
        if (oldest == m_surfaces.end())
            break;
        m_surfaces.erase(oldest);
    }
}

void SurfacePool::releaseUnusedOlderThan(uint64_t frame)
{
    NMutexLocker locker(m_mutex);
    for (auto it = m_surfaces.begin(); it != m_surfaces.end();) {
        if (!(*it)->isInUse() && (*it)->contentFrame() < frame)
            it = m_surfaces.erase(it);
        else
            ++it;
    }
}

} // namespace vmac
