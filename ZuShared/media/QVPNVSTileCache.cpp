#include "ZuShared/media/QVPNVSTileCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ZuShared/system/NLog.h"

#define kModule "NVSEncoder"

namespace {

constexpr size_t kNVSCoefficientBytes = sizeof(int16_t) * kNVSTileCoefficients;

} // namespace

QVPNVSTileCache::QVPNVSTileCache() = default;

QVPNVSTileCache::~QVPNVSTileCache()
{
    if (m_buckets) {
        for (int32_t i = 0; i < kBucketCount; ++i)
            m_buckets[i].freeStorage();
    }
}

NResult QVPNVSTileCache::init()
{
    m_slots.reset(new (std::nothrow) Slot[kSlotCount]());
    m_buckets.reset(new (std::nothrow) NGrowableArray<uint16_t>[kBucketCount]());
    if (!m_slots || !m_buckets) {
        NLog(kModule, this, 1, "tile cache: out of memory.");
        m_slots.reset();
        m_buckets.reset();
        return NResult { kNResultFail };
    }
    for (int32_t i = 0; i < kBucketCount; ++i)
        m_buckets[i].flags = NGrowableArray<uint16_t>::kGrowable | NGrowableArray<uint16_t>::kNeverShrink;
    m_position = 0;
    m_generation = 0;
    m_hits = m_misses = 0;
    m_enabled = true;
    m_resetPending = false;
    return NResult {};
}

int32_t QVPNVSTileCache::lookupCachedTile(const QVPNVSTileState& tile)
{
    const NGrowableArray<uint16_t>& bucket = m_buckets[bucketOf(tile.hash)];
    for (uint64_t i = 0; i < bucket.count; ++i) {
        uint16_t index = bucket.items[i];
        if (std::memcmp(m_slots[index].coefficients, tile.coefficients, kNVSCoefficientBytes) == 0) {
            ++m_hits;
            return index;
        }
    }
    ++m_misses;
    return -1;
}

void QVPNVSTileCache::unlist(uint16_t index)
{
    Slot& slot = m_slots[index];
    if (!slot.listed)
        return;
    NGrowableArray<uint16_t>& bucket = m_buckets[bucketOf(slot.hash)];
    for (uint64_t i = 0; i < bucket.count; ++i) {
        if (bucket.items[i] == index) {
            bucket.removeAt(i);
            break;
        }
    }
    slot.listed = false;
}

void QVPNVSTileCache::insertCachedTile(const QVPNVSTileState& tile, uint8_t count)
{
    uint16_t index = uint16_t(m_position);
    unlist(index);
    Slot& slot = m_slots[index];
    m_buckets[bucketOf(tile.hash)].append(index);
    slot.listed = true;
    slot.hash = tile.hash;
    std::memcpy(slot.coefficients, tile.coefficients, kNVSCoefficientBytes);
    slot.generation = m_generation;
    slot.count = count;
    if (++m_position == kSlotCount) {
        m_position = 0;
        ++m_generation;
    }
}

void QVPNVSTileCache::resetTileCache()
{
    m_resetPending = true;
    m_position = 0;
    for (int32_t i = 0; i < kBucketCount; ++i)
        m_buckets[i].count = 0;
    for (int32_t i = 0; i < kSlotCount; ++i)
        m_slots[i].listed = false;
    // Links made before the reset must not survive their slot being refilled.
    ++m_generation;
}

void QVPNVSTileCache::setEnabled(bool enabled)
{
    if (m_enabled && !enabled)
        ++m_generation;
    m_enabled = enabled;
}

bool QVPNVSTileCache::takeResetAnnouncement()
{
    bool pending = m_resetPending;
    m_resetPending = false;
    return pending;
}

const uint16_t* QVPNVSTileCache::bucketEntries(uint32_t bucket, uint64_t& count) const
{
    const NGrowableArray<uint16_t>& entries = m_buckets[bucket & 0xFFFF];
    count = entries.count;
    return entries.items;
}

NResult QVPNVSTileCache::planDCTRecord(QVPNVSTileState& tile, int32_t passLength, Plan& out)
{
    out = Plan {};
    if (passLength < 1 || passLength > 64)
        return NResult { kNResultInvalidArguments };
    if (tile.type != kNVSTileDCT && tile.type != kNVSTileCacheHit) {
        NLog(kModule, this, 3, "assert: bad tile type for a DCT record: %d.", tile.type);
        return NResult { kNResultFail };
    }
    if (tile.sent >= 64) {
        NLog(kModule, this, 3, "assert: bad sent coeffs: %d.", tile.sent);
        return NResult { kNResultFail };
    }
    uint8_t a = uint8_t(passLength);
    out.previousSent = tile.sent;
    auto advance = [&]() {
        int32_t sent = tile.sent + a;
        tile.sent = uint8_t(sent < 64 ? sent : 64);
    };

    if (tile.type == kNVSTileDCT) {
        if (tile.sent == 0 && m_enabled) {
            int32_t hit = lookupCachedTile(tile);
            if (hit >= 0) {
                const Slot& slot = m_slots[hit];
                std::memcpy(tile.coefficients, slot.coefficients, kNVSCoefficientBytes);
                tile.cacheSlot = uint16_t(hit);
                tile.cacheGeneration = slot.generation;
                tile.sent = slot.count;
                tile.type = kNVSTileCacheHit;
                tile.complete = tile.sent >= 64;
                out.record = Record::CacheHit;
                out.slot = uint16_t(hit);
                return NResult {};
            }
            tile.cacheSlot = uint16_t(m_position);
            tile.cacheGeneration = m_generation;
            // The first record carries exactly a positions.
            insertCachedTile(tile, a);
        }
        out.record = Record::DCT;
        advance();
        tile.complete = tile.sent >= 64;
        return NResult {};
    }

    // A linked tile, whatever the cache's state.
    if (tile.cacheGeneration != m_generation) {
        tile.type = kNVSTileDCT;
        out.record = Record::DCT;
        advance();
        tile.complete = tile.sent >= 64;
        return NResult {};
    }
    Slot& slot = m_slots[tile.cacheSlot];
    if (tile.sent + a < slot.count) {
        out.record = Record::CatchUp;
        tile.sent = slot.count;
    } else {
        tile.type = kNVSTileDCT;
        out.record = Record::DCT;
        out.cacheRefine = true;
        advance();
        slot.count = tile.sent;
    }
    tile.complete = tile.sent >= 64;
    return NResult {};
}

QVPNVSTileCacheMirror::QVPNVSTileCacheMirror() = default;
QVPNVSTileCacheMirror::~QVPNVSTileCacheMirror() = default;

NResult QVPNVSTileCacheMirror::init()
{
    if (m_slots) {
        reset();
        return NResult {};
    }
    m_slots.reset(new (std::nothrow) MirrorSlot[QVPNVSTileCache::kSlotCount]());
    if (!m_slots) {
        NLog(kModule, this, 1, "tile cache mirror: out of memory.");
        return NResult { kNResultFail };
    }
    m_position = 0;
    return NResult {};
}

void QVPNVSTileCacheMirror::reset()
{
    // Only slots below the high-water mark were filled since the last reset.
    m_position = 0;
    for (int32_t i = 0; i < m_filledBelow; ++i)
        m_slots[i].count = 0;
    m_filledBelow = 0;
}

NResult QVPNVSTileCacheMirror::fill(const int16_t* coefficients, int32_t count, uint16_t* slot)
{
    if (count < 1 || count > 64) {
        NLog(kModule, this, 1, "tile cache: fill with %d positions refused.", count);
        return NResult { kNResultInvalidArguments };
    }
    MirrorSlot& target = m_slots[m_position];
    std::memcpy(target.coefficients, coefficients, kNVSCoefficientBytes);
    target.count = uint8_t(count);
    *slot = uint16_t(m_position);
    m_filledBelow = std::max(m_filledBelow, m_position + 1);
    if (++m_position == QVPNVSTileCache::kSlotCount)
        m_position = 0;
    return NResult {};
}

NResult QVPNVSTileCacheMirror::checkSlot(uint32_t slot) const
{
    if (slot >= uint32_t(QVPNVSTileCache::kSlotCount)) {
        NLog(kModule, this, 1, "tile cache: slot %u out of range.", slot);
        return NResult { kNResultInvalidArguments };
    }
    if (m_slots[slot].count == 0) {
        NLog(kModule, this, 1, "tile cache: slot %u is empty.", slot);
        return NResult { kNResultNotFound };
    }
    return NResult {};
}

NResult QVPNVSTileCacheMirror::copy(uint32_t slot, int16_t* coefficients, int32_t* count) const
{
    NResult result = checkSlot(slot);
    if (result.failed())
        return result;
    std::memcpy(coefficients, m_slots[slot].coefficients, kNVSCoefficientBytes);
    *count = m_slots[slot].count;
    return NResult {};
}

NResult QVPNVSTileCacheMirror::refine(uint32_t slot, const int16_t* coefficients, int32_t count)
{
    NResult result = checkSlot(slot);
    if (result.failed())
        return result;
    if (count < 1 || count > 64) {
        NLog(kModule, this, 1, "tile cache: refine with %d positions refused.", count);
        return NResult { kNResultInvalidArguments };
    }
    std::memcpy(m_slots[slot].coefficients, coefficients, kNVSCoefficientBytes);
    m_slots[slot].count = uint8_t(count);
    return NResult {};
}
