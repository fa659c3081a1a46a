#include "ZuShared/media/NVTEncoder.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaHelpersApple.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSamplesBuffer.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/system/NLog.h"
#include "platform/codec/CompressionSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "NVTEncoder"

NVTEncoder::NVTEncoder()
    : m_condition(NMakeObject<NCondition>())
{
    m_outputQueue = NMakeObject<NMediaSamplesBuffer>();
}

NVTEncoder::~NVTEncoder()
{
    NLog(kModule, nullptr, kNLogLevelDebug, "dtor");
    NSmartPtr<vmac::CompressionSession> session;
    {
        NMutexLocker locker(m_mutex);
        session = m_session;
        m_session = nullptr;
    }
    // Frames still in the session get their callbacks before it goes.
    if (session)
        session->invalidate();
}

void NVTEncoder::setSession(vmac::CompressionSession* session)
{
    NSmartPtr<vmac::CompressionSession> old;
    {
        NMutexLocker locker(m_mutex);
        old = m_session;
        m_session = session;
    }
    if (old && old.get() != session)
        old->invalidate();
}

void NVTEncoder::session(NSmartPtr<vmac::CompressionSession>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_session;
}

NResult NVTEncoder::flush()
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    if (!current)
        return NResult { kNResultFail };
    return NResult { current->completeFrames() == vmac::kVideoStatusOK ? kNResultOK : kNResultFail };
}

void NVTEncoder::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

bool NVTEncoder::isUsingHardware()
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    NSmartPtr<NObject> value;
    if (!current || current->copyProperty(vmac::kCompressionPropertyUsingHardwareEncoder, value) != 0)
        return false;
    auto* flag = NCast<NNumber>(value.get());
    return flag && flag->boolValue();
}

int64_t NVTEncoder::framesInFlightNow()
{
    NMutexLocker locker(m_mutex);
    return m_framesInFlight;
}

void NVTEncoder::setOutputWaitForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_outputWait = seconds;
}

NResult NVTEncoder::putSample(NMediaSample* sample, int32_t flags)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<vmac::CompressionSession> current = m_session;
    auto* surfaceBuffer = sample ? NCast<NMediaSampleBufferIOSurface>(sample->bufferNoRetain()) : nullptr;
    if (!current || !surfaceBuffer) {
        NLog(kModule, nullptr, kNLogLevelDebug, "no session or no surface for the frame");
        return NResult { kNResultFail };
    }
    NSmartPtr<vmac::PixelBuffer> pixels;
    NResult made = vmac::PixelBuffer::createWithSurface(surfaceBuffer->surface(), pixels);
    if (made.failed())
        return NResult { kNResultFail };
    vmac::MediaTime time = NMediaHelpersApple::cmTimeFromSeconds(sample->timeStamp());
    uintptr_t token = m_nextToken++;
    m_frames[token] = sample;
    ++m_framesInFlight;

    locker.unlock();
    uint32_t infoFlags = 0;
    int32_t status = current->encodeFrame(pixels, time, vmac::MediaTime {}, (flags & kNMediaDestKeyFrame) != 0,
        reinterpret_cast<void*>(token), &infoFlags);
    locker.relock();

    NResult result { kNResultOK };
    bool givenBack = false;
    if (status != vmac::kVideoStatusOK || m_encodeError != 0) {
        NLog(kModule, nullptr, kNLogLevelDebug, "VTCompressionSessionEncodeFrame frame fail %d", status);
        result = NResult { kNResultFail };
        // A refused frame never reaches the callback: give it back here.
        givenBack = status != vmac::kVideoStatusOK;
    }
    if (infoFlags & vmac::kVideoInfoFrameDropped) {
        NLog(kModule, nullptr, kNLogLevelDebug, "frame was dropped by encoder");
        givenBack = true;
    }
    if (givenBack && m_frames.erase(token) > 0)
        --m_framesInFlight;
    // The frame's output may have come while the lock was let go (a
    // dropped frame brings none): wait only while it is still due.
    bool due = m_frames.count(token) > 0;
    if (result.ok() && !givenBack && due && m_firstOutput && m_outputQueue->count() == 0) {
        // From the second frame on the output follows the input; a session
        // that never answers must not hold the caller forever.
        int waited = m_condition->waitWithTimeout(m_mutex, m_outputWait);
        if (waited == kNResultTimeout && m_outputQueue->count() == 0) {
            NLog(kModule, nullptr, kNLogLevelInfo, "no output within %.1f s of the frame", m_outputWait);
            result = NResult { kNResultFail };
        }
    }
    return result;
}

void NVTEncoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    m_outputQueue->popFirst(out);
}

void NVTEncoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_outputType;
}

void NVTEncoder::outputCallback(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags,
    vmac::SampleBuffer* sample)
{
    static_cast<NVTEncoder*>(refcon)->frameOutput(reinterpret_cast<uintptr_t>(frameRef), status, infoFlags, sample);
}

void NVTEncoder::takeFrame(uintptr_t token, NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    auto found = m_frames.find(token);
    if (found == m_frames.end())
        return;
    out = found->second;
    m_frames.erase(found);
}

void NVTEncoder::frameOutput(uintptr_t token, int32_t status, uint32_t infoFlags, vmac::SampleBuffer* sample)
{
    NSmartPtr<NMediaSample> input;
    {
        NMutexLocker locker(m_mutex);
        takeFrame(token, input);
        // A frame already given back counts once only.
        if (!input)
            return;
    }
    double timeStamp = input ? input->timeStamp() : 0;
    NSmartPtr<NDictionary> attachments;
    if (input)
        input->copyAttachments(attachments);
    input = nullptr;
    bool failed = status != vmac::kVideoStatusOK;
    if (failed)
        NLog(kModule, nullptr, kNLogLevelDebug, "frame encode error %d", status);

    NMutexLocker locker(m_mutex);
    --m_framesInFlight;
    m_firstOutput = true;
    if (failed) {
        m_encodeError = kNResultFail;
    } else if ((infoFlags & vmac::kVideoInfoFrameDropped) || !sample) {
        NLog(kModule, nullptr, kNLogLevelDebug, "frame was dropped");
    } else {
        if (!m_outputType)
            NMediaHelpersApple::mediaTypeFromFormatDescription(sample->formatDescription(), m_outputType);
        NSmartPtr<NMediaSample> encoded;
        if (m_outputType)
            NMediaHelpersApple::sampleFromSampleBuffer(sample, m_outputType, attachments, timeStamp, encoded);
        if (encoded)
            m_outputQueue->push(encoded);
    }
    m_condition->broadcast();
}
