#include "platform/audio/AudioSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/machine/DesktopSound.h"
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

// A change made while no thread can deliver notifications is kept, not
// lost: it reaches its listener together with the next change, whose post
// makes the thread.
TEST_F(AudioSystemTest, AChangeWithoutTheNotificationThreadWaitsForTheNext)
{
    AudioDeviceDescription description;
    description.uid = "test";
    description.inputChannels = 2;
    description.confirmation = AudioRateConfirmation::Immediate;
    uint32_t device = m_audio->addDeviceForTesting(description);
    std::atomic<int> calls { 0 };
    ASSERT_EQ(
        m_audio->deviceAddPropertyListener(device, 0, true, kAudioPropertyNominalSampleRate, &countCalls, &calls), 0);
    NSmartPtr<Faults> faults;
    Faults::current(faults);
    faults->failNext("audio.notifyThread", -1, 1);
    double rate = 44100;
    EXPECT_EQ(m_audio->deviceSetProperty(device, 0, true, kAudioPropertyNominalSampleRate, 8, &rate), 0);
    ASSERT_EQ(faults->failures("audio.notifyThread"), 1u);
    EXPECT_EQ(calls.load(), 0);
    rate = 48000;
    EXPECT_EQ(m_audio->deviceSetProperty(device, 0, true, kAudioPropertyNominalSampleRate, 8, &rate), 0);
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(calls.load(), 2);
    m_audio->deviceRemovePropertyListener(device, 0, true, kAudioPropertyNominalSampleRate, &countCalls, &calls);
    m_audio->removeDeviceForTesting(device);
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

namespace {

// A capture whose frames the test hands in (16-bit stereo), and that the
// test can end as a server would.
class FakeCapture : public DesktopSoundCapture {
public:
    bool waitForFrames(uint32_t frames, double seconds) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait_for(lock, std::chrono::duration<double>(seconds),
            [&] { return queued.size() >= frames * 2 || ended || stopped; });
        return queued.size() >= frames * 2 && !stopped;
    }
    bool read(void* out, uint32_t frames) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (queued.size() < frames * 2)
            return false;
        memcpy(out, queued.data(), frames * 4);
        queued.erase(queued.begin(), queued.begin() + frames * 2);
        return true;
    }
    bool failed() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended || stopped;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        ready.notify_all();
    }
    void give(const std::vector<int16_t>& samples)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.insert(queued.end(), samples.begin(), samples.end());
        ready.notify_all();
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ready.notify_all();
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::vector<int16_t> queued;
    bool ended = false;
    bool stopped = false;
};

// A sound server whose devices the test sets; it records the captures it
// was asked for and answers them with a FakeCapture (or refuses).
class FakeSound : public DesktopSound {
public:
    const char* kind() const override { return "fake"; }
    std::string name() override { return "a fake server"; }
    void copyDevices(DesktopAudioDevices& out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        out = listed;
    }
    NResult openCapture(const std::string& uid, const AudioStreamDescription& format, uint32_t frames,
        NSmartPtr<DesktopSoundCapture>& out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(uid + " " + std::to_string(int(format.sampleRate)) + " " + std::to_string(frames));
        if (refuse)
            return NResult { kNResultFail };
        capture = NMakeObject<FakeCapture>();
        out = capture.get();
        return NResult {};
    }
    void set(DesktopAudioDevices devices)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            listed = std::move(devices);
        }
        NSmartPtr<AudioSystem> system;
        AudioSystem::current(system);
        system->desktopSoundChanged();
    }

    std::mutex mutex;
    DesktopAudioDevices listed;
    std::vector<std::string> asked;
    NSmartPtr<FakeCapture> capture;
    bool refuse = false;
};

DesktopAudioDevices fakeDevices(const std::string& monitored)
{
    DesktopAudioDevices devices;
    devices.devices.push_back(
        { kDesktopSoundSessionMonitorUID, "What Speakers play", 2, 2, 44100, 16, { 44100, 48000 }, monitored });
    devices.devices.push_back({ "speakers", "Speakers", 0, 2, 44100, 16, {}, "" });
    devices.devices.push_back({ "mic", "Microphone", 1, 0, 48000, 24, { 48000, 44100 }, "mic" });
    devices.defaultOutput = kDesktopSoundSessionMonitorUID;
    devices.defaultInput = "mic";
    return devices;
}

// The unit's slices from a capture: the data of each rendered slice, or
// the errors rendered.
struct SliceSink {
    NSmartPtr<AudioOutputUnit> unit;
    std::mutex mutex;
    std::vector<int16_t> samples;
    std::vector<double> times;
    int errors = 0;

    static int32_t slice(void* context, uint32_t* flags, const AudioTimeStamp* stamp, uint32_t, uint32_t frames,
        AudioBufferList*)
    {
        auto* sink = static_cast<SliceSink*>(context);
        std::vector<int16_t> data(frames * 2);
        AudioBufferList list;
        list.bufferCount = 1;
        list.buffers[0] = { 2, uint32_t(data.size() * 2), data.data() };
        int32_t status = sink->unit->render(flags, stamp, 1, frames, &list);
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (status != kAudioNoError) {
            ++sink->errors;
            return 0;
        }
        sink->samples.insert(sink->samples.end(), data.begin(), data.end());
        sink->times.push_back(stamp->sampleTime);
        return 0;
    }
};

bool audioWaitFor(const std::function<bool()>& condition, double seconds = 5)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace

class AudioSystemDesktopTest : public AudioSystemTest {
protected:
    void SetUp() override
    {
        AudioSystemTest::SetUp();
        m_sound = NMakeObject<FakeSound>();
        m_sound->listed = fakeDevices("speakers.monitor");
        Machine::setDesktopSound(m_sound);
    }
    void TearDown() override
    {
        Machine::setDesktopSound(nullptr);
        AudioSystemTest::TearDown();
    }
    uint32_t defaultDevice(uint32_t selector)
    {
        uint32_t id = 0;
        uint32_t size = 4;
        return m_audio->getPropertyData(kAudioSystemObject, { selector }, &size, &id) == 0 ? id : 0;
    }

    NSmartPtr<FakeSound> m_sound;
};

// The server's devices, defaults and rates stand in for the machine's; the
// person's defaults cannot be changed; a rate asked for holds; a device
// whose capture records something else now, or that is back with the
// server, announces no change of its rate (its running units capture it
// anew themselves, in the format they were given); without the server the
// machine's devices are back.
TEST_F(AudioSystemDesktopTest, TheServersDevicesStandInForTheMachines)
{
    std::vector<uint32_t> ids = devices();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(uid(ids[0]), kDesktopSoundSessionMonitorUID);
    EXPECT_EQ(uid(ids[1]), "speakers");
    EXPECT_EQ(uid(ids[2]), "mic");
    EXPECT_EQ(defaultDevice(kAudioPropertyDefaultOutput), ids[0]);
    EXPECT_EQ(defaultDevice(kAudioPropertyDefaultInput), ids[2]);
    EXPECT_EQ(m_audio->setPropertyData(kAudioSystemObject, { kAudioPropertyDefaultOutput }, 4, &ids[1]),
        kAudioIllegalOperationError);
    EXPECT_TRUE(m_audio->defaultOutputHistory().empty());

    // The session monitor's input: 16-bit integers at 44.1 and 48 kHz.
    uint32_t stream = 0;
    uint32_t size = 4;
    ASSERT_EQ(m_audio->getPropertyData(ids[0], { kAudioPropertyStreams, kAudioScopeInput }, &size, &stream), 0);
    AudioStreamRangedDescription formats[2];
    size = sizeof formats;
    ASSERT_EQ(m_audio->getPropertyData(stream, { kAudioPropertyPhysicalFormats }, &size, formats), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(formats[i].format.bitsPerChannel, 16u);
        EXPECT_EQ(formats[i].format.channelsPerFrame, 2u);
        EXPECT_EQ(formats[i].format.formatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    }
    EXPECT_EQ(formats[0].format.sampleRate, 44100);
    EXPECT_EQ(formats[1].format.sampleRate, 48000);

    std::atomic<int> rateNotices { 0 };
    ASSERT_EQ(m_audio->deviceAddPropertyListener(ids[0], 0, true, kAudioPropertyNominalSampleRate, &countCalls,
                  &rateNotices),
        0);
    double rate = 48000;
    ASSERT_EQ(m_audio->deviceSetProperty(ids[0], 0, true, kAudioPropertyNominalSampleRate, 8, &rate), 0);
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(rateNotices.load(), 1);
    // Read again (a volume change, say): ids and the rate asked for hold,
    // and nothing is announced.
    m_sound->set(fakeDevices("speakers.monitor"));
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(devices(), ids);
    double nominal = 0;
    size = 8;
    ASSERT_EQ(m_audio->deviceGetProperty(ids[0], 0, true, kAudioPropertyNominalSampleRate, &size, &nominal), 0);
    EXPECT_EQ(nominal, 48000);
    EXPECT_EQ(rateNotices.load(), 1);
    // The person chose other speakers: what the session plays is recorded
    // elsewhere now.
    m_sound->set(fakeDevices("headphones.monitor"));
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(rateNotices.load(), 1);

    // A server without devices (or none at all) lists nothing, the
    // machine's made-up devices neither.
    m_sound->set({});
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(defaultDevice(kAudioPropertyDefaultOutput), 0u);
    // The server back: the same devices under the same ids.
    m_sound->set(fakeDevices("headphones.monitor"));
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(devices(), ids);
    EXPECT_EQ(rateNotices.load(), 1);
    m_audio->deviceRemovePropertyListener(ids[0], 0, true, kAudioPropertyNominalSampleRate, &countCalls,
        &rateNotices);
    m_sound->set({});
    Machine::setDesktopSound(nullptr);
    EXPECT_EQ(devices().size(), 3u);
    EXPECT_NE(m_audio->deviceWithUID("BlackHole2ch_UID"), 0u);
}

// The unit takes a server device's input from its capture, a slice
// whenever one has come. A capture the server ended is captured anew, with
// no word to the listeners, once the server tells what the device records
// now, or after a while when it tells nothing; one the server refused (the
// device gone with the server, or ended again before its first slice)
// renders one slice of errors and then nothing, until the device records
// something else or is back with the server: then it is captured anew and
// the slices go on.
TEST_F(AudioSystemDesktopTest, TheUnitTakesSlicesFromTheCapture)
{
    SliceSink sink;
    uint32_t monitor = m_audio->deviceWithUID(kDesktopSoundSessionMonitorUID);
    Capture configured;
    configureUnit(m_audio.get(), configured, monitor);
    sink.unit = configured.unit;
    // The wait for what an ended capture's device records now, shortened.
    constexpr double kReplacedWait = 0.2;
    sink.unit->setReplacedDeviceWaitForTesting(kReplacedWait);
    AudioRenderCallbackStruct callback { &SliceSink::slice, &sink };
    ASSERT_EQ(sink.unit->setProperty(kAudioOutputUnitPropertySetInputCallback, kAudioUnitScopeGlobal, 0, &callback,
                  sizeof callback),
        0);
    ASSERT_EQ(sink.unit->start(), 0);
    EXPECT_EQ(m_sound->asked, (std::vector<std::string> { std::string(kDesktopSoundSessionMonitorUID) + " 48000 512" }));
    std::vector<int16_t> given;
    for (int i = 0; i < 3 * 512 * 2; ++i)
        given.push_back(int16_t(i * 7));
    // Two slices and a half: two are rendered, the half waits.
    m_sound->capture->give(std::vector<int16_t>(given.begin(), given.begin() + 2560));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.times.size() == 2;
    }));
    m_sound->capture->give(std::vector<int16_t>(given.begin() + 2560, given.end()));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.times.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_TRUE(sink.samples == given);
        EXPECT_EQ(sink.times, (std::vector<double> { 0, 512, 1024 }));
        EXPECT_EQ(sink.errors, 0);
    }
    // Ended by the server as it went away: one slice of errors tells the
    // listeners, and nothing more comes while it is away.
    m_sound->capture->end();
    m_sound->set({});
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.errors >= 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.errors, 1);
        EXPECT_EQ(sink.times.size(), 3u);
    }
    // The server back with the device: captured anew in the unit's format,
    // and its slices go on from where they were.
    m_sound->set(fakeDevices("speakers.monitor"));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(m_sound->mutex);
        return m_sound->asked.size() == 2 && m_sound->capture && !m_sound->capture->failed();
    }));
    m_sound->capture->give(std::vector<int16_t>(given.begin(), given.begin() + 1024));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.times.size() == 4;
    }));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.times.back(), 2048);
        EXPECT_TRUE(std::equal(given.begin(), given.begin() + 1024, sink.samples.end() - 1024));
    }
    // The person chose other speakers: the capture records them from now
    // on, the one before is ended.
    NSmartPtr<FakeCapture> before = m_sound->capture;
    m_sound->set(fakeDevices("headphones.monitor"));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(m_sound->mutex);
        return m_sound->asked.size() == 3;
    }));
    EXPECT_TRUE(before->failed());
    m_sound->capture->give(std::vector<int16_t>(given.begin(), given.begin() + 1024));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.times.size() == 5;
    }));
    auto newCapture = [&](size_t asked) {
        return audioWaitFor([&] {
            std::lock_guard<std::mutex> lock(m_sound->mutex);
            return m_sound->asked.size() == asked && m_sound->capture && !m_sound->capture->failed();
        });
    };
    auto slices = [&](size_t count) {
        m_sound->capture->give(std::vector<int16_t>(given.begin(), given.begin() + 1024));
        return audioWaitFor([&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            return sink.times.size() == count;
        });
    };
    // Ended by the server as the device was replaced (a new default output
    // under PipeWire's server, which ends a stream that may not move), the
    // change told right after: captured anew on what it records now.
    m_sound->capture->end();
    m_sound->set(fakeDevices("speakers.monitor"));
    ASSERT_TRUE(newCapture(4));
    ASSERT_TRUE(slices(6));
    // Ended with nothing told: the device is captured once more.
    m_sound->capture->end();
    ASSERT_TRUE(newCapture(5));
    ASSERT_TRUE(slices(7));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.errors, 1);
    }
    // Ended, captured once more, and ended again before its first slice:
    // the listeners hear of it, and it is not tried again.
    m_sound->capture->end();
    ASSERT_TRUE(newCapture(6));
    m_sound->capture->end();
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.errors == 2;
    }));
    std::this_thread::sleep_for(std::chrono::duration<double>(kReplacedWait * 2));
    EXPECT_EQ(m_sound->asked.size(), 6u);
    sink.unit->stop();
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.errors, 2);
        EXPECT_EQ(sink.times.size(), 7u);
    }
    // A device that changes once the unit stopped is not captured again.
    m_sound->set(fakeDevices("speakers.monitor"));
    EXPECT_EQ(m_sound->asked.size(), 6u);

    // A capture the server refuses: one slice of errors from the start,
    // then nothing until the device is back and the server captures it.
    m_sound->refuse = true;
    ASSERT_EQ(sink.unit->start(), 0);
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.errors == 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.errors, 3);
    }
    {
        std::lock_guard<std::mutex> lock(m_sound->mutex);
        m_sound->refuse = false;
    }
    m_sound->set({});
    m_sound->set(fakeDevices("speakers.monitor"));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(m_sound->mutex);
        return m_sound->asked.size() == 8 && m_sound->capture && !m_sound->capture->failed();
    }));
    size_t rendered;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        rendered = sink.times.size();
    }
    m_sound->capture->give(std::vector<int16_t>(given.begin(), given.begin() + 1024));
    ASSERT_TRUE(audioWaitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.times.size() == rendered + 1;
    }));
    sink.unit->stop();
    EXPECT_TRUE(m_sound->capture->failed());
}
