#pragma once

#include "ZuShared/media/NMediaSampleBuffer.h"

namespace vmac {
class Surface;
}

// A sample buffer over a captured surface, without a copy: the screen
// sources hand their frames out this way. The surface counts as in use for
// the buffer's whole life (its capture pool does not draw into it
// meanwhile). lock() locks it read-only; it stays locked until the buffer
// goes (unlock does nothing). Before lock() the buffer has no bytes and
// length 0. Not locked against concurrent use: one consumer at a time.
class NMediaSampleBufferIOSurface : public NMediaSampleBuffer, public MMediaSampleBufferLocking {
    N_CLASS(NMediaSampleBufferIOSurface, NMediaSampleBuffer, MMediaSampleBufferLocking)
public:
    explicit NMediaSampleBufferIOSurface(vmac::Surface* surface);
    ~NMediaSampleBufferIOSurface() override;

    // The surface's memory while locked, null otherwise.
    const uint8_t* bytes() override;
    uint8_t* mutableBytes() override { return nullptr; }
    // The surface's allocation size while locked, 0 otherwise.
    uint64_t length() override;

    // 0, or -1 when the surface cannot be locked (a later call tries again).
    NResult lock() override;
    // Nothing: the surface stays locked until the buffer goes.
    void unlock() override { }

    vmac::Surface* surface() const { return m_surface.get(); }
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<vmac::Surface> m_surface;
    bool m_locked = false;
};
