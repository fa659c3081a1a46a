#include "ZuShared/media/graphics/NRasterizer.h"

#include <algorithm>
#include <cmath>

#include "ZuShared/media/graphics/NRasterPath.h"

#define kModule "NRasterizer"

namespace {

// Signed-area accumulation over a region: every edge adds, in each row it
// crosses, the area it leaves to its right, split between the cells it
// touches; a running sum along the row then gives each pixel's winding
// area.
class CoverageAccumulator {
public:
    static constexpr double kFar = 1e7;

    CoverageAccumulator(int64_t width, int64_t height)
        : m_width(width)
        , m_height(height)
        , m_stride(width + 2)
        , m_cells(size_t(m_stride * height), 0.0f)
    {
    }

    // An edge in region coordinates, cut at the left and right borders: the
    // parts outside are moved onto the border, where they change the
    // winding of the pixels to their right exactly as before.
    void addEdge(NPoint a, NPoint b)
    {
        if (a.y == b.y || !std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
            return;
        // Absurdly distant points are pulled in, which keeps every number
        // below finite and changes nothing a picture could show.
        a = NPoint { std::clamp(a.x, -kFar, kFar), std::clamp(a.y, -kFar, kFar) };
        b = NPoint { std::clamp(b.x, -kFar, kFar), std::clamp(b.y, -kFar, kFar) };
        if (a.y == b.y)
            return;
        double w = double(m_width);
        // Where the edge crosses the borders, in order along it.
        double crossings[2];
        int count = 0;
        for (double cut : { 0.0, w }) {
            if ((a.x - cut) * (b.x - cut) < 0)
                crossings[count++] = (cut - a.x) / (b.x - a.x);
        }
        if (count == 2 && crossings[0] > crossings[1])
            std::swap(crossings[0], crossings[1]);
        NPoint from = a;
        for (int i = 0; i <= count; ++i) {
            NPoint to = i < count ? NPoint { a.x + (b.x - a.x) * crossings[i], a.y + (b.y - a.y) * crossings[i] } : b;
            addClampedEdge(NPoint { std::clamp(from.x, 0.0, w), from.y }, NPoint { std::clamp(to.x, 0.0, w), to.y });
            from = to;
        }
    }

    float cellSum(int64_t x, int64_t y) const { return m_cells[size_t(y * m_stride + x)]; }
    int64_t stride() const { return m_stride; }

private:
    void addClampedEdge(NPoint p0, NPoint p1)
    {
        if (p0.y == p1.y)
            return;
        double direction = 1;
        if (p0.y > p1.y) {
            std::swap(p0, p1);
            direction = -1;
        }
        double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
        double x = p0.x;
        double startY = std::clamp(p0.y, 0.0, double(m_height));
        if (p0.y < 0)
            x = std::clamp(x - p0.y * dxdy, 0.0, double(m_width));
        int64_t firstRow = int64_t(std::floor(startY));
        int64_t endRow = int64_t(std::ceil(std::clamp(p1.y, 0.0, double(m_height))));
        for (int64_t row = firstRow; row < endRow; ++row) {
            float* line = m_cells.data() + row * m_stride;
            double dy = std::min(double(row + 1), p1.y) - std::max(double(row), startY);
            // Rounding may carry a steep edge a hair past the borders.
            double xNext = std::clamp(x + dxdy * dy, 0.0, double(m_width));
            double d = dy * direction;
            double x0 = std::min(x, xNext);
            double x1 = std::max(x, xNext);
            double x0Floor = std::floor(x0);
            int64_t x0i = int64_t(x0Floor);
            double x1Ceil = std::ceil(x1);
            int64_t x1i = int64_t(x1Ceil);
            if (x1i <= x0i + 1) {
                double middle = 0.5 * (x + xNext) - x0Floor;
                line[x0i] += float(d - d * middle);
                line[x0i + 1] += float(d * middle);
            } else {
                double s = 1 / (x1 - x0);
                double x0f = x0 - x0Floor;
                double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
                double x1f = x1 - x1Ceil + 1;
                double am = 0.5 * s * x1f * x1f;
                line[x0i] += float(d * a0);
                if (x1i == x0i + 2) {
                    line[x0i + 1] += float(d * (1 - a0 - am));
                } else {
                    double a1 = s * (1.5 - x0f);
                    line[x0i + 1] += float(d * (a1 - a0));
                    for (int64_t xi = x0i + 2; xi < x1i - 1; ++xi)
                        line[xi] += float(d * s);
                    double a2 = a1 + double(x1i - x0i - 3) * s;
                    line[x1i - 1] += float(d * (1 - a2 - am));
                }
                line[x1i] += float(d * am);
            }
            x = xNext;
            startY = double(row + 1);
        }
    }

    int64_t m_width;
    int64_t m_height;
    int64_t m_stride;
    std::vector<float> m_cells;
};

inline uint8_t blendChannel(uint8_t destination, float source, float keep)
{
    float value = source * 255.0f + float(destination) * keep;
    return uint8_t(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

} // namespace

bool NRasterizer::Gradient::colorAt(double x, double y, float out[4]) const
{
    size_t stops = locations.size();
    if (stops == 0 || colors.size() < stops * 4)
        return false;
    double dx = end.x - start.x;
    double dy = end.y - start.y;
    double lengthSquared = dx * dx + dy * dy;
    double t = lengthSquared > 0 ? ((x - start.x) * dx + (y - start.y) * dy) / lengthSquared : 0;
    if (t < 0 || t > 1)
        return false;
    const float* color = colors.data();
    float straight[4];
    size_t next = 0;
    while (next < stops && double(locations[next]) < t)
        ++next;
    if (next == 0 || next == stops) {
        const float* stop = color + 4 * (next == 0 ? 0 : stops - 1);
        std::copy(stop, stop + 4, straight);
    } else {
        double from = locations[next - 1];
        double to = locations[next];
        float f = to > from ? float((t - from) / (to - from)) : 1.0f;
        for (int i = 0; i < 4; ++i)
            straight[i] = color[4 * (next - 1) + i] * (1 - f) + color[4 * next + i] * f;
    }
    float alpha = std::clamp(straight[3], 0.0f, 1.0f);
    for (int i = 0; i < 3; ++i)
        out[i] = std::clamp(straight[i], 0.0f, 1.0f) * alpha;
    out[3] = alpha;
    return true;
}

void NRasterizer::coverage(const NRasterPath& path, NIntRect clip, NIntRect* region, std::vector<float>* coverage)
{
    *region = NIntRect { 0, 0, 0, 0 };
    coverage->clear();
    NRect bounds = path.bounds();
    if (path.isEmpty() || !std::isfinite(bounds.x) || !std::isfinite(bounds.y) || !std::isfinite(bounds.width)
        || !std::isfinite(bounds.height))
        return;
    // Pixels the figure can touch, within the clip.
    double left = std::max(std::floor(bounds.x), double(clip.x));
    double top = std::max(std::floor(bounds.y), double(clip.y));
    double right = std::min(std::ceil(bounds.x + bounds.width), double(clip.x + clip.width));
    double bottom = std::min(std::ceil(bounds.y + bounds.height), double(clip.y + clip.height));
    if (right <= left || bottom <= top)
        return;
    NIntRect area { int64_t(left), int64_t(top), int64_t(right - left), int64_t(bottom - top) };
    CoverageAccumulator accumulator(area.width, area.height);
    for (const NRasterPath::Subpath& subpath : path.subpaths()) {
        const std::vector<NPoint>& points = subpath.points;
        // Filling closes every subpath.
        for (size_t i = 0; i < points.size(); ++i) {
            NPoint a = points[i];
            NPoint b = points[(i + 1) % points.size()];
            accumulator.addEdge(NPoint { a.x - left, a.y - top }, NPoint { b.x - left, b.y - top });
        }
    }
    coverage->resize(size_t(area.width * area.height));
    bool any = false;
    for (int64_t y = 0; y < area.height; ++y) {
        float sum = 0;
        float* row = coverage->data() + y * area.width;
        for (int64_t x = 0; x < area.width; ++x) {
            sum += accumulator.cellSum(x, y);
            float value = std::min(1.0f, std::fabs(sum));
            // Rounding residue of the running sum is no coverage.
            row[x] = value < 1.0f / 1024 ? 0 : value;
            any = any || row[x] > 0;
        }
    }
    if (!any) {
        coverage->clear();
        return;
    }
    *region = area;
}

namespace {

NIntRect rasterClip(const NRasterizer::Target& target, NIntRect clip)
{
    return NIntRectIntersection(clip, NIntRect { 0, 0, target.width, target.height });
}

} // namespace

void NRasterizer::fill(const Target& target, const NRasterPath& path, NIntRect clip, const float color[4])
{
    if (!target.pixels)
        return;
    NIntRect region;
    std::vector<float> cover;
    coverage(path, rasterClip(target, clip), &region, &cover);
    for (int64_t y = 0; y < region.height; ++y) {
        uint8_t* row = target.pixels + (region.y + y) * target.bytesPerRow + region.x * 4;
        const float* values = cover.data() + y * region.width;
        for (int64_t x = 0; x < region.width; ++x) {
            if (values[x] > 0)
                blend(row + x * 4, color, values[x]);
        }
    }
}

void NRasterizer::fillGradient(const Target& target, const NRasterPath& path, NIntRect clip, const Gradient& gradient)
{
    if (!target.pixels)
        return;
    NIntRect region;
    std::vector<float> cover;
    coverage(path, rasterClip(target, clip), &region, &cover);
    for (int64_t y = 0; y < region.height; ++y) {
        uint8_t* row = target.pixels + (region.y + y) * target.bytesPerRow + region.x * 4;
        const float* values = cover.data() + y * region.width;
        for (int64_t x = 0; x < region.width; ++x) {
            float color[4];
            if (values[x] > 0
                && gradient.colorAt(double(region.x + x) + 0.5, double(region.y + y) + 0.5, color))
                blend(row + x * 4, color, values[x]);
        }
    }
}

void NRasterizer::blend(uint8_t* pixel, const float color[4], float coverage)
{
    float alpha = color[3] * coverage;
    float keep = 1 - alpha;
    // Memory order B, G, R, A; the colour is R, G, B, A.
    pixel[0] = blendChannel(pixel[0], color[2] * coverage, keep);
    pixel[1] = blendChannel(pixel[1], color[1] * coverage, keep);
    pixel[2] = blendChannel(pixel[2], color[0] * coverage, keep);
    pixel[3] = blendChannel(pixel[3], alpha, keep);
}
