// Whole sessions through the cloud path on loopback, against the host
// program as a person starts it (zu-host --ui=plain, private XDG folders,
// the loopback test gateway and tunnel service, the relay as the only path),
// with the Python test viewer (bench/e2e/e2e_viewer.py) acknowledging every
// frame. The machine is shared: each figure is a median over rounds, and
// the anchors run interleaved with what they anchor.
//
// - OneViewerResidentMemory: the host's resident memory idle, then with one
//   viewer of the 1920x1080 scrolling scene; beside it the encoder's own
//   share, measured in this process: the same encoder (openh264, or the
//   screen codec on the processor) made and fed 1920x1080 frames. Goal: at
//   most 10 MB more than the encoder's own share. Also the host's heap in
//   use (what its allocator handed out and did not have back, as it reports
//   on SIGUSR2) idle and 5 s after the viewer left, when the agent server
//   has given freed memory back twice. Goal: at most 1 MB kept.
// - TwentyViewersClock: 20 (ZU_E2E_VIEWERS) viewers of the clock scene
//   (1920x1080) for ZU_E2E_SECONDS (60) seconds. Goals: at most idle + 20 x 20 MB; flat
//   (peak to trough within 5 %) over the last half; within 10 MB of idle
//   10 s after they leave; every viewer still receiving frames.
// - SessionBesideTestHost: the connect request to the first picture decoded
//   by ffmpeg, and the frames a second of the scrolling scene (1920x1080 at
//   60 Hz, openh264), each session against the host beside the same session
//   against qvp_test_host on a loopback port (no gateway, no relay),
//   ZU_E2E_ROUNDS (5) rounds after a warm-up one, the order alternating.
//   Goals: at most 1.5x the test host's latency, at least 0.9x its rate.
// - KeyToFrame/nvs, KeyToFrame/openh264: a key typed by the viewer into the
//   editor of a still 1920x1080 desktop, to the arrival of the first frame
//   that shows it, through the host, the gateway's relay and the screen
//   codec (or openh264); beside it the same keys typed at qvp_test_host on a
//   loopback port (no relay). ZU_E2E_KEYS (120) keys each, in sessions of
//   a quarter of them alternating with the anchor's; the first keys of a
//   session are its warm-up. Goals: p90 at most 10 ms, p99 at most 20 ms.
//   Also the host's own encoding time of those frames (as the frames
//   report it), to set beside the codec benchmark's typing frame.
// - X11FramesBesideVirtual: the frames a second and the first frame of the
//   host sharing an X display (an Xvfb of its own, 1920x1080, showing
//   bench/e2e/x_desktop.py scrolling 16 pixels at 60 Hz, read through
//   MIT-SHM and DAMAGE) beside the same host on the virtual desktop's
//   scrolling scene, sessions alternating, ZU_E2E_ROUNDS (5) rounds after
//   a warm-up one. No goal: the figures go to the README.
// - KeyToFrameX11/nvs, KeyToFrameX11/openh264: a key typed by the viewer
//   into x_desktop.py's editor on the X display (XTest, the X server, the
//   program drawing it, DAMAGE, the capture) to the first frame that shows
//   it, beside the same keys typed into the virtual desktop's editor,
//   ZU_E2E_KEYS (120) keys each in alternating sessions. No goal either.
// - BM_GnomeFramesBesideX11: the frames a second and the first frame of the
//   host in a GNOME session of its own (a headless mutter, 1920x1080, with
//   no --desktop option) showing tests/e2e/wlpainter.py scrolling 16 pixels
//   at 60 Hz, read through mutter's ScreenCast, beside the same on the X
//   display, sessions alternating, ZU_E2E_ROUNDS (5) rounds after a warm-up.
// - KeyToFrameGnome/nvs, KeyToFrameGnome/openh264: a key typed by the viewer
//   into wlpainter.py's editor on GNOME (mutter's remote-desktop keyboard,
//   the program drawing it, the ScreenCast frame, the capture) to the first
//   frame that shows it, beside the same keys into x_desktop.py's editor on
//   the X display, ZU_E2E_KEYS (120) keys each in alternating sessions.
//   Goal: p50 and p90 at most 1.5x the X display's.
// - BM_GnomeStillScreen: the host's processor use while nothing on screen
//   changes, over ZU_E2E_SECONDS (10) seconds, with nobody watching and then
//   with a viewer of the screen codec once its picture is still, beside the
//   compositor's (mutter, Xvfb) and the frames that viewer had meanwhile; on
//   GNOME and on the X display. Goal: no frame on GNOME while it is still.
//
// The other viewers ask for openh264; ZU_E2E_CODEC=nvs has them ask for the
// screen codec. A missed goal is printed on standard error with the figures; the
// counters are reported either way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLogger.h"
#include "bench/e2e/E2EProcesses.h"

namespace {

using namespace e2ebench;

constexpr double kBeyondEncoderGoalMB = 10.0;
constexpr double kPerViewerGoalMB = 20.0;
constexpr double kFlatGoal = 0.05;
constexpr double kLeftGoalMB = 10.0;
constexpr double kKeptHeapGoalMB = 1.0;
constexpr double kLatencyGoal = 1.5;
constexpr double kRateGoal = 0.9;
constexpr double kKeyP90GoalMs = 10.0;
constexpr double kKeyP99GoalMs = 20.0;

std::string scenario(const char* scene)
{
    return std::string(R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [)"
                       R"({"id": 1, "width": 1920, "height": 1080}], "scene": )")
        + scene + "}}";
}

const std::string kScrollScene = R"({"name": "scroll", "fps": 60, "animate": true})";
// The clock changes once a second.
const std::string kClockScene = R"({"name": "static", "fps": 10, "animate": true})";
// Nothing changes but what the viewer types.
const std::string kStillScene = R"({"name": "static", "animate": false})";

double envNumber(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    double value = text ? std::atof(text) : 0;
    return value > 0 ? value : fallback;
}

// The value below which `fraction` of the values lie (nearest rank).
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(fraction * double(values.size()) + 0.999999);
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void missed(const std::string& what)
{
    std::fprintf(stderr, "e2e_bench: goal missed: %s\n", what.c_str());
}

// Settled idle memory: the largest of a few samples after a second.
double idleResident(pid_t pid)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double most = 0;
    for (int i = 0; i < 5; ++i) {
        most = std::max(most, residentMB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return most;
}

// The host's heap in use in MB, which it writes to its standard error (the
// file `errors`) as "heap in use: N bytes" on SIGUSR2; -1 without an answer
// within 5 s.
double heapInUseMB(pid_t pid, const std::string& errors)
{
    auto answers = [&errors](double& last) {
        std::ifstream in(errors);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            unsigned long long bytes = 0;
            if (std::sscanf(line.c_str(), "heap in use: %llu bytes", &bytes) == 1) {
                ++count;
                last = double(bytes) / (1024.0 * 1024.0);
            }
        }
        return count;
    };
    double value = -1;
    int before = answers(value);
    if (kill(pid, SIGUSR2) != 0)
        return -1;
    for (double deadline = now() + 5; now() < deadline;) {
        if (answers(value) > before)
            return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The resident memory an encoder of the codec ("h264" or "nvs") takes for
// itself at 1920x1080: made, given its input type and fed frames of changing
// content in this process, the frames made beforehand.
double encoderOwnMB(const std::string& codec)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    constexpr int64_t kWidth = 1920;
    constexpr int64_t kHeight = 1080;
    bool h264 = codec == "h264";
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(h264 ? kNMediaType420v : kNMediaTypeRGBA, type);
    type->setIntForKey(kNMediaTypeWidth, kWidth);
    type->setIntForKey(kNMediaTypeHeight, kHeight);
    uint64_t length = h264 ? uint64_t(kWidth * kHeight * 3 / 2) : uint64_t(kWidth * kHeight * 4);
    if (h264) {
        type->setIntForKey(kNMediaTypeYOffset, 0);
        type->setIntForKey(kNMediaTypeYPitch, kWidth);
        type->setIntForKey(kNMediaTypeUVOffset, kWidth * kHeight);
        type->setIntForKey(kNMediaTypeUVPitch, kWidth);
    } else {
        type->setIntForKey(kNMediaTypePitch, kWidth * 4);
    }
    std::vector<NSmartPtr<NMediaSample>> frames;
    std::vector<uint8_t> pixels(length);
    for (int i = 0; i < 8; ++i) {
        uint32_t state = uint32_t(i) * 2654435761u + 1;
        for (uint64_t at = 0; at < length; ++at) {
            state = state * 1664525u + 1013904223u;
            pixels[at] = uint8_t((at / 64 + uint64_t(i) * 3) & 0xFF) ^ uint8_t(state >> 29);
        }
        NSmartPtr<NMutableMediaSample> frame;
        NSmartPtr<NMediaSample> plain;
        NMediaSample::createWithBytes(type.get(), pixels.data(), length, 0, nullptr, i / 60.0, plain);
        NSmartPtr<NMediaSampleBuffer> buffer;
        plain->buffer(buffer);
        NMutableMediaSample::create(type.get(), buffer.get(), 0, i / 60.0, frame);
        NSmartPtr<NSampleInfoRects> rects = NMakeObject<NSampleInfoRects>();
        rects->rects().append(NIntRect { 0, 0, kWidth, kHeight });
        frame->setAttachment(kNMediaSampleAttachmentRects, rects.get());
        frames.push_back(NSmartPtr<NMediaSample>(frame.get()));
    }
    pixels = {};
    malloc_trim(0);
    double before = residentMB(getpid());
    {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        NSmartPtr<NObject> made;
        factory->createInstance(NNameMatch::ByContent, h264 ? "NOpenH264Encoder" : "QVPNVSEncoder", 0, made);
        NSmartPtr<NVideoEncoder> encoder(NCast<NVideoEncoder>(made.get()));
        if (auto* openCL = NCast<MQVPEncoderOpenCL>(made.get()))
            openCL->setShouldUseOpenCL(false);
        if (!encoder || encoder->setInputType(type.get()).failed())
            return -1;
        double most = 0;
        for (int round = 0; round < 3; ++round) {
            for (const NSmartPtr<NMediaSample>& frame : frames) {
                if (encoder->putSample(frame.get(), 0).failed())
                    return -1;
                NSmartPtr<NMediaSample> out;
                encoder->pullSample(out);
                most = std::max(most, residentMB(getpid()));
            }
        }
        return most - before;
    }
}

Viewer::Target relayedTarget(const Cloud& cloud, const Host& host, const std::string& machineUid)
{
    Viewer::Target out;
    if (const char* codec = std::getenv("ZU_E2E_CODEC"))
        out.codec = codec;
    out.gateway = cloud.gatewayURL();
    out.computerId = host.computerId();
    out.code = host.code();
    out.machineUid = machineUid;
    return out;
}

struct Run {
    explicit Run(const std::string& scene)
        : cloud(home)
    {
        home.writeFile("scenario.json", scenario(scene.c_str()));
        if (cloud.ok())
            host = std::make_unique<Host>(home, cloud, home.path("scenario.json"));
    }
    ~Run()
    {
        if (host)
            host->stop();
    }
    bool ok() const { return host && host->ready(); }
    Viewer::Target target(const std::string& machineUid = "viewer-1") const
    {
        return relayedTarget(cloud, *host, machineUid);
    }

    Home home;
    Cloud cloud;
    std::unique_ptr<Host> host;
};

// The host sharing an X display of its own that shows x_desktop.py in
// `mode`.
struct XRun {
    explicit XRun(const std::string& mode)
        : cloud(home)
        , display(home, 1920, 1080, mode)
    {
        if (cloud.ok() && display.ready())
            host = std::make_unique<Host>(home, cloud, "", std::vector<std::string> { "--desktop=x11" },
                std::vector<std::string> { display.variable() });
    }
    ~XRun()
    {
        if (host)
            host->stop();
    }
    bool ok() const { return host && host->ready(); }
    Viewer::Target target() const { return relayedTarget(cloud, *host, "viewer-1"); }

    Home home;
    Cloud cloud;
    XDisplay display;
    std::unique_ptr<Host> host;
};

// The host in a GNOME session of its own (a headless mutter, 1920x1080)
// that shows tests/e2e/wlpainter.py in `mode`, with no --desktop option: the
// session says it is Wayland and its bus has mutter's remote desktop.
struct GnomeRun {
    explicit GnomeRun(const std::string& mode)
        : cloud(home)
        , display(home, 1920, 1080, mode)
    {
        if (cloud.ok() && display.ready())
            host = std::make_unique<Host>(home, cloud, "", std::vector<std::string> {}, display.variables());
    }
    ~GnomeRun()
    {
        if (host)
            host->stop();
    }
    bool ok() const { return host && host->ready(); }
    std::string why() const { return display.ready() ? "the host did not become ready" : display.why(); }
    Viewer::Target target() const { return relayedTarget(cloud, *host, "viewer-1"); }

    Home home;
    Cloud cloud;
    GnomeDisplay display;
    std::unique_ptr<Host> host;
};

void BM_OneViewerResidentMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Run run(kScrollScene);
        if (!run.ok()) {
            state.SkipWithError("the host did not become ready");
            return;
        }
        pid_t pid = run.host->pid();
        double idle = idleResident(pid);
        double idleHeap = heapInUseMB(pid, run.home.path("host.err"));
        Viewer viewer(run.home, run.target(), 0);
        double begin = now();
        while (viewer.firstFrameSeconds < 0 && viewer.poll(0.1) && now() - begin < 60) {
        }
        if (viewer.firstFrameSeconds < 0) {
            state.SkipWithError(("no frame: " + viewer.error).c_str());
            return;
        }
        double peak = 0;
        double streamStart = now();
        while (now() - streamStart < 10 && viewer.poll(0.1))
            peak = std::max(peak, residentMB(pid));
        viewer.stop();
        bool finished = viewer.finish(30);
        state.SetIterationTime(now() - begin);
        // The agent server gives freed memory back when the session ends and
        // again 3 s later.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double leftHeap = heapInUseMB(pid, run.home.path("host.err"));
        double encoder = encoderOwnMB(run.target().codec);
        state.counters["idle_MB"] = idle;
        state.counters["session_MB"] = peak;
        state.counters["added_MB"] = peak - idle;
        state.counters["encoder_MB"] = encoder;
        state.counters["beyond_encoder_MB"] = peak - idle - encoder;
        state.counters["goal_beyond_encoder_MB"] = kBeyondEncoderGoalMB;
        state.counters["viewer_fps"] = viewer.rate;
        state.counters["idle_heap_MB"] = idleHeap;
        state.counters["kept_heap_MB"] = leftHeap - idleHeap;
        state.counters["goal_kept_heap_MB"] = kKeptHeapGoalMB;
        if (!finished)
            missed("the viewer failed: " + viewer.error);
        if (idleHeap < 0 || leftHeap < 0)
            missed("the host did not report its heap in use");
        else if (leftHeap - idleHeap > kKeptHeapGoalMB)
            missed("the host kept " + std::to_string(leftHeap - idleHeap) + " MB of heap after the viewer left");
        if (encoder < 0)
            missed("the encoder could not be measured");
        if (peak - idle - encoder > kBeyondEncoderGoalMB)
            missed("one 1080p viewer added " + std::to_string(peak - idle) + " MB, the encoder's own "
                + std::to_string(encoder) + " MB");
    }
}
BENCHMARK(BM_OneViewerResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TwentyViewersClock(benchmark::State& state)
{
    const double seconds = envNumber("ZU_E2E_SECONDS", 60);
    const int kViewers = int(envNumber("ZU_E2E_VIEWERS", 20));
    for (auto _ : state) {
        Run run(kClockScene);
        if (!run.ok()) {
            state.SkipWithError("the host did not become ready");
            return;
        }
        pid_t pid = run.host->pid();
        double idle = idleResident(pid);
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < kViewers; ++i)
            viewers.push_back(std::make_unique<Viewer>(run.home, run.target("viewer-" + std::to_string(i + 1)), 0));
        double begin = now();
        auto allStarted = [&] {
            for (auto& viewer : viewers) {
                viewer->poll(0);
                if (viewer->firstFrameSeconds < 0)
                    return false;
            }
            return true;
        };
        while (!allStarted() && now() - begin < 120)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!allStarted()) {
            for (auto& viewer : viewers)
                viewer->stop();
            state.SkipWithError("not every viewer got a frame");
            return;
        }
        // One sample a second; each viewer's count at the half and the end.
        std::vector<double> samples;
        std::vector<int64_t> atHalf(viewers.size(), 0);
        double streamStart = now();
        while (now() - streamStart < seconds) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            samples.push_back(residentMB(pid));
            for (auto& viewer : viewers)
                viewer->poll(0);
            if (now() - streamStart < seconds / 2) {
                for (size_t i = 0; i < viewers.size(); ++i)
                    atHalf[i] = viewers[i]->frames;
            }
        }
        int stalled = 0;
        int64_t fewest = INT64_MAX;
        for (size_t i = 0; i < viewers.size(); ++i) {
            int64_t late = viewers[i]->frames - atHalf[i];
            fewest = std::min(fewest, late);
            if (late <= 0 || viewers[i]->ended)
                ++stalled;
        }
        for (auto& viewer : viewers)
            viewer->stop();
        int failed = 0;
        for (auto& viewer : viewers)
            failed += viewer->finish(30) ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double left = residentMB(pid);
        state.SetIterationTime(now() - begin);

        double peak = *std::max_element(samples.begin(), samples.end());
        std::vector<double> lastHalf(samples.begin() + long(samples.size() / 2), samples.end());
        double high = *std::max_element(lastHalf.begin(), lastHalf.end());
        double low = *std::min_element(lastHalf.begin(), lastHalf.end());
        double flat = low > 0 ? (high - low) / low : 1;
        state.counters["idle_MB"] = idle;
        state.counters["peak_MB"] = peak;
        state.counters["goal_peak_MB"] = idle + kViewers * kPerViewerGoalMB;
        state.counters["per_viewer_MB"] = (peak - idle) / kViewers;
        state.counters["last_half_spread"] = flat;
        state.counters["left_MB"] = left;
        state.counters["stalled_viewers"] = stalled;
        state.counters["fewest_late_frames"] = double(fewest);
        if (peak > idle + kViewers * kPerViewerGoalMB)
            missed(std::to_string(kViewers) + " viewers peaked at " + std::to_string(peak) + " MB over "
                + std::to_string(idle) + " idle");
        if (flat > kFlatGoal)
            missed("the last half spread " + std::to_string(flat * 100) + " %");
        if (left - idle > kLeftGoalMB)
            missed("10 s after the viewers left: " + std::to_string(left) + " MB, idle " + std::to_string(idle));
        if (stalled || failed)
            missed(std::to_string(stalled) + " viewers stalled, " + std::to_string(failed) + " failed");
    }
}
BENCHMARK(BM_TwentyViewersClock)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

struct SessionFigures {
    double latency = -1;
    double rate = 0;
};

SessionFigures session(const Home& home, const Viewer::Target& target, double seconds)
{
    SessionFigures out;
    Viewer viewer(home, target, seconds);
    if (!viewer.finish(seconds + 60))
        return out;
    out.latency = viewer.firstFrameSeconds;
    out.rate = viewer.rate;
    return out;
}

// Sessions of `seconds` against `a` and against `b` in turn, the order
// alternating from round to round, `rounds` rounds after a warm-up one;
// false when one failed.
bool alternateSessions(int rounds, double seconds, const Home& homeA, const Viewer::Target& a, const Home& homeB,
    const Viewer::Target& b, std::vector<SessionFigures>& outA, std::vector<SessionFigures>& outB)
{
    for (int round = 0; round <= rounds; ++round) {
        SessionFigures first, second;
        if (round % 2) {
            first = session(homeA, a, seconds);
            second = session(homeB, b, seconds);
        } else {
            second = session(homeB, b, seconds);
            first = session(homeA, a, seconds);
        }
        if (first.latency < 0 || second.latency < 0)
            return false;
        if (round == 0)
            continue; // the warm-up
        outA.push_back(first);
        outB.push_back(second);
    }
    return true;
}

std::vector<double> latencies(const std::vector<SessionFigures>& figures)
{
    std::vector<double> out;
    for (const SessionFigures& each : figures)
        out.push_back(each.latency);
    return out;
}

std::vector<double> rates(const std::vector<SessionFigures>& figures)
{
    std::vector<double> out;
    for (const SessionFigures& each : figures)
        out.push_back(each.rate);
    return out;
}

void BM_SessionBesideTestHost(benchmark::State& state)
{
    const int rounds = int(envNumber("ZU_E2E_ROUNDS", 5));
    const double seconds = 4;
    for (auto _ : state) {
        Run run(kScrollScene);
        TestHost anchor(run.home, run.home.path("scenario.json"), "AB1234");
        if (!run.ok() || !anchor.ready()) {
            state.SkipWithError("a host did not become ready");
            return;
        }
        Viewer::Target direct;
        direct.port = anchor.port();
        direct.code = "AB1234";
        double begin = now();
        std::vector<SessionFigures> mine, theirs;
        if (!alternateSessions(rounds, seconds, run.home, run.target(), run.home, direct, mine, theirs)) {
            state.SkipWithError("a session failed");
            return;
        }
        state.SetIterationTime(now() - begin);
        std::vector<double> latency = latencies(mine), anchorLatency = latencies(theirs);
        std::vector<double> rate = rates(mine), anchorRate = rates(theirs);
        double latencyRatio = median(latency) / median(anchorLatency);
        double rateRatio = median(rate) / median(anchorRate);
        state.counters["first_frame_ms"] = median(latency) * 1000;
        state.counters["anchor_first_frame_ms"] = median(anchorLatency) * 1000;
        state.counters["latency_ratio"] = latencyRatio;
        state.counters["fps"] = median(rate);
        state.counters["anchor_fps"] = median(anchorRate);
        state.counters["rate_ratio"] = rateRatio;
        if (latencyRatio > kLatencyGoal)
            missed("first frame after " + std::to_string(latencyRatio) + "x the test host's time");
        if (rateRatio < kRateGoal)
            missed("frames at " + std::to_string(rateRatio) + "x the test host's rate");
    }
}
BENCHMARK(BM_SessionBesideTestHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Keys typed in one session of `keys` keys, without its warm-up; false when
// the session failed.
bool typedKeys(const Home& home, Viewer::Target target, int keys, std::vector<double>& out, std::string& error,
    std::vector<double>* encodeMicroseconds = nullptr)
{
    constexpr int kWarmUpKeys = 3;
    target.keys = keys + kWarmUpKeys;
    Viewer viewer(home, target, 0);
    bool finished = viewer.finish(60 + keys);
    error = viewer.error;
    if (finished && viewer.keyMilliseconds.size() != size_t(target.keys))
        error = std::to_string(viewer.keyMilliseconds.size()) + " of " + std::to_string(target.keys) + " keys reported";
    if (!finished || viewer.keyMilliseconds.size() != size_t(target.keys))
        return false;
    out.insert(out.end(), viewer.keyMilliseconds.begin() + kWarmUpKeys, viewer.keyMilliseconds.end());
    if (encodeMicroseconds)
        encodeMicroseconds->insert(encodeMicroseconds->end(), viewer.keyEncodeMicroseconds.begin() + kWarmUpKeys,
            viewer.keyEncodeMicroseconds.end());
    return true;
}

// Keys typed at `a` and at `b` in sessions of a quarter of `keys` each, the
// order alternating, until `a` has `keys` of them; false when a session
// failed (`error` says why).
bool alternateKeys(int keys, const Home& homeA, const Viewer::Target& a, const Home& homeB, const Viewer::Target& b,
    std::vector<double>& outA, std::vector<double>& outB, std::vector<double>* encodeA, std::string& error)
{
    const int perSession = std::max(1, keys / 4);
    for (int session = 0; int(outA.size()) < keys; ++session) {
        bool ok = session % 2 ? typedKeys(homeA, a, perSession, outA, error, encodeA)
                                && typedKeys(homeB, b, perSession, outB, error)
                              : typedKeys(homeB, b, perSession, outB, error)
                                && typedKeys(homeA, a, perSession, outA, error, encodeA);
        if (!ok)
            return false;
    }
    return true;
}

// Scrolling sessions of two desktops alternating, ZU_E2E_ROUNDS (5) rounds
// of 4 s: their frames a second and first frames as the counters
// `<name>_fps` and `<name>_first_frame_ms`; false, the benchmark skipped,
// when a session failed.
bool framesBeside(benchmark::State& state, const Home& homeA, const Viewer::Target& a, const char* nameA,
    const Home& homeB, const Viewer::Target& b, const char* nameB)
{
    const int rounds = int(envNumber("ZU_E2E_ROUNDS", 5));
    double begin = now();
    std::vector<SessionFigures> onA, onB;
    if (!alternateSessions(rounds, 4, homeA, a, homeB, b, onA, onB)) {
        state.SkipWithError("a session failed");
        return false;
    }
    state.SetIterationTime(now() - begin);
    for (const auto& [name, figures] : { std::pair { nameA, &onA }, std::pair { nameB, &onB } }) {
        state.counters[std::string(name) + "_fps"] = median(rates(*figures));
        state.counters[std::string(name) + "_first_frame_ms"] = median(latencies(*figures)) * 1000;
    }
    return true;
}

// ZU_E2E_KEYS (120) keys typed at two desktops with `codec`, in sessions
// alternating (alternateKeys): their p50, p90 and p99 as the counters
// `<name>_p50_ms` and so on; false, the benchmark skipped, when a session
// failed.
bool keysBeside(benchmark::State& state, const char* codec, const Home& homeA, Viewer::Target a, const char* nameA,
    const Home& homeB, Viewer::Target b, const char* nameB, std::vector<double>& outA, std::vector<double>& outB)
{
    const int keys = int(envNumber("ZU_E2E_KEYS", 120));
    a.codec = codec;
    b.codec = codec;
    double begin = now();
    std::string error;
    if (!alternateKeys(keys, homeA, a, homeB, b, outA, outB, nullptr, error)) {
        state.SkipWithError(("a session failed: " + error).c_str());
        return false;
    }
    state.SetIterationTime(now() - begin);
    state.counters["keys"] = double(outA.size());
    for (auto [name, fraction] : { std::pair { "p50", 0.5 }, std::pair { "p90", 0.9 }, std::pair { "p99", 0.99 } }) {
        state.counters[std::string(nameA) + "_" + name + "_ms"] = percentile(outA, fraction);
        state.counters[std::string(nameB) + "_" + name + "_ms"] = percentile(outB, fraction);
    }
    return true;
}

void KeyToFrame(benchmark::State& state, const char* codec)
{
    const int keys = int(envNumber("ZU_E2E_KEYS", 120));
    for (auto _ : state) {
        Run run(kStillScene);
        TestHost anchor(run.home, run.home.path("scenario.json"), "AB1234");
        if (!run.ok() || !anchor.ready()) {
            state.SkipWithError("a host did not become ready");
            return;
        }
        Viewer::Target relayed = run.target();
        relayed.codec = codec;
        Viewer::Target direct;
        direct.port = anchor.port();
        direct.code = "AB1234";
        direct.codec = codec;
        double begin = now();
        std::vector<double> mine, theirs, encode;
        std::string error;
        if (!alternateKeys(keys, run.home, relayed, run.home, direct, mine, theirs, &encode, error)) {
            state.SkipWithError(("a session failed: " + error).c_str());
            return;
        }
        state.SetIterationTime(now() - begin);
        state.counters["keys"] = double(mine.size());
        state.counters["p50_ms"] = percentile(mine, 0.5);
        state.counters["p90_ms"] = percentile(mine, 0.9);
        state.counters["p99_ms"] = percentile(mine, 0.99);
        state.counters["max_ms"] = percentile(mine, 1.0);
        state.counters["encode_p50_us"] = percentile(encode, 0.5);
        state.counters["anchor_p50_ms"] = percentile(theirs, 0.5);
        state.counters["anchor_p90_ms"] = percentile(theirs, 0.9);
        state.counters["anchor_p99_ms"] = percentile(theirs, 0.99);
        if (percentile(mine, 0.9) > kKeyP90GoalMs)
            missed(std::string(codec) + ": key to frame p90 " + std::to_string(percentile(mine, 0.9)) + " ms");
        if (percentile(mine, 0.99) > kKeyP99GoalMs)
            missed(std::string(codec) + ": key to frame p99 " + std::to_string(percentile(mine, 0.99)) + " ms");
    }
}
BENCHMARK_CAPTURE(KeyToFrame, nvs, "nvs")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(KeyToFrame, openh264, "h264")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_X11FramesBesideVirtual(benchmark::State& state)
{
    for (auto _ : state) {
        XRun x11("scroll");
        Run virtualDesktop(kScrollScene);
        if (!x11.ok() || !virtualDesktop.ok()) {
            state.SkipWithError("a host did not become ready");
            return;
        }
        if (!framesBeside(state, x11.home, x11.target(), "x11", virtualDesktop.home, virtualDesktop.target(), "virtual"))
            return;
    }
}
BENCHMARK(BM_X11FramesBesideVirtual)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void KeyToFrameX11(benchmark::State& state, const char* codec)
{
    for (auto _ : state) {
        XRun x11("editor");
        Run virtualDesktop(kStillScene);
        if (!x11.ok() || !virtualDesktop.ok()) {
            state.SkipWithError("a host did not become ready");
            return;
        }
        std::vector<double> mine, theirs;
        if (!keysBeside(state, codec, x11.home, x11.target(), "x11", virtualDesktop.home, virtualDesktop.target(),
                "virtual", mine, theirs))
            return;
    }
}
BENCHMARK_CAPTURE(KeyToFrameX11, nvs, "nvs")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(KeyToFrameX11, openh264, "h264")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_GnomeFramesBesideX11(benchmark::State& state)
{
    for (auto _ : state) {
        GnomeRun gnome("scroll");
        XRun x11("scroll");
        if (!gnome.ok() || !x11.ok()) {
            state.SkipWithError(gnome.ok() ? "the X host did not become ready" : gnome.why().c_str());
            return;
        }
        if (!framesBeside(state, gnome.home, gnome.target(), "gnome", x11.home, x11.target(), "x11"))
            return;
    }
}
BENCHMARK(BM_GnomeFramesBesideX11)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void KeyToFrameGnome(benchmark::State& state, const char* codec)
{
    for (auto _ : state) {
        GnomeRun gnome("editor");
        XRun x11("editor");
        if (!gnome.ok() || !x11.ok()) {
            state.SkipWithError(gnome.ok() ? "the X host did not become ready" : gnome.why().c_str());
            return;
        }
        std::vector<double> mine, theirs;
        if (!keysBeside(state, codec, gnome.home, gnome.target(), "gnome", x11.home, x11.target(), "x11", mine, theirs))
            return;
        for (auto [name, fraction] : { std::pair { "p50", 0.5 }, std::pair { "p90", 0.9 } }) {
            double ratio = percentile(mine, fraction) / std::max(percentile(theirs, fraction), 1e-9);
            state.counters[std::string("ratio_") + name] = ratio;
            if (ratio > kLatencyGoal)
                missed(std::string(codec) + ": key to frame " + name + " on GNOME " + std::to_string(ratio)
                    + " times the X display's");
        }
    }
}
BENCHMARK_CAPTURE(KeyToFrameGnome, nvs, "nvs")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(KeyToFrameGnome, openh264, "h264")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Processor use over `seconds` of the processes `pids`, in percent of one
// core each.
std::vector<double> processorPercent(const std::vector<pid_t>& pids, double seconds)
{
    std::vector<double> before;
    for (pid_t pid : pids)
        before.push_back(processorSeconds(pid));
    double begin = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = now() - begin;
    std::vector<double> out;
    for (size_t i = 0; i < pids.size(); ++i)
        out.push_back((processorSeconds(pids[i]) - before[i]) / elapsed * 100.0);
    return out;
}

struct StillFigures {
    double idlePercent = -1; // the host's, nobody watching
    double watchedPercent = -1; // the host's, a viewer watching
    double compositorPercent = -1; // the X server's or mutter's, a viewer watching
    int64_t frames = -1; // frames the viewer had meanwhile
};

// The host's processor use while nothing on screen changes: first with
// nobody watching, then with a viewer of the screen codec once its picture
// is still (no frame for 2 s); and the frames that viewer had meanwhile.
bool stillScreen(const Home& home, const Viewer::Target& target, pid_t host, pid_t compositor, double seconds,
    StillFigures& out, std::string& error)
{
    out.idlePercent = processorPercent({ host }, seconds)[0];
    Viewer::Target watching = target;
    watching.codec = "nvs";
    Viewer viewer(home, watching, 0, 0.2);
    double begin = now();
    while (viewer.firstFrameSeconds < 0 && viewer.poll(0.1) && now() - begin < 60) {
    }
    if (viewer.firstFrameSeconds < 0) {
        error = "no frame: " + viewer.error;
        return false;
    }
    int64_t seen = viewer.frames;
    double lastChange = now();
    while (now() - lastChange < 2 && now() - begin < 60 && viewer.poll(0.1)) {
        if (viewer.frames != seen) {
            seen = viewer.frames;
            lastChange = now();
        }
    }
    std::vector<double> percent;
    std::thread measuring([&] { percent = processorPercent({ host, compositor }, seconds); });
    double end = now() + seconds;
    while (now() < end && viewer.poll(0.1)) {
    }
    measuring.join();
    viewer.poll(0.3);
    out.watchedPercent = percent[0];
    out.compositorPercent = percent[1];
    out.frames = viewer.frames - seen;
    viewer.stop();
    if (!viewer.finish(30)) {
        error = "the viewer failed: " + viewer.error;
        return false;
    }
    return true;
}

void BM_GnomeStillScreen(benchmark::State& state)
{
    const double seconds = envNumber("ZU_E2E_SECONDS", 10);
    for (auto _ : state) {
        GnomeRun gnome("editor");
        XRun x11("editor");
        if (!gnome.ok() || !x11.ok()) {
            state.SkipWithError(gnome.ok() ? "the X host did not become ready" : gnome.why().c_str());
            return;
        }
        double begin = now();
        StillFigures onGnome, onX;
        std::string error;
        if (!stillScreen(gnome.home, gnome.target(), gnome.host->pid(), gnome.display.compositorPid(), seconds,
                onGnome, error)
            || !stillScreen(x11.home, x11.target(), x11.host->pid(), x11.display.serverPid(), seconds, onX, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(now() - begin);
        state.counters["gnome_idle_cpu_pct"] = onGnome.idlePercent;
        state.counters["gnome_watched_cpu_pct"] = onGnome.watchedPercent;
        state.counters["mutter_watched_cpu_pct"] = onGnome.compositorPercent;
        state.counters["gnome_still_frames"] = double(onGnome.frames);
        state.counters["x11_idle_cpu_pct"] = onX.idlePercent;
        state.counters["x11_watched_cpu_pct"] = onX.watchedPercent;
        state.counters["xvfb_watched_cpu_pct"] = onX.compositorPercent;
        state.counters["x11_still_frames"] = double(onX.frames);
        if (onGnome.frames != 0)
            missed(std::to_string(onGnome.frames) + " frames while the GNOME screen was still");
    }
}
BENCHMARK(BM_GnomeStillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
