#include "ZuShared/media/QVPNVSTileCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Plan = QVPNVSTileCache::Plan;
using Record = QVPNVSTileCache::Record;

// A detailed tile freshly analysed: coefficients drawn from seed.
QVPNVSTileState detailedTile(uint32_t seed, uint32_t hash)
{
    QVPNVSTileState tile;
    std::memset(&tile, 0, sizeof tile);
    tile.reset();
    std::mt19937 random(seed);
    for (int16_t& c : tile.coefficients)
        c = random() % 3 ? 0 : int16_t(int(random() % 41) - 20);
    tile.coefficients[0] = int16_t(seed);
    tile.hash = hash;
    tile.type = kNVSTileDCT;
    tile.sent = 0;
    tile.complete = false;
    return tile;
}

class QVPNVSTileCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_cache = std::make_unique<QVPNVSTileCache>();
        ASSERT_EQ(m_cache->init().m_code, 0);
    }

    std::vector<uint16_t> bucket(uint32_t hash)
    {
        uint64_t count = 0;
        const uint16_t* entries = m_cache->bucketEntries(QVPNVSTileCache::bucketOf(hash), count);
        return std::vector<uint16_t>(entries, entries + count);
    }

    Plan plan(QVPNVSTileState& tile, int32_t passLength)
    {
        Plan out {};
        EXPECT_EQ(m_cache->planDCTRecord(tile, passLength, out).m_code, 0);
        return out;
    }

    // Inserts count distinct tiles whose buckets (0x4000 and up) no test
    // looks at.
    void insertFillers(int32_t count, uint32_t hashBase = 0x40000000)
    {
        QVPNVSTileState filler = detailedTile(1, 0);
        for (int32_t i = 0; i < count; ++i) {
            filler.coefficients[1] = int16_t(i);
            filler.hash = hashBase + uint32_t(i % 1000);
            m_cache->insertCachedTile(filler, 1);
        }
    }

    std::unique_ptr<QVPNVSTileCache> m_cache;
};

TEST_F(QVPNVSTileCacheTest, BucketMixesTheHashHalves)
{
    EXPECT_EQ(QVPNVSTileCache::bucketOf(0x12345678), 0x444Cu);
    EXPECT_EQ(QVPNVSTileCache::bucketOf(0x0000FFFF), 0xFFFFu);
    EXPECT_EQ(QVPNVSTileCache::bucketOf(0xFFFFFFFF), 0u);
    EXPECT_EQ(QVPNVSTileCache::bucketOf(1), 1u);
}

TEST_F(QVPNVSTileCacheTest, LooksUpByHashAndDecidesOnTheCoefficients)
{
    QVPNVSTileState a = detailedTile(10, 0x10001);
    EXPECT_EQ(m_cache->lookupCachedTile(a), -1);
    EXPECT_EQ(m_cache->misses(), 1);
    m_cache->insertCachedTile(a, 10);
    EXPECT_EQ(m_cache->position(), 1);
    EXPECT_EQ(m_cache->slot(0).count, 10);
    EXPECT_EQ(m_cache->slot(0).hash, 0x10001u);
    EXPECT_EQ(m_cache->lookupCachedTile(a), 0);
    EXPECT_EQ(m_cache->hits(), 1);

    // Same hash, other coefficients: a miss, and a second entry in the bucket.
    QVPNVSTileState b = detailedTile(11, 0x10001);
    EXPECT_EQ(m_cache->lookupCachedTile(b), -1);
    m_cache->insertCachedTile(b, 3);
    EXPECT_EQ(m_cache->lookupCachedTile(b), 1);
    EXPECT_EQ(bucket(0x10001), std::vector<uint16_t>({ 0, 1 }));
    // Equal coefficients under another hash land in another bucket: a miss.
    QVPNVSTileState c = a;
    c.hash = 0x20001;
    EXPECT_EQ(m_cache->lookupCachedTile(c), -1);
    // An equal tile inserted twice: the first listed slot is the hit.
    m_cache->insertCachedTile(a, 5);
    EXPECT_EQ(m_cache->lookupCachedTile(a), 0);
    EXPECT_EQ(m_cache->hits(), 3);
    EXPECT_EQ(m_cache->misses(), 3);
    m_cache->clearFrameCounts();
    EXPECT_EQ(m_cache->hits() + m_cache->misses(), 0);
}

TEST_F(QVPNVSTileCacheTest, RefillingASlotMovesItToTheEndOfItsNewBucket)
{
    const uint32_t shared = 0x00050005;     // bucket 0
    const uint32_t sameBucket = 0x00070007; // bucket 0 too
    const uint32_t other = 0x0000ABCD;
    QVPNVSTileState first = detailedTile(1, shared), second = detailedTile(2, shared), third = detailedTile(3, other);
    m_cache->insertCachedTile(first, 4);   // slot 0
    m_cache->insertCachedTile(second, 4);  // slot 1
    m_cache->insertCachedTile(third, 4);   // slot 2
    insertFillers(QVPNVSTileCache::kSlotCount - 3);
    EXPECT_EQ(m_cache->position(), 0);
    EXPECT_EQ(m_cache->generation(), 1);
    EXPECT_EQ(m_cache->slot(49999).generation, 0);

    // Slot 0 again, new hash in the same bucket: one entry, at the end.
    QVPNVSTileState again = detailedTile(4, sameBucket);
    m_cache->insertCachedTile(again, 7);
    EXPECT_EQ(bucket(shared), std::vector<uint16_t>({ 1, 0 }));
    EXPECT_EQ(m_cache->slot(0).generation, 1);
    EXPECT_EQ(m_cache->lookupCachedTile(first), -1);
    EXPECT_EQ(m_cache->lookupCachedTile(again), 0);
    // Slot 1 into another bucket: it leaves the old one.
    QVPNVSTileState moved = detailedTile(5, other);
    m_cache->insertCachedTile(moved, 7);
    EXPECT_EQ(bucket(shared), std::vector<uint16_t>({ 0 }));
    EXPECT_EQ(bucket(other), std::vector<uint16_t>({ 2, 1 }));
}

TEST_F(QVPNVSTileCacheTest, ResetStartsAtSlotZeroAndCutsOldLinks)
{
    QVPNVSTileState original = detailedTile(20, 0x99);
    QVPNVSTileState copy = original;
    EXPECT_EQ(plan(original, 8).record, Record::DCT);   // inserted into slot 0
    Plan hit = plan(copy, 8);
    EXPECT_EQ(hit.record, Record::CacheHit);
    EXPECT_EQ(hit.slot, 0);
    insertFillers(5);

    EXPECT_FALSE(m_cache->resetAnnouncementPending());
    m_cache->resetTileCache();
    EXPECT_EQ(m_cache->position(), 0);
    EXPECT_TRUE(m_cache->takeResetAnnouncement());
    EXPECT_FALSE(m_cache->takeResetAnnouncement());
    // Nothing is found any more, though the slots keep their contents.
    EXPECT_EQ(m_cache->lookupCachedTile(original), -1);
    EXPECT_EQ(bucket(0x99).size(), 0u);

    // The first insertion after the reset refills slot 0 in the same
    // wrap-around; the tile linked before the reset must not follow it.
    QVPNVSTileState newcomer = detailedTile(21, 0x77);
    EXPECT_EQ(plan(newcomer, 40).record, Record::DCT);
    EXPECT_EQ(newcomer.cacheSlot, 0);
    EXPECT_EQ(m_cache->slot(0).count, 40);
    Plan after = plan(copy, 8);
    EXPECT_EQ(after.record, Record::DCT);
    EXPECT_FALSE(after.cacheRefine);
    EXPECT_EQ(after.previousSent, 8);
    EXPECT_EQ(copy.type, kNVSTileDCT);
    EXPECT_EQ(copy.sent, 16);
    EXPECT_EQ(m_cache->slot(0).count, 40);
}

TEST_F(QVPNVSTileCacheTest, WrapAroundAdvancesTheGeneration)
{
    QVPNVSTileState a = detailedTile(30, 0x1234), b = a;
    EXPECT_EQ(plan(a, 5).record, Record::DCT);
    EXPECT_EQ(plan(b, 5).record, Record::CacheHit);
    EXPECT_EQ(b.cacheGeneration, 0);
    // Slot 1 through 49999 hold the 50,000th insertion at the end.
    insertFillers(QVPNVSTileCache::kSlotCount - 2);
    EXPECT_EQ(m_cache->position(), 49999);
    insertFillers(1);
    EXPECT_EQ(m_cache->slot(49999).generation, 0);
    EXPECT_EQ(m_cache->position(), 0);
    EXPECT_EQ(m_cache->generation(), 1);
    // The link is of the older generation: plain DCT records from here on.
    Plan next = plan(b, 5);
    EXPECT_EQ(next.record, Record::DCT);
    EXPECT_FALSE(next.cacheRefine);
    EXPECT_EQ(b.sent, 10);
    EXPECT_EQ(m_cache->slot(0).count, 5);
}

// Two equal detailed tiles in one frame, then the next frame.
TEST_F(QVPNVSTileCacheTest, EqualTilesShareASlotAndRefineIt)
{
    QVPNVSTileState first = detailedTile(40, 0x4040), second = first;
    const int32_t a = 10;
    Plan p1 = plan(first, a);
    EXPECT_EQ(p1.record, Record::DCT);
    EXPECT_EQ(p1.previousSent, 0);
    EXPECT_FALSE(p1.cacheRefine);
    EXPECT_EQ(first.cacheSlot, 0);
    EXPECT_EQ(first.sent, a);
    EXPECT_EQ(m_cache->slot(0).count, a);
    Plan p2 = plan(second, a);
    EXPECT_EQ(p2.record, Record::CacheHit);
    EXPECT_EQ(second.type, kNVSTileCacheHit);
    EXPECT_EQ(second.sent, a);
    EXPECT_EQ(second.cacheSlot, 0);
    EXPECT_EQ(m_cache->hits(), 1);
    EXPECT_EQ(m_cache->misses(), 1);

    // Next frame: the first continues without touching the slot; the second,
    // since a + a is not below a, refines the slot to 2a.
    Plan n1 = plan(first, a);
    EXPECT_EQ(n1.record, Record::DCT);
    EXPECT_FALSE(n1.cacheRefine);
    EXPECT_EQ(n1.previousSent, a);
    EXPECT_EQ(m_cache->slot(0).count, a);
    Plan n2 = plan(second, a);
    EXPECT_EQ(n2.record, Record::DCT);
    EXPECT_TRUE(n2.cacheRefine);
    EXPECT_EQ(n2.previousSent, a);
    EXPECT_EQ(second.type, kNVSTileDCT);
    EXPECT_EQ(second.sent, 2 * a);
    EXPECT_EQ(m_cache->slot(0).count, 2 * a);
}

TEST_F(QVPNVSTileCacheTest, ALinkedTileBehindItsSlotCatchesUp)
{
    QVPNVSTileState x = detailedTile(50, 0x5050), y = x, z = x;
    // Frame 1, a = 4: x fills the slot, y copies it.
    EXPECT_EQ(plan(x, 4).record, Record::DCT);
    EXPECT_EQ(plan(y, 4).record, Record::CacheHit);
    // Frame 2, a = 10: z copies the slot (4 positions), then y refines it to 14.
    EXPECT_EQ(plan(z, 10).record, Record::CacheHit);
    EXPECT_EQ(z.sent, 4);
    EXPECT_TRUE(plan(y, 10).cacheRefine);
    EXPECT_EQ(m_cache->slot(0).count, 14);
    // Frame 3, a = 5: 4 + 5 is below 14, so z takes the slot's positions
    // without coefficient data and stays linked.
    Plan catchUp = plan(z, 5);
    EXPECT_EQ(catchUp.record, Record::CatchUp);
    EXPECT_EQ(z.sent, 14);
    EXPECT_EQ(z.type, kNVSTileCacheHit);
    EXPECT_FALSE(z.complete);
}

TEST_F(QVPNVSTileCacheTest, CompletesAtSixtyFourPositions)
{
    QVPNVSTileState a = detailedTile(60, 0x6060), b = a;
    Plan p = plan(a, 64);
    EXPECT_EQ(p.record, Record::DCT);
    EXPECT_EQ(a.sent, 64);
    EXPECT_TRUE(a.complete);
    Plan hit = plan(b, 10);
    EXPECT_EQ(hit.record, Record::CacheHit);
    EXPECT_EQ(b.sent, 64);
    EXPECT_TRUE(b.complete);

    // 13 positions a frame: complete in the fifth.
    QVPNVSTileState c = detailedTile(61, 0x6161);
    for (int frame = 0; frame < 5; ++frame) {
        plan(c, 13);
        EXPECT_EQ(c.complete, frame == 4) << frame;
    }
    EXPECT_EQ(c.sent, 64);
}

TEST_F(QVPNVSTileCacheTest, RefusesWhatNoRecordCanCarry)
{
    QVPNVSTileState tile = detailedTile(70, 0x7070);
    Plan out {};
    EXPECT_EQ(m_cache->planDCTRecord(tile, 0, out).m_code, kNResultInvalidArguments);
    EXPECT_EQ(m_cache->planDCTRecord(tile, 65, out).m_code, kNResultInvalidArguments);
    tile.type = kNVSTileSolid;
    EXPECT_EQ(m_cache->planDCTRecord(tile, 10, out).m_code, kNResultFail);
    tile.type = kNVSTileDCT;
    tile.sent = 64;
    EXPECT_EQ(m_cache->planDCTRecord(tile, 10, out).m_code, kNResultFail);
    EXPECT_EQ(m_cache->position(), 0);
}

TEST_F(QVPNVSTileCacheTest, DisablingStopsLookupsAndCutsLinks)
{
    QVPNVSTileState a = detailedTile(80, 0x8080), b = a;
    plan(a, 6);
    EXPECT_EQ(plan(b, 6).record, Record::CacheHit);
    m_cache->clearFrameCounts();
    m_cache->setEnabled(false);
    EXPECT_FALSE(m_cache->enabled());
    EXPECT_EQ(m_cache->generation(), 1);

    // No lookup, no insertion while disabled.
    QVPNVSTileState c = detailedTile(80, 0x8080);
    Plan p = plan(c, 6);
    EXPECT_EQ(p.record, Record::DCT);
    EXPECT_EQ(m_cache->hits() + m_cache->misses(), 0);
    EXPECT_EQ(m_cache->position(), 1);
    // A tile linked before stops using the slot (the decoder may have
    // refilled it meanwhile).
    Plan linked = plan(b, 6);
    EXPECT_EQ(linked.record, Record::DCT);
    EXPECT_FALSE(linked.cacheRefine);

    m_cache->setEnabled(true);
    EXPECT_EQ(m_cache->generation(), 1);
}

TEST(QVPNVSTileCacheMirror, RefusesSlotsItDoesNotHold)
{
    QVPNVSTileCacheMirror mirror;
    ASSERT_EQ(mirror.init().m_code, 0);
    int16_t coefficients[192] = {};
    coefficients[0] = 9;
    int32_t count = 0;
    EXPECT_EQ(mirror.copy(0, coefficients, &count).m_code, kNResultNotFound);
    EXPECT_EQ(mirror.copy(50000, coefficients, &count).m_code, kNResultInvalidArguments);
    EXPECT_EQ(mirror.refine(0, coefficients, 5).m_code, kNResultNotFound);
    uint16_t slot = 99;
    EXPECT_EQ(mirror.fill(coefficients, 0, &slot).m_code, kNResultInvalidArguments);
    EXPECT_EQ(mirror.fill(coefficients, 65, &slot).m_code, kNResultInvalidArguments);
    EXPECT_EQ(mirror.position(), 0);
    EXPECT_EQ(mirror.fill(coefficients, 7, &slot).m_code, 0);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(mirror.refine(0, coefficients, 0).m_code, kNResultInvalidArguments);
    int16_t out[192] = {};
    EXPECT_EQ(mirror.copy(0, out, &count).m_code, 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(out[0], 9);
    mirror.reset();
    EXPECT_EQ(mirror.position(), 0);
    EXPECT_EQ(mirror.copy(0, out, &count).m_code, kNResultNotFound);
    for (int i = 0; i < QVPNVSTileCache::kSlotCount; ++i)
        ASSERT_EQ(mirror.fill(coefficients, 1, &slot).m_code, 0);
    EXPECT_EQ(slot, 49999);
    EXPECT_EQ(mirror.position(), 0);
    // A reset, and an init again (a decoder starting over at a new size,
    // which keeps the slots), leave every slot empty, the last one too.
    for (bool again : { false, true }) {
        SCOPED_TRACE(again ? "init" : "reset");
        ASSERT_EQ(mirror.fill(coefficients, 3, &slot).m_code, 0);
        if (again)
            ASSERT_EQ(mirror.init().m_code, 0);
        else
            mirror.reset();
        EXPECT_EQ(mirror.position(), 0);
        for (uint32_t empty : { 0u, 1u, 25000u, 49999u })
            EXPECT_EQ(mirror.copy(empty, out, &count).m_code, kNResultNotFound) << empty;
        for (int i = 0; i < QVPNVSTileCache::kSlotCount; ++i)
            ASSERT_EQ(mirror.fill(coefficients, 2, &slot).m_code, 0);
    }
    mirror.reset();
    EXPECT_EQ(mirror.copy(49999, out, &count).m_code, kNResultNotFound);
}

// A decoder's view of one tile, kept by the records alone. The decoder
// fills a slot for every first record without cacheRefine, since the stream
// does not say whether the encoder's cache is on.
struct DecoderTile {
    int16_t coefficients[192] = {};
    int32_t count = 0;
    int32_t linked = -1;

    void apply(QVPNVSTileCacheMirror& mirror, const Plan& plan, const QVPNVSTileState& sent, bool cacheEnabled)
    {
        switch (plan.record) {
        case Record::DCT: {
            bool first = plan.previousSent == 0;
            if (first)
                std::memset(coefficients, 0, sizeof coefficients);
            for (int32_t k = first ? 0 : plan.previousSent; k < sent.sent; ++k)
                for (int32_t block = 0; block < 3; ++block) {
                    int32_t index = 64 * block + kNVSZigzagToNatural[k];
                    coefficients[index] = sent.coefficients[index];
                }
            count = sent.sent;
            if (plan.cacheRefine) {
                ASSERT_GE(linked, 0);
                ASSERT_EQ(mirror.refine(uint32_t(linked), coefficients, count).m_code, 0);
            } else if (first) {
                uint16_t slot = 0;
                ASSERT_EQ(mirror.fill(coefficients, count, &slot).m_code, 0);
                if (cacheEnabled)
                    ASSERT_EQ(slot, sent.cacheSlot);
            }
            linked = -1;
            break;
        }
        case Record::CacheHit:
            ASSERT_EQ(mirror.copy(plan.slot, coefficients, &count).m_code, 0);
            linked = plan.slot;
            break;
        case Record::CatchUp:
            ASSERT_GE(linked, 0);
            ASSERT_EQ(mirror.copy(uint32_t(linked), coefficients, &count).m_code, 0);
            break;
        }
    }

    // Holds exactly the encoder's coefficients up to the positions sent.
    bool matches(const QVPNVSTileState& tile) const
    {
        if (count != tile.sent)
            return false;
        for (int32_t k = 0; k < 64; ++k)
            for (int32_t block = 0; block < 3; ++block) {
                int32_t index = 64 * block + kNVSZigzagToNatural[k];
                if (coefficients[index] != (k < tile.sent ? tile.coefficients[index] : 0))
                    return false;
            }
        return true;
    }
};

// An encoder cache and a decoder mirror kept in step by the records of
// planned tiles.
class QVPNVSTileCacheMirrorTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_cache = std::make_unique<QVPNVSTileCache>();
        ASSERT_EQ(m_cache->init().m_code, 0);
        ASSERT_EQ(m_mirror.init().m_code, 0);
    }

    // One record for the tile, applied on both sides; false when the
    // decoder's view differs from the encoder's afterwards.
    bool send(QVPNVSTileState& tile, DecoderTile& decoded, int32_t passLength, Record* record = nullptr)
    {
        Plan plan {};
        EXPECT_EQ(m_cache->planDCTRecord(tile, passLength, plan).m_code, 0);
        decoded.apply(m_mirror, plan, tile, m_cache->enabled());
        if (record)
            *record = plan.record;
        return decoded.matches(tile);
    }

    // The start of a frame: the header announces a reset.
    void header()
    {
        if (m_cache->takeResetAnnouncement())
            m_mirror.reset();
    }

    // Inserts count distinct tiles on both sides, as earlier frames would have.
    void prefill(int32_t count)
    {
        QVPNVSTileState filler = detailedTile(1, 0);
        DecoderTile decoded;
        for (int32_t i = 0; i < count; ++i) {
            filler.type = kNVSTileDCT;
            filler.sent = 0;
            filler.hash = 0x40000000 + uint32_t(i % 1000);
            filler.coefficients[1] = int16_t(i);
            Plan plan {};
            ASSERT_EQ(m_cache->planDCTRecord(filler, 64, plan).m_code, 0);
            ASSERT_EQ(plan.record, Record::DCT);
            decoded.apply(m_mirror, plan, filler, m_cache->enabled());
        }
    }

    // Tile y copies slot 0 (2 positions) and stays behind it: z, another
    // copy, refines the slot to 22 positions.
    void linkBehindSlotZero()
    {
        QVPNVSTileState x = detailedTile(7, 0x700), z = x;
        DecoderTile dx, dz;
        m_y = x;
        header();
        ASSERT_TRUE(send(x, dx, 2));
        ASSERT_TRUE(send(m_y, m_dy, 2));
        ASSERT_TRUE(send(z, dz, 2));
        ASSERT_TRUE(send(z, dz, 20));
        ASSERT_EQ(m_cache->slot(0).count, 22);
        ASSERT_EQ(m_y.type, kNVSTileCacheHit);
    }

    std::unique_ptr<QVPNVSTileCache> m_cache;
    QVPNVSTileCacheMirror m_mirror;
    QVPNVSTileState m_y {};
    DecoderTile m_dy;
};

// Tile y is linked to slot 0 and behind it (z refined the slot); then the
// slot changes behind the link's back, and y's next record must not copy it.
TEST_F(QVPNVSTileCacheMirrorTest, LinksDoNotOutliveAReset)
{
    linkBehindSlotZero();
    m_cache->resetTileCache();
    header();
    // The first tile after the reset refills slot 0 on both sides.
    QVPNVSTileState w = detailedTile(8, 0x800), copyOfW = w;
    DecoderTile dw, dCopy;
    ASSERT_TRUE(send(w, dw, 40));
    EXPECT_EQ(w.cacheSlot, 0);
    Record record {};
    EXPECT_TRUE(send(m_y, m_dy, 5, &record));
    EXPECT_EQ(record, Record::DCT);
    // Slot 0 still holds w on both sides.
    EXPECT_TRUE(send(copyOfW, dCopy, 5, &record));
    EXPECT_EQ(record, Record::CacheHit);
}

// While the cache is off the encoder stops filling slots but the decoder
// cannot tell and goes on; near the end of the slots it wraps and refills
// slot 0, which a link still names.
TEST_F(QVPNVSTileCacheMirrorTest, LinksDoNotOutliveDisabling)
{
    linkBehindSlotZero();
    prefill(QVPNVSTileCache::kSlotCount - 10);
    EXPECT_EQ(m_cache->position(), QVPNVSTileCache::kSlotCount - 9);
    m_cache->setEnabled(false);
    for (int32_t i = 0; i < 20; ++i) {
        QVPNVSTileState fresh = detailedTile(100 + uint32_t(i), 0x900);
        DecoderTile decoded;
        ASSERT_TRUE(send(fresh, decoded, 2));
    }
    EXPECT_LT(m_mirror.position(), 20);
    Record record {};
    EXPECT_TRUE(send(m_y, m_dy, 5, &record));
    EXPECT_EQ(record, Record::DCT);
}

// Many frames of tiles that change, repeat and share buckets, with the cache
// switched off and on, reset, and going round its slots: after every record
// the decoder's view of each tile is the encoder's.
TEST_F(QVPNVSTileCacheMirrorTest, FollowsTheEncoderThroughSwitchesResetsAndWrapAround)
{
    const int32_t tileCount = 400;
    const int32_t patternCount = 40000;
    std::mt19937 random(2024);
    // Start near the end of the slots so that the run goes round them.
    prefill(QVPNVSTileCache::kSlotCount - 2000);
    std::vector<QVPNVSTileState> tiles(tileCount);
    std::vector<DecoderTile> decoded(tileCount);
    for (QVPNVSTileState& tile : tiles) {
        std::memset(&tile, 0, sizeof tile);
        tile.reset();
    }
    int32_t records[3] = {}, wraps = 0, disabledFrames = 0;
    const int32_t passLengths[] = { 1, 2, 2, 5, 10, 13, 30, 64 };
    for (int32_t frame = 0; frame < 200; ++frame) {
        // Switching happens between frames, as the encoder does it.
        if (m_cache->enabled() && random() % 25 == 0) {
            m_cache->setEnabled(false);
        } else if (!m_cache->enabled() && ++disabledFrames % 4 == 0) {
            m_cache->setEnabled(true);
            m_cache->resetTileCache();
        } else if (frame > 60 && random() % 30 == 0) {
            m_cache->resetTileCache();
        }
        header();
        // Re-analysed tiles: repeats are common (a small pool for a quarter
        // of them), hashes collide often.
        for (QVPNVSTileState& tile : tiles) {
            if (random() % 10 >= 3)
                continue;
            uint32_t pattern = random() % 4 == 0 ? random() % 30 : random() % patternCount;
            tile = detailedTile(pattern + 2, pattern % 97);
        }
        int32_t a = passLengths[random() % 8];
        for (int32_t i = 0; i < tileCount; ++i) {
            QVPNVSTileState& tile = tiles[size_t(i)];
            if (tile.complete)
                continue;
            int32_t position = m_cache->position();
            Record record {};
            ASSERT_TRUE(send(tile, decoded[size_t(i)], a, &record)) << "frame " << frame << " tile " << i;
            ++records[int(record)];
            wraps += position == QVPNVSTileCache::kSlotCount - 1 && m_cache->position() == 0;
        }
    }
    // Every kind of record occurred, and the cache went round.
    EXPECT_GT(records[int(Record::DCT)], 1000);
    EXPECT_GT(records[int(Record::CacheHit)], 100);
    EXPECT_GT(records[int(Record::CatchUp)], 10);
    EXPECT_GE(wraps, 1);
}

} // namespace
