#pragma once

#include <cstddef>
#include <vector>

#include "ZuShared/collections/NGeometry.h"

namespace vmac {

// True when `inner` lies wholly inside `outer`.
bool dirtyRectContains(const NIntRect& outer, const NIntRect& inner);

// Adds a changed rectangle to a list: an empty one or one inside a listed
// rectangle adds nothing, listed rectangles inside it go, and a list that
// grows past `most` becomes its bounding box. Keeps the order otherwise, and
// allocates nothing once the list has room for `most` + 1.
void addDirtyRect(std::vector<NIntRect>& rects, NIntRect rect, size_t most);

} // namespace vmac
