#include "platform/codec/AACEncoderCodec.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/LibAVCodec.h"

#define kModule "vmac"

namespace vmac {

namespace {

constexpr uint32_t kAACBufferedPackets = 8;
// 6144 bits per channel is the most one AAC frame may take.
constexpr uint32_t kAACMaxBytesPerChannel = 768;
constexpr uint32_t kAACRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 };

bool aacRateKnown(double rate)
{
    for (uint32_t known : kAACRates) {
        if (rate == double(known))
            return true;
    }
    return false;
}

} // namespace

AACEncoderCodec::AACEncoderCodec() = default;

AACEncoderCodec::~AACEncoderCodec()
{
    closeEncoder();
}

int32_t AACEncoderCodec::copyFormatName(NSmartPtr<NString>& out)
{
    NString::withCString("MPEG-4 AAC LC", out);
    return kCodecNoError;
}

int32_t AACEncoderCodec::getUInt32Property(uint32_t property, uint32_t& out)
{
    out = 0;
    if (property == kCodecPropertyMinimumInputPackets) {
        out = kFramesPerPacket;
        return kCodecNoError;
    }
    if (property == kCodecPropertyMaximumPacketSize) {
        out = kAACMaxBytesPerChannel * (m_channels ? m_channels : 2);
        return kCodecNoError;
    }
    return kCodecUnknownProperty;
}

int32_t AACEncoderCodec::copyFormats(uint32_t property, std::vector<AudioStreamDescription>& out)
{
    out.clear();
    if (property != kCodecPropertyInputFormats && property != kCodecPropertyOutputFormats)
        return kCodecUnknownProperty;
    for (uint32_t rate : kAACRates) {
        AudioStreamDescription description;
        description.sampleRate = rate;
        if (property == kCodecPropertyInputFormats) {
            description.formatID = kAudioFormatLinearPCM;
            description.formatFlags = kLinearPCMSignedInteger | kLinearPCMPacked;
            description.framesPerPacket = 1;
            description.bitsPerChannel = 16;
        } else {
            description.formatID = kAudioFormatAAC;
            description.framesPerPacket = kFramesPerPacket;
        }
        out.push_back(description);
    }
    return kCodecNoError;
}

int32_t AACEncoderCodec::doInitialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
    const void*, uint32_t)
{
    uint32_t channels = input.channelsPerFrame;
    bool inputUsable = input.formatID == kAudioFormatLinearPCM
        && (input.formatFlags & (kLinearPCMSignedInteger | kLinearPCMPacked)) == (kLinearPCMSignedInteger | kLinearPCMPacked)
        && input.bitsPerChannel == 16 && channels >= 1 && channels <= 8 && input.bytesPerFrame == 2 * channels
        && input.bytesPerPacket == input.bytesPerFrame && input.framesPerPacket == 1 && aacRateKnown(input.sampleRate);
    bool outputUsable = output.formatID == kAudioFormatAAC && output.sampleRate == input.sampleRate
        && output.channelsPerFrame == channels
        && (output.framesPerPacket == kFramesPerPacket || output.framesPerPacket == 0);
    if (!inputUsable || !outputUsable)
        return kCodecUnsupportedFormat;
    m_sampleRate = uint32_t(input.sampleRate);
    m_channels = channels;
    // The library is loaded here, at the first encoder, and said so in the
    // log when it is missing.
    m_av = LibAVCodec::shared();
    if (!m_av)
        return kCodecStateError;
    if (!openEncoder()) {
        closeEncoder();
        return kCodecUnsupportedFormat;
    }
    return kCodecNoError;
}

void AACEncoderCodec::doUninitialize()
{
    closeEncoder();
}

bool AACEncoderCodec::openEncoder()
{
    // The library's own chatter (statistics on closing) goes nowhere.
    if (!m_av)
        return false;
    static const bool quiet = [av = m_av] {
        av->av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    const AVCodec* codec = m_av->avcodec_find_encoder_by_name("aac");
    if (!codec)
        return false;
    m_context = m_av->avcodec_alloc_context3(codec);
    m_frame = m_av->av_frame_alloc();
    m_packet = m_av->av_packet_alloc();
    if (!m_context || !m_frame || !m_packet)
        return false;
    m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_context->sample_rate = int(m_sampleRate);
    m_av->av_channel_layout_default(&m_context->ch_layout, int(m_channels));
    m_context->bit_rate = 64000 * int64_t(m_channels);
    m_context->profile = FF_PROFILE_AAC_LOW;
    m_context->time_base = AVRational { 1, int(m_sampleRate) };
    int opened = m_av->avcodec_open2(m_context, codec, nullptr);
    if (opened < 0) {
        NLog(kModule, this, 2, "aac encoder refuses %u Hz x %u (%d)", m_sampleRate, m_channels, opened);
        return false;
    }
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->nb_samples = int(kFramesPerPacket);
    m_frame->sample_rate = int(m_sampleRate);
    if (m_av->av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0
        || m_av->av_frame_get_buffer(m_frame, 0) < 0)
        return false;
    m_nextPts = 0;
    return true;
}

void AACEncoderCodec::closeEncoder()
{
    if (m_av) {
        m_av->avcodec_free_context(&m_context);
        m_av->av_frame_free(&m_frame);
        m_av->av_packet_free(&m_packet);
    }
    m_input.clear();
    m_output.clear();
}

int32_t AACEncoderCodec::doAppend(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
    const AudioPacketDescription*)
{
    uint32_t frameBytes = 2 * m_channels;
    uint64_t capacity = uint64_t(kAACBufferedPackets) * kFramesPerPacket * frameBytes;
    uint64_t room = capacity > m_input.size() ? capacity - m_input.size() : 0;
    uint32_t taken = uint32_t(std::min<uint64_t>(ioBytes, room));
    if (taken && !data) {
        ioBytes = 0;
        ioPackets = 0;
        return kCodecBadSize;
    }
    m_input.insert(m_input.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + taken);
    ioBytes = taken;
    ioPackets = taken ? 1 : 0;
    return kCodecNoError;
}

int32_t AACEncoderCodec::encodeWholePackets()
{
    uint64_t packetBytes = uint64_t(kFramesPerPacket) * 2 * m_channels;
    uint64_t offset = 0;
    int32_t status = kCodecNoError;
    while (m_input.size() - offset >= packetBytes) {
        if (m_av->av_frame_make_writable(m_frame) < 0) {
            status = kCodecEncodingFailed;
            break;
        }
        const uint8_t* pcm = m_input.data() + offset;
        for (uint32_t c = 0; c < m_channels; ++c) {
            float* plane = reinterpret_cast<float*>(m_frame->extended_data[c]);
            for (uint32_t i = 0; i < kFramesPerPacket; ++i) {
                int16_t value;
                std::memcpy(&value, pcm + 2 * (uint64_t(i) * m_channels + c), 2);
                plane[i] = float(value) / 32768.0f;
            }
        }
        m_frame->pts = m_nextPts;
        m_nextPts += kFramesPerPacket;
        offset += packetBytes;
        if (m_av->avcodec_send_frame(m_context, m_frame) < 0) {
            status = kCodecEncodingFailed;
            break;
        }
        for (;;) {
            int received = m_av->avcodec_receive_packet(m_context, m_packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                break;
            if (received < 0) {
                status = kCodecEncodingFailed;
                break;
            }
            m_output.emplace_back(m_packet->data, m_packet->data + m_packet->size);
            m_av->av_packet_unref(m_packet);
        }
        if (status != kCodecNoError)
            break;
    }
    m_input.erase(m_input.begin(), m_input.begin() + int64_t(offset));
    return status;
}

int32_t AACEncoderCodec::doProduce(void* out, uint32_t& ioBytes, uint32_t& ioPackets, AudioPacketDescription* packets,
    uint32_t& status)
{
    int32_t result = encodeWholePackets();
    uint32_t written = 0;
    uint32_t count = 0;
    while (!m_output.empty() && count < ioPackets && m_output.front().size() <= uint64_t(ioBytes - written)) {
        const std::vector<uint8_t>& packet = m_output.front();
        if (out)
            std::memcpy(static_cast<uint8_t*>(out) + written, packet.data(), packet.size());
        if (packets)
            packets[count] = AudioPacketDescription { int64_t(written), 0, uint32_t(packet.size()) };
        written += uint32_t(packet.size());
        ++count;
        m_output.pop_front();
    }
    ioBytes = written;
    ioPackets = count;
    // A buffer too small for the next packet would leave it waiting forever.
    if (result == kCodecNoError && !count && !m_output.empty())
        result = kCodecBadSize;
    if (result != kCodecNoError)
        status = kCodecProduceFailure;
    else if (!m_output.empty())
        status = kCodecProduceHasMore;
    else
        status = count ? kCodecProduceSuccess : kCodecProduceNeedsInput;
    return result;
}

int32_t AACEncoderCodec::doReset()
{
    closeEncoder();
    return openEncoder() ? kCodecNoError : kCodecStateError;
}

} // namespace vmac
