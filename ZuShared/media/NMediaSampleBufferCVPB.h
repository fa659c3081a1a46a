#pragma once

#include "ZuShared/media/NMediaSampleBuffer.h"

namespace vmac {
class PixelBuffer;
}

// A sample buffer over a pixel buffer (decoded or converted video), without
// a copy. The first read of its bytes locks the pixel buffer read-only; it
// stays locked until the sample buffer goes. Its length is 0: readers take
// the picture's layout from the pixel buffer (see NMediaHelpersApple).
class NMediaSampleBufferCVPB : public NMediaSampleBuffer {
    N_CLASS(NMediaSampleBufferCVPB, NMediaSampleBuffer)
public:
    explicit NMediaSampleBufferCVPB(vmac::PixelBuffer* pixelBuffer);
    ~NMediaSampleBufferCVPB() override;

    // The pixel buffer's base address, locking it first; null when it
    // cannot be locked.
    const uint8_t* bytes() override;
    // Null: the pixel buffer is only read.
    uint8_t* mutableBytes() override { return nullptr; }
    // Locks like bytes(), and answers 0.
    uint64_t length() override;
    // Locks only: 0, or the failure of the lock.
    NResult lock();

    vmac::PixelBuffer* pixelBuffer() const { return m_pixelBuffer.get(); }
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<vmac::PixelBuffer> m_pixelBuffer;
    bool m_locked = false;
};
