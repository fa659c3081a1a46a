// The shared capture: one platform capture on the loopback device for every
// sound channel, the fan-out of its blocks and statuses, and the loopback
// switcher's count following the inputs.

#include "protocol/QVPAudioInSplitter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPSoundSwitcher.h"
#include "tests/protocol/SoundTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

// Records what one input delivers; may let go of another input from inside
// its sample callback.
class SplitterListener : public NObject {
    N_CLASS(SplitterListener, NObject)
public:
    void onSample(NAudioIn*, NMediaSample* sample)
    {
        std::lock_guard<std::mutex> locker(mutex);
        samples.emplace_back(sample);
        releaseInside = nullptr;
    }
    void onStatus(NAudioIn*, int32_t code)
    {
        std::lock_guard<std::mutex> locker(mutex);
        statuses.push_back(code);
    }
    size_t sampleCount()
    {
        std::lock_guard<std::mutex> locker(mutex);
        return samples.size();
    }

    std::mutex mutex;
    std::vector<NSmartPtr<NMediaSample>> samples;
    std::vector<int32_t> statuses;
    NSmartPtr<QVPSplitterAudioIn> releaseInside;
};

} // namespace

class QVPAudioInSplitterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_rig.setUp());
        m_audio = m_rig.audio;
        m_switcher = m_rig.switcher;
        m_splitter = m_rig.splitter;
    }
    void TearDown() override
    {
        m_splitter = nullptr;
        m_switcher = nullptr;
        m_audio = nullptr;
        EXPECT_TRUE(m_rig.tearDown());
    }

    NSmartPtr<QVPSplitterAudioIn> createListened(SplitterListener* listener)
    {
        NSmartPtr<QVPSplitterAudioIn> input;
        m_splitter->createInput(input);
        if (input) {
            input->addSampleListener(listener, &SplitterListener::onSample);
            input->addStatusListener(listener, &SplitterListener::onStatus);
        }
        return input;
    }

    void replaceLoopback(uint32_t inputChannels, std::vector<double> rates)
    {
        m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BlackHole2ch_UID"));
        vmac::AudioDeviceDescription loopback;
        loopback.uid = "BlackHole2ch_UID";
        loopback.name = "BlackHole 2ch";
        loopback.inputChannels = inputChannels;
        loopback.outputChannels = 2;
        loopback.loopback = true;
        loopback.nominalRate = rates.front();
        loopback.rates = rates;
        m_audio->addDeviceForTesting(loopback);
    }

    soundtest::CaptureRig m_rig;
    NSmartPtr<vmac::AudioSystem> m_audio;
    NSmartPtr<QVPSoundSwitcher> m_switcher;
    NSmartPtr<QVPAudioInSplitter> m_splitter;
};


TEST_F(QVPAudioInSplitterTest, TwoChannelsShareOneCapture)
{
    NSmartPtr<SplitterListener> first = NMakeObject<SplitterListener>();
    NSmartPtr<SplitterListener> second = NMakeObject<SplitterListener>();
    NSmartPtr<QVPSplitterAudioIn> a = createListened(first);
    ASSERT_TRUE(a);
    NSmartPtr<NAudioIn> base;
    m_splitter->copyBaseInput(base);
    ASSERT_TRUE(base);
    NSmartPtr<QVPSplitterAudioIn> b = createListened(second);
    ASSERT_TRUE(b);
    NSmartPtr<NAudioIn> sameBase;
    m_splitter->copyBaseInput(sameBase);
    EXPECT_EQ(base.get(), sameBase.get());
    EXPECT_EQ(m_switcher->users(), 2);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");

    NSmartPtr<NArray> typesA;
    NSmartPtr<NArray> typesB;
    a->copyOutputTypes(typesA);
    b->copyOutputTypes(typesB);
    ASSERT_EQ(typesA->count(), 1u);
    EXPECT_TRUE(typesA->isEqual(typesB));
    NMediaType* type = NCast<NMediaType>(typesA->objectAtIndexNoRetain(0));
    EXPECT_EQ(type->intForKey(kNMediaTypeChannels), 2);
    EXPECT_EQ(type->intForKey(kNMediaTypeSampleRate), 48000);

    ASSERT_EQ(a->setState(1).m_code, 0);
    ASSERT_EQ(b->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(3));
    ASSERT_EQ(first->sampleCount(), 3u);
    ASSERT_EQ(second->sampleCount(), 3u);
    // Every input gets the same block object.
    EXPECT_EQ(first->samples[0].get(), second->samples[0].get());

    // One channel closes: capture and loopback output stay.
    a = nullptr;
    EXPECT_EQ(m_switcher->users(), 1);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(second->sampleCount(), 4u);
    EXPECT_TRUE(m_splitter->isPlaying());

    // The last closes: the output comes back at once, the capture stops at
    // its next block.
    b = nullptr;
    EXPECT_EQ(m_switcher->users(), 0);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
    EXPECT_TRUE(m_splitter->isPlaying());
    m_audio->runSlicesForTesting(1);
    EXPECT_FALSE(m_splitter->isPlaying());
    m_splitter->copyBaseInput(base);
    EXPECT_FALSE(base);

    // A later channel opens a new capture.
    NSmartPtr<QVPSplitterAudioIn> c = createListened(first);
    ASSERT_TRUE(c);
    EXPECT_TRUE(m_splitter->isPlaying());
    EXPECT_EQ(m_switcher->users(), 1);
    c = nullptr;
}

TEST_F(QVPAudioInSplitterTest, AChannelThatComesBeforeTheCaptureStoppedSharesIt)
{
    NSmartPtr<SplitterListener> listener = NMakeObject<SplitterListener>();
    NSmartPtr<QVPSplitterAudioIn> a = createListened(listener);
    ASSERT_TRUE(a);
    NSmartPtr<NAudioIn> base;
    m_splitter->copyBaseInput(base);
    a = nullptr;
    // No block came since: the capture still runs and is taken over.
    NSmartPtr<QVPSplitterAudioIn> b = createListened(listener);
    ASSERT_TRUE(b);
    NSmartPtr<NAudioIn> after;
    m_splitter->copyBaseInput(after);
    EXPECT_EQ(base.get(), after.get());
    EXPECT_EQ(m_switcher->users(), 1);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
    ASSERT_EQ(b->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    EXPECT_EQ(listener->sampleCount(), 2u);
    EXPECT_TRUE(m_splitter->isPlaying());
}

TEST_F(QVPAudioInSplitterTest, CapturesWithoutAUsableFormatGiveNoInput)
{
    struct Case {
        const char* name;
        uint32_t channels;
        std::vector<double> rates;
    } cases[] = {
        { "one channel only", 1, { 48000, 44100 } },
        { "96 kHz only", 2, { 96000 } },
    };
    for (const Case& c : cases) {
        replaceLoopback(c.channels, c.rates);
        NLogCapture log;
        NSmartPtr<QVPSplitterAudioIn> input;
        m_splitter->createInput(input);
        EXPECT_FALSE(input) << c.name;
        EXPECT_EQ(m_switcher->users(), 0) << c.name;
        EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice") << c.name;
        EXPECT_FALSE(m_splitter->isPlaying()) << c.name;
        EXPECT_TRUE(log.contains("no suitable pcm type is found")) << c.name;
        EXPECT_TRUE(log.contains("base audio in fail")) << c.name;
    }

    m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BlackHole2ch_UID"));
    NLogCapture log;
    NSmartPtr<QVPSplitterAudioIn> input;
    m_splitter->createInput(input);
    EXPECT_FALSE(input);
    EXPECT_TRUE(log.contains("audio switcher error -10113"));
    EXPECT_EQ(m_switcher->users(), 0);
}

TEST_F(QVPAudioInSplitterTest, StateGatesBlocksButNotStatuses)
{
    NSmartPtr<SplitterListener> listener = NMakeObject<SplitterListener>();
    NSmartPtr<QVPSplitterAudioIn> input = createListened(listener);
    ASSERT_TRUE(input);
    ASSERT_TRUE(m_audio->runSlicesForTesting(2));
    EXPECT_EQ(listener->sampleCount(), 0u);
    m_splitter->onBaseStatus(nullptr, kNResultAudioSampleRateChanged);
    m_splitter->onBaseStatus(nullptr, -1);
    EXPECT_EQ(listener->statuses, (std::vector<int32_t> { -4100, -1 }));
    ASSERT_EQ(input->setState(1).m_code, 0);
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(listener->sampleCount(), 1u);

    // The input's own operations.
    EXPECT_EQ(input->setDevice(nullptr).m_code, kNResultNotImplemented);
    NSmartPtr<NMediaType> other;
    NMediaType::createPCM(1, 8000, 8, other);
    EXPECT_EQ(input->setOutputType(other).m_code, 0);
    NSmartPtr<NArray> types;
    input->copyOutputTypes(types);
    ASSERT_EQ(types->count(), 1u);
    EXPECT_EQ(NCast<NMediaType>(types->objectAtIndexNoRetain(0))->intForKey(kNMediaTypeSampleRate), 48000);
    NSmartPtr<NObject> object;
    input->copyObject(object);
    EXPECT_FALSE(object);
}

TEST_F(QVPAudioInSplitterTest, AnInputGoingDuringAFanOutIsNotCalledAfterItsEnd)
{
    NSmartPtr<SplitterListener> first = NMakeObject<SplitterListener>();
    NSmartPtr<SplitterListener> second = NMakeObject<SplitterListener>();
    NSmartPtr<QVPSplitterAudioIn> a = createListened(first);
    NSmartPtr<QVPSplitterAudioIn> b = createListened(second);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->setState(1).m_code, 0);
    ASSERT_EQ(b->setState(1).m_code, 0);
    // The first listener holds the last outside reference to the second
    // input and lets go of it inside the fan-out.
    first->releaseInside = b;
    b = nullptr;
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(first->sampleCount(), 1u);
    EXPECT_EQ(second->sampleCount(), 1u);
    EXPECT_EQ(m_splitter->inputCount(), 1u);
    EXPECT_EQ(m_switcher->users(), 1);
    ASSERT_TRUE(m_audio->runSlicesForTesting(1));
    EXPECT_EQ(second->sampleCount(), 1u);
    EXPECT_EQ(first->sampleCount(), 2u);
}

TEST_F(QVPAudioInSplitterTest, RemovingAnUnknownInputStillSwitchesOffOnce)
{
    NSmartPtr<SplitterListener> listener = NMakeObject<SplitterListener>();
    NSmartPtr<QVPSplitterAudioIn> a = createListened(listener);
    NSmartPtr<QVPSplitterAudioIn> b = createListened(listener);
    ASSERT_EQ(m_switcher->users(), 2);
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(2, 48000, 16, type);
    NSmartPtr<QVPSplitterAudioIn> stray = NMakeObject<QVPSplitterAudioIn>(m_splitter.get(), type.get());
    stray = nullptr;
    EXPECT_EQ(m_switcher->users(), 1);
    EXPECT_EQ(m_splitter->inputCount(), 2u);
    a = nullptr;
    b = nullptr;
    EXPECT_EQ(m_switcher->users(), 0);
}

TEST_F(QVPAudioInSplitterTest, ChoosingTheCaptureFormat)
{
    struct Format {
        int32_t channels;
        int32_t rate;
        int32_t depth;
    };
    struct Case {
        const char* name;
        std::vector<Format> offered;
        const char* chosen;
    } cases[] = {
        { "no formats", {}, "none" },
        { "mono only", { { 1, 48000, 16 } }, "none" },
        { "96 kHz only", { { 2, 96000, 32 } }, "none" },
        { "the first that fits", { { 1, 48000, 16 }, { 2, 44100, 32 }, { 2, 48000, 16 } }, "2/44100/32" },
        { "more channels become two", { { 6, 48000, 24 } }, "2/48000/24" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NMutableArray> types;
        NMutableArray::create(types);
        for (const Format& f : c.offered) {
            NSmartPtr<NMediaType> type;
            NMediaType::createPCM(f.channels, f.rate, f.depth, type);
            types->addObject(type);
        }
        NSmartPtr<NMediaType> chosen;
        QVPAudioInSplitter::choosePcmType(types, chosen);
        std::string text = chosen ? std::to_string(chosen->intForKey(kNMediaTypeChannels)) + "/"
                + std::to_string(chosen->intForKey(kNMediaTypeSampleRate)) + "/"
                + std::to_string(chosen->intForKey(kNMediaTypeDepthBits))
                                  : "none";
        EXPECT_EQ(text, c.chosen) << c.name;
    }
    NSmartPtr<NMediaType> none;
    QVPAudioInSplitter::choosePcmType(nullptr, none);
    EXPECT_FALSE(none);
}
