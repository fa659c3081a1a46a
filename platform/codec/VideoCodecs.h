#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"
#include "platform/media/MediaTime.h"

namespace vmac {

class FormatDescription;
class PixelBuffer;
class SampleBuffer;

// Statuses of the video compression and decompression sessions.
constexpr int32_t kVideoStatusOK = 0;
constexpr int32_t kVideoErrorPropertyNotSupported = -12900;
constexpr int32_t kVideoErrorPropertyReadOnly = -12901;
constexpr int32_t kVideoErrorParameter = -12902;
constexpr int32_t kVideoErrorInvalidSession = -12903;
constexpr int32_t kVideoErrorAllocationFailed = -12904;
// No decoder for the stream on this machine (libavcodec cannot be loaded).
constexpr int32_t kVideoErrorCouldNotFindDecoder = -12906;
constexpr int32_t kVideoErrorCouldNotFindEncoder = -12908;
constexpr int32_t kVideoErrorDecoderBadData = -12909;
constexpr int32_t kVideoErrorDecoderMalfunction = -12911;
constexpr int32_t kVideoErrorEncoderMalfunction = -12912;

// Info flags a session reports with a frame.
enum : uint32_t {
    kVideoInfoAsynchronous = 1,
    kVideoInfoFrameDropped = 2,
};

// One step of a codec script: what the next frame through a session meets
// instead of (or before) its engine.
struct VideoCodecStep {
    enum class Kind : uint8_t {
        Drop,       // the frame is reported dropped, nothing comes out
        Fail,       // the frame's output reports `status` (0: the session's own failure)
        Delay,      // the frame is held `seconds`, then handled normally
        Invalidate, // the session becomes invalid (-12903) from this frame on
    };
    Kind kind = Kind::Drop;
    int32_t status = 0;
    double seconds = 0;
};

// What turns pictures into H.264 behind a compression session. Made for one
// session, used from the session's thread only.
class VideoEncoderEngine : public NObject {
    N_CLASS_NAMED(VideoEncoderEngine, "vmac::VideoEncoderEngine", NObject)
public:
    ~VideoEncoderEngine() override;
    // 0 or a status.
    virtual int32_t prepare(int32_t width, int32_t height) = 0;
    // One picture: 0 with the compressed sample (with its format
    // description), or 0 and null when the engine skipped the picture, or
    // a status.
    virtual int32_t encode(PixelBuffer* picture, MediaTime time, bool keyFrame, NSmartPtr<SampleBuffer>& out) = 0;
    // At most this many bytes in any one second; 0 lifts the limit.
    virtual int32_t setDataRateLimit(int64_t bytesPerSecond) = 0;
};

// What turns H.264 samples into pictures behind a decompression session.
// Used from one thread at a time.
class VideoDecoderEngine : public NObject {
    N_CLASS_NAMED(VideoDecoderEngine, "vmac::VideoDecoderEngine", NObject)
public:
    struct Picture {
        NSmartPtr<PixelBuffer> image;
        MediaTime time;
    };
    ~VideoDecoderEngine() override;
    // 0 or a status: the stream's description and the pixel format of the
    // pictures to hand out.
    virtual int32_t prepare(FormatDescription* format, uint32_t pixelFormat) = 0;
    // One sample: 0 with the pictures it completed (none while the decoder
    // holds it back), or a status.
    virtual int32_t decode(SampleBuffer* sample, std::vector<Picture>& out) = 0;
    // Every picture still held back.
    virtual int32_t drain(std::vector<Picture>& out) = 0;
};

using VideoEncoderEngineMaker = void (*)(NSmartPtr<VideoEncoderEngine>& out);

// The machine's video codecs: whether H.264 compression runs on a hardware
// encoder, the engines behind the sessions, and the scripts tests use to
// make sessions drop, fail, delay and invalidate.
//
// Section "videoCodecs": { "hardwareH264": bool (default false: the
// machine has no hardware H.264 encoder), "encoderScript": [ step ],
// "decoderScript": [ step ] }, a step being "drop", "fail", "invalidate"
// or "delay:SECONDS".
//
// The H.264 encoder engine is made by the maker a higher layer registers
// (the system's software H.264 library); the machine flags it hardware when
// the scenario says so. The decoder engine is libavcodec's H.264 decoder,
// loaded at the first decompression session.
//
// Any thread.
class VideoCodecs : public Service {
    N_CLASS_NAMED(VideoCodecs, "vmac::VideoCodecs", Service)
public:
    static constexpr char kSectionName[] = "videoCodecs";

    VideoCodecs();
    ~VideoCodecs() override;

    static void current(NSmartPtr<VideoCodecs>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Process-wide: the maker of the H.264 encoder engine (null: none).
    static void registerH264EncoderEngine(VideoEncoderEngineMaker maker);
    static VideoEncoderEngineMaker h264EncoderEngineMaker();

    bool hasHardwareH264Encoder();
    void setHardwareH264EncoderForTesting(bool present);

    // Steps for the next frames through any compression (or decompression)
    // session, in order.
    void scriptEncoder(const std::vector<VideoCodecStep>& steps);
    void scriptDecoder(const std::vector<VideoCodecStep>& steps);
    // The next step, false when the script is empty.
    bool takeEncoderStep(VideoCodecStep& out);
    bool takeDecoderStep(VideoCodecStep& out);

private:
    NMutexInlineRec m_mutex;
    bool m_hardwareH264 = false;
    std::deque<VideoCodecStep> m_encoderScript;
    std::deque<VideoCodecStep> m_decoderScript;
};

} // namespace vmac
