#include "platform/codec/CompressionSession.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "vmac"

namespace vmac {

namespace {

// Every profile and level the machine's H.264 encoder answers to.
const char* const kH264ProfileLevelNames[] = {
    "H264_Baseline_1_3", "H264_Baseline_3_0", "H264_Baseline_3_1", "H264_Baseline_3_2", "H264_Baseline_4_0",
    "H264_Baseline_4_1", "H264_Baseline_4_2", "H264_Baseline_5_0", "H264_Baseline_5_1", "H264_Baseline_5_2",
    "H264_Baseline_AutoLevel", "H264_Main_3_0", "H264_Main_3_1", "H264_Main_3_2", "H264_Main_4_0", "H264_Main_4_1",
    "H264_Main_4_2", "H264_Main_5_0", "H264_Main_5_1", "H264_Main_5_2", "H264_Main_AutoLevel", "H264_Extended_5_0",
    "H264_Extended_AutoLevel", "H264_High_3_0", "H264_High_3_1", "H264_High_3_2", "H264_High_4_0", "H264_High_4_1",
    "H264_High_4_2", "H264_High_5_0", "H264_High_5_1", "H264_High_5_2", "H264_High_AutoLevel",
};

enum class CompressionValueKind { Bool, Integer, Number, ProfileLevel, RateLimits, ReadOnly };

struct CompressionPropertyInfo {
    const char* key;
    CompressionValueKind kind;
};

const CompressionPropertyInfo kCompressionProperties[] = {
    { kCompressionPropertyProfileLevel, CompressionValueKind::ProfileLevel },
    { kCompressionPropertyRealTime, CompressionValueKind::Bool },
    { kCompressionPropertyAllowFrameReordering, CompressionValueKind::Bool },
    { kCompressionPropertyAllowTemporalCompression, CompressionValueKind::Bool },
    { kCompressionPropertyMaxFrameDelayCount, CompressionValueKind::Integer },
    { kCompressionPropertyMaxKeyFrameInterval, CompressionValueKind::Integer },
    { kCompressionPropertyMaxKeyFrameIntervalDuration, CompressionValueKind::Number },
    { kCompressionPropertyAverageBitRate, CompressionValueKind::Integer },
    { kCompressionPropertyDataRateLimits, CompressionValueKind::RateLimits },
    { kCompressionPropertyUsingHardwareEncoder, CompressionValueKind::ReadOnly },
};

const CompressionPropertyInfo* compressionProperty(const char* key)
{
    for (const CompressionPropertyInfo& info : kCompressionProperties) {
        if (key && std::strcmp(key, info.key) == 0)
            return &info;
    }
    return nullptr;
}

bool compressionValueFits(CompressionValueKind kind, NObject* value)
{
    auto* number = NCast<NNumber>(value);
    switch (kind) {
    case CompressionValueKind::Bool:
    case CompressionValueKind::Number:
        return number != nullptr;
    case CompressionValueKind::Integer:
        return number && number->int64Value() >= 0;
    case CompressionValueKind::ProfileLevel: {
        auto* name = NCast<NString>(value);
        return name && H264ProfileLevelName(name->stdString().c_str());
    }
    case CompressionValueKind::RateLimits: {
        // Pairs of (bytes, seconds), each positive.
        auto* limits = NCast<NArray>(value);
        if (!limits || limits->count() == 0 || limits->count() % 2 != 0)
            return false;
        for (uint64_t i = 0; i < limits->count(); ++i) {
            auto* item = NCast<NNumber>(limits->objectAtIndexNoRetain(i));
            if (!item || !(item->doubleValue() > 0))
                return false;
        }
        return true;
    }
    case CompressionValueKind::ReadOnly:
        return false;
    }
    return false;
}

NSmartPtr<NObject> compressionNumber(int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    return NSmartPtr<NObject>(number.get());
}

} // namespace

const char* H264ProfileLevelName(const char* name)
{
    for (const char* known : kH264ProfileLevelNames) {
        if (name && std::strcmp(name, known) == 0)
            return known;
    }
    return nullptr;
}

CompressionSession::CompressionSession(int32_t width, int32_t height, bool hardware, CompressionOutputCallback callback,
    void* refcon)
    : m_width(width)
    , m_height(height)
    , m_hardware(hardware)
    , m_callback(callback)
    , m_refcon(refcon)
{
    DispatchQueue::create("VTCompression", m_queue);
    NSmartPtr<NNumber> no;
    NNumber::falseValue(no);
    NSmartPtr<NNumber> zero;
    NNumber::withDouble(0, zero);
    NSmartPtr<NString> profile;
    NString::withCString("H264_Baseline_AutoLevel", profile);
    m_properties[kCompressionPropertyProfileLevel] = profile.get();
    m_properties[kCompressionPropertyRealTime] = no.get();
    m_properties[kCompressionPropertyAllowFrameReordering] = no.get();
    NSmartPtr<NNumber> yes;
    NNumber::trueValue(yes);
    m_properties[kCompressionPropertyAllowTemporalCompression] = yes.get();
    m_properties[kCompressionPropertyMaxFrameDelayCount] = compressionNumber(0);
    m_properties[kCompressionPropertyMaxKeyFrameInterval] = compressionNumber(0);
    m_properties[kCompressionPropertyMaxKeyFrameIntervalDuration] = zero.get();
    m_properties[kCompressionPropertyAverageBitRate] = compressionNumber(0);
}

CompressionSession::~CompressionSession()
{
    invalidate();
}

int32_t CompressionSession::create(int32_t width, int32_t height, uint32_t codec,
    const EncoderOptions* options, CompressionOutputCallback callback, void* refcon,
    NSmartPtr<CompressionSession>& out)
{
    out = nullptr;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || codec != kVideoCodecH264 || !callback)
        return kVideoErrorParameter;
    NSmartPtr<VideoCodecs> codecs;
    VideoCodecs::current(codecs);
    bool hardwareHere = codecs && codecs->hasHardwareH264Encoder();
    bool wantHardware = options && (options->enableHardware || options->requireHardware);
    if (options && options->requireHardware && !hardwareHere) {
        NLog(kModule, nullptr, kNLogLevelDebug, "compression session: no hardware H.264 encoder");
        return kVideoErrorCouldNotFindEncoder;
    }
    VideoEncoderEngineMaker maker = VideoCodecs::h264EncoderEngineMaker();
    if (!maker)
        return kVideoErrorCouldNotFindEncoder;
    NSmartPtr<CompressionSession> session
        = NSmartPtr<CompressionSession>(new CompressionSession(width, height, hardwareHere && wantHardware, callback, refcon));
    if (!session->m_queue)
        return kVideoErrorAllocationFailed;
    maker(session->m_engine);
    if (!session->m_engine)
        return kVideoErrorCouldNotFindEncoder;
    int32_t prepared = session->m_engine->prepare(width, height);
    if (prepared != kVideoStatusOK)
        return prepared;
    out = session;
    return kVideoStatusOK;
}

int32_t CompressionSession::setProperty(const char* key, NObject* value)
{
    const CompressionPropertyInfo* info = compressionProperty(key);
    if (!info)
        return kVideoErrorPropertyNotSupported;
    if (info->kind == CompressionValueKind::ReadOnly)
        return kVideoErrorPropertyReadOnly;
    if (!compressionValueFits(info->kind, value))
        return kVideoErrorParameter;
    NSmartPtr<VideoEncoderEngine> engine;
    {
        NMutexLocker locker(m_mutex);
        if (m_invalid)
            return kVideoErrorInvalidSession;
        m_properties[info->key] = value;
        engine = m_engine;
    }
    if (info->kind != CompressionValueKind::RateLimits)
        return kVideoStatusOK;
    // The tightest of the pairs, as bytes per second.
    auto* limits = NCast<NArray>(value);
    double tightest = 0;
    for (uint64_t i = 0; i + 1 < limits->count(); i += 2) {
        double bytes = NCast<NNumber>(limits->objectAtIndexNoRetain(i))->doubleValue();
        double seconds = NCast<NNumber>(limits->objectAtIndexNoRetain(i + 1))->doubleValue();
        double rate = bytes / seconds;
        if (tightest == 0 || rate < tightest)
            tightest = rate;
    }
    // The engine is used on the session's thread only.
    m_queue->async([engine, tightest] { (void)engine->setDataRateLimit(int64_t(tightest)); });
    return kVideoStatusOK;
}

int32_t CompressionSession::copyProperty(const char* key, NSmartPtr<NObject>& out)
{
    out = nullptr;
    const CompressionPropertyInfo* info = compressionProperty(key);
    if (!info)
        return kVideoErrorPropertyNotSupported;
    if (info->kind == CompressionValueKind::ReadOnly) {
        NSmartPtr<NNumber> flag;
        NNumber::withBool(m_hardware, flag);
        out = flag.get();
        return kVideoStatusOK;
    }
    NMutexLocker locker(m_mutex);
    if (m_invalid)
        return kVideoErrorInvalidSession;
    auto found = m_properties.find(info->key);
    if (found == m_properties.end())
        return kVideoErrorPropertyNotSupported;
    out = found->second;
    return kVideoStatusOK;
}

int32_t CompressionSession::encodeFrame(PixelBuffer* frame, MediaTime time, MediaTime, bool forceKeyFrame,
    void* frameRef, uint32_t* infoFlags)
{
    if (infoFlags)
        *infoFlags = 0;
    if (!frame)
        return kVideoErrorParameter;
    {
        NMutexLocker locker(m_mutex);
        if (m_invalid)
            return kVideoErrorInvalidSession;
    }
    if (infoFlags)
        *infoFlags = kVideoInfoAsynchronous;
    NSmartPtr<PixelBuffer> held(frame);
    NSmartPtr<CompressionSession> protectedThis(this);
    m_queue->async([protectedThis, held, time, forceKeyFrame, frameRef] {
        protectedThis->encodeStep(held, time, forceKeyFrame, frameRef);
    });
    return kVideoStatusOK;
}

void CompressionSession::encodeStep(NSmartPtr<PixelBuffer> frame, MediaTime time, bool forceKeyFrame, void* frameRef)
{
    NSmartPtr<VideoCodecs> codecs;
    VideoCodecs::current(codecs);
    VideoCodecStep step;
    bool scripted = codecs && codecs->takeEncoderStep(step);
    if (scripted && step.kind == VideoCodecStep::Kind::Delay) {
        std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
        scripted = false;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Invalidate) {
        NMutexLocker locker(m_mutex);
        m_invalid = true;
    }
    bool invalid = false;
    int64_t interval = 0;
    {
        NMutexLocker locker(m_mutex);
        invalid = m_invalid;
        auto* number = NCast<NNumber>(m_properties[kCompressionPropertyMaxKeyFrameInterval].get());
        interval = number ? number->int64Value() : 0;
    }
    if (invalid) {
        deliver(frameRef, kVideoErrorInvalidSession, 0, nullptr);
        return;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Drop) {
        deliver(frameRef, kVideoStatusOK, kVideoInfoFrameDropped, nullptr);
        return;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Fail) {
        deliver(frameRef, step.status ? step.status : kVideoErrorEncoderMalfunction, 0, nullptr);
        return;
    }
    bool keyFrame = forceKeyFrame || m_framesSinceKeyFrame < 0 || (interval > 0 && m_framesSinceKeyFrame + 1 >= interval);
    NSmartPtr<SampleBuffer> sample;
    int32_t status = m_engine->encode(frame, time, keyFrame, sample);
    if (status != kVideoStatusOK) {
        deliver(frameRef, status, 0, nullptr);
        return;
    }
    if (!sample) {
        deliver(frameRef, kVideoStatusOK, kVideoInfoFrameDropped, nullptr);
        return;
    }
    m_framesSinceKeyFrame = keyFrame ? 0 : m_framesSinceKeyFrame + 1;
    deliver(frameRef, kVideoStatusOK, 0, sample);
}

void CompressionSession::deliver(void* frameRef, int32_t status, uint32_t infoFlags, SampleBuffer* sample)
{
    m_callback(m_refcon, frameRef, status, infoFlags, sample);
}

int32_t CompressionSession::completeFrames()
{
    m_queue->drain();
    return kVideoStatusOK;
}

void CompressionSession::invalidate()
{
    {
        NMutexLocker locker(m_mutex);
        m_invalid = true;
    }
    // Frames already queued still get their callbacks (reporting the
    // invalid session), so that no frame reference is lost. A session
    // whose queue could not be made was never handed out.
    if (m_queue)
        m_queue->drain();
}

bool CompressionSession::isInvalid()
{
    NMutexLocker locker(m_mutex);
    return m_invalid;
}

} // namespace vmac
