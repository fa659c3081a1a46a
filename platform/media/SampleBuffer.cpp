#include "platform/media/SampleBuffer.h"

#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"

#define kModule "vmac"

namespace vmac {

SampleBuffer::SampleBuffer(BlockBuffer* data, FormatDescription* format, MediaTime presentationTime)
    : m_data(data)
    , m_format(format)
    , m_presentationTime(presentationTime)
{
}

SampleBuffer::~SampleBuffer() = default;

void SampleBuffer::create(BlockBuffer* data, FormatDescription* format, MediaTime presentationTime,
    NSmartPtr<SampleBuffer>& out)
{
    out = NMakeObject<SampleBuffer>(data, format, presentationTime);
}

} // namespace vmac
