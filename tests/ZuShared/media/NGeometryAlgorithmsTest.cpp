#include "ZuShared/media/NGeometryAlgorithms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

NVec4 pt(float x, float y)
{
    return NVec4::make(x, y, 0, 1);
}

struct PointList {
    NGrowableArray<NVec4> points = NGrowableArray<NVec4>::make(NGrowableArray<NVec4>::kGrowable);
    explicit PointList(std::initializer_list<NVec4> list)
    {
        for (const NVec4& p : list)
            points.append(p);
    }
    ~PointList() { points.resize(0); std::free(points.items); }
};

struct IndexList {
    NGrowableArray<int64_t> indices = NGrowableArray<int64_t>::make(NGrowableArray<int64_t>::kGrowable);
    ~IndexList() { std::free(indices.items); }
    std::vector<int64_t> values() const { return std::vector<int64_t>(indices.items, indices.items + indices.count); }
};

TEST(NGeometryAlgorithms, PointInTriangle)
{
    NVec4 a = pt(0, 0), b = pt(4, 0), c = pt(0, 4);
    struct Case {
        NVec4 point;
        bool inside;
    };
    const Case cases[] = {
        { pt(1, 1), true },
        { pt(2, 0), true },   // on edge a-b
        { pt(0, 2), true },   // on edge a-c
        { pt(2, 2), false },  // on edge b-c
        { pt(4, 0), false },  // the vertex b
        { pt(0, 0), true },   // the vertex a
        { pt(-0.1f, 1), false },
        { pt(3, 3), false },
    };
    for (const Case& k : cases)
        EXPECT_EQ(NPointInTriangle(k.point, a, b, c), k.inside) << k.point.x << "," << k.point.y;
    // Triangles without area contain nothing, not even their own corners.
    EXPECT_FALSE(NPointInTriangle(pt(1, 1), pt(0, 0), pt(1, 1), pt(2, 2)));
    EXPECT_FALSE(NPointInTriangle(pt(0, 0), pt(0, 0), pt(0, 0), pt(0, 0)));
    EXPECT_FALSE(NPointInTriangle(pt(0.1f, 0.3f), pt(0, 0), pt(0.1f, 0.3f), pt(0.2f, 0.6f)));
}

TEST(NGeometryAlgorithms, PointInPolygon)
{
    PointList square({ pt(0, 0), pt(4, 0), pt(4, 4), pt(0, 4) });
    EXPECT_TRUE(NPointInPolygon(pt(2, 2), square.points));
    EXPECT_FALSE(NPointInPolygon(pt(5, 2), square.points));
    EXPECT_FALSE(NPointInPolygon(pt(-1, 2), square.points));
    PointList concave({ pt(0, 0), pt(6, 0), pt(6, 6), pt(3, 2), pt(0, 6) });
    EXPECT_TRUE(NPointInPolygon(pt(1, 1), concave.points));
    EXPECT_FALSE(NPointInPolygon(pt(3, 4), concave.points));
    PointList two({ pt(0, 0), pt(4, 4) });
    EXPECT_FALSE(NPointInPolygon(pt(2, 2), two.points));

    IndexList order;
    for (int64_t i : { 3, 2, 1, 0 })
        order.indices.append(i);
    EXPECT_TRUE(NPointInIndexedPolygon(pt(2, 2), square.points, order.indices));
    order.indices.items[0] = 9; // names no point
    EXPECT_FALSE(NPointInIndexedPolygon(pt(2, 2), square.points, order.indices));
    order.indices.resize(2);
    EXPECT_FALSE(NPointInIndexedPolygon(pt(2, 2), square.points, order.indices));
}

TEST(NGeometryAlgorithms, RaysSegmentsAndSides)
{
    NVec4 right = NVec4::make(1, 0, 0, 1);
    EXPECT_TRUE(NRayCrossesSegment(pt(0, 0), right, pt(2, -1), pt(2, 1)));
    EXPECT_TRUE(NRayCrossesSegment(pt(0, 0), right, pt(2, 0), pt(2, 1)));   // an end counts
    EXPECT_FALSE(NRayCrossesSegment(pt(0, 0), right, pt(-2, -1), pt(-2, 1))); // behind
    EXPECT_FALSE(NRayCrossesSegment(pt(0, 0), right, pt(1, 1), pt(3, 1)));    // parallel
    EXPECT_TRUE(NRayCrossesSegment(pt(0, 0), NVec4::make(0, 1, 0, 1), pt(-1, 3), pt(1, 3)));
    EXPECT_TRUE(NRayCrossesSegment(pt(0, 0), NVec4::make(1, 1, 0, 1), pt(2, 2), pt(2, 2))); // a point on the ray

    EXPECT_GT(NPointSideOfLine(pt(0, 1), pt(0, 0), pt(1, 0)), 0);
    EXPECT_LT(NPointSideOfLine(pt(0, -1), pt(0, 0), pt(1, 0)), 0);
    EXPECT_EQ(NPointSideOfLine(pt(5, 0), pt(0, 0), pt(1, 0)), 0);

    NPoint at { 0, 0 };
    EXPECT_TRUE(NSegmentIntersection({ 0, 0 }, { 2, 2 }, { 0, 2 }, { 2, 0 }, &at));
    EXPECT_DOUBLE_EQ(at.x, 1);
    EXPECT_DOUBLE_EQ(at.y, 1);
    at = { 0, 0 };
    EXPECT_TRUE(NSegmentIntersection({ 0, 0 }, { 2, 2 }, { 2, 0 }, { 0, 2 }, &at));
    EXPECT_DOUBLE_EQ(at.x, 1);
    EXPECT_FALSE(NSegmentIntersection({ 0, 0 }, { 2, 2 }, { 1, 0 }, { 3, 2 }, &at));
    EXPECT_FALSE(NSegmentIntersection({ 0, 0 }, { 1, 1 }, { 3, 0 }, { 2, 1 }, nullptr));
    EXPECT_TRUE(NSegmentIntersection({ 0, 0 }, { 2, 2 }, { 0, 2 }, { 2, 0 }, nullptr));
}

TEST(NGeometryAlgorithms, ConvexHull)
{
    struct Case {
        const char* name;
        std::vector<NVec4> points;
        std::vector<int64_t> hull;
    };
    const Case cases[] = {
        { "empty", {}, {} },
        { "three points as they are", { pt(0, 0), pt(1, 0), pt(0, 1) }, { 0, 1, 2 } },
        { "square with its centre", { pt(0, 0), pt(4, 0), pt(4, 4), pt(0, 4), pt(2, 2) }, { 3, 0, 1, 2 } },
        // A point inside near the last corner in angular order: the closing
        // turn drops it.
        { "inner point before the last corner", { pt(0, 0), pt(2, 0), pt(2, 2), pt(0, 2), pt(1, 1.5f) },
            { 3, 0, 1, 2 } },
        { "pivot not first", { pt(3, 5), pt(1, 0), pt(6, 2), pt(0, 4), pt(3, 2) }, { 3, 1, 2, 0 } },
        { "collinear: the two ends", { pt(2, 2), pt(0, 0), pt(3, 3), pt(1, 1) }, { 1, 2 } },
        { "horizontal collinear", { pt(2, 0), pt(0, 0), pt(5, 0), pt(1, 0) }, { 1, 2 } },
        { "all the same point", { pt(1, 1), pt(1, 1), pt(1, 1), pt(1, 1) }, { 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointList points({});
        for (const NVec4& p : c.points)
            points.points.append(p);
        IndexList hull;
        NConvexHull(points.points, hull.indices);
        // Counter-clockwise, starting with the last point in angular order
        // around the lowest point, then the lowest point.
        EXPECT_EQ(hull.values(), c.hull);
    }
}

// Random point clouds: every point lies inside or on the hull, and the hull
// turns left at every corner.
TEST(NGeometryAlgorithms, ConvexHullOfRandomClouds)
{
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return float((state >> 8) % 1000) / 10.0f;
    };
    for (int round = 0; round < 30; ++round) {
        PointList cloud({});
        for (int i = 0; i < 12 + round; ++i)
            cloud.points.append(pt(next(), next()));
        IndexList hull;
        NConvexHull(cloud.points, hull.indices);
        uint64_t n = hull.indices.count;
        ASSERT_GE(n, 3u);
        for (uint64_t i = 0; i < n; ++i) {
            const NVec4& a = cloud.points.items[hull.indices.items[i]];
            const NVec4& b = cloud.points.items[hull.indices.items[(i + 1) % n]];
            const NVec4& c = cloud.points.items[hull.indices.items[(i + 2) % n]];
            EXPECT_GT(NPointSideOfLine(c, a, b), 0) << "round " << round << " corner " << i;
            for (uint64_t p = 0; p < cloud.points.count; ++p)
                EXPECT_GE(NPointSideOfLine(cloud.points.items[p], a, b), -1e-3f) << "round " << round;
        }
    }
}

TEST(NGeometryAlgorithms, CubicRoots)
{
    struct Case {
        double a, b, c, d;
        std::vector<double> roots;
    };
    const Case cases[] = {
        { 1, -6, 11, -6, { 3, 1, 2 } },
        { 1, 0, -3, 2, { -2, 1 } },
        { 1, 0, 0, -1, { 1 } },
        { 0, 1, 0, -1, { -1, 1 } },
        { 0, 1, -2, 1, { 1 } },
        { 0, 1, 0, 1, {} },
        { 0, 0, 2, -3, { 1.5 } },
        { 0, 0, 0, 5, {} },
        { 0, 0, 0, 0, {} },
        { 2, -12, 22, -12, { 3, 1, 2 } },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.a << " " << k.b << " " << k.c << " " << k.d);
        double roots[3] = { NAN, NAN, NAN };
        int32_t n = NSolveCubic(roots, k.a, k.b, k.c, k.d);
        ASSERT_EQ(n, int32_t(k.roots.size()));
        for (int32_t i = 0; i < n; ++i)
            EXPECT_NEAR(roots[i], k.roots[size_t(i)], 1e-6);
    }
}

TEST(NGeometryAlgorithms, GaussianKernel)
{
    NGrowableArray<float> kernel = NGrowableArray<float>::make(NGrowableArray<float>::kGrowable);
    NGaussianKernel(1, true, kernel);
    ASSERT_EQ(kernel.count, 9u);
    float sum = 0;
    for (uint64_t i = 0; i < 9; ++i)
        sum += kernel.items[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    for (uint64_t i = 0; i < 9; ++i) {
        if (i != 4)
            EXPECT_LT(kernel.items[i], kernel.items[4]);
    }
    EXPECT_FLOAT_EQ(kernel.items[0], kernel.items[8]);
    // sigma = r / 2: a corner of radius 1 is exp(-2) x exp(-2) before
    // normalising.
    NGaussianKernel(1, false, kernel);
    EXPECT_FLOAT_EQ(kernel.items[0], float(std::exp(-2.0) * std::exp(-2.0)));
    EXPECT_FLOAT_EQ(kernel.items[4], 1.0f);
    NGaussianKernel(3, true, kernel);
    EXPECT_EQ(kernel.count, 49u);
    // Radius 0: the single entry 1, normalised or not; a negative radius
    // writes nothing.
    for (bool normalise : { false, true }) {
        NGaussianKernel(0, normalise, kernel);
        ASSERT_EQ(kernel.count, 1u);
        EXPECT_EQ(kernel.items[0], 1.0f);
    }
    NGaussianKernel(-3, true, kernel);
    EXPECT_EQ(kernel.count, 1u);
    std::free(kernel.items);
}

} // namespace
