// The software H.264 encoder at 1080p on the typing and scroll scenes: our
// putSample and pullSample on the captured bi-planar frames (chroma split,
// length-prefixed output) beside the anchor, the bare openh264 encoder coding
// the same frames as I420 with the same settings. Goal: within 1.05x of the
// anchor, with identical bytes ("identical" is 1 when every frame of a fresh
// run matches). The bytes-per-frame runs print the size at quality 0.5,
// 0.75 and 1.0 (QP 25, 12 and 0).

#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpenH264Encoder.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"

namespace H264EncodeBench {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kFrames = 8;
const char* const kScenes[] = { "typing", "scroll" };

// One captured frame: the bi-planar bytes as the screen source hands them
// out (luma rows, then interleaved CbCr rows) and the same picture as I420.
struct Frame {
    std::vector<uint8_t> nv12;
    int32_t yPitch = 0, uvOffset = 0, uvPitch = 0;
    std::vector<uint8_t> i420;
};

std::vector<Frame> captureFrames(const char* sceneName)
{
    std::vector<Frame> frames;
    (void)vmac::Machine::resetForTesting(R"({"displays": {"scene": "typing"}})");
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server || !server->setScene(sceneName))
        return frames;
    NSmartPtr<vmac::DesktopScene> scene;
    server->copyScene(scene);
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("H264Bench", queue);
    std::mutex mutex;
    std::condition_variable arrived;
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    properties.showCursor = false;
    properties.destinationRect = NRectFromIntRect(NIntRect { 0, 0, kWidth, kHeight });
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(1, kWidth, kHeight, vmac::kPixelFormat420VideoRange, properties, queue,
        [&](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface, vmac::DisplayStreamUpdate*) {
            if (status != vmac::DisplayStreamFrameStatus::Complete || !surface
                || surface->lock(vmac::kSurfaceLockReadOnly).failed())
                return;
            Frame frame;
            const uint8_t* base = surface->baseAddress();
            frame.yPitch = int32_t(surface->bytesPerRowOfPlane(0));
            frame.uvPitch = int32_t(surface->bytesPerRowOfPlane(1));
            frame.uvOffset = int32_t(surface->baseAddressOfPlane(1) - base);
            frame.nv12.assign(base, base + frame.uvOffset + int64_t(frame.uvPitch) * (kHeight / 2));
            const uint8_t* y = surface->baseAddressOfPlane(0);
            const uint8_t* uv = surface->baseAddressOfPlane(1);
            for (int32_t r = 0; r < kHeight; ++r)
                frame.i420.insert(frame.i420.end(), y + int64_t(r) * frame.yPitch, y + int64_t(r) * frame.yPitch + kWidth);
            for (int plane = 0; plane < 2; ++plane)
                for (int32_t r = 0; r < kHeight / 2; ++r)
                    for (int32_t c = 0; c < kWidth / 2; ++c)
                        frame.i420.push_back(uv[int64_t(r) * frame.uvPitch + 2 * c + plane]);
            (void)surface->unlock(vmac::kSurfaceLockReadOnly);
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(std::move(frame));
            arrived.notify_all();
        },
        stream);
    if (!stream || stream->start() != vmac::kDisplayErrorNone)
        return frames;
    for (int32_t i = 0; i < kFrames; ++i) {
        if (i > 0)
            scene->step();
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= size_t(i + 1); }))
            break;
    }
    (void)stream->stop();
    queue->drain();
    (void)vmac::Machine::resetForTesting();
    frames.resize(std::min<size_t>(frames.size(), kFrames));
    return frames;
}

const std::vector<Frame>& framesOf(int scene)
{
    static std::vector<Frame> captured[2] = { captureFrames(kScenes[0]), captureFrames(kScenes[1]) };
    return captured[scene];
}

// The anchor: the library alone, with the settings of our encoder.
struct BareEncoder {
    ISVCEncoder* encoder = nullptr;

    explicit BareEncoder(double quality)
    {
        if (WelsCreateSVCEncoder(&encoder) != 0)
            return;
        int trace = WELS_LOG_ERROR;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        SEncParamExt p;
        encoder->GetDefaultParams(&p);
        p.iUsageType = SCREEN_CONTENT_REAL_TIME;
        p.iPicWidth = kWidth;
        p.iPicHeight = kHeight;
        p.iTargetBitrate = 5000000;
        p.iRCMode = RC_OFF_MODE;
        p.fMaxFrameRate = 60;
        p.iSpatialLayerNum = 1;
        p.sSpatialLayers[0].iVideoWidth = kWidth;
        p.sSpatialLayers[0].iVideoHeight = kHeight;
        p.sSpatialLayers[0].fFrameRate = 60;
        p.sSpatialLayers[0].iSpatialBitrate = 5000000;
        p.iComplexityMode = LOW_COMPLEXITY;
        p.uiIntraPeriod = 120;
        p.bEnableFrameSkip = false;
        encoder->InitializeExt(&p);
        int format = videoFormatI420;
        encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        p.sSpatialLayers[0].iDLayerQp = int(p.iMaxQp - (p.iMaxQp - p.iMinQp) * quality);
        encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
        SFrameBSInfo sets {};
        encoder->EncodeParameterSets(&sets);
    }
    ~BareEncoder()
    {
        if (encoder) {
            encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }

    // The frame's NAL units, each behind its start code.
    std::vector<uint8_t> encode(const Frame& frame, long long timeMs)
    {
        SSourcePicture picture {};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = kWidth;
        picture.iPicHeight = kHeight;
        uint8_t* bytes = const_cast<uint8_t*>(frame.i420.data());
        picture.pData[0] = bytes;
        picture.pData[1] = bytes + kWidth * kHeight;
        picture.pData[2] = bytes + kWidth * kHeight * 5 / 4;
        picture.iStride[0] = kWidth;
        picture.iStride[1] = picture.iStride[2] = kWidth / 2;
        picture.uiTimeStamp = timeMs;
        SFrameBSInfo info {};
        std::vector<uint8_t> out;
        if (encoder->EncodeFrame(&picture, &info) != 0)
            return out;
        for (int i = 0; i < info.iLayerNum; ++i) {
            const SLayerBSInfo& layer = info.sLayerInfo[i];
            int total = 0;
            for (int j = 0; j < layer.iNalCount; ++j)
                total += layer.pNalLengthInByte[j];
            out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + total);
        }
        return out;
    }
};

std::vector<NSmartPtr<NMediaSample>> samplesOf(const std::vector<Frame>& frames)
{
    std::vector<NSmartPtr<NMediaSample>> samples;
    for (size_t i = 0; i < frames.size(); ++i) {
        NSmartPtr<NMutableMediaType> type;
        NMutableMediaType::createVideo(kNMediaType420v, type);
        type->setIntForKey(kNMediaTypeWidth, kWidth);
        type->setIntForKey(kNMediaTypeHeight, kHeight);
        type->setIntForKey(kNMediaTypeYPitch, frames[i].yPitch);
        type->setIntForKey(kNMediaTypeUVOffset, frames[i].uvOffset);
        type->setIntForKey(kNMediaTypeUVPitch, frames[i].uvPitch);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(type, frames[i].nv12.data(), frames[i].nv12.size(), 0, nullptr, double(i) / 60, sample);
        samples.push_back(sample);
    }
    return samples;
}

NSmartPtr<NOpenH264Encoder> ourEncoder(double quality)
{
    NSmartPtr<NOpenH264Encoder> encoder = NMakeObject<NOpenH264Encoder>();
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaType420v, type);
    type->setIntForKey(kNMediaTypeWidth, kWidth);
    type->setIntForKey(kNMediaTypeHeight, kHeight);
    if (encoder->setInputType(type).failed() || encoder->setQuality(quality).failed())
        return nullptr;
    return encoder;
}

// Our access unit with start codes instead of lengths.
std::vector<uint8_t> annexBOf(NMediaSample* sample)
{
    std::vector<uint8_t> out;
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    const uint8_t* bytes = buffer->bytes();
    uint64_t length = buffer->length();
    for (uint64_t at = 0; at + 4 <= length;) {
        uint64_t n = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 | bytes[at + 3];
        at += 4;
        if (n > length - at)
            break;
        out.insert(out.end(), { 0, 0, 0, 1 });
        out.insert(out.end(), bytes + at, bytes + at + n);
        at += n;
    }
    return out;
}

// Whether a fresh run of both encoders gives the same bytes for every frame.
bool identicalBytes(const std::vector<Frame>& frames, double quality)
{
    NSmartPtr<NOpenH264Encoder> ours = ourEncoder(quality);
    BareEncoder bare(quality);
    std::vector<NSmartPtr<NMediaSample>> samples = samplesOf(frames);
    if (!ours || !bare.encoder)
        return false;
    for (size_t i = 0; i < frames.size(); ++i) {
        NSmartPtr<NMediaSample> out;
        if (ours->putSample(samples[i], 0).failed())
            return false;
        ours->pullSample(out);
        if (!out || annexBOf(out) != bare.encode(frames[i], (long long)(i * 1000 / 60)))
            return false;
    }
    return true;
}

void BM_OpenH264BareAnchor(benchmark::State& state)
{
    const std::vector<Frame>& frames = framesOf(int(state.range(0)));
    state.SetLabel(kScenes[state.range(0)]);
    BareEncoder bare(0.5);
    if (frames.size() != size_t(kFrames) || !bare.encoder) {
        state.SkipWithError("no frames or no encoder");
        return;
    }
    uint64_t bytes = 0, n = 0;
    for (auto _ : state) {
        std::vector<uint8_t> out = bare.encode(frames[n % frames.size()], (long long)(n * 1000 / 60));
        bytes += out.size();
        ++n;
    }
    state.counters["bytes_per_frame"] = double(bytes) / double(n ? n : 1);
}
BENCHMARK(BM_OpenH264BareAnchor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Our encoder over the frames in turn, one put and pull per iteration.
void putPullLoop(benchmark::State& state, NOpenH264Encoder* encoder, const std::vector<Frame>& frames)
{
    std::vector<NSmartPtr<NMediaSample>> samples = samplesOf(frames);
    uint64_t bytes = 0, n = 0;
    for (auto _ : state) {
        NSmartPtr<NMediaSample> out;
        if (encoder->putSample(samples[n % samples.size()], 0).failed()) {
            state.SkipWithError("putSample failed");
            break;
        }
        encoder->pullSample(out);
        bytes += out ? out->length() : 0;
        ++n;
    }
    state.counters["bytes_per_frame"] = double(bytes) / double(n ? n : 1);
}

void BM_OpenH264EncoderPutPull(benchmark::State& state)
{
    const std::vector<Frame>& frames = framesOf(int(state.range(0)));
    state.SetLabel(kScenes[state.range(0)]);
    NSmartPtr<NOpenH264Encoder> encoder = ourEncoder(0.5);
    if (frames.size() != size_t(kFrames) || !encoder) {
        state.SkipWithError("no frames or no encoder");
        return;
    }
    putPullLoop(state, encoder, frames);
    state.counters["identical"] = identicalBytes(frames, 0.5) ? 1 : 0;
}
BENCHMARK(BM_OpenH264EncoderPutPull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Bytes per frame by quality (x 100) on the typing scene.
void BM_OpenH264EncoderQuality(benchmark::State& state)
{
    const std::vector<Frame>& frames = framesOf(0);
    double quality = double(state.range(0)) / 100;
    NSmartPtr<NOpenH264Encoder> encoder = ourEncoder(quality);
    if (frames.size() != size_t(kFrames) || !encoder) {
        state.SkipWithError("no frames or no encoder");
        return;
    }
    putPullLoop(state, encoder, frames);
    // The sizes of a fresh run over the frames: the IDR frame, then the mean
    // of the others.
    NSmartPtr<NOpenH264Encoder> fresh = ourEncoder(quality);
    std::vector<NSmartPtr<NMediaSample>> samples = samplesOf(frames);
    double idr = 0, others = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        NSmartPtr<NMediaSample> out;
        (void)fresh->putSample(samples[i], 0);
        fresh->pullSample(out);
        (i == 0 ? idr : others) += out ? double(out->length()) : 0;
    }
    state.counters["idr_bytes"] = idr;
    state.counters["p_bytes"] = others / double(samples.size() - 1);
    state.counters["qp"] = double(encoder->parametersForTesting()->sSpatialLayers[0].iDLayerQp);
}
BENCHMARK(BM_OpenH264EncoderQuality)->Arg(50)->Arg(75)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace H264EncodeBench
