#include "ZuShared/media/NOpenH264Encoder.h"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/LibOpenH264.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/media/NVideoEncoders.h"
#include "ZuShared/media/NRawVideoConverter.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "ZuShared/system/LazyLibrary.h"

// The library's file and package, as the build found them.
#include "ZuShared/media/LibOpenH264File.h"

#define kModule "NOpenH264Encoder"

const char* const LibOpenH264::kFile = ZU_OPENH264_FILE;
const char* const LibOpenH264::kPackage = ZU_OPENH264_PACKAGE;

NResult LibOpenH264::load(const char* file, LibOpenH264& out, std::string& why)
{
    return vmac::LazyLibraryLoad(file, out, why, [&](void* handle, LibOpenH264& loaded) {
        bool found = true;
#define N_LIBOPENH264_LOOK_UP(name) found = found && vmac::LazyLibraryLookUp(handle, file, #name, loaded.name, why);
        N_LIBOPENH264_FUNCTIONS(N_LIBOPENH264_LOOK_UP)
#undef N_LIBOPENH264_LOOK_UP
        return found;
    });
}

const LibOpenH264* LibOpenH264::shared(std::string& why)
{
    return vmac::LazyLibraryShared<LibOpenH264>(why);
}

namespace {

constexpr int32_t kOpenH264Bitrate = 5000000;
constexpr float kOpenH264FrameRate = 60.0f;
constexpr uint32_t kOpenH264IntraPeriod = 120;
// The library takes a picture of any size at initialisation but refuses
// every frame whose width or height is under this, one frame at a time.
constexpr int32_t kOpenH264SmallestSide = 16;
constexpr int32_t kOpenH264LargestSide = 16384;

bool openH264BiPlanar(int32_t subType)
{
    return subType == kNMediaType420v || subType == kNMediaType420f || subType == kNMediaTypeNV12;
}

// Whether `length` bytes hold `rows` rows of `rowBytes` at `offset` with
// `pitch` between rows starts.
bool openH264PlaneFits(uint64_t length, int64_t offset, int64_t pitch, int64_t rows, int64_t rowBytes)
{
    if (offset < 0 || pitch < rowBytes || rows <= 0 || rowBytes <= 0)
        return false;
    int64_t end = offset + pitch * (rows - 1) + rowBytes;
    return uint64_t(end) <= length;
}

// The library's calls, loaded with the first encoder; null when it cannot
// be loaded, which the log says once, naming the file and why.
const LibOpenH264* openH264Library()
{
    std::string why;
    const LibOpenH264* library = LibOpenH264::shared(why);
    static const bool said = [&] {
        if (!library)
            NLogVariadic(kModule, nullptr, kNLogLevelWarn, "no H.264 encoder: %s",
                vmac::LazyLibraryMissingText(LibOpenH264::kFile, LibOpenH264::kPackage, why).c_str());
        return true;
    }();
    (void)said;
    return library;
}

} // namespace

NOpenH264Encoder::NOpenH264Encoder()
    : m_outputMode(kNMediaTypeAVCC)
    , m_uPlane(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable))
    , m_vPlane(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable))
    , m_accessUnit(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink))
{
    NLogVariadic(kModule, nullptr, kNLogLevelDebug, "ctor %p", static_cast<void*>(this));
}

NOpenH264Encoder::~NOpenH264Encoder()
{
    destroyEncoder();
    NLogVariadic(kModule, nullptr, kNLogLevelDebug, "dtor %p", static_cast<void*>(this));
    m_uPlane.freeStorage();
    m_vPlane.freeStorage();
    m_accessUnit.freeStorage();
}

void NOpenH264Encoder::destroyEncoder()
{
    if (!m_encoder)
        return;
    m_encoder->Uninitialize();
    openH264Library()->WelsDestroySVCEncoder(m_encoder);
    m_encoder = nullptr;
}

NResult NOpenH264Encoder::setInputType(NMediaType* type)
{
    if (!type || type->majorType() != NMediaMajorTypeVideo || !type->hasKey(kNMediaTypeWidth)
        || !type->hasKey(kNMediaTypeHeight))
        return NResult { -1 };
    int32_t subType = type->subType();
    if (subType != kNMediaTypeYV12 && !openH264BiPlanar(subType))
        return NResult { -1 };
    int32_t width = type->intForKey(kNMediaTypeWidth);
    int32_t height = type->intForKey(kNMediaTypeHeight);
    if (width < kOpenH264SmallestSide || height < kOpenH264SmallestSide || width > kOpenH264LargestSide
        || height > kOpenH264LargestSide) {
        // Refused here, where the caller can look for another encoder or
        // size, rather than at every frame.
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "size %d:%d cannot be encoded", width, height);
        return NResult { -1 };
    }

    m_inputType = type;
    NLogVariadic(kModule, nullptr, kNLogLevelDebug, "setSourceType %p %d:%d", static_cast<void*>(this), width, height);
    // A second input type starts over with a new library encoder, whose
    // parameter sets make a new output type.
    destroyEncoder();
    m_outputType = nullptr;
    m_pending = nullptr;
    m_hasParams = false;

    // Chroma planes of 4:2:0 cover odd sizes with a last half-filled sample.
    m_chromaPitch = (width + 1) / 2;
    uint64_t chromaSize = openH264BiPlanar(subType) ? uint64_t(m_chromaPitch) * uint64_t((height + 1) / 2) : 0;
    m_uPlane.resize(chromaSize);
    m_vPlane.resize(chromaSize);

    const LibOpenH264* library = openH264Library();
    if (!library || library->WelsCreateSVCEncoder(&m_encoder) != 0 || !m_encoder) {
        m_encoder = nullptr;
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "encoder init fail %d", -1);
        return NResult { -1 };
    }
    int traceLevel = WELS_LOG_ERROR;
    m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    SEncParamExt& params = m_params;
    m_encoder->GetDefaultParams(&params);
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = width;
    params.iPicHeight = height;
    params.iTargetBitrate = kOpenH264Bitrate;
    params.iRCMode = RC_OFF_MODE;
    params.fMaxFrameRate = kOpenH264FrameRate;
    params.iSpatialLayerNum = 1;
    params.sSpatialLayers[0].iVideoWidth = width;
    params.sSpatialLayers[0].iVideoHeight = height;
    params.sSpatialLayers[0].fFrameRate = kOpenH264FrameRate;
    params.sSpatialLayers[0].iSpatialBitrate = kOpenH264Bitrate;
    params.iComplexityMode = LOW_COMPLEXITY;
    params.uiIntraPeriod = kOpenH264IntraPeriod;
    params.bEnableFrameSkip = false;
    m_hasParams = true;
    int status = m_encoder->InitializeExt(&params);
    if (status != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "encoder init fail %d", status);
        library->WelsDestroySVCEncoder(m_encoder);
        m_encoder = nullptr;
        return NResult { -1 };
    }
    int format = videoFormatI420;
    status = m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    if (status != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "set video format fail %d", status);
        destroyEncoder();
        return NResult { -1 };
    }
    return NResult {};
}

NResult NOpenH264Encoder::makeOutputType(int32_t width, int32_t height)
{
    SFrameBSInfo info {};
    int status = m_encoder->EncodeParameterSets(&info);
    const SLayerBSInfo& layer = info.sLayerInfo[0];
    if (status != 0 || info.iLayerNum < 1 || layer.iNalCount < 2 || !layer.pBsBuf) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "paramsets encoding fail %d", -1);
        return NResult { -1 };
    }
    uint64_t setsLength = uint64_t(layer.pNalLengthInByte[0]) + uint64_t(layer.pNalLengthInByte[1]);
    NSmartPtr<NMutableMediaType> type;
    NSmartPtr<NData> extra;
    if (m_outputMode == kNMediaTypeAVCC) {
        NMediaTypeConverter::avccFromAnnexB(layer.pBsBuf, setsLength, 4, extra);
        if (!extra) {
            NLogVariadic(kModule, nullptr, kNLogLevelDebug, "paramsets encoding fail %d", -1);
            return NResult { -1 };
        }
        NMutableMediaType::createVideo(kNMediaTypeAVCC, type);
        type->setDataForKey(kNMediaTypeExtraDataAVCC, extra);
    } else {
        NData::withBytes(layer.pBsBuf, setsLength, extra);
        NMutableMediaType::createVideo(kNMediaTypeH264, type);
        type->setDataForKey(kNMediaTypeExtraDataAnnexB, extra);
    }
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    m_outputType = type.get();
    return NResult {};
}

NResult NOpenH264Encoder::putSample(NMediaSample* sample, int32_t flags)
{
    if (!m_encoder || !m_inputType || !sample || !sample->typeNoRetain() || !sample->bufferNoRetain())
        return NResult { -1 };
    if (flags & kNMediaDestKeyFrame)
        m_encoder->ForceIntraFrame(true);

    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer);
    if (locking && locking->lock().failed()) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "cannot lock frame %p", static_cast<void*>(sample));
        return NResult { -1 };
    }
    NResult result = encodePicture(sample, buffer->bytes(), buffer->length());
    if (locking)
        locking->unlock();
    return result;
}

NResult NOpenH264Encoder::encodePicture(NMediaSample* sample, const uint8_t* bytes, uint64_t length)
{
    NMediaType* type = sample->typeNoRetain();
    int32_t width = type->intForKey(kNMediaTypeWidth);
    int32_t height = type->intForKey(kNMediaTypeHeight);
    if (width != m_params.iPicWidth || height != m_params.iPicHeight || !bytes) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "frame %d:%d does not match %d:%d", width, height,
            m_params.iPicWidth, m_params.iPicHeight);
        return NResult { -1 };
    }
    int32_t chromaWidth = (width + 1) / 2;
    int32_t chromaHeight = (height + 1) / 2;

    SSourcePicture picture {};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    int32_t yPitch = type->intForKey(kNMediaTypeYPitch);
    bool fits = true;
    int64_t yOffset = type->int64ForKey(kNMediaTypeYOffset);
    fits = fits && openH264PlaneFits(length, yOffset, yPitch, height, width);
    picture.pData[0] = const_cast<uint8_t*>(bytes + (fits ? yOffset : 0));
    picture.iStride[0] = yPitch;
    if (openH264BiPlanar(m_inputType->subType())) {
        int64_t uvOffset = type->int64ForKey(kNMediaTypeUVOffset);
        int32_t uvPitch = type->intForKey(kNMediaTypeUVPitch);
        fits = fits && openH264PlaneFits(length, uvOffset, uvPitch, chromaHeight, 2 * int64_t(chromaWidth));
        if (fits) {
            if (!m_converter)
                NRawVideoConverter::create(m_converter);
            // Even sizes make the converter take the last half-covered
            // chroma column and row of an odd picture too.
            m_converter->splitChromaPlanes(bytes + uvOffset, uvPitch, 2 * chromaWidth, 2 * chromaHeight,
                m_uPlane.items, m_vPlane.items, m_chromaPitch);
        }
        picture.pData[1] = m_uPlane.items;
        picture.pData[2] = m_vPlane.items;
        picture.iStride[1] = picture.iStride[2] = m_chromaPitch;
    } else {
        int64_t uOffset = type->int64ForKey(kNMediaTypeUOffset);
        int64_t vOffset = type->int64ForKey(kNMediaTypeVOffset);
        int32_t uPitch = type->intForKey(kNMediaTypeUPitch);
        int32_t vPitch = type->intForKey(kNMediaTypeVPitch);
        fits = fits && openH264PlaneFits(length, uOffset, uPitch, chromaHeight, chromaWidth)
            && openH264PlaneFits(length, vOffset, vPitch, chromaHeight, chromaWidth);
        if (fits) {
            picture.pData[1] = const_cast<uint8_t*>(bytes + uOffset);
            picture.pData[2] = const_cast<uint8_t*>(bytes + vOffset);
        }
        picture.iStride[1] = uPitch;
        picture.iStride[2] = vPitch;
    }
    if (!fits) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "frame of %llu bytes does not hold its planes",
            static_cast<unsigned long long>(length));
        return NResult { -1 };
    }
    double time = sample->timeStamp();
    picture.uiTimeStamp = time > 0 ? static_cast<long long>(time * 1000) : 0;

    if (!m_outputType && makeOutputType(width, height).failed())
        return NResult { -1 };

    SFrameBSInfo info {};
    // The fault point stands for the library refusing the frame.
    NResult fault = vmac::Faults::check("openh264.encodeFrame");
    int status = fault.failed() ? int(fault.m_code) : m_encoder->EncodeFrame(&picture, &info);
    if (status != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "encodeframe fail %d", status);
        return NResult { -1 };
    }
    if (m_framesUntilSkip >= 0 && m_framesUntilSkip-- == 0) {
        info.iLayerNum = 0;
        info.eFrameType = videoFrameTypeSkip;
    }
    m_accessUnit.resize(0);
    appendLengthPrefixed(info, m_accessUnit);
    // A skipped frame: nothing to hand out.
    if (!m_accessUnit.count || info.eFrameType == videoFrameTypeSkip)
        return NResult {};
    NMediaSample::createWithBytes(m_outputType, m_accessUnit.items, m_accessUnit.count, 0, nullptr, time, m_pending);
    return NResult {};
}

void NOpenH264Encoder::appendLengthPrefixed(const SFrameBSInfo& info, NGrowableArray<uint8_t>& out)
{
    // Every NAL unit after its 4-byte start code, behind its length.
    for (int32_t i = 0; i < info.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        const uint8_t* nal = layer.pBsBuf;
        for (int32_t j = 0; j < layer.iNalCount; ++j) {
            int32_t nalLength = layer.pNalLengthInByte[j];
            if (nalLength > 4) {
                uint32_t payload = uint32_t(nalLength - 4);
                uint64_t at = out.count;
                out.resize(at + 4 + payload);
                uint8_t* bytes = out.items + at;
                bytes[0] = uint8_t(payload >> 24);
                bytes[1] = uint8_t(payload >> 16);
                bytes[2] = uint8_t(payload >> 8);
                bytes[3] = uint8_t(payload);
                std::memcpy(bytes + 4, nal + 4, payload);
            }
            if (nalLength > 0)
                nal += nalLength;
        }
    }
}

void NOpenH264Encoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    out = m_pending;
    m_pending = nullptr;
}

void NOpenH264Encoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    for (int32_t subType : { kNMediaTypeH264, kNMediaTypeAVCC }) {
        NSmartPtr<NMediaType> type;
        NMediaType::createVideo(subType, type);
        types->addObject(type);
    }
    out = types.get();
}

void NOpenH264Encoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = m_outputType;
}

NResult NOpenH264Encoder::setOutputType(NMediaType* type)
{
    if (!type || (type->subType() != kNMediaTypeAVCC && type->subType() != kNMediaTypeH264))
        return NResult { -1 };
    m_outputMode = type->subType();
    return NResult {};
}

void NOpenH264Encoder::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("h264 sw", out);
}

void NOpenH264Encoder::maxSize(int32_t& width, int32_t& height)
{
    width = 1920;
    height = 1080;
}

NResult NOpenH264Encoder::getProfileLevel(int32_t* profile, int32_t* level)
{
    if (profile)
        *profile = 0;
    if (level)
        *level = 0;
    return NResult {};
}

int64_t NOpenH264Encoder::getBitrate()
{
    if (!m_encoder)
        return 0;
    SBitrateInfo info {};
    info.iLayer = SPATIAL_LAYER_0;
    if (m_encoder->GetOption(ENCODER_OPTION_BITRATE, &info) != 0)
        return 0;
    return info.iBitrate / 8;
}

NResult NOpenH264Encoder::setBitrate(int64_t bytesPerSecond)
{
    int mode = RC_TIMESTAMP_MODE;
    if (!m_encoder || m_encoder->SetOption(ENCODER_OPTION_RC_MODE, &mode) != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "failed to set RC mode");
        return NResult { -1 };
    }
    SBitrateInfo info {};
    info.iLayer = SPATIAL_LAYER_ALL;
    int64_t bits = bytesPerSecond * 8;
    info.iBitrate = bits > INT32_MAX ? INT32_MAX : (bits < 0 ? 0 : int(bits));
    if (m_encoder->SetOption(ENCODER_OPTION_BITRATE, &info) != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "failed to set bitrate");
        return NResult { -1 };
    }
    return NResult {};
}

NResult NOpenH264Encoder::setQuality(double quality)
{
    m_quality = quality;
    if (!m_encoder || !m_hasParams) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "failed to set options");
        return NResult { -1 };
    }
    SEncParamExt& params = m_params;
    params.iRCMode = RC_OFF_MODE;
    int32_t qp = int32_t(double(params.iMaxQp) - double(params.iMaxQp - params.iMinQp) * quality);
    for (int32_t i = 0; i < params.iSpatialLayerNum && i < MAX_SPATIAL_LAYER_NUM; ++i)
        params.sSpatialLayers[i].iDLayerQp = qp;
    if (m_encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != 0) {
        NLogVariadic(kModule, nullptr, kNLogLevelDebug, "failed to set options");
        return NResult { -1 };
    }
    return NResult {};
}

NObject* NOpenH264EncoderCreate()
{
    return NClassFactoryConstruct<NOpenH264Encoder>();
}
