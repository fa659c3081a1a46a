#include "ZuShared/media/NMediaSampleBufferCVPB.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/media/PixelBuffer.h"

#define kModule "NMediaSampleBufferCVPB"

NMediaSampleBufferCVPB::NMediaSampleBufferCVPB(vmac::PixelBuffer* pixelBuffer)
    : m_pixelBuffer(pixelBuffer)
{
}

NMediaSampleBufferCVPB::~NMediaSampleBufferCVPB()
{
    if (m_locked)
        (void)m_pixelBuffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);
}

NResult NMediaSampleBufferCVPB::lock()
{
    if (m_locked)
        return NResult { kNResultOK };
    NResult result = m_pixelBuffer->lockBaseAddress(vmac::kPixelBufferLockReadOnly);
    if (result.failed()) {
        NLog(kModule, this, 3, "pixel buffer lock failed: %d", result.m_code);
        return result;
    }
    m_locked = true;
    return result;
}

const uint8_t* NMediaSampleBufferCVPB::bytes()
{
    if (lock().failed())
        return nullptr;
    return m_pixelBuffer->baseAddress();
}

uint64_t NMediaSampleBufferCVPB::length()
{
    (void)lock();
    return 0;
}

void NMediaSampleBufferCVPB::description(NSmartPtr<NString>& out)
{
    NString::withUTF8String("NMediaSampleBufferCVPB: ", out);
}
