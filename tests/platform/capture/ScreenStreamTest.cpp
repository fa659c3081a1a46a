#include "platform/capture/ScreenStream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/capture/CaptureEngine.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/WindowServer.h"
#include "tests/platform/capture/CaptureTestSupport.h"

namespace {

// Waits for one asynchronous answer.
struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    int32_t error = 0;
    std::string message;
    size_t displays = 0;

    void set(int32_t code, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = code;
        message = text;
        done = true;
        arrived.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
    }
};

class ScreenStreamTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(ScreenStreamTest, ShareableContentAnswersLaterOrRefuses)
{
    struct Case {
        const char* scenario;
        int32_t error;
        size_t displays;
    };
    const Case cases[] = {
        { R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [{"id": 4}, {"id": 5, "origin": [1920, 0]}]}})",
            0, 2 },
        { R"({"device": {"osVersion": "13.1.0"}, "permissions": {"screenRecording": false}})",
            vmac::kScreenStreamErrorUserDeclined, 0 },
        { R"({"device": {"osVersion": "12.2.0"}})", vmac::kScreenStreamErrorUnavailable, 0 },
        { R"({"faults": {"screen.shareableContent": {"code": -3811, "times": 1}}})", -3811, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.scenario).m_code, 0);
        Answer answer;
        vmac::ShareableContent::get([&](vmac::ShareableContent* content, int32_t error, const std::string& message) {
            answer.displays = content ? content->displays.size() : 0;
            EXPECT_EQ(content == nullptr, error != 0);
            answer.set(error, message);
        });
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(answer.displays, c.displays);
        EXPECT_EQ(answer.message.empty(), c.error == 0);
    }
}

TEST_F(ScreenStreamTest, RunsStopsAndFailsThroughItsCompletionsAndDelegate)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [{"id": 1,
        "modes": [{"id": 1, "width": 320, "height": 240}]}], "scene": "video"}})")
                  .m_code,
        0);
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DesktopScene> scene;
    server->copyScene(scene);

    vmac::ScreenStreamConfiguration configuration;
    configuration.width = 320;
    configuration.height = 240;
    configuration.pixelFormat = vmac::kPixelFormatBGRA;
    configuration.queueDepth = 4;
    Answer stopped;
    auto stream = NMakeObject<vmac::ScreenStream>(1, configuration,
        [&](int32_t error, const std::string& message) { stopped.set(error, message); });

    Answer noOutput;
    stream->startCapture([&](int32_t error, const std::string& message) { noOutput.set(error, message); });
    ASSERT_TRUE(noOutput.wait());
    EXPECT_EQ(noOutput.error, vmac::kScreenStreamErrorFailedToStart);

    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("SCK", queue);
    FrameSink sink;
    ASSERT_EQ(stream->addStreamOutput([&](const vmac::ScreenFrame& frame) {
        if (frame.status == vmac::ScreenFrameStatus::Stopped) {
            sink.stopped();
            return;
        }
        std::vector<NIntRect> rects;
        for (const NRect& rect : frame.dirtyRects)
            rects.push_back(NIntRectFromRect(rect));
        sink.take(frame.surface, rects);
    }, queue),
        vmac::kScreenStreamErrorNone);
    EXPECT_EQ(stream->addStreamOutput([](const vmac::ScreenFrame&) { }, queue), vmac::kScreenStreamErrorInternal);

    Answer started;
    stream->startCapture([&](int32_t error, const std::string& message) { started.set(error, message); });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(started.error, 0);
    ASSERT_TRUE(sink.waitForFrames(1));
    scene->step();
    ASSERT_TRUE(sink.waitForFrames(2));
    FrameSink::Frame moving = sink.frame(1);
    ASSERT_EQ(moving.rects.size(), 1u);
    EXPECT_TRUE(surfaceEqualsFramebuffer(moving.surface, [&] {
        NSmartPtr<vmac::Framebuffer> framebuffer;
        server->copyFramebuffer(1, framebuffer);
        return framebuffer;
    }()));

    Answer stopAnswer;
    stream->stopCapture([&](int32_t error, const std::string& message) { stopAnswer.set(error, message); });
    ASSERT_TRUE(stopAnswer.wait());
    EXPECT_EQ(stopAnswer.error, 0);
    ASSERT_TRUE(sink.waitForStop());
    Answer again;
    stream->stopCapture([&](int32_t error, const std::string& message) { again.set(error, message); });
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.error, vmac::kScreenStreamErrorAttemptToStopStreamState);

    // Started again, then failing: the delegate hears of it once.
    Answer restarted;
    stream->startCapture([&](int32_t error, const std::string& message) { restarted.set(error, message); });
    ASSERT_TRUE(restarted.wait());
    EXPECT_EQ(restarted.error, 0);
    stream->failForTesting(-3821, "the display went away");
    ASSERT_TRUE(stopped.wait());
    EXPECT_EQ(stopped.error, -3821);
    EXPECT_EQ(stopped.message, "the display went away");
    queue->drain();
    vmac::DispatchQueue::completions()->drain();
}

TEST_F(ScreenStreamTest, StartRefusedWithoutPermissionOrForAnUnknownDisplay)
{
    struct Case {
        const char* scenario;
        uint32_t display;
        int32_t error;
    };
    const Case cases[] = {
        { R"({"permissions": {"screenRecording": false}})", 1, vmac::kScreenStreamErrorUserDeclined },
        { nullptr, 9, vmac::kScreenStreamErrorFailedToStart },
        { R"({"faults": {"screen.start": {"code": -3802, "times": 1}}})", 1, -3802 },
    };
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("SCK", queue);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.scenario).m_code, 0);
        vmac::ScreenStreamConfiguration configuration;
        configuration.width = 64;
        configuration.height = 64;
        configuration.pixelFormat = vmac::kPixelFormat420VideoRange;
        auto stream = NMakeObject<vmac::ScreenStream>(c.display, configuration, nullptr);
        ASSERT_EQ(stream->addStreamOutput([](const vmac::ScreenFrame&) { }, queue), 0);
        Answer answer;
        stream->startCapture([&](int32_t error, const std::string& message) { answer.set(error, message); });
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.error, c.error);
    }
}

} // namespace
