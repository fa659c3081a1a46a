#include "ZuShared/media/NVideoInCGDS.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/VideoInTestSupport.h"
#include "tests/platform/capture/CaptureTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kTyping[] = R"({"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 480}]}],
    "scene": "typing"}})";
constexpr NIntRect kCGDSWhole { 0, 0, 640, 480 };

vmac::Surface* surfaceOf(NMediaSample* sample)
{
    auto* buffer = NCast<NMediaSampleBufferIOSurface>(sample->bufferNoRetain());
    return buffer ? buffer->surface() : nullptr;
}

} // namespace

class NVideoInCGDSTest : public testing::Test {
protected:
    void SetUp() override { load(kTyping); }
    void TearDown() override
    {
        if (m_source && m_source->queueForTesting()) {
            NSmartPtr<vmac::DispatchQueue> queue(m_source->queueForTesting());
            (void)m_source->setState(0);
            m_source = nullptr;
            queue->drain();
        }
        m_source = nullptr;
        vmac::Machine::setClockForTesting({});
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    void load(const char* scenario)
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        vmac::WindowServer::current(m_server);
        m_server->copyScene(m_scene);
        m_server->copyFramebuffer(1, m_framebuffer);
        NVideoInCGDS::create(m_source);
        m_listener = NMakeObject<VideoInListener>();
        m_listener->attach(m_source);
    }

    // Type, parameters and start, then the first frame (the whole screen).
    void start(int32_t subType, uint64_t options)
    {
        ASSERT_EQ(m_source->setOutputType(videoInTestType(subType)).m_code, 0);
        ASSERT_EQ(m_source->setParams(1, options, kCGDSWhole, kCGDSWhole).m_code, 0);
        ASSERT_EQ(m_source->setState(1).m_code, 0);
        ASSERT_TRUE(m_listener->waitForSamples(1));
    }

    void stepAndWait()
    {
        size_t before = m_listener->samples();
        m_scene->step();
        ASSERT_TRUE(m_listener->waitForSamples(before + 1));
    }

    NSmartPtr<NMediaSample> pull()
    {
        NSmartPtr<NMediaSample> sample;
        bool flag = false;
        EXPECT_EQ(m_source->copyLatestSample(sample, flag).m_code, 0);
        EXPECT_TRUE(flag);
        return sample;
    }

    NSmartPtr<vmac::WindowServer> m_server;
    NSmartPtr<vmac::DesktopScene> m_scene;
    NSmartPtr<vmac::Framebuffer> m_framebuffer;
    NSmartPtr<NVideoInCGDS> m_source;
    NSmartPtr<VideoInListener> m_listener;
};


TEST_F(NVideoInCGDSTest, NamesTypesAndRegistration)
{
    NSmartPtr<NString> name;
    m_source->copyName(name);
    EXPECT_EQ(name->stdString(), "DS");
    EXPECT_TRUE(NCast<NVideoIn>(m_source.get()));
    MVideoInScreenCapture* capture = NCast<MVideoInScreenCapture>(m_source.get());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->primaryObject(), m_source.get());
    EXPECT_EQ(capture->reservedQuery(), 0);
    EXPECT_FALSE(capture->stateFlag());
    capture->setScreenSize(100, 100);

    NSmartPtr<NArray> types;
    m_source->copyOutputTypes(types);
    ASSERT_EQ(types->count(), 3u);
    const int32_t expected[] = { kNMediaType420v, kNMediaType420f, kNMediaTypeRGBA };
    for (uint64_t i = 0; i < 3; ++i) {
        auto* type = NCast<NMediaType>(types->objectAtIndexNoRetain(i));
        EXPECT_EQ(type->majorType(), NMediaMajorTypeVideo);
        EXPECT_EQ(type->subType(), expected[i]);
    }

    // The screen-stream source first, the display stream after it.
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    const NClassFactory::Entry* chain = factory->chainForName(NNameMatch::ByContent, "NVideoIn");
    ASSERT_TRUE(chain);
    EXPECT_STREQ(chain->className, "NVideoInSCK");
    EXPECT_EQ(chain->priority, 0);
    ASSERT_TRUE(chain->next);
    EXPECT_STREQ(chain->next->className, "NVideoInCGDS");
    EXPECT_EQ(chain->next->priority, 1);
}

TEST_F(NVideoInCGDSTest, SetOutputTypeRefusesOtherTypes)
{
    ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
    NSmartPtr<NMediaType> audio;
    NMediaType::createAudio(kNMediaTypePCM, audio);
    struct Case {
        const char* name;
        NSmartPtr<NMediaType> type;
    };
    const Case cases[] = {
        { "audio", audio },
        { "sub type 300", videoInTestType(kNMediaTypeYV12) },
        { "H.264", videoInTestType(kNMediaTypeH264) },
        { "null", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_source->setOutputType(c.type).m_code, -1);
        NSmartPtr<NMediaType> kept;
        m_source->copyOutputType(kept);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->subType(), kNMediaTypeRGBA);
    }
    for (int32_t subType : { kNMediaType420v, kNMediaType420f }) {
        EXPECT_EQ(m_source->setOutputType(videoInTestType(subType)).m_code, 0);
        NSmartPtr<NMediaType> kept;
        m_source->copyOutputType(kept);
        EXPECT_EQ(kept->subType(), subType);
    }
}

TEST_F(NVideoInCGDSTest, InactiveDisplayFallsBackToTheMainDisplay)
{
    ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
    NLogCapture log;
    EXPECT_EQ(m_source->setParams(77, 5, kCGDSWhole, NIntRect { 0, 0, 320, 240 }).m_code, 0);
    EXPECT_TRUE(log.contains("requested display 77 is NOT FOUND in the display list using main display instead"))
        << log.text();
    EXPECT_TRUE(log.contains("display 1 is accelerated 1")) << log.text();
    EXPECT_TRUE(log.contains("display stream creation OK")) << log.text();
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    ASSERT_TRUE(m_listener->waitForSamples(1));
    NSmartPtr<NMediaSample> sample = pull();
    ASSERT_TRUE(sample);
    // Scaled into the destination rectangle.
    EXPECT_EQ(sample->typeNoRetain()->intForKey(kNMediaTypeWidth), 320);
    EXPECT_EQ(sample->typeNoRetain()->intForKey(kNMediaTypeHeight), 240);
}

TEST_F(NVideoInCGDSTest, UnreadableDisplayListKeepsTheRequestedDisplay)
{
    ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("display.list", -1, 1);
    NLogCapture log;
    // Display 77 does not exist: the stream cannot be made, which the
    // system reads as a missing permission.
    EXPECT_EQ(m_source->setParams(77, 0, kCGDSWhole, kCGDSWhole).m_code, kNResultScreenCaptureDenied);
    EXPECT_TRUE(log.contains("failed to get CGGetActiveDisplayList")) << log.text();
    EXPECT_TRUE(log.contains("display stream creation failed")) << log.text();
    EXPECT_TRUE(log.contains("We're on Catalina, so probably those are missing permissions")) << log.text();
}

TEST_F(NVideoInCGDSTest, UnacceleratedDisplayTakesBGRAAtItsOwnSize)
{
    load(R"({"displays": {"list": [{"id": 1, "accelerated": false,
        "modes": [{"id": 1, "width": 640, "height": 480}]}], "scene": "static"}})");
    {
        ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaType420v)).m_code, 0);
        NLogCapture log;
        EXPECT_EQ(m_source->setParams(1, 4, kCGDSWhole, NIntRect { 0, 0, 320, 240 }).m_code, -1);
        EXPECT_TRUE(log.contains("requested pixel format 302 is not supported by unaccelerated CGDS, failing"))
            << log.text();
        EXPECT_EQ(m_source->setState(1).m_code, -1);
    }
    ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
    NLogCapture log;
    ASSERT_EQ(m_source->setParams(1, 4, kCGDSWhole, NIntRect { 0, 0, 320, 240 }).m_code, 0);
    EXPECT_TRUE(log.contains("unaccelerated display does not support scaling, using original size 640:480"))
        << log.text();
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    ASSERT_TRUE(m_listener->waitForSamples(1));
    NSmartPtr<NMediaSample> sample = pull();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->typeNoRetain()->intForKey(kNMediaTypeWidth), 640);
    EXPECT_EQ(sample->typeNoRetain()->intForKey(kNMediaTypeHeight), 480);
}

TEST_F(NVideoInCGDSTest, RefusedStreamIsAMissingPermissionFromSystem10_15)
{
    struct Case {
        const char* scenario;
        int32_t expected;
    };
    const Case cases[] = {
        { R"({"permissions": {"screenRecording": false}})", kNResultScreenCaptureDenied },
        { R"({"permissions": {"screenRecording": false}, "device": {"osVersion": "10.15.0"}})",
            kNResultScreenCaptureDenied },
        { R"({"permissions": {"screenRecording": false}, "device": {"osVersion": "10.14.6"}})", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.scenario).m_code, 0);
        NSmartPtr<NVideoInCGDS> source;
        NVideoInCGDS::create(source);
        ASSERT_EQ(source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
        EXPECT_EQ(source->setParams(1, 5, kCGDSWhole, NIntRect { 0, 0, 1920, 1080 }).m_code, c.expected);
        EXPECT_EQ(source->setState(1).m_code, -1);
    }
}

// A viewer's StartVideo may ask for 16384 x 16384; the capture refuses what
// would pass its memory budget, and a capture queue without a thread, as a
// failed capture (-10116, answered by the restart policy), never as a missing
// permission; what fits still starts.
TEST_F(NVideoInCGDSTest, OutputsPastTheBudgetAndNoThreadAreFailedCaptures)
{
    struct Case {
        const char* what;
        int64_t width;
        int64_t height;
        bool noThread;
        int32_t expected;
    };
    const Case cases[] = {
        { "16384 square", 16384, 16384, false, kNResultVideoInFailed },
        { "8192 square", 8192, 8192, false, kNResultVideoInFailed },
        { "no thread", 640, 480, true, kNResultVideoInFailed },
        { "4K", 3840, 2160, false, 0 },
    };
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NVideoInCGDS> source;
        NVideoInCGDS::create(source);
        ASSERT_EQ(source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
        if (c.noThread)
            faults->failNext("dispatch.thread", -1);
        EXPECT_EQ(source->setParams(1, 5, kCGDSWhole, NIntRect { 0, 0, c.width, c.height }).m_code, c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(source->setState(1).m_code, -1);
            continue;
        }
        NSmartPtr<VideoInListener> listener = NMakeObject<VideoInListener>();
        listener->attach(source);
        ASSERT_EQ(source->setState(1).m_code, 0);
        // A frame scaled up to 4K from the 640 x 480 display: under
        // ThreadSanitizer on a busy machine none had come after 5 s, and
        // stopping then waited 26 s for the one being drawn.
        EXPECT_TRUE(listener->waitForSamples(1, 60));
        NSmartPtr<vmac::DispatchQueue> queue(source->queueForTesting());
        (void)source->setState(0);
        source = nullptr;
        queue->drain();
    }
}

TEST_F(NVideoInCGDSTest, StartAndStopRules)
{
    // Nothing to start before setParams.
    {
        NLogCapture log;
        EXPECT_EQ(m_source->setState(1).m_code, -1);
        EXPECT_TRUE(log.contains("failed start")) << log.text();
    }
    EXPECT_EQ(m_source->setState(0).m_code, -1);
    ASSERT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, 0);
    ASSERT_EQ(m_source->setParams(1, 0, kCGDSWhole, kCGDSWhole).m_code, 0);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("display.streamStart", -1, 1);
    EXPECT_EQ(m_source->setState(1).m_code, -1);
    EXPECT_EQ(m_source->setState(2).m_code, -1);
    EXPECT_EQ(m_source->setState(0).m_code, -1);  // still stopped
    EXPECT_EQ(m_source->setState(1).m_code, 0);
    EXPECT_EQ(m_source->setState(1).m_code, -1);
    ASSERT_TRUE(m_listener->waitForSamples(1));
    {
        NLogCapture log;
        EXPECT_EQ(m_source->setState(0).m_code, 0);
        EXPECT_TRUE(log.contains("stopping ")) << log.text();
        EXPECT_TRUE(log.contains("stopped")) << log.text();
    }
    EXPECT_EQ(m_source->setState(0).m_code, -1);
    // A stopped source stays stopped for its listeners: a restart of this
    // stream fails, and nothing is announced.
    EXPECT_EQ(m_source->setState(1).m_code, -1);
}

TEST_F(NVideoInCGDSTest, PullsTheNewestFrameWithMergedRectsWindowsAndLatency)
{
    std::atomic<double> clock { 1000.0 };
    vmac::Machine::setClockForTesting([&clock] { return clock.load(); });
    start(kNMediaTypeRGBA, kNVideoInOptionRects | kNVideoInOptionWindowList | kNVideoInOptionLatency);
    clock = 1000.0042;

    NSmartPtr<NMediaSample> first = pull();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags(), kNMediaSampleFlagTimeStamp);
    EXPECT_DOUBLE_EQ(first->timeStamp(), 1000.0);
    NMediaType* type = first->typeNoRetain();
    EXPECT_EQ(type->subType(), kNMediaTypeRGBA);
    EXPECT_EQ(type->intForKey(kNMediaTypeWidth), 640);
    EXPECT_EQ(type->intForKey(kNMediaTypeHeight), 480);
    vmac::Surface* surface = surfaceOf(first);
    ASSERT_TRUE(surface);
    EXPECT_EQ(type->intForKey(kNMediaTypePitch), surface->bytesPerRow());
    EXPECT_TRUE(surfaceEqualsFramebuffer(surface, m_framebuffer));

    auto* rects = NCast<NSampleInfoRects>(videoInAttachment(first, "rects").get());
    ASSERT_TRUE(rects);
    ASSERT_EQ(rects->rects().count, 1u);
    EXPECT_EQ(rects->rects().items[0].width, 640);
    EXPECT_EQ(rects->rects().items[0].height, 480);

    auto* latency = NCast<NNumber>(videoInAttachment(first, "latency").get());
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->int64Value(), 4200);

    // The editor and the notes window; the menu bar (layer 24) is left out
    // and the notes window has no name.
    auto* windows = NCast<NSampleWindowList>(videoInAttachment(first, "windowList").get());
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->windows()->count(), 2u);
    auto* editor = NCast<NSampleWindowInfo>(windows->windows()->objectAtIndexNoRetain(0));
    auto* notes = NCast<NSampleWindowInfo>(windows->windows()->objectAtIndexNoRetain(1));
    std::vector<vmac::WindowInfo> expected;
    m_server->copyWindowList(expected);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(editor->windowNumber, uint32_t(expected[0].number));
    EXPECT_EQ(editor->storeTypeFlag, 1);
    EXPECT_EQ(editor->ownerPID, expected[0].ownerPID);
    EXPECT_EQ(editor->memoryUsage, uint32_t(expected[0].memoryUsage));
    EXPECT_DOUBLE_EQ(editor->bounds.width, expected[0].bounds.width);
    ASSERT_TRUE(editor->name);
    EXPECT_EQ(editor->name->stdString(), expected[0].name);
    EXPECT_EQ(notes->windowNumber, uint32_t(expected[1].number));
    EXPECT_FALSE(notes->name);
    EXPECT_EQ(expected[2].layer, 24);

    // Consumed: a second pull has nothing.
    EXPECT_FALSE(pull());

    // Done with the first frame (the stream keeps two in flight: one being
    // worked on, one waiting). Two glyphs typed before one pull: the first
    // frame is dropped, the sample carries the second, and its rectangles
    // cover both.
    windows = nullptr;
    first = nullptr;
    stepAndWait();
    stepAndWait();
    NSmartPtr<NMediaSample> merged = pull();
    ASSERT_TRUE(merged);
    EXPECT_TRUE(surfaceEqualsFramebuffer(surfaceOf(merged), m_framebuffer));
    rects = NCast<NSampleInfoRects>(videoInAttachment(merged, "rects").get());
    ASSERT_TRUE(rects);
    ASSERT_EQ(rects->rects().count, 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rects->rects().items[i].width, 8);
        EXPECT_EQ(rects->rects().items[i].height, 16);
    }
    EXPECT_EQ(rects->rects().items[1].x, rects->rects().items[0].x + 8);
}

TEST_F(NVideoInCGDSTest, PlanarFramesCarryTheirPlanesAndNoRects)
{
    for (int32_t subType : { kNMediaType420v, kNMediaType420f }) {
        SCOPED_TRACE(subType);
        load(kTyping);
        start(subType, kNVideoInOptionRects);
        NSmartPtr<NMediaSample> sample = pull();
        ASSERT_TRUE(sample);
        vmac::Surface* surface = surfaceOf(sample);
        ASSERT_TRUE(surface);
        NMediaType* type = sample->typeNoRetain();
        EXPECT_EQ(type->subType(), subType);
        EXPECT_EQ(type->intForKey(kNMediaTypeYOffset), surface->baseAddressOfPlane(0) - surface->baseAddress());
        EXPECT_EQ(type->intForKey(kNMediaTypeYPitch), surface->bytesPerRowOfPlane(0));
        EXPECT_EQ(type->intForKey(kNMediaTypeUVOffset), surface->baseAddressOfPlane(1) - surface->baseAddress());
        EXPECT_GT(type->intForKey(kNMediaTypeUVOffset), 0);
        EXPECT_EQ(type->intForKey(kNMediaTypeUVPitch), surface->bytesPerRowOfPlane(1));
        EXPECT_FALSE(type->hasKey(kNMediaTypePitch));
        NSmartPtr<NDictionary> attachments;
        sample->copyAttachments(attachments);
        EXPECT_FALSE(attachments);
        // The sample keeps its surface in use; the source let go of it (and
        // the capture once its delivery is over).
        m_source->queueForTesting()->drain();
        EXPECT_EQ(surface->useCount(), 1);
        EXPECT_EQ(m_source->setState(0).m_code, 0);
    }
}

TEST_F(NVideoInCGDSTest, FramesArriveOnTheCaptureQueueAndMayBePulledThere)
{
    m_listener->pullInCallback = true;
    start(kNMediaTypeRGBA, kNVideoInOptionRects);
    stepAndWait();
    std::vector<std::string> threads = m_listener->threads();
    ASSERT_GE(threads.size(), 2u);
    for (const std::string& thread : threads)
        EXPECT_EQ(thread, "CGDS");
    std::vector<NSmartPtr<NMediaSample>> pulled = m_listener->pulled();
    ASSERT_EQ(pulled.size(), threads.size());
    // Pulled as it arrived: nothing is left for this thread.
    EXPECT_FALSE(pull());
}

TEST_F(NVideoInCGDSTest, StoppedSourceLivesUntilItsStreamReportsStopped)
{
    start(kNMediaTypeRGBA, 0);
    NSmartPtr<vmac::DispatchQueue> queue(m_source->queueForTesting());
    // Hold the capture queue so that the stream's Stopped status waits.
    QueueGate gate;
    queue->async([&gate] { gate.wait(); });
    NSmartPtr<NWeakReference> weak;
    m_source->weakReference(weak);
    ASSERT_EQ(m_source->setState(0).m_code, 0);
    NLogCapture log;
    m_source = nullptr;
    EXPECT_TRUE(weak->isAlive());
    gate.open();
    queue->drain();
    EXPECT_FALSE(weak->isAlive());
    EXPECT_TRUE(log.contains("CGDS kCGDisplayStreamFrameStatusStopped")) << log.text();
    EXPECT_TRUE(log.contains("~NVideoInCGDS")) << log.text();
}

TEST_F(NVideoInCGDSTest, SourceReleasedWhileRunningIsNotCalledAgain)
{
    start(kNMediaTypeRGBA, kNVideoInOptionRects);
    NSmartPtr<vmac::DispatchQueue> queue(m_source->queueForTesting());
    QueueGate gate;
    queue->async([&gate] { gate.wait(); });
    m_scene->step();
    NSmartPtr<NWeakReference> weak;
    m_source->weakReference(weak);
    m_source = nullptr;
    // A delivery that began before the gate closed may hold the source a
    // moment longer; it goes once that delivery ends.
    for (int i = 0; i < 1000 && weak->isAlive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(weak->isAlive());
    // The frame and the stream's last call find the source gone.
    gate.open();
    queue->drain();
    EXPECT_EQ(m_listener->samples(), 1u);
}

TEST(NVideoInCGDSRects, ClampedToTheSurface)
{
    struct Case {
        const char* name;
        NRect dirty;
        bool kept;
        NIntRect expected;
    };
    const Case cases[] = {
        { "rounded outwards", { -0.5, 10.2, 100.2, 5.0 }, true, { 0, 10, 101, 5 } },
        { "cut at the right edge", { 1900, 0, 40, 10 }, true, { 1900, 0, 20, 10 } },
        { "cut at the bottom", { 10, 1070, 5, 30 }, true, { 10, 1070, 5, 10 } },
        { "inside", { 8, 24, 8, 16 }, true, { 8, 24, 8, 16 } },
        { "starts at the right edge", { 1920, 0, 40, 10 }, false, {} },
        { "beyond the right edge", { 2000.5, 5, 10, 10 }, false, {} },
        { "below the bottom", { 0, 1085, 10, 10 }, false, {} },
        { "without width", { 5, 5, 0, 10 }, false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NSampleInfoRects> rects = NMakeObject<NSampleInfoRects>();
        NVideoInCGDS::changedRects({ c.dirty }, 1920, 1080, rects);
        if (!c.kept) {
            EXPECT_EQ(rects->rects().count, 0u);
            continue;
        }
        ASSERT_EQ(rects->rects().count, 1u);
        const NIntRect& got = rects->rects().items[0];
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
    }
}
