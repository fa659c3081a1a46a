#include "platform/audio/AudioSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/machine/Faults.h"

using namespace vmac;

namespace {


struct Capture {
    NSmartPtr<AudioOutputUnit> unit;
    std::vector<int16_t> samples;
    std::vector<double> times;
    std::atomic<int> calls { 0 };
    bool stopInside = false;
    int32_t lastStatus = 0;
};

int32_t captureSlice(void* context, uint32_t* flags, const AudioTimeStamp* stamp, uint32_t bus, uint32_t frames,
    AudioBufferList*)
{
    auto* capture = static_cast<Capture*>(context);
    std::vector<int16_t> slice(frames * 2);
    AudioBufferList list;
    list.bufferCount = 1;
    list.buffers[0] = { 2, uint32_t(slice.size() * 2), slice.data() };
    capture->lastStatus = capture->unit->render(flags, stamp, bus, frames, &list);
    capture->samples.insert(capture->samples.end(), slice.begin(), slice.end());
    capture->times.push_back(stamp->sampleTime);
    ++capture->calls;
    if (capture->stopInside)
        capture->unit->stop();
    return 0;
}

void configureUnit(AudioSystem* audio, Capture& capture, uint32_t device)
{
    ASSERT_EQ(audio->newOutputUnit(kAudioUnitTypeOutput, kAudioUnitSubTypeHALOutput, kAudioUnitManufacturerApple,
                  capture.unit),
        0);
    AudioOutputUnit* unit = capture.unit.get();
    ASSERT_EQ(unit->initialize(), 0);
    uint32_t one = 1;
    AudioStreamDescription format { 48000, kAudioFormatLinearPCM,
        kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16 };
    AudioRenderCallbackStruct callback { &captureSlice, &capture };
    EXPECT_EQ(unit->setProperty(kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeInput, 1, &one, 4), 0);
    EXPECT_EQ(unit->setProperty(kAudioOutputUnitPropertyCurrentDevice, kAudioUnitScopeGlobal, 0, &device, 4), 0);
    EXPECT_EQ(unit->setProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput, 1, &format, sizeof(format)), 0);
    EXPECT_EQ(
        unit->setProperty(kAudioOutputUnitPropertySetInputCallback, kAudioUnitScopeGlobal, 0, &callback, 16), 0);
}

int32_t countCalls(uint32_t, uint32_t, bool, uint32_t, void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
    return 0;
}

} // namespace

class AudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Machine::resetForTesting().m_code, 0);
        AudioSystem::current(m_audio);
        ASSERT_TRUE(m_audio);
    }
    void TearDown() override
    {
        m_audio = nullptr;
        EXPECT_EQ(Machine::resetForTesting().m_code, 0);
    }

    std::vector<uint32_t> devices()
    {
        uint32_t size = 0;
        EXPECT_EQ(m_audio->getPropertyDataSize(kAudioSystemObject, { kAudioPropertyDevices }, &size), 0);
        std::vector<uint32_t> ids(size / 4);
        EXPECT_EQ(m_audio->getPropertyData(kAudioSystemObject, { kAudioPropertyDevices }, &size, ids.data()), 0);
        return ids;
    }
    std::string uid(uint32_t device)
    {
        NString* text = nullptr;
        uint32_t size = sizeof(text);
        EXPECT_EQ(m_audio->getPropertyData(device, { kAudioPropertyDeviceUID }, &size, &text), 0);
        NSmartPtr<NString> held(text);
        text->release();
        return held->utf8String();
    }

    NSmartPtr<AudioSystem> m_audio;
};

TEST_F(AudioSystemTest, DefaultDevicesAndDefaults)
{
    std::vector<uint32_t> ids = devices();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(uid(ids[0]), "BuiltInMicrophoneDevice");
    EXPECT_EQ(uid(ids[1]), "BuiltInSpeakerDevice");
    EXPECT_EQ(uid(ids[2]), "BlackHole2ch_UID");
    uint32_t output = 0;
    uint32_t size = 4;
    ASSERT_EQ(m_audio->getPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, &size, &output), 0);
    EXPECT_EQ(output, ids[1]);
    // A device without output cannot be the default output; the loopback can.
    EXPECT_NE(m_audio->setPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, 4, &ids[0]), 0);
    EXPECT_EQ(m_audio->setPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, 4, &ids[2]), 0);
    EXPECT_EQ(m_audio->defaultOutputHistory(), std::vector<uint32_t> { ids[2] });
    // A short buffer is refused, not overrun.
    uint32_t small = 2;
    EXPECT_EQ(m_audio->getPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, &small, &output),
        kAudioBadPropertySizeError);
}

TEST_F(AudioSystemTest, ScenarioDescribesDevicesAndRefusesNonsense)
{
    ASSERT_EQ(Machine::resetForTesting("{\"audio\":{\"devices\":[{\"uid\":\"BlackHole_UID\",\"name\":\"BlackHole 16ch\","
                                        "\"inputChannels\":16,\"outputChannels\":16,\"loopback\":true,"
                                        "\"nominalRate\":44100,\"rates\":[44100],\"rateConfirmation\":\"never\"}],"
                                        "\"defaultOutput\":\"BlackHole_UID\",\"source\":{\"kind\":\"sine\","
                                        "\"frequency\":440},\"realTime\":false}}")
                  .m_code,
        0);
    AudioSystem::current(m_audio);
    std::vector<uint32_t> ids = devices();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(uid(ids[0]), "BlackHole_UID");
    EXPECT_FALSE(m_audio->realTime());
    for (const char* bad : { R"({"audio":{"devices":[{"uid":"x","rateConfirmation":"sometimes"}]}})",
             R"({"audio":{"defaultOutput":"nobody"}})", R"({"audio":{"source":{"kind":"noise"}}})",
             R"({"audio":{"volume":3}})" })
        EXPECT_NE(Machine::resetForTesting(bad).m_code, 0) << bad;
}

TEST_F(AudioSystemTest, RateChangesAreConfirmedAtOnceLateOrNever)
{
    struct Case {
        AudioRateConfirmation confirmation;
        double expectedAfterFlush;
        int expectedCalls;
    } cases[] = {
        { AudioRateConfirmation::Immediate, 44100, 1 },
        { AudioRateConfirmation::Delayed, 48000, 0 },
        { AudioRateConfirmation::Never, 48000, 0 },
    };
    for (const Case& c : cases) {
        AudioDeviceDescription description;
        description.uid = "test";
        description.inputChannels = 2;
        description.confirmation = c.confirmation;
        description.confirmationDelay = 0.2;
        uint32_t device = m_audio->addDeviceForTesting(description);
        std::atomic<int> calls { 0 };
        ASSERT_EQ(m_audio->deviceAddPropertyListener(device, 0, true, kAudioPropertyNominalSampleRate, &countCalls,
                      &calls),
            0);
        double rate = 44100;
        EXPECT_EQ(m_audio->deviceSetProperty(device, 0, true, kAudioPropertyNominalSampleRate, 8, &rate), 0);
        double unoffered = 12345;
        EXPECT_EQ(m_audio->deviceSetProperty(device, 0, true, kAudioPropertyNominalSampleRate, 8, &unoffered),
            kAudioUnsupportedFormatError);
        m_audio->flushNotificationsForTesting();
        double now = 0;
        uint32_t size = 8;
        ASSERT_EQ(m_audio->deviceGetProperty(device, 0, true, kAudioPropertyNominalSampleRate, &size, &now), 0);
        EXPECT_EQ(now, c.expectedAfterFlush);
        EXPECT_EQ(calls.load(), c.expectedCalls);
        m_audio->deviceRemovePropertyListener(device, 0, true, kAudioPropertyNominalSampleRate, &countCalls, &calls);
        m_audio->removeDeviceForTesting(device);
    }
}

namespace {

// A listener whose call is under way while another thread removes it: the
// removal returns only after the call, so the listener's owner may go then.
// The call watches for the removal's return for up to half a second.
struct SlowListener {
    std::atomic<bool> entered { false };
    std::atomic<bool> removing { false };
    std::atomic<bool> removed { false };
    std::atomic<bool> sawRemovalReturn { false };
    std::atomic<int> calls { 0 };
    bool removeItself = false;
    AudioSystem* audio = nullptr;
    uint32_t device = 0;
};

int32_t slowListen(uint32_t, uint32_t, bool, uint32_t, void* context)
{
    auto* slow = static_cast<SlowListener*>(context);
    ++slow->calls;
    if (slow->removeItself) {
        // From inside its own call: no wait for itself.
        slow->audio->deviceRemovePropertyListener(slow->device, 0, true, kAudioPropertyProcessorOverload, &slowListen,
            slow);
        return 0;
    }
    slow->entered = true;
    while (!slow->removing)
        std::this_thread::yield();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!slow->removed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    slow->sawRemovalReturn = slow->removed.load();
    return 0;
}

} // namespace

TEST_F(AudioSystemTest, RemovingAListenerWaitsForItsCallUnderWay)
{
    AudioDeviceDescription description;
    description.uid = "slow";
    description.inputChannels = 2;
    uint32_t device = m_audio->addDeviceForTesting(description);
    SlowListener slow;
    ASSERT_EQ(m_audio->deviceAddPropertyListener(device, 0, true, kAudioPropertyProcessorOverload, &slowListen, &slow), 0);
    m_audio->postProcessorOverload(device);
    while (!slow.entered)
        std::this_thread::yield();
    std::thread remover([&] {
        slow.removing = true;
        EXPECT_EQ(m_audio->deviceRemovePropertyListener(device, 0, true, kAudioPropertyProcessorOverload, &slowListen,
                      &slow),
            0);
        slow.removed = true;
    });
    remover.join();
    EXPECT_FALSE(slow.sawRemovalReturn.load()) << "the removal returned while the listener still ran";
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(slow.calls.load(), 1);

    // A listener that removes itself from inside its call returns at once.
    SlowListener self;
    self.removeItself = true;
    self.audio = m_audio.get();
    self.device = device;
    ASSERT_EQ(m_audio->deviceAddPropertyListener(device, 0, true, kAudioPropertyProcessorOverload, &slowListen, &self), 0);
    m_audio->postProcessorOverload(device);
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(m_audio->listenerCount(device, kAudioPropertyProcessorOverload), 0u);
    m_audio->removeDeviceForTesting(device);
}

TEST_F(AudioSystemTest, LoopbackGivesBackWhatPlaysOnlyWhileItIsTheDefaultOutput)
{
    m_audio->setVirtualClockForTesting(true);
    AudioSourceDescription sine;
    sine.kind = AudioSourceDescription::Kind::Sine;
    sine.frequency = 1000;
    m_audio->setSourceForTesting(sine);
    uint32_t loopback = m_audio->deviceWithUID("BlackHole2ch_UID");
    Capture capture;
    configureUnit(m_audio.get(), capture, loopback);
    ASSERT_EQ(capture.unit->start(), 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    // The speaker is the default output: the loopback hears nothing.
    for (int16_t sample : capture.samples)
        ASSERT_EQ(sample, 0);
    ASSERT_EQ(m_audio->setPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, 4, &loopback), 0);
    capture.samples.clear();
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    ASSERT_EQ(capture.samples.size(), 2048u);
    EXPECT_EQ(capture.times, (std::vector<double> { 0, 512, 1024, 1536 }));
    // Frame 1024 + 12 of a 1 kHz sine at 48 kHz, amplitude 0.5, both channels.
    double expected = 0.5 * std::sin(2 * M_PI * 1000 * 1036 / 48000.0) * 32768;
    EXPECT_NEAR(capture.samples[24], expected, 1);
    EXPECT_EQ(capture.samples[24], capture.samples[25]);
    EXPECT_EQ(capture.unit->stop(), 0);
}

TEST_F(AudioSystemTest, StopFromInsideTheCallbackReturnsWithoutJoining)
{
    m_audio->setVirtualClockForTesting(true);
    Capture capture;
    capture.stopInside = true;
    configureUnit(m_audio.get(), capture, m_audio->deviceWithUID("BuiltInMicrophoneDevice"));
    ASSERT_EQ(capture.unit->start(), 0);
    m_audio->runSlicesForTesting(3);
    EXPECT_EQ(capture.calls.load(), 1);
    EXPECT_FALSE(capture.unit->isRunning());
    // It starts again after such a stop.
    capture.stopInside = false;
    ASSERT_EQ(capture.unit->start(), 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(capture.calls.load(), 2);
    // A microphone's input is silence; the format is the unit's (1 input
    // channel rendered as 2).
    EXPECT_EQ(capture.lastStatus, 0);
}

TEST_F(AudioSystemTest, UnitRefusesWhatItCannotDo)
{
    NSmartPtr<AudioOutputUnit> unit;
    EXPECT_EQ(m_audio->newOutputUnit(kAudioUnitTypeOutput, FourCC("def "), 0, unit), kAudioBadObjectError);
    NSmartPtr<Faults> faults;
    Faults::current(faults);
    faults->failNext("audio.unitCreate", -50, 1);
    EXPECT_EQ(m_audio->newOutputUnit(0, 0, 0, unit), -50);
    ASSERT_EQ(m_audio->newOutputUnit(0, 0, 0, unit), 0);
    EXPECT_EQ(unit->start(), kAudioUnitUninitialized);
    ASSERT_EQ(unit->initialize(), 0);
    EXPECT_EQ(unit->start(), kAudioUnitNoConnection);
    AudioStreamDescription odd { 48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 3, 1, 3, 2, 12 };
    EXPECT_EQ(unit->setProperty(kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput, 1, &odd, sizeof(odd)),
        kAudioUnitFormatNotSupported);
    uint32_t nobody = 999;
    EXPECT_EQ(unit->setProperty(kAudioOutputUnitPropertyCurrentDevice, kAudioUnitScopeGlobal, 0, &nobody, 4),
        kAudioBadDeviceError);
}
