#include "protocol/QVPVideoServerCursorCache.h"

#include <gtest/gtest.h>

#include "tests/protocol/CursorTestSupport.h"
#include "tests/support/NLogCapture.h"

using cursortest::image;

// A cache of two slots and the images A, B, A, C: A and B fill the slots in
// order, A comes back as slot 0, and C takes slot 1, the older one.
TEST(QVPVideoServerCursorCache, LeastRecentlyUsedSlotGivesWay)
{
    NSmartPtr<QVPVideoServerCursorCache> cache = NMakeObject<QVPVideoServerCursorCache>(2);
    NSmartPtr<NBitmapGeneric> a = image(1);
    NSmartPtr<NBitmapGeneric> b = image(50);
    NSmartPtr<NBitmapGeneric> c = image(100);
    struct Step {
        const char* name;
        NBitmapGeneric* image;
        int64_t found;
        int64_t inserted;
    };
    const int64_t kNone = QVPVideoServerCursorCache::kNotFound;
    const Step steps[] = {
        { "A", a.get(), kNone, 0 },
        { "B", b.get(), kNone, 1 },
        { "A again", a.get(), 0, -1 },
        { "C", c.get(), kNone, 1 },
        { "B is gone", b.get(), kNone, 0 },
        { "C stays", c.get(), 1, -1 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(cache->find(step.image, 1, 1), step.found);
        if (step.found == kNone)
            EXPECT_EQ(cache->insert(step.image, 1, 1), step.inserted);
    }
}

// An equal image with another hot spot is another entry; an equal copy of
// the pixels is found.
TEST(QVPVideoServerCursorCache, MatchesPixelsAndHotSpot)
{
    NSmartPtr<QVPVideoServerCursorCache> cache = NMakeObject<QVPVideoServerCursorCache>(4);
    EXPECT_EQ(cache->insert(image(7).get(), 2, 3), 0);
    EXPECT_EQ(cache->find(image(7).get(), 2, 3), 0);
    EXPECT_EQ(cache->find(image(7).get(), 3, 2), QVPVideoServerCursorCache::kNotFound);
    EXPECT_EQ(cache->insert(image(7).get(), 3, 2), 1);
    EXPECT_EQ(cache->find(image(7).get(), 3, 2), 1);
    EXPECT_EQ(cache->find(image(8).get(), 2, 3), QVPVideoServerCursorCache::kNotFound);
}

TEST(QVPVideoServerCursorCache, ImagesEqual)
{
    struct Case {
        const char* name;
        NSmartPtr<NBitmapGeneric> a;
        NSmartPtr<NBitmapGeneric> b;
        bool equal;
    };
    const Case cases[] = {
        { "same pixels", image(5), image(5), true },
        { "one byte differs", image(5), image(6), false },
        { "equal pixels, another format", image(5, 4, 3, 0, kNBitmapFormatBGRA32),
            image(5, 4, 3, 0, kNBitmapFormatRGBA32), false },
        { "rows that differ only past the width", image(5, 4, 3, 24, kNBitmapFormatBGRA32, 0xaa),
            image(5, 4, 3, 32, kNBitmapFormatBGRA32, 0x55), true },
        { "another width", image(5, 4, 3), image(5, 3, 4), false },
        { "another height", image(5, 4, 3), image(5, 4, 2), false },
        { "one missing", image(5), nullptr, false },
        { "both missing", nullptr, nullptr, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVPVideoServerCursorCache::imagesEqual(c.a.get(), c.b.get()), c.equal);
    }
}

// A cache without slots never touches storage it does not have.
TEST(QVPVideoServerCursorCache, CacheWithoutSlots)
{
    NLogCapture log;
    NSmartPtr<QVPVideoServerCursorCache> cache = NMakeObject<QVPVideoServerCursorCache>(0);
    EXPECT_EQ(cache->find(image(1).get(), 0, 0), QVPVideoServerCursorCache::kNotFound);
    EXPECT_EQ(cache->insert(image(1).get(), 0, 0), -1);
    EXPECT_TRUE(log.contains("Epic fail - cannot find cached cursor index, cachecount 0!"));
}
