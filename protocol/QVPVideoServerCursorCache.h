#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NBitmap;
class NMutableArray;

// Remembers which cursor images the viewer holds in its cursor cache, slot
// by slot, so that a shape that comes back is sent as its slot number. The
// number of slots is fixed at construction (the viewer's cache size); a
// full cache gives up its least recently used slot. Images are matched by
// their pixels and hot spot.
//
// Used by the video server's thread; every operation takes the cache's own
// mutex.
class QVPVideoServerCursorCache : public NObject {
    N_CLASS(QVPVideoServerCursorCache, NObject)
public:
    // `count` slots, all empty; a count below 0 makes none.
    explicit QVPVideoServerCursorCache(int64_t count);
    ~QVPVideoServerCursorCache() override;

    static constexpr int64_t kNotFound = INT64_MAX;

    // The slot holding an equal image with this hot spot (its use is
    // recorded), or kNotFound.
    int64_t find(NBitmap* image, int64_t hotspotX, int64_t hotspotY);
    // Puts the image into the least recently used slot (the lowest of
    // equally old ones) and answers it; -1 for a cache without slots.
    int64_t insert(NBitmap* image, int64_t hotspotX, int64_t hotspotY);
    // Both exist with equal size and pixel format, and every row's first
    // width x bytes-per-pixel bytes are equal; padding is not compared.
    static bool imagesEqual(NBitmap* a, NBitmap* b);

    int64_t count();

private:
    struct Key {
        int64_t x;
        int64_t y;
    };

    NMutexInlineRec m_mutex;
    NSmartPtr<NMutableArray> m_images;
    NGrowableArray<Key> m_keys;
    NGrowableArray<int64_t> m_stamps;
    int64_t m_counter = 1;
};
