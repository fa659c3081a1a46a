#include "ZuShared/collections/NGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

bool sameIntRect(NIntRect a, NIntRect b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

::testing::AssertionResult intRectIs(NIntRect actual, NIntRect expected)
{
    if (sameIntRect(actual, expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got {" << actual.x << ", " << actual.y << ", " << actual.width << ", "
                                         << actual.height << "} want {" << expected.x << ", " << expected.y << ", "
                                         << expected.width << ", " << expected.height << "}";
}

TEST(NGeometry, IntersectionAndOverlap)
{
    struct Case {
        NIntRect a;
        NIntRect b;
        NIntRect intersection;
    };
    const Case cases[] = {
        { { 0, 0, 10, 10 }, { 5, 5, 10, 10 }, { 5, 5, 5, 5 } },
        { { 0, 0, 10, 10 }, { 2, 3, 4, 5 }, { 2, 3, 4, 5 } },
        // Touching edges, horizontally and vertically: nothing in common.
        { { 0, 0, 10, 10 }, { 10, 0, 5, 5 }, { 0, 0, 0, 0 } },
        { { 0, 0, 10, 10 }, { 0, 10, 5, 5 }, { 0, 0, 0, 0 } },
        { { 0, 0, 10, 10 }, { 20, 20, 5, 5 }, { 0, 0, 0, 0 } },
        // Overlap in x only.
        { { 0, 0, 10, 10 }, { 5, 20, 10, 10 }, { 0, 0, 0, 0 } },
        { { -5, -5, 10, 10 }, { 0, 0, 10, 10 }, { 0, 0, 5, 5 } },
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(intRectIs(NIntRectIntersection(c.a, c.b), c.intersection));
        EXPECT_TRUE(intRectIs(NIntRectIntersection(c.b, c.a), c.intersection));
        bool overlaps = c.intersection.width != 0;
        EXPECT_EQ(NIntRectIntersects(c.a, c.b), overlaps);
        EXPECT_EQ(NIntRectIntersects(c.b, c.a), overlaps);
        NRect da { double(c.a.x), double(c.a.y), double(c.a.width), double(c.a.height) };
        NRect db { double(c.b.x), double(c.b.y), double(c.b.width), double(c.b.height) };
        EXPECT_EQ(NRectIntersectsRect(da, db), overlaps);
    }
}

TEST(NGeometry, Union)
{
    EXPECT_TRUE(intRectIs(NIntRectUnion({ 0, 0, 10, 10 }, { 5, 5, 10, 10 }), { 0, 0, 15, 15 }));
    // The all-zero rectangle pulls the union out to the origin.
    EXPECT_TRUE(intRectIs(NIntRectUnion({ 10, 20, 5, 5 }, { 0, 0, 0, 0 }), { 0, 0, 15, 25 }));
    EXPECT_TRUE(intRectIs(NIntRectUnion({ -3, 4, 1, 1 }, { 2, -6, 2, 2 }), { -3, -6, 7, 11 }));
    NRect u = NRectUnion({ 0.5, 0.5, 1, 1 }, { 2, 3, 0.5, 0.5 });
    EXPECT_TRUE(NRectEqualToRect(u, { 0.5, 0.5, 2, 3 }));
    EXPECT_FALSE(NRectEqualToRect(u, { 0.5, 0.5, 2, 3.0000001 }));
    EXPECT_TRUE(intRectIs(NIntRectWithCorners(1, 2, 11, 22), { 1, 2, 10, 20 }));
}

TEST(NGeometry, ContainsPointIncludesOnlyTheNearEdges)
{
    NIntRect r { 10, 20, 5, 5 };
    EXPECT_TRUE(NIntRectContainsPoint(10, 20, r));
    EXPECT_TRUE(NIntRectContainsPoint(14, 24, r));
    EXPECT_FALSE(NIntRectContainsPoint(15, 20, r));
    EXPECT_FALSE(NIntRectContainsPoint(10, 25, r));
    EXPECT_FALSE(NIntRectContainsPoint(9, 22, r));
    NRect d { 0, 0, 1, 1 };
    EXPECT_TRUE(NRectContainsPoint(d, { 0, 0 }));
    EXPECT_TRUE(NRectContainsPoint(d, { 0.999, 0.5 }));
    EXPECT_FALSE(NRectContainsPoint(d, { 1, 0.5 }));
}

TEST(NGeometry, MapBetweenRectsRoundsHalfAwayFromZero)
{
    NIntRect source { 0, 0, 10, 10 };
    NIntRect destination { 100, 100, 3, 3 };
    NIntPoint p = NIntPointMapBetweenRects(5, 5, destination, source);
    EXPECT_EQ(p.x, 102);
    EXPECT_EQ(p.y, 102);
    p = NIntPointMapBetweenRects(4, 6, destination, source);
    EXPECT_EQ(p.x, 101); // 1.2
    EXPECT_EQ(p.y, 102); // 1.8
    // Left of the source: -1.5 rounds to -2.
    p = NIntPointMapBetweenRects(-5, 0, destination, source);
    EXPECT_EQ(p.x, 98);
    EXPECT_EQ(p.y, 100);
    p = NIntPointMapBetweenRects(5, 5, destination, NIntRect { 0, 0, 0, 10 });
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 100);
    p = NIntPointMapBetweenRects(5, 5, destination, NIntRect { 0, 0, 10, 0 });
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 100);
    // Scaling up: the far corner maps to the far corner.
    p = NIntPointMapBetweenRects(1920, 1080, NIntRect { 0, 0, 3840, 2160 }, NIntRect { 0, 0, 1920, 1080 });
    EXPECT_EQ(p.x, 3840);
    EXPECT_EQ(p.y, 2160);
}

TEST(NGeometry, ConversionsTruncateTowardZero)
{
    EXPECT_TRUE(intRectIs(NIntRectFromRect({ -0.5, 1.9, 10.99, 3.01 }), { 0, 1, 10, 3 }));
    EXPECT_TRUE(intRectIs(NIntRectFromRect({ -1.5, -2.9, 1e30, -1e30 }), { -1, -2, INT64_MAX, INT64_MIN }));
    EXPECT_TRUE(intRectIs(NIntRectFromRect({ NAN, 0, 0, 0 }), { 0, 0, 0, 0 }));
    NIntPoint p = NIntPointFromPoint({ -2.7, 2.7 });
    EXPECT_EQ(p.x, -2);
    EXPECT_EQ(p.y, 2);
    NIntSize s = NIntSizeFromSize({ 640.9, 480.1 });
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);

    NRect back = NRectFromIntRect({ 1, -2, 3, 4 });
    EXPECT_TRUE(NRectEqualToRect(back, { 1, -2, 3, 4 }));
    EXPECT_EQ(NPointFromIntPoint({ 5, 6 }).y, 6.0);
    EXPECT_EQ(NSizeFromIntSize({ 7, 8 }).width, 7.0);
    // Beyond 2^53 the closest double.
    EXPECT_EQ(NPointFromIntPoint({ (1LL << 53) + 1, 0 }).x, 9007199254740992.0);
}

TEST(NGeometry, TypeEncodings)
{
    EXPECT_STREQ(NPoint::typeEncoding(), "{NPoint=ff}");
    EXPECT_STREQ(NSize::typeEncoding(), "{NSize=ff}");
    EXPECT_STREQ(NRect::typeEncoding(), "{NRect=ffff}");
    EXPECT_STREQ(NIntPoint::typeEncoding(), "{NIntPoint=LL}");
    EXPECT_STREQ(NIntSize::typeEncoding(), "{NIntSize=LL}");
    EXPECT_STREQ(NIntRect::typeEncoding(), "{NIntRect=LLLL}");
    EXPECT_EQ(sizeof(NRect), 32u);
    EXPECT_EQ(sizeof(NIntPoint), 16u);
}

} // namespace
