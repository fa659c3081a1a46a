#include "ZuShared/media/NOpenH264VideoEngine.h"

#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaHelpersApple.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpenH264Encoder.h"
#include "ZuShared/system/NLog.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "NOpenH264VideoEngine"

namespace {

const bool gOpenH264VideoEngineRegistered
    = (vmac::VideoCodecs::registerH264EncoderEngine(&NOpenH264VideoEngine::make), true);

} // namespace

NOpenH264VideoEngine::NOpenH264VideoEngine() = default;
NOpenH264VideoEngine::~NOpenH264VideoEngine() = default;

void NOpenH264VideoEngine::make(NSmartPtr<vmac::VideoEncoderEngine>& out)
{
    (void)gOpenH264VideoEngineRegistered;
    out = NMakeObject<NOpenH264VideoEngine>().get();
}

int32_t NOpenH264VideoEngine::prepare(int32_t width, int32_t height)
{
    m_encoder = NMakeObject<NOpenH264Encoder>();
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaType420v, type);
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    if (m_encoder->setInputType(type).failed()) {
        NLog(kModule, this, kNLogLevelDebug, "encoder refused %dx%d", width, height);
        return vmac::kVideoErrorEncoderMalfunction;
    }
    m_width = width;
    m_height = height;
    return vmac::kVideoStatusOK;
}

int32_t NOpenH264VideoEngine::encode(vmac::PixelBuffer* picture, vmac::MediaTime time, bool keyFrame,
    NSmartPtr<vmac::SampleBuffer>& out)
{
    out = nullptr;
    uint32_t format = picture->pixelFormat();
    if ((format != vmac::kPixelFormat420v && format != vmac::kPixelFormat420f) || int32_t(picture->width()) != m_width
        || int32_t(picture->height()) != m_height)
        return vmac::kVideoErrorParameter;
    if (picture->lockBaseAddress(vmac::kPixelBufferLockReadOnly).failed())
        return vmac::kVideoErrorEncoderMalfunction;
    // Luma rows, then the interleaved chroma rows, each at its own pitch.
    uint64_t lumaPitch = picture->bytesPerRowOfPlane(0);
    uint64_t chromaPitch = picture->bytesPerRowOfPlane(1);
    uint64_t lumaSize = lumaPitch * picture->heightOfPlane(0);
    uint64_t chromaSize = chromaPitch * picture->heightOfPlane(1);
    std::vector<uint8_t> bytes(size_t(lumaSize + chromaSize));
    std::memcpy(bytes.data(), picture->baseAddressOfPlane(0), size_t(lumaSize));
    std::memcpy(bytes.data() + lumaSize, picture->baseAddressOfPlane(1), size_t(chromaSize));
    (void)picture->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);

    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(format == vmac::kPixelFormat420v ? kNMediaType420v : kNMediaType420f, type);
    type->setIntForKey(kNMediaTypeWidth, m_width);
    type->setIntForKey(kNMediaTypeHeight, m_height);
    type->setIntForKey(kNMediaTypeYOffset, 0);
    type->setIntForKey(kNMediaTypeYPitch, int32_t(lumaPitch));
    type->setInt64ForKey(kNMediaTypeUVOffset, int64_t(lumaSize));
    type->setIntForKey(kNMediaTypeUVPitch, int32_t(chromaPitch));
    double seconds = time.isValid() ? NMediaHelpersApple::secondsFromCMTime(time) : 0;
    NSmartPtr<NMediaSample> sample;
    NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 0, nullptr, seconds, sample);
    if (!sample || m_encoder->putSample(sample, keyFrame ? kNMediaDestKeyFrame : 0).failed())
        return vmac::kVideoErrorEncoderMalfunction;

    NSmartPtr<NMediaSample> unit;
    m_encoder->pullSample(unit);
    if (!unit)
        return vmac::kVideoStatusOK;
    NSmartPtr<NMediaType> outputType;
    m_encoder->copyOutputType(outputType);
    NSmartPtr<NData> avcC;
    if (outputType)
        outputType->dataForKey(kNMediaTypeExtraDataAVCC, avcC);
    if (!avcC)
        return vmac::kVideoErrorEncoderMalfunction;
    if (!m_format || !m_avcC || !m_avcC->isEqual(avcC)) {
        NMediaHelpersApple::formatDescriptionFromAVCC(avcC->bytes(), avcC->length(), m_format);
        m_avcC = avcC;
        if (!m_format)
            return vmac::kVideoErrorEncoderMalfunction;
    }
    NSmartPtr<vmac::BlockBuffer> block;
    vmac::BlockBuffer::create(block);
    NMediaSampleBuffer* buffer = unit->bufferNoRetain();
    block->appendMemoryBlock(buffer->bytes(), buffer->length());
    vmac::SampleBuffer::create(block, m_format, time, out);
    return vmac::kVideoStatusOK;
}

int32_t NOpenH264VideoEngine::setDataRateLimit(int64_t bytesPerSecond)
{
    if (!m_encoder || bytesPerSecond <= 0)
        return vmac::kVideoStatusOK;
    return m_encoder->setBitrate(bytesPerSecond).failed() ? vmac::kVideoErrorParameter : vmac::kVideoStatusOK;
}
