#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ZuShared/system/NMainRunLoop.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/PixelConversion.h"
#include "platform/machine/Machine.h"
#include "platform/x11/X11Desktop.h"
#include "tests/platform/capture/CaptureTestSupport.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/NTestXServer.h"

// Waits until `condition` holds (false after `seconds`), turning the main
// run loop meanwhile: what the desktop delivers to the main thread
// (reconfigurations, taps, promise keepers) comes while a test waits.
inline bool x11WaitFor(const std::function<bool()>& condition, double seconds = 5)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        NMainRunLoop::shared()->runFor(0.005);
    }
    return condition();
}

// A display stream of the desktop's main display, its frames in a sink.
class X11StreamCapture {
public:
    // `holdFrames`: every frame's surface stays in use until the sink
    // gives it back, so that the capture draws no later frame into it.
    X11StreamCapture(uint32_t display, int64_t width, int64_t height, uint32_t format = vmac::kPixelFormatBGRA,
        bool holdFrames = false)
    {
        m_sink.hold = holdFrames;
        vmac::DispatchQueue::create("CGDS", m_queue);
        FrameSink* sink = &m_sink;
        vmac::DisplayStream::create(display, width, height, format, {}, m_queue,
            [sink](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
                vmac::DisplayStreamUpdate* update) {
                if (status == vmac::DisplayStreamFrameStatus::Stopped) {
                    sink->stopped();
                    return;
                }
                std::vector<NIntRect> rects;
                for (const NRect& rect : update->dirtyRects())
                    rects.push_back(NIntRectFromRect(rect));
                sink->take(surface, rects);
            },
            m_stream);
        if (m_stream)
            m_stream->start();
    }
    ~X11StreamCapture()
    {
        if (m_stream) {
            m_stream->stop();
            m_sink.waitForStop();
        }
        m_stream = nullptr;
        m_queue->drain();
        m_sink.releaseAll();
    }
    FrameSink& sink() { return m_sink; }
    bool ok() const { return m_stream; }

private:
    NSmartPtr<vmac::DispatchQueue> m_queue;
    NSmartPtr<vmac::DisplayStream> m_stream;
    FrameSink m_sink;
};

// Tests that run against the X11 desktop of an Xvfb of their suite's own:
// the desktop is the machine's for each test and stopped after it. A
// suite starts its server with the screen it needs in its own
// SetUpTestSuite; a test's SetUp calls this one's first and returns if it
// skipped or failed.
class X11DesktopFixture : public testing::Test {
protected:
    static void startServer(const char* screen) { s_server = new NTestXServer(screen); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        if (!s_server->started())
            ZU_REAL_SERVER_MISSING(s_server->why());
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        std::string reason;
        ASSERT_EQ(vmac::X11Desktop::open(s_server->name().c_str(), m_desktop, reason).m_code, 0) << reason;
        vmac::Machine::setDesktop(m_desktop);
        // The desktop hands the machine's new services what it shows (the
        // cursor, the clipboard) on its X thread: a test starts once that
        // is done, or the cursor's seed it reads first may still change.
        m_desktop->syncForTesting();
    }
    void TearDown() override
    {
        if (m_desktop) {
            vmac::Machine::setDesktop(nullptr);
            m_desktop->stop();
        }
        NMainRunLoop::shared()->runFor(0.01);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    inline static NTestXServer* s_server = nullptr;
    NSmartPtr<vmac::X11Desktop> m_desktop;
};
