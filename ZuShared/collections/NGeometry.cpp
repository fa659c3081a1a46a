#include "ZuShared/collections/NGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

// Integer rectangles come from the wire and from the platform; sums are
// taken modulo 2^64 so that absurd values give absurd answers, never
// undefined behaviour.
int64_t geometryAdd(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) + uint64_t(b));
}

int64_t geometrySubtract(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) - uint64_t(b));
}

int64_t geometryTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775808.0)
        return INT64_MAX;
    if (value < -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

int64_t geometryMapAxis(int64_t coordinate, int64_t sourceOrigin, int64_t sourceExtent, int64_t destinationOrigin,
    int64_t destinationExtent)
{
    // Exact in 128 bits except at the very ends of the 64-bit range, where the
    // product wraps instead of overflowing.
    __int128 d = __int128((unsigned __int128)(__int128(coordinate) - sourceOrigin) * (unsigned __int128)(__int128(destinationExtent)));
    __int128 half = sourceExtent / 2;
    __int128 rounded = (d < 0 ? d - half : d + half) / sourceExtent;
    return int64_t(uint64_t(rounded + destinationOrigin));
}

} // namespace

NIntRect NIntRectWithCorners(int64_t x1, int64_t y1, int64_t x2, int64_t y2)
{
    return NIntRect { x1, y1, geometrySubtract(x2, x1), geometrySubtract(y2, y1) };
}

NIntRect NIntRectUnion(NIntRect a, NIntRect b)
{
    int64_t x = std::min(a.x, b.x);
    int64_t y = std::min(a.y, b.y);
    int64_t right = std::max(geometryAdd(a.x, a.width), geometryAdd(b.x, b.width));
    int64_t bottom = std::max(geometryAdd(a.y, a.height), geometryAdd(b.y, b.height));
    return NIntRect { x, y, geometrySubtract(right, x), geometrySubtract(bottom, y) };
}

NRect NRectUnion(NRect a, NRect b)
{
    double x = std::min(a.x, b.x);
    double y = std::min(a.y, b.y);
    double right = std::max(a.x + a.width, b.x + b.width);
    double bottom = std::max(a.y + a.height, b.y + b.height);
    return NRect { x, y, right - x, bottom - y };
}

NIntRect NIntRectIntersection(NIntRect a, NIntRect b)
{
    int64_t left = std::max(a.x, b.x);
    int64_t right = std::min(geometryAdd(a.x, a.width), geometryAdd(b.x, b.width));
    if (left < right) {
        int64_t top = std::max(a.y, b.y);
        int64_t bottom = std::min(geometryAdd(a.y, a.height), geometryAdd(b.y, b.height));
        if (top < bottom)
            return NIntRect { left, top, geometrySubtract(right, left), geometrySubtract(bottom, top) };
    }
    return NIntRect { 0, 0, 0, 0 };
}

bool NIntRectIntersects(NIntRect a, NIntRect b)
{
    return a.x < geometryAdd(b.x, b.width) && b.x < geometryAdd(a.x, a.width) && a.y < geometryAdd(b.y, b.height)
        && b.y < geometryAdd(a.y, a.height);
}

bool NRectIntersectsRect(NRect a, NRect b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool NIntRectContainsPoint(int64_t x, int64_t y, NIntRect rect)
{
    return rect.x <= x && x < geometryAdd(rect.x, rect.width) && rect.y <= y && y < geometryAdd(rect.y, rect.height);
}

bool NRectContainsPoint(NRect rect, NPoint point)
{
    return rect.x <= point.x && point.x < rect.x + rect.width && rect.y <= point.y
        && point.y < rect.y + rect.height;
}

bool NRectEqualToRect(NRect a, NRect b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

NIntPoint NIntPointMapBetweenRects(int64_t x, int64_t y, NIntRect destination, NIntRect source)
{
    if (source.width == 0 || source.height == 0)
        return NIntPoint { destination.x, destination.y };
    return NIntPoint {
        geometryMapAxis(x, source.x, source.width, destination.x, destination.width),
        geometryMapAxis(y, source.y, source.height, destination.y, destination.height),
    };
}

NIntPoint NIntPointFromPoint(NPoint point)
{
    return NIntPoint { geometryTruncate(point.x), geometryTruncate(point.y) };
}

NIntSize NIntSizeFromSize(NSize size)
{
    return NIntSize { geometryTruncate(size.width), geometryTruncate(size.height) };
}

NIntRect NIntRectFromRect(NRect rect)
{
    return NIntRect { geometryTruncate(rect.x), geometryTruncate(rect.y), geometryTruncate(rect.width),
        geometryTruncate(rect.height) };
}

NPoint NPointFromIntPoint(NIntPoint point)
{
    return NPoint { double(point.x), double(point.y) };
}

NSize NSizeFromIntSize(NIntSize size)
{
    return NSize { double(size.width), double(size.height) };
}

NRect NRectFromIntRect(NIntRect rect)
{
    return NRect { double(rect.x), double(rect.y), double(rect.width), double(rect.height) };
}
