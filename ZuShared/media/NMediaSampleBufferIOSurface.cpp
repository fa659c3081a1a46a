#include "ZuShared/media/NMediaSampleBufferIOSurface.h"

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/Surface.h"

#define kModule "NMediaSampleIOSurface"

NMediaSampleBufferIOSurface::NMediaSampleBufferIOSurface(vmac::Surface* surface)
    : m_surface(surface)
{
    m_surface->incrementUseCount();
}

NMediaSampleBufferIOSurface::~NMediaSampleBufferIOSurface()
{
    if (m_locked)
        (void)m_surface->unlock(vmac::kSurfaceLockReadOnly);
    m_surface->decrementUseCount();
}

NResult NMediaSampleBufferIOSurface::lock()
{
    if (m_locked)
        return NResult { kNResultOK };
    if (m_surface->lock(vmac::kSurfaceLockReadOnly).failed()) {
        NLog(kModule, this, 3, "failed to lock");
        return NResult { kNResultFail };
    }
    m_locked = true;
    return NResult { kNResultOK };
}

const uint8_t* NMediaSampleBufferIOSurface::bytes()
{
    return m_locked ? m_surface->baseAddress() : nullptr;
}

uint64_t NMediaSampleBufferIOSurface::length()
{
    return m_locked ? m_surface->allocSize() : 0;
}

void NMediaSampleBufferIOSurface::description(NSmartPtr<NString>& out)
{
    NString::withUTF8String("NMediaSampleBufferIOSurface", out);
}
