#include "protocol/QVPVideoServerCursorCache.h"

#include <cstring>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVPVideoServerCursorCache"

QVPVideoServerCursorCache::QVPVideoServerCursorCache(int64_t count)
    : m_keys(NGrowableArray<Key>::make(NGrowableArray<Key>::kGrowable))
    , m_stamps(NGrowableArray<int64_t>::make(NGrowableArray<int64_t>::kGrowable))
{
    NMutableArray::create(m_images);
    NSmartPtr<NNull> empty;
    NNull::sharedInstance(empty);
    for (int64_t i = 0; i < count; ++i) {
        m_images->addObject(empty.get());
        m_keys.append(Key { -1, -1 });
        m_stamps.append(1);
    }
}

QVPVideoServerCursorCache::~QVPVideoServerCursorCache()
{
    m_keys.freeStorage();
    m_stamps.freeStorage();
}

int64_t QVPVideoServerCursorCache::count()
{
    NMutexLocker locker(m_mutex);
    return int64_t(m_keys.count);
}

int64_t QVPVideoServerCursorCache::find(NBitmap* image, int64_t hotspotX, int64_t hotspotY)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_keys.count; ++i) {
        if (m_keys.items[i].x != hotspotX || m_keys.items[i].y != hotspotY)
            continue;
        NSmartPtr<NObject> slot;
        m_images->objectAtIndex(i, slot);
        if (!imagesEqual(NCast<NBitmap>(slot.get()), image))
            continue;
        m_stamps.items[i] = ++m_counter;
        return int64_t(i);
    }
    return kNotFound;
}

int64_t QVPVideoServerCursorCache::insert(NBitmap* image, int64_t hotspotX, int64_t hotspotY)
{
    NMutexLocker locker(m_mutex);
    if (m_keys.count == 0) {
        NLog(kModule, this, kNLogLevelWarn, "Epic fail - cannot find cached cursor index, cachecount %d!",
            int(m_keys.count));
        return -1;
    }
    uint64_t victim = 0;
    for (uint64_t i = 1; i < m_stamps.count; ++i) {
        if (m_stamps.items[i] < m_stamps.items[victim])
            victim = i;
    }
    m_images->replaceObjectAtIndex(victim, image);
    m_keys.items[victim] = Key { hotspotX, hotspotY };
    m_stamps.items[victim] = ++m_counter;
    return int64_t(victim);
}

bool QVPVideoServerCursorCache::imagesEqual(NBitmap* a, NBitmap* b)
{
    if (!a || !b)
        return false;
    NIntSize size = a->size();
    NIntSize other = b->size();
    if (size.width != other.width || size.height != other.height || a->format() != b->format())
        return false;
    int64_t rowLength = size.width * a->bytesPerPixel();
    for (int64_t y = 0; y < size.height; ++y) {
        if (std::memcmp(a->rowAddress(y), b->rowAddress(y), size_t(rowLength)) != 0)
            return false;
    }
    return true;
}
