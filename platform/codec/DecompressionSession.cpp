#include "platform/codec/DecompressionSession.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/codec/LibAVCodec.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "vmac"

namespace vmac {

namespace {

// The avcC record of an H.264 description, or null.
void avcCRecordOf(FormatDescription* format, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!format || format->mediaSubType() != kVideoCodecH264 || !format->extensions())
        return;
    NSmartPtr<NString> atomsKey;
    NString::withUTF8String(kFormatExtensionAtoms, atomsKey);
    NSmartPtr<NObject> atoms;
    format->extensions()->objectForKey(atomsKey, atoms);
    auto* dictionary = NCast<NDictionary>(atoms.get());
    if (!dictionary)
        return;
    NSmartPtr<NString> avcCKey;
    NString::withUTF8String(kAtomAVCC, avcCKey);
    NSmartPtr<NObject> record;
    dictionary->objectForKey(avcCKey, record);
    out = NCast<NData>(record.get());
}

bool isDecodedPixelFormat(uint32_t format)
{
    return format == kPixelFormat2vuy || format == kPixelFormat420v || format == kPixelFormat420f;
}

// A decoded 4:2:0 planar frame into a pixel buffer of the wanted format:
// bi-planar 4:2:0 (luma copied, chroma interleaved) or packed 4:2:2 (each
// chroma row serving two luma rows).
int32_t pictureFromFrame(const AVFrame* frame, uint32_t format, NSmartPtr<PixelBuffer>& out)
{
    out = nullptr;
    if (frame->width <= 0 || frame->height <= 0)
        return kVideoErrorDecoderBadData;
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
        return kVideoErrorDecoderMalfunction;
    NSmartPtr<PixelBuffer> image;
    if (PixelBuffer::create(uint32_t(frame->width), uint32_t(frame->height), format, image).failed())
        return kVideoErrorAllocationFailed;
    if (image->lockBaseAddress(0).failed())
        return kVideoErrorAllocationFailed;
    int32_t width = frame->width;
    int32_t height = frame->height;
    int32_t chromaWidth = (width + 1) / 2;
    if (format == kPixelFormat2vuy) {
        uint8_t* base = image->baseAddress();
        uint64_t pitch = image->bytesPerRow();
        for (int32_t r = 0; r < height; ++r) {
            const uint8_t* y = frame->data[0] + int64_t(r) * frame->linesize[0];
            const uint8_t* u = frame->data[1] + int64_t(r / 2) * frame->linesize[1];
            const uint8_t* v = frame->data[2] + int64_t(r / 2) * frame->linesize[2];
            uint8_t* row = base + uint64_t(r) * pitch;
            for (int32_t c = 0; c < width; c += 2) {
                uint8_t* pair = row + size_t(c) * 2;
                pair[0] = u[c / 2];
                pair[1] = y[c];
                pair[2] = v[c / 2];
                pair[3] = c + 1 < width ? y[c + 1] : y[c];
            }
        }
    } else {
        uint8_t* luma = image->baseAddressOfPlane(0);
        uint64_t lumaPitch = image->bytesPerRowOfPlane(0);
        for (int32_t r = 0; r < height; ++r)
            std::memcpy(luma + uint64_t(r) * lumaPitch, frame->data[0] + int64_t(r) * frame->linesize[0], size_t(width));
        uint8_t* chroma = image->baseAddressOfPlane(1);
        uint64_t chromaPitch = image->bytesPerRowOfPlane(1);
        for (uint32_t r = 0; r < image->heightOfPlane(1); ++r) {
            const uint8_t* u = frame->data[1] + int64_t(r) * frame->linesize[1];
            const uint8_t* v = frame->data[2] + int64_t(r) * frame->linesize[2];
            uint8_t* row = chroma + uint64_t(r) * chromaPitch;
            for (int32_t c = 0; c < chromaWidth; ++c) {
                row[2 * c] = u[c];
                row[2 * c + 1] = v[c];
            }
        }
    }
    (void)image->unlockBaseAddress(0);
    out = image;
    return kVideoStatusOK;
}

// libavcodec's H.264 decoder, one thread, no frame delay for streams
// without reordering. The sample's presentation value travels as the
// packet's time stamp and comes back with its picture.
class H264DecoderEngine : public VideoDecoderEngine {
    N_CLASS_NAMED(H264DecoderEngine, "vmac::H264DecoderEngine", VideoDecoderEngine)
public:
    ~H264DecoderEngine() override
    {
        if (!m_av)
            return;
        m_av->av_frame_free(&m_frame);
        m_av->av_packet_free(&m_packet);
        m_av->avcodec_free_context(&m_context);
    }

    int32_t prepare(FormatDescription* format, uint32_t pixelFormat) override
    {
        NSmartPtr<NData> record;
        avcCRecordOf(format, record);
        if (!record || record->length() == 0 || record->length() > (1u << 20))
            return kVideoErrorDecoderMalfunction;
        // The library is loaded here, at the first session, and said so in
        // the log when it is missing.
        m_av = LibAVCodec::shared();
        if (!m_av)
            return kVideoErrorCouldNotFindDecoder;
        const AVCodec* codec = m_av->avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec)
            return kVideoErrorDecoderMalfunction;
        m_context = m_av->avcodec_alloc_context3(codec);
        m_frame = m_av->av_frame_alloc();
        m_packet = m_av->av_packet_alloc();
        if (!m_context || !m_frame || !m_packet)
            return kVideoErrorAllocationFailed;
        m_context->thread_count = 1;
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // The avcC record as extradata: the decoder reads the parameter sets
        // and the NAL length size from it.
        m_context->extradata
            = static_cast<uint8_t*>(m_av->av_mallocz(size_t(record->length()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!m_context->extradata)
            return kVideoErrorAllocationFailed;
        std::memcpy(m_context->extradata, record->bytes(), size_t(record->length()));
        m_context->extradata_size = int(record->length());
        if (m_av->avcodec_open2(m_context, codec, nullptr) < 0)
            return kVideoErrorDecoderMalfunction;
        m_pixelFormat = pixelFormat;
        m_timescale = 0;
        return kVideoStatusOK;
    }

    int32_t decode(SampleBuffer* sample, std::vector<Picture>& out) override
    {
        BlockBuffer* data = sample->dataBuffer();
        uint64_t length = data ? data->dataLength() : 0;
        if (length == 0 || length > (64u << 20))
            return kVideoErrorDecoderBadData;
        if (m_av->av_new_packet(m_packet, int(length)) < 0)
            return kVideoErrorAllocationFailed;
        for (uint64_t at = 0; at < length;) {
            uint64_t run = 0;
            const uint8_t* bytes = nullptr;
            if (data->getDataPointer(at, &run, nullptr, &bytes).failed() || run == 0) {
                m_av->av_packet_unref(m_packet);
                return kVideoErrorDecoderBadData;
            }
            std::memcpy(m_packet->data + at, bytes, size_t(run));
            at += run;
        }
        MediaTime time = sample->presentationTime();
        m_timescale = time.isValid() ? time.timescale : m_timescale;
        m_packet->pts = time.isValid() ? time.value : AV_NOPTS_VALUE;
        int sent = m_av->avcodec_send_packet(m_context, m_packet);
        m_av->av_packet_unref(m_packet);
        if (sent < 0)
            return kVideoErrorDecoderBadData;
        return receive(out);
    }

    int32_t drain(std::vector<Picture>& out) override
    {
        if (m_av->avcodec_send_packet(m_context, nullptr) < 0)
            return kVideoStatusOK;
        int32_t status = receive(out);
        // Ready for more input after the end of the stream.
        m_av->avcodec_flush_buffers(m_context);
        return status;
    }

private:
    int32_t receive(std::vector<Picture>& out)
    {
        for (;;) {
            int received = m_av->avcodec_receive_frame(m_context, m_frame);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return kVideoStatusOK;
            if (received < 0)
                return kVideoErrorDecoderBadData;
            Picture picture;
            int32_t status = pictureFromFrame(m_frame, m_pixelFormat, picture.image);
            int64_t pts = m_frame->pts;
            m_av->av_frame_unref(m_frame);
            if (status != kVideoStatusOK)
                return status;
            picture.time = pts == AV_NOPTS_VALUE || m_timescale <= 0 ? MediaTime {} : MediaTimeMake(pts, m_timescale);
            out.push_back(picture);
        }
    }

    const LibAVCodec* m_av = nullptr;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_pixelFormat = 0;
    int32_t m_timescale = 0;
};

} // namespace

void MakeH264DecoderEngine(NSmartPtr<VideoDecoderEngine>& out)
{
    out = NMakeObject<H264DecoderEngine>().get();
}

DecompressionSession::DecompressionSession(FormatDescription* format, DecompressionOutputCallback callback, void* refcon)
    : m_format(format)
    , m_callback(callback)
    , m_refcon(refcon)
{
    DispatchQueue::create("VTDecompression", m_queue);
}

DecompressionSession::~DecompressionSession()
{
    invalidate();
}

int32_t DecompressionSession::create(FormatDescription* format, const DecompressionAttributes* attributes,
    DecompressionOutputCallback callback, void* refcon, NSmartPtr<DecompressionSession>& out)
{
    out = nullptr;
    if (!format || format->mediaSubType() != kVideoCodecH264 || !attributes || !callback
        || !isDecodedPixelFormat(attributes->pixelFormat))
        return kVideoErrorParameter;
    NSmartPtr<DecompressionSession> session(new DecompressionSession(format, callback, refcon));
    if (!session->m_queue)
        return kVideoErrorAllocationFailed;
    MakeH264DecoderEngine(session->m_engine);
    int32_t prepared = session->m_engine->prepare(format, attributes->pixelFormat);
    if (prepared != kVideoStatusOK) {
        NLog(kModule, nullptr, kNLogLevelDebug, "decompression session: decoder refused the stream (%d)", prepared);
        return prepared;
    }
    out = session;
    return kVideoStatusOK;
}

bool DecompressionSession::canAcceptFormatDescription(FormatDescription* format)
{
    NSmartPtr<NData> ours;
    NSmartPtr<NData> theirs;
    avcCRecordOf(m_format, ours);
    avcCRecordOf(format, theirs);
    return ours && theirs && ours->isEqual(theirs);
}

int32_t DecompressionSession::decodeFrame(SampleBuffer* sample, uint32_t flags, void* frameRef, uint32_t* infoFlags)
{
    if (infoFlags)
        *infoFlags = 0;
    if (!sample)
        return kVideoErrorParameter;
    if (isInvalid())
        return kVideoErrorInvalidSession;
    NSmartPtr<SampleBuffer> held(sample);
    if (!(flags & kDecodeFrameEnableAsynchronous))
        return decodeStep(held, frameRef);
    if (infoFlags)
        *infoFlags = kVideoInfoAsynchronous;
    NSmartPtr<DecompressionSession> protectedThis(this);
    m_queue->async([protectedThis, held, frameRef] { (void)protectedThis->decodeStep(held, frameRef); });
    return kVideoStatusOK;
}

int32_t DecompressionSession::decodeStep(NSmartPtr<SampleBuffer> sample, void* frameRef)
{
    MediaTime time = sample->presentationTime();
    NSmartPtr<VideoCodecs> codecs;
    VideoCodecs::current(codecs);
    VideoCodecStep step;
    bool scripted = codecs && codecs->takeDecoderStep(step);
    if (scripted && step.kind == VideoCodecStep::Kind::Delay) {
        std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
        scripted = false;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Invalidate) {
        NMutexLocker locker(m_mutex);
        m_invalid = true;
        return kVideoErrorInvalidSession;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Drop) {
        m_callback(m_refcon, frameRef, kVideoStatusOK, kVideoInfoFrameDropped, nullptr, time);
        return kVideoStatusOK;
    }
    if (scripted && step.kind == VideoCodecStep::Kind::Fail) {
        m_callback(m_refcon, frameRef, step.status ? step.status : kVideoErrorDecoderBadData, 0, nullptr, time);
        return kVideoStatusOK;
    }

    std::vector<VideoDecoderEngine::Picture> pictures;
    int32_t status = kVideoStatusOK;
    {
        NMutexLocker locker(m_mutex);
        if (m_invalid)
            return kVideoErrorInvalidSession;
        if (time.isValid())
            m_pendingRefs[time.value] = frameRef;
        status = m_engine->decode(sample, pictures);
        if (status != kVideoStatusOK && time.isValid())
            m_pendingRefs.erase(time.value);
    }
    if (status != kVideoStatusOK) {
        m_callback(m_refcon, frameRef, status, 0, nullptr, time);
        return status;
    }
    deliverPictures(pictures);
    return kVideoStatusOK;
}

void DecompressionSession::deliverPictures(std::vector<VideoDecoderEngine::Picture>& pictures)
{
    for (VideoDecoderEngine::Picture& picture : pictures) {
        void* frameRef = nullptr;
        {
            NMutexLocker locker(m_mutex);
            auto found = picture.time.isValid() ? m_pendingRefs.find(picture.time.value) : m_pendingRefs.end();
            if (found != m_pendingRefs.end()) {
                frameRef = found->second;
                m_pendingRefs.erase(found);
            }
        }
        m_callback(m_refcon, frameRef, kVideoStatusOK, 0, picture.image, picture.time);
    }
}

int32_t DecompressionSession::finishDelayedFrames()
{
    m_queue->drain();
    std::vector<VideoDecoderEngine::Picture> pictures;
    {
        NMutexLocker locker(m_mutex);
        if (m_invalid)
            return kVideoErrorInvalidSession;
        (void)m_engine->drain(pictures);
    }
    deliverPictures(pictures);
    return kVideoStatusOK;
}

int32_t DecompressionSession::waitForAsynchronousFrames()
{
    m_queue->drain();
    return kVideoStatusOK;
}

void DecompressionSession::invalidate()
{
    {
        NMutexLocker locker(m_mutex);
        m_invalid = true;
    }
    // A session whose queue could not be made was never handed out.
    if (m_queue)
        m_queue->drain();
}

bool DecompressionSession::isInvalid()
{
    NMutexLocker locker(m_mutex);
    return m_invalid;
}

} // namespace vmac
