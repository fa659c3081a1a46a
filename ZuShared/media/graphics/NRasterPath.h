#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"

// An affine map (x, y) -> (a x + c y + tx, b x + d y + ty).
struct NAffine {
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double tx = 0;
    double ty = 0;

    NPoint apply(NPoint p) const { return NPoint { a * p.x + c * p.y + tx, b * p.x + d * p.y + ty }; }
    // The map that applies `first`, then this one.
    NAffine after(const NAffine& first) const;
};

// A figure of straight segments: curves and arcs are flattened as they are
// added, finely enough for drawing at scale 1 (a few hundredths of a unit).
// Each subpath is an open or closed polyline. Used by one thread at a time.
class NRasterPath {
public:
    struct Subpath {
        std::vector<NPoint> points;
        bool closed = false;
    };

    bool isEmpty() const { return m_subpaths.empty(); }
    const std::vector<Subpath>& subpaths() const { return m_subpaths; }
    void clear() { m_subpaths.clear(); }

    void moveTo(double x, double y);
    // Starts a subpath at the point when there is no current point.
    void lineTo(double x, double y);
    void quadTo(double cx, double cy, double x, double y);
    void cubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
    // An arc of the circle around (cx, cy) from one angle to the other, the
    // angle decreasing when `clockwise` (in a y-up space) and increasing
    // otherwise; a sweep of 2 pi or more is one full turn. A line joins the
    // current point to the arc's start, or the arc starts a subpath.
    void addArc(double cx, double cy, double radius, double start, double end, bool clockwise);
    // Closes the current subpath; the next segment starts a new one at the
    // closed subpath's first point.
    void closeSubpath();
    // A closed rectangle and a closed ellipse inscribed in a rectangle.
    void addRect(NRect rect);
    void addEllipse(NRect rect);
    // Every subpath of the other path.
    void append(const NRasterPath& other);

    // The smallest rectangle holding every point; all zero when empty.
    NRect bounds() const;
    // Every point mapped.
    NRasterPath transformed(const NAffine& map) const;
    // The outline of the stroke (butt caps, mitred joins with limit 10,
    // beveled beyond it) as closed polygons to be filled with the non-zero
    // rule. The dash pattern (lengths alternating on and off, phase 0)
    // applies when it has a positive total.
    NRasterPath strokeOutline(double width, const std::vector<double>& dashes) const;

private:
    Subpath& current();
    bool hasCurrentPoint() const { return !m_subpaths.empty() && !m_subpaths.back().closed; }
    NPoint currentPoint() const;

    std::vector<Subpath> m_subpaths;
};
