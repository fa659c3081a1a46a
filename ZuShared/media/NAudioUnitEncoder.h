#pragma once

#include <cstdint>

#include "ZuShared/media/NMediaTransform.h"

class NMediaSampleBufferPool;

namespace vmac {
class AudioCodec;
}

// Encodes interleaved 16-bit PCM into AAC with the first of the machine's
// audio encoder components that accepts the stream. Everything produced
// between two pulls travels in one output sample, stamped with the time of
// the input that produced its first bytes. Driven by one thread (the sound
// channel's); not locked.
class NAudioUnitEncoder : public NAudioEncoder {
    N_CLASS(NAudioUnitEncoder, NAudioEncoder)
public:
    static constexpr uint32_t kOutputBufferSize = 16384;

    NAudioUnitEncoder();
    ~NAudioUnitEncoder() override;

    void copyName(NSmartPtr<NString>& out) override;
    // 0 when the type is 16-bit PCM of one or more channels with rate,
    // channels and depth and a component initialises for it; -1 otherwise.
    NResult setInputType(NMediaType* type) override;
    // 0, or -1 when not configured or when the codec refuses input. Flag
    // 0x40 on the sample resets the codec first.
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // 0 for the AAC sub type, -1 otherwise; nothing is stored.
    NResult setOutputType(NMediaType* type) override;

private:
    void releaseCodec();
    void collectOutput(double time);

    int64_t m_channels = 0;
    int64_t m_sampleRate = 0;
    int64_t m_depthBits = 16;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<vmac::AudioCodec> m_codec;
    NSmartPtr<NMediaSample> m_pendingOutput;
    uint8_t m_outputBuffer[kOutputBufferSize];
    NSmartPtr<NMediaSampleBufferPool> m_bufferPool;
    NSmartPtr<NString> m_codecName;
};

enum : uint64_t {
    // On a sample given to an audio encoder: start a new stream first.
    kNMediaSampleFlagResetCodec = 0x40,
};
