#include "platform/capture/DisplayStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/capture/CaptureEngine.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/PixelConversion.h"
#include "platform/capture/ScreenStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/Framebuffer.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "tests/platform/capture/CaptureTestSupport.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kSmallTyping[] = R"({"displays": {"list": [{"id": 1, "modes": [{"id": 1, "width": 640, "height": 480}]}],
    "scene": "typing"}})";

class DisplayStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kSmallTyping).m_code, 0);
        vmac::WindowServer::current(m_server);
        m_server->copyFramebuffer(1, m_framebuffer);
        m_server->copyScene(m_scene);
        vmac::DispatchQueue::create("CGDS", m_queue);
    }
    void TearDown() override
    {
        m_stream = nullptr;
        m_queue->drain();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    void open(uint32_t format, int64_t width, int64_t height, vmac::DisplayStreamProperties properties = {})
    {
        vmac::DisplayStream::create(1, width, height, format, properties, m_queue,
            [this](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
                vmac::DisplayStreamUpdate* update) {
                if (status == vmac::DisplayStreamFrameStatus::Stopped) {
                    m_sink.stopped();
                    return;
                }
                std::vector<NIntRect> rects;
                for (const NRect& rect : update->dirtyRects())
                    rects.push_back(NIntRectFromRect(rect));
                m_sink.take(surface, rects);
            },
            m_stream);
        ASSERT_TRUE(m_stream);
    }

    // Steps the scene and waits for the frame it makes.
    void stepAndWait(size_t frames)
    {
        m_scene->step();
        ASSERT_TRUE(m_sink.waitForFrames(frames));
    }

    // A BGRA stream at queue depth 4 whose reader holds its first four
    // frames: every surface is in use.
    void startHoldingEverySurface()
    {
        vmac::DisplayStreamProperties properties;
        properties.queueDepth = 4;
        open(vmac::kPixelFormatBGRA, 640, 480, properties);
        m_sink.hold = true;
        ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
        ASSERT_TRUE(m_sink.waitForFrames(1));
        for (size_t i = 2; i <= 4; ++i)
            stepAndWait(i);
    }

    NSmartPtr<vmac::WindowServer> m_server;
    NSmartPtr<vmac::Framebuffer> m_framebuffer;
    NSmartPtr<vmac::DesktopScene> m_scene;
    NSmartPtr<vmac::DispatchQueue> m_queue;
    NSmartPtr<vmac::DisplayStream> m_stream;
    FrameSink m_sink;
};

TEST_F(DisplayStreamTest, FirstFrameShowsEverythingThenOnlyWhatChanged)
{
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    open(vmac::kPixelFormatBGRA, 640, 480, properties);
    EXPECT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    EXPECT_EQ(m_stream->start(), vmac::kDisplayErrorFailure);
    ASSERT_TRUE(m_sink.waitForFrames(1));
    FrameSink::Frame first = m_sink.frame(0);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_EQ(first.rects[0].width, 640);
    EXPECT_EQ(first.rects[0].height, 480);
    EXPECT_TRUE(surfaceEqualsFramebuffer(first.surface, m_framebuffer));

    for (size_t i = 2; i < 12; ++i) {
        SCOPED_TRACE(i);
        stepAndWait(i);
        FrameSink::Frame frame = m_sink.frame(i - 1);
        // Exactly the typed glyph's cell.
        ASSERT_EQ(frame.rects.size(), 1u);
        EXPECT_EQ(frame.rects[0].width, 8);
        EXPECT_EQ(frame.rects[0].height, 16);
        EXPECT_EQ(frame.rects[0].x, m_sink.frame(1).rects[0].x + int64_t(i - 2) * 8);
        EXPECT_TRUE(surfaceEqualsFramebuffer(frame.surface, m_framebuffer));
    }
    // No change, no frame.
    m_queue->drain();
    EXPECT_EQ(m_sink.count(), 11u);

    EXPECT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
    EXPECT_EQ(m_stream->stop(), vmac::kDisplayErrorFailure);
    ASSERT_TRUE(m_sink.waitForStop());
    m_scene->step();
    m_queue->drain();
    EXPECT_EQ(m_sink.count(), 11u);
    // Every surface came back.
    EXPECT_LE(m_stream->engine()->pool()->surfaceCount(), 4u);
    for (size_t i = 0; i < m_sink.count(); ++i)
        EXPECT_EQ(m_sink.frame(i).surface->useCount(), 0);
}

// A second stream of display 1 on a queue of its own, delivering into `sink`.
void openAnother(FrameSink& sink, vmac::DispatchQueue* queue, int64_t width, int64_t height,
    NSmartPtr<vmac::DisplayStream>& out)
{
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    vmac::DisplayStream::create(1, width, height, vmac::kPixelFormatBGRA, properties, queue,
        [&sink](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
            vmac::DisplayStreamUpdate* update) {
            if (status == vmac::DisplayStreamFrameStatus::Stopped) {
                sink.stopped();
                return;
            }
            std::vector<NIntRect> rects;
            for (const NRect& rect : update->dirtyRects())
                rects.push_back(NIntRectFromRect(rect));
            sink.take(surface, rects);
        },
        out);
}

TEST_F(DisplayStreamTest, StreamsOfOneDisplayShareOneCapture)
{
    // Two viewers of one display at one size and format: one pool of
    // surfaces and one pass per change, each stream getting every frame;
    // the one that joins later gets a first frame showing everything,
    // without the other getting a frame for it. Another size is a capture
    // of its own.
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    open(vmac::kPixelFormatBGRA, 640, 480, properties);
    ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForFrames(1));
    stepAndWait(2);

    NSmartPtr<vmac::DispatchQueue> otherQueue;
    vmac::DispatchQueue::create("CGDS2", otherQueue);
    FrameSink other;
    NSmartPtr<vmac::DisplayStream> second;
    openAnother(other, otherQueue, 640, 480, second);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->engine()->pool(), m_stream->engine()->pool());
    ASSERT_EQ(second->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(other.waitForFrames(1));
    FrameSink::Frame joined = other.frame(0);
    ASSERT_EQ(joined.rects.size(), 1u);
    EXPECT_EQ(joined.rects[0].width, 640);
    EXPECT_EQ(joined.rects[0].height, 480);
    EXPECT_TRUE(surfaceEqualsFramebuffer(joined.surface, m_framebuffer));
    m_queue->drain();
    otherQueue->drain();
    EXPECT_EQ(m_sink.count(), 2u);

    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        stepAndWait(3 + i);
        ASSERT_TRUE(other.waitForFrames(2 + i));
        FrameSink::Frame mine = m_sink.frame(2 + i);
        FrameSink::Frame theirs = other.frame(1 + i);
        // The same frame: one surface, one glyph.
        EXPECT_EQ(mine.surface.get(), theirs.surface.get());
        ASSERT_EQ(mine.rects.size(), 1u);
        ASSERT_EQ(theirs.rects.size(), 1u);
        EXPECT_EQ(mine.rects[0].x, theirs.rects[0].x);
        EXPECT_EQ(theirs.rects[0].width, 8);
        EXPECT_TRUE(surfaceEqualsFramebuffer(theirs.surface, m_framebuffer));
    }
    EXPECT_LE(m_stream->engine()->pool()->surfaceCount(), 4u);

    // The first viewer leaves: the other goes on alone.
    EXPECT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForStop());
    size_t mine = m_sink.count();
    m_scene->step();
    ASSERT_TRUE(other.waitForFrames(7));
    m_queue->drain();
    EXPECT_EQ(m_sink.count(), mine);
    EXPECT_TRUE(surfaceEqualsFramebuffer(other.frame(6).surface, m_framebuffer));

    FrameSink smallSink;
    NSmartPtr<vmac::DisplayStream> small;
    openAnother(smallSink, otherQueue, 320, 240, small);
    ASSERT_TRUE(small);
    EXPECT_NE(small->engine()->pool(), second->engine()->pool());

    EXPECT_EQ(second->stop(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(other.waitForStop());
    small = nullptr;
    second = nullptr;
    otherQueue->drain();
}

// Records the framebuffer's own account of each update.
class FramebufferUpdates : public vmac::FramebufferObserver {
public:
    void framebufferChanged(vmac::Framebuffer*, const std::vector<NIntRect>& rects) override { updates.push_back(rects); }
    void framebufferResized(vmac::Framebuffer*) override { }
    std::vector<std::vector<NIntRect>> updates;
};

TEST_F(DisplayStreamTest, EveryScenesFramesCarryExactlyTheChangedRectangles)
{
    for (const char* const* name = vmac::DesktopScene::kNames; *name; ++name) {
        if (std::string(*name) == "static")
            continue; // nothing changes within a second
        SCOPED_TRACE(*name);
        ASSERT_TRUE(m_server->setScene(*name));
        m_server->copyScene(m_scene);
        m_sink.frames.clear();
        open(vmac::kPixelFormatBGRA, 640, 480);
        ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
        ASSERT_TRUE(m_sink.waitForFrames(1));
        FramebufferUpdates updates;
        m_framebuffer->addObserver(&updates);
        for (size_t i = 2; i <= 5; ++i) {
            stepAndWait(i);
            FrameSink::Frame frame = m_sink.frame(i - 1);
            ASSERT_EQ(updates.updates.size(), i - 1);
            const std::vector<NIntRect>& expected = updates.updates.back();
            ASSERT_EQ(frame.rects.size(), expected.size());
            for (size_t r = 0; r < expected.size(); ++r) {
                EXPECT_EQ(frame.rects[r].x, expected[r].x);
                EXPECT_EQ(frame.rects[r].y, expected[r].y);
                EXPECT_EQ(frame.rects[r].width, expected[r].width);
                EXPECT_EQ(frame.rects[r].height, expected[r].height);
            }
            EXPECT_TRUE(surfaceEqualsFramebuffer(frame.surface, m_framebuffer));
        }
        m_framebuffer->removeObserver(&updates);
        ASSERT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
        ASSERT_TRUE(m_sink.waitForStop());
        m_sink.stops = 0;
        m_stream = nullptr;
    }
}

TEST_F(DisplayStreamTest, HoldingEverySurfaceDropsFramesAndTheirChangesComeWhenOneIsFree)
{
    // A reader that keeps every frame: past the queue depth (4) frames are
    // dropped; their changes come as one frame as soon as a surface is let
    // go of, without waiting for a further change.
    ASSERT_NO_FATAL_FAILURE(startHoldingEverySurface());
    // Every surface is held now: six more steps give no frame (a step's
    // turn may be queued behind the frame still being handed out).
    for (int i = 0; i < 6; ++i) {
        uint64_t dropped = m_stream->engine()->droppedFrames();
        m_scene->step();
        for (int wait = 0; wait < 500 && m_stream->engine()->droppedFrames() == dropped; ++wait) {
            m_queue->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(m_sink.count(), 4u);
    EXPECT_EQ(m_stream->engine()->droppedFrames(), 6u);
    EXPECT_EQ(m_stream->engine()->pool()->surfaceCount(), 4u);

    m_sink.hold = false;
    m_sink.releaseAll();
    ASSERT_TRUE(m_sink.waitForFrames(5));
    FrameSink::Frame joined = m_sink.frame(4);
    // The six dropped glyphs.
    ASSERT_EQ(joined.rects.size(), 6u);
    for (size_t i = 1; i < joined.rects.size(); ++i)
        EXPECT_EQ(joined.rects[i].x, joined.rects[0].x + int64_t(i) * 8);
    EXPECT_TRUE(surfaceEqualsFramebuffer(joined.surface, m_framebuffer));
    stepAndWait(6);
    EXPECT_TRUE(surfaceEqualsFramebuffer(m_sink.frame(5).surface, m_framebuffer));
    EXPECT_EQ(m_stream->engine()->pool()->surfaceCount(), 4u);
    m_queue->drain();
    for (size_t i = 0; i < m_sink.count(); ++i)
        EXPECT_EQ(m_sink.frame(i).surface->useCount(), 0);
}

TEST_F(DisplayStreamTest, AReaderThatKeepsUpHasOnlyTheSurfacesInFlight)
{
    // A reader that fell behind (it held every frame, as a screen encoder
    // does while it encodes its first one) and then keeps up, holding only
    // the frame before the newest as that encoder does: the surfaces the
    // burst needed go, and the pool keeps the held frame and the one the
    // next frame is drawn into, at 640x480 as at 1080p.
    ASSERT_NO_FATAL_FAILURE(startHoldingEverySurface());
    vmac::SurfacePool* pool = m_stream->engine()->pool();
    EXPECT_EQ(pool->surfaceCount(), 4u);

    // A second of frames at 60 Hz, and a few more.
    for (size_t i = 5; i <= 72; ++i) {
        SCOPED_TRACE(i);
        // Every frame but the newest is let go of, then the next comes.
        for (size_t j = 0; j + 1 < m_sink.count(); ++j)
            m_sink.release(j);
        stepAndWait(i);
        EXPECT_TRUE(surfaceEqualsFramebuffer(m_sink.frame(i - 1).surface, m_framebuffer));
        EXPECT_LE(pool->surfaceCount(), 4u);
    }
    m_queue->drain();
    EXPECT_EQ(pool->surfaceCount(), 2u);
    EXPECT_EQ(m_stream->engine()->droppedFrames(), 0u);
    m_sink.releaseAll();
}

TEST_F(DisplayStreamTest, TheLastStreamToStopGivesEverySurfaceBack)
{
    // A stopped stream may live on, and with it the capture it shared, but
    // none of the capture's surfaces stays: those nobody reads go at once,
    // one a reader still holds when it lets go. A stream of the same output
    // started later shares that capture and gets a whole first frame on a
    // new surface, scaled as before.
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    properties.destinationRect = NRect { 0, 30, 320, 240 };
    open(vmac::kPixelFormatBGRA, 320, 300, properties);
    ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForFrames(1));
    stepAndWait(2);
    m_sink.hold = true;
    stepAndWait(3);
    vmac::SurfacePool* pool = m_stream->engine()->pool();
    ASSERT_GE(pool->surfaceCount(), 1u);

    ASSERT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForStop());
    EXPECT_EQ(pool->surfaceCount(), 1u);
    m_sink.releaseAll();
    EXPECT_EQ(pool->surfaceCount(), 0u);
    // Drawing meanwhile makes no surface.
    m_scene->step();
    m_queue->drain();
    EXPECT_EQ(pool->surfaceCount(), 0u);

    FrameSink sink;
    NSmartPtr<vmac::DisplayStream> later;
    vmac::DisplayStream::create(1, 320, 300, vmac::kPixelFormatBGRA, properties, m_queue,
        [&sink](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
            vmac::DisplayStreamUpdate* update) {
            if (status == vmac::DisplayStreamFrameStatus::Stopped) {
                sink.stopped();
                return;
            }
            std::vector<NIntRect> rects;
            for (const NRect& rect : update->dirtyRects())
                rects.push_back(NIntRectFromRect(rect));
            sink.take(surface, rects);
        },
        later);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->engine()->pool(), pool);
    ASSERT_EQ(later->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(sink.waitForFrames(1));
    FrameSink::Frame first = sink.frame(0);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_EQ(first.rects[0].width, 320);
    EXPECT_EQ(first.rects[0].height, 300);
    std::vector<uint8_t> reference(size_t(320 * 300 * 4), 0);
    for (size_t i = 3; i < reference.size(); i += 4)
        reference[i] = 0xFF;
    {
        NMutexLocker locker(m_framebuffer->lockForReading());
        vmac::scaleBGRABilinear(m_framebuffer->pixels(), m_framebuffer->bytesPerRow(), 640, 480, reference.data(),
            320 * 4, NIntRect { 0, 30, 320, 240 }, NIntRect { 0, 0, 320, 300 });
    }
    vmac::Surface* surface = first.surface.get();
    for (int64_t y = 0; y < 300; ++y) {
        ASSERT_EQ(memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0),
                      reference.data() + y * 320 * 4, 320 * 4),
            0)
            << "row " << y;
    }
    EXPECT_GE(pool->surfaceCount(), 1u);
    ASSERT_EQ(later->stop(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(sink.waitForStop());
    m_queue->drain();
    EXPECT_EQ(pool->surfaceCount(), 0u);
}

TEST_F(DisplayStreamTest, ScaledOutputMatchesAWholeScaleAfterEveryChange)
{
    vmac::DisplayStreamProperties properties;
    properties.destinationRect = NRect { 0, 30, 320, 240 };
    open(vmac::kPixelFormatBGRA, 320, 300, properties);
    ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForFrames(1));
    for (size_t i = 2; i <= 6; ++i)
        stepAndWait(i);
    FrameSink::Frame last = m_sink.frame(5);
    ASSERT_EQ(last.rects.size(), 1u);
    // An 8x16 cell is 4x8 at half size, plus the filter's reach.
    EXPECT_LE(last.rects[0].width, 6);
    EXPECT_LE(last.rects[0].height, 10);
    EXPECT_GE(last.rects[0].y, 30);

    std::vector<uint8_t> reference(size_t(320 * 300 * 4), 0);
    for (size_t i = 3; i < reference.size(); i += 4)
        reference[i] = 0xFF;
    {
        NMutexLocker locker(m_framebuffer->lockForReading());
        vmac::scaleBGRABilinear(m_framebuffer->pixels(), m_framebuffer->bytesPerRow(), 640, 480, reference.data(),
            320 * 4, NIntRect { 0, 30, 320, 240 }, NIntRect { 0, 0, 320, 300 });
    }
    vmac::Surface* surface = last.surface.get();
    for (int64_t y = 0; y < 300; ++y) {
        ASSERT_EQ(memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0),
                      reference.data() + y * 320 * 4, 320 * 4),
            0)
            << "row " << y;
    }
}

TEST_F(DisplayStreamTest, NV12FramesMatchAWholeConversionAfterEveryChange)
{
    for (uint32_t format : { vmac::kPixelFormat420VideoRange, vmac::kPixelFormat420FullRange }) {
        SCOPED_TRACE(format);
        m_sink.frames.clear();
        open(format, 640, 480);
        ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
        ASSERT_TRUE(m_sink.waitForFrames(1));
        for (size_t i = 2; i <= 8; ++i)
            stepAndWait(i);
        FrameSink::Frame last = m_sink.frame(7);
        // A glyph at an odd place still covers whole chroma blocks.
        vmac::Surface* surface = last.surface.get();
        NSmartPtr<vmac::Surface> reference;
        vmac::Surface::create(640, 480, format, reference);
        {
            NMutexLocker locker(m_framebuffer->lockForReading());
            vmac::convertBGRAToNV12Scalar(m_framebuffer->pixels(), m_framebuffer->bytesPerRow(), 640, 480,
                NIntRect { 0, 0, 640, 480 }, format == vmac::kPixelFormat420FullRange,
                vmac::NV12Planes { reference->baseAddressOfPlane(0), reference->bytesPerRowOfPlane(0),
                    reference->baseAddressOfPlane(1), reference->bytesPerRowOfPlane(1) });
        }
        EXPECT_EQ(memcmp(surface->baseAddress(), reference->baseAddress(), surface->allocSize()), 0);
        ASSERT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
        ASSERT_TRUE(m_sink.waitForStop());
        m_sink.stops = 0;
        m_stream = nullptr;
    }
}

// The switch makes a frame of the whole output at once, and the scene redrawn
// in the new mode arrives scaled up to the stream's size. Depending on when the
// queue runs, the resize and the redraw come as one frame or as two: the test
// waits for the frame that shows the redrawn scene, not for a count.
TEST_F(DisplayStreamTest, AModeSwitchRedrawsTheWholeOutputScaled)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"displays": {"list": [{"id": 1, "modes": [
        {"id": 1, "width": 640, "height": 480}, {"id": 2, "width": 320, "height": 240}]}], "scene": "typing"}})")
                  .m_code,
        0);
    vmac::WindowServer::current(m_server);
    m_server->copyFramebuffer(1, m_framebuffer);
    m_server->copyScene(m_scene);
    // Each frame's surface stays ours until the test has looked at it, so
    // no later frame draws into it meanwhile.
    m_sink.hold = true;
    open(vmac::kPixelFormatBGRA, 640, 480);
    ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    ASSERT_TRUE(m_sink.waitForFrames(1));
    m_sink.release(0);
    stepAndWait(2);
    m_sink.release(1);

    NSmartPtr<NArray> modes;
    m_server->copyAllDisplayModes(1, true, modes);
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    ASSERT_EQ(m_server->beginConfiguration(configuration), 0);
    ASSERT_EQ(m_server->configureDisplayWithMode(configuration, 1,
                  NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(1))),
        0);
    ASSERT_EQ(m_server->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently), 0);
    ASSERT_EQ(m_framebuffer->width(), 320);
    // The scene is redrawn before the switch returns; nothing steps it after.
    std::vector<uint8_t> reference(size_t(640 * 480 * 4));
    {
        NMutexLocker locker(m_framebuffer->lockForReading());
        vmac::scaleBGRABilinear(m_framebuffer->pixels(), m_framebuffer->bytesPerRow(), 320, 240, reference.data(),
            640 * 4, NIntRect { 0, 0, 640, 480 }, NIntRect { 0, 0, 640, 480 });
    }
    auto showsReference = [&](vmac::Surface* surface) {
        for (int64_t y = 0; y < 480; ++y) {
            if (memcmp(surface->baseAddressOfPlane(0) + y * surface->bytesPerRowOfPlane(0),
                    reference.data() + y * 640 * 4, 640 * 4)
                != 0)
                return false;
        }
        return true;
    };

    ASSERT_TRUE(m_sink.waitForFrames(3));
    FrameSink::Frame first = m_sink.frame(2);
    ASSERT_EQ(first.rects.size(), 1u);
    EXPECT_EQ(first.rects[0].width, 640);
    EXPECT_EQ(first.rects[0].height, 480);
    bool redrawn = false;
    for (size_t i = 2; !redrawn && m_sink.waitForFrames(i + 1); ++i) {
        redrawn = showsReference(m_sink.frame(i).surface.get());
        m_sink.release(i);
    }
    EXPECT_TRUE(redrawn) << "no frame after the switch showed the redrawn scene";
    m_sink.releaseAll();
    NMainRunLoop::shared()->runFor(0.01);
}

// A drawing thread and a consumer that keeps up to three frames at a time,
// for a few hundred frames: the pool never grows past its depth, every
// surface comes back, and the last frame shows the last picture.
TEST_F(DisplayStreamTest, ConcurrentDrawingAndHoldingConsumerEndsConsistent)
{
    ASSERT_TRUE(m_server->setScene("drag"));
    m_server->copyScene(m_scene);
    std::mutex mutex;
    std::vector<NSmartPtr<vmac::Surface>> kept;
    std::atomic<uint64_t> frames { 0 };
    vmac::DisplayStreamProperties properties;
    properties.queueDepth = 4;
    vmac::DisplayStream::create(1, 640, 480, vmac::kPixelFormatBGRA, properties, m_queue,
        [&](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface, vmac::DisplayStreamUpdate*) {
            if (status != vmac::DisplayStreamFrameStatus::Complete)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            surface->incrementUseCount();
            kept.emplace_back(surface);
            if (kept.size() > 3) {
                kept.front()->decrementUseCount();
                kept.erase(kept.begin());
            }
            ++frames;
        },
        m_stream);
    ASSERT_TRUE(m_stream);
    ASSERT_EQ(m_stream->start(), vmac::kDisplayErrorNone);
    std::thread drawer([&] {
        for (int i = 0; i < 300; ++i)
            m_scene->step();
    });
    drawer.join();
    // A frame rendered while the last steps were drawn queues one more for
    // what changed meanwhile: wait for that one too.
    m_queue->drainUntilIdle();
    EXPECT_GT(frames.load(), 1u);
    EXPECT_LE(m_stream->engine()->pool()->surfaceCount(), 4u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(kept.empty());
        EXPECT_TRUE(surfaceEqualsFramebuffer(kept.back(), m_framebuffer));
        for (NSmartPtr<vmac::Surface>& surface : kept)
            surface->decrementUseCount();
        kept.clear();
    }
    ASSERT_EQ(m_stream->stop(), vmac::kDisplayErrorNone);
    m_queue->drain();
}

TEST_F(DisplayStreamTest, CreationRefusals)
{
    auto handler = [](vmac::DisplayStreamFrameStatus, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) { };
    struct Case {
        const char* scenario;
        uint32_t display;
        int64_t width;
        uint32_t format;
    };
    const Case cases[] = {
        { R"({"permissions": {"screenRecording": false}})", 1, 640, vmac::kPixelFormatBGRA },
        { R"({"faults": {"display.streamCreate": {"code": -1, "times": 1}}})", 1, 640, vmac::kPixelFormatBGRA },
        { nullptr, 9, 640, vmac::kPixelFormatBGRA },
        { nullptr, 1, 0, vmac::kPixelFormatBGRA },
        { nullptr, 1, 640, 0x79757632 },
        { R"({"displays": {"list": [{"id": 1, "accelerated": false}]}})", 1, 640, vmac::kPixelFormat420VideoRange },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario ? c.scenario : "");
        ASSERT_EQ(vmac::Machine::resetForTesting(c.scenario).m_code, 0);
        NSmartPtr<vmac::DisplayStream> stream;
        vmac::DisplayStream::create(c.display, c.width, 480, c.format, {}, m_queue, handler, stream);
        EXPECT_FALSE(stream);
    }
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(1, 640, 480, vmac::kPixelFormatBGRA, {}, m_queue, handler, stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->stop(), vmac::kDisplayErrorFailure);
}

TEST_F(DisplayStreamTest, SteadyCaptureDoesNotAllocate)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "needs the sanitizer's allocation hook";
    // Allocation counts at the start of each frame's handler, on the queue.
    static std::atomic<uint64_t> counts[32];
    static std::atomic<size_t> seen { 0 };
    seen = 0;
    for (auto format : { vmac::kPixelFormatBGRA, vmac::kPixelFormat420VideoRange }) {
        SCOPED_TRACE(format);
        seen = 0;
        NSmartPtr<vmac::DisplayStream> stream;
        vmac::DisplayStream::create(1, 640, 480, format, {}, m_queue,
            [](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {
                size_t index = seen.load();
                if (status == vmac::DisplayStreamFrameStatus::Complete && index < 32) {
                    counts[index] = NAllocationHook::count();
                    seen = index + 1;
                }
            },
            stream);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->start(), vmac::kDisplayErrorNone);
        m_queue->drain();
        for (int i = 0; i < 20; ++i) {
            m_scene->step();
            m_queue->drain();
        }
        ASSERT_EQ(seen.load(), 21u);
        // After a few frames to warm up, nothing more is allocated.
        EXPECT_EQ(counts[20].load(), counts[8].load());
        stream->stop();
        m_queue->drain();
    }
}

} // namespace

namespace {

// A viewer may ask for any output up to 16384 a side; the capture takes no
// more than a budget: surfaces of at most 256 MiB, with at most four times
// the display's pixels (a 4K floor for small displays). Refused streams
// allocate nothing and say why; screen streams fail to start the same way.
TEST_F(DisplayStreamTest, OutputsPastTheMemoryBudgetAreRefused)
{
    NSmartPtr<vmac::Framebuffer> large;
    vmac::Framebuffer::create(5120, 5120, 0, large);
    ASSERT_TRUE(large);
    struct Case {
        const char* what;
        int64_t width;
        int64_t height;
        uint32_t format;
        vmac::Framebuffer* display;
        bool fits;
    };
    const Case cases[] = {
        { "the display's size", 640, 480, vmac::kPixelFormatBGRA, m_framebuffer.get(), true },
        { "the 4K floor", 3840, 2160, vmac::kPixelFormatBGRA, m_framebuffer.get(), true },
        { "past the 4K floor", 3840, 2176, vmac::kPixelFormatBGRA, m_framebuffer.get(), false },
        { "16384 square", 16384, 16384, vmac::kPixelFormatBGRA, m_framebuffer.get(), false },
        { "8192 square planar", 8192, 8192, vmac::kPixelFormat420VideoRange, m_framebuffer.get(), false },
        { "four times a large display", 10240, 6500, vmac::kPixelFormatBGRA, large.get(), true },
        { "past 256 MiB a surface", 10240, 6600, vmac::kPixelFormatBGRA, large.get(), false },
        { "the same pixels planar", 10240, 6600, vmac::kPixelFormat420VideoRange, large.get(), true },
        { "past four times a large display", 10240, 10250, vmac::kPixelFormat420VideoRange, large.get(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vmac::CaptureEngine::fitsBudget(c.width, c.height, c.format, c.display), c.fits);
    }
    for (const Case& c : cases) {
        if (c.display != m_framebuffer.get())
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vmac::DisplayStream::exceedsCaptureBudget(1, c.width, c.height, c.format), !c.fits);
        NLogCapture log;
        NSmartPtr<vmac::DisplayStream> stream;
        vmac::DisplayStream::create(1, c.width, c.height, c.format, {}, m_queue,
            [](vmac::DisplayStreamFrameStatus, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {}, stream);
        EXPECT_EQ(bool(stream), c.fits);
        EXPECT_EQ(log.contains("refused"), !c.fits) << log.text();
    }
    // A display that does not exist passes no budget: it has none.
    EXPECT_FALSE(vmac::DisplayStream::exceedsCaptureBudget(99, 16384, 16384, vmac::kPixelFormatBGRA));

    NSmartPtr<vmac::ScreenStream> screen;
    vmac::ScreenStreamConfiguration configuration;
    configuration.width = 16384;
    configuration.height = 16384;
    configuration.pixelFormat = vmac::kPixelFormatBGRA;
    screen = NMakeObject<vmac::ScreenStream>(1, configuration, [](int32_t, const std::string&) {});
    ASSERT_EQ(screen->addStreamOutput([](const vmac::ScreenFrame&) {}, m_queue), vmac::kScreenStreamErrorNone);
    std::atomic<int32_t> started { 1 };
    screen->startCapture([&](int32_t error, const std::string&) { started = error; });
    vmac::DispatchQueue::completions()->drain();
    EXPECT_EQ(started.load(), vmac::kScreenStreamErrorFailedToStart);
}

} // namespace
