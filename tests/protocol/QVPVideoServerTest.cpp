#include "protocol/QVPVideoServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayManager.h"
#include "display/QVDisplayManagerMac.h"
#include "display/QVDisplayMode.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Faults.h"
#include "tests/protocol/VideoServerHarness.h"
#include "tests/support/NLogCapture.h"

using namespace videotest;

// The scripted encoders lead the chain but take an input only when armed.
N_REGISTER_CLASS(videotest::ScriptedQualityEncoder, NVideoEncoder, 0);
N_REGISTER_CLASS(videotest::ScriptedRateEncoder, NVideoEncoder, 0);

namespace {

constexpr char kVideoTwoDisplays[] = R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1440, "height": 900, "scale": 2},
    {"id": 2, "origin": [1440, 0], "width": 1920, "height": 1080}], "scene": "static"}})";

// One display whose picture changes only when the test steps its scene.
constexpr char kVideoStillDisplay[] = R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1280, "height": 720}], "scene": "typing"}})";

constexpr char kVideoOneDisplay[] = R"({"device": {"osVersion": "13.1.0"}, "displays": {"list": [
    {"id": 1, "width": 1280, "height": 720}], "scene": {"name": "scroll", "fps": 30, "animate": true}}})";

std::vector<int64_t> videoList(const NGrowableArray<int64_t>& list)
{
    return std::vector<int64_t>(list.items, list.items + list.count);
}

int64_t currentDisplayWidth(uint32_t display)
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    NSmartPtr<vmac::DisplayMode> mode;
    server->copyDisplayMode(display, mode);
    return mode ? mode->width() : -1;
}

} // namespace

class QVPVideoServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting(kVideoTwoDisplays).m_code, 0);
        encoderScript().reset();
    }
    void TearDown() override
    {
        encoderScript().reset();
        NMainRunLoop::shared()->runFor(0.05);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
};

TEST(QVPVideoServerFit, BySize)
{
    struct Case {
        int64_t width, height, maxWidth, maxHeight, outWidth, outHeight;
    };
    const Case cases[] = {
        { 3840, 2160, 1920, 1080, 1920, 1080 },
        { 1000, 1001, 4096, 2304, 1000, 1000 },
        { 1921, 1081, 4096, 2304, 1920, 1080 },
        // Taller than wide: the height limit decides, the width is not rounded.
        { 1080, 1920, 1920, 1080, 607, 1080 },
        // Wide: the width limit decides after the height's fit is too wide.
        { 4000, 1000, 1920, 1080, 1920, 480 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        int64_t w = 0, h = 0;
        ASSERT_EQ(QVPVideoServer::fitBySize(c.width, c.height, c.maxWidth, c.maxHeight, w, h).m_code, 0);
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
    }
    int64_t w = 7, h = 7;
    EXPECT_EQ(QVPVideoServer::fitBySize(1920, 0, 1920, 1080, w, h).m_code, kNResultFail);
    EXPECT_EQ(QVPVideoServer::fitBySize(0, 1080, 1920, 1080, w, h).m_code, kNResultFail);
    EXPECT_EQ(w, 7);
}

TEST(QVPVideoServerFit, ByMacroblocks)
{
    struct Case {
        int64_t width, height, limit, outWidth, outHeight;
    };
    const Case cases[] = {
        { 3840, 2160, 8192, 1920, 1080 },
        { 1366, 767, 8192, 1366, 768 },
        { 1919, 1079, 8160, 1920, 1080 },
        // The limit a request without one gets for 1920 x 1080 limits.
        { 1920, 1080, 1920 * 1080 / 256, 1920, 1080 },
        { 2560, 1600, 8100, 1808, 1130 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        int64_t w = 0, h = 0;
        ASSERT_EQ(QVPVideoServer::fitByMacroblocks(c.width, c.height, c.limit, w, h).m_code, 0);
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
    }
    int64_t w = 0, h = 0;
    EXPECT_EQ(QVPVideoServer::fitByMacroblocks(1920, 0, 8192, w, h).m_code, kNResultFail);
}

// A limit under one macroblock (a viewer's may be anything) fits no
// picture; a limit the height's rounding passes by a row is the formula's
// own result (the encoder search keeps an encoder's limit).
TEST(QVPVideoServerFit, ByMacroblocksWithAnyLimit)
{
    struct Case {
        int64_t width, height, limit, outWidth, outHeight;
    };
    const Case cases[] = {
        { 1000, 1050, 86, 144, 152 },
        { 1920, 1080, 0, 0, 0 },
        { 1920, 1080, -1, 0, 0 },
        { 1920, 1080, -8160, 0, 0 },
        { 1920, 1080, INT64_MIN, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.limit));
        int64_t w = -1, h = -1;
        ASSERT_EQ(QVPVideoServer::fitByMacroblocks(c.width, c.height, c.limit, w, h).m_code, 0);
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
    }
}

TEST_F(QVPVideoServerTest, AcceptsVideoChannelsUntilStarted)
{
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case cases[] = { { "VIDEO", true }, { "VIDEO2", true }, { "VIDE", false }, { "video", false },
        { "XVIDEO", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVPVideoServer> fresh = NMakeObject<QVPVideoServer>();
        NSmartPtr<NData> name;
        NData::withBytes(c.name, std::strlen(c.name), name);
        EXPECT_EQ(fresh->acceptsChannel(3, name.get()), c.accepted);
        EXPECT_TRUE(fresh->requiresRemoteControl());
    }
    VideoHarness harness;
    NSmartPtr<NData> name;
    NData::withBytes("VIDEO", 5, name);
    EXPECT_FALSE(harness.server->acceptsChannel(4, name.get()));
}

TEST_F(QVPVideoServerTest, HelloIsAnsweredWithTheServerInformation)
{
    VideoHarness harness;
    harness.hello();
    ASSERT_TRUE(harness.waitForCount(kQVPVideoServerInfo, 1));
    QVPVideoMessageServerInfo info;
    ASSERT_EQ(harness.nth(kQVPVideoServerInfo, 0, &info), 0);
    EXPECT_EQ(info.m_version, 3);
    EXPECT_EQ(videoList(info.m_codecs), (std::vector<int64_t> { 2, 1 }));
    // 1: a screen locker is registered and the connection is not
    // quick-connect; 0: the hardware H.264 encoder is registered and says it
    // can use hardware.
    EXPECT_EQ(videoList(info.m_capabilities), (std::vector<int64_t> { 1, 0, 2, 3, 4 }));
    EXPECT_EQ(videoList(info.m_supportedMessages), (std::vector<int64_t> { 4, 5, 8, 12, 30 }));
    // Without a transport writer the curtain request goes nowhere; without a
    // source the screen size goes nowhere; the token is kept. Nothing is
    // answered.
    harness.send(NMakeObject<QVPVideoLockScreen>(1, nullptr).get());
    harness.send(NMakeObject<QVPVideoSetScreenSize>(1280, 720).get());
    NSmartPtr<NData> token;
    NData::withBytes("t", 1, token);
    harness.send(NMakeObject<QVPVideoRDPReconnectToken>(token.get()).get());
    harness.hello();
    ASSERT_TRUE(harness.waitForCount(kQVPVideoServerInfo, 2));
    EXPECT_EQ(harness.types(), (std::vector<int> { kQVPVideoServerInfo, kQVPVideoServerInfo }));
    EXPECT_TRUE(harness.recorder->failures().empty());
}

TEST_F(QVPVideoServerTest, ClientInformationBringsTheDisplayInformation)
{
    VideoHarness harness;
    harness.hello();
    // An unbounded cursor cache size from the viewer is taken, bounded.
    harness.clientInfo({ 2, 1, 9 }, { 4 }, int64_t(1) << 40);
    ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 1));
    QVPVideoMessageDisplayInfo info;
    ASSERT_EQ(harness.nth(kQVPVideoDisplayInfo, 0, &info), 0);
    EXPECT_EQ(info.m_mainDisplayId, 1u);
    EXPECT_EQ(info.m_physicalBounds.width, 2880 + 1920);
    EXPECT_EQ(info.m_logicalBounds.width, 1440 + 1920);
    EXPECT_FALSE(info.m_rawInputCoordinates);
    ASSERT_TRUE(info.displays());
    EXPECT_EQ(info.displays()->count(), 2u);
    // The manager was made and shared through the parameters.
    NSmartPtr<NObject> shared;
    harness.params->sharedDisplayManager(shared);
    EXPECT_TRUE(NCast<QVDisplayManager>(shared.get()));
    EXPECT_TRUE(harness.server->stateForTesting().noTracking);

    // Without a shared manager the viewer's coordinates are raw and no
    // display is described.
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setUseSharedDisplayManager(false);
    VideoHarness raw(params.get());
    raw.clientInfo({ 1 });
    ASSERT_TRUE(raw.waitForCount(kQVPVideoDisplayInfo, 1));
    QVPVideoMessageDisplayInfo rawInfo;
    ASSERT_EQ(raw.nth(kQVPVideoDisplayInfo, 0, &rawInfo), 0);
    EXPECT_TRUE(rawInfo.m_rawInputCoordinates);
    EXPECT_EQ(rawInfo.displays()->count(), 0u);
    EXPECT_EQ(rawInfo.m_mainDisplayId, 0u);
}

TEST_F(QVPVideoServerTest, StartRequestChecks)
{
    struct Case {
        const char* name;
        int64_t width, height;
        NIntRect source;
        const char* failure;
    };
    const Case cases[] = {
        { "20001 wide", 20001, 1, NIntRect { 0, 0, 100, 100 }, "-1 StartVideo failed" },
        { "0 x 0", 0, 0, NIntRect { 0, 0, 100, 100 }, "-1 StartVideo failed" },
        { "1 x 0", 1, 0, NIntRect { 0, 0, 100, 100 }, "-1 StartVideo failed" },
        { "negative height", 640, -480, NIntRect { 0, 0, 100, 100 }, "-1 StartVideo failed" },
        { "negative source width", 640, 480, NIntRect { 0, 0, -1, 100 }, "-1 StartVideo failed" },
        { "20000 x 20000", 20000, 20000, NIntRect { 0, 0, 100, 100 }, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().mode = EncoderScript::Rate;
        }
        NSmartPtr<ScriptedVideoIn> source = NMakeObject<ScriptedVideoIn>();
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setVideoIn(source.get());
        VideoHarness harness(params.get());
        harness.clientInfo({ 2 });
        harness.startVideo(c.width, c.height, 0, { 2 }, c.source);
        harness.ack();
        // The acknowledgement is handled after the start: the start is done.
        ASSERT_TRUE(harness.waitUntil([&] { return harness.count(kQVPVideoDisplayInfo) == 1; }));
        ASSERT_TRUE(harness.waitUntil(
            [&] { return !harness.recorder->failures().empty() || harness.server->stateForTesting().videoState == 1; }));
        if (c.failure) {
            EXPECT_EQ(harness.recorder->failures(), (std::vector<std::string> { c.failure }));
            EXPECT_EQ(harness.server->stateForTesting().videoState, 0);
        } else {
            EXPECT_TRUE(harness.recorder->failures().empty());
            EXPECT_EQ(harness.server->stateForTesting().videoState, 1);
            // Fitted into the encoder's 1920 x 1080.
            EXPECT_EQ(harness.server->stateForTesting().encoderWidth, 1080);
        }
        harness.stop();
        encoderScript().reset();
    }
}

// Size limits a start request may carry: any of them leaves a picture
// within the encoder's own limits, with no arithmetic beyond its range.
TEST_F(QVPVideoServerTest, RequestLimitsOfAnySize)
{
    struct Case {
        const char* name;
        QVPVideoCodecLimits limits;
        int64_t encoderWidth; // 0: no encoder fits
    };
    const Case cases[] = {
        { "larger than any screen", QVPVideoCodecLimits { 0, 0, int64_t(1) << 40, int64_t(1) << 40, 0 }, 640 },
        { "the largest", QVPVideoCodecLimits { 0, 0, INT64_MAX, INT64_MAX, 0 }, 640 },
        { "negative macroblocks", QVPVideoCodecLimits { 0, 0, 320, 240, -5 }, 320 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().mode = EncoderScript::Rate;
        }
        NSmartPtr<ScriptedVideoIn> source = NMakeObject<ScriptedVideoIn>();
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setVideoIn(source.get());
        VideoHarness harness(params.get());
        harness.clientInfo({ 2 });
        harness.startVideo(640, 480, 0, { 2 }, NIntRect { 0, 0, 640, 480 }, c.limits);
        ASSERT_TRUE(harness.waitUntil(
            [&] { return !harness.recorder->failures().empty() || harness.server->stateForTesting().videoState == 1; }));
        EXPECT_TRUE(harness.recorder->failures().empty());
        EXPECT_EQ(harness.server->stateForTesting().encoderWidth, c.encoderWidth);
        harness.stop();
        encoderScript().reset();
    }
}

// An encoder with a macroblock limit is given a picture within it, also
// where the fit by macroblocks rounds the height up past it; the shape is
// kept.
TEST_F(QVPVideoServerTest, EncoderMacroblockLimitIsKept)
{
    struct Case {
        int64_t width, height, encoderLimit, encoderWidth, encoderHeight;
    };
    const Case cases[] = {
        // 144 x 152 would be 9 x 10 macroblocks.
        { 1000, 1050, 86, 128, 134 },
        { 1000, 1050, 90, 144, 152 },
        { 1920, 1080, 8192, 1920, 1080 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.encoderLimit));
        {
            std::lock_guard<std::mutex> lock(encoderScript().mutex);
            encoderScript().mode = EncoderScript::Rate;
            encoderScript().maxMacroblocks = c.encoderLimit;
        }
        NSmartPtr<ScriptedVideoIn> source = NMakeObject<ScriptedVideoIn>();
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setVideoIn(source.get());
        VideoHarness harness(params.get());
        harness.clientInfo({ 2 });
        harness.startVideo(c.width, c.height, 0, { 2 }, NIntRect { 0, 0, c.width, c.height });
        ASSERT_TRUE(harness.waitUntil(
            [&] { return !harness.recorder->failures().empty() || harness.server->stateForTesting().videoState == 1; }));
        EXPECT_TRUE(harness.recorder->failures().empty());
        EXPECT_EQ(harness.server->stateForTesting().encoderWidth, c.encoderWidth);
        EXPECT_EQ(harness.server->stateForTesting().encoderHeight, c.encoderHeight);
        harness.stop();
        encoderScript().reset();
    }
}

TEST_F(QVPVideoServerTest, StartBeforeClientInformationStartsNothing)
{
    VideoHarness harness;
    NLogCapture log;
    harness.startVideo(640, 480, -1, { 1 });
    harness.hello();
    ASSERT_TRUE(harness.waitForCount(kQVPVideoServerInfo, 1));
    EXPECT_NE(log.text().find("StartVideo without client info, failing"), std::string::npos);
    EXPECT_EQ(harness.server->stateForTesting().videoState, 0);
    EXPECT_TRUE(harness.recorder->failures().empty());
}

TEST_F(QVPVideoServerTest, SmoothPathEndsAtOpenH264)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    VideoHarness harness;
    NLogCapture log;
    harness.hello();
    harness.clientInfo({ 2, 1 });
    // No macroblock limit: the size limits stand for one.
    harness.startVideo(1280, 720, 0, { 2 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1));
    std::string encoder, source;
    harness.server->namesForTesting(encoder, source);
    EXPECT_EQ(encoder, "NOpenH264Encoder");
    EXPECT_EQ(source, "NVideoInSCK");
    QVPVideoMessageMediaType type;
    ASSERT_EQ(harness.nth(kQVPVideoMediaType, 0, &type), 0);
    EXPECT_EQ(type.m_mediaType->subType(), kNMediaTypeAVCC);
    EXPECT_EQ(type.m_mediaType->intForKey(kNMediaTypeWidth), 1280);
    EXPECT_EQ(type.m_mediaType->intForKey(kNMediaTypeHeight), 720);
    harness.stop();
    // Hardware is allowed, so the search looked for it first, four passes.
    EXPECT_EQ(harness.clock.takeSleeps(), (std::vector<double> { 0.1, 0.1, 0.1 }));
    EXPECT_NE(log.text().find("Hardware H264 encoder not found, trying software"), std::string::npos);
}

TEST_F(QVPVideoServerTest, HardwareRefusedByTheViewerSearchesSoftwareOnly)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    VideoHarness harness;
    harness.clientInfo({ 2 }, { 2 });
    harness.startVideo(1280, 720, 0, { 2 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1));
    harness.stop();
    EXPECT_TRUE(harness.clock.takeSleeps().empty());
    EXPECT_FALSE(harness.server->stateForTesting().hardwareH264Allowed);
}

TEST_F(QVPVideoServerTest, NVSPathForEveryOtherRequest)
{
    struct Case {
        const char* name;
        std::vector<int64_t> clientCodecs;
        int64_t quality;
        const char* log;
        int32_t qualityMode;
    };
    const Case cases[] = {
        { "quality absent", { 2, 1 }, -1, "trying RGB", 0 },
        { "quality mode 2", { 1 }, 2, "Using NVS", 1 },
        { "quality 1", { 1 }, 1, "Using NVS", 0 },
        { "smooth asked of an NVS-only viewer", { 1 }, 0, "either client 0 h264 0 hevc, or we 1 h264 0 hevc do not support",
            0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
        NLogCapture log;
        VideoHarness harness;
        harness.clientInfo(c.clientCodecs);
        harness.startVideo(640, 360, c.quality, {}, NIntRect { 0, 0, 1280, 720 });
        ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1));
        std::string encoder, source;
        harness.server->namesForTesting(encoder, source);
        EXPECT_EQ(encoder, "QVPNVSEncoder");
        // The mode the request asked for is the one set on the encoder.
        NSmartPtr<NVideoEncoder> running;
        QVPVideoServerTestAccess::encoder(harness.server.get(), running);
        auto* nvs = NCast<QVPNVSEncoder>(running.get());
        ASSERT_TRUE(nvs);
        EXPECT_EQ(nvs->qualityMode(), c.qualityMode);
        QVPVideoMessageMediaType type;
        ASSERT_EQ(harness.nth(kQVPVideoMediaType, 0, &type), 0);
        EXPECT_EQ(type.m_mediaType->subType(), kNMediaTypeNVS);
        QVPVideoMessageFrameData frame;
        ASSERT_EQ(harness.nth(kQVPVideoFrameData, 0, &frame), 0);
        EXPECT_TRUE(frame.m_hasQuality);
        EXPECT_EQ(frame.m_encoderName->stdString(), "NVS");
        // Every start sends the pointer as it stands, whole (no cache), and
        // its visibility.
        EXPECT_GE(harness.count(kQVPVideoNewCursorImage), 1);
        EXPECT_EQ(harness.count(kQVPVideoUseCachedCursor), 0);
        EXPECT_EQ(harness.count(kQVPVideoCursorVisibility), harness.count(kQVPVideoNewCursorImage));
        harness.stop();
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
}

TEST_F(QVPVideoServerTest, FailingCaptureSourcesAreRetriedThenLeft)
{
    // Every start of the screen stream (first source) and of the display
    // stream (second source) fails five times: each position is tried five
    // times with growing waits, then the start fails with -10116.
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("screen.start", -1, 5);
    faults->failNext("display.streamStart", -1, 5);
    NLogCapture log;
    VideoHarness harness;
    harness.clientInfo({ 1 });
    harness.startVideo(640, 360, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitUntil([&] { return !harness.recorder->failures().empty(); }, 30));
    EXPECT_EQ(harness.recorder->failures().front().substr(0, 6), "-10116");
    harness.stop();
    const std::string& text = log.text();
    for (const char* line : { "video in 0 failed, trying 2 time, will wait 0.500000",
             "video in 0 failed, trying 5 time, will wait 5.000000", "video in 0 failed, trying next one",
             "video in 1 failed, trying 2 time, will wait 0.500000",
             "video in 1 failed, trying 5 time, will wait 5.000000", "video in 1 failed, trying next one",
             "no more videoins, failing" }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(faults->failures("screen.start"), 5u);
    EXPECT_EQ(faults->failures("display.streamStart"), 5u);
}

// A start of the screen codec at 16384 x 16384 passes the capture's memory
// budget on every source: each is retried on the restart schedule (0.5, 1,
// 2 and 5 s, on the test clock) and left, and the failure is reported once
// with -10116. The channel still takes the viewer's next start request,
// which walks the sources again from the first and streams.
TEST_F(QVPVideoServerTest, AStartRefusedForMemoryLeavesTheChannelToTheNextStart)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    NLogCapture log;
    VideoHarness harness;
    harness.clientInfo({ 1 });
    harness.startVideo(16384, 16384, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitUntil([&] { return !harness.recorder->failures().empty(); }, 60));
    ASSERT_EQ(harness.recorder->failures().size(), 1u);
    EXPECT_EQ(harness.recorder->failures().front().substr(0, 6), "-10116");
    EXPECT_EQ(harness.server->stateForTesting().videoState, 0);

    harness.startVideo(640, 360, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1, 60));
    EXPECT_EQ(harness.server->stateForTesting().videoState, 1);
    EXPECT_EQ(harness.server->stateForTesting().videoInIndex, 0);
    EXPECT_EQ(harness.recorder->failures().size(), 1u);
    harness.stop();
    const std::string& text = log.text();
    for (const char* line : { "video in 0 failed, trying 2 time, will wait 0.500000",
             "video in 0 failed, trying 5 time, will wait 5.000000", "video in 0 failed, trying next one",
             "video in 1 failed, trying 2 time, will wait 0.500000",
             "video in 1 failed, trying 5 time, will wait 5.000000", "no more videoins, failing",
             "no video in left, trying them all again for the new start" })
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Starts that every capture source refuses: a size no capture holds, or
// captures that do not start (every source refused five times, on the
// restart schedule of the test clock).
namespace {

struct RefusedStart {
    const char* name;
    int64_t width, height;
    int32_t captureFaults;

    // Arms the faults of one such start.
    void arm(vmac::Faults* faults) const
    {
        if (captureFaults <= 0)
            return;
        faults->failNext("screen.start", -1, captureFaults);
        faults->failNext("display.streamStart", -1, captureFaults);
    }
};
const RefusedStart kRefusedStarts[] = {
    { "a size no capture holds", 16384, 16384, 0 },
    { "captures that do not start", 640, 360, 5 },
};

} // namespace

// The thread outlives a failed start, so every start that fails is
// reported, not only the channel's first: a start that fails, one that
// streams and one that fails again give two reports.
TEST_F(QVPVideoServerTest, EveryFailedStartIsReported)
{
    for (const RefusedStart& c : kRefusedStarts) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        VideoHarness harness;
        // As a viewer does, every frame is acknowledged: frames left in
        // flight would hold the next start's capture back.
        int acknowledged = 0;
        auto reported = [&](size_t failures) {
            return harness.waitUntil(
                [&] {
                    for (; acknowledged < harness.count(kQVPVideoFrameData); ++acknowledged)
                        harness.ack();
                    return harness.recorder->failures().size() == failures;
                },
                60);
        };
        harness.clientInfo({ 1 });
        c.arm(faults.get());
        harness.startVideo(c.width, c.height, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
        ASSERT_TRUE(reported(1));
        EXPECT_EQ(harness.server->stateForTesting().videoState, 0);

        harness.startVideo(640, 360, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
        ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1, 60));
        EXPECT_EQ(harness.server->stateForTesting().videoState, 1);

        c.arm(faults.get());
        harness.startVideo(c.width, c.height, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
        ASSERT_TRUE(reported(2)) << harness.recorder->failures().size() << " failure(s) reported";
        EXPECT_EQ(harness.server->stateForTesting().videoState, 0);
        for (const std::string& failure : harness.recorder->failures())
            EXPECT_EQ(failure.substr(0, 7), "-10116 ") << failure;
        harness.stop();
        if (c.captureFaults > 0) {
            EXPECT_EQ(faults->failures("screen.start"), uint64_t(2 * c.captureFaults));
            EXPECT_EQ(faults->failures("display.streamStart"), uint64_t(2 * c.captureFaults));
        }
    }
}

// A start request that comes while a refused start waits on the restart
// schedule ends that schedule: the newer request is taken at once and
// streams, and the start it replaced is not reported as failed. The
// request comes during the first wait at the second capture source, whose
// attempts follow one another without a turn of the thread between them
// while the size is refused.
TEST_F(QVPVideoServerTest, ANewerStartEndsTheRetriesOfARefusedOne)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    NLogCapture log;
    VideoHarness harness;
    // The second wait of half a second: the first at the second source.
    harness.clock.holdWait(0.5, 2);
    harness.clientInfo({ 1 });
    harness.startVideo(16384, 16384, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitUntil([&] { return harness.clock.holding.load(); }, 60));
    harness.startVideo(480, 270, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    harness.clock.release();
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1, 60));
    EXPECT_EQ(harness.server->stateForTesting().videoState, 1);
    QVPVideoMessageMediaType type;
    ASSERT_EQ(harness.nth(kQVPVideoMediaType, 0, &type), 0);
    EXPECT_EQ(type.m_mediaType->intForKey(kNMediaTypeWidth), 480);
    harness.stop();
    EXPECT_EQ(harness.recorder->failures(), std::vector<std::string> {});
    const std::string& text = log.text();
    EXPECT_NE(text.find("video in 1 failed, trying 2 time, will wait 0.500000"), std::string::npos);
    EXPECT_NE(text.find("a newer start request waits, ending this start's retries"), std::string::npos);
    EXPECT_EQ(text.find("video in 1 failed, trying 3 time"), std::string::npos);
    EXPECT_EQ(text.find("no more videoins, failing"), std::string::npos);
}

// Only a start request that will be taken replaces the start being
// retried: one that does not decode (a required field missing) waits
// behind it, the refused start runs its whole schedule and is reported,
// and the request that does not decode is then dropped unreported.
TEST_F(QVPVideoServerTest, AStartRequestThatWillNotBeTakenEndsNoRetries)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoOneDisplay).m_code, 0);
    NLogCapture log;
    VideoHarness harness;
    harness.clock.holdWait(0.5, 2);
    harness.clientInfo({ 1 });
    harness.startVideo(16384, 16384, -1, { 1 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitUntil([&] { return harness.clock.holding.load(); }, 60));
    // A start request without its destination size (field 3, required).
    harness.send(videomsgtest::handMade(kQVPVideoStartVideo, [](MDataEncoder* encoder) {
        videomsgtest::ok(encoder->encodeUInt32(1, 1));
        videomsgtest::record(encoder, 2, { 0, 0, 1280, 720 });
    }));
    harness.clock.release();
    ASSERT_TRUE(harness.waitUntil([&] { return !harness.recorder->failures().empty(); }, 60));
    harness.waitUntil([] { return false; }, 0.2);
    EXPECT_EQ(harness.recorder->failures().size(), 1u);
    EXPECT_EQ(harness.recorder->failures().front().substr(0, 7), "-10116 ");
    EXPECT_EQ(harness.count(kQVPVideoFrameData), 0);
    harness.stop();
    const std::string& text = log.text();
    EXPECT_NE(text.find("video in 1 failed, trying 5 time, will wait 5.000000"), std::string::npos);
    EXPECT_NE(text.find("no more videoins, failing"), std::string::npos);
    EXPECT_EQ(text.find("a newer start request waits, ending this start's retries"), std::string::npos);
}

// A mode the viewer set is put back when the channel stops, unless the
// viewer asked for no tracking (option 4): then the mode stays.
TEST_F(QVPVideoServerTest, ModeChangesAreRestoredAtStopUnlessTheViewerAskedForNoTracking)
{
    struct Case {
        const char* name;
        std::vector<int64_t> options;
        int64_t widthAfterStop;
    };
    const Case cases[] = {
        { "tracking", {}, 1920 },
        { "no tracking", { 4 }, 1280 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting(kVideoTwoDisplays).m_code, 0);
        VideoHarness harness;
        NLogCapture log;
        harness.clientInfo({ 1 }, c.options);
        ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 1));
        QVPVideoMessageDisplayInfo info;
        ASSERT_EQ(harness.nth(kQVPVideoDisplayInfo, 0, &info), 0);
        auto* second = NCast<QVDisplayInfo>(info.displays()->objectAtIndexNoRetain(1));
        NSmartPtr<NArray> modes;
        second->copyModes(modes);
        NSmartPtr<QVDisplayMode> other;
        for (uint64_t i = 0; i < modes->count() && !other; ++i) {
            auto* mode = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(i));
            if (mode->width() == 1280 && mode->refreshRate() == 60 && !mode->isInterlaced())
                other = mode;
        }
        ASSERT_TRUE(other);
        harness.send(NMakeObject<QVPVideoMessageSetDisplayMode>(2, uint32_t(other->modeId()), 1.0, NIntSize {}).get());
        // An unknown mode changes nothing.
        harness.send(NMakeObject<QVPVideoMessageSetDisplayMode>(2, 0x7fff, 1.0, NIntSize {}).get());
        ASSERT_TRUE(harness.waitUntil([] { return currentDisplayWidth(2) == 1280; }));
        harness.stop();
        EXPECT_EQ(currentDisplayWidth(2), c.widthAfterStop);
        EXPECT_EQ(log.contains("restoring original display modes"), c.options.empty());
    }
}

// The library refusing a frame is told by the putSample that handed it
// over: the video restarts with a new encoder at once (its media type is
// announced again) and goes on, without a failure of the channel, although
// no further frame is captured.
TEST_F(QVPVideoServerTest, AnOpenH264FailureRestartsTheVideoAtOnce)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(kVideoStillDisplay).m_code, 0);
    VideoHarness harness;
    harness.clientInfo({ 2, 1 });
    harness.startVideo(1280, 720, 0, { 2 }, NIntRect { 0, 0, 1280, 720 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1));
    std::string encoder, source;
    harness.server->namesForTesting(encoder, source);
    ASSERT_EQ(encoder, "NOpenH264Encoder");
    harness.ack();
    ASSERT_EQ(harness.count(kQVPVideoMediaType), 1);

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("openh264.encodeFrame", -1, 1);
    NLogCapture log;
    NSmartPtr<vmac::WindowServer> windows;
    vmac::WindowServer::current(windows);
    NSmartPtr<vmac::DesktopScene> scene;
    windows->copyScene(scene);
    ASSERT_TRUE(scene);
    scene->step();
    // The restarted capture hands over the screen as it stands.
    ASSERT_TRUE(harness.waitForCount(kQVPVideoMediaType, 2));
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 2));
    EXPECT_EQ(faults->failures("openh264.encodeFrame"), 1u);
    EXPECT_TRUE(harness.recorder->failures().empty());
    harness.server->namesForTesting(encoder, source);
    EXPECT_EQ(encoder, "NOpenH264Encoder");
    harness.stop();
    EXPECT_TRUE(log.contains("encodeframe fail -1")) << log.text();
}

TEST_F(QVPVideoServerTest, DisplayChangeStopsVideoAndDescribesTheDisplaysAgain)
{
    {
        std::lock_guard<std::mutex> lock(encoderScript().mutex);
        encoderScript().mode = EncoderScript::Rate;
    }
    NSmartPtr<ScriptedVideoIn> source = NMakeObject<ScriptedVideoIn>();
    source->setAlways(true);
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setVideoIn(source.get());
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    NCast<QVDisplayManagerMac>(manager.get())->setRebuildDelayForTesting(0.01);
    params->setSharedDisplayManager(manager.get());
    VideoHarness harness(params.get());
    harness.clientInfo({ 2 });
    harness.startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness.waitForCount(kQVPVideoFrameData, 1));

    // A start request that meets a pending layout is ignored; the layout is
    // then applied: the video stops and the displays are described again.
    NLogCapture log;
    QVPVideoMessageStartVideo again(1, NIntRect { 0, 0, 100, 100 }, NIntSize { 320, 200 }, 0,
        NGrowableArray<int64_t> {}, QVPVideoCodecLimits {}, QVPVideoCodecLimits {});
    QVPVideoServerTestAccess::queueWithPendingConfig(harness.server.get(), videomsgtest::encoded(&again));
    ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 2));
    ASSERT_TRUE(harness.waitUntil([&] { return harness.server->stateForTesting().videoState == 0; }));
    EXPECT_NE(log.text().find("we have pending display config change, ignoring start video message"),
        std::string::npos);
    EXPECT_NE(log.text().find("different display config, reinit"), std::string::npos);

    // A real change of the layout while video runs: the watcher notices it.
    harness.startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness.waitUntil([&] { return harness.server->stateForTesting().videoState == 1; }));
    NSmartPtr<QVDisplayConfig> config;
    manager->copyCurrentConfig(config);
    NSmartPtr<QVDisplayInfo> main;
    config->copyDisplay(1, main);
    NSmartPtr<NArray> modes;
    main->copyModes(modes);
    NSmartPtr<QVDisplayMode> smaller;
    for (uint64_t i = 0; i < modes->count() && !smaller; ++i) {
        auto* mode = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode->width() == 1280 && mode->scale() == 2 && mode->refreshRate() == 60)
            smaller = mode;
    }
    ASSERT_TRUE(smaller);
    ASSERT_EQ(manager->applyMode(1, smaller.get()).m_code, 0);
    ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 3));
    ASSERT_TRUE(harness.waitUntil([&] { return harness.server->stateForTesting().videoState == 0; }));
    QVPVideoMessageDisplayInfo latest;
    ASSERT_EQ(harness.nth(kQVPVideoDisplayInfo, 2, &latest), 0);
    auto* first = NCast<QVDisplayInfo>(latest.displays()->objectAtIndexNoRetain(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->logicalRect().width, 1280);

    // A display plugged in while video runs.
    harness.startVideo(640, 360, 0, { 2 });
    ASSERT_TRUE(harness.waitUntil([&] { return harness.server->stateForTesting().videoState == 1; }));
    NSmartPtr<vmac::WindowServer> windows;
    vmac::WindowServer::current(windows);
    ASSERT_EQ(windows->plugDisplay(R"({"id": 3, "origin": [3360, 0], "width": 1024, "height": 768})").m_code, 0);
    ASSERT_TRUE(harness.waitForCount(kQVPVideoDisplayInfo, 4));
    ASSERT_TRUE(harness.waitUntil([&] { return harness.server->stateForTesting().videoState == 0; }));
    QVPVideoMessageDisplayInfo plugged;
    ASSERT_EQ(harness.nth(kQVPVideoDisplayInfo, 3, &plugged), 0);
    ASSERT_EQ(plugged.displays()->count(), 3u);
    EXPECT_EQ(NCast<QVDisplayInfo>(plugged.displays()->objectAtIndexNoRetain(2))->displayId(), 3);
    EXPECT_EQ(plugged.m_logicalBounds.width, 3360 + 1024);
    harness.stop();
    // The mode the test set through the shared manager, not through the
    // channel, stays: the channel puts back only what it changed itself.
    EXPECT_EQ(currentDisplayWidth(1), 1280);
}
