// The display-stream source on the virtual machine: one typing frame of a
// 1920x1080 desktop, from the scene's step to the pulled sample, next to the
// anchor, the same frame through the bare display stream (step to handler).
// Goal: the source (newest-frame keeping, merged rectangles, listener call,
// the sample over the surface with "rects" and "latency") within 1.2x of
// the bare stream: no pixel is copied on the way.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoInCGDS.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"

namespace VideoInBench {

constexpr char kScenario[] = R"({"displays": {"scene": "typing"}})";
constexpr NIntRect kScreen { 0, 0, 1920, 1080 };

// Counts deliveries and lets the benchmark's thread wait for the next one.
struct Signal {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t count = 0;

    void post()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        arrived.notify_all();
    }
    bool waitFor(uint64_t wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return count >= wanted; });
    }
};

class FrameListener : public NObject {
    N_CLASS(FrameListener, NObject)
public:
    void onSample(NVideoIn*) { signal.post(); }
    Signal signal;
};

NSmartPtr<vmac::DesktopScene> loadScene()
{
    (void)vmac::Machine::resetForTesting(kScenario);
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DesktopScene> scene;
    server->copyScene(scene);
    return scene;
}

void BM_BareDisplayStreamAnchor(benchmark::State& state)
{
    NSmartPtr<vmac::DesktopScene> scene = loadScene();
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("CGDS", queue);
    Signal signal;
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    properties.showCursor = false;
    properties.destinationRect = NRectFromIntRect(kScreen);
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(1, kScreen.width, kScreen.height, vmac::kPixelFormatBGRA, properties, queue,
        [&signal](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {
            if (status == vmac::DisplayStreamFrameStatus::Complete)
                signal.post();
        },
        stream);
    if (!stream || stream->start() != vmac::kDisplayErrorNone) {
        state.SkipWithError("no display stream");
        return;
    }
    uint64_t wanted = 1;
    signal.waitFor(wanted);
    for (auto _ : state) {
        scene->step();
        if (!signal.waitFor(++wanted)) {
            state.SkipWithError("frame missing");
            break;
        }
    }
    (void)stream->stop();
    queue->drain();
    (void)vmac::Machine::resetForTesting();
}
BENCHMARK(BM_BareDisplayStreamAnchor)->Unit(benchmark::kMicrosecond);

void BM_DisplayStreamSourcePull(benchmark::State& state)
{
    NSmartPtr<vmac::DesktopScene> scene = loadScene();
    NSmartPtr<NVideoInCGDS> source;
    NVideoInCGDS::create(source);
    NSmartPtr<FrameListener> listener = NMakeObject<FrameListener>();
    source->addSampleListener(listener.get(), &FrameListener::onSample);
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(kNMediaTypeRGBA, type);
    if (source->setOutputType(type).failed() || source->setParams(1, 5, kScreen, kScreen).failed()
        || source->setState(1).failed()) {
        state.SkipWithError("no display-stream source");
        return;
    }
    uint64_t wanted = 1;
    listener->signal.waitFor(wanted);
    NSmartPtr<NMediaSample> sample;
    bool flag = false;
    (void)source->copyLatestSample(sample, flag);
    for (auto _ : state) {
        scene->step();
        if (!listener->signal.waitFor(++wanted)) {
            state.SkipWithError("frame missing");
            break;
        }
        (void)source->copyLatestSample(sample, flag);
        benchmark::DoNotOptimize(sample.get());
        sample = nullptr;
    }
    NSmartPtr<vmac::DispatchQueue> queue(source->queueForTesting());
    (void)source->setState(0);
    source = nullptr;
    queue->drain();
    (void)vmac::Machine::resetForTesting();
}
BENCHMARK(BM_DisplayStreamSourcePull)->Unit(benchmark::kMicrosecond);

} // namespace VideoInBench
