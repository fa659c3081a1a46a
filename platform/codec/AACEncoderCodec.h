#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/codec/AudioCodecs.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vmac {

struct LibAVCodec;

// The machine's AAC encoder component: 16-bit signed packed PCM (1 to 8
// channels, 8000 to 96000 Hz) in, raw MPEG-4 AAC-LC packets of 1024 frames
// out, encoded by libavcodec's native "aac" encoder. Input is buffered up to
// eight packets' worth; each produce call encodes every whole packet of it.
// libavcodec is loaded at the first initialisation; without it initialising
// fails with kCodecStateError.
class AACEncoderCodec : public AudioCodec {
    N_CLASS_NAMED(AACEncoderCodec, "vmac::AACEncoderCodec", AudioCodec)
public:
    static constexpr uint32_t kFramesPerPacket = 1024;

    AACEncoderCodec();
    ~AACEncoderCodec() override;

    int32_t copyFormatName(NSmartPtr<NString>& out) override;
    int32_t getUInt32Property(uint32_t property, uint32_t& out) override;
    int32_t copyFormats(uint32_t property, std::vector<AudioStreamDescription>& out) override;

protected:
    int32_t doInitialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
        const void* cookie, uint32_t cookieSize) override;
    void doUninitialize() override;
    int32_t doAppend(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
        const AudioPacketDescription* packets) override;
    int32_t doProduce(void* out, uint32_t& ioBytes, uint32_t& ioPackets, AudioPacketDescription* packets,
        uint32_t& status) override;
    int32_t doReset() override;

private:
    bool openEncoder();
    void closeEncoder();
    int32_t encodeWholePackets();

    // Loaded at the first initialisation.
    const LibAVCodec* m_av = nullptr;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
    int64_t m_nextPts = 0;
    std::vector<uint8_t> m_input;
    std::deque<std::vector<uint8_t>> m_output;
};

} // namespace vmac
