#include "ZuShared/media/NAUAudioIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/NAllocationHook.h"
#include "../../support/NLogCapture.h"
#include "../../support/NOracle.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NCoreAudioDevices.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusDecoder.h"
#include "ZuShared/media/NOpusEncoder.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Faults.h"
#include "tests/support/NTestRealServers.h"



// What the sound channel does with the source: one sample and one status
// listener, recording what arrives.
class NAUSoundListener : public NObject {
    N_CLASS(NAUSoundListener, NObject)
public:
    void onSample(NAudioIn* input, NMediaSample* sample)
    {
        std::lock_guard<std::mutex> locker(mutex);
        uint64_t allocations = NAllocationHook::count();
        if (samples > 0)
            allocationsBetween.push_back(allocations - lastAllocations);
        ++samples;
        times.push_back(sample->timeStamp());
        flags.push_back(sample->flags());
        NSmartPtr<NMediaSampleBuffer> buffer;
        sample->buffer(buffer);
        const uint8_t* bytes = buffer->bytes();
        pcm.insert(pcm.end(), bytes, bytes + sample->length());
        if (holdSamples)
            held.push_back(NSmartPtr<NMediaSample>(sample));
        if (stopInside)
            (void)input->setState(0);
        lastAllocations = NAllocationHook::count();
    }
    void onStatus(NAudioIn*, int32_t code)
    {
        std::lock_guard<std::mutex> locker(mutex);
        statuses.push_back(code);
    }

    std::mutex mutex;
    int samples = 0;
    std::vector<double> times;
    std::vector<uint64_t> flags;
    std::vector<uint8_t> pcm;
    std::vector<int32_t> statuses;
    std::vector<NSmartPtr<NMediaSample>> held;
    std::vector<uint64_t> allocationsBetween;
    uint64_t lastAllocations = 0;
    bool holdSamples = false;
    bool stopInside = false;
};




class NAUAudioInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        NAllocationHook::available(); // installs the hook
        vmac::AudioSystem::current(m_audio);
        m_audio->setVirtualClockForTesting(true);
        vmac::Faults::current(m_faults);
        NAudioIn::create(m_input);
        ASSERT_TRUE(m_input);
        m_listener = NMakeObject<NAUSoundListener>();
        m_input->addStatusListener(m_listener.get(), &NAUSoundListener::onStatus);
    }
    void TearDown() override
    {
        m_input = nullptr;
        m_audio = nullptr;
        m_faults = nullptr;
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    void listenForSamples() { m_input->addSampleListener(m_listener.get(), &NAUSoundListener::onSample); }

    // The loopback as the default output and the capture device, with a
    // 1 kHz sine playing.
    void useLoopback()
    {
        vmac::AudioSourceDescription sine;
        sine.kind = vmac::AudioSourceDescription::Kind::Sine;
        sine.frequency = 1000;
        m_audio->setSourceForTesting(sine);
        m_loopbackID = m_audio->deviceWithUID("BlackHole2ch_UID");
        NSmartPtr<NCoreAudioDevice> loopback(new NCoreAudioDevice(m_loopbackID));
        ASSERT_EQ(loopback->setAsDefaultOutput().m_code, 0);
        ASSERT_EQ(m_input->setDevice(loopback).m_code, 0);
    }

    static void pcm(int32_t channels, int32_t rate, int32_t bits, NSmartPtr<NMediaType>& out)
    {
        NMediaType::createPCM(channels, rate, bits, out);
    }

    NSmartPtr<vmac::AudioSystem> m_audio;
    NSmartPtr<vmac::Faults> m_faults;
    NSmartPtr<NAudioIn> m_input;
    NSmartPtr<NAUSoundListener> m_listener;
    uint32_t m_loopbackID = 0;
};

TEST_F(NAUAudioInTest, TheFactoryHandsOutThisCapture)
{
    EXPECT_TRUE(NCast<NAUAudioIn>(m_input.get()));
    NSmartPtr<NObject> object;
    m_input->copyObject(object);
    EXPECT_FALSE(object);
    // Without a device the default input is chosen: the microphone's
    // formats, 48 kHz first.
    NSmartPtr<NArray> types;
    m_input->copyOutputTypes(types);
    ASSERT_TRUE(types);
    ASSERT_EQ(types->count(), 2u);
    EXPECT_EQ(NCast<NMediaType>(types->objectAtIndexNoRetain(0))->intForKey(kNMediaTypeSampleRate), 48000);
    EXPECT_EQ(NCast<NMediaType>(types->objectAtIndexNoRetain(0))->intForKey(kNMediaTypeChannels), 1);
}

TEST_F(NAUAudioInTest, RefusesTypesItCannotCapture)
{
    NSmartPtr<NMutableMediaType> noRate;
    NMutableMediaType::createAudio(kNMediaTypePCM, noRate);
    noRate->setIntForKey(kNMediaTypeChannels, 2);
    NSmartPtr<NMutableMediaType> noChannels;
    NMutableMediaType::createAudio(kNMediaTypePCM, noChannels);
    noChannels->setIntForKey(kNMediaTypeSampleRate, 48000);
    NSmartPtr<NMutableMediaType> opus;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opus);
    opus->setIntForKey(kNMediaTypeChannels, 2);
    opus->setIntForKey(kNMediaTypeSampleRate, 48000);
    NSmartPtr<NMediaType> zeroChannels;
    pcm(0, 48000, 16, zeroChannels);
    NSmartPtr<NMediaType> noDepth;
    pcm(2, 48000, 0, noDepth);
    NSmartPtr<NMediaType> unofferedRate;
    pcm(2, 22050, 16, unofferedRate);
    NMediaType* cases[] = { nullptr, noRate.get(), noChannels.get(), opus.get(), zeroChannels.get(), noDepth.get(),
        unofferedRate.get() };
    for (NMediaType* type : cases)
        EXPECT_EQ(m_input->setOutputType(type).m_code, -1);
    EXPECT_EQ(m_input->setState(1).m_code, -1);
    EXPECT_EQ(m_input->setState(5).m_code, -1); // no unit yet either
}

TEST_F(NAUAudioInTest, ConfiguresOnceAndKeepsTheDeviceAfterwards)
{
    useLoopback();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    uint32_t addsBefore = m_audio->addListenerCallCount();
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    // The device already runs at 48 kHz: only the overload and rate
    // subscriptions, no temporary rate listener.
    EXPECT_EQ(m_audio->addListenerCallCount() - addsBefore, 2u);
    EXPECT_EQ(m_audio->listenerCount(m_loopbackID, vmac::kAudioPropertyProcessorOverload), 1u);
    NSmartPtr<NMediaType> same;
    pcm(2, 48000, 16, same);
    EXPECT_EQ(m_input->setOutputType(same).m_code, 0);
    EXPECT_EQ(m_audio->addListenerCallCount() - addsBefore, 2u);

    NSmartPtr<NAudioDevice> other;
    NSmartPtr<NAudioDevices> devices;
    NAudioDevices::newInstance(devices);
    devices->copyDefaultInputDevice(other);
    EXPECT_EQ(m_input->setDevice(other).m_code, -1);
    EXPECT_EQ(m_input->setState(5).m_code, 0);
    m_input = nullptr;
    // The source removed its listeners when it went.
    EXPECT_EQ(m_audio->listenerCount(m_loopbackID, vmac::kAudioPropertyProcessorOverload), 0u);
    EXPECT_EQ(m_audio->listenerCount(m_loopbackID, vmac::kAudioPropertyNominalSampleRate), 0u);
}

TEST_F(NAUAudioInTest, RateChangesAreWaitedForUpToHalfASecond)
{
    struct Case {
        vmac::AudioRateConfirmation confirmation;
        double delay;
        int32_t expected;
    } cases[] = {
        { vmac::AudioRateConfirmation::Immediate, 0, 0 },
        { vmac::AudioRateConfirmation::Delayed, 0.05, 0 },
        { vmac::AudioRateConfirmation::Never, 0, -1 },
    };
    for (const Case& c : cases) {
        vmac::AudioDeviceDescription description;
        description.uid = "rate";
        description.inputChannels = 2;
        description.confirmation = c.confirmation;
        description.confirmationDelay = c.delay;
        NSmartPtr<NCoreAudioDevice> device(new NCoreAudioDevice(m_audio->addDeviceForTesting(description)));
        NSmartPtr<NAudioIn> input;
        NAudioIn::create(input);
        ASSERT_EQ(input->setDevice(device).m_code, 0);
        NSmartPtr<NMediaType> type;
        pcm(2, 44100, 16, type);
        NLogCapture log;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(input->setOutputType(type).m_code, c.expected);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (c.expected < 0) {
            EXPECT_GE(took, 0.49);
            EXPECT_NE(log.text().find("failed wait for SR change"), std::string::npos);
        } else {
            EXPECT_LT(took, 0.45);
        }
        // The temporary listener is gone either way.
        EXPECT_EQ(m_audio->listenerCount(device->deviceID(), vmac::kAudioPropertyNominalSampleRate),
            c.expected == 0 ? 1u : 0u);
    }
}

TEST_F(NAUAudioInTest, AFailedConfigurationForgetsTheType)
{
    useLoopback();
    listenForSamples();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    NSmartPtr<NMediaType> other;
    pcm(2, 44100, 16, other);
    m_faults->failNext("audio.unitProperty", -10851, 1);
    EXPECT_EQ(m_input->setOutputType(other).m_code, -1);
    // Asking again for the first type configures again: capture runs.
    EXPECT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(m_listener->samples, 1);
    EXPECT_EQ(m_input->setState(0).m_code, 0);
}

// A unit whose input thread cannot be made fails its start, says so, and
// leaves nothing started behind: the next start captures as usual.
TEST_F(NAUAudioInTest, AStartWithoutItsThreadFailsAndTheNextOneCaptures)
{
    useLoopback();
    listenForSamples();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    m_faults->failNext("audio.unitThread", -1, 1);
    {
        NLogCapture log;
        EXPECT_EQ(m_input->setState(1).m_code, -1);
        EXPECT_TRUE(log.contains("no thread for an audio unit's input")) << log.text();
        EXPECT_TRUE(log.contains("AudioOutputUnitPlay error")) << log.text();
    }
    EXPECT_EQ(m_input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    EXPECT_EQ(m_listener->samples, 2);
    EXPECT_EQ(m_input->setState(0).m_code, 0);
}

TEST_F(NAUAudioInTest, CapturesTheLoopbackContinuously)
{
    useLoopback();
    listenForSamples();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(8));
    EXPECT_EQ(m_input->setState(0).m_code, 0);
    ASSERT_EQ(m_listener->samples, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(m_listener->times[size_t(i)], i * 512 / 48000.0);
        EXPECT_TRUE(m_listener->flags[size_t(i)] & kNMediaSampleFlagTimeStamp);
    }
    ASSERT_EQ(m_listener->pcm.size(), 8u * 512 * 4);
    EXPECT_TRUE(m_listener->statuses.empty());
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    // numpy fits a 1 kHz sine over all slices at once: a gap, a repeat or a
    // channel mix-up at a slice boundary leaves a large residual.
    std::string out;
    ASSERT_TRUE(NOracle::python(R"(
import sys, numpy as np
d = np.frombuffer(sys.stdin.buffer.read(), dtype="<i2").reshape(-1, 2).astype(float) / 32768
n = np.arange(len(d))
spectrum = np.abs(np.fft.rfft(d[:, 0]))
peak = np.argmax(spectrum) * 48000 / len(d)
basis = np.stack([np.sin(2 * np.pi * 1000 * n / 48000), np.cos(2 * np.pi * 1000 * n / 48000)], 1)
fit = np.linalg.lstsq(basis, d[:, 0], rcond=None)[0]
residual = np.max(np.abs(basis @ fit - d[:, 0]))
print("%.0f %.4f %.6f %d" % (peak, np.hypot(*fit), residual, int(np.array_equal(d[:, 0], d[:, 1]))))
)",
        m_listener->pcm, out));
    double peak = 0, amplitude = 0, residual = 1;
    int same = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lf %lf %lf %d", &peak, &amplitude, &residual, &same), 4) << out;
    EXPECT_NEAR(peak, 1000, 12);
    EXPECT_NEAR(amplitude, 0.5, 0.001);
    EXPECT_LT(residual, 0.0005);
    EXPECT_EQ(same, 1);
}

TEST_F(NAUAudioInTest, ReportsFailedSlicesOverloadsAndRateChanges)
{
    useLoopback();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    // Nobody listens for samples: every slice reports -1.
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    EXPECT_EQ(m_listener->statuses, (std::vector<int32_t> { -1, -1 }));
    listenForSamples();
    m_listener->statuses.clear();

    // A slice that fails to render reports -1 once; capture goes on.
    m_faults->failNext("audio.render", -50, 1);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    EXPECT_EQ(m_listener->statuses, (std::vector<int32_t> { -1 }));
    EXPECT_EQ(m_listener->samples, 1);

    // An overload drops exactly the next slice, silently.
    NLogCapture log;
    m_audio->postProcessorOverload(m_loopbackID);
    m_audio->flushNotificationsForTesting();
    ASSERT_TRUE(m_audio->runSlicesForTesting(3));
    EXPECT_EQ(m_listener->samples, 3);
    EXPECT_EQ(m_listener->statuses.size(), 1u);
    ASSERT_EQ(m_listener->times.size(), 3u);
    EXPECT_DOUBLE_EQ(m_listener->times[1], 5 * 512 / 48000.0);
    std::string text = log.text();
    size_t first = text.find("xrun");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("xrun", first + 1), std::string::npos);

    // A rate change stops capture and reports -4100.
    m_audio->setNominalRateForTesting(m_loopbackID, 44100);
    m_audio->postPropertyChange(m_loopbackID, vmac::kAudioPropertyNominalSampleRate);
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(m_listener->statuses.back(), kNResultAudioSampleRateChanged);
    EXPECT_FALSE(m_audio->runSlicesForTesting(1) && m_listener->samples > 3);
    EXPECT_EQ(m_listener->samples, 3);
}

TEST_F(NAUAudioInTest, StopFromTheSampleListenerAndReuseOfTheSample)
{
    useLoopback();
    listenForSamples();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    // A listener that keeps samples gets a new one each slice.
    m_listener->holdSamples = true;
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    ASSERT_EQ(m_listener->held.size(), 2u);
    EXPECT_NE(m_listener->held[0].get(), m_listener->held[1].get());
    // The hook sees the render path: the new sample was counted.
    if (NAllocationHook::available()) {
        ASSERT_EQ(m_listener->allocationsBetween.size(), 1u);
        EXPECT_GT(m_listener->allocationsBetween[0], 0u);
    }
    // Once nobody holds the previous sample the render path allocates
    // nothing.
    m_listener->holdSamples = false;
    m_listener->held.clear();
    m_listener->allocationsBetween.clear();
    ASSERT_TRUE(m_audio->runSlicesForTesting(6));
    if (NAllocationHook::available()) {
        ASSERT_GE(m_listener->allocationsBetween.size(), 5u);
        for (size_t i = 1; i < m_listener->allocationsBetween.size(); ++i)
            EXPECT_EQ(m_listener->allocationsBetween[i], 0u) << "between slices " << i;
    }
    // Stopping from inside the callback returns at once.
    m_listener->stopInside = true;
    int before = m_listener->samples;
    m_audio->runSlicesForTesting(3);
    EXPECT_EQ(m_listener->samples, before + 1);
    m_listener->stopInside = false;
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(m_listener->samples, before + 2);
    EXPECT_EQ(m_input->setState(2).m_code, 0);
}

// The sound server's way with slices: each goes to a thread of its own,
// which reads it and lets go of it there.
class NAUHandOffListener : public NObject {
    N_CLASS(NAUHandOffListener, NObject)
public:
    NAUHandOffListener()
        : m_reader([this] { readSlices(); })
    {
    }
    ~NAUHandOffListener() override
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_reader.join();
    }

    void onSample(NAudioIn*, NMediaSample* sample)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_queue.push_back(NSmartPtr<NMediaSample>(sample));
        m_wake.notify_all();
    }

    // Counted without ordering anything: the reader's release of a slice
    // alone must order its reads before the capture's next writes.
    std::atomic<int> released { 0 };
    std::atomic<int> reused { 0 };
    std::atomic<int> changedUnderReader { 0 };

private:
    void readSlices()
    {
        const NMediaSample* previous = nullptr;
        std::unique_lock<std::mutex> locker(m_mutex);
        for (;;) {
            m_wake.wait(locker, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            NSmartPtr<NMediaSample> sample = std::move(m_queue.front());
            m_queue.pop_front();
            locker.unlock();
            NSmartPtr<NMediaSampleBuffer> buffer;
            sample->buffer(buffer);
            std::vector<uint8_t> first(buffer->bytes(), buffer->bytes() + sample->length());
            if (std::memcmp(first.data(), buffer->bytes(), first.size()) != 0)
                changedUnderReader.fetch_add(1, std::memory_order_relaxed);
            if (sample.get() == previous)
                reused.fetch_add(1, std::memory_order_relaxed);
            previous = sample.get();
            sample = nullptr;
            released.fetch_add(1, std::memory_order_relaxed);
            locker.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<NSmartPtr<NMediaSample>> m_queue;
    bool m_stopping = false;
    std::thread m_reader;
};

// A slice read and let go on another thread is reused for the next one
// (nothing is allocated per slice), and only after that thread's reads.
TEST_F(NAUAudioInTest, ASliceLetGoOnAnotherThreadIsReusedAfterItsReads)
{
    useLoopback();
    NSmartPtr<NAUHandOffListener> server = NMakeObject<NAUHandOffListener>();
    m_input->addSampleListener(server.get(), &NAUHandOffListener::onSample);
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    constexpr int kSlices = 20;
    for (int i = 0; i < kSlices; ++i) {
        ASSERT_TRUE(m_audio->runSlicesForTesting(1));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->released.load(std::memory_order_relaxed) <= i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(server->released.load(std::memory_order_relaxed), i);
    }
    EXPECT_EQ(m_input->setState(0).m_code, 0);
    m_input->removeListeners(server.get());
    EXPECT_EQ(server->reused.load(), kSlices - 1);
    EXPECT_EQ(server->changedUnderReader.load(), 0);
}

// The sound channel's path: captured slices go into the Opus encoder, whose
// 20 ms packets carry the capture's time stamps and decode back to the tone
// that played.
TEST_F(NAUAudioInTest, CapturedSlicesEncodeToOpusThatDecodesToTheTone)
{
    useLoopback();
    m_listener->holdSamples = true;
    listenForSamples();
    NSmartPtr<NMediaType> type;
    pcm(2, 48000, 16, type);
    ASSERT_EQ(m_input->setOutputType(type).m_code, 0);
    ASSERT_EQ(m_input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(20));
    EXPECT_EQ(m_input->setState(0).m_code, 0);
    ASSERT_EQ(m_listener->held.size(), 20u);

    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(type).m_code, 0);
    for (const NSmartPtr<NMediaSample>& slice : m_listener->held)
        ASSERT_EQ(encoder->putSample(slice, 0).m_code, 0);
    std::vector<NSmartPtr<NMediaSample>> packets;
    for (;;) {
        NSmartPtr<NMediaSample> packet;
        encoder->pullSample(packet);
        if (!packet)
            break;
        packets.push_back(packet);
    }
    // 20 slices of 512 frames are 10240 frames: ten whole 20 ms packets.
    ASSERT_EQ(packets.size(), 10u);
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_NEAR(packets[i]->timeStamp(), 0.02 * double(i), 1e-9) << i;

    NSmartPtr<NMutableMediaType> opus;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opus);
    opus->setIntForKey(kNMediaTypeChannels, 2);
    opus->setIntForKey(kNMediaTypeSampleRate, 48000);
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    ASSERT_EQ(decoder->setInputType(opus.get()).m_code, 0);
    std::vector<int16_t> decoded;
    for (const NSmartPtr<NMediaSample>& packet : packets) {
        ASSERT_EQ(decoder->putSample(packet, 0).m_code, 0);
        NSmartPtr<NMediaSample> block;
        decoder->pullSample(block);
        ASSERT_TRUE(block);
        NSmartPtr<NMediaSampleBuffer> buffer;
        block->buffer(buffer);
        const int16_t* frames = reinterpret_cast<const int16_t*>(buffer->bytes());
        decoded.insert(decoded.end(), frames, frames + block->length() / 2);
    }
    ASSERT_EQ(decoded.size(), 10u * 960 * 2);
    // Past the codec's start-up, the left channel's power sits at 1 kHz:
    // compare the tone's bin with its neighbours at 500 Hz and 2 kHz.
    auto power = [&](double hz) {
        double re = 0, im = 0;
        for (size_t n = 960; n < decoded.size() / 2; ++n) {
            double x = decoded[2 * n] / 32768.0;
            re += x * std::cos(2 * M_PI * hz * double(n) / 48000);
            im += x * std::sin(2 * M_PI * hz * double(n) / 48000);
        }
        return re * re + im * im;
    };
    double tone = power(1000);
    EXPECT_GT(tone, 100 * power(500));
    EXPECT_GT(tone, 100 * power(2000));
}
