#include "ZuShared/media/NVTDecoder.h"

#include <cstring>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaHelpersApple.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSamplesBuffer.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/DecompressionSession.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "NVTDecoder"

namespace {

// The pixel format of a decoder output sub type, 0 for none.
uint32_t vtPixelFormatOf(int32_t subType)
{
    switch (subType) {
    case kNMediaType2VUY:
        return vmac::kPixelFormat2vuy;
    case kNMediaType420v:
        return vmac::kPixelFormat420v;
    case kNMediaType420f:
        return vmac::kPixelFormat420f;
    default:
        return 0;
    }
}

// A decoded picture as a sample of the output type (flags 1): the packed
// rows, or the luma rows followed by the interleaved chroma rows, with the
// pitches and the chroma offset in the type.
void vtSampleFromPicture(vmac::PixelBuffer* image, NMediaType* outputType, double timeStamp,
    NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (image->lockBaseAddress(vmac::kPixelBufferLockReadOnly).failed())
        return;
    NSmartPtr<NObject> copy;
    outputType->mutableCopy(copy);
    NSmartPtr<NMutableMediaType> type = NCast<NMutableMediaType>(copy.get());
    type->setIntForKey(kNMediaTypeWidth, int32_t(image->width()));
    type->setIntForKey(kNMediaTypeHeight, int32_t(image->height()));
    std::vector<uint8_t> bytes;
    for (uint32_t plane = 0; plane < image->planeCount(); ++plane) {
        uint64_t size = image->bytesPerRowOfPlane(plane) * image->heightOfPlane(plane);
        const uint8_t* base = image->baseAddressOfPlane(plane);
        if (plane == 1)
            type->setInt64ForKey(kNMediaTypeUVOffset, int64_t(bytes.size()));
        bytes.insert(bytes.end(), base, base + size);
    }
    if (image->planeCount() > 1) {
        type->setIntForKey(kNMediaTypeYOffset, 0);
        type->setIntForKey(kNMediaTypeYPitch, int32_t(image->bytesPerRowOfPlane(0)));
        type->setIntForKey(kNMediaTypeUVPitch, int32_t(image->bytesPerRowOfPlane(1)));
    } else {
        type->setIntForKey(kNMediaTypePitch, int32_t(image->bytesPerRowOfPlane(0)));
    }
    (void)image->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);
    NMediaSample::createWithBytes(type, bytes.data(), bytes.size(), 1, nullptr, timeStamp, out);
}

} // namespace

NVTDecoder::NVTDecoder()
{
    NMediaType::createVideo(kNMediaType2VUY, m_outputType);
    m_outputQueue = NMakeObject<NMediaSamplesBuffer>();
}

NVTDecoder::~NVTDecoder()
{
    NSmartPtr<vmac::DecompressionSession> session;
    {
        NMutexLocker locker(m_mutex);
        session = m_session;
        m_session = nullptr;
    }
    if (session)
        session->invalidate();
}

int32_t NVTDecoder::resultOfStatus(int32_t status)
{
    return status == vmac::kVideoErrorInvalidSession ? kNResultDecoderSessionInvalid : kNResultDecoderFailed;
}

NResult NVTDecoder::flush()
{
    NSmartPtr<vmac::DecompressionSession> session;
    {
        NMutexLocker locker(m_mutex);
        session = m_session;
    }
    if (session) {
        (void)session->finishDelayedFrames();
        (void)session->waitForAsynchronousFrames();
    }
    return NResult { kNResultOK };
}

NResult NVTDecoder::setInputType(NMediaType* type)
{
    if (!type || !acceptsInputType(type))
        return NResult { kNResultFail };
    NSmartPtr<NString> text;
    type->description(text);
    NLog(kModule, this, kNLogLevelDebug, "input type %N", text.get());
    int32_t width = type->intForKey(kNMediaTypeWidth);
    int32_t height = type->intForKey(kNMediaTypeHeight);
    NSmartPtr<NData> extradata;
    type->dataForKey(extradataKey(), extradata);
    NSmartPtr<vmac::FormatDescription> format;
    if (extradata)
        createFormatDescription(extradata, format);

    NSmartPtr<vmac::DecompressionSession> old;
    {
        NMutexLocker locker(m_mutex);
        if (m_session) {
            bool sameFormat = !format || m_session->canAcceptFormatDescription(format);
            if (sameFormat && width == m_width && height == m_height)
                return NResult { kNResultFail };
            old = m_session;
            m_session = nullptr;
        } else if (!format) {
            return NResult { kNResultFail };
        }
        if (format)
            m_format = format;
        m_width = width;
        m_height = height;
    }
    if (old)
        old->invalidate();
    return makeSession();
}

NResult NVTDecoder::makeSession()
{
    NMutexLocker locker(m_mutex);
    vmac::DecompressionAttributes attributes;
    attributes.pixelFormat = vtPixelFormatOf(m_outputType->subType());
    if (!attributes.pixelFormat || !m_format)
        return NResult { kNResultFail };
    attributes.width = m_format->width();
    attributes.height = m_format->height();
    attributes.openGLCompatible = true;
    attributes.metalCompatible = true;
    NSmartPtr<vmac::DecompressionSession> session;
    int32_t status = vmac::DecompressionSession::create(m_format, &attributes, &NVTDecoder::outputCallback, this, session);
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, this, kNLogLevelDebug, "decoder fail %d", status);
        return NResult { resultOfStatus(status) };
    }
    m_session = session;
    return NResult { kNResultOK };
}

NResult NVTDecoder::putSample(NMediaSample* sample, int32_t)
{
    if (!sample)
        return NResult { kNResultFail };
    if (sample->flags() & 0x80)
        return NResult { kNResultOK };
    NSmartPtr<vmac::DecompressionSession> session;
    NSmartPtr<vmac::FormatDescription> format;
    {
        NMutexLocker locker(m_mutex);
        session = m_session;
        format = m_format;
    }
    if (!session) {
        NLog(kModule, this, kNLogLevelDebug, "no decompression session");
        return NResult { kNResultFail };
    }
    NMediaSampleBuffer* bytes = sample->bufferNoRetain();
    if (!bytes || !bytes->bytes() || bytes->length() == 0) {
        NLog(kModule, this, kNLogLevelDebug, "error create block buffer of size %d status %d",
            int(bytes ? bytes->length() : 0), -1);
        return NResult { kNResultFail };
    }
    // Over the sample's bytes without a copy; the block keeps the sample.
    NSmartPtr<vmac::BlockBuffer> block;
    vmac::BlockBuffer::create(block);
    block->appendBlockOwnedBy(sample, bytes->bytes(), bytes->length());
    NSmartPtr<vmac::SampleBuffer> compressed;
    vmac::SampleBuffer::create(block, format, NMediaHelpersApple::cmTimeFromSeconds(sample->timeStamp()), compressed);
    uint32_t infoFlags = 0;
    // Decoded on this thread: the callback has run when this returns.
    int32_t status = session->decodeFrame(compressed, 0, nullptr, &infoFlags);
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, this, kNLogLevelDebug, "decoder fail status %d", status);
        NLog(kModule, this, kNLogLevelDebug, "decoder fail %d", status);
        return NResult { resultOfStatus(status) };
    }
    NMutexLocker locker(m_mutex);
    return NResult { m_decodeError };
}

void NVTDecoder::outputCallback(void* refcon, void*, int32_t status, uint32_t, vmac::PixelBuffer* image,
    vmac::MediaTime presentationTime)
{
    static_cast<NVTDecoder*>(refcon)->frameOutput(status, image, presentationTime);
}

void NVTDecoder::frameOutput(int32_t status, vmac::PixelBuffer* image, vmac::MediaTime presentationTime)
{
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, nullptr, kNLogLevelDebug, "frame decode error %d", status);
        NLog(kModule, this, kNLogLevelDebug, "decoder fail %d", status);
        NMutexLocker locker(m_mutex);
        m_decodeError = resultOfStatus(status);
        return;
    }
    if (!image)
        return;
    double time = NMediaHelpersApple::secondsFromCMTime(presentationTime);
    NSmartPtr<NMediaType> outputType;
    {
        NMutexLocker locker(m_mutex);
        if (time <= m_lastTimeStamp)
            NLog(kModule, this, kNLogLevelDebug, "TIMESKEW - prev %f curr %f!", m_lastTimeStamp, time);
        m_lastTimeStamp = time;
        outputType = m_outputType;
    }
    NSmartPtr<NMediaSample> decoded;
    vtSampleFromPicture(image, outputType, time, decoded);
    if (decoded)
        m_outputQueue->push(decoded);
}

void NVTDecoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    m_outputQueue->popFirst(out);
}

void NVTDecoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    out = nullptr;
}

void NVTDecoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_outputType;
}

NResult NVTDecoder::setOutputType(NMediaType* type)
{
    if (!type || !vtPixelFormatOf(type->subType()))
        return NResult { kNResultFail };
    NMutexLocker locker(m_mutex);
    m_outputType = type;
    return NResult { kNResultOK };
}
