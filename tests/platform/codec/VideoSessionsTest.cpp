// The virtual Mac's video codecs: the scenario section, the compression
// session's rules (hardware, properties, key frames, rate limits, callbacks
// on its own thread, scripted faults, invalidation) over a recording engine,
// and the decompression session's refusals.

#include "platform/codec/CompressionSession.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/DecompressionSession.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace {

// What the recording engine saw, shared by every engine it makes.
struct EngineLog {
    std::mutex lock;
    std::vector<bool> keyFrames;
    std::vector<int64_t> rateLimits;
    std::thread::id thread;
};

EngineLog& engineLog()
{
    static EngineLog log;
    return log;
}

class RecordingVideoEngine : public vmac::VideoEncoderEngine {
    N_CLASS(RecordingVideoEngine, vmac::VideoEncoderEngine)
public:
    int32_t prepare(int32_t, int32_t) override { return vmac::kVideoStatusOK; }
    int32_t encode(vmac::PixelBuffer*, vmac::MediaTime time, bool keyFrame, NSmartPtr<vmac::SampleBuffer>& out) override
    {
        {
            std::lock_guard<std::mutex> lock(engineLog().lock);
            engineLog().keyFrames.push_back(keyFrame);
            engineLog().thread = std::this_thread::get_id();
        }
        NSmartPtr<vmac::BlockBuffer> block;
        vmac::BlockBuffer::create(block);
        uint8_t byte = keyFrame ? 0x65 : 0x41;
        block->appendMemoryBlock(&byte, 1);
        vmac::SampleBuffer::create(block, nullptr, time, out);
        return vmac::kVideoStatusOK;
    }
    int32_t setDataRateLimit(int64_t bytesPerSecond) override
    {
        std::lock_guard<std::mutex> lock(engineLog().lock);
        engineLog().rateLimits.push_back(bytesPerSecond);
        return vmac::kVideoStatusOK;
    }

    static void make(NSmartPtr<vmac::VideoEncoderEngine>& out) { out = NMakeObject<RecordingVideoEngine>().get(); }
};

// One output as the callback saw it.
struct Output {
    uintptr_t frame;
    int32_t status;
    uint32_t flags;
    bool hasSample;
    std::thread::id thread;
};

struct Outputs {
    std::mutex lock;
    std::vector<Output> list;

    static void callback(void* refcon, void* frameRef, int32_t status, uint32_t infoFlags, vmac::SampleBuffer* sample)
    {
        auto* self = static_cast<Outputs*>(refcon);
        std::lock_guard<std::mutex> lock(self->lock);
        self->list.push_back({ reinterpret_cast<uintptr_t>(frameRef), status, infoFlags, sample != nullptr,
            std::this_thread::get_id() });
    }
    std::vector<Output> take()
    {
        std::lock_guard<std::mutex> lock(this->lock);
        std::vector<Output> out;
        out.swap(list);
        return out;
    }
};

NSmartPtr<vmac::PixelBuffer> sessionPicture()
{
    NSmartPtr<vmac::PixelBuffer> picture;
    EXPECT_EQ(vmac::PixelBuffer::create(32, 16, vmac::kPixelFormat420v, picture).m_code, 0);
    return picture;
}

NSmartPtr<NObject> number(double value)
{
    NSmartPtr<NNumber> n;
    NNumber::withDouble(value, n);
    return NSmartPtr<NObject>(n.get());
}

NSmartPtr<NObject> integer(int64_t value)
{
    NSmartPtr<NNumber> n;
    NNumber::withInt64(value, n);
    return NSmartPtr<NObject>(n.get());
}

NSmartPtr<NObject> text(const char* value)
{
    NSmartPtr<NString> s;
    NString::withUTF8String(value, s);
    return NSmartPtr<NObject>(s.get());
}

NSmartPtr<NObject> pairs(std::initializer_list<double> values)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (double v : values)
        array->addObject(number(v));
    return NSmartPtr<NObject>(array.get());
}

} // namespace

class VideoSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vmac::VideoCodecs::registerH264EncoderEngine(&RecordingVideoEngine::make);
        ASSERT_EQ(vmac::Machine::resetForTesting(R"({"videoCodecs": {"hardwareH264": true}})").m_code, 0);
        std::lock_guard<std::mutex> lock(engineLog().lock);
        engineLog().keyFrames.clear();
        engineLog().rateLimits.clear();
    }
    void TearDown() override
    {
        vmac::VideoCodecs::registerH264EncoderEngine(nullptr);
        (void)vmac::Machine::resetForTesting();
    }

    NSmartPtr<vmac::CompressionSession> makeSession(Outputs& outputs, bool requireHardware = true)
    {
        vmac::EncoderOptions options { true, requireHardware };
        NSmartPtr<vmac::CompressionSession> session;
        EXPECT_EQ(vmac::CompressionSession::create(32, 16, vmac::kVideoCodecH264, &options, &Outputs::callback,
                      &outputs, session),
            0);
        return session;
    }
};

// The section: the hardware flag and the scripts, each step checked.
TEST_F(VideoSessionsTest, ReadsTheScenarioSection)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(
                  R"({"videoCodecs": {"hardwareH264": true, "encoderScript": ["drop", "delay:0.25", "fail", "invalidate"],
                      "decoderScript": ["fail"]}})")
                  .m_code,
        0);
    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    ASSERT_TRUE(codecs);
    EXPECT_TRUE(codecs->hasHardwareH264Encoder());
    std::vector<vmac::VideoCodecStep::Kind> kinds;
    for (vmac::VideoCodecStep step; codecs->takeEncoderStep(step);)
        kinds.push_back(step.kind);
    EXPECT_EQ(kinds, (std::vector<vmac::VideoCodecStep::Kind> { vmac::VideoCodecStep::Kind::Drop,
                         vmac::VideoCodecStep::Kind::Delay, vmac::VideoCodecStep::Kind::Fail,
                         vmac::VideoCodecStep::Kind::Invalidate }));
    vmac::VideoCodecStep step;
    EXPECT_TRUE(codecs->takeDecoderStep(step));
    EXPECT_FALSE(codecs->takeDecoderStep(step));

    const char* refused[] = {
        R"({"videoCodecs": {"hardwareH264": "yes"}})",
        R"({"videoCodecs": {"encoderScript": ["explode"]}})",
        R"({"videoCodecs": {"encoderScript": ["delay:11"]}})",
        R"({"videoCodecs": {"encoderScript": [1]}})",
        R"({"videoCodecs": {"hardware": true}})",
    };
    for (const char* scenario : refused)
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, kNResultInvalidArguments) << scenario;
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    vmac::VideoCodecs::current(codecs);
    EXPECT_FALSE(codecs->hasHardwareH264Encoder());
}

// A session needs a size, H.264 and, when it requires hardware, a machine
// with a hardware encoder; without the requirement it runs in software.
TEST_F(VideoSessionsTest, MakesSessionsByTheMachinesHardware)
{
    struct Case {
        const char* name;
        int32_t width;
        uint32_t codec;
        bool machineHardware;
        bool require;
        int32_t status;
        bool usingHardware;
    };
    const Case cases[] = {
        { "hardware", 32, vmac::kVideoCodecH264, true, true, 0, true },
        { "required, none", 32, vmac::kVideoCodecH264, false, true, -12908, false },
        { "wished, none", 32, vmac::kVideoCodecH264, false, false, 0, false },
        { "no width", 0, vmac::kVideoCodecH264, true, true, -12902, false },
        { "HEVC", 32, vmac::kVideoCodecHEVC, true, true, -12902, false },
    };
    for (const Case& c : cases) {
        NSmartPtr<vmac::VideoCodecs> codecs;
        vmac::VideoCodecs::current(codecs);
        codecs->setHardwareH264EncoderForTesting(c.machineHardware);
        Outputs outputs;
        vmac::EncoderOptions options { true, c.require };
        NSmartPtr<vmac::CompressionSession> session;
        EXPECT_EQ(vmac::CompressionSession::create(c.width, 16, c.codec, &options, &Outputs::callback, &outputs,
                      session),
            c.status)
            << c.name;
        EXPECT_EQ(session.get() != nullptr, c.status == 0) << c.name;
        if (!session)
            continue;
        EXPECT_EQ(session->isUsingHardware(), c.usingHardware) << c.name;
        NSmartPtr<NObject> flag;
        ASSERT_EQ(session->copyProperty(vmac::kCompressionPropertyUsingHardwareEncoder, flag), 0);
        EXPECT_EQ(NCast<NNumber>(flag.get())->boolValue(), c.usingHardware) << c.name;
    }
    // No engine registered: no encoder at all.
    vmac::VideoCodecs::registerH264EncoderEngine(nullptr);
    Outputs outputs;
    vmac::EncoderOptions options { true, false };
    NSmartPtr<vmac::CompressionSession> session;
    EXPECT_EQ(vmac::CompressionSession::create(32, 16, vmac::kVideoCodecH264, &options, &Outputs::callback,
                  &outputs, session),
        -12908);
}

// Properties are checked by key and kind.
TEST_F(VideoSessionsTest, ChecksProperties)
{
    Outputs outputs;
    NSmartPtr<vmac::CompressionSession> session = makeSession(outputs);
    ASSERT_TRUE(session);
    struct Case {
        const char* key;
        NSmartPtr<NObject> value;
        int32_t status;
    };
    const Case cases[] = {
        { "NoSuchProperty", integer(1), -12900 },
        { vmac::kCompressionPropertyUsingHardwareEncoder, integer(1), -12901 },
        { vmac::kCompressionPropertyProfileLevel, text("H264_Main_4_2"), 0 },
        { vmac::kCompressionPropertyProfileLevel, text("H264_Main_4_3"), -12902 },
        { vmac::kCompressionPropertyProfileLevel, integer(42), -12902 },
        { vmac::kCompressionPropertyRealTime, text("yes"), -12902 },
        { vmac::kCompressionPropertyMaxKeyFrameInterval, integer(-1), -12902 },
        { vmac::kCompressionPropertyMaxKeyFrameInterval, integer(3), 0 },
        { vmac::kCompressionPropertyMaxKeyFrameIntervalDuration, number(1.5), 0 },
        { vmac::kCompressionPropertyDataRateLimits, pairs({ 1000 }), -12902 },
        { vmac::kCompressionPropertyDataRateLimits, pairs({ 1000, 0 }), -12902 },
        { vmac::kCompressionPropertyDataRateLimits, pairs({ 1000, 1, 3000, 2 }), 0 },
        { vmac::kCompressionPropertyDataRateLimits, nullptr, -12902 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session->setProperty(c.key, c.value.get()), c.status) << c.key;
        if (c.status != 0)
            continue;
        NSmartPtr<NObject> back;
        EXPECT_EQ(session->copyProperty(c.key, back), 0) << c.key;
        EXPECT_EQ(back.get(), c.value.get()) << c.key;
    }
    NSmartPtr<NObject> value;
    EXPECT_EQ(session->copyProperty("NoSuchProperty", value), -12900);
    EXPECT_EQ(vmac::H264ProfileLevelName("H264_High_AutoLevel") != nullptr, true);
    EXPECT_EQ(vmac::H264ProfileLevelName("H264_High_6_0"), nullptr);
    // The tightest limit reaches the engine on the session's thread.
    EXPECT_EQ(session->completeFrames(), 0);
    std::lock_guard<std::mutex> lock(engineLog().lock);
    EXPECT_EQ(engineLog().rateLimits, (std::vector<int64_t> { 1000 }));
}

// Frames come back once each, in order, on the session's thread; the first,
// a forced one and every third (the interval) are key frames.
TEST_F(VideoSessionsTest, DeliversFramesInOrderOnItsThread)
{
    Outputs outputs;
    NSmartPtr<vmac::CompressionSession> session = makeSession(outputs);
    ASSERT_EQ(session->setProperty(vmac::kCompressionPropertyMaxKeyFrameInterval, integer(3)), 0);
    NSmartPtr<vmac::PixelBuffer> picture = sessionPicture();
    for (uintptr_t i = 1; i <= 7; ++i) {
        uint32_t flags = 0;
        EXPECT_EQ(session->encodeFrame(picture, vmac::MediaTimeMake(int64_t(i), 30), {}, i == 5,
                      reinterpret_cast<void*>(i), &flags),
            0);
        EXPECT_EQ(flags, vmac::kVideoInfoAsynchronous);
    }
    EXPECT_EQ(session->encodeFrame(nullptr, {}, {}, false, nullptr, nullptr), -12902);
    EXPECT_EQ(session->completeFrames(), 0);
    std::vector<Output> list = outputs.take();
    ASSERT_EQ(list.size(), 7u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].frame, i + 1);
        EXPECT_EQ(list[i].status, 0);
        EXPECT_TRUE(list[i].hasSample);
        EXPECT_NE(list[i].thread, std::this_thread::get_id());
    }
    std::lock_guard<std::mutex> lock(engineLog().lock);
    EXPECT_EQ(engineLog().keyFrames, (std::vector<bool> { true, false, false, true, true, false, false }));
}

// The scripts: a dropped frame, a failed one, an invalidated session that
// refuses every later frame; pending frames still get their callbacks when
// the session is invalidated.
TEST_F(VideoSessionsTest, FollowsTheScriptAndInvalidates)
{
    NSmartPtr<vmac::VideoCodecs> codecs;
    vmac::VideoCodecs::current(codecs);
    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Drop, 0, 0 }, { vmac::VideoCodecStep::Kind::Fail, 0, 0 },
        { vmac::VideoCodecStep::Kind::Delay, 0, 0.05 }, { vmac::VideoCodecStep::Kind::Invalidate, 0, 0 } });
    Outputs outputs;
    NSmartPtr<vmac::CompressionSession> session = makeSession(outputs);
    NSmartPtr<vmac::PixelBuffer> picture = sessionPicture();
    for (uintptr_t i = 1; i <= 5; ++i)
        EXPECT_EQ(session->encodeFrame(picture, {}, {}, false, reinterpret_cast<void*>(i), nullptr), 0);
    EXPECT_EQ(session->completeFrames(), 0);
    std::vector<Output> list = outputs.take();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].flags, vmac::kVideoInfoFrameDropped);
    EXPECT_FALSE(list[0].hasSample);
    EXPECT_EQ(list[1].status, -12912);
    EXPECT_EQ(list[2].status, 0);
    EXPECT_TRUE(list[2].hasSample);
    EXPECT_EQ(list[3].status, -12903);
    EXPECT_EQ(list[4].status, -12903);
    EXPECT_TRUE(session->isInvalid());
    EXPECT_EQ(session->encodeFrame(picture, {}, {}, false, nullptr, nullptr), -12903);
    EXPECT_EQ(session->setProperty(vmac::kCompressionPropertyRealTime, integer(1)), -12903);

    // Invalidation waits for the frames already put in.
    Outputs more;
    NSmartPtr<vmac::CompressionSession> second = makeSession(more);
    codecs->scriptEncoder({ { vmac::VideoCodecStep::Kind::Delay, 0, 0.05 } });
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(second->encodeFrame(picture, {}, {}, false, reinterpret_cast<void*>(i), nullptr), 0);
    second->invalidate();
    EXPECT_EQ(more.take().size(), 3u);
}

// The decompression session refuses what it cannot decode.
TEST_F(VideoSessionsTest, RefusesUndecodableStreams)
{
    NSmartPtr<vmac::FormatDescription> plain;
    ASSERT_EQ(vmac::FormatDescription::createVideo(vmac::kVideoCodecH264, 64, 48, nullptr, plain).m_code, 0);
    NSmartPtr<vmac::FormatDescription> hevc;
    ASSERT_EQ(vmac::FormatDescription::createVideo(vmac::kVideoCodecHEVC, 64, 48, nullptr, hevc).m_code, 0);
    auto callback = [](void*, void*, int32_t, uint32_t, vmac::PixelBuffer*, vmac::MediaTime) {};
    struct Case {
        const char* name;
        vmac::FormatDescription* format;
        uint32_t pixelFormat;
        int32_t status;
    };
    const Case cases[] = {
        { "no description", nullptr, vmac::kPixelFormat420v, -12902 },
        { "HEVC", hevc.get(), vmac::kPixelFormat420v, -12902 },
        { "BGRA out", plain.get(), vmac::kPixelFormatBGRA, -12902 },
        { "no avcC", plain.get(), vmac::kPixelFormat420v, -12911 },
    };
    for (const Case& c : cases) {
        vmac::DecompressionAttributes attributes;
        attributes.pixelFormat = c.pixelFormat;
        NSmartPtr<vmac::DecompressionSession> session;
        EXPECT_EQ(vmac::DecompressionSession::create(c.format, &attributes, callback, nullptr, session), c.status)
            << c.name;
        EXPECT_FALSE(session) << c.name;
    }
}

// A session whose queue thread cannot be made is refused with an error:
// neither the process nor the session's caller goes down with it.
TEST_F(VideoSessionsTest, NoThreadForTheQueueRefusesTheSession)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    Outputs outputs;
    vmac::EncoderOptions options { true, true };
    NSmartPtr<vmac::CompressionSession> encoder;
    faults->failNext("dispatch.thread", -1);
    EXPECT_EQ(vmac::CompressionSession::create(32, 16, vmac::kVideoCodecH264, &options, &Outputs::callback, &outputs,
                  encoder),
        vmac::kVideoErrorAllocationFailed);
    EXPECT_FALSE(encoder);

    NSmartPtr<vmac::FormatDescription> plain;
    ASSERT_EQ(vmac::FormatDescription::createVideo(vmac::kVideoCodecH264, 64, 48, nullptr, plain).m_code, 0);
    vmac::DecompressionAttributes attributes;
    attributes.pixelFormat = vmac::kPixelFormat420v;
    NSmartPtr<vmac::DecompressionSession> decoder;
    faults->failNext("dispatch.thread", -1);
    EXPECT_EQ(vmac::DecompressionSession::create(plain, &attributes,
                  [](void*, void*, int32_t, uint32_t, vmac::PixelBuffer*, vmac::MediaTime) {}, nullptr, decoder),
        vmac::kVideoErrorAllocationFailed);
    EXPECT_FALSE(decoder);
    // With threads to be had again, sessions are made as before.
    EXPECT_TRUE(makeSession(outputs));
}
