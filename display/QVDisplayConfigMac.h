#pragma once

#include <cstdint>
#include <vector>

#include "display/QVDisplayConfig.h"

class NMutableArray;

namespace vmac {
class WindowServer;
}

// A display snapshot read from the window server: each active display with
// its usable modes (filtered), its place in points, and its place in pixels
// with every 2x display enlarged and its neighbours moved aside.
//
// Made and loaded on one thread, then published read-only.
class QVDisplayConfigMac : public QVDisplayConfig {
    N_CLASS(QVDisplayConfigMac, QVDisplayConfig)
public:
    QVDisplayConfigMac();
    ~QVDisplayConfigMac() override;

    // Fills the snapshot from the window server: 0, or -1 when there is no
    // window server at all.
    NResult load();

    NIntRect physicalRectOfDisplay(int32_t displayId) override;

    // The mode filter: keeps the current mode, drops interlaced modes and
    // modes with a twin (same pixel and point sizes and bits per pixel) of a
    // strictly higher refresh rate; keeps the list's order.
    static void filterModes(NArray* modes, int32_t currentModeId, NSmartPtr<NMutableArray>& out);

private:
    void loadDisplay(vmac::WindowServer* server, uint32_t displayId);
    void layoutPhysical();
    void shiftOverlapping(size_t index, int64_t dx, int64_t dy, std::vector<bool>& onPath);
};
