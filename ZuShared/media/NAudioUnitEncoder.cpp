#include "ZuShared/media/NAudioUnitEncoder.h"

#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferPool.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/AudioCodecs.h"

#define kModule "NAudioUnitEncoder"

N_REGISTER_CLASS(NAudioUnitEncoder, NAudioEncoder, 1);

namespace {

// A codec status counts by its low 16 bits, taken as a signed number.
int16_t codecStatus16(int32_t status)
{
    return int16_t(uint32_t(status) & 0xFFFF);
}

// The four bytes of the 16-bit status sign-extended, most significant
// first; bytes that are no printable character show as '.'.
void codecStatusChars(int16_t status, char out[4])
{
    uint32_t value = uint32_t(int32_t(status));
    for (int i = 0; i < 4; ++i) {
        char c = char((value >> (24 - 8 * i)) & 0xFF);
        out[i] = c >= 0x20 && c < 0x7F ? c : '.';
    }
}

} // namespace

NAudioUnitEncoder::NAudioUnitEncoder()
{
    NMediaSampleBufferPool::create(m_bufferPool);
}

NAudioUnitEncoder::~NAudioUnitEncoder()
{
    releaseCodec();
}

void NAudioUnitEncoder::releaseCodec()
{
    if (m_codec)
        m_codec->uninitialize();
    m_codec = nullptr;
}

void NAudioUnitEncoder::copyName(NSmartPtr<NString>& out)
{
    out = m_codecName;
}

NResult NAudioUnitEncoder::setInputType(NMediaType* type)
{
    if (!type || type->subType() != kNMediaTypePCM || !type->hasKey(kNMediaTypeChannels)
        || !type->hasKey(kNMediaTypeSampleRate) || !type->hasKey(kNMediaTypeDepthBits))
        return NResult { -1 };
    int64_t channels = type->int64ForKey(kNMediaTypeChannels);
    int64_t rate = type->int64ForKey(kNMediaTypeSampleRate);
    int64_t depth = type->int64ForKey(kNMediaTypeDepthBits);
    // The codec is told of 16-bit samples whatever the type says, and the
    // produce call sizes its packet count by depth and channels: other
    // depths would be read as noise, zero channels would divide by zero.
    if (depth != 16 || channels < 1 || channels > 64 || rate <= 0 || rate > 1000000) {
        NLog(kModule, this, 3, "input of %lld bits x %lld channels at %lld Hz refused", (long long)depth,
            (long long)channels, (long long)rate);
        return NResult { -1 };
    }
    releaseCodec();
    m_channels = channels;
    m_sampleRate = rate;
    m_depthBits = depth;
    m_outputType = nullptr;

    NSmartPtr<NMutableMediaType> output;
    NMutableMediaType::createAudio(kNMediaTypeMP4A, output);
    output->setIntForKey(kNMediaTypeChannels, int32_t(channels));
    output->setIntForKey(kNMediaTypeSampleRate, int32_t(rate));

    vmac::AudioStreamDescription input;
    input.sampleRate = double(rate);
    input.formatID = vmac::kAudioFormatLinearPCM;
    input.formatFlags = vmac::kLinearPCMSignedInteger | vmac::kLinearPCMPacked;
    input.bytesPerPacket = uint32_t(channels * 2);
    input.framesPerPacket = 1;
    input.bytesPerFrame = uint32_t(channels * 2);
    input.channelsPerFrame = uint32_t(channels);
    input.bitsPerChannel = 16;
    vmac::AudioStreamDescription encoded;
    encoded.sampleRate = double(rate);
    encoded.formatID = vmac::kAudioFormatAAC;
    encoded.framesPerPacket = 1024;
    encoded.channelsPerFrame = uint32_t(channels);

    NSmartPtr<vmac::AudioCodecs> codecs;
    vmac::AudioCodecs::current(codecs);
    NSmartPtr<vmac::AudioComponent> component;
    while (codecs) {
        NSmartPtr<vmac::AudioComponent> previous = component;
        codecs->findNext(previous, vmac::kAudioComponentEncoder, 0, 0, component);
        if (!component)
            break;
        component->copyName(m_codecName);
        NLog(kModule, this, 3, "checking %N", static_cast<NObject*>(m_codecName.get()));
        NSmartPtr<vmac::AudioCodec> codec;
        if (component->instantiate(codec).failed())
            continue;
        NSmartPtr<NString> format;
        if (codec->copyFormatName(format) == vmac::kCodecNoError && format)
            NLog(kModule, this, 3, "format %@", static_cast<NObject*>(format.get()));
        uint32_t minimum = 0;
        uint32_t maximum = 0;
        codec->getUInt32Property(vmac::kCodecPropertyMinimumInputPackets, minimum);
        codec->getUInt32Property(vmac::kCodecPropertyMaximumPacketSize, maximum);
        NLog(kModule, this, 3, "min %d max %d", int32_t(minimum), int32_t(maximum));
        std::vector<vmac::AudioStreamDescription> formats;
        codec->copyFormats(vmac::kCodecPropertyInputFormats, formats);
        codec->copyFormats(vmac::kCodecPropertyOutputFormats, formats);
        int16_t status = codecStatus16(codec->initialize(input, encoded, nullptr, 0));
        if (status) {
            NLog(kModule, this, 3, "audio codec init fail %d", int32_t(status));
            codec->uninitialize();
            continue;
        }
        NLog(kModule, this, 3, "audio codec initialized");
        m_outputType = output.get();
        m_codec = codec;
        return NResult {};
    }
    return NResult { -1 };
}

NResult NAudioUnitEncoder::putSample(NMediaSample* sample, int32_t)
{
    if (!m_codec || !sample)
        return NResult { -1 };
    if (sample->flags() & kNMediaSampleFlagResetCodec)
        m_codec->reset();
    double time = sample->flags() & kNMediaSampleFlagTimeStamp ? sample->timeStamp() : -1.0;
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    uint64_t remaining = buffer ? buffer->length() : 0;
    const uint8_t* bytes = remaining ? buffer->bytes() : nullptr;
    while (remaining) {
        uint32_t chunk = uint32_t(std::min<uint64_t>(remaining, UINT32_MAX));
        vmac::AudioPacketDescription packet { 0, 0, chunk };
        uint32_t taken = chunk;
        uint32_t packets = 1;
        int16_t status = codecStatus16(m_codec->appendInputData(bytes, taken, packets, &packet));
        if (status) {
            char c[4];
            codecStatusChars(status, c);
            NLog(kModule, this, 2, "err %d, '%c%c%c%c'", int32_t(status), c[0], c[1], c[2], c[3]);
            return NResult { -1 };
        }
        taken = std::min(taken, chunk);
        bytes += taken;
        remaining -= taken;
        uint64_t before = m_pendingOutput ? m_pendingOutput->length() : 0;
        collectOutput(time);
        uint64_t after = m_pendingOutput ? m_pendingOutput->length() : 0;
        // A codec that takes nothing and gives nothing would hold this loop
        // for ever.
        if (!taken && after == before) {
            NLog(kModule, this, 2, "codec takes no input");
            return NResult { -1 };
        }
    }
    return NResult {};
}

void NAudioUnitEncoder::collectOutput(double time)
{
    NSmartPtr<NMediaSampleBufferPooled> fresh;
    uint32_t status = 0;
    do {
        uint32_t bytes = kOutputBufferSize;
        uint32_t packets = uint32_t(kOutputBufferSize / (m_depthBits * m_channels / 8));
        int16_t result = codecStatus16(m_codec->produceOutputPackets(m_outputBuffer, bytes, packets, nullptr, status));
        if (result) {
            char c[4];
            codecStatusChars(result, c);
            NLog(kModule, this, 2, "err2 %d, '%c%c%c%c'", int32_t(result), c[0], c[1], c[2], c[3]);
            break;
        }
        bytes = std::min(bytes, kOutputBufferSize);
        if (!bytes)
            continue;
        if (m_pendingOutput) {
            m_pendingOutput->bufferNoRetain()->appendBytes(m_outputBuffer, bytes);
            continue;
        }
        if (!fresh)
            m_bufferPool->getBuffer(fresh);
        fresh->appendBytes(m_outputBuffer, bytes);
    } while (status == vmac::kCodecProduceHasMore);
    if (fresh) {
        NMediaSample::create(m_outputType, fresh, time >= 0 ? uint64_t(kNMediaSampleFlagTimeStamp) : 0, nullptr, time,
            m_pendingOutput);
    }
}

void NAudioUnitEncoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    out = m_pendingOutput;
    m_pendingOutput = nullptr;
}

void NAudioUnitEncoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createAudio(kNMediaTypeMP4A, type);
    NSmartPtr<NMutableArray> types;
    NMutableArray::withObject(type, types);
    out = types.get();
}

void NAudioUnitEncoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = m_outputType;
}

NResult NAudioUnitEncoder::setOutputType(NMediaType* type)
{
    return NResult { type && type->subType() == kNMediaTypeMP4A ? 0 : -1 };
}
