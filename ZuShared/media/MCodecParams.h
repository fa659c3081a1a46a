#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Parameter interfaces that codecs implement beside NMediaTransform. An
// operation a codec does not support answers -7.

// Hardware use of a codec.
class MHardwareCodecParams : public MObject {
    N_INTERFACE(MHardwareCodecParams, MObject)
public:
    virtual bool canUseHardware() = 0;
    virtual NResult setHardwareEnabled(bool enabled) = 0;
    virtual NResult setHardwareRequired(bool required) = 0;
    // Whether the running session encodes in hardware.
    virtual bool isUsingHardware() = 0;
};

// An H.264 encoder's limits and settings.
class MH264EncoderParams : public MObject {
    N_INTERFACE(MH264EncoderParams, MObject)
public:
    // The largest frame the encoder takes.
    virtual void maxSize(int32_t& width, int32_t& height) = 0;
    // The largest number of 16x16 macroblocks per frame; 0: maxSize applies.
    virtual int32_t maxMacroblocks() = 0;
    // Both outputs are set to 0 first.
    virtual NResult getProfileLevel(int32_t* profile, int32_t* level) = 0;
    virtual NResult setProfileLevel(int32_t profile, int32_t level) = 0;
    virtual bool capabilityFlag() = 0;
    virtual int32_t capabilityValue() = 0;
    // Frames put in and not yet delivered (0 for synchronous encoders).
    virtual int64_t framesInFlight() = 0;
    virtual NResult setMaxKeyFrameInterval(int64_t frames) = 0;
    virtual NResult getMaxKeyFrameInterval(int64_t* frames) = 0;
    virtual NResult setMaxKeyFrameIntervalDuration(double seconds) = 0;
    virtual NResult getMaxKeyFrameIntervalDuration(double* seconds) = 0;
    virtual NResult setAllowTemporalCompression(bool allow) = 0;
    virtual NResult setAllowFrameReordering(bool allow) = 0;
};

// The HEVC counterpart, looked up by the video channel; no codec of this
// system implements it. It is its own interface, so that an HEVC encoder is
// never taken for an H.264 one.
class MHEVCEncoderParams : public MObject {
    N_INTERFACE(MHEVCEncoderParams, MObject)
public:
    virtual void maxSize(int32_t& width, int32_t& height) = 0;
    virtual int32_t maxMacroblocks() = 0;
    virtual NResult getProfileLevel(int32_t* profile, int32_t* level) = 0;
    virtual NResult setProfileLevel(int32_t profile, int32_t level) = 0;
    virtual bool capabilityFlag() = 0;
    virtual int32_t capabilityValue() = 0;
    virtual int64_t framesInFlight() = 0;
    virtual NResult setMaxKeyFrameInterval(int64_t frames) = 0;
    virtual NResult getMaxKeyFrameInterval(int64_t* frames) = 0;
    virtual NResult setMaxKeyFrameIntervalDuration(double seconds) = 0;
    virtual NResult getMaxKeyFrameIntervalDuration(double* seconds) = 0;
    virtual NResult setAllowTemporalCompression(bool allow) = 0;
    virtual NResult setAllowFrameReordering(bool allow) = 0;
};

class MEncoderRateControl : public MObject {
    N_INTERFACE(MEncoderRateControl, MObject)
public:
    // -1 when unknown.
    virtual int64_t getBitrate() = 0;
    // Bytes per second.
    virtual NResult setBitrate(int64_t bytesPerSecond) = 0;
};

class MEncoderQualityControl : public MObject {
    N_INTERFACE(MEncoderQualityControl, MObject)
public:
    // 0..1.
    virtual double getQuality() = 0;
    virtual NResult setQuality(double quality) = 0;
};

class MH264DecoderParams : public MObject {
    N_INTERFACE(MH264DecoderParams, MObject)
public:
    virtual NResult getProfileLevel(int32_t* profile, int32_t* level) = 0;
    // From the level table (H264Level).
    virtual NResult maxSize(int32_t* width, int32_t* height) = 0;
    virtual NResult maxMacroblocks(int32_t* count) = 0;
};

// The H.264 level limits, keyed by level_idc (ten times the level); a level
// without an entry gives 0 and 0 x 0.
struct H264Level {
    static int32_t maxMacroblocks(int32_t levelIdc);
    static void maxSize(int32_t levelIdc, int32_t& width, int32_t& height);
};
