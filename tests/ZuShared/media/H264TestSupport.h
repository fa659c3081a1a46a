#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Frames for the H.264 tests: synthetic 4:2:0 pictures, the access units
// of length-prefixed NAL units taken apart, and libavcodec's H.264 decoder
// as the outside reader of the stream.

// One planar 4:2:0 picture; chroma planes ((w + 1) / 2) x ((h + 1) / 2).
struct H264TestPicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> y, u, v;

    int32_t chromaWidth() const { return (width + 1) / 2; }
    int32_t chromaHeight() const { return (height + 1) / 2; }

    // Smooth gradients with a moving block, so that the frames differ and
    // the edges (including the last column and row) carry their own values.
    static H264TestPicture make(int32_t width, int32_t height, int32_t frame)
    {
        H264TestPicture p;
        p.width = width;
        p.height = height;
        p.y.resize(size_t(width) * size_t(height));
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c) {
                bool block = c >= (frame * 4) % width && c < (frame * 4) % width + 8 && r >= 4 && r < 12;
                p.y[size_t(r) * size_t(width) + size_t(c)] = uint8_t(block ? 230 : 40 + (r * 3 + c * 2) % 150);
            }
        int32_t cw = p.chromaWidth(), ch = p.chromaHeight();
        p.u.resize(size_t(cw) * size_t(ch));
        p.v.resize(size_t(cw) * size_t(ch));
        for (int32_t r = 0; r < ch; ++r)
            for (int32_t c = 0; c < cw; ++c) {
                // The last column and row stand out, so that losing them shows.
                bool edge = c == cw - 1 || r == ch - 1;
                p.u[size_t(r) * size_t(cw) + size_t(c)] = uint8_t(edge ? 200 : 100 + (c * 2) % 40);
                p.v[size_t(r) * size_t(cw) + size_t(c)] = uint8_t(edge ? 60 : 120 + (r * 2) % 40);
            }
        return p;
    }

    // Bi-planar bytes: luma rows of `yPitch`, then at `uvOffset` rows of
    // interleaved CbCr of `uvPitch`.
    std::vector<uint8_t> biPlanar(int32_t yPitch, int32_t uvOffset, int32_t uvPitch) const
    {
        std::vector<uint8_t> bytes(size_t(uvOffset) + size_t(uvPitch) * size_t(chromaHeight()), 0xEE);
        for (int32_t r = 0; r < height; ++r)
            std::memcpy(&bytes[size_t(r) * size_t(yPitch)], &y[size_t(r) * size_t(width)], size_t(width));
        for (int32_t r = 0; r < chromaHeight(); ++r)
            for (int32_t c = 0; c < chromaWidth(); ++c) {
                bytes[size_t(uvOffset) + size_t(r) * size_t(uvPitch) + size_t(2 * c)] = u[size_t(r * chromaWidth() + c)];
                bytes[size_t(uvOffset) + size_t(r) * size_t(uvPitch) + size_t(2 * c + 1)] = v[size_t(r * chromaWidth() + c)];
            }
        return bytes;
    }
};

// The NAL units of an access unit of 4-byte big-endian lengths; false when
// the lengths do not cover the bytes exactly.
inline bool h264SplitLengthPrefixed(const uint8_t* bytes, uint64_t length, std::vector<std::vector<uint8_t>>& units)
{
    units.clear();
    uint64_t at = 0;
    while (at < length) {
        if (length - at < 4)
            return false;
        uint64_t n = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 | bytes[at + 3];
        at += 4;
        if (n == 0 || n > length - at)
            return false;
        units.emplace_back(bytes + at, bytes + at + n);
        at += n;
    }
    return true;
}

inline bool h264HasNALType(const std::vector<std::vector<uint8_t>>& units, int type)
{
    for (const auto& unit : units)
        if ((unit[0] & 0x1F) == type)
            return true;
    return false;
}

// libavcodec's H.264 decoder over Annex B input, one thread.
class H264TestDecoder {
public:
    H264TestDecoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec)
            return;
        m_context = avcodec_alloc_context3(codec);
        m_context->thread_count = 1;
        if (avcodec_open2(m_context, codec, nullptr) < 0)
            avcodec_free_context(&m_context);
        m_frame = av_frame_alloc();
    }
    ~H264TestDecoder()
    {
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    bool ready() const { return m_context != nullptr; }

    // Decodes one Annex B chunk; decoded pictures are appended.
    bool decode(const std::vector<uint8_t>& annexB) { return send(annexB.data(), annexB.size()); }
    bool finish() { return send(nullptr, 0); }

    std::vector<H264TestPicture> pictures;
    std::vector<bool> keyFrames;

private:
    bool send(const uint8_t* bytes, size_t length)
    {
        AVPacket* packet = av_packet_alloc();
        if (bytes) {
            if (av_new_packet(packet, int(length)) < 0)
                return false;
            std::memcpy(packet->data, bytes, length);
        }
        int sent = avcodec_send_packet(m_context, bytes ? packet : nullptr);
        av_packet_free(&packet);
        if (sent < 0)
            return false;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            H264TestPicture p;
            p.width = m_frame->width;
            p.height = m_frame->height;
            for (int32_t r = 0; r < p.height; ++r)
                p.y.insert(p.y.end(), m_frame->data[0] + r * m_frame->linesize[0], m_frame->data[0] + r * m_frame->linesize[0] + p.width);
            for (int32_t r = 0; r < p.chromaHeight(); ++r) {
                p.u.insert(p.u.end(), m_frame->data[1] + r * m_frame->linesize[1], m_frame->data[1] + r * m_frame->linesize[1] + p.chromaWidth());
                p.v.insert(p.v.end(), m_frame->data[2] + r * m_frame->linesize[2], m_frame->data[2] + r * m_frame->linesize[2] + p.chromaWidth());
            }
            keyFrames.push_back(m_frame->key_frame != 0);
            pictures.push_back(std::move(p));
        }
        return true;
    }

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
};

// Peak signal-to-noise ratio in dB; 99 for identical planes.
inline double h264PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// An access unit of length-prefixed NAL units with start codes instead.
inline std::vector<uint8_t> h264AnnexBFromUnits(const std::vector<std::vector<uint8_t>>& units)
{
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        out.insert(out.end(), { 0, 0, 0, 1 });
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}
