#pragma once

#include <cstdint>

#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/object/NGrowableArray.h"

struct OpusEncoder;
class NMediaSampleBufferPool;
class NMutableArray;

// Encodes 16-bit interleaved PCM (8000, 12000, 16000, 24000 or 48000 Hz, one
// or two channels) into Opus packets of 20 ms each with libopus. Input that
// does not fill a frame waits in `pending` for the next sample; packets wait
// in order until pulled. Driven by one thread (the sound channel's); not
// locked.
class NOpusEncoder : public NAudioEncoder {
    N_CLASS(NOpusEncoder, NAudioEncoder)
public:
    NOpusEncoder();
    ~NOpusEncoder() override;

    NResult setInputType(NMediaType* type) override;
    // 0, or -1 when not configured or when libopus refuses a frame (the
    // refused frame's bytes are dropped; packets cut before it stay queued).
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // 0 for the Opus sub type, -1 otherwise; nothing is stored.
    NResult setOutputType(NMediaType* type) override;
    // What the next 20 ms frame still lacks; 0 before setInputType.
    uint64_t inputBytesUntilOutput() override;

    // Taken only while no encoder exists.
    void setApplication(int32_t application);
    NResult setComplexity(int32_t complexity);
    NResult setBitrate(int32_t bitsPerSecond);

    uint64_t pendingBytes() const { return m_pending.count; }
    // For tests: the frame encoded `afterFrames` frames from now fails with
    // the libopus error `code`.
    void failFrameForTesting(int32_t afterFrames, int32_t code);

private:
    void destroyEncoder();

    int32_t m_application = 2049;
    OpusEncoder* m_encoder = nullptr;
    NSmartPtr<NMediaType> m_outputType;
    int32_t m_sampleRate = 0;
    int32_t m_channels = 0;
    int32_t m_frameBytes = 0;
    int32_t m_frameSamples = 0;
    NGrowableArray<uint8_t> m_pending;
    NSmartPtr<NMutableArray> m_packets;
    // The packets' buffers, reused once a packet has been sent.
    NSmartPtr<NMediaSampleBufferPool> m_packetPool;
    int32_t m_framesUntilFailure = -1;
    int32_t m_failureCode = 0;
};

// The sample rates both Opus transforms take.
bool NOpusRateAccepted(int64_t rate);
