#pragma once

#include <wels/codec_api.h>

#include <cstdint>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/object/NGrowableArray.h"

class NRawVideoConverter;

// The software H.264 encoder of the video channel: one openh264 encoder in
// screen-content real-time mode, fed planar 4:2:0 pictures (captured
// bi-planar frames have only their chroma plane split; the luma plane is read
// in place). Every input gives at most one output: an access unit of 4-byte
// big-endian NAL lengths, pending until pulled (a newer frame replaces it).
// The output type carries the avcC record (AVCC mode, the default) or the
// Annex B parameter sets (after setOutputType with H.264). Driven by one
// thread; not locked.
class NOpenH264Encoder : public NVideoEncoder,
                         public MH264EncoderParams,
                         public MEncoderRateControl,
                         public MEncoderQualityControl,
                         public MHardwareCodecParams {
    N_CLASS(NOpenH264Encoder, NVideoEncoder, MH264EncoderParams, MEncoderRateControl, MEncoderQualityControl,
        MHardwareCodecParams)
public:
    NOpenH264Encoder();
    ~NOpenH264Encoder() override;

    // Video YV12 (300), 420v, 420f or NV12 (302-304) with a width and a
    // height of 16 to 16384 (the library encodes no frame with a side under
    // 16); -1 otherwise or when the library refuses the settings. A second
    // call replaces the library encoder of the first.
    NResult setInputType(NMediaType* type) override;
    // Flag bit 0 forces an IDR frame. -1 without an input type, for a
    // sample whose size differs from the input type's or whose bytes do not
    // hold the picture, and when the library fails (the pending sample is
    // kept then).
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    // Video H.264 (400) and AVCC (410), in that order.
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    // Null before the first encoded frame.
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // Sub type 410 or 400 becomes the output mode (it only counts before the
    // first frame); -1 for any other.
    NResult setOutputType(NMediaType* type) override;
    // "h264 sw".
    void copyName(NSmartPtr<NString>& out) override;

    // MH264EncoderParams: fixed limits; no profile, level or key-frame
    // control (-7).
    void maxSize(int32_t& width, int32_t& height) override;
    int32_t maxMacroblocks() override { return 8192; }
    NResult getProfileLevel(int32_t* profile, int32_t* level) override;
    NResult setProfileLevel(int32_t, int32_t) override { return NResult { -7 }; }
    bool capabilityFlag() override { return false; }
    int32_t capabilityValue() override { return 0; }
    int64_t framesInFlight() override { return 0; }
    NResult setMaxKeyFrameInterval(int64_t) override { return NResult { -7 }; }
    NResult getMaxKeyFrameInterval(int64_t*) override { return NResult { -7 }; }
    NResult setMaxKeyFrameIntervalDuration(double) override { return NResult { -7 }; }
    NResult getMaxKeyFrameIntervalDuration(double*) override { return NResult { -7 }; }
    NResult setAllowTemporalCompression(bool) override { return NResult { -7 }; }
    NResult setAllowFrameReordering(bool) override { return NResult { -7 }; }

    // MEncoderRateControl: bytes per second, through the library's
    // time-stamp rate control. getBitrate answers 0 when the library does
    // not say.
    int64_t getBitrate() override;
    NResult setBitrate(int64_t bytesPerSecond) override;

    // MEncoderQualityControl: rate control off and every layer's QP at
    // trunc(maxQp - (maxQp - minQp) x q) of the library's limits.
    double getQuality() override { return m_quality; }
    NResult setQuality(double quality) override;

    // MHardwareCodecParams: software only.
    bool canUseHardware() override { return false; }
    NResult setHardwareEnabled(bool) override { return NResult { -7 }; }
    NResult setHardwareRequired(bool required) override { return NResult { required ? -7 : 0 }; }
    bool isUsingHardware() override { return false; }

    // For tests and tools: the kept library parameters (null before
    // setInputType), the size of each chroma plane buffer and its pitch.
    const SEncParamExt* parametersForTesting() const { return m_hasParams ? &m_params : nullptr; }
    uint64_t chromaBufferSize() const { return m_uPlane.count; }
    int32_t chromaPitch() const { return m_chromaPitch; }

    // For tests: the library's answer for the frame encoded `afterFrames`
    // frames from now is taken as a skipped frame (no NAL unit).
    void skipFrameForTesting(int32_t afterFrames) { m_framesUntilSkip = afterFrames; }

    // Appends every NAL unit of the library's output (each behind a 4-byte
    // start code) as a 4-byte big-endian length and the unit without its
    // start code.
    static void appendLengthPrefixed(const SFrameBSInfo& info, NGrowableArray<uint8_t>& out);

private:
    void destroyEncoder();
    NResult makeOutputType(int32_t width, int32_t height);
    NResult encodePicture(NMediaSample* sample, const uint8_t* bytes, uint64_t length);

    NSmartPtr<NMediaType> m_inputType;
    NSmartPtr<NMediaSample> m_pending;
    int32_t m_outputMode;
    NSmartPtr<NMediaType> m_outputType;
    ISVCEncoder* m_encoder = nullptr;
    NGrowableArray<uint8_t> m_uPlane;
    NGrowableArray<uint8_t> m_vPlane;
    NGrowableArray<uint8_t> m_accessUnit;
    int32_t m_chromaPitch = 0;
    SEncParamExt m_params {};
    bool m_hasParams = false;
    double m_quality = 0.5;
    NSmartPtr<NRawVideoConverter> m_converter;
    int32_t m_framesUntilSkip = -1;
};
