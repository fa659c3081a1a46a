#pragma once

#include "ZuShared/object/NObject.h"
#include "platform/media/MediaTime.h"

namespace vmac {

class BlockBuffer;
class FormatDescription;

// One compressed sample as an encoder hands it out: its bytes (a block
// buffer), what they are (a format description, may be null) and when it
// is shown. Read-only once made.
class SampleBuffer : public NObject {
    N_CLASS_NAMED(SampleBuffer, "vmac::SampleBuffer", NObject)
public:
    SampleBuffer(BlockBuffer* data, FormatDescription* format, MediaTime presentationTime);
    ~SampleBuffer() override;

    static void create(BlockBuffer* data, FormatDescription* format, MediaTime presentationTime,
        NSmartPtr<SampleBuffer>& out);

    BlockBuffer* dataBuffer() const { return m_data.get(); }
    FormatDescription* formatDescription() const { return m_format.get(); }
    MediaTime presentationTime() const { return m_presentationTime; }

private:
    NSmartPtr<BlockBuffer> m_data;
    NSmartPtr<FormatDescription> m_format;
    MediaTime m_presentationTime;
};

} // namespace vmac
