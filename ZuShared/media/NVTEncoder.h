#pragma once

#include <cstdint>
#include <map>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/object/NMutex.h"

class NCondition;
class NMediaSample;
class NMediaType;
class NMediaSamplesBuffer;

namespace vmac {
class CompressionSession;
class SampleBuffer;
}

// The codec-neutral side of an encoder over the machine's compression
// session: captured frames (bi-planar 4:2:0 over a surface) go to the
// session, whose output callback (on the session's thread) queues the
// encoded samples for pullSample. The first output makes the output type
// from the session's format description.
//
// An encode error reported by the callback is sticky: every later putSample
// fails and the owner replaces the encoder. From the second frame on,
// putSample waits for output while its frame's output is still due, at most
// a second (then it fails with a log line rather than hang on a session
// that never answers).
//
// The mutex guards the queue, the counters, the flags and the output type;
// it is released around the session's encode call. Subclasses make the
// session in setInputType.
class NVTEncoder : public NVideoEncoder, public MHardwareCodecParams {
    N_CLASS(NVTEncoder, NVideoEncoder, MHardwareCodecParams)
public:
    ~NVTEncoder() override;

    // Completes every frame in the session; -1 without a session.
    NResult flush() override;
    void copyName(NSmartPtr<NString>& out) override;
    // Flag bit 0 forces a key frame. -1 without a session, for a sample
    // without a surface, when the session refuses the frame, after an
    // encode error, or when no output came within the wait.
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    // The oldest encoded sample, or null.
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    // Null before the first encoded frame.
    void copyOutputType(NSmartPtr<NMediaType>& out) override;

    // The session always asks for hardware; these change nothing.
    bool canUseHardware() override { return true; }
    NResult setHardwareEnabled(bool) override { return NResult { kNResultOK }; }
    NResult setHardwareRequired(bool) override { return NResult { kNResultOK }; }
    bool isUsingHardware() override;

    // Frames handed to the session whose output has not come back.
    int64_t framesInFlightNow();
    // How long putSample waits for output (one second).
    void setOutputWaitForTesting(double seconds);

protected:
    NVTEncoder();

    // For subclasses: takes the session (null: none).
    void setSession(vmac::CompressionSession* session);
    void session(NSmartPtr<vmac::CompressionSession>& out);
    // The callback every session of this class is made with; the encoder
    // is its reference.
    static void outputCallback(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags,
        vmac::SampleBuffer* sample);

    NMutexInlineRec m_mutex;
    NSmartPtr<NCondition> m_condition;
    bool m_allowFrameReordering = false;
    NSmartPtr<NMediaType> m_inputType;

private:
    void frameOutput(uintptr_t token, int32_t status, uint32_t infoFlags, vmac::SampleBuffer* sample);
    // Under the mutex: the frame's sample, taken out of the table.
    void takeFrame(uintptr_t token, NSmartPtr<NMediaSample>& out);

    NSmartPtr<vmac::CompressionSession> m_session;
    bool m_firstOutput = false;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<NMediaSamplesBuffer> m_outputQueue;
    int32_t m_encodeError = 0;
    int64_t m_framesInFlight = 0;
    // The frames the session carries, by the token given as their
    // reference, each holding its input sample until its output.
    std::map<uintptr_t, NSmartPtr<NMediaSample>> m_frames;
    uintptr_t m_nextToken = 1;
    double m_outputWait = 1.0;
};
