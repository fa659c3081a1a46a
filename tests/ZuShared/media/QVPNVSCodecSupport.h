#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSEncoder.h"

// A B, G, R, X frame and the samples the screen encoder is fed with.
struct NVSFrame {
    int32_t width;
    int32_t height;
    std::vector<uint8_t> pixels;

    NVSFrame(int32_t w, int32_t h, uint32_t rgb = 0)
        : width(w)
        , height(h)
        , pixels(size_t(w) * size_t(h) * 4)
    {
        fill(0, 0, w, h, rgb);
    }

    uint8_t* at(int32_t x, int32_t y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }

    // rgb = R << 16 | G << 8 | B.
    void fill(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t rgb)
    {
        for (int32_t y = y0; y < y0 + h && y < height; ++y) {
            for (int32_t x = x0; x < x0 + w && x < width; ++x) {
                uint8_t* p = at(x, y);
                p[0] = uint8_t(rgb);
                p[1] = uint8_t(rgb >> 8);
                p[2] = uint8_t(rgb >> 16);
                p[3] = 255;
            }
        }
    }

    // Deterministic detail (a small linear congruential generator).
    void noise(int32_t x0, int32_t y0, int32_t w, int32_t h, uint32_t seed)
    {
        uint32_t state = seed * 2654435761u + 1;
        for (int32_t y = y0; y < y0 + h && y < height; ++y) {
            for (int32_t x = x0; x < x0 + w && x < width; ++x) {
                uint8_t* p = at(x, y);
                for (int32_t c = 0; c < 3; ++c) {
                    state = state * 1664525u + 1013904223u;
                    p[c] = uint8_t(state >> 24);
                }
                p[3] = 255;
            }
        }
    }

    // Smooth shading with fine texture, like photographs and antialiased
    // text: what the DCT tiles are for.
    void pattern(int32_t x0, int32_t y0, int32_t w, int32_t h)
    {
        for (int32_t y = y0; y < y0 + h && y < height; ++y) {
            for (int32_t x = x0; x < x0 + w && x < width; ++x) {
                uint8_t* p = at(x, y);
                p[0] = uint8_t(40 + x * 2 + ((x * y) & 7) * 3);
                p[1] = uint8_t(60 + y * 3 + ((x ^ y) & 3) * 5);
                p[2] = uint8_t(200 - x - y);
                p[3] = 255;
            }
        }
    }

    // A sample of this frame; rects null means an idle frame.
    NSmartPtr<NMediaSample> sample(const std::vector<NIntRect>* rects, double time = -1.0) const
    {
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaTypeRGBA, type);
        type->setIntForKey(kNMediaTypeWidth, width);
        type->setIntForKey(kNMediaTypeHeight, height);
        type->setIntForKey(kNMediaTypePitch, width * 4);
        NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>(pixels.data(), uint64_t(pixels.size()));
        NSmartPtr<NMutableMediaSample> out;
        NMutableMediaSample::create(type, buffer, 0, time, out);
        if (rects) {
            NSmartPtr<NSampleInfoRects> info = NMakeObject<NSampleInfoRects>();
            for (const NIntRect& r : *rects)
                info->rects().append(r);
            out->setAttachment(kNMediaSampleAttachmentRects, info);
        }
        return NSmartPtr<NMediaSample>(out.get());
    }

    NSmartPtr<NMediaSample> fullSample(double time = -1.0) const
    {
        std::vector<NIntRect> rects { { 0, 0, width, height } };
        return sample(&rects, time);
    }
};

inline std::vector<uint8_t> nvsBytes(NMediaSample* sample)
{
    std::vector<uint8_t> out;
    if (sample && sample->bufferNoRetain()) {
        NMediaSampleBuffer* buffer = sample->bufferNoRetain();
        out.assign(buffer->bytes(), buffer->bytes() + buffer->length());
    }
    return out;
}

// An encoder on the processor path.
inline NSmartPtr<QVPNVSEncoder> nvsEncoder()
{
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    encoder->setShouldUseOpenCL(false);
    return encoder;
}

// Encodes one sample and pulls its frame; fails the test on an error.
inline std::vector<uint8_t> nvsEncode(QVPNVSEncoder* encoder, NMediaSample* sample)
{
    NResult result = encoder->putSample(sample, 0);
    EXPECT_EQ(result.m_code, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    return nvsBytes(out.get());
}

inline ::testing::AssertionResult nvsStatesAgree(const QVPNVSEncoder& encoder, const QVPNVSDecoder& decoder)
{
    char why[160] = {};
    if (QVPNVSStatesAgree(encoder, decoder, why, sizeof(why)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

inline double nvsPSNR(const NVSFrame& frame, const QVPNVSDecoder& decoder)
{
    double sum = 0;
    size_t n = 0;
    for (int32_t y = 0; y < frame.height; ++y) {
        for (int32_t x = 0; x < frame.width; ++x) {
            const uint8_t* a = &frame.pixels[(size_t(y) * size_t(frame.width) + size_t(x)) * 4];
            const uint8_t* b = decoder.pixels() + size_t(y) * decoder.pitch() + size_t(x) * 4;
            for (int32_t c = 0; c < 3; ++c) {
                double d = double(a[c]) - double(b[c]);
                sum += d * d;
                ++n;
            }
        }
    }
    if (sum == 0)
        return 99.0;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}
