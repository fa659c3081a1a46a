#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "platform/codec/VideoCodecs.h"
#include "platform/media/MediaTime.h"

namespace vmac {

class DispatchQueue;
class FormatDescription;
class PixelBuffer;
class SampleBuffer;

// Decode flag: the frame may be decoded on the session's thread after
// decodeFrame returned.
constexpr uint32_t kDecodeFrameEnableAsynchronous = 1;

// What the decoded pictures are to be: a pixel format of PixelBuffer.h
// ('2vuy', '420v' or '420f') and the size (0: the stream's).
struct DecompressionAttributes {
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool openGLCompatible = false;
    bool metalCompatible = false;
};

// The output of one frame: the reference given with it, the status, the
// info flags, the picture (null when the frame failed or was dropped) and
// its presentation time.
using DecompressionOutputCallback = void (*)(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags,
    PixelBuffer* image, MediaTime presentationTime);

// An H.264 decompression session over libavcodec's decoder. A frame decoded
// synchronously has its callback before decodeFrame returns, on the
// caller's thread; an asynchronous one on the session's thread. A picture
// the decoder holds back comes out with a later frame or with
// finishDelayedFrames. The machine's decoder script can drop, fail, delay
// frames and invalidate the session (-12903 from then on).
//
// Any thread may call any operation, one decodeFrame at a time.
class DecompressionSession : public NObject {
    N_CLASS_NAMED(DecompressionSession, "vmac::DecompressionSession", NObject)
public:
    ~DecompressionSession() override;

    // A status: -12902 for a null or non-H.264 description, an unknown
    // pixel format or a missing callback; -12906 when libavcodec cannot be
    // loaded; -12911 when the decoder cannot take the stream's
    // configuration.
    static int32_t create(FormatDescription* format, const DecompressionAttributes* attributes,
        DecompressionOutputCallback callback, void* refcon, NSmartPtr<DecompressionSession>& out);

    // Whether the session can go on with samples of this description: the
    // same codec and configuration record.
    bool canAcceptFormatDescription(FormatDescription* format);

    // 0 (the frame was decoded, queued or scripted), -12902 for a null
    // sample, -12903 once invalid, -12909 when the decoder refuses the
    // sample (the callback reported it too).
    int32_t decodeFrame(SampleBuffer* sample, uint32_t flags, void* frameRef, uint32_t* infoFlags);
    // Hands out every picture the decoder holds back.
    int32_t finishDelayedFrames();
    // Waits until every asynchronous frame has had its callback.
    int32_t waitForAsynchronousFrames();
    void invalidate();
    bool isInvalid();

private:
    DecompressionSession(FormatDescription* format, DecompressionOutputCallback callback, void* refcon);

    int32_t decodeStep(NSmartPtr<SampleBuffer> sample, void* frameRef);
    void deliverPictures(std::vector<VideoDecoderEngine::Picture>& pictures);

    NSmartPtr<FormatDescription> m_format;
    const DecompressionOutputCallback m_callback;
    void* const m_refcon;
    NSmartPtr<DispatchQueue> m_queue;

    NMutexInlineRec m_mutex;
    NSmartPtr<VideoDecoderEngine> m_engine;
    bool m_invalid = false;
    // The frame reference of each sample by its presentation value, until
    // its picture comes out.
    std::map<int64_t, void*> m_pendingRefs;
};

// libavcodec's H.264 decoder as a session engine.
void MakeH264DecoderEngine(NSmartPtr<VideoDecoderEngine>& out);

} // namespace vmac
