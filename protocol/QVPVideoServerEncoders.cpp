// The choice of encoder and capture source of QVPVideoServer: the smooth
// path (HEVC, then H.264, hardware first), the NVS path, the encoder search
// with the fitting of the frame size, the walk over the capture sources and
// the policy that restarts a failing one. Runs on the "video server" thread
// with the module's mutex held.

#include "protocol/QVPVideoServer.h"

#include <cmath>
#include <cstring>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoMessages.h"

#define kModule "QVPVideoServer"

namespace {

// The hardware passes of an encoder search: one, then up to three more
// after a short sleep each while a hardware encoder may still get ready.
constexpr int kVideoHardwarePasses = 4;
constexpr double kVideoHardwarePassSleep = 0.1;
// The waits before the second to fifth attempt at one capture position.
constexpr double kVideoInRetryWaitSeconds[] = { 0.5, 1.0, 2.0, 5.0 };
constexpr int64_t kVideoInRetryCount = 4;

int64_t videoEvenDown(int64_t value)
{
    return value & ~int64_t(1);
}

int64_t videoEvenUp(int64_t value)
{
    return (value + 1) & ~int64_t(1);
}

int64_t videoMacroblocks(int64_t width, int64_t height)
{
    return ((width + 15) / 16) * ((height + 15) / 16);
}

// A picture fitted by macroblocks may pass the limit by the row its height
// was rounded up to: where that limit is the encoder's own, the picture is
// made a column of macroblocks narrower (keeping the shape of `width` x
// `height`) until the encoder can take it.
void videoKeepEncoderMacroblocks(int64_t width, int64_t height, int64_t limit, int64_t& fitWidth, int64_t& fitHeight)
{
    while (fitWidth > 0 && videoMacroblocks(fitWidth, fitHeight) > limit) {
        fitWidth = fitWidth > 16 ? ((fitWidth - 1) / 16) * 16 : 0;
        fitHeight = videoEvenUp(height * fitWidth / width);
    }
}

} // namespace

NResult QVPVideoServer::fitBySize(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight,
    int64_t& outWidth, int64_t& outHeight)
{
    if (width <= 0 || height <= 0)
        return NResult { kNResultFail };
    if (maxWidth >= width && maxHeight >= height) {
        outWidth = videoEvenDown(width);
        outHeight = videoEvenDown(height);
        return NResult { kNResultOK };
    }
    int64_t newWidth = int64_t(int32_t(maxHeight * width / height));
    int64_t newHeight = maxHeight;
    if (newWidth > maxWidth) {
        newWidth = maxWidth;
        newHeight = maxWidth * height / width;
    }
    newHeight = videoEvenDown(newHeight);
    NLog(kModule, nullptr, kNLogLevelInfo,
        "max H264 resolution (%d:%d) is less than asked size (%d:%d), reducing to %d:%d", int(maxWidth),
        int(maxHeight), int(width), int(height), int(newWidth), int(newHeight));
    outWidth = newWidth;
    outHeight = newHeight;
    return NResult { kNResultOK };
}

NResult QVPVideoServer::fitByMacroblocks(int64_t width, int64_t height, int64_t maxMacroblocks, int64_t& outWidth,
    int64_t& outHeight)
{
    if (width <= 0 || height <= 0)
        return NResult { kNResultFail };
    int64_t count = videoMacroblocks(width, height);
    if (maxMacroblocks >= count) {
        outWidth = videoEvenUp(width);
        outHeight = videoEvenUp(height);
        return NResult { kNResultOK };
    }
    // A limit under one macroblock (a viewer's may be anything) fits no
    // picture.
    int64_t scaled = maxMacroblocks > 0 ? maxMacroblocks * width / height : 0;
    int64_t newWidth = 16 * int64_t(std::floor(std::sqrt(double(scaled))));
    int64_t newHeight = videoEvenUp(height * newWidth / width);
    NLog(kModule, nullptr, kNLogLevelInfo, "max H264 mb (%d) is less than asked (%d), reducing to %d:%d",
        int(maxMacroblocks), int(count), int(newWidth), int(newHeight));
    outWidth = newWidth;
    outHeight = newHeight;
    return NResult { kNResultOK };
}

NResult QVPVideoServer::startSmoothVideo(QVPVideoMessageStartVideo* request, int32_t inputSubType)
{
    NResult result { kNResultFail };
    const NIntSize& dst = request->m_dstSizePhysical;
    bool useHEVC = smoothCodecAccepted(request, kQVPVideoCodecHEVC, "hevc");
    if (useHEVC && m_hevcHardwareAvailable) {
        SmoothLimits limits = smoothLimits(request->m_hevc, m_clientInfo->m_hevc);
        NLog(kModule, this, kNLogLevelInfo, "smooth asked, trying HEVC");
        result = startSmoothEncoder(Codec::HEVC, dst.width, dst.height, request->m_displayId, limits.macroblocks,
            request->m_srcRectLogical, limits.width, limits.height, inputSubType);
        if (result.ok()) {
            NLog(kModule, this, kNLogLevelInfo, "Using HEVC");
            return result;
        }
        NLog(kModule, this, kNLogLevelInfo, "Using HEVC failed");
    }
    NLog(kModule, this, kNLogLevelInfo, "smooth asked, trying H.264");
    bool useH264 = smoothCodecAccepted(request, kQVPVideoCodecH264, "h264");
    if (useH264 && m_h264Supported) {
        SmoothLimits limits = smoothLimits(request->m_h264, m_clientInfo->m_h264);
        result = startSmoothEncoder(Codec::H264, dst.width, dst.height, request->m_displayId, limits.macroblocks,
            request->m_srcRectLogical, limits.width, limits.height, inputSubType);
        NLog(kModule, this, kNLogLevelInfo, result.ok() ? "Using H.264" : "Using H.264 failed");
        return result;
    }
    NLog(kModule, this, kNLogLevelInfo, "either client %d h264 %d hevc, or we %d h264 %d hevc do not support",
        useH264 ? 1 : 0, useHEVC ? 1 : 0, m_h264Supported ? 1 : 0, m_hevcHardwareAvailable ? 1 : 0);
    return result;
}

bool QVPVideoServer::smoothCodecAccepted(QVPVideoMessageStartVideo* request, int64_t codec, const char* name)
{
    bool client = QVPVideoListContains(m_clientInfo->m_codecs, codec);
    bool requested = request->m_codecs.count == 0 || QVPVideoListContains(request->m_codecs, codec);
    if (client && request->m_codecs.count)
        NLog(kModule, this, kNLogLevelInfo, "Client has %d %s in startvideo", requested ? 1 : 0, name);
    return client && requested;
}

QVPVideoServer::SmoothLimits QVPVideoServer::smoothLimits(const QVPVideoCodecLimits& request,
    const QVPVideoCodecLimits& client)
{
    bool given = request.width > 0 && request.height > 0;
    SmoothLimits limits { given ? request.width : client.width, given ? request.height : client.height,
        given ? request.macroblocks : 0 };
    // Without a macroblock limit the size limits stand for one, instead of
    // a fit to nothing; sizes beyond any screen stand for the largest one.
    if (limits.macroblocks == 0) {
        int64_t area = 0;
        if (limits.width <= 0 || limits.height <= 0)
            limits.macroblocks = 0;
        else if (__builtin_mul_overflow(limits.width, limits.height, &area))
            limits.macroblocks = INT64_MAX / 256;
        else
            limits.macroblocks = area / 256;
    }
    return limits;
}

NResult QVPVideoServer::startSmoothEncoder(Codec codec, int64_t width, int64_t height, uint32_t displayId,
    int64_t maxMacroblocks, NIntRect srcRect, int64_t maxWidth, int64_t maxHeight, int32_t inputSubType)
{
    dropEncoder();
    m_videoIn = nullptr;
    createVideoIn(inputSubType);
    if (!m_videoIn)
        createVideoIn(kNMediaTypeNV12);
    if (!m_videoIn)
        createVideoIn(kNMediaTypeYV12);
    if (!m_videoIn) {
        NLog(kModule, this, kNLogLevelWarn, "video encoder not found");
        return NResult { kNResultFail };
    }
    NSmartPtr<NMediaType> sourceType;
    m_videoIn->copyOutputType(sourceType);
    int32_t subType = sourceType ? sourceType->subType() : inputSubType;
    bool hardwareAllowed = codec == Codec::HEVC ? m_hardwareHEVCAllowed : m_hardwareH264Allowed;
    if (hardwareAllowed) {
        findEncoder(codec, subType, true, width, height, maxWidth, maxHeight, maxMacroblocks);
        if (!m_videoEncoder)
            NLog(kModule, this, kNLogLevelInfo, "Hardware H264 encoder not found, trying software");
    }
    if (!m_videoEncoder) {
        findEncoder(codec, subType, false, width, height, maxWidth, maxHeight, maxMacroblocks);
        if (!m_videoEncoder)
            NLog(kModule, this, kNLogLevelWarn, "sw encoder not found");
    }
    if (!m_videoEncoder) {
        NLog(kModule, this, kNLogLevelWarn, "video encoder not found");
        return NResult { kNResultFail };
    }
    NLog(kModule, this, kNLogLevelInfo, "video encoder found %s", m_videoEncoder->className());
    int64_t encoderWidth = m_encoderInputType->intForKey(kNMediaTypeWidth);
    int64_t encoderHeight = m_encoderInputType->intForKey(kNMediaTypeHeight);
    auto* capture = NCast<MVideoInScreenCapture>(m_videoIn.get());
    if (!capture) {
        NLog(kModule, this, kNLogLevelWarn, "doesn't have proper VideoIn");
        return NResult { kNResultFail };
    }
    NResult result = capture->setParams(displayId, kNVideoInOptionLatency, srcRect,
        NIntRect { 0, 0, encoderWidth, encoderHeight });
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "doesn't have proper VideoIn");
        return result;
    }
    takeEncoderInterfaces();
    if (codec == Codec::H264 && m_h264Params) {
        int32_t profile = m_clientInfo->m_h264.width < 1921 ? 2 : 0;
        int32_t level = m_clientInfo->m_h264.width < 1921 ? 42 : 0;
        if (m_h264Params->setProfileLevel(profile, level).ok())
            NLog(kModule, this, kNLogLevelInfo, "set h.264 profile to %d_%d ", profile, level);
        else
            NLog(kModule, this, kNLogLevelInfo, "failed to set h.264 profile to %d_%d ", profile, level);
        int64_t interval = 0;
        if (m_h264Params->getMaxKeyFrameInterval(&interval).ok()) {
            NLog(kModule, this, kNLogLevelInfo, "keyframe interval %d", int(interval));
            NLog(kModule, this, kNLogLevelInfo, "setting new keyframe interval to 0");
            (void)m_h264Params->setMaxKeyFrameInterval(0);
            (void)m_h264Params->getMaxKeyFrameInterval(&interval);
            NLog(kModule, this, kNLogLevelInfo, "new keyframe interval %d", int(interval));
        }
        double duration = 0;
        if (m_h264Params->getMaxKeyFrameIntervalDuration(&duration).ok())
            NLog(kModule, this, kNLogLevelInfo, "keyframe duration %f", duration);
    } else if (codec == Codec::HEVC && m_hevcParams) {
        (void)m_hevcParams->setProfileLevel(1, 0);
        int32_t profile = 0;
        int32_t level = 0;
        (void)m_hevcParams->getProfileLevel(&profile, &level);
        NLog(kModule, this, kNLogLevelInfo, "profile %d_%d ", profile, level);
        int64_t interval = 0;
        if (m_hevcParams->getMaxKeyFrameInterval(&interval).ok()) {
            NLog(kModule, this, kNLogLevelInfo, "keyframe interval %d", int(interval));
            (void)m_hevcParams->setMaxKeyFrameInterval(0);
        }
    }
    if (m_qualityControl) {
        (void)m_qualityControl->setQuality(m_quality);
    } else if (m_rateControl) {
        bool hevc = codec == Codec::HEVC;
        m_minBitrate = NVideoEncoder::estimateBitrate(hevc, int32_t(encoderWidth), int32_t(encoderHeight), 0.5);
        m_maxBitrate = NVideoEncoder::estimateBitrate(hevc, int32_t(encoderWidth), int32_t(encoderHeight), 1.0);
        if (m_bitrate == 0)
            m_bitrate = NVideoEncoder::estimateBitrate(hevc, int32_t(encoderWidth), int32_t(encoderHeight), m_quality);
        NLog(kModule, this, kNLogLevelInfo, "Estimated bitrate for %d:%d is min %d, max %d, cur %d",
            int(encoderWidth), int(encoderHeight), int(m_minBitrate), int(m_maxBitrate), int(m_bitrate));
        (void)m_rateControl->setBitrate(m_bitrate);
    }
    return result;
}

void QVPVideoServer::findEncoder(Codec codec, int32_t inputSubType, bool hardware, int64_t width, int64_t height,
    int64_t maxWidth, int64_t maxHeight, int64_t maxMacroblocks)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoEncoder::kClassName);
    int passes = hardware ? kVideoHardwarePasses : 1;
    for (int pass = 0; pass < passes && !m_stopping; ++pass) {
        if (pass > 0) {
            NLog(kModule, this, kNLogLevelInfo, "waiting for hw to be ready");
            m_mutex.unlock();
            m_clock.sleep(kVideoHardwarePassSleep);
            m_mutex.lock();
        }
        for (int32_t i = 0; i < count; ++i) {
            NSmartPtr<NObject> object;
            factory->createInstance(NNameMatch::ByPointer, NVideoEncoder::kClassName, i, object);
            NSmartPtr<NVideoEncoder> encoder(NCast<NVideoEncoder>(object.get()));
            if (!encoder)
                continue;
            auto* hardwareParams = NCast<MHardwareCodecParams>(object.get());
            auto* h264 = NCast<MH264EncoderParams>(object.get());
            auto* hevc = NCast<MHEVCEncoderParams>(object.get());
            if ((codec == Codec::H264 && !h264) || (codec == Codec::HEVC && !hevc))
                continue;
            if (hardware && !hardwareParams)
                continue;
            if (hardwareParams && hardwareParams->setHardwareRequired(hardware).failed())
                continue;
            int32_t limitMacroblocks = codec == Codec::H264 ? h264->maxMacroblocks() : hevc->maxMacroblocks();
            int32_t sizeWidth = 0;
            int32_t sizeHeight = 0;
            if (codec == Codec::H264)
                h264->maxSize(sizeWidth, sizeHeight);
            else
                hevc->maxSize(sizeWidth, sizeHeight);
            int64_t fitWidth = 0;
            int64_t fitHeight = 0;
            NResult fitted = limitMacroblocks != 0
                ? fitByMacroblocks(width, height, std::min<int64_t>(maxMacroblocks, limitMacroblocks), fitWidth,
                      fitHeight)
                : fitBySize(width, height, std::min<int64_t>(maxWidth, sizeWidth),
                      std::min<int64_t>(maxHeight, sizeHeight), fitWidth, fitHeight);
            if (fitted.ok() && limitMacroblocks > 0)
                videoKeepEncoderMacroblocks(width, height, limitMacroblocks, fitWidth, fitHeight);
            if (fitted.failed() || fitWidth <= 0 || fitHeight <= 0)
                continue;
            NSmartPtr<NMutableMediaType> type;
            NMutableMediaType::createVideo(inputSubType, type);
            type->setIntForKey(kNMediaTypeWidth, int32_t(fitWidth));
            type->setIntForKey(kNMediaTypeHeight, int32_t(fitHeight));
            if (encoder->setInputType(type.get()).failed())
                continue;
            bool usingHardware = hardwareParams && hardwareParams->isUsingHardware();
            if (usingHardware != hardware)
                continue;
            m_videoEncoder = encoder;
            m_encoderInputType = type.get();
            NLog(kModule, this, kNLogLevelInfo, "found video encoder %N", encoder.get());
            return;
        }
    }
}

NResult QVPVideoServer::startNVSVideo(QVPVideoMessageStartVideo* request)
{
    dropEncoder();
    if (QVPVideoListContains(m_clientInfo->m_codecs, kQVPVideoCodecNVS)) {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByContent, "QVPNVSEncoder", 0, object);
        m_videoEncoder = NCast<NVideoEncoder>(object.get());
        if (m_videoEncoder) {
            NLog(kModule, this, kNLogLevelInfo, "Using NVS");
            if (auto* mode = NCast<MQVPEncoderQualityMode>(object.get()))
                mode->setQualityMode(request->m_quality == QVPVideoMessageStartVideo::kQualityNVSQualityMode ? 1 : 0);
        }
    }
    if (!m_videoEncoder) {
        NLog(kModule, this, kNLogLevelWarn, "video encoder not found.");
        return NResult { kNResultFail };
    }
    takeEncoderInterfaces();
    m_h264Params = nullptr;
    m_hevcParams = nullptr;
    auto* openCL = NCast<MQVPEncoderOpenCL>(m_videoEncoder.get());
    int32_t subType = openCL ? openCL->preferredInputSubType() : m_preferredInputSubType;
    m_videoIn = nullptr;
    createVideoIn(subType);
    if (!m_videoIn) {
        NLog(kModule, this, kNLogLevelWarn, "Video in with %d format creation failed", subType);
        return NResult { kNResultVideoInFailed };
    }
    bool staging = false;
    if (openCL) {
        openCL->setVideoAdapterInfo(nullptr);
        bool use = false;
        if (m_serverParams && m_serverParams->m_disableOpenCL) {
            NLog(kModule, this, kNLogLevelInfo, "opencl disabled in agent options");
        } else if (!m_openCLAllowed) {
            NLog(kModule, this, kNLogLevelInfo, "disabling encoder opencl");
        } else if (openCL->supportsOpenCL()) {
            NLog(kModule, this, kNLogLevelInfo, "encoder supports OpenCL but needs disable staging");
            use = true;
            staging = openCL->needsStagingDisabled();
        } else {
            NLog(kModule, this, kNLogLevelInfo, "disabling encoder opencl");
        }
        openCL->setShouldUseOpenCL(use);
    }
    NSmartPtr<NMediaType> sourceType;
    m_videoIn->copyOutputType(sourceType);
    NResult result = m_videoEncoder->setInputType(sourceType.get());
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "Video encoder did not accept video in source type.");
        return result;
    }
    NLog(kModule, this, kNLogLevelInfo, "video encoder accepted input type");
    m_encoderInputType = sourceType;
    auto* capture = NCast<MVideoInScreenCapture>(m_videoIn.get());
    if (!capture)
        return NResult { kNResultOK };
    const NIntSize& dst = request->m_dstSizePhysical;
    uint64_t options = 5 + 8 * (staging ? 1 : 0);
    result = capture->setParams(request->m_displayId, options, request->m_srcRectLogical,
        NIntRect { 0, 0, dst.width, dst.height });
    if (result.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "videoin set params failed");
        return result;
    }
    return NResult { kNResultOK };
}

void QVPVideoServer::createVideoIn(int32_t subType)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(subType, type);
    NSmartPtr<NObject> given;
    if (m_serverParams)
        m_serverParams->videoIn(given);
    if (given) {
        auto* source = NCast<NVideoIn>(given.get());
        if (source && source->setOutputType(type.get()).ok()) {
            m_videoIn = source;
            videoInChosen();
        }
        return;
    }
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoIn::kClassName);
    for (int64_t i = m_videoInIndex; i < count; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NVideoIn::kClassName, int32_t(i), object);
        auto* source = NCast<NVideoIn>(object.get());
        if (!source || !NCast<MVideoInScreenCapture>(object.get()))
            continue;
        if (std::strcmp(source->className(), "NVideoInDD") == 0 && m_serverParams
            && m_serverParams->m_disableVideoInDD) {
            NLog(kModule, this, kNLogLevelInfo, "skipping DD, it's disabled");
            continue;
        }
        if (source->setOutputType(type.get()).ok()) {
            m_videoIn = source;
            videoInChosen();
            return;
        }
    }
}

NResult QVPVideoServer::restartVideoIn()
{
    // The viewer replaced the start being retried: its newer request is
    // taken next instead of after the rest of the schedule.
    if (newerStartQueued())
        return NResult { kNResultCancelled };
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoIn::kClassName);
    NSmartPtr<NObject> given;
    if (m_serverParams)
        m_serverParams->videoIn(given);
    if (m_videoInIndex >= count || given) {
        NLog(kModule, this, kNLogLevelWarn, "no more videoins, failing");
        return NResult { kNResultVideoInFailed };
    }
    if (m_videoInFailCount >= kVideoInRetryCount) {
        NLog(kModule, this, kNLogLevelWarn, "video in %d failed, trying next one", int(m_videoInIndex));
        ++m_videoInIndex;
        m_videoInFailCount = 0;
        return NResult { kNResultOK };
    }
    double wait = kVideoInRetryWaitSeconds[m_videoInFailCount];
    ++m_videoInFailCount;
    NLog(kModule, this, kNLogLevelWarn, "video in %d failed, trying %d time, will wait %f", int(m_videoInIndex),
        int(m_videoInFailCount + 1), wait);
    waitForWakeup(wait);
    return NResult { newerStartQueued() ? kNResultCancelled : kNResultOK };
}

void QVPVideoServer::dropEncoder()
{
    m_videoEncoder = nullptr;
    m_encoderInputType = nullptr;
    m_rateControl = nullptr;
    m_qualityControl = nullptr;
    m_h264Params = nullptr;
    m_hevcParams = nullptr;
}

void QVPVideoServer::takeEncoderInterfaces()
{
    NVideoEncoder* encoder = m_videoEncoder.get();
    m_rateControl = NCast<MEncoderRateControl>(encoder);
    m_qualityControl = NCast<MEncoderQualityControl>(encoder);
    m_h264Params = NCast<MH264EncoderParams>(encoder);
    m_hevcParams = NCast<MHEVCEncoderParams>(encoder);
}
