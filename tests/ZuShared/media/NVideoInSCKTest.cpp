#include "ZuShared/media/NVideoInSCK.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NVideoInCGDS.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/ScreenStream.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DirtyRects.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/media/VideoInTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kSystem13[] = R"({"device": {"osVersion": "13.1.0"},
    "displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 480}]}], "scene": "typing"}})";
constexpr char kSystem13WithoutPermission[] = R"({"device": {"osVersion": "13.1.0"},
    "permissions": {"screenRecording": false}})";
constexpr NIntRect kSCKWhole { 0, 0, 640, 480 };

bool pumpUntil(const std::function<bool()>& condition)
{
    return NMainRunLoop::shared()->runUntil(condition, 5.0);
}

// Lets every pending main-thread call and completion run.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        NMainRunLoop::shared()->runUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }, 5.0);
        vmac::DispatchQueue::completions()->drain();
    }
}

} // namespace

class NVideoInSCKTest : public testing::Test {
protected:
    void SetUp() override { load(kSystem13); }
    void TearDown() override
    {
        if (m_source)
            (void)m_source->setState(0);
        settle();
        m_source = nullptr;
        settle();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    void load(const char* scenario)
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        vmac::WindowServer::current(m_server);
        m_server->copyScene(m_scene);
        m_source = NMakeObject<NVideoInSCK>();
        m_listener = NMakeObject<VideoInListener>();
        m_listener->attach(m_source);
    }

    void configure(int32_t subType, uint64_t options, uint32_t display = 1)
    {
        ASSERT_EQ(m_source->setOutputType(videoInTestType(subType)).m_code, 0);
        ASSERT_EQ(m_source->setParams(display, options, kSCKWhole, kSCKWhole).m_code, 0);
    }

    void startAndWaitForFrame()
    {
        ASSERT_EQ(m_source->setState(1).m_code, 0);
        ASSERT_TRUE(pumpUntil([this] { return m_listener->samples() >= 1; }));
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

    // Stops, lets the stop complete and answers whether the source went
    // away once the test let go of it.
    bool stopAndRelease()
    {
        EXPECT_EQ(m_source->setState(0).m_code, 0);
        return releaseAndCheckGone();
    }
    bool releaseAndCheckGone()
    {
        settle();
        // A frame or the stream's Stopped status may still be on its way
        // through the capture queue, holding the source for the call.
        NSmartPtr<vmac::DispatchQueue> queue(m_source->queueForTesting());
        if (queue)
            queue->drain();
        NSmartPtr<NWeakReference> weak;
        m_source->weakReference(weak);
        m_source = nullptr;
        settle();
        return !weak->isAlive();
    }

    NSmartPtr<vmac::WindowServer> m_server;
    NSmartPtr<vmac::DesktopScene> m_scene;
    NSmartPtr<NVideoInSCK> m_source;
    NSmartPtr<VideoInListener> m_listener;
};

namespace {

// The video channel's walk: the first source that takes the pixel format.
void firstAcceptingSource(int32_t subType, NSmartPtr<NString>& name)
{
    name = nullptr;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoIn::kClassName);
    for (int32_t n = 0; n < count; ++n) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NVideoIn::kClassName, n, object);
        NVideoIn* source = NCast<NVideoIn>(object.get());
        if (!source || !NCast<MVideoInScreenCapture>(object.get()))
            continue;
        if (source->setOutputType(videoInTestType(subType)).failed())
            continue;
        source->copyName(name);
        return;
    }
}

} // namespace

TEST_F(NVideoInSCKTest, BelowSystem13EverythingRefusesAndTheWalkEndsAtTheDisplayStream)
{
    load(nullptr);
    NSmartPtr<NArray> types;
    m_source->copyOutputTypes(types);
    ASSERT_TRUE(types);
    EXPECT_EQ(types->count(), 0u);
    EXPECT_EQ(m_source->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, -1);
    EXPECT_EQ(m_source->setParams(1, 5, kSCKWhole, kSCKWhole).m_code, -1);
    EXPECT_EQ(m_source->setState(1).m_code, -1);
    NSmartPtr<NString> name;
    firstAcceptingSource(kNMediaTypeRGBA, name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdString(), "DS");

    load(kSystem13);
    m_source->copyOutputTypes(types);
    EXPECT_EQ(types->count(), 3u);
    firstAcceptingSource(kNMediaType420v, name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdString(), "SK");
    // Not a pixel format either source produces.
    firstAcceptingSource(kNMediaTypeYV12, name);
    EXPECT_FALSE(name);
}

TEST_F(NVideoInSCKTest, NamesCastsAndAudio)
{
    NSmartPtr<NString> name;
    m_source->copyName(name);
    EXPECT_EQ(name->stdString(), "SK");
    MVideoInScreenCapture* capture = NCast<MVideoInScreenCapture>(m_source.get());
    MVideoInWithAudio* withAudio = NCast<MVideoInWithAudio>(m_source.get());
    ASSERT_TRUE(capture);
    ASSERT_TRUE(withAudio);
    EXPECT_EQ(withAudio->primaryObject(), m_source.get());
    EXPECT_EQ(capture->reservedQuery(), 0);
    EXPECT_FALSE(capture->stateFlag());

    // The source holds the platform's audio capture, made when it was.
    NSmartPtr<NAudioIn> created;
    NAudioIn::create(created);
    ASSERT_TRUE(created);
    NSmartPtr<NAudioIn> audio;
    withAudio->copyAudioIn(audio);
    ASSERT_TRUE(audio);
    EXPECT_STREQ(audio->className(), "NAUAudioIn");
    EXPECT_NE(audio.get(), created.get());

    NSmartPtr<NAudioInSCK> placeholder = NMakeObject<NAudioInSCK>();
    EXPECT_TRUE(NCast<NAudioIn>(placeholder.get()));
    EXPECT_EQ(placeholder->setDevice(nullptr).m_code, -1);
    EXPECT_EQ(placeholder->setOutputType(videoInTestType(kNMediaTypeRGBA)).m_code, -1);
    EXPECT_EQ(placeholder->setState(1).m_code, -1);
    NSmartPtr<NArray> types;
    placeholder->copyOutputTypes(types);
    EXPECT_FALSE(types);
    NSmartPtr<NObject> object;
    placeholder->copyObject(object);
    EXPECT_FALSE(object);
}

TEST_F(NVideoInSCKTest, WithoutPermissionFailsOnceAfterAStartThatSucceeded)
{
    load(kSystem13WithoutPermission);
    configure(kNMediaTypeRGBA, 5);
    NLogCapture log;
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    ASSERT_TRUE(pumpUntil([this] { return !m_listener->failures().empty(); }));
    settle();
    std::vector<VideoInListener::Failure> failures = m_listener->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, kNResultScreenCaptureDenied);
    EXPECT_EQ(failures[0].message, "getShareableContent failed");
    EXPECT_TRUE(log.contains("stop -> play")) << log.text();
    EXPECT_TRUE(log.contains("getShareableContent failed: ")) << log.text();
    EXPECT_TRUE(stopAndRelease());
    EXPECT_EQ(m_listener->failures().size(), 1u);
}

TEST_F(NVideoInSCKTest, StopBeforeTheContentArrivesMakesNoStreamAndReportsNothing)
{
    // Stopped before the main thread ran the start.
    configure(kNMediaTypeRGBA, 5);
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    EXPECT_EQ(m_source->setState(0).m_code, 0);
    settle();
    NSmartPtr<vmac::ScreenStream> stream;
    m_source->copyStreamForTesting(stream);
    EXPECT_FALSE(stream);
    EXPECT_EQ(m_listener->failures().size(), 0u);
    EXPECT_EQ(m_source->setState(1).m_code, 0);  // started again, but it never runs
    settle();
    m_source->copyStreamForTesting(stream);
    EXPECT_FALSE(stream);

    // Stopped after the content was asked for, before its answer, without
    // the permission: neither a stream nor the failure.
    load(kSystem13WithoutPermission);
    configure(kNMediaTypeRGBA, 5);
    QueueGate gate;
    vmac::DispatchQueue::completions()->async([&gate] { gate.wait(); });
    NLogCapture log;
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    ASSERT_TRUE(pumpUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }));
    EXPECT_EQ(m_source->setState(0).m_code, 0);
    gate.open();
    settle();
    m_source->copyStreamForTesting(stream);
    EXPECT_FALSE(stream);
    EXPECT_EQ(m_listener->failures().size(), 0u);
    EXPECT_FALSE(log.contains("gotShareableContent")) << log.text();
    EXPECT_TRUE(releaseAndCheckGone());
}

// Records the rectangles every drawing on a framebuffer changes.
struct SCKChangeRecorder : vmac::FramebufferObserver {
    std::mutex lock;
    std::vector<NIntRect> rects;
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>& changed) override
    {
        std::lock_guard<std::mutex> guard(lock);
        rects.insert(rects.end(), changed.begin(), changed.end());
    }
    void framebufferResized(vmac::Framebuffer*) override { }
};

TEST_F(NVideoInSCKTest, FramesCarryTheStreamsChangedRectangles)
{
    // The first frame changed everything; each typed glyph only its place
    // (rounded out to whole pixels, widened by the scaler's reach), so a
    // screen encoder looks at what changed rather than at every tile. Frames
    // not pulled add theirs.
    configure(kNMediaTypeRGBA, kNVideoInOptionRects | kNVideoInOptionWindowList | kNVideoInOptionLatency);
    NSmartPtr<vmac::Framebuffer> framebuffer;
    m_server->copyFramebuffer(1, framebuffer);
    ASSERT_TRUE(framebuffer);
    SCKChangeRecorder recorder;
    framebuffer->addObserver(&recorder);
    NLogCapture log;
    startAndWaitForFrame();
    stepAndWait();
    stepAndWait();
    framebuffer->removeObserver(&recorder);
    NSmartPtr<NMediaSample> sample = pull();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->typeNoRetain()->intForKey(kNMediaTypeWidth), 640);
    auto* rects = NCast<NSampleInfoRects>(videoInAttachment(sample, "rects").get());
    ASSERT_TRUE(rects);
    ASSERT_EQ(rects->rects().count, 1 + recorder.rects.size());
    ASSERT_GE(recorder.rects.size(), 2u);
    const NIntRect& first = rects->rects().items[0];
    EXPECT_TRUE(first.x == 0 && first.y == 0 && first.width == 640 && first.height == 480);
    for (size_t i = 0; i < recorder.rects.size(); ++i) {
        const NIntRect& glyph = recorder.rects[i];
        const NIntRect& rect = rects->rects().items[i + 1];
        EXPECT_TRUE(vmac::dirtyRectContains(rect, glyph));
        EXPECT_LT(rect.width * rect.height, 640 * 480 / 100);
    }
    EXPECT_TRUE(NCast<NNumber>(videoInAttachment(sample, "latency").get()));
    EXPECT_FALSE(videoInAttachment(sample, "windowList"));
    EXPECT_FALSE(pull());
    for (const std::string& thread : m_listener->threads())
        EXPECT_EQ(thread, "SCK");
    EXPECT_TRUE(stopAndRelease());
    EXPECT_TRUE(log.contains("gotShareableContent")) << log.text();
    EXPECT_TRUE(log.contains("Capture successfully started")) << log.text();
    EXPECT_TRUE(log.contains("Stream capturing stopped successfully")) << log.text();
    EXPECT_TRUE(log.contains("NVideoInSCKDelegate::dealloc")) << log.text();
    EXPECT_TRUE(log.contains("~NVideoInSCK")) << log.text();
    EXPECT_EQ(m_listener->failures().size(), 0u);
}

TEST_F(NVideoInSCKTest, RectanglesOfFramesNobodyPulledBecomeTheirBox)
{
    // A reader that stops pulling does not make the list grow without end:
    // past 32 rectangles it is their bounding box, which still covers every
    // change.
    configure(kNMediaTypeRGBA, kNVideoInOptionRects);
    startAndWaitForFrame();
    for (int i = 0; i < 40; ++i)
        stepAndWait();
    NSmartPtr<NMediaSample> sample = pull();
    ASSERT_TRUE(sample);
    auto* rects = NCast<NSampleInfoRects>(videoInAttachment(sample, "rects").get());
    ASSERT_TRUE(rects);
    EXPECT_GE(rects->rects().count, 1u);
    EXPECT_LE(rects->rects().count, 32u);
    bool coversWhole = false;
    for (uint64_t i = 0; i < rects->rects().count; ++i) {
        const NIntRect& rect = rects->rects().items[i];
        coversWhole = coversWhole || (rect.x == 0 && rect.y == 0 && rect.width == 640 && rect.height == 480);
    }
    EXPECT_TRUE(coversWhole);
    EXPECT_TRUE(stopAndRelease());
}

TEST_F(NVideoInSCKTest, PlanarFramesNeverCarryRects)
{
    configure(kNMediaType420v, kNVideoInOptionRects);
    startAndWaitForFrame();
    stepAndWait();
    NSmartPtr<NMediaSample> sample = pull();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->typeNoRetain()->subType(), kNMediaType420v);
    EXPECT_TRUE(sample->typeNoRetain()->hasKey(kNMediaTypeUVOffset));
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    EXPECT_FALSE(attachments);
    EXPECT_TRUE(stopAndRelease());
}

TEST_F(NVideoInSCKTest, FailuresAfterTheStartAreReportedOnce)
{
    struct Case {
        const char* fault;
        const char* message;
        const char* logged;
    };
    const Case cases[] = {
        { "screen.addOutput", "Failed to addStreamOutput", "Failed to add stream with error" },
        { "screen.start", "Capture failed with error", "Stream failed to start" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        load(kSystem13);
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        faults->failNext(c.fault, -3802, 1);
        configure(kNMediaTypeRGBA, 5);
        NLogCapture log;
        ASSERT_EQ(m_source->setState(1).m_code, 0);
        ASSERT_TRUE(pumpUntil([this] { return !m_listener->failures().empty(); }));
        settle();
        std::vector<VideoInListener::Failure> failures = m_listener->failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].code, -1);
        EXPECT_EQ(failures[0].message, c.message);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        NSmartPtr<vmac::ScreenStream> stream;
        m_source->copyStreamForTesting(stream);
        EXPECT_FALSE(stream);
        // The delegate let go of the source with the stream.
        EXPECT_TRUE(stopAndRelease());
        EXPECT_EQ(m_listener->failures().size(), 1u);
    }
}

TEST_F(NVideoInSCKTest, DisplayMissingFromTheShareableContent)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("display.list", -1, 1);
    NLogCapture log;
    configure(kNMediaTypeRGBA, 5, 99);
    ASSERT_EQ(m_source->setState(1).m_code, 0);
    ASSERT_TRUE(pumpUntil([this] { return !m_listener->failures().empty(); }));
    std::vector<VideoInListener::Failure> failures = m_listener->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, -1);
    EXPECT_EQ(failures[0].message, "Failed to find proper display");
    EXPECT_TRUE(log.contains("setParams [0x63] dstRect 0:0 640:480")) << log.text();
    EXPECT_TRUE(log.contains("Failed to find proper display, selected 99")) << log.text();
}

TEST_F(NVideoInSCKTest, InactiveDisplayIsReplacedByTheMainDisplay)
{
    NLogCapture log;
    configure(kNMediaTypeRGBA, 0, 42);
    EXPECT_TRUE(log.contains("requested display 42 is NOT FOUND in the display list using main display instead"))
        << log.text();
    startAndWaitForFrame();
    EXPECT_TRUE(pull());
    EXPECT_TRUE(stopAndRelease());
}

TEST_F(NVideoInSCKTest, StreamThatStopsWithAnErrorIsReportedOnce)
{
    configure(kNMediaTypeRGBA, 0);
    startAndWaitForFrame();
    NSmartPtr<vmac::ScreenStream> stream;
    m_source->copyStreamForTesting(stream);
    ASSERT_TRUE(stream);
    NLogCapture log;
    stream->failForTesting(-3815, "the display went away");
    ASSERT_TRUE(pumpUntil([this] { return !m_listener->failures().empty(); }));
    std::vector<VideoInListener::Failure> failures = m_listener->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, -1);
    EXPECT_EQ(failures[0].message, "the display went away (error -3815)");
    stream = nullptr;
    // The stop finds the stream no longer running: logged, not reported.
    EXPECT_TRUE(stopAndRelease());
    EXPECT_TRUE(log.contains("didStopWithErr stream")) << log.text();
    EXPECT_TRUE(log.contains("stopped with error")) << log.text();
    EXPECT_TRUE(log.contains("Stream failed to stop")) << log.text();
    EXPECT_EQ(m_listener->failures().size(), 1u);
}
