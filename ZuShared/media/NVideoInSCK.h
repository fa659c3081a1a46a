#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/media/NAudioIn.h"
#include "ZuShared/media/NVideoIn.h"

class NSampleInfoRects;
class NVideoInSCK;

namespace vmac {
class DispatchQueue;
class ScreenStream;
class ShareableContent;
class Surface;
struct ScreenFrame;
} // namespace vmac

// A placeholder for the screen stream's own audio: every operation fails.
// Nothing creates or registers it.
class NAudioInSCK : public NAudioIn {
    N_CLASS(NAudioInSCK, NAudioIn)
public:
    NAudioInSCK();
    ~NAudioInSCK() override;

    NResult setDevice(NAudioDevice* device) override;
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    NResult setOutputType(NMediaType* type) override;
    NResult setState(int32_t state) override;
    // A block of the stream's audio: dropped.
    void sampleHandler(const vmac::ScreenFrame& frame);
};

// Receives a screen stream's frames (on the "SCK" queue) and its stop with
// an error (on the completion queue) and hands them to the source. It holds
// the source from the stream's start until the stop completes (the source
// holds it too; clearVideoIn breaks that cycle). Its own small lock guards
// the two references, so the source is never called with it held.
class NVideoInSCKDelegate : public NObject {
    N_CLASS(NVideoInSCKDelegate, NObject)
public:
    NVideoInSCKDelegate(NVideoInSCK* videoIn, NAudioInSCK* audioIn);
    ~NVideoInSCKDelegate() override;

    void clearVideoIn();
    void clearAudioIn();

    // The stream's output types.
    enum : int32_t {
        kOutputScreen = 0,
        kOutputAudio = 1,
    };
    void streamDidOutputSampleBuffer(const vmac::ScreenFrame& frame, int32_t type);
    void streamDidStopWithError(vmac::ScreenStream* stream, int32_t error, const std::string& message);

private:
    NMutexInlineRec m_lock;
    NSmartPtr<NVideoInSCK> m_videoIn;
    NSmartPtr<NAudioInSCK> m_audioIn;
};

// The screen source over a screen stream, for system 13 and later: tried
// before the display-stream source. Below 13 every operation that matters
// refuses (-1), so the walk over the sources moves on.
//
// Starting is asynchronous: setState(1) schedules the start on the main
// thread, which asks for the shareable content; its completion builds and
// starts the stream. Whatever goes wrong after setState(1) reaches the
// failure listeners, at most once, and never after a stop. A stop is final.
//
// Threads: the consumer's thread (the NVideoIn operations), the main thread
// (the start), the completion queue (content, start, stop, stream failure)
// and the "SCK" queue (frames). The base's recursive mutex guards every
// field; failure listeners are called with it held.
class NVideoInSCK : public NVideoIn, public MVideoInScreenCapture, public MVideoInWithAudio {
    N_CLASS(NVideoInSCK, NVideoIn, MVideoInScreenCapture, MVideoInWithAudio)
public:
    NVideoInSCK();
    ~NVideoInSCK() override;

    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    NResult setOutputType(NMediaType* type) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    NResult setState(int32_t state) override;
    // "SK".
    void copyName(NSmartPtr<NString>& out) override;
    NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) override;

    NResult setParams(uint32_t displayID, uint64_t options, NIntRect srcRect, NIntRect dstRect) override;
    int64_t reservedQuery() override { return 0; }
    bool stateFlag() override { return false; }
    void setScreenSize(int64_t, int64_t) override { }

    void copyAudioIn(NSmartPtr<NAudioIn>& out) override;

    // From the delegate.
    void frameHandler(const vmac::ScreenFrame& frame);
    void stopWithError(int32_t error, const std::string& message);

    // For tests: the running stream, or null.
    void copyStreamForTesting(NSmartPtr<vmac::ScreenStream>& out);
    vmac::DispatchQueue* queueForTesting();

private:
    void startOnMainQueue();
    void gotShareableContent(vmac::ShareableContent* content, int32_t error, const std::string& message);
    void startCompleted(int32_t error, const std::string& message);
    void stopCompleted(int32_t error, const std::string& message);
    void reportFailureLocked(int32_t code, const char* message);
    void reportFailureLocked(int32_t code, NString* message);
    void dropStreamLocked();
    void releaseWaitingSurfaceLocked();

    NSmartPtr<NMediaType> m_outputType;
    int32_t m_state = 0;
    uint64_t m_displayTime = 0;
    int64_t m_arrivalTime = 0;
    NSmartPtr<vmac::Surface> m_surface;
    NSmartPtr<NSampleInfoRects> m_rectList;
    bool m_stopping = false;
    bool m_rects = false;
    bool m_latency = false;
    bool m_failed = false;
    uint32_t m_displayID = 0;
    NIntRect m_srcRect {};
    NIntRect m_dstRect {};
    uint64_t m_options = 0;
    NSmartPtr<vmac::ScreenStream> m_stream;
    NSmartPtr<NVideoInSCKDelegate> m_delegate;
    NSmartPtr<vmac::DispatchQueue> m_queue;
    NSmartPtr<NAudioIn> m_audioIn;
};
