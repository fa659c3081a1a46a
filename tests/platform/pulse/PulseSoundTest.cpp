#include "platform/pulse/PulseSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Machine.h"
#include "tests/support/NTestPulseServer.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

constexpr double kTone = 1000;
constexpr double kToneAmplitude = 0.5;

bool pulseWaitFor(const std::function<bool()>& condition, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

const vmac::DesktopAudioDevice* findDevice(const vmac::DesktopAudioDevices& devices, const std::string& uid)
{
    for (const vmac::DesktopAudioDevice& device : devices.devices) {
        if (device.uid == uid)
            return &device;
    }
    return nullptr;
}

// The tone in 16-bit stereo samples: the frequency of the first channel
// (from its rising zero crossings), its peak, and whether both channels
// carry the same.
struct ToneFacts {
    double frequency = 0;
    double peak = 0;
    bool channelsAgree = true;
};

ToneFacts toneOf(const std::vector<int16_t>& samples, double rate)
{
    ToneFacts facts;
    size_t frames = samples.size() / 2;
    std::vector<size_t> crossings;
    for (size_t i = 1; i < frames; ++i) {
        if (samples[2 * (i - 1)] < 0 && samples[2 * i] >= 0)
            crossings.push_back(i);
        facts.peak = std::max(facts.peak, std::abs(double(samples[2 * i])) / 32768);
        if (std::abs(samples[2 * i] - samples[2 * i + 1]) > 2)
            facts.channelsAgree = false;
    }
    if (crossings.size() >= 2)
        facts.frequency = (crossings.size() - 1) * rate / double(crossings.back() - crossings.front());
    return facts;
}

// The non-silent stretch of what was captured.
std::vector<int16_t> sounding(const std::vector<int16_t>& samples)
{
    auto loud = [](int16_t value) { return std::abs(value) > 1000; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    if (first == samples.end())
        return {};
    size_t start = size_t(first - samples.begin()) / 2 * 2;
    size_t end = size_t(samples.rend() - last) / 2 * 2;
    // The tone's start and end ramp; the middle is the tone.
    size_t margin = (end - start) / 10 / 2 * 2;
    return std::vector<int16_t>(samples.begin() + long(start + margin), samples.begin() + long(end - margin));
}

vmac::AudioStreamDescription stereo16(double rate)
{
    vmac::AudioStreamDescription format;
    format.sampleRate = rate;
    format.formatID = vmac::kAudioFormatLinearPCM;
    format.formatFlags = vmac::kAudioFormatFlagIsSignedInteger | vmac::kAudioFormatFlagIsPacked;
    format.bytesPerPacket = 4;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 4;
    format.channelsPerFrame = 2;
    format.bitsPerChannel = 16;
    return format;
}

// What an output unit renders from its capture: the samples of the slices
// that came, and the errors of those that failed.
struct HeardSound {
    vmac::AudioOutputUnit* unit = nullptr;
    std::mutex mutex;
    std::vector<int16_t> samples;
    int errors = 0;

    static int32_t slice(void* context, uint32_t* flags, const vmac::AudioTimeStamp* stamp, uint32_t, uint32_t frames,
        vmac::AudioBufferList*)
    {
        auto* heard = static_cast<HeardSound*>(context);
        std::vector<int16_t> data(frames * 2);
        vmac::AudioBufferList list;
        list.bufferCount = 1;
        list.buffers[0] = { 2, uint32_t(data.size() * 2), data.data() };
        int32_t status = heard->unit->render(flags, stamp, 1, frames, &list);
        std::lock_guard<std::mutex> lock(heard->mutex);
        if (status != vmac::kAudioNoError)
            ++heard->errors;
        else
            heard->samples.insert(heard->samples.end(), data.begin(), data.end());
        return 0;
    }
    // Whether a tenth of a second of silence follows a stretch of the tone.
    bool toneEnded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto loud = std::find_if(samples.rbegin(), samples.rend(), [](int16_t value) { return std::abs(value) > 1000; });
        return loud != samples.rend() && loud - samples.rbegin() > 2 * 4800;
    }
};

// A started output unit of the sound system capturing `device` in 16-bit
// stereo at 48 kHz into `heard`.
void startCapturing(vmac::AudioSystem* system, uint32_t device, HeardSound& heard,
    NSmartPtr<vmac::AudioOutputUnit>& unit)
{
    ASSERT_EQ(system->newOutputUnit(vmac::kAudioUnitTypeOutput, vmac::kAudioUnitSubTypeHALOutput,
                  vmac::kAudioUnitManufacturerApple, unit),
        vmac::kAudioNoError);
    heard.unit = unit.get();
    ASSERT_EQ(unit->initialize(), vmac::kAudioNoError);
    uint32_t one = 1;
    uint32_t zero = 0;
    vmac::AudioStreamDescription format = stereo16(48000);
    vmac::AudioRenderCallbackStruct callback { &HeardSound::slice, &heard };
    ASSERT_EQ(unit->setProperty(vmac::kAudioOutputUnitPropertyEnableIO, vmac::kAudioUnitScopeInput, 1, &one, 4), 0);
    ASSERT_EQ(unit->setProperty(vmac::kAudioOutputUnitPropertyEnableIO, vmac::kAudioUnitScopeOutput, 0, &zero, 4), 0);
    ASSERT_EQ(unit->setProperty(vmac::kAudioOutputUnitPropertyCurrentDevice, vmac::kAudioUnitScopeGlobal, 0, &device, 4),
        0);
    ASSERT_EQ(unit->setProperty(vmac::kAudioUnitPropertyStreamFormat, vmac::kAudioUnitScopeOutput, 1, &format,
                  sizeof format),
        0);
    ASSERT_EQ(unit->setProperty(vmac::kAudioOutputUnitPropertySetInputCallback, vmac::kAudioUnitScopeGlobal, 0,
                  &callback, sizeof callback),
        0);
    ASSERT_EQ(unit->start(), vmac::kAudioNoError);
}

class PulseSoundTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_server = std::make_unique<NTestPulseServer>();
        if (!m_server->started())
            ZU_REAL_SERVER_MISSING(m_server->why());
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        std::string reason;
        ASSERT_EQ(vmac::PulseSound::open(m_server->server().c_str(), m_sound, reason).m_code, 0);
        ASSERT_TRUE(m_sound->connected()) << reason;
    }
    void TearDown() override
    {
        vmac::Machine::setDesktopSound(nullptr);
        if (m_sound)
            m_sound->stop();
        m_sound = nullptr;
        m_server.reset();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    std::unique_ptr<NTestPulseServer> m_server;
    NSmartPtr<vmac::PulseSound> m_sound;
};

// The server's devices: what the session plays (the default sink and its
// monitor) as the default output, each sink, each source; a new default
// sink is read as the server reports it.
TEST_F(PulseSoundTest, DevicesAndDefaultsAreTheServers)
{
    vmac::DesktopAudioDevices devices;
    m_sound->copyDevices(devices);
    EXPECT_EQ(devices.defaultOutput, vmac::kDesktopSoundSessionMonitorUID);
    EXPECT_EQ(devices.defaultInput, "zu_test.monitor");
    ASSERT_FALSE(devices.devices.empty());
    const vmac::DesktopAudioDevice& session = devices.devices.front();
    EXPECT_EQ(session.uid, vmac::kDesktopSoundSessionMonitorUID);
    EXPECT_EQ(session.name, "What ZuTest plays");
    EXPECT_EQ(session.inputChannels, 2u);
    EXPECT_EQ(session.outputChannels, 2u);
    EXPECT_EQ(session.nominalRate, 48000);
    EXPECT_EQ(session.rates, (std::vector<double> { 48000, 44100 }));
    EXPECT_EQ(session.capturedFrom, "zu_test.monitor");
    const vmac::DesktopAudioDevice* sink = findDevice(devices, "zu_test");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->inputChannels, 0u);
    EXPECT_EQ(sink->outputChannels, 2u);
    const vmac::DesktopAudioDevice* monitor = findDevice(devices, "zu_test.monitor");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->inputChannels, 2u);
    EXPECT_EQ(monitor->outputChannels, 0u);
    EXPECT_EQ(m_sound->sessionSoundDescription(), "the monitor of zu_test (ZuTest)");
    EXPECT_NE(m_sound->name().find(m_server->server()), std::string::npos) << m_sound->name();

    ASSERT_EQ(m_server->pactl({ "load-module", "module-null-sink", "sink_name=zu_other", "rate=44100",
                  "sink_properties=device.description=Other" }),
        0);
    ASSERT_EQ(m_server->pactl({ "set-default-sink", "zu_other" }), 0);
    EXPECT_TRUE(pulseWaitFor([&] {
        m_sound->copyDevices(devices);
        return !devices.devices.empty() && devices.devices.front().capturedFrom == "zu_other.monitor";
    }));
    EXPECT_EQ(devices.devices.front().rates, (std::vector<double> { 44100, 48000 }));
    EXPECT_EQ(m_sound->sessionSoundDescription(), "the monitor of zu_other (Other)");
}

// A capture of what the session plays hears a tone paplay plays, at the
// rate asked for (the server converts), slice by slice.
TEST_F(PulseSoundTest, ACaptureHearsWhatTheSessionPlays)
{
    for (double rate : { 48000.0, 44100.0 }) {
        SCOPED_TRACE(rate);
        NSmartPtr<vmac::DesktopSoundCapture> capture;
        ASSERT_EQ(m_sound->openCapture(vmac::kDesktopSoundSessionMonitorUID, stereo16(rate), 512, capture).m_code, 0);
        auto player = m_server->playTone(kTone, kToneAmplitude, 1.0);
        std::vector<int16_t> samples;
        int16_t slice[512 * 2];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Until the tone has come and gone.
        while (std::chrono::steady_clock::now() < deadline && (player->running() || samples.size() < 2 * rate * 1.2)) {
            if (capture->waitForFrames(512, 0.5) && capture->read(slice, 512))
                samples.insert(samples.end(), slice, slice + 1024);
        }
        ASSERT_FALSE(capture->failed());
        capture->stop();
        EXPECT_TRUE(capture->failed());
        std::vector<int16_t> tone = sounding(samples);
        ASSERT_GT(tone.size(), size_t(2 * rate * 0.5));
        ToneFacts facts = toneOf(tone, rate);
        EXPECT_NEAR(facts.frequency, kTone, 5);
        EXPECT_NEAR(facts.peak, kToneAmplitude, 0.05);
        EXPECT_TRUE(facts.channelsAgree);
    }
}

// Devices that capture nothing and formats the server does not take are
// refused; a sink's own output is not captured.
TEST_F(PulseSoundTest, CapturesOfNothingAreRefused)
{
    NSmartPtr<vmac::DesktopSoundCapture> capture;
    EXPECT_EQ(m_sound->openCapture("zu_test", stereo16(48000), 512, capture).m_code, kNResultNotFound);
    EXPECT_EQ(m_sound->openCapture("no such device", stereo16(48000), 512, capture).m_code, kNResultNotFound);
    vmac::AudioStreamDescription eightBits = stereo16(48000);
    eightBits.bitsPerChannel = 8;
    EXPECT_EQ(m_sound->openCapture(vmac::kDesktopSoundSessionMonitorUID, eightBits, 512, capture).m_code,
        kNResultInvalidArguments);
    EXPECT_FALSE(capture);
}

// No server: nothing is listed and nothing captured; the server is looked
// for again, and once it runs its devices come. The server going away
// ends the captures and empties the list.
TEST(PulseSoundWithoutServer, NothingUntilTheServerComesAndAfterItGoes)
{
    std::string folder = testpath::temporaryPattern("zu-pulse-absent");
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string socket = std::string(folder) + "/native";
    NSmartPtr<vmac::PulseSound> sound;
    std::string reason;
    ASSERT_EQ(vmac::PulseSound::open(("unix:" + socket).c_str(), sound, reason).m_code, 0);
    EXPECT_FALSE(sound->connected());
    EXPECT_FALSE(reason.empty());
    vmac::DesktopAudioDevices devices;
    sound->copyDevices(devices);
    EXPECT_TRUE(devices.devices.empty());
    EXPECT_EQ(sound->sessionSoundDescription().rfind("nothing: no sound server (", 0), 0u)
        << sound->sessionSoundDescription();
    NSmartPtr<vmac::DesktopSoundCapture> capture;
    EXPECT_TRUE(sound->openCapture(vmac::kDesktopSoundSessionMonitorUID, stereo16(48000), 512, capture).failed());

    sound->setReconnectIntervalForTesting(0.2);
    {
        NTestPulseServer server("zu_late", 48000, socket);
        if (!server.started()) {
            sound->stop();
            rmdir(folder.c_str());
            ZU_REAL_SERVER_MISSING(server.why());
        }
        ASSERT_TRUE(pulseWaitFor([&] { return sound->connected(); }));
        sound->copyDevices(devices);
        EXPECT_EQ(devices.defaultOutput, vmac::kDesktopSoundSessionMonitorUID);
        ASSERT_EQ(sound->openCapture(vmac::kDesktopSoundSessionMonitorUID, stereo16(48000), 512, capture).m_code, 0);
    }
    EXPECT_TRUE(pulseWaitFor([&] { return !sound->connected() && capture->failed(); }));
    sound->copyDevices(devices);
    EXPECT_TRUE(devices.devices.empty());
    capture->stop();
    sound->stop();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// The machine's sound system with the server behind it: its devices and
// defaults are the server's, the person's defaults cannot be changed, and
// the output unit captures the session's sound through the server.
TEST_F(PulseSoundTest, TheSoundSystemCapturesThroughTheServer)
{
    vmac::Machine::setDesktopSound(m_sound);
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    uint32_t output = 0;
    uint32_t size = 4;
    ASSERT_EQ(system->getPropertyData(vmac::kAudioSystemObject, { vmac::kAudioPropertyDefaultOutput }, &size, &output),
        vmac::kAudioNoError);
    EXPECT_EQ(output, system->deviceWithUID(vmac::kDesktopSoundSessionMonitorUID));
    EXPECT_EQ(system->deviceWithUID("BlackHole2ch_UID"), 0u);
    uint32_t sink = system->deviceWithUID("zu_test");
    ASSERT_NE(sink, 0u);
    EXPECT_EQ(system->setPropertyData(vmac::kAudioSystemObject, { vmac::kAudioPropertyDefaultOutput }, 4, &sink),
        vmac::kAudioIllegalOperationError);

    HeardSound heard;
    NSmartPtr<vmac::AudioOutputUnit> unit;
    ASSERT_NO_FATAL_FAILURE(startCapturing(system.get(), output, heard, unit));
    auto player = m_server->playTone(kTone, kToneAmplitude, 1.0);
    EXPECT_TRUE(pulseWaitFor([&] { return !player->running(); }, 15));
    // Until a tenth of a second of silence follows the tone.
    EXPECT_TRUE(pulseWaitFor([&] { return heard.toneEnded(); }));
    unit->stop();
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.errors, 0);
    ToneFacts facts = toneOf(sounding(heard.samples), 48000);
    EXPECT_NEAR(facts.frequency, kTone, 5);
    EXPECT_NEAR(facts.peak, kToneAmplitude, 0.05);

    // Without the server the machine's own devices are back.
    vmac::Machine::setDesktopSound(nullptr);
    EXPECT_NE(system->deviceWithUID("BlackHole2ch_UID"), 0u);
}

// A capture under way while the server goes away and comes back at the same
// address: one slice of errors when it goes, nothing while it is away, and
// the session's sound again once it is back, without the unit being started
// again.
TEST(PulseSoundRestart, ACaptureUnderWayHearsTheServerAgainOnceItIsBack)
{
    std::string folder = testpath::temporaryPattern("zu-pulse-restart");
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string socket = folder + "/native";
    auto server = std::make_unique<NTestPulseServer>("zu_test", 48000, socket);
    if (!server->started()) {
        rmdir(folder.c_str());
        ZU_REAL_SERVER_MISSING(server->why());
    }
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::PulseSound> sound;
    std::string reason;
    ASSERT_EQ(vmac::PulseSound::open(("unix:" + socket).c_str(), sound, reason).m_code, 0);
    ASSERT_TRUE(sound->connected()) << reason;
    sound->setReconnectIntervalForTesting(0.2);
    vmac::Machine::setDesktopSound(sound);
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    uint32_t monitor = system->deviceWithUID(vmac::kDesktopSoundSessionMonitorUID);
    ASSERT_NE(monitor, 0u);
    HeardSound heard;
    NSmartPtr<vmac::AudioOutputUnit> unit;
    ASSERT_NO_FATAL_FAILURE(startCapturing(system.get(), monitor, heard, unit));
    auto player = server->playTone(kTone, kToneAmplitude, 0.5);
    EXPECT_TRUE(pulseWaitFor([&] { return heard.toneEnded(); }, 15));

    player.reset();
    server.reset();
    EXPECT_TRUE(pulseWaitFor([&] {
        std::lock_guard<std::mutex> lock(heard.mutex);
        return heard.errors > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t before;
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.errors, 1);
        before = heard.samples.size();
    }

    server = std::make_unique<NTestPulseServer>("zu_test", 48000, socket);
    ASSERT_TRUE(server->started()) << server->why();
    ASSERT_TRUE(pulseWaitFor([&] { return sound->connected(); }));
    player = server->playTone(kTone, kToneAmplitude, 0.5);
    std::vector<int16_t> again;
    EXPECT_TRUE(pulseWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(heard.mutex);
            again.assign(heard.samples.begin() + long(before), heard.samples.end());
            auto loud = std::find_if(again.rbegin(), again.rend(), [](int16_t value) { return std::abs(value) > 1000; });
            return loud != again.rend() && loud - again.rbegin() > 2 * 4800;
        },
        15));
    unit->stop();
    ToneFacts facts = toneOf(sounding(again), 48000);
    EXPECT_NEAR(facts.frequency, kTone, 5);
    EXPECT_NEAR(facts.peak, kToneAmplitude, 0.05);
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.errors, 1);
    }
    vmac::Machine::setDesktopSound(nullptr);
    sound->stop();
    player.reset();
    server.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
