// The frame loop of the video server with a scripted source and encoder:
// the acknowledgement window, the round-trip estimates, repeats of the last
// frame, media type announcements, quality and bitrate steps and the
// restarts after encoder and capture failures.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/QVPVideoServer.h"
#include "tests/protocol/VideoServerHarness.h"
#include "tests/support/NLogCapture.h"
#include "transport/QVPMultichannelWriter.h"

using namespace videotest;

namespace {

constexpr char kFramesScenario[] = R"({"device": {"osVersion": "13.1.0"}})";

} // namespace

class QVPVideoServerFramesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kFramesScenario).m_code, 0);
        encoderScript().reset();
        source = NMakeObject<ScriptedVideoIn>();
        QVPServerParams::create(params);
        params->setVideoIn(source.get());
    }
    void TearDown() override
    {
        harness.reset();
        encoderScript().reset();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // A started video with the scripted encoder of `mode`.
    VideoHarness& start(EncoderScript::Mode mode, int64_t width = 640, int64_t height = 360)
    {
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().mode = mode;
        }
        harness = std::make_unique<VideoHarness>(params.get());
        harness->clientInfo({ 2 });
        harness->startVideo(width, height, 0, { 2 });
        return *harness;
    }

    // Lets the loop turn for a while (in fake time, many windows).
    void settle(int turns = 50)
    {
        int64_t before = harness->server->stateForTesting().stallCount;
        harness->waitUntil([&] { return harness->server->stateForTesting().stallCount >= before + turns; }, 5);
    }

    NSmartPtr<ScriptedVideoIn> source;
    NSmartPtr<QVPServerParams> params;
    std::unique_ptr<VideoHarness> harness;
};

TEST_F(QVPVideoServerFramesTest, WithoutAcknowledgementsFiveFramesStayInFlight)
{
    source->setAlways(true);
    VideoHarness& video = start(EncoderScript::Rate);
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 5));
    settle();
    // The fifth frame was taken with four in flight; nothing follows it,
    // however long the viewer keeps silent.
    EXPECT_EQ(video.count(kQVPVideoFrameData), 5);
    QVPVideoServer::State state = video.server->stateForTesting();
    EXPECT_EQ(state.framesInFlight, 5u);
    EXPECT_FALSE(state.readyForFrame);
    EXPECT_EQ(source->taken(), 5);

    // One acknowledgement leaves four in flight: still over the window.
    video.ack();
    ASSERT_TRUE(video.waitUntil([&] { return video.server->stateForTesting().framesInFlight == 4; }));
    settle();
    EXPECT_EQ(video.count(kQVPVideoFrameData), 5);
    // The second leaves three: frames are taken until the window is over
    // again, two more.
    video.ack();
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 7));
    settle();
    EXPECT_EQ(video.count(kQVPVideoFrameData), 7);
    EXPECT_EQ(video.server->stateForTesting().framesInFlight, 5u);

    // Every frame is bracketed by markers, with its media type once.
    std::vector<int> types = video.types();
    EXPECT_EQ(video.count(kQVPVideoMediaType), 1);
    int open = 0;
    for (int type : types) {
        if (type == kQVPVideoFrameMarker)
            open = 1 - open;
        if (type == kQVPVideoFrameData)
            EXPECT_EQ(open, 1);
    }
}

TEST_F(QVPVideoServerFramesTest, AcknowledgementsWithNothingInFlightChangeNothing)
{
    VideoHarness& video = start(EncoderScript::Rate);
    NLogCapture log;
    for (int i = 0; i < 200; ++i)
        video.ack();
    video.hello();
    ASSERT_TRUE(video.waitForCount(kQVPVideoServerInfo, 1));
    QVPVideoServer::State state = video.server->stateForTesting();
    EXPECT_EQ(state.framesInFlight, 0u);
    EXPECT_EQ(state.bytesInFlight, 0);
    EXPECT_EQ(state.rtt, 0);
    EXPECT_EQ(state.minRtt, 0);
    EXPECT_NE(log.text().find("BAD ACK"), std::string::npos);

    // Then a frame, and acknowledgements beyond it: one record each.
    source->push(1);
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 1));
    video.ack();
    video.ack();
    video.ack();
    video.hello();
    ASSERT_TRUE(video.waitForCount(kQVPVideoServerInfo, 2));
    state = video.server->stateForTesting();
    EXPECT_EQ(state.framesInFlight, 0u);
    EXPECT_EQ(state.bytesInFlight, 0);
}

TEST_F(QVPVideoServerFramesTest, RoundTripEstimates)
{
    VideoHarness& video = start(EncoderScript::Rate);
    source->push(5);
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 5));
    settle(5);
    // All five were sent at one wall-clock instant.
    video.clock.advanceAbsolute(0.1);
    video.ack();
    ASSERT_TRUE(video.waitUntil([&] { return video.server->stateForTesting().framesInFlight == 4; }));
    QVPVideoServer::State first = video.server->stateForTesting();
    EXPECT_NEAR(first.minRtt, 0.1, 1e-9);
    EXPECT_EQ(first.extraDelay, 0);
    EXPECT_NEAR(first.rtt, 0.05, 1e-9);
    // A slower one: the extra delay is the difference, the minimum stays.
    video.clock.advanceAbsolute(0.2);
    video.ack();
    ASSERT_TRUE(video.waitUntil([&] { return video.server->stateForTesting().framesInFlight == 3; }));
    QVPVideoServer::State second = video.server->stateForTesting();
    EXPECT_NEAR(second.minRtt, 0.1, 1e-9);
    EXPECT_NEAR(second.extraDelay, 0.2, 1e-9);
    EXPECT_NEAR(second.rtt, (0.05 + 0.3) / 2, 1e-9);
}

TEST_F(QVPVideoServerFramesTest, LastFrameRepeatedWhileTheEncoderRefines)
{
    struct Case {
        const char* name;
        bool changes;
        int64_t inFlight;
        size_t atLeast;
        size_t exactly;
    };
    const Case cases[] = {
        // Refining: three repeats, and more while it still refines.
        { "refining", true, 0, 8, 0 },
        // Holding frames without refinement: three repeats, then dropped.
        { "frames held", false, 2, 0, 4 },
        // Nothing pending: no repeat.
        { "nothing pending", false, 0, 0, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().frameHasChanges = c.changes;
            encoderScript().framesInFlight = c.inFlight;
        }
        VideoHarness& video = start(EncoderScript::Quality);
        source->push(1);
        ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 1));
        // Acknowledge as frames come, so the window never holds anything.
        for (int turn = 0; turn < 40; ++turn) {
            video.ack();
            video.waitUntil([] { return false; }, 0.005);
        }
        std::vector<double> stamps;
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            stamps = encoderScript().putStamps;
        }
        if (c.exactly)
            EXPECT_EQ(stamps.size(), c.exactly);
        if (c.atLeast)
            EXPECT_GE(stamps.size(), c.atLeast);
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_NEAR(stamps[i] - stamps[i - 1], 1.0 / 60.0, 1e-9);
        harness.reset();
        encoderScript().reset();
        source = NMakeObject<ScriptedVideoIn>();
        params->setVideoIn(source.get());
    }
}

TEST_F(QVPVideoServerFramesTest, MediaTypeAnnouncedAgainAfterARestartWithANewSize)
{
    VideoHarness& video = start(EncoderScript::Rate, 640, 360);
    source->push(2);
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 2));
    EXPECT_EQ(video.count(kQVPVideoMediaType), 1);
    video.startVideo(800, 600, 0, { 2 });
    ASSERT_TRUE(video.waitUntil([&] { return source->states().size() == 3; }));
    source->push(1);
    ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 3));
    ASSERT_EQ(video.count(kQVPVideoMediaType), 2);
    QVPVideoMessageMediaType first, second;
    ASSERT_EQ(video.nth(kQVPVideoMediaType, 0, &first), 0);
    ASSERT_EQ(video.nth(kQVPVideoMediaType, 1, &second), 0);
    EXPECT_EQ(first.m_mediaType->intForKey(kNMediaTypeWidth), 640);
    EXPECT_EQ(second.m_mediaType->intForKey(kNMediaTypeWidth), 800);
    EXPECT_EQ(second.m_mediaType->intForKey(kNMediaTypeHeight), 600);
    // The new type goes out inside the frame's markers, before its data.
    std::vector<int> types = video.types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<int>(types.end() - 4, types.end()),
        (std::vector<int> { kQVPVideoFrameMarker, kQVPVideoMediaType, kQVPVideoFrameData, kQVPVideoFrameMarker }));
}

TEST_F(QVPVideoServerFramesTest, QualitySteps)
{
    VideoHarness video;
    NSmartPtr<ScriptedQualityEncoder> encoder = NMakeObject<ScriptedQualityEncoder>();
    struct Case {
        const char* name;
        double quality;
        int64_t stalls;
        double since;
        double after;
    };
    const Case cases[] = {
        { "21 stalls step down", 0.8, 21, 0.6, 0.7 },
        { "20 stalls change nothing", 0.8, 20, 0.6, 0.8 },
        { "not below the minimum plus a step", 0.55, 30, 0.6, 0.55 },
        { "a quiet interval steps up", 0.8, 0, 0.6, 0.85 },
        { "never above 1", 1.0, 0, 0.6, 1.0 },
        { "within the interval nothing", 0.8, 40, 0.4, 0.8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoServerTestAccess::RateStep step =
            QVPVideoServerTestAccess::adjust(video.server.get(), encoder.get(), c.quality, 0, 0, 0, c.stalls, c.since);
        EXPECT_NEAR(step.quality, c.after, 1e-9);
        EXPECT_EQ(step.stalls, c.since > 0.5 ? 0 : c.stalls);
    }
}

TEST_F(QVPVideoServerFramesTest, BitrateSteps)
{
    VideoHarness video;
    NSmartPtr<ScriptedRateEncoder> encoder = NMakeObject<ScriptedRateEncoder>();
    struct Case {
        const char* name;
        int64_t bitrate;
        int64_t stalls;
        double since;
        int64_t after;
    };
    const Case cases[] = {
        { "a quiet interval adds 10240", 100000, 0, 0.6, 110240 },
        { "never above the maximum", 195000, 0, 0.6, 200000 },
        { "21 stalls take 30 %", 100000, 21, 0.6, 70000 },
        { "never below the minimum", 60000, 21, 0.6, 50000 },
        { "within the interval only the bounds", 300000, 5, 0.1, 200000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPVideoServerTestAccess::RateStep step = QVPVideoServerTestAccess::adjust(video.server.get(), encoder.get(),
            0.5, c.bitrate, 50000, 200000, c.stalls, c.since);
        EXPECT_EQ(step.bitrate, c.after);
    }
    std::lock_guard<std::mutex> lock(encoderScript().mutex);
    EXPECT_EQ(encoderScript().bitrates, (std::vector<int64_t> { 110240, 200000, 70000, 50000, 200000 }));
}

TEST_F(QVPVideoServerFramesTest, BitrateStartsWithinItsBoundsAndClimbsWhileQuiet)
{
    source->setAlways(true);
    VideoHarness& video = start(EncoderScript::Rate, 1280, 720);
    // Acknowledge everything so that no interval stalls.
    for (int i = 0; i < 200 && video.count(kQVPVideoFrameData) < 60; ++i) {
        video.ack();
        video.waitUntil([] { return false; }, 0.005);
    }
    QVPVideoServer::State state = video.server->stateForTesting();
    EXPECT_GT(state.minBitrate, 0);
    EXPECT_EQ(state.minBitrate, NVideoEncoder::estimateBitrate(false, 1280, 720, 0.5));
    EXPECT_EQ(state.maxBitrate, NVideoEncoder::estimateBitrate(false, 1280, 720, 1.0));
    EXPECT_GE(state.bitrate, state.minBitrate);
    EXPECT_LE(state.bitrate, state.maxBitrate);
    std::vector<int64_t> bitrates;
    {
        std::lock_guard<std::mutex> lock(encoderScript().mutex);
        bitrates = encoderScript().bitrates;
    }
    ASSERT_GE(bitrates.size(), 2u);
    bool climbed = false;
    for (size_t i = 1; i < bitrates.size(); ++i) {
        int64_t step = bitrates[i] - bitrates[i - 1];
        climbed = climbed || step == 10240;
        EXPECT_TRUE(step == 10240 || bitrates[i] == int64_t(double(bitrates[i - 1]) * 0.7)
            || bitrates[i] == state.maxBitrate || bitrates[i] == state.minBitrate)
            << i;
        EXPECT_LE(bitrates[i], state.maxBitrate);
        EXPECT_GE(bitrates[i], state.minBitrate);
    }
    EXPECT_TRUE(climbed);
    // Each frame carries the bit rate, not a quality.
    QVPVideoMessageFrameData frame;
    ASSERT_EQ(video.nth(kQVPVideoFrameData, 0, &frame), 0);
    EXPECT_TRUE(frame.m_hasBitrate);
    EXPECT_FALSE(frame.m_hasQuality);
    EXPECT_EQ(frame.m_encoderName->stdString(), "scripted");
    EXPECT_EQ(frame.m_captureName->stdString(), "SC");
}

TEST_F(QVPVideoServerFramesTest, EncoderAndCaptureFailures)
{
    struct Case {
        const char* name;
        int32_t putFailure;
        bool captureFailure;
        const char* failure;
        const char* log;
    };
    const Case cases[] = {
        // A refused frame restarts the video; the new start announces the
        // media type again.
        { "refused frame", -1, false, nullptr, "start video 640:360" },
        { "OpenCL failure", kNResultNVSOpenCLFailed, false, nullptr, "NVS failed to init OpenCL, disabling it" },
        // A capture failure with a source given by the parameters has no
        // other source to go to.
        { "capture failure", 0, true, "-10116 -", "no more videoins, failing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture log;
        VideoHarness& video = start(EncoderScript::Rate);
        source->push(1);
        ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 1));
        video.ack();
        if (c.putFailure) {
            {
                std::lock_guard<std::mutex> lock(encoderScript().mutex);
                encoderScript().failNextPut = c.putFailure;
            }
            source->push(1);
            ASSERT_TRUE(video.waitUntil([&] { return source->states().size() == 3; }));
            source->push(1);
            ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 2));
            EXPECT_EQ(video.count(kQVPVideoMediaType), 2);
            EXPECT_TRUE(video.recorder->failures().empty());
            EXPECT_EQ(source->states(), (std::vector<int32_t> { 1, 0, 1 }));
        }
        if (c.captureFailure) {
            source->failNow(-1);
            ASSERT_TRUE(video.waitUntil([&] { return !video.recorder->failures().empty(); }));
            EXPECT_EQ(video.recorder->failures().front(), c.failure);
        }
        if (std::string(c.name) == "OpenCL failure") {
            EXPECT_FALSE(video.server->stateForTesting().openCLAllowed);
        }
        harness.reset();
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        encoderScript().reset();
        source = NMakeObject<ScriptedVideoIn>();
        params->setVideoIn(source.get());
    }
}

TEST_F(QVPVideoServerFramesTest, HardwareEncoderFailuresTurnToSoftware)
{
    struct Case {
        const char* name;
        int32_t putFailure;
        bool hung;
        const char* log;
    };
    const Case cases[] = {
        { "refused frame", -1, false, "hw h264 encoder fails, disabling" },
        { "silent for over five seconds", 0, true, "hw h264 encoder fails with timeout, disabling" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().hardware = true;
        }
        NLogCapture log;
        source->setAlways(true);
        VideoHarness& video = start(EncoderScript::Rate);
        ASSERT_TRUE(video.waitForCount(kQVPVideoFrameData, 1));
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().failNextPut = c.putFailure;
            encoderScript().noOutput = c.hung;
        }
        if (c.hung) {
            // Let one frame go in without output, then six seconds pass.
            size_t puts = 0;
            {
                std::lock_guard<std::mutex> lock(encoderScript().mutex);
                puts = encoderScript().putStamps.size();
            }
            ASSERT_TRUE(video.waitUntil([&] {
                video.ack();
                std::lock_guard<std::mutex> lock(encoderScript().mutex);
                return encoderScript().putStamps.size() > puts + 1;
            }));
            video.clock.advanceMonotonic(6.0);
        }
        // Acknowledged as they come, frames keep going in.
        ASSERT_TRUE(video.waitUntil([&] {
            video.ack();
            return !video.server->stateForTesting().hardwareH264Allowed;
        }, 20));
        // The restart looks for software only from now on; the hardware's
        // failure is not the module's. (The software encoder that takes
        // over, openh264, refuses every scripted frame, which is no
        // picture: that start may end after its restarts with -10110.)
        for (const std::string& failure : video.recorder->failures())
            EXPECT_EQ(failure.substr(0, 7), "-10110 ") << failure;
        harness.reset();
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        encoderScript().reset();
        source = NMakeObject<ScriptedVideoIn>();
        params->setVideoIn(source.get());
    }
}

// Over a multichannel writer (a TCP connection), the statistics line every
// three seconds brings the writer's status line with it; over another
// stream there is none.
TEST_F(QVPVideoServerFramesTest, TheStatisticsLineBringsTheWritersStatus)
{
    for (bool overWriter : { true, false }) {
        SCOPED_TRACE(overWriter ? "multichannel writer" : "other stream");
        VideoHarness& video = start(EncoderScript::Rate);
        NSmartPtr<CollectingStream> wire = NMakeObject<CollectingStream>();
        NSmartPtr<QVPMultichannelWriter> writer;
        QVPMultichannelWriter::create(wire.get(), writer);
        NSmartPtr<NOutputStream> channel;
        writer->channelOutputStream(1, channel);
        if (overWriter)
            video.server->setChannelStreamForTesting(channel.get());
        NLogCapture log;
        source->push(1);
        ASSERT_TRUE(video.waitUntil([&] { return video.server->stateForTesting().framesInFlight == 1; }));
        video.clock.advanceAbsolute(3.5);
        source->push(1);
        ASSERT_TRUE(video.waitUntil([&] { return video.server->stateForTesting().framesInFlight == 2; }));
        EXPECT_TRUE(log.contains("fps ")) << log.text();
        EXPECT_EQ(log.contains("[QVPMultichnlWrt"), overWriter) << log.text();
        EXPECT_EQ(log.contains("rate 0 KB/s, write 0 KB/s, rtt 0 bp "), overWriter) << log.text();
        harness.reset();
        writer->cancel();
        source = NMakeObject<ScriptedVideoIn>();
        params->setVideoIn(source.get());
    }
}
