#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/media/NVector.h"
#include "ZuShared/object/NGrowableArray.h"

// Plane geometry and small numeric helpers over NVec4 points (x and y; the
// triangle and degeneracy tests also use z). Plain functions, no state.

// Barycentric test: the edges a-b and a-c count as inside, b-c as outside.
// A triangle without area contains no point.
bool NPointInTriangle(const NVec4& point, const NVec4& a, const NVec4& b, const NVec4& c);
// Crossing count of the ray from the point along +x; false for fewer than
// three vertices.
bool NPointInPolygon(const NVec4& point, const NGrowableArray<NVec4>& points);
bool NPointInIndexedPolygon(const NVec4& point, const NGrowableArray<NVec4>& points,
    const NGrowableArray<int64_t>& indices);
// Whether origin + t x direction (t >= 0) meets the segment a-b, ends
// included.
bool NRayCrossesSegment(const NVec4& origin, const NVec4& direction, const NVec4& a, const NVec4& b);
// Positive when the point lies left of the directed line a -> b.
float NPointSideOfLine(const NVec4& point, const NVec4& a, const NVec4& b);
// Replaces `hull` with the indices of the counter-clockwise convex hull: the
// last point in angular order around the lowest point, the lowest point,
// then the others. Three points or fewer are listed as they are; points on
// one line give their two extreme points.
void NConvexHull(const NGrowableArray<NVec4>& points, NGrowableArray<int64_t>& hull);
// Whether segment p1-p2 meets p3-p4; the meeting point into `at` when given.
bool NSegmentIntersection(NPoint p1, NPoint p2, NPoint p3, NPoint p4, NPoint* at);
// The real roots of a x^3 + b x^2 + c x + d = 0 (falling back to the
// quadratic and first-degree equations); answers how many were written.
int32_t NSolveCubic(double roots[3], double a, double b, double c, double d);
// A (2r + 1)^2 Gaussian kernel with sigma = r / 2, row-major; normalised to
// sum 1 on request. Radius 0 gives the single entry 1; a negative radius
// writes nothing.
void NGaussianKernel(int32_t radius, bool normalise, NGrowableArray<float>& out);
