#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "platform/codec/VideoCodecs.h"

class NData;
class NOpenH264Encoder;

namespace vmac {
class FormatDescription;
}

// The virtual Mac's H.264 compression engine: the system's openh264 encoder
// behind a compression session. Each picture (bi-planar 4:2:0) is copied
// into a sample the encoder reads; each access unit comes back as a sample
// buffer of 4-byte NAL lengths with a format description made from the
// encoder's avcC record. A static initialiser registers its maker with the
// machine's video codecs.
//
// Used on the session's thread only.
class NOpenH264VideoEngine : public vmac::VideoEncoderEngine {
    N_CLASS(NOpenH264VideoEngine, vmac::VideoEncoderEngine)
public:
    NOpenH264VideoEngine();
    ~NOpenH264VideoEngine() override;

    static void make(NSmartPtr<vmac::VideoEncoderEngine>& out);

    int32_t prepare(int32_t width, int32_t height) override;
    int32_t encode(vmac::PixelBuffer* picture, vmac::MediaTime time, bool keyFrame,
        NSmartPtr<vmac::SampleBuffer>& out) override;
    int32_t setDataRateLimit(int64_t bytesPerSecond) override;

private:
    NSmartPtr<NOpenH264Encoder> m_encoder;
    int32_t m_width = 0;
    int32_t m_height = 0;
    NSmartPtr<NData> m_avcC;
    NSmartPtr<vmac::FormatDescription> m_format;
};
