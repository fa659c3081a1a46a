#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/mac/MMouseEventsMonitor.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/system/NMainRunLoop.h"

// Records what a cursor monitor's listeners hear.
class MouseEventsRecorder : public NObject {
    N_CLASS(MouseEventsRecorder, NObject)
public:
    struct Image {
        NSmartPtr<NBitmapGeneric> bitmap;
        NIntPoint hotSpot;
        double scale;
    };

    void position(double x, double y) { positions.push_back({ x, y }); }
    void cursor(NBitmapGeneric* image, int64_t hotSpotX, int64_t hotSpotY, double scale)
    {
        images.push_back({ NSmartPtr<NBitmapGeneric>(image), { hotSpotX, hotSpotY }, scale });
    }
    void visibility(bool shown) { shownChanges.push_back(shown); }

    void listenTo(MMouseEventsMonitor* monitor)
    {
        monitor->positionListeners.add(this, &MouseEventsRecorder::position);
        monitor->cursorListeners.add(this, &MouseEventsRecorder::cursor);
        monitor->visibilityListeners.add(this, &MouseEventsRecorder::visibility);
    }

    bool waitForPositions(size_t count)
    {
        return NMainRunLoop::shared()->runUntil([&] { return positions.size() >= count; }, 5.0);
    }

    std::vector<NPoint> positions;
    std::vector<Image> images;
    std::vector<bool> shownChanges;
};
