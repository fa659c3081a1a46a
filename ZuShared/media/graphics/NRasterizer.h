#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"

class NRasterPath;

// Anti-aliased filling of polygons into 32-bit pixels with premultiplied
// alpha in memory order B, G, R, A. Coordinates are in pixels with y growing
// downwards; pixel (i, j) covers the square [i, i + 1] x [j, j + 1]. The
// coverage of a pixel is the exact area the figure covers in it, where
// overlapping parts count once and oppositely turning parts cancel (the
// non-zero rule, with areas summed inside a pixel). No state; any thread.
class NRasterizer {
public:
    // The pixels drawn into.
    struct Target {
        uint8_t* pixels = nullptr;
        int64_t width = 0;
        int64_t height = 0;
        int64_t bytesPerRow = 0;
    };

    // A linear gradient between two points (device pixels): stops of
    // straight R, G, B, A (0-1) at ascending locations 0-1. Pixels whose
    // projection falls before the start or past the end are not painted.
    struct Gradient {
        NPoint start {};
        NPoint end {};
        std::vector<float> colors; // four per stop
        std::vector<float> locations;

        // Premultiplied colour at the point; false outside the gradient.
        bool colorAt(double x, double y, float out[4]) const;
    };

    // Coverage of the path's pixels inside `clip` (which is first cut to the
    // target): `region` receives the pixels examined and `coverage` one value
    // 0-1 per pixel of it, row by row. An empty region when nothing is
    // covered.
    static void coverage(const NRasterPath& path, NIntRect clip, NIntRect* region, std::vector<float>* coverage);

    // Source-over of a premultiplied colour (components 0-1) through the
    // path's coverage.
    static void fill(const Target& target, const NRasterPath& path, NIntRect clip, const float color[4]);
    // The same with the colour taken from the gradient at each pixel centre.
    static void fillGradient(const Target& target, const NRasterPath& path, NIntRect clip, const Gradient& gradient);

    // One pixel: source-over of a premultiplied colour scaled by coverage.
    static void blend(uint8_t* pixel, const float color[4], float coverage);
};
