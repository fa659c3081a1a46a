#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/codec/VideoCodecs.h"
#include "platform/media/MediaTime.h"

class NObject;

namespace vmac {

class DispatchQueue;
class PixelBuffer;
class SampleBuffer;

// Compression session properties (keys) and the values they take.
constexpr char kCompressionPropertyProfileLevel[] = "ProfileLevel";                   // a profile-level name
constexpr char kCompressionPropertyRealTime[] = "RealTime";                           // boolean
constexpr char kCompressionPropertyAllowFrameReordering[] = "AllowFrameReordering";   // boolean
constexpr char kCompressionPropertyAllowTemporalCompression[] = "AllowTemporalCompression"; // boolean
constexpr char kCompressionPropertyMaxFrameDelayCount[] = "MaxFrameDelayCount";       // integer
constexpr char kCompressionPropertyMaxKeyFrameInterval[] = "MaxKeyFrameInterval";     // integer, 0: no limit
constexpr char kCompressionPropertyMaxKeyFrameIntervalDuration[] = "MaxKeyFrameIntervalDuration"; // seconds
constexpr char kCompressionPropertyAverageBitRate[] = "AverageBitRate";               // bits per second
constexpr char kCompressionPropertyDataRateLimits[] = "DataRateLimits";               // [bytes, seconds, ...]
constexpr char kCompressionPropertyUsingHardwareEncoder[] = "UsingHardwareAcceleratedVideoEncoder"; // read only

// The H.264 profile-level names the sessions know ("H264_Main_4_2",
// "H264_High_AutoLevel", ...): the name's own interned pointer, or null for
// a name the machine does not provide.
const char* H264ProfileLevelName(const char* name);

// What an encoder is asked to be.
struct EncoderOptions {
    bool enableHardware = false;
    bool requireHardware = false;
};

// The output of one frame, on the session's thread: the reference given
// with the frame, the status (0, or the frame's failure), the info flags
// and the compressed sample (null when the frame failed or was dropped).
using CompressionOutputCallback = void (*)(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags,
    SampleBuffer* sample);

// An H.264 compression session: frames go in with encodeFrame and come out,
// one callback each and in order, on the session's own thread. The engine is
// the machine's H.264 encoder engine; it counts as hardware when the machine
// has a hardware H.264 encoder and the options ask for it. A session
// that requires hardware on a machine without any cannot be made.
//
// The key-frame interval is the session's: a frame is made a key frame when
// asked for, or when the interval (in frames) has passed since the last one.
//
// Any thread may call any operation; the callback runs on the session's
// thread, never with the session's lock held. Invalidation and destruction
// wait until every frame put in has had its callback.
class CompressionSession : public NObject {
    N_CLASS_NAMED(CompressionSession, "vmac::CompressionSession", NObject)
public:
    ~CompressionSession() override;

    // A status: -12902 for a size of 0 or a codec other than 'avc1',
    // -12908 when hardware is required and there is none (or no engine is
    // registered), the engine's status when it cannot be prepared.
    static int32_t create(int32_t width, int32_t height, uint32_t codec, const EncoderOptions* options,
        CompressionOutputCallback callback, void* refcon, NSmartPtr<CompressionSession>& out);

    // -12900 for an unknown key, -12901 for a read-only one, -12902 for a
    // value of the wrong kind, -12903 once invalid.
    int32_t setProperty(const char* key, NObject* value);
    // The value, retained: -12900 for an unknown key.
    int32_t copyProperty(const char* key, NSmartPtr<NObject>& out);

    // Queues the frame (retained) and answers at once with the asynchronous
    // info flag; -12902 for a null frame, -12903 once invalid.
    int32_t encodeFrame(PixelBuffer* frame, MediaTime time, MediaTime duration, bool forceKeyFrame, void* frameRef,
        uint32_t* infoFlags);
    // Waits until every frame put in has had its callback.
    int32_t completeFrames();
    // Later frames are refused; waits for the pending ones.
    void invalidate();
    bool isInvalid();
    bool isUsingHardware() const { return m_hardware; }

private:
    CompressionSession(int32_t width, int32_t height, bool hardware, CompressionOutputCallback callback, void* refcon);

    void encodeStep(NSmartPtr<PixelBuffer> frame, MediaTime time, bool forceKeyFrame, void* frameRef);
    void deliver(void* frameRef, int32_t status, uint32_t infoFlags, SampleBuffer* sample);

    const int32_t m_width;
    const int32_t m_height;
    const bool m_hardware;
    const CompressionOutputCallback m_callback;
    void* const m_refcon;
    NSmartPtr<DispatchQueue> m_queue;
    NSmartPtr<VideoEncoderEngine> m_engine;

    NMutexInlineRec m_mutex;
    bool m_invalid = false;
    std::map<std::string, NSmartPtr<NObject>> m_properties;
    int64_t m_framesSinceKeyFrame = -1;
};

} // namespace vmac
