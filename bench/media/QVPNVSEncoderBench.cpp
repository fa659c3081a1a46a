// The screen encoder over the virtual machine's scenes at 1920x1080 and
// 2560x1440: milliseconds and bytes per frame, frames until the picture is
// sharp and its PSNR (decoded by the codec's own decoder), beside, in the
// same run, the anchors on the same frames: one plain copy of a frame,
// libjpeg-turbo compressing a whole frame (the same transform, 4:4:4, the
// factor-8 tables) and zlib level 1 on its 24-bit pixels, and libopenh264 on
// the same frames with the PSNR its own decoder shows. Goals: a typing frame
// within 20x the frame copy, in at most openh264's bytes at no worse PSNR; a
// full-screen switch within libjpeg-turbo's time and bytes; an idle frame
// under 50 microseconds.
//
// The OpenCL path runs the same scenes on PoCL (the processor as an OpenCL
// device) beside the processor path in the same benchmark, and reports the
// ratio of the two; PoCL is a functional path, not a faster one, so the
// ratio is there to show a regression, not to meet a goal.

#include <benchmark/benchmark.h>

#include <wels/codec_api.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/QVPNVSJpegOracle.h"

namespace QVPNVSEncoderBench {

constexpr int kFrames = 8;
const char* const kScenes[] = { "static", "typing", "scroll", "drag", "video", "switch" };

// Records the rectangles of each framebuffer update.
struct RectRecorder : vmac::FramebufferObserver {
    std::vector<NIntRect> rects;
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>& changed) override
    {
        rects.insert(rects.end(), changed.begin(), changed.end());
    }
    void framebufferResized(vmac::Framebuffer*) override { }
};

// kFrames consecutive frames of a scene as the capture delivers them: the
// first one whole, then each with the rectangles its step changed.
struct SceneFrames {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<NSmartPtr<NMediaSample>> samples;
};

NSmartPtr<NMediaSample> makeSample(const uint8_t* pixels, int32_t width, int32_t height, const std::vector<NIntRect>& rects,
    double time)
{
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeRGBA, type);
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    type->setIntForKey(kNMediaTypePitch, width * 4);
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>(pixels, uint64_t(width) * uint64_t(height) * 4);
    NSmartPtr<NMutableMediaSample> sample;
    NMutableMediaSample::create(type, buffer, 0, time, sample);
    NSmartPtr<NSampleInfoRects> info = NMakeObject<NSampleInfoRects>();
    for (const NIntRect& r : rects)
        info->rects().append(r);
    sample->setAttachment(kNMediaSampleAttachmentRects, info);
    return NSmartPtr<NMediaSample>(sample.get());
}

const SceneFrames& sceneFrames(const char* name, int32_t width, int32_t height)
{
    static std::map<std::string, SceneFrames> cache;
    std::string key = std::string(name) + std::to_string(width);
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    SceneFrames& frames = cache[key];
    frames.width = width;
    frames.height = height;
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(width, height, 0xFF000000, framebuffer);
    RectRecorder recorder;
    framebuffer->addObserver(&recorder);
    NSmartPtr<vmac::DesktopScene> scene;
    vmac::DesktopScene::create(name, framebuffer, NIntPoint { 0, 0 }, 1.0, 60.0, scene);
    for (int i = 0; i < kFrames; ++i) {
        if (i > 0) {
            recorder.rects.clear();
            scene->step();
        }
        std::vector<NIntRect> rects = i == 0 ? std::vector<NIntRect> { { 0, 0, width, height } } : recorder.rects;
        NMutexLocker locker(framebuffer->lockForReading());
        frames.samples.push_back(makeSample(framebuffer->pixels(), width, height, rects, i / 60.0));
    }
    framebuffer->removeObserver(&recorder);
    return frames;
}

NSmartPtr<QVPNVSEncoder> makeEncoder(bool openCL = false)
{
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    encoder->setShouldUseOpenCL(openCL);
    return encoder;
}

uint64_t encodeOne(QVPNVSEncoder* encoder, NMediaSample* sample)
{
    (void)encoder->putSample(sample, 0);
    NSmartPtr<NMediaSample> out;
    encoder->pullSample(out);
    return out ? out->length() : 0;
}

double psnrOf(NMediaSample* sample, const QVPNVSDecoder& decoder)
{
    const uint8_t* a = sample->bufferNoRetain()->bytes();
    double sum = 0;
    size_t n = size_t(decoder.width()) * size_t(decoder.height()) * 4;
    for (size_t i = 0; i < n; ++i) {
        if ((i & 3) == 3)
            continue;
        double d = double(a[i]) - double(decoder.pixels()[i]);
        sum += d * d;
    }
    double mse = sum / (double(n) * 0.75);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Quality outside the timed loop: frames until sharp after the scene's
// frames, and the PSNR of the sharp picture.
void reportQuality(benchmark::State& state, const SceneFrames& frames)
{
    NSmartPtr<QVPNVSEncoder> encoder = makeEncoder();
    QVPNVSDecoder decoder(QVPNVSScalarKernels());
    (void)decoder.init(frames.width, frames.height);
    NSmartPtr<NMediaSample> last;
    auto run = [&](NMediaSample* sample) {
        (void)encoder->putSample(sample, 0);
        NSmartPtr<NMediaSample> out;
        encoder->pullSample(out);
        if (out)
            (void)decoder.decodeFrame(out->bufferNoRetain()->bytes(), size_t(out->length()));
    };
    for (const NSmartPtr<NMediaSample>& sample : frames.samples) {
        run(sample);
        // As in the timed frames: the first picture sharp before the scene.
        if (sample.get() == frames.samples[0].get()) {
            NSmartPtr<NMediaSampleBuffer> first;
            sample->buffer(first);
            while (encoder->frameHasChanges()) {
                NSmartPtr<NMediaSample> idle;
                NMediaSample::create(sample->typeNoRetain(), first, 0, nullptr, -1.0, idle);
                run(idle);
            }
        }
    }
    last = frames.samples.back();
    NSmartPtr<NMediaSampleBuffer> buffer;
    last->buffer(buffer);
    int sharp = 0;
    while (encoder->frameHasChanges() && sharp < 100) {
        NSmartPtr<NMediaSample> idle;
        NMediaSample::create(last->typeNoRetain(), buffer, 0, nullptr, -1.0, idle);
        run(idle);
        ++sharp;
    }
    state.counters["framesToSharp"] = sharp;
    state.counters["psnr"] = psnrOf(last, decoder);
}

// Idle frames (the last picture again, without rects) until every tile is
// sharp, as the video channel sends them while the screen is still: the
// bytes they take; `count` gets how many there were.
uint64_t sharpen(QVPNVSEncoder* encoder, NMediaSample* last, int* count)
{
    NSmartPtr<NMediaSampleBuffer> buffer;
    last->buffer(buffer);
    uint64_t bytes = 0;
    int frames = 0;
    while (encoder->frameHasChanges() && frames < 100) {
        NSmartPtr<NMediaSample> idle;
        NMediaSample::create(last->typeNoRetain(), buffer, 0, nullptr, -1.0, idle);
        bytes += encodeOne(encoder, idle);
        ++frames;
    }
    *count = frames;
    return bytes;
}

// The timed loop of the scene benchmarks: frames 1..kFrames-1 after the
// whole first frame, sharpened (neither timed), with a new encoder each
// round: a change to a screen already shown, as openh264's P frames after
// its IDR frame. The first frame's refinement is reported apart
// (refineBytes), not charged to the scene's frames. Sets the per-frame
// counters and answers the frames encoded.
int64_t encodeSceneTimed(benchmark::State& state, const SceneFrames& frames, bool openCL)
{
    uint64_t bytes = 0;
    int64_t encoded = 0;
    uint64_t refineBytes = 0;
    int refineFrames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NSmartPtr<QVPNVSEncoder> encoder = makeEncoder(openCL);
        encodeOne(encoder, frames.samples[0]);
        refineBytes = sharpen(encoder, frames.samples[0], &refineFrames);
        state.ResumeTiming();
        for (int i = 1; i < kFrames; ++i) {
            bytes += encodeOne(encoder, frames.samples[size_t(i)]);
            ++encoded;
        }
        state.PauseTiming();
        encoder = nullptr;
        state.ResumeTiming();
    }
    state.counters["msPerFrame"] = benchmark::Counter(double(encoded) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytesPerFrame"] = encoded ? double(bytes) / double(encoded) : 0;
    state.counters["refineBytes"] = double(refineBytes);
    state.counters["refineFrames"] = refineFrames;
    return encoded;
}

void BM_NVSScene(benchmark::State& state, const char* scene, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames(scene, width, height);
    (void)encodeSceneTimed(state, frames, false);
    reportQuality(state, frames);
}

// Frames 1..kFrames-1 of a scene on the OpenCL device, then the same frames
// on the processor path, untimed by the library, for the ratio.
void BM_NVSSceneOpenCL(benchmark::State& state, const char* scene, int32_t width, int32_t height)
{
    // The OpenCL benchmarks may take PoCL's processor device (set once the
    // program runs: the machine's services register before main).
    static const bool scenarioSet = vmac::Machine::resetForTesting(R"({"codecs": {"openCLOnProcessor": true}})").ok();
    if (!scenarioSet) {
        state.SkipWithError("scenario refused");
        return;
    }
    const SceneFrames& frames = sceneFrames(scene, width, height);
    {
        NSmartPtr<QVPNVSEncoder> probe = makeEncoder(true);
        if (probe->putSample(frames.samples[0], 0).failed() || !probe->openCLReady()) {
            state.SkipWithError("no OpenCL device");
            return;
        }
    }
    int64_t encoded = encodeSceneTimed(state, frames, true);
    double processorSeconds = 0;
    int64_t processorFrames = 0;
    for (int64_t round = 0; round < state.iterations(); ++round) {
        NSmartPtr<QVPNVSEncoder> encoder = makeEncoder(false);
        encodeOne(encoder, frames.samples[0]);
        int refined = 0;
        sharpen(encoder, frames.samples[0], &refined);
        auto start = std::chrono::steady_clock::now();
        for (int i = 1; i < kFrames; ++i) {
            encodeOne(encoder, frames.samples[size_t(i)]);
            ++processorFrames;
        }
        processorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double processorMs = processorFrames ? processorSeconds * 1000.0 / double(processorFrames) : 0;
    state.counters["processorMsPerFrame"] = processorMs;
    // msPerFrame / processorMsPerFrame, through the library's rate (the
    // timed seconds divided by this value).
    state.counters["vsProcessor"] = benchmark::Counter(double(encoded) * (processorMs > 0 ? processorMs : 1.0) / 1000.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole first frame: what a full refresh costs.
void BM_NVSFullFrame(benchmark::State& state, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames("switch", width, height);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NSmartPtr<QVPNVSEncoder> encoder = makeEncoder();
        state.ResumeTiming();
        bytes = encodeOne(encoder, frames.samples[0]);
        state.PauseTiming();
        encoder = nullptr;
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(bytes);
}

// An idle frame once everything is sharp: the 4-byte empty frame.
void BM_NVSIdleFrame(benchmark::State& state, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames("static", width, height);
    NSmartPtr<QVPNVSEncoder> encoder = makeEncoder();
    encodeOne(encoder, frames.samples[0]);
    NSmartPtr<NMediaSampleBuffer> buffer;
    frames.samples[0]->buffer(buffer);
    NSmartPtr<NMediaSample> idle;
    NMediaSample::create(frames.samples[0]->typeNoRetain(), buffer, 0, nullptr, -1.0, idle);
    while (encoder->frameHasChanges())
        encodeOne(encoder, idle);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes = encodeOne(encoder, idle);
    state.counters["bytes"] = double(bytes);
}

// Anchors.
void BM_FrameCopy(benchmark::State& state, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames("typing", width, height);
    std::vector<uint8_t> copy(size_t(width) * size_t(height) * 4);
    for (auto _ : state) {
        std::memcpy(copy.data(), frames.samples[1]->bufferNoRetain()->bytes(), copy.size());
        benchmark::ClobberMemory();
    }
}

void BM_LibjpegTurboFullFrame(benchmark::State& state, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames("switch", width, height);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> jpeg = QVPNVSJpegOracle::compress(frames.samples[0]->bufferNoRetain()->bytes(), width, height,
            size_t(width) * 4);
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = double(bytes);
}

void BM_ZlibLevel1FullFrame(benchmark::State& state, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames("switch", width, height);
    const uint8_t* pixels = frames.samples[0]->bufferNoRetain()->bytes();
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3)
        std::memcpy(&rgb[j], pixels + i, 3);
    std::vector<uint8_t> out(compressBound(uLong(rgb.size())));
    uLongf length = 0;
    for (auto _ : state) {
        length = uLongf(out.size());
        compress2(out.data(), &length, rgb.data(), uLong(rgb.size()), 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(length);
}


// libopenh264 on the same frames after the first (an IDR frame, not timed):
// screen content, rate control off at QP 25, 60 fps, intra period 120, no
// frame skipping, single thread.
void bgraToI420(const uint8_t* bgra, int32_t width, int32_t height, std::vector<uint8_t>& out)
{
    out.resize(size_t(width) * size_t(height) * 3 / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + size_t(width) * size_t(height);
    uint8_t* v = u + size_t(width / 2) * size_t(height / 2);
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = bgra + (size_t(row) * size_t(width) + size_t(x)) * 4;
            y[size_t(row) * size_t(width) + size_t(x)] = uint8_t((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16);
            if (!(row & 1) && !(x & 1)) {
                size_t c = size_t(row / 2) * size_t(width / 2) + size_t(x / 2);
                u[c] = uint8_t((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) / 256 + 128);
                v[c] = uint8_t((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) / 256 + 128);
            }
        }
    }
}

// The PSNR of a decoded I420 picture, turned back into B, G, R (BT.601,
// studio range), against the source's 32-bit pixels, as psnrOf measures
// NVS: the colour subsampling is the codec's own loss.
double i420Psnr(const uint8_t* const planes[3], const int strides[2], const uint8_t* bgra, int32_t width, int32_t height)
{
    double sum = 0;
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t x = 0; x < width; ++x) {
            int c = planes[0][size_t(row) * size_t(strides[0]) + size_t(x)] - 16;
            int d = planes[1][size_t(row / 2) * size_t(strides[1]) + size_t(x / 2)] - 128;
            int e = planes[2][size_t(row / 2) * size_t(strides[1]) + size_t(x / 2)] - 128;
            int rgb[3] = { (298 * c + 516 * d + 128) >> 8, (298 * c - 100 * d - 208 * e + 128) >> 8,
                (298 * c + 409 * e + 128) >> 8 };
            const uint8_t* p = bgra + (size_t(row) * size_t(width) + size_t(x)) * 4;
            for (int k = 0; k < 3; ++k) {
                double v = double(std::clamp(rgb[k], 0, 255)) - double(p[k]);
                sum += v * v;
            }
        }
    }
    double mse = sum / (double(width) * double(height) * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void BM_OpenH264Scene(benchmark::State& state, const char* scene, int32_t width, int32_t height)
{
    const SceneFrames& frames = sceneFrames(scene, width, height);
    std::vector<std::vector<uint8_t>> i420(frames.samples.size());
    for (size_t i = 0; i < i420.size(); ++i)
        bgraToI420(frames.samples[i]->bufferNoRetain()->bytes(), width, height, i420[i]);
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) || !encoder) {
        state.SkipWithError("no openh264 encoder");
        return;
    }
    SEncParamExt param;
    encoder->GetDefaultParams(&param);
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = 5000000;
    param.iRCMode = RC_OFF_MODE;
    param.fMaxFrameRate = 60;
    param.iSpatialLayerNum = 1;
    param.sSpatialLayers[0].iVideoWidth = width;
    param.sSpatialLayers[0].iVideoHeight = height;
    param.sSpatialLayers[0].fFrameRate = 60;
    param.sSpatialLayers[0].iSpatialBitrate = 5000000;
    param.sSpatialLayers[0].iDLayerQp = 25;
    param.iComplexityMode = LOW_COMPLEXITY;
    param.uiIntraPeriod = 120;
    param.bEnableFrameSkip = false;
    param.iMultipleThreadIdc = 1;
    if (encoder->InitializeExt(&param) != 0) {
        WelsDestroySVCEncoder(encoder);
        state.SkipWithError("openh264 refused the settings");
        return;
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // The frames of the last pass, for the decoder.
    std::vector<std::vector<uint8_t>> stream;
    auto encodeFrame = [&](size_t index) {
        SSourcePicture picture {};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = width;
        picture.iPicHeight = height;
        picture.iStride[0] = width;
        picture.iStride[1] = picture.iStride[2] = width / 2;
        picture.pData[0] = i420[index].data();
        picture.pData[1] = picture.pData[0] + size_t(width) * size_t(height);
        picture.pData[2] = picture.pData[1] + size_t(width / 2) * size_t(height / 2);
        SFrameBSInfo info {};
        encoder->EncodeFrame(&picture, &info);
        stream.emplace_back();
        for (int layer = 0; layer < info.iLayerNum; ++layer) {
            const SLayerBSInfo& bits = info.sLayerInfo[layer];
            size_t length = 0;
            for (int nal = 0; nal < bits.iNalCount; ++nal)
                length += size_t(bits.pNalLengthInByte[nal]);
            stream.back().insert(stream.back().end(), bits.pBsBuf, bits.pBsBuf + length);
        }
        return uint64_t(info.iFrameSizeInBytes);
    };
    uint64_t bytes = 0;
    int64_t encoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stream.clear();
        encoder->ForceIntraFrame(true);
        encodeFrame(0);
        state.ResumeTiming();
        for (size_t i = 1; i < i420.size(); ++i) {
            bytes += encodeFrame(i);
            ++encoded;
        }
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    state.counters["msPerFrame"] = benchmark::Counter(double(encoded) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytesPerFrame"] = encoded ? double(bytes) / double(encoded) : 0;

    // The last picture as openh264's decoder shows it, beside NVS's psnr.
    ISVCDecoder* decoder = nullptr;
    if (WelsCreateDecoder(&decoder) || !decoder)
        return;
    SDecodingParam decoding {};
    decoding.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    uint8_t* planes[3] = { nullptr, nullptr, nullptr };
    SBufferInfo picture {};
    if (decoder->Initialize(&decoding) == 0) {
        bool shownLast = false;
        for (const std::vector<uint8_t>& frame : stream) {
            picture = SBufferInfo {};
            (void)decoder->DecodeFrameNoDelay(frame.data(), int(frame.size()), planes, &picture);
            shownLast = picture.iBufferStatus == 1;
        }
        if (shownLast) {
            const uint8_t* const shown[3] = { planes[0], planes[1], planes[2] };
            const int strides[2] = { picture.UsrData.sSystemBuffer.iStride[0], picture.UsrData.sSystemBuffer.iStride[1] };
            state.counters["psnr"]
                = i420Psnr(shown, strides, frames.samples.back()->bufferNoRetain()->bytes(), width, height);
        }
        decoder->Uninitialize();
    }
    WelsDestroyDecoder(decoder);
}

int registerAll()
{
    for (const char* scene : kScenes)
        benchmark::RegisterBenchmark(("BM_NVSSceneOpenCL/" + std::string(scene) + "/1920x1080").c_str(), BM_NVSSceneOpenCL,
            scene, 1920, 1080)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime(); // the device works on threads of its own
    const std::pair<int32_t, int32_t> sizes[] = { { 1920, 1080 }, { 2560, 1440 } };
    for (auto [w, h] : sizes) {
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        for (const char* scene : kScenes) {
            benchmark::RegisterBenchmark(("BM_NVSScene/" + std::string(scene) + "/" + size).c_str(), BM_NVSScene, scene, w, h)
                ->Unit(benchmark::kMillisecond);
            if (w == 1920)
                benchmark::RegisterBenchmark(("BM_OpenH264Scene/" + std::string(scene) + "/" + size).c_str(), BM_OpenH264Scene,
                    scene, w, h)
                    ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("BM_NVSFullFrame/" + size).c_str(), BM_NVSFullFrame, w, h)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_NVSIdleFrame/" + size).c_str(), BM_NVSIdleFrame, w, h)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_FrameCopy/" + size).c_str(), BM_FrameCopy, w, h)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_LibjpegTurboFullFrame/" + size).c_str(), BM_LibjpegTurboFullFrame, w, h)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_ZlibLevel1FullFrame/" + size).c_str(), BM_ZlibLevel1FullFrame, w, h)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int kRegistered = registerAll();

} // namespace QVPNVSEncoderBench
