#pragma once

#include <cstdint>
#include <memory>

#include "ZuShared/media/QVPNVSTile.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NResult.h"

// The screen encoder's tile cache: the quantised coefficients of detailed
// tiles already sent, in 50,000 slots filled round-robin, so that a tile
// equal to a cached one travels as a 16-bit slot number and a tile copied
// from a slot can catch up with what the slot received later. The decoder
// keeps a mirror of the slots (QVPNVSTileCacheMirror) filled by the same
// rule. Hashes only pick a bucket; equality is decided on the 384
// coefficient bytes. Owned by the encoder's thread; slots and buckets are
// allocated once, by init().
//
// Generations guard the links between tiles and slots: a tile linked to a
// slot keeps using it only while the generation it linked in is current.
// The generation advances whenever slots may be refilled or forgotten
// behind a link's back: when the insertion position wraps, at every reset,
// and when the cache is disabled (the decoder cannot tell that the encoder
// stopped filling slots, so links made before must not be followed).
class QVPNVSTileCache {
public:
    static constexpr int32_t kSlotCount = 50000;
    static constexpr int32_t kBucketCount = 65536;

    struct Slot {
        alignas(16) int16_t coefficients[kNVSTileCoefficients];
        uint32_t hash;
        int32_t generation;
        uint8_t count;      // zigzag positions of these coefficients the decoder holds (1..64)
        bool listed;        // some bucket lists this slot
    };

    // How the encoder sends a detailed tile in this frame (planDCTRecord).
    enum class Record : uint8_t {
        DCT,        // coefficient data; first when previousSent is 0
        CacheHit,   // record type 8 with slot
        CatchUp,    // record type 9
    };
    struct Plan {
        Record record;
        bool cacheRefine;       // DCT records: the slot takes the tile's coefficients
        uint8_t previousSent;   // positions the decoder held before the record
        uint16_t slot;          // CacheHit: the slot copied
    };

    QVPNVSTileCache();
    ~QVPNVSTileCache();
    QVPNVSTileCache(const QVPNVSTileCache&) = delete;
    QVPNVSTileCache& operator=(const QVPNVSTileCache&) = delete;

    // Allocates the slots (about 20 MB) and buckets: enabled, empty,
    // position 0, generation 0. -1 when memory runs out.
    NResult init();

    // The bucket of a hash: (hash ^ hash >> 16) & 0xFFFF.
    static uint32_t bucketOf(uint32_t hash) { return (hash ^ (hash >> 16)) & 0xFFFF; }

    // The first slot listed in the tile's bucket whose coefficients equal the
    // tile's, or -1. Counts a hit or a miss for the frame.
    int32_t lookupCachedTile(const QVPNVSTileState& tile);
    // Stores the tile's hash and coefficients with the current generation and
    // count in the slot at the insertion position, moves that slot to the
    // end of its new bucket, and advances the position (wrapping at
    // kSlotCount, which advances the generation).
    void insertCachedTile(const QVPNVSTileState& tile, uint8_t count);
    // Empties the cache: position 0, no bucket lists anything, generation +1.
    // The next frame header must announce it (takeResetAnnouncement). The
    // slots keep their contents.
    void resetTileCache();

    bool enabled() const { return m_enabled; }
    // Disabling advances the generation; enabling does nothing else (the
    // encoder resets the cache when it switches it back on).
    void setEnabled(bool enabled);

    // True once after each reset: the Z bit of the next frame header.
    bool takeResetAnnouncement();
    bool resetAnnouncementPending() const { return m_resetPending; }

    // Decides how an incomplete detailed tile (type 7, or 8 when linked) is
    // sent in a region of pass length passLength (1..64), and updates the
    // tile (type, sent count, link, complete flag) and the cache (lookup and
    // insertion, slot counts) as that record does. -5 for a bad pass length,
    // -1 for a tile of another type or one already complete.
    NResult planDCTRecord(QVPNVSTileState& tile, int32_t passLength, Plan& out);

    void clearFrameCounts() { m_hits = m_misses = 0; }
    int32_t hits() const { return m_hits; }
    int32_t misses() const { return m_misses; }

    int32_t position() const { return m_position; }
    int32_t generation() const { return m_generation; }
    const Slot& slot(int32_t index) const { return m_slots[index]; }
    // The slots a bucket lists, in insertion order.
    const uint16_t* bucketEntries(uint32_t bucket, uint64_t& count) const;

private:
    void unlist(uint16_t slot);

    std::unique_ptr<Slot[]> m_slots;
    std::unique_ptr<NGrowableArray<uint16_t>[]> m_buckets;
    int32_t m_position = 0;
    int32_t m_generation = 0;
    int32_t m_hits = 0;
    int32_t m_misses = 0;
    bool m_enabled = true;
    bool m_resetPending = false;
};

// The decoder's copy of the encoder's slots, kept in step by the records
// alone: it needs neither hashes, buckets nor generations. Owned by the
// decoder's thread; allocated by the first init().
class QVPNVSTileCacheMirror {
public:
    QVPNVSTileCacheMirror();
    ~QVPNVSTileCacheMirror();
    QVPNVSTileCacheMirror(const QVPNVSTileCacheMirror&) = delete;
    QVPNVSTileCacheMirror& operator=(const QVPNVSTileCacheMirror&) = delete;

    // Every slot empty. The slots (some 7 MB) are allocated by the first
    // call and kept: a decoder starting over at a new frame size keeps them.
    NResult init();

    // A frame header with the reset bit: position 0 and every slot empty.
    void reset();
    // A first DCT record without cacheRefine: the slot at the position takes
    // the tile's coefficients after the record and count (1..64); answers
    // the slot and advances the position (wrapping).
    NResult fill(const int16_t* coefficients, int32_t count, uint16_t* slot);
    // Records 8 (copy) and 9 (catch-up): the slot's coefficients and count.
    // -5 for a slot number out of range, -9 for a slot not filled since the
    // last reset.
    NResult copy(uint32_t slot, int16_t* coefficients, int32_t* count) const;
    // A DCT record with cacheRefine: the linked slot takes the tile's
    // coefficients and count. The same errors as copy, and -5 for a count
    // outside 1..64.
    NResult refine(uint32_t slot, const int16_t* coefficients, int32_t count);

    int32_t position() const { return m_position; }

private:
    struct MirrorSlot {
        alignas(16) int16_t coefficients[kNVSTileCoefficients];
        uint8_t count;      // 0: empty
    };
    NResult checkSlot(uint32_t slot) const;

    std::unique_ptr<MirrorSlot[]> m_slots;
    int32_t m_position = 0;
    // Every slot at or above it is empty: reset clears only those below.
    int32_t m_filledBelow = 0;
};
