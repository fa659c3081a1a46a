#pragma once

#include <cstdint>

#include "ZuShared/media/NMediaTransform.h"

struct OpusDecoder;
class NMutableData;

// Decodes Opus packets (one per sample) into 16-bit interleaved PCM with
// libopus. The last decoded block waits until pulled; a newer one replaces
// it. Driven by one thread; not locked.
class NOpusDecoder : public NAudioDecoder {
    N_CLASS(NOpusDecoder, NAudioDecoder)
public:
    NOpusDecoder();
    ~NOpusDecoder() override;

    NResult setInputType(NMediaType* type) override;
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // -7: the output follows the input.
    NResult setOutputType(NMediaType* type) override;
    void copyName(NSmartPtr<NString>& out) override;

private:
    OpusDecoder* m_decoder = nullptr;
    int32_t m_sampleRate = 0;
    int32_t m_channels = 0;
    NSmartPtr<NMutableData> m_pcmBuffer;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<NMediaSample> m_pendingSample;
};
