#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NBitmapGeneric;

// The local pointer's position (global points) of a move a person made.
using NMouseEventsPositionListeners = NSelectorList<void(double x, double y)>;
// A new cursor image with its hot spot (pixels from the top-left corner) and
// scale; the image is retained for the call.
using NMouseEventsCursorListeners = NSelectorList<void(NBitmapGeneric* image, int64_t hotSpotX, int64_t hotSpotY,
    double scale)>;
// Whether the cursor is shown.
using NMouseEventsVisibilityListeners = NSelectorList<void(bool shown)>;

// Watches the local pointer for a remote session: where it is, what the
// cursor looks like and whether it is shown; while started it also keeps
// the display awake. Made anew by the class factory for every request
// ("MMouseEventsMonitor").
//
// The owner fills the lists before start() and leaves them alone while the
// monitor runs; listeners must not add or remove entries of the list that
// is calling them.
class MMouseEventsMonitor : public MObject {
    N_INTERFACE(MMouseEventsMonitor, MObject)
public:
    // Always 0.
    virtual NResult start() = 0;
    virtual void stop() = 0;
    // *shown is set to whether the cursor is shown; then 0 with a new image
    // of the cursor as it stands, or -1 when it cannot be read.
    virtual NResult copyCursor(NSmartPtr<NBitmapGeneric>& image, NIntPoint* hotSpot, double* scale, bool* shown) = 0;

    NMouseEventsPositionListeners positionListeners;
    NMouseEventsCursorListeners cursorListeners;
    NMouseEventsVisibilityListeners visibilityListeners;
};
