#include "ZuShared/media/NGeometryAlgorithms.h"

#include <cmath>
#include <utility>

namespace {

// 1e-5 as a single-precision value, as the plane tests compare it.
constexpr float kGeometryTolerance = 1e-5f;
constexpr double kSegmentTolerance = 1e-5;
constexpr double kCubicTolerance = 1e-6;

float geometryCross(const NVec4& origin, const NVec4& a, const NVec4& b)
{
    return (a.x - origin.x) * (b.y - origin.y) - (a.y - origin.y) * (b.x - origin.x);
}

double geometryCubeRoot(double x)
{
    return x >= 0 ? std::pow(x, 1.0 / 3.0) : -std::pow(-x, 1.0 / 3.0);
}

// Whether A (earlier) and B must be exchanged when sorting by angle
// around the pivot.
bool hullShouldSwap(const NVec4& pivot, const NVec4& first, const NVec4& second)
{
    float ax = first.x - pivot.x, ay = first.y - pivot.y;
    float bx = second.x - pivot.x, by = second.y - pivot.y;
    if (std::fabs(ay) < kGeometryTolerance && ax > kGeometryTolerance)
        return false;
    if (std::fabs(by) < kGeometryTolerance && bx > kGeometryTolerance)
        return true;
    if (ay > kGeometryTolerance && by < -kGeometryTolerance)
        return false;
    if (ay < -kGeometryTolerance && by > kGeometryTolerance)
        return true;
    return ax * by - bx * ay < -kGeometryTolerance;
}

// For points on one line: the indices of the two ends (one when all
// coincide); false when the points span an area.
bool hullOfCollinear(const NGrowableArray<NVec4>& points, NGrowableArray<int64_t>& hull)
{
    uint64_t n = points.count;
    // The two points farthest apart along x, or along y for a vertical line.
    uint64_t low = 0, high = 0;
    for (uint64_t i = 1; i < n; ++i) {
        const NVec4& p = points.items[i];
        if (p.x < points.items[low].x || (p.x == points.items[low].x && p.y < points.items[low].y))
            low = i;
        if (p.x > points.items[high].x || (p.x == points.items[high].x && p.y > points.items[high].y))
            high = i;
    }
    const NVec4& a = points.items[low];
    const NVec4& b = points.items[high];
    for (uint64_t i = 0; i < n; ++i) {
        if (std::fabs(geometryCross(a, b, points.items[i])) > kGeometryTolerance)
            return false;
    }
    if (low == high || (a.x == b.x && a.y == b.y)) {
        hull.resize(1);
        hull.items[0] = int64_t(low);
        return true;
    }
    // Lowest first, as the hull's pivot.
    bool lowFirst = a.y < b.y || (a.y == b.y && low < high);
    hull.resize(2);
    hull.items[0] = int64_t(lowFirst ? low : high);
    hull.items[1] = int64_t(lowFirst ? high : low);
    return true;
}

} // namespace

bool NPointInTriangle(const NVec4& point, const NVec4& a, const NVec4& b, const NVec4& c)
{
    NVec4 e0 = b.minus(a);
    NVec4 e1 = c.minus(a);
    NVec4 w = point.minus(a);
    float d00 = e0.dot(e0), d01 = e0.dot(e1), d02 = e0.dot(w), d11 = e1.dot(e1), d12 = e1.dot(w);
    float denominator = d00 * d11 - d01 * d01;
    // Without area the barycentric coordinates do not exist; relative to
    // the edge lengths so that rounding of collinear corners counts too.
    if (!(std::fabs(denominator) > 1e-6f * d00 * d11) || !std::isfinite(denominator))
        return false;
    float k = 1.0f / denominator;
    float u = (d11 * d02 - d01 * d12) * k;
    float v = (d00 * d12 - d01 * d02) * k;
    return u >= 0 && v >= 0 && u + v < 1;
}

bool NRayCrossesSegment(const NVec4& origin, const NVec4& direction, const NVec4& a, const NVec4& b)
{
    NVec4 v = a.minus(origin);
    NVec4 e = b.minus(a);
    if (e.squaredLength() < kGeometryTolerance) {
        float tx = v.x / direction.x;
        float ty = v.y / direction.y;
        return std::fabs(tx - ty) < kGeometryTolerance && tx >= 0;
    }
    float s, t;
    if (std::fabs(direction.x) > kGeometryTolerance) {
        float m = direction.y / direction.x;
        float denominator = m * e.x - e.y;
        if (std::fabs(denominator) < kGeometryTolerance)
            return false;
        s = (v.y - m * v.x) / denominator;
        t = (e.x * s + v.x) / direction.x;
    } else {
        float m = direction.x / direction.y;
        float denominator = m * e.y - e.x;
        if (std::fabs(denominator) < kGeometryTolerance)
            return false;
        s = (v.x - m * v.y) / denominator;
        t = (e.y * s + v.y) / direction.y;
    }
    return s >= 0 && s <= 1 && t >= 0;
}

namespace {

template<typename VertexAt>
bool polygonCrossings(const NVec4& point, uint64_t n, VertexAt vertex)
{
    if (n < 3)
        return false;
    NVec4 direction = NVec4::make(1, 0, 0, 1);
    bool inside = false;
    for (uint64_t i = 0; i < n; ++i) {
        const NVec4& from = vertex(i);
        const NVec4& to = vertex(i == 0 ? n - 1 : i - 1);
        if (NRayCrossesSegment(point, direction, from, to))
            inside = !inside;
    }
    return inside;
}

} // namespace

bool NPointInPolygon(const NVec4& point, const NGrowableArray<NVec4>& points)
{
    return polygonCrossings(point, points.count, [&points](uint64_t i) -> const NVec4& { return points.items[i]; });
}

// Indices outside the point list make the polygon invalid: no point is in it.
bool NPointInIndexedPolygon(const NVec4& point, const NGrowableArray<NVec4>& points,
    const NGrowableArray<int64_t>& indices)
{
    for (uint64_t i = 0; i < indices.count; ++i) {
        if (indices.items[i] < 0 || uint64_t(indices.items[i]) >= points.count)
            return false;
    }
    return polygonCrossings(point, indices.count,
        [&points, &indices](uint64_t i) -> const NVec4& { return points.items[indices.items[i]]; });
}

float NPointSideOfLine(const NVec4& point, const NVec4& a, const NVec4& b)
{
    return (b.x - a.x) * (point.y - a.y) - (b.y - a.y) * (point.x - a.x);
}

// Angular sort around the lowest point, then a stack scan that also tests
// the closing turn into the last point in angular order (without it a
// point inside the hull near that last point would be kept).
void NConvexHull(const NGrowableArray<NVec4>& points, NGrowableArray<int64_t>& hull)
{
    uint64_t n = points.count;
    if (n <= 3) {
        hull.resize(n);
        for (uint64_t i = 0; i < n; ++i)
            hull.items[i] = int64_t(i);
        return;
    }
    if (hullOfCollinear(points, hull))
        return;
    hull.resize(n + 1);
    int64_t* entry = hull.items;
    for (uint64_t i = 1; i <= n; ++i)
        entry[i] = int64_t(i - 1);
    uint64_t pivot = 0;
    for (uint64_t i = 1; i < n; ++i) {
        if (points.items[i].y < points.items[pivot].y)
            pivot = i;
    }
    std::swap(entry[1], entry[pivot + 1]);
    const NVec4& origin = points.items[entry[1]];
    // Bubble sort whose pass ends where the previous one last swapped.
    uint64_t end = n;
    while (end > 2) {
        uint64_t lastSwap = 2;
        for (uint64_t i = 2; i < end; ++i) {
            if (hullShouldSwap(origin, points.items[entry[i]], points.items[entry[i + 1]])) {
                std::swap(entry[i], entry[i + 1]);
                lastSwap = i;
            }
        }
        end = lastSwap;
    }
    entry[0] = entry[n];
    auto turn = [&](uint64_t a, uint64_t b, uint64_t c) {
        return geometryCross(points.items[entry[a]], points.items[entry[b]], points.items[entry[c]]);
    };
    uint64_t m = 1;
    for (uint64_t i = 2; i <= n; ++i) {
        while (m >= 2 && turn(m - 1, m, i) <= 0)
            --m;
        ++m;
        std::swap(entry[m], entry[i]);
    }
    // Entry m is now the last point in angular order again, which entry 0
    // already holds.
    hull.resize(m);
}

bool NSegmentIntersection(NPoint p1, NPoint p2, NPoint p3, NPoint p4, NPoint* at)
{
    double dx = p2.x - p1.x, dy = p2.y - p1.y;
    double ex = p4.x - p3.x, ey = p4.y - p3.y;
    double D = dx * ey - dy * ex;
    if (std::fabs(D) < kSegmentTolerance)
        return false;
    double A = dx * (p1.y - p3.y) - dy * (p1.x - p3.x);
    double B = ex * (p1.y - p3.y) - ey * (p1.x - p3.x);
    bool meet = D > 0 ? (A >= 0 && A <= D && B >= 0 && B <= D) : (D < A && A < 0 && D < B && B < 0);
    if (meet && at)
        *at = NPoint { p1.x + B / D * dx, p1.y + B / D * dy };
    return meet;
}

int32_t NSolveCubic(double roots[3], double a, double b, double c, double d)
{
    if (std::fabs(a) > kCubicTolerance) {
        double B = b / a;
        double p = c / a - B * B / 3;
        double q = d / a + (2 * B * B - 9 * c / a) * B / 27;
        double delta = q * q + 4 * p * p * p / 27;
        double s = -B / 3;
        if (delta > kCubicTolerance) {
            double root = std::sqrt(delta);
            roots[0] = s + geometryCubeRoot((root - q) / 2) + geometryCubeRoot((-q - root) / 2);
            return 1;
        }
        if (delta < -kCubicTolerance) {
            double m = 2 * std::sqrt(-p / 3);
            double theta = std::acos(-q / 2 * std::sqrt(-27 / (p * p * p)));
            roots[0] = s + m * std::cos(theta / 3);
            roots[1] = s + m * std::cos(theta / 3 + 2.0943951023931953);
            roots[2] = s + m * std::cos(theta / 3 + 4.1887902047863905);
            return 3;
        }
        double o = geometryCubeRoot(-q / 2);
        roots[0] = s + 2 * o;
        roots[1] = s - o;
        return 2;
    }
    if (std::fabs(b) <= kCubicTolerance) {
        if (std::fabs(c) <= kCubicTolerance)
            return 0;
        roots[0] = -d / c;
        return 1;
    }
    double delta = c * c - 4 * b * d;
    if (delta <= -kCubicTolerance)
        return 0;
    if (delta > kCubicTolerance) {
        double root = std::sqrt(delta);
        roots[0] = (-c - root) / (2 * b);
        roots[1] = (-c + root) / (2 * b);
        return 2;
    }
    roots[0] = -c / (2 * b);
    return 1;
}

void NGaussianKernel(int32_t radius, bool normalise, NGrowableArray<float>& out)
{
    int64_t side = 2 * int64_t(radius) + 1;
    if (side <= 0 || side > 46341)
        return;
    out.resize(uint64_t(side * side));
    if (radius == 0) {
        out.items[0] = 1;
        return;
    }
    double sigma = double(radius) / 2;
    float sum = 0;
    for (int64_t i = 0; i < side; ++i) {
        double ti = double(i - radius) / sigma;
        double gi = std::exp(-0.5 * (ti * ti));
        for (int64_t j = 0; j < side; ++j) {
            double tj = double(j - radius) / sigma;
            double gj = std::exp(-0.5 * (tj * tj));
            float entry = float(gj * gi);
            out.items[i * side + j] = entry;
            sum += entry;
        }
    }
    if (!normalise)
        return;
    for (int64_t k = 0; k < side * side; ++k)
        out.items[k] /= sum;
}
