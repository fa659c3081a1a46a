#pragma once

#include <cstdint>

#include "ZuShared/media/NVTEncoder.h"

class NString;

// The hardware H.264 encoder of the video channel over the machine's
// compression session: bi-planar 4:2:0 frames (sub type 302 or 303) in,
// access units of 4-byte NAL lengths out (sub type 410 with the avcC
// record). The session requires a hardware encoder, so on a machine without
// one setInputType fails and the video channel takes the next encoder.
//
// Its limits follow the Mac's model: 4096 x 2160 (36864 macroblocks) on a
// 4K-capable model, 1920 x 1080 (8192) otherwise. Profile and level come
// from a table of 33 entries (profile 1 Baseline, 2 Main, 3 Extended, 4
// High; level ten times the H.264 level, 0 automatic). setBitrate sets the
// session's data-rate limit (that many bytes in any one second).
class NVTH264Encoder : public NVTEncoder, public MH264EncoderParams, public MEncoderRateControl {
    N_CLASS(NVTH264Encoder, NVTEncoder, MH264EncoderParams, MEncoderRateControl)
public:
    NVTH264Encoder();
    ~NVTH264Encoder() override;

    // -1 for a sub type other than 302 or 303, a type without width or
    // height, or a session that cannot be made or set up.
    NResult setInputType(NMediaType* type) override;
    // One video type, sub type 400.
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    // 0 for sub type 400 (nothing is stored), -1 otherwise.
    NResult setOutputType(NMediaType* type) override;
    // "VTH264 (hw)" or "VTH264 (sw)".
    void copyName(NSmartPtr<NString>& out) override;

    void maxSize(int32_t& width, int32_t& height) override;
    int32_t maxMacroblocks() override;
    NResult getProfileLevel(int32_t* profile, int32_t* level) override;
    NResult setProfileLevel(int32_t profile, int32_t level) override;
    bool capabilityFlag() override { return true; }
    int32_t capabilityValue() override { return 200000; }
    int64_t framesInFlight() override { return framesInFlightNow(); }
    NResult setMaxKeyFrameInterval(int64_t frames) override;
    NResult getMaxKeyFrameInterval(int64_t* frames) override;
    NResult setMaxKeyFrameIntervalDuration(double seconds) override;
    NResult getMaxKeyFrameIntervalDuration(double* seconds) override;
    NResult setAllowTemporalCompression(bool allow) override;
    NResult setAllowFrameReordering(bool allow) override;

    // Bits per second of the session's average rate; -1 when unreadable.
    int64_t getBitrate() override;
    NResult setBitrate(int64_t bytesPerSecond) override;

    // Whether a model identifier ("MacBookPro16,1") names a 4K-capable Mac:
    // its family (the leading letters) equals an entry's and its version
    // (major x 100 + minor) is at least the entry's.
    static bool isModel4KCapable(NString* model);
    // The test on this Mac's model.
    static bool isThisMac4KCapable();
    // The session's profile-level name of an entry, null when none.
    static const char* profileLevelConstant(int32_t profile, int32_t level);

private:
    NResult setSessionProperty(const char* key, NObject* value);
};
