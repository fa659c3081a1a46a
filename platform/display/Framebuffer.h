#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

namespace vmac {

class Framebuffer;

// Told of every change of a framebuffer, with the framebuffer's lock held:
// an observer records what it needs and returns at once (it may not call
// back into the framebuffer's drawing calls).
class FramebufferObserver {
public:
    virtual ~FramebufferObserver() = default;
    // The rectangles (pixels, clipped, none empty) one update changed.
    virtual void framebufferChanged(Framebuffer* framebuffer, const std::vector<NIntRect>& rects) = 0;
    // The framebuffer has a new size (a mode switch): every pixel changed.
    virtual void framebufferResized(Framebuffer* framebuffer) = 0;
};

// A BGRA framebuffer: one display's pixels, top row first, 4 bytes per pixel
// (B, G, R, A with A 255). Pixels change only through the drawing calls
// below, and each call records the rectangle it changed; the observers learn
// of the rectangles when the update ends (beginUpdate/endUpdate bracket a
// scene step, so that one step is one change; a call outside a bracket is an
// update of its own).
//
// Any thread may draw or read; one mutex serialises them. Readers copy
// under lockForReading().
class Framebuffer : public NObject {
    N_CLASS_NAMED(Framebuffer, "vmac::Framebuffer", NObject)
public:
    // A framebuffer of the size filled with `color`; null when the size is
    // not positive or too large (more than 16384 pixels a side).
    static void create(int64_t width, int64_t height, uint32_t color, NSmartPtr<Framebuffer>& out);
    ~Framebuffer() override;

    static constexpr int64_t kLargestSide = 16384;

    int64_t width();
    int64_t height();
    int64_t bytesPerRow();
    // Counts every update that changed something (and every resize).
    uint64_t changeCount();

    void addObserver(FramebufferObserver* observer);
    void removeObserver(FramebufferObserver* observer);

    // Told, without the framebuffer's lock, when the framebuffer gains its
    // first observer (`watched` true) and when it loses its last one: the
    // framebuffer of a real desktop's display is kept up to date only
    // meanwhile. The handler may draw before it returns; the observer that
    // came first then hears of it. A framebuffer with a handler gives its
    // pixels back when its last observer leaves (pixels() is null, drawing
    // draws nothing, a resize keeps only the size) and has them made again,
    // black, when the next watch begins, before the handler is told.
    using WatchHandler = std::function<void(Framebuffer* framebuffer, bool watched)>;
    void setWatchHandler(WatchHandler handler);

    void beginUpdate();
    void endUpdate();

    // Colours are 0xAARRGGBB words, stored as B, G, R, A bytes.
    void fillRect(NIntRect rect, uint32_t color);
    // Copies `source` to `destination`, both clipped; overlapping areas move
    // as if through a temporary copy (scrolling).
    void copyRect(NIntRect source, NIntPoint destination);
    // Writes BGRA rows (`bytesPerRow` apart) into `rect`, clipped.
    void putPixels(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow);
    // The same with every pixel's fourth byte written as 255: a real
    // display's pixels, whose fourth byte means nothing.
    void putOpaquePixels(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow);
    // One 8x16 cell of the desktop's text glyphs (SceneGlyphs.h) at (x, y):
    // the foreground blended over the background by the glyph's coverage.
    void drawGlyph(int64_t x, int64_t y, uint32_t character, uint32_t foreground, uint32_t background);
    // A line of glyphs, 8 pixels apart.
    void drawText(int64_t x, int64_t y, const char* text, uint32_t foreground, uint32_t background);
    // A new size, filled with `color`; false (nothing changes) for a size
    // create() refuses.
    bool resize(int64_t width, int64_t height, uint32_t color);

    // For readers: hold the lock while reading pixels() (null while a real
    // desktop's framebuffer is not watched).
    NMutexInlineRec& lockForReading() { return m_mutex; }
    const uint8_t* pixels() const { return m_pixels; }
    // Whether an update is open (beginUpdate without its endUpdate yet): its
    // pixels may be partly drawn and its observers not yet told. Under
    // lockForReading, for readers that want whole updates only.
    bool updateOpen() const { return m_updateDepth > 0; }
    // Pixel (x, y) as 0xAARRGGBB; 0 outside.
    uint32_t pixelAt(int64_t x, int64_t y);

private:
    Framebuffer() = default;
    bool allocate(int64_t width, int64_t height, uint32_t color);
    NIntRect clip(NIntRect rect) const;
    void recordChange(NIntRect rect);
    void flushChanges();
    void copyIn(NIntRect rect, const uint8_t* pixels, int64_t bytesPerRow, bool opaque);

    // Held while the observers go from none to some or back and the watch
    // handler hears of it, so that it hears in order; taken before m_mutex.
    std::mutex m_watchMutex;
    WatchHandler m_watchHandler;
    NMutexInlineRec m_mutex;
    uint8_t* m_pixels = nullptr;
    // The pixels were given back while nobody watched.
    bool m_parked = false;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bytesPerRow = 0;
    uint64_t m_changeCount = 0;
    int32_t m_updateDepth = 0;
    std::vector<NIntRect> m_changed;
    std::vector<FramebufferObserver*> m_observers;
};

} // namespace vmac
