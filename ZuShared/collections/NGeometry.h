#pragma once

#include <cstdint>

// Geometry records. A rectangle spans x .. x + width and y .. y + height: the
// left and top edges belong to it, the right and bottom edges do not. The
// double records have the memory layout of the platform's point, size and
// rectangle. Each record answers the type-encoding tag under which NValue
// boxes it.

struct NPoint {
    double x;
    double y;
    static const char* typeEncoding() { return "{NPoint=ff}"; }
};

struct NSize {
    double width;
    double height;
    static const char* typeEncoding() { return "{NSize=ff}"; }
};

struct NRect {
    double x;
    double y;
    double width;
    double height;
    static const char* typeEncoding() { return "{NRect=ffff}"; }
};

struct NIntPoint {
    int64_t x;
    int64_t y;
    static const char* typeEncoding() { return "{NIntPoint=LL}"; }
};

struct NIntSize {
    int64_t width;
    int64_t height;
    static const char* typeEncoding() { return "{NIntSize=LL}"; }
};

struct NIntRect {
    int64_t x;
    int64_t y;
    int64_t width;
    int64_t height;
    static const char* typeEncoding() { return "{NIntRect=LLLL}"; }
};

// {x1, y1, x2 - x1, y2 - y1}.
NIntRect NIntRectWithCorners(int64_t x1, int64_t y1, int64_t x2, int64_t y2);
// The smallest rectangle holding both; an empty rectangle counts like any
// other (so the all-zero rectangle pulls the union out to the origin).
NIntRect NIntRectUnion(NIntRect a, NIntRect b);
NRect NRectUnion(NRect a, NRect b);
// The common part, or the all-zero rectangle when there is none.
NIntRect NIntRectIntersection(NIntRect a, NIntRect b);
// Overlap with a positive area; touching edges do not count.
bool NIntRectIntersects(NIntRect a, NIntRect b);
bool NRectIntersectsRect(NRect a, NRect b);
bool NIntRectContainsPoint(int64_t x, int64_t y, NIntRect rect);
bool NRectContainsPoint(NRect rect, NPoint point);
bool NRectEqualToRect(NRect a, NRect b);
// Scales a point of the source rectangle into the destination rectangle,
// rounding half away from zero; a source without width or height maps every
// point to the destination's origin.
NIntPoint NIntPointMapBetweenRects(int64_t x, int64_t y, NIntRect destination, NIntRect source);

// Between the double and the integer records. To integers each double is
// truncated toward zero (NaN gives 0, values beyond the 64-bit range are
// clamped); callers that want covering pixels floor the origin and ceil the
// far corner first. To doubles each integer becomes the closest double.
NIntPoint NIntPointFromPoint(NPoint point);
NIntSize NIntSizeFromSize(NSize size);
NIntRect NIntRectFromRect(NRect rect);
NPoint NPointFromIntPoint(NIntPoint point);
NSize NSizeFromIntSize(NIntSize size);
NRect NRectFromIntRect(NIntRect rect);
