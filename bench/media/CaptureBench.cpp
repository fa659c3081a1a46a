// Screen capture on the virtual machine: bringing a capture surface up to
// date after a change of a 1920x1080 framebuffer, as BGRA and as NV12
// ('420v'), next to the floor of a plain copy of one frame of the same size.
// Goals: a full-screen change within 1.5x the copy as BGRA and 3x as '420v';
// a typing frame (one 8x16 glyph) within 0.05x (only what changed is
// copied); no allocation per frame ("allocs" counter).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/foundation/NAllocationCounter.h"
#include "platform/capture/CaptureEngine.h"
#include "platform/capture/PixelConversion.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"

namespace CaptureBench {

constexpr int64_t kWidth = 1920;
constexpr int64_t kHeight = 1080;

// The anchor: one frame copied as the system's memcpy does it.
void BM_CopyOneFrameAnchor(benchmark::State& state)
{
    std::vector<uint8_t> from(size_t(kWidth * kHeight * 4), 0x5A);
    std::vector<uint8_t> to(from.size());
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_CopyOneFrameAnchor)->Unit(benchmark::kMicrosecond);

// A capture driven by hand (no queue), over a desktop scene.
struct Capture {
    NSmartPtr<vmac::Framebuffer> framebuffer;
    NSmartPtr<vmac::DesktopScene> scene;
    NSmartPtr<vmac::CaptureEngine> engine;
    uint64_t frames = 0;

    Capture(uint32_t format, const char* sceneName)
    {
        vmac::Framebuffer::create(kWidth, kHeight, 0xFF000000, framebuffer);
        vmac::DesktopScene::create(sceneName, framebuffer, NIntPoint {}, 1, 60, scene);
        vmac::CaptureConfig config;
        config.display = 1;
        config.outputWidth = kWidth;
        config.outputHeight = kHeight;
        config.pixelFormat = format;
        vmac::CaptureEngine::create(config, framebuffer, nullptr, [this](const vmac::CapturedFrame&) { ++frames; },
            engine);
        engine->start();
        engine->renderPending();
    }
    ~Capture() { engine->stop(); }
};

void runFrames(benchmark::State& state, Capture& capture, const std::vector<NIntRect>& change)
{
    // Warm up: every surface of the pool drawn once.
    for (int i = 0; i < 8; ++i) {
        capture.engine->framebufferChanged(capture.framebuffer, change);
        capture.engine->renderPending();
    }
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        capture.engine->framebufferChanged(capture.framebuffer, change);
        capture.engine->renderPending();
    }
    state.counters["allocs"] = benchmark::Counter(double(NAllocationCount() - allocations),
        benchmark::Counter::kAvgIterations);
    if (capture.frames < uint64_t(state.iterations()))
        state.SkipWithError("frames were not delivered");
}

void BM_CaptureFullScreenChangeBGRA(benchmark::State& state)
{
    Capture capture(vmac::kPixelFormatBGRA, "switch");
    runFrames(state, capture, { NIntRect { 0, 0, kWidth, kHeight } });
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_CaptureFullScreenChangeBGRA)->Unit(benchmark::kMicrosecond);

void BM_CaptureFullScreenChange420v(benchmark::State& state)
{
    Capture capture(vmac::kPixelFormat420VideoRange, "switch");
    runFrames(state, capture, { NIntRect { 0, 0, kWidth, kHeight } });
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_CaptureFullScreenChange420v)->Unit(benchmark::kMicrosecond);

void BM_CaptureTypingFrameBGRA(benchmark::State& state)
{
    Capture capture(vmac::kPixelFormatBGRA, "typing");
    runFrames(state, capture, { NIntRect { 400, 300, 8, 16 } });
}
BENCHMARK(BM_CaptureTypingFrameBGRA)->Unit(benchmark::kMicrosecond);

void BM_CaptureTypingFrame420v(benchmark::State& state)
{
    Capture capture(vmac::kPixelFormat420VideoRange, "typing");
    runFrames(state, capture, { NIntRect { 401, 301, 8, 16 } });
}
BENCHMARK(BM_CaptureTypingFrame420v)->Unit(benchmark::kMicrosecond);

// The conversion kernels alone, SSE2 and scalar, over a whole frame.
void BM_ConvertBGRAToNV12(benchmark::State& state)
{
    std::vector<uint8_t> bgra(size_t(kWidth * kHeight * 4));
    for (size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = uint8_t(i * 7 + i / 4096);
    std::vector<uint8_t> luma(size_t(kWidth * kHeight));
    std::vector<uint8_t> chroma(size_t(kWidth * kHeight / 2));
    vmac::NV12Planes planes { luma.data(), kWidth, chroma.data(), kWidth };
    for (auto _ : state) {
        if (state.range(0))
            vmac::convertBGRAToNV12(bgra.data(), kWidth * 4, kWidth, kHeight, NIntRect { 0, 0, kWidth, kHeight },
                false, planes);
        else
            vmac::convertBGRAToNV12Scalar(bgra.data(), kWidth * 4, kWidth, kHeight,
                NIntRect { 0, 0, kWidth, kHeight }, false, planes);
        benchmark::DoNotOptimize(luma.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertBGRAToNV12)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One step of each scene, drawn into the framebuffer (what the capture then
// takes), for scale.
void BM_SceneStep(benchmark::State& state, const char* name)
{
    NSmartPtr<vmac::Framebuffer> framebuffer;
    vmac::Framebuffer::create(kWidth, kHeight, 0xFF000000, framebuffer);
    NSmartPtr<vmac::DesktopScene> scene;
    vmac::DesktopScene::create(name, framebuffer, NIntPoint {}, 1, 60, scene);
    for (auto _ : state)
        scene->step();
}
BENCHMARK_CAPTURE(BM_SceneStep, typing, "typing")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneStep, scroll, "scroll")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneStep, drag, "drag")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneStep, video, "video")->Unit(benchmark::kMicrosecond);

} // namespace CaptureBench
