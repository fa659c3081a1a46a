#include "platform/display/Framebuffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "ZuShared/object/NMemory.h"
#include "platform/display/DirtyRects.h"
#include "platform/display/SceneGlyphs.h"

#define kModule "vmac.Framebuffer"

namespace vmac {

namespace {

// The colour of pixels made again for a watch that begins (the desktop draws
// over them before anyone sees them).
constexpr uint32_t kParkedColor = 0xFF000000;

// An update that touches more places than this reports their bounding box.
constexpr size_t kMostRectsPerUpdate = 32;

constexpr int64_t kGlyphWidth = kSceneGlyphWidth;
constexpr int64_t kGlyphHeight = kSceneGlyphHeight;

// The ink over the paper where it covers `coverage` of 255, each channel
// rounded.
uint32_t blendColor(uint32_t ink, uint32_t paper, uint8_t coverage)
{
    if (coverage == 0)
        return paper;
    if (coverage == 255)
        return ink;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t i = (ink >> shift) & 0xFF;
        uint32_t p = (paper >> shift) & 0xFF;
        out |= ((i * coverage + p * (255u - coverage) + 127u) / 255u) << shift;
    }
    return out;
}

void storeColor(uint8_t* pixel, uint32_t color)
{
    pixel[0] = uint8_t(color);
    pixel[1] = uint8_t(color >> 8);
    pixel[2] = uint8_t(color >> 16);
    pixel[3] = uint8_t(color >> 24);
}

} // namespace

void Framebuffer::create(int64_t width, int64_t height, uint32_t color, NSmartPtr<Framebuffer>& out)
{
    out = nullptr;
    NSmartPtr<Framebuffer> made(new Framebuffer);
    if (!made->allocate(width, height, color))
        return;
    out = made;
}

Framebuffer::~Framebuffer()
{
    NFreeNotNull(m_pixels);
}

bool Framebuffer::allocate(int64_t width, int64_t height, uint32_t color)
{
    if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide)
        return false;
    // Rows start on 64-byte boundaries, like the system's.
    int64_t bytesPerRow = (width * 4 + 63) & ~int64_t(63);
    auto* pixels = static_cast<uint8_t*>(NMalloc(uint64_t(bytesPerRow * height)));
    if (!pixels)
        return false;
    NFreeNotNull(m_pixels);
    m_pixels = pixels;
    m_width = width;
    m_height = height;
    m_bytesPerRow = bytesPerRow;
    for (int64_t x = 0; x < width; ++x)
        storeColor(m_pixels + x * 4, color);
    for (int64_t y = 1; y < height; ++y)
        memcpy(m_pixels + y * bytesPerRow, m_pixels, size_t(width * 4));
    return true;
}

int64_t Framebuffer::width()
{
    NMutexLocker locker(m_mutex);
    return m_width;
}

int64_t Framebuffer::height()
{
    NMutexLocker locker(m_mutex);
    return m_height;
}

int64_t Framebuffer::bytesPerRow()
{
    NMutexLocker locker(m_mutex);
    return m_bytesPerRow;
}

uint64_t Framebuffer::changeCount()
{
    NMutexLocker locker(m_mutex);
    return m_changeCount;
}

void Framebuffer::addObserver(FramebufferObserver* observer)
{
    std::lock_guard<std::mutex> watching(m_watchMutex);
    bool first;
    {
        NMutexLocker locker(m_mutex);
        first = m_observers.empty();
        m_observers.push_back(observer);
        // The watch handler draws the whole display into the new pixels
        // before the observer's first frame.
        if (first && m_parked && allocate(m_width, m_height, kParkedColor))
            m_parked = false;
    }
    if (first && m_watchHandler)
        m_watchHandler(this, true);
}

void Framebuffer::removeObserver(FramebufferObserver* observer)
{
    std::lock_guard<std::mutex> watching(m_watchMutex);
    bool last;
    {
        NMutexLocker locker(m_mutex);
        size_t before = m_observers.size();
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
        last = before > 0 && m_observers.empty();
        // A real desktop's pixels are drawn again whole when the next
        // watch begins: nobody needs them meanwhile.
        if (last && m_watchHandler && m_pixels) {
            NFreeNotNull(m_pixels);
            m_pixels = nullptr;
            m_parked = true;
        }
    }
    if (last && m_watchHandler)
        m_watchHandler(this, false);
}

void Framebuffer::setWatchHandler(WatchHandler handler)
{
    std::lock_guard<std::mutex> watching(m_watchMutex);
    m_watchHandler = std::move(handler);
}

void Framebuffer::beginUpdate()
{
    m_mutex.lock();
    ++m_updateDepth;
    m_mutex.unlock();
}

void Framebuffer::endUpdate()
{
    NMutexLocker locker(m_mutex);
    if (m_updateDepth > 0 && --m_updateDepth == 0)
        flushChanges();
}

NIntRect Framebuffer::clip(NIntRect rect) const
{
    // Without pixels every drawing call draws nothing.
    if (!m_pixels)
        return NIntRect { 0, 0, 0, 0 };
    return NIntRectIntersection(rect, NIntRect { 0, 0, m_width, m_height });
}

void Framebuffer::recordChange(NIntRect rect)
{
    addDirtyRect(m_changed, rect, kMostRectsPerUpdate);
    if (m_updateDepth == 0)
        flushChanges();
}

void Framebuffer::flushChanges()
{
    if (m_changed.empty())
        return;
    ++m_changeCount;
    for (FramebufferObserver* observer : m_observers)
        observer->framebufferChanged(this, m_changed);
    m_changed.clear();
}

void Framebuffer::fillRect(NIntRect rect, uint32_t color)
{
    NMutexLocker locker(m_mutex);
    rect = clip(rect);
    if (rect.width <= 0 || rect.height <= 0)
        return;
    uint8_t* first = m_pixels + rect.y * m_bytesPerRow + rect.x * 4;
    for (int64_t x = 0; x < rect.width; ++x)
        storeColor(first + x * 4, color);
    for (int64_t y = 1; y < rect.height; ++y)
        memcpy(first + y * m_bytesPerRow, first, size_t(rect.width * 4));
    recordChange(rect);
}

void Framebuffer::copyRect(NIntRect source, NIntPoint destination)
{
    NMutexLocker locker(m_mutex);
    // Clip the source, move the destination with it, then clip the
    // destination and move the source back with it.
    NIntRect from = clip(source);
    NIntRect to { destination.x + (from.x - source.x), destination.y + (from.y - source.y), from.width, from.height };
    NIntRect clipped = clip(to);
    from.x += clipped.x - to.x;
    from.y += clipped.y - to.y;
    from.width = clipped.width;
    from.height = clipped.height;
    if (clipped.width <= 0 || clipped.height <= 0)
        return;
    // Rows move in place, in the order that reads each source row before a
    // destination row overwrites it (from the bottom when the copy moves
    // down); memmove takes care of a row that overlaps itself.
    size_t rowBytes = size_t(clipped.width * 4);
    bool downwards = clipped.y > from.y;
    for (int64_t i = 0; i < clipped.height; ++i) {
        int64_t y = downwards ? clipped.height - 1 - i : i;
        memmove(m_pixels + (clipped.y + y) * m_bytesPerRow + clipped.x * 4,
            m_pixels + (from.y + y) * m_bytesPerRow + from.x * 4, rowBytes);
    }
    recordChange(clipped);
}

void Framebuffer::putPixels(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow)
{
    copyIn(rect, pixels, bytesPerRow, false);
}

void Framebuffer::putOpaquePixels(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow)
{
    copyIn(rect, pixels, bytesPerRow, true);
}

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

void Framebuffer::copyIn(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow, bool opaque)
{
    NMutexLocker locker(m_mutex);
    if (!pixels || bytesPerRow < rect.width * 4)
        return;
    NIntRect clipped = clip(rect);
    if (clipped.width <= 0 || clipped.height <= 0)
        return;
    for (int64_t y = 0; y < clipped.height; ++y) {
        const uint8_t* from = pixels + (clipped.y - rect.y + y) * bytesPerRow + (clipped.x - rect.x) * 4;
        uint8_t* to = m_pixels + (clipped.y + y) * m_bytesPerRow + clipped.x * 4;
        if (!opaque) {
            memcpy(to, from, size_t(clipped.width * 4));
            continue;
        }
        for (int64_t x = 0; x < clipped.width; ++x) {
            uint32_t pixel;
            memcpy(&pixel, from + x * 4, 4);
            pixel |= 0xFF000000u;
            memcpy(to + x * 4, &pixel, 4);
        }
    }
    recordChange(clipped);
}

void Framebuffer::drawGlyph(int64_t x, int64_t y, uint32_t character, uint32_t foreground, uint32_t background)
{
    NMutexLocker locker(m_mutex);
    NIntRect cell = clip(NIntRect { x, y, kGlyphWidth, kGlyphHeight });
    if (cell.width <= 0 || cell.height <= 0)
        return;
    const SceneGlyph& glyph = sceneGlyphs()[character & 0xFF];
    for (int64_t row = cell.y; row < cell.y + cell.height; ++row) {
        const std::array<uint8_t, kGlyphWidth>& coverage = glyph[size_t(row - y)];
        uint8_t* line = m_pixels + row * m_bytesPerRow;
        for (int64_t column = cell.x; column < cell.x + cell.width; ++column)
            storeColor(line + column * 4, blendColor(foreground, background, coverage[size_t(column - x)]));
    }
    recordChange(cell);
}

void Framebuffer::drawText(int64_t x, int64_t y, const char* text, uint32_t foreground, uint32_t background)
{
    beginUpdate();
    for (int64_t i = 0; text && text[i]; ++i)
        drawGlyph(x + i * kGlyphWidth, y, uint8_t(text[i]), foreground, background);
    endUpdate();
}

bool Framebuffer::resize(int64_t width, int64_t height, uint32_t color)
{
    NMutexLocker locker(m_mutex);
    if (m_parked) {
        // The size only: the pixels are made when the next watch begins.
        if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide)
            return false;
        m_width = width;
        m_height = height;
        m_bytesPerRow = (width * 4 + 63) & ~int64_t(63);
    } else if (!allocate(width, height, color)) {
        return false;
    }
    m_changed.clear();
    ++m_changeCount;
    for (FramebufferObserver* observer : m_observers)
        observer->framebufferResized(this);
    return true;
}

uint32_t Framebuffer::pixelAt(int64_t x, int64_t y)
{
    NMutexLocker locker(m_mutex);
    if (!m_pixels || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return 0;
    const uint8_t* pixel = m_pixels + y * m_bytesPerRow + x * 4;
    return uint32_t(pixel[0]) | uint32_t(pixel[1]) << 8 | uint32_t(pixel[2]) << 16 | uint32_t(pixel[3]) << 24;
}

} // namespace vmac
