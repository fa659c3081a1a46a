#include "ZuShared/media/NMediaHelpersMac.h"

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/system/NLog.h"
#include "platform/media/PixelBuffer.h"

#define kModule "NMediaHelpersMac"

void NMediaHelpersMac::pixelBufferFromSample(NMediaSample* sample, NSmartPtr<vmac::PixelBuffer>& out)
{
    out = nullptr;
    if (!sample)
        return;
    NMediaSampleBufferIOSurface* buffer = NCast<NMediaSampleBufferIOSurface>(sample->bufferNoRetain());
    if (!buffer)
        return;
    NResult result = vmac::PixelBuffer::createWithSurface(buffer->surface(), out);
    if (result.failed())
        NLog(kModule, nullptr, 3, "epic");
}
