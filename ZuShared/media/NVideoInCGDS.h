#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/media/NVideoIn.h"

class NSampleInfoRects;
class NSampleWindowList;

namespace vmac {
class DispatchQueue;
class DisplayStream;
class DisplayStreamUpdate;
class Surface;
} // namespace vmac

// The screen source over a display stream: the fallback after the
// screen-stream source, and the only source before system 13. setParams
// builds the stream (so setOutputType comes first), setState(1) starts it.
// Frames arrive on the stream's serial queue "CGDS"; only the newest is
// kept, with the changed rectangles of the frames it replaced merged into
// one update, and the consumer pulls it with copyLatestSample.
//
// A stop is final: the source no longer notifies after it, a second stop
// is refused, and the source keeps itself alive until the stream reports
// that it stopped. One recursive mutex (the base's) guards every field.
class NVideoInCGDS : public NVideoIn, public MVideoInScreenCapture {
    N_CLASS(NVideoInCGDS, NVideoIn, MVideoInScreenCapture)
public:
    NVideoInCGDS();
    ~NVideoInCGDS() override;

    static void create(NSmartPtr<NVideoInCGDS>& out);

    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    NResult setOutputType(NMediaType* type) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    NResult setState(int32_t state) override;
    // "DS".
    void copyName(NSmartPtr<NString>& out) override;
    NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) override;

    NResult setParams(uint32_t displayID, uint64_t options, NIntRect srcRect, NIntRect dstRect) override;
    int64_t reservedQuery() override { return 0; }
    bool stateFlag() override { return false; }
    void setScreenSize(int64_t, int64_t) override { }

    // The changed rectangles of an update on a surface of the given size:
    // positions rounded down, sizes up, then clamped to the surface; a
    // rectangle that clamping leaves without width or height is dropped.
    static void changedRects(const std::vector<NRect>& dirtyRects, int64_t surfaceWidth, int64_t surfaceHeight,
        NSampleInfoRects* out);
    // The on-screen windows below layer 10, in the window server's order.
    static void copyWindowList(NSmartPtr<NSampleWindowList>& out);

    // For tests: the stream's queue (null before setParams).
    vmac::DispatchQueue* queueForTesting();

private:
    void frameHandler(int32_t status, uint64_t displayTime, vmac::Surface* surface,
        vmac::DisplayStreamUpdate* update);
    void tearDownLocked();
    void releaseWaitingSurfaceLocked();

    NSmartPtr<NMediaType> m_outputType;
    int32_t m_state = 0;
    NSmartPtr<vmac::DispatchQueue> m_queue;
    NSmartPtr<vmac::DisplayStream> m_stream;
    uint64_t m_displayTime = 0;
    int64_t m_arrivalTime = 0;
    // Retained, with its use count raised; null when no frame waits.
    NSmartPtr<vmac::Surface> m_surface;
    NSmartPtr<vmac::DisplayStreamUpdate> m_update;
    bool m_stopping = false;
    // Set by a successful stop until the stream reports Stopped.
    NSmartPtr<NVideoInCGDS> m_keepAlive;
    bool m_rects = false;
    bool m_windowList = false;
    bool m_latency = false;
};
