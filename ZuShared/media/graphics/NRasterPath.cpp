#include "ZuShared/media/graphics/NRasterPath.h"

#include <algorithm>
#include <cmath>

#define kModule "NRasterPath"

namespace {

// How far a flattened curve may stray from the true one.
constexpr double kFlatness = 0.02;
constexpr double kMiterLimit = 10;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMostDashRepeats = 100000;

double pathLength(NPoint a, NPoint b)
{
    return std::hypot(b.x - a.x, b.y - a.y);
}

double polygonArea(const std::vector<NPoint>& points)
{
    double sum = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const NPoint& p = points[i];
        const NPoint& q = points[(i + 1) % points.size()];
        sum += p.x * q.y - q.x * p.y;
    }
    return sum / 2;
}

// Every stroke polygon turns the same way, so that overlapping pieces add up
// under the non-zero rule instead of cancelling.
void addOrientedPolygon(NRasterPath& out, std::vector<NPoint> points)
{
    if (polygonArea(points) > 0)
        std::reverse(points.begin(), points.end());
    out.moveTo(points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i)
        out.lineTo(points[i].x, points[i].y);
    out.closeSubpath();
}

// The outline of one open or closed polyline without dashes.
void strokePolyline(const std::vector<NPoint>& input, bool closed, double halfWidth, NRasterPath& out)
{
    std::vector<NPoint> points;
    for (const NPoint& p : input) {
        if (points.empty() || pathLength(points.back(), p) > 1e-9)
            points.push_back(p);
    }
    if (points.size() > 2 && pathLength(points.front(), points.back()) <= 1e-9) {
        // An open figure that ends where it starts with nearly the same
        // direction (a whole flattened circle) is joined there, as the
        // smooth curve would be, instead of leaving a wedge between its two
        // butt ends.
        const NPoint& a = points[points.size() - 2];
        const NPoint& b = points[1];
        const NPoint& p = points.front();
        double cosine = ((p.x - a.x) * (b.x - p.x) + (p.y - a.y) * (b.y - p.y)) / (pathLength(a, p) * pathLength(p, b));
        if (closed || cosine > 0.98)
            closed = true;
        if (closed)
            points.pop_back();
    }
    size_t count = points.size();
    if (count < 2)
        return;
    size_t segments = closed ? count : count - 1;
    auto direction = [&](size_t i) {
        const NPoint& a = points[i % count];
        const NPoint& b = points[(i + 1) % count];
        double length = pathLength(a, b);
        return NPoint { (b.x - a.x) / length, (b.y - a.y) / length };
    };
    for (size_t i = 0; i < segments; ++i) {
        const NPoint& a = points[i % count];
        const NPoint& b = points[(i + 1) % count];
        NPoint d = direction(i);
        NPoint n { -d.y * halfWidth, d.x * halfWidth };
        addOrientedPolygon(out,
            { { a.x + n.x, a.y + n.y }, { b.x + n.x, b.y + n.y }, { b.x - n.x, b.y - n.y }, { a.x - n.x, a.y - n.y } });
    }
    // Joins at the inner vertices, and at every vertex of a closed figure.
    size_t first = closed ? 0 : 1;
    for (size_t v = first; v < count - (closed ? 0 : 1); ++v) {
        NPoint d1 = direction((v + count - 1) % count);
        NPoint d2 = direction(v);
        double cross = d1.x * d2.y - d1.y * d2.x;
        double dot = d1.x * d2.x + d1.y * d2.y;
        if (std::fabs(cross) < 1e-12 && dot > 0)
            continue;
        const NPoint& p = points[v];
        double side = cross > 0 ? -halfWidth : halfWidth;
        NPoint n1 { -d1.y, d1.x };
        NPoint n2 { -d2.y, d2.x };
        NPoint outer1 { p.x + n1.x * side, p.y + n1.y * side };
        NPoint outer2 { p.x + n2.x * side, p.y + n2.y * side };
        double halfTurnCos = std::sqrt(std::max(0.0, (1 + dot) / 2));
        if (halfTurnCos * kMiterLimit < 1 || halfTurnCos < 1e-9) {
            addOrientedPolygon(out, { p, outer1, outer2 });
            continue;
        }
        NPoint bisector { n1.x + n2.x, n1.y + n2.y };
        double length = std::hypot(bisector.x, bisector.y);
        double reach = side / halfTurnCos / length;
        NPoint tip { p.x + bisector.x * reach, p.y + bisector.y * reach };
        addOrientedPolygon(out, { p, outer1, tip, outer2 });
    }
}

// Cuts a polyline into its dashes (phase 0), each an open polyline.
void dashPolyline(const std::vector<NPoint>& points, const std::vector<double>& dashes,
    std::vector<std::vector<NPoint>>& out)
{
    size_t index = 0;
    double left = dashes[0];
    bool on = true;
    std::vector<NPoint> piece;
    if (!points.empty())
        piece.push_back(points[0]);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        NPoint a = points[i];
        NPoint b = points[i + 1];
        double length = pathLength(a, b);
        double done = 0;
        while (length - done > left) {
            done += left;
            double t = done / length;
            NPoint cut { a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t };
            if (on) {
                piece.push_back(cut);
                out.push_back(piece);
            }
            piece.assign(1, cut);
            on = !on;
            index = (index + 1) % dashes.size();
            left = dashes[index];
        }
        left -= length - done;
        piece.push_back(b);
    }
    if (on && piece.size() > 1)
        out.push_back(piece);
}

} // namespace

NAffine NAffine::after(const NAffine& first) const
{
    NAffine r;
    r.a = a * first.a + c * first.b;
    r.b = b * first.a + d * first.b;
    r.c = a * first.c + c * first.d;
    r.d = b * first.c + d * first.d;
    r.tx = a * first.tx + c * first.ty + tx;
    r.ty = b * first.tx + d * first.ty + ty;
    return r;
}

NRasterPath::Subpath& NRasterPath::current()
{
    return m_subpaths.back();
}

NPoint NRasterPath::currentPoint() const
{
    return m_subpaths.back().points.back();
}

void NRasterPath::moveTo(double x, double y)
{
    if (!m_subpaths.empty() && !m_subpaths.back().closed && m_subpaths.back().points.size() == 1)
        m_subpaths.back().points[0] = NPoint { x, y };
    else
        m_subpaths.push_back(Subpath { { NPoint { x, y } }, false });
}

void NRasterPath::lineTo(double x, double y)
{
    if (m_subpaths.empty()) {
        moveTo(x, y);
        return;
    }
    if (m_subpaths.back().closed) {
        NPoint start = m_subpaths.back().points.front();
        m_subpaths.push_back(Subpath { { start }, false });
    }
    current().points.push_back(NPoint { x, y });
}

void NRasterPath::quadTo(double cx, double cy, double x, double y)
{
    if (!hasCurrentPoint()) {
        moveTo(x, y);
        return;
    }
    NPoint p0 = currentPoint();
    double extent = pathLength(p0, { cx, cy }) + pathLength({ cx, cy }, { x, y });
    int steps = std::clamp(int(std::ceil(std::sqrt(extent / kFlatness) / 2)), 1, 100);
    for (int i = 1; i <= steps; ++i) {
        double t = double(i) / steps;
        double s = 1 - t;
        lineTo(s * s * p0.x + 2 * s * t * cx + t * t * x, s * s * p0.y + 2 * s * t * cy + t * t * y);
    }
}

void NRasterPath::cubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y)
{
    if (!hasCurrentPoint()) {
        moveTo(x, y);
        return;
    }
    NPoint p0 = currentPoint();
    double extent = pathLength(p0, { c1x, c1y }) + pathLength({ c1x, c1y }, { c2x, c2y })
        + pathLength({ c2x, c2y }, { x, y });
    int steps = std::clamp(int(std::ceil(std::sqrt(extent / kFlatness) / 2)), 1, 100);
    for (int i = 1; i <= steps; ++i) {
        double t = double(i) / steps;
        double s = 1 - t;
        double k0 = s * s * s, k1 = 3 * s * s * t, k2 = 3 * s * t * t, k3 = t * t * t;
        lineTo(k0 * p0.x + k1 * c1x + k2 * c2x + k3 * x, k0 * p0.y + k1 * c1y + k2 * c2y + k3 * y);
    }
}

void NRasterPath::addArc(double cx, double cy, double radius, double start, double end, bool clockwise)
{
    double sweep;
    if (clockwise) {
        double turn = start - end;
        sweep = turn >= kTwoPi ? -kTwoPi : -(turn - kTwoPi * std::floor(turn / kTwoPi));
    } else {
        double turn = end - start;
        sweep = turn >= kTwoPi ? kTwoPi : turn - kTwoPi * std::floor(turn / kTwoPi);
    }
    radius = std::fabs(radius);
    double startX = cx + radius * std::cos(start);
    double startY = cy + radius * std::sin(start);
    if (hasCurrentPoint())
        lineTo(startX, startY);
    else
        moveTo(startX, startY);
    int steps = 1;
    if (radius > kFlatness) {
        double step = 2 * std::acos(1 - kFlatness / radius);
        steps = std::clamp(int(std::ceil(std::fabs(sweep) / step)), 1, 4096);
    }
    for (int i = 1; i <= steps; ++i) {
        double angle = start + sweep * i / steps;
        lineTo(cx + radius * std::cos(angle), cy + radius * std::sin(angle));
    }
}

void NRasterPath::closeSubpath()
{
    if (hasCurrentPoint())
        current().closed = true;
}

void NRasterPath::addRect(NRect rect)
{
    moveTo(rect.x, rect.y);
    lineTo(rect.x + rect.width, rect.y);
    lineTo(rect.x + rect.width, rect.y + rect.height);
    lineTo(rect.x, rect.y + rect.height);
    closeSubpath();
}

void NRasterPath::addEllipse(NRect rect)
{
    double rx = rect.width / 2;
    double ry = rect.height / 2;
    double cx = rect.x + rx;
    double cy = rect.y + ry;
    double radius = std::max(std::fabs(rx), std::fabs(ry));
    int steps = 4;
    if (radius > kFlatness)
        steps = std::clamp(int(std::ceil(kTwoPi / (2 * std::acos(1 - kFlatness / radius)))), 4, 4096);
    moveTo(cx + rx, cy);
    for (int i = 1; i < steps; ++i) {
        double angle = kTwoPi * i / steps;
        lineTo(cx + rx * std::cos(angle), cy + ry * std::sin(angle));
    }
    closeSubpath();
}

void NRasterPath::append(const NRasterPath& other)
{
    m_subpaths.insert(m_subpaths.end(), other.m_subpaths.begin(), other.m_subpaths.end());
}

NRect NRasterPath::bounds() const
{
    bool any = false;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (const Subpath& subpath : m_subpaths) {
        for (const NPoint& p : subpath.points) {
            if (!any) {
                minX = maxX = p.x;
                minY = maxY = p.y;
                any = true;
                continue;
            }
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    return NRect { minX, minY, maxX - minX, maxY - minY };
}

NRasterPath NRasterPath::transformed(const NAffine& map) const
{
    NRasterPath out = *this;
    for (Subpath& subpath : out.m_subpaths) {
        for (NPoint& p : subpath.points)
            p = map.apply(p);
    }
    return out;
}

NRasterPath NRasterPath::strokeOutline(double width, const std::vector<double>& dashes) const
{
    NRasterPath out;
    double halfWidth = std::fabs(width) / 2;
    if (halfWidth <= 0)
        return out;
    double total = 0;
    bool dashValid = !dashes.empty();
    for (double length : dashes) {
        if (!(length >= 0) || !std::isfinite(length))
            dashValid = false;
        total += length;
    }
    // A pattern too fine to see would only cost time: it strokes solid.
    dashValid = dashValid && total >= 1e-3;
    for (const Subpath& subpath : m_subpaths) {
        if (!dashValid) {
            strokePolyline(subpath.points, subpath.closed, halfWidth, out);
            continue;
        }
        std::vector<NPoint> points = subpath.points;
        if (subpath.closed && !points.empty())
            points.push_back(points.front());
        double length = 0;
        for (size_t i = 0; i + 1 < points.size(); ++i)
            length += pathLength(points[i], points[i + 1]);
        // Too many dashes to be seen apart: the line is stroked solid.
        if (!(length / total <= kMostDashRepeats)) {
            strokePolyline(subpath.points, subpath.closed, halfWidth, out);
            continue;
        }
        std::vector<std::vector<NPoint>> pieces;
        dashPolyline(points, dashes, pieces);
        for (const std::vector<NPoint>& piece : pieces)
            strokePolyline(piece, false, halfWidth, out);
    }
    return out;
}
