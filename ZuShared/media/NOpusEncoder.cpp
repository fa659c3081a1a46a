#include "ZuShared/media/NOpusEncoder.h"

#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferPool.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NOpusEncoder"

N_REGISTER_CLASS(NOpusEncoder, NAudioEncoder, 1);

VMAC_LAZY_LIBRARY_DEFINE(LibOpus, N_LIBOPUS_FUNCTIONS, "libopus.so.0", "libopus0")

bool NOpusRateAccepted(int64_t rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

NOpusEncoder::NOpusEncoder()
    : m_pending(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink))
{
    NMutableArray::create(m_packets);
    NMediaSampleBufferPool::create(m_packetPool);
}

NOpusEncoder::~NOpusEncoder()
{
    destroyEncoder();
    m_pending.freeStorage();
}

void NOpusEncoder::destroyEncoder()
{
    if (m_encoder)
        LibOpus::loaded().opus_encoder_destroy(m_encoder);
    m_encoder = nullptr;
}

NResult NOpusEncoder::setInputType(NMediaType* type)
{
    if (!type || type->subType() != kNMediaTypePCM || !type->hasKey(kNMediaTypeSampleRate)
        || !type->hasKey(kNMediaTypeChannels) || !type->hasKey(kNMediaTypeDepthBits))
        return NResult { -1 };
    int64_t rate = type->int64ForKey(kNMediaTypeSampleRate);
    int64_t channels = type->int64ForKey(kNMediaTypeChannels);
    if (!NOpusRateAccepted(rate) || (channels != 1 && channels != 2) || type->int64ForKey(kNMediaTypeDepthBits) != 16)
        return NResult { -1 };
    // Without libopus no encoder is created: a failed creation, which the
    // log line explains.
    const LibOpus* opus = vmac::LazyLibrarySharedOrLog<LibOpus>(kModule, this, "no Opus encoder");
    if (!opus)
        return NResult { kNResultFail };
    int error = 0;
    OpusEncoder* encoder = opus->opus_encoder_create(opus_int32(rate), int(channels), m_application, &error);
    if (error != OPUS_OK || !encoder) {
        if (encoder)
            opus->opus_encoder_destroy(encoder);
        return NResult { -1 };
    }
    destroyEncoder();
    m_encoder = encoder;
    m_sampleRate = int32_t(rate);
    m_channels = int32_t(channels);
    m_frameBytes = m_channels * m_sampleRate / 25;
    m_frameSamples = m_sampleRate / 50;
    m_pending.resize(0);
    NSmartPtr<NMutableMediaType> output;
    NMutableMediaType::createAudio(kNMediaTypeOpus, output);
    output->setIntForKey(kNMediaTypeChannels, m_channels);
    output->setIntForKey(kNMediaTypeSampleRate, m_sampleRate);
    m_outputType = output.get();
    return NResult {};
}

NResult NOpusEncoder::putSample(NMediaSample* sample, int32_t)
{
    if (!m_outputType || !m_encoder || !sample)
        return NResult { -1 };
    double bytesPerSecond = double(m_sampleRate) * double(m_channels) * 2;
    bool stamped = sample->flags() & kNMediaSampleFlagTimeStamp;
    double time = stamped ? sample->timeStamp() - double(m_pending.count) / bytesPerSecond : -1.0;

    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    uint64_t length = buffer ? buffer->length() : 0;
    if (length) {
        uint64_t old = m_pending.count;
        m_pending.resize(old + length);
        std::memcpy(m_pending.items + old, buffer->bytes(), length);
    }

    uint64_t consumed = 0;
    NResult result;
    while (m_pending.count - consumed >= uint64_t(m_frameBytes)) {
        // The packet is encoded straight into a buffer of the pool. The
        // most it may take: one frame's PCM is far more than any 20 ms Opus
        // packet needs (at most 1275 bytes per stream).
        NSmartPtr<NMediaSampleBufferPooled> packet;
        m_packetPool->getBuffer(packet);
        packet->setLength(uint64_t(m_frameBytes));
        // Whole frames of 16-bit samples from the start of the allocation,
        // so the samples are aligned.
        const opus_int16* pcm = reinterpret_cast<const opus_int16*>(m_pending.items + consumed);
        opus_int32 produced
            = LibOpus::loaded().opus_encode(m_encoder, pcm, m_frameSamples, packet->mutableBytes(), opus_int32(m_frameBytes));
        if (m_framesUntilFailure >= 0 && m_framesUntilFailure-- == 0)
            produced = m_failureCode;
        // A refused frame is dropped: kept at the head of the input it
        // would make every later call fail as well.
        consumed += uint64_t(m_frameBytes);
        if (produced < 0) {
            NLog(kModule, this, 3, "opus enc fail %d", int32_t(produced));
            result = NResult { -1 };
            break;
        }
        packet->setLength(uint64_t(produced));
        NSmartPtr<NMediaSample> out;
        NMediaSample::create(m_outputType, packet, stamped ? uint64_t(kNMediaSampleFlagTimeStamp) : 0, nullptr,
            stamped ? time : -1.0, out);
        m_packets->addObject(out);
        if (stamped)
            time += double(m_frameBytes) / bytesPerSecond;
    }
    m_pending.replace(0, consumed, nullptr, 0);
    return result;
}

void NOpusEncoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (!m_packets->count())
        return;
    out = static_cast<NMediaSample*>(m_packets->objectAtIndexNoRetain(0));
    m_packets->removeObjectAtIndex(0);
}

void NOpusEncoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type = m_outputType;
    if (!type)
        NMediaType::createAudio(kNMediaTypeOpus, type);
    NSmartPtr<NMutableArray> types;
    NMutableArray::withObject(type, types);
    out = types.get();
}

void NOpusEncoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = m_outputType;
}

NResult NOpusEncoder::setOutputType(NMediaType* type)
{
    return NResult { type && type->subType() == kNMediaTypeOpus ? 0 : -1 };
}

uint64_t NOpusEncoder::inputBytesUntilOutput()
{
    if (!m_encoder || m_frameBytes <= 0 || m_pending.count >= uint64_t(m_frameBytes))
        return 0;
    return uint64_t(m_frameBytes) - m_pending.count;
}

void NOpusEncoder::failFrameForTesting(int32_t afterFrames, int32_t code)
{
    m_framesUntilFailure = afterFrames;
    m_failureCode = code;
}

void NOpusEncoder::setApplication(int32_t application)
{
    if (!m_encoder)
        m_application = application;
}

NResult NOpusEncoder::setComplexity(int32_t complexity)
{
    if (!m_encoder || LibOpus::loaded().opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(complexity)) != OPUS_OK)
        return NResult { -1 };
    return NResult {};
}

NResult NOpusEncoder::setBitrate(int32_t bitsPerSecond)
{
    if (!m_encoder || LibOpus::loaded().opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(bitsPerSecond)) != OPUS_OK)
        return NResult { -1 };
    return NResult {};
}
