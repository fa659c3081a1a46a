#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

class NArray;
class QVDisplayMode;

// One active display in a display snapshot: its id, its place in pixels
// (physical) and in points (logical), its modes and the current mode's id.
// Equality is identity. Immutable once its snapshot is published (only the
// snapshot's loader moves the physical rectangle); any thread may read it.
class QVDisplayInfo : public NObject {
    N_CLASS(QVDisplayInfo, NObject)
public:
    QVDisplayInfo(int32_t displayId, int32_t currentModeId, NArray* modes, NIntRect physicalRect,
        NIntRect logicalRect);
    ~QVDisplayInfo() override;

    int32_t displayId() const { return m_displayId; }
    int32_t currentModeId() const { return m_currentModeId; }
    NIntRect physicalRect() const { return m_physicalRect; }
    NIntRect logicalRect() const { return m_logicalRect; }
    // For the snapshot's loader, while it lays the displays out.
    void setPhysicalRect(NIntRect rect) { m_physicalRect = rect; }

    void copyModes(NSmartPtr<NArray>& out);
    // The mode whose id is the current mode id, or null.
    void copyCurrentMode(NSmartPtr<QVDisplayMode>& out);
    void copyModeById(int32_t modeId, NSmartPtr<QVDisplayMode>& out);

    // Conversions by the current mode's scale: they act only when it is
    // exactly 2.0 (halving, integer division for rectangles, or doubling).
    void pixelsToPoints(NPoint& point);
    void pixelRectToPoints(NIntRect& rect);
    void pointRectToPixels(NIntRect& rect);

    void description(NSmartPtr<NString>& out) override;

private:
    bool isDoubleScale();

    int32_t m_displayId;
    NIntRect m_physicalRect;
    NIntRect m_logicalRect;
    NSmartPtr<NArray> m_modes;
    int32_t m_currentModeId;
};
