#include "platform/display/DirtyRects.h"

#include <algorithm>

#define kModule "vmac.DirtyRects"

namespace vmac {

bool dirtyRectContains(const NIntRect& outer, const NIntRect& inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width
        && inner.y + inner.height <= outer.y + outer.height;
}

void addDirtyRect(std::vector<NIntRect>& rects, NIntRect rect, size_t most)
{
    if (rect.width <= 0 || rect.height <= 0)
        return;
    for (const NIntRect& known : rects) {
        if (dirtyRectContains(known, rect))
            return;
    }
    rects.erase(std::remove_if(rects.begin(), rects.end(),
                    [&](const NIntRect& known) { return dirtyRectContains(rect, known); }),
        rects.end());
    rects.push_back(rect);
    if (rects.size() <= most)
        return;
    NIntRect bounds = rects[0];
    for (const NIntRect& known : rects)
        bounds = NIntRectUnion(bounds, known);
    rects.assign(1, bounds);
}

} // namespace vmac
