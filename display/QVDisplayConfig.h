#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NMutableArray;
class QVDisplayInfo;
class QVDisplayMode;

// A snapshot of the display layout: every active display in the system's
// order, the union of their physical rectangles (pixels) and of their
// logical ones (points), and the main display's id. Replaced as a whole,
// never changed once published: any thread may keep and read one without
// locking.
class QVDisplayConfig : public NObject {
    N_CLASS(QVDisplayConfig, NObject)
public:
    ~QVDisplayConfig() override;

    virtual NIntRect physicalBounds();
    virtual NIntRect logicalBounds();
    // The display's physical rectangle; all zero for an unknown id.
    virtual NIntRect physicalRectOfDisplay(int32_t displayId) = 0;
    virtual int32_t mainDisplayId();
    virtual void copyDisplays(NSmartPtr<NArray>& out);
    virtual void copyDisplay(int32_t displayId, NSmartPtr<QVDisplayInfo>& out);
    virtual void copyMode(int32_t displayId, int32_t modeId, NSmartPtr<QVDisplayMode>& out);
    // A point of the physical layout in the logical one: 0, or -1 when no
    // display holds it.
    virtual NResult physicalToLogicalPoint(int64_t x, int64_t y, NIntPoint* out);
    // Halves a distance on a 2x display; -1 for an unknown display.
    virtual NResult pixelsToPoints(int32_t displayId, double* dx, double* dy);
    // A point relative to a display, in global points; -1 for an unknown
    // display.
    virtual NResult displayPointToGlobal(int32_t displayId, double* x, double* y);

    bool isEqual(NObject* other) override;
    void description(NSmartPtr<NString>& out) override;

protected:
    QVDisplayConfig();

    NSmartPtr<NMutableArray> m_displays;
    NIntRect m_physicalBounds {};
    NIntRect m_logicalBounds {};
    int32_t m_mainDisplayId = 0;
};
