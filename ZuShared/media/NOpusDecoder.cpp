#include "ZuShared/media/NOpusDecoder.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NOpusDecoder"

N_REGISTER_CLASS(NOpusDecoder, NAudioDecoder, 1);

NOpusDecoder::NOpusDecoder()
{
    NMutableData::create(m_pcmBuffer);
}

NOpusDecoder::~NOpusDecoder()
{
    if (m_decoder)
        LibOpus::loaded().opus_decoder_destroy(m_decoder);
}

NResult NOpusDecoder::setInputType(NMediaType* type)
{
    if (!type || type->subType() != kNMediaTypeOpus || !type->hasKey(kNMediaTypeSampleRate)
        || !type->hasKey(kNMediaTypeChannels))
        return NResult { -1 };
    int64_t rate = type->int64ForKey(kNMediaTypeSampleRate);
    int64_t channels = type->int64ForKey(kNMediaTypeChannels);
    if (!NOpusRateAccepted(rate) || (channels != 1 && channels != 2))
        return NResult { -1 };
    // Without libopus no decoder is created: a failed creation, which the
    // log line explains.
    const LibOpus* opus = vmac::LazyLibrarySharedOrLog<LibOpus>(kModule, this, "no Opus decoder");
    if (!opus)
        return NResult { kNResultFail };
    int error = 0;
    OpusDecoder* decoder = opus->opus_decoder_create(opus_int32(rate), int(channels), &error);
    if (error != OPUS_OK || !decoder) {
        if (decoder)
            opus->opus_decoder_destroy(decoder);
        return NResult { -1 };
    }
    if (m_decoder)
        opus->opus_decoder_destroy(m_decoder);
    m_decoder = decoder;
    m_sampleRate = int32_t(rate);
    m_channels = int32_t(channels);
    m_pcmBuffer->setLength(uint64_t(m_sampleRate) * uint64_t(m_channels) * 2);
    NMediaType::createPCM(m_channels, m_sampleRate, 16, m_outputType);
    return NResult {};
}

NResult NOpusDecoder::putSample(NMediaSample* sample, int32_t)
{
    if (!m_decoder || !sample)
        return NResult { -1 };
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    uint64_t length = buffer ? buffer->length() : 0;
    // libopus reads a null packet as a lost one and would invent audio.
    int decoded = -1;
    if (length && length <= uint64_t(INT32_MAX)) {
        int most = int(m_pcmBuffer->length() / uint64_t(m_channels) / 2);
        decoded = LibOpus::loaded().opus_decode(m_decoder, buffer->bytes(), opus_int32(length),
            reinterpret_cast<opus_int16*>(m_pcmBuffer->mutableBytes()), most, 0);
    }
    if (decoded <= 0) {
        NLog(kModule, this, 3, "opus decode failed");
        return NResult { -1 };
    }
    bool stamped = sample->flags() & kNMediaSampleFlagTimeStamp;
    NMediaSample::createWithBytes(m_outputType, m_pcmBuffer->bytes(), uint64_t(decoded) * uint64_t(m_channels) * 2,
        stamped ? uint64_t(kNMediaSampleFlagTimeStamp) : 0, nullptr, stamped ? sample->timeStamp() : -1.0, m_pendingSample);
    return NResult {};
}

void NOpusDecoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    out = m_pendingSample;
    m_pendingSample = nullptr;
}

void NOpusDecoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type = m_outputType;
    if (!type)
        NMediaType::createAudio(kNMediaTypePCM, type);
    NSmartPtr<NMutableArray> types;
    NMutableArray::withObject(type, types);
    out = types.get();
}

void NOpusDecoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = m_outputType;
}

NResult NOpusDecoder::setOutputType(NMediaType*)
{
    return NResult { kNResultNotImplemented };
}

void NOpusDecoder::copyName(NSmartPtr<NString>& out)
{
    NString::withCString("opus", out);
}
