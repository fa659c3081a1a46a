#pragma once

#include <cstdint>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/object/NMutex.h"
#include "platform/media/MediaTime.h"

class NData;
class NMediaType;
class NMediaSamplesBuffer;

namespace vmac {
class DecompressionSession;
class FormatDescription;
class PixelBuffer;
}

// A decoding failure of the session, and a session that reports itself
// invalid (the caller makes a new one).
constexpr int32_t kNResultDecoderFailed = -10111;
constexpr int32_t kNResultDecoderSessionInvalid = -10112;

// The codec-neutral side of a decoder over the machine's decompression
// session: compressed samples go in, uncompressed frames of the output type
// (sub type 301 '2vuy' unless set to 302 '420v' or 303 '420f') come out of
// a queue. A new session is made when the input type's format or size
// changes; the same type again is refused (-1) and keeps the session.
//
// A frame that fails in the session's callback is reported by every later
// putSample. The output queue is locked: the session may call back on a
// thread of its own.
class NVTDecoder : public NVideoDecoder, public MHardwareCodecParams {
    N_CLASS(NVTDecoder, NVideoDecoder, MHardwareCodecParams)
public:
    ~NVTDecoder() override;

    // Hands out held-back frames and waits for asynchronous ones; 0.
    NResult flush() override;
    // -1 for a type the subclass does not take, without a format
    // description, for the same format and size again or an unsupported
    // output format; -10111 or -10112 when the session cannot be made.
    NResult setInputType(NMediaType* type) override;
    // Samples with flag 0x80 are skipped (0). -1 without a session or when
    // the sample has no bytes; -10111 or -10112 when the session fails the
    // frame; otherwise the decode error a callback left (0 while none).
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    // Null.
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    // Sub type 301, 302 or 303 (for the next session); -1 otherwise.
    NResult setOutputType(NMediaType* type) override;

    bool canUseHardware() override { return true; }
    NResult setHardwareEnabled(bool) override { return NResult { kNResultOK }; }
    NResult setHardwareRequired(bool) override { return NResult { kNResultOK }; }
    bool isUsingHardware() override { return true; }

    // The attribute key of the codec's extradata.
    virtual int32_t extradataKey() = 0;
    virtual bool acceptsInputType(NMediaType* type) = 0;
    virtual void createFormatDescription(NData* extradata, NSmartPtr<vmac::FormatDescription>& out) = 0;

protected:
    NVTDecoder();

private:
    static void outputCallback(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags,
        vmac::PixelBuffer* image, vmac::MediaTime presentationTime);
    void frameOutput(int32_t status, vmac::PixelBuffer* image, vmac::MediaTime presentationTime);
    NResult makeSession();
    static int32_t resultOfStatus(int32_t status);

    NMutexInlineRec m_mutex;
    double m_lastTimeStamp = 0;
    NSmartPtr<vmac::DecompressionSession> m_session;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<NMediaSamplesBuffer> m_outputQueue;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_decodeError = 0;
    NSmartPtr<vmac::FormatDescription> m_format;
};
