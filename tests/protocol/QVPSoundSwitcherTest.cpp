// The loopback switcher against the virtual machine's sound devices: which
// device it takes, when the default output changes and what it is restored
// to, and the count of users.

#include "protocol/QVPSoundSwitcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NCoreAudioDevices.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/pulse/PulseSound.h"
#include "tests/support/NTestPulseServer.h"
#include "tests/support/NTestRealServers.h"
#include "tests/protocol/SoundTestSupport.h"

namespace {

std::string swDeviceUID(NAudioDevice* device)
{
    if (!device)
        return "(none)";
    NSmartPtr<NString> uid;
    device->copyUID(uid);
    return uid ? uid->stdString() : "(no uid)";
}

} // namespace

class QVPSoundSwitcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::AudioSystem::current(m_audio);
        m_switcher = NMakeObject<QVPSoundSwitcher>();
    }
    void TearDown() override
    {
        m_switcher = nullptr;
        m_audio = nullptr;
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    std::string switchOn(int32_t* code = nullptr)
    {
        NSmartPtr<NAudioDevice> device;
        NResult result = m_switcher->switchOn(device);
        if (code)
            *code = result.m_code;
        return result.failed() ? "error " + std::to_string(result.m_code) : swDeviceUID(device);
    }

    void addDevice(const char* uid, uint32_t inputs, uint32_t outputs, bool loopback)
    {
        vmac::AudioDeviceDescription description;
        description.uid = uid;
        description.name = uid;
        description.inputChannels = inputs;
        description.outputChannels = outputs;
        description.loopback = loopback;
        m_audio->addDeviceForTesting(description);
    }

    void makeDefault(const char* uid)
    {
        NSmartPtr<NCoreAudioDevice> device(new NCoreAudioDevice(m_audio->deviceWithUID(uid)));
        ASSERT_EQ(device->setAsDefaultOutput().m_code, 0);
    }

    NSmartPtr<vmac::AudioSystem> m_audio;
    NSmartPtr<QVPSoundSwitcher> m_switcher;
};


TEST_F(QVPSoundSwitcherTest, TheFirstChannelSwitchesAndTheLastRestores)
{
    ASSERT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
    EXPECT_EQ(m_switcher->users(), 1);
    m_switcher->switchOff();
    EXPECT_EQ(m_switcher->users(), 0);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
}

TEST_F(QVPSoundSwitcherTest, ThreeChannelsSwitchOnceAndRestoreOnce)
{
    size_t before = m_audio->defaultOutputHistory().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    EXPECT_EQ(m_switcher->users(), 3);
    EXPECT_EQ(m_audio->defaultOutputHistory().size(), before + 1);
    m_switcher->switchOff();
    m_switcher->switchOff();
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
    m_switcher->switchOff();
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
    EXPECT_EQ(m_audio->defaultOutputHistory().size(), before + 2);
}

TEST_F(QVPSoundSwitcherTest, WhenTheLoopbackIsAlreadyTheDefault)
{
    struct Case {
        const char* name;
        bool withSpeaker;
        const char* afterOff;
    } cases[] = {
        { "the speaker takes the sound afterwards", true, "BuiltInSpeakerDevice" },
        { "without a speaker nothing changes", false, "BlackHole2ch_UID" },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::AudioSystem::current(m_audio);
        m_switcher = NMakeObject<QVPSoundSwitcher>();
        if (!c.withSpeaker)
            m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BuiltInSpeakerDevice"));
        makeDefault("BlackHole2ch_UID");
        size_t before = m_audio->defaultOutputHistory().size();
        EXPECT_EQ(switchOn(), "BlackHole2ch_UID") << c.name;
        EXPECT_EQ(m_audio->defaultOutputHistory().size(), before) << c.name;
        m_switcher->switchOff();
        EXPECT_EQ(soundtest::defaultOutputUID(), c.afterOff) << c.name;
    }
}

TEST_F(QVPSoundSwitcherTest, WhichDeviceIsTaken)
{
    struct Added {
        const char* uid;
        uint32_t inputs;
        uint32_t outputs;
    };
    struct Case {
        const char* name;
        std::vector<Added> added;
        const char* expected;
    } cases[] = {
        { "no loopback device", {}, "error -10113" },
        { "an unknown loopback product", { { "OtherLoopback_UID", 2, 2 } }, "error -10113" },
        { "a BlackHole without input is passed over",
            { { "BlackHole_UID", 0, 2 }, { "SoundflowerEngine:0", 2, 2 } }, "SoundflowerEngine:0" },
        { "the first of two products in the list",
            { { "SoundflowerEngine:0", 2, 2 }, { "BlackHole_UID", 2, 2 } }, "SoundflowerEngine:0" },
        { "a BlackHole without output is passed over",
            { { "BlackHole_UID", 2, 0 }, { "BlackHole2ch_UID", 2, 2 } }, "BlackHole2ch_UID" },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::AudioSystem::current(m_audio);
        m_switcher = NMakeObject<QVPSoundSwitcher>();
        m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BlackHole2ch_UID"));
        for (const Added& added : c.added)
            addDevice(added.uid, added.inputs, added.outputs, true);
        size_t before = m_audio->defaultOutputHistory().size();
        EXPECT_EQ(switchOn(), c.expected) << c.name;
        if (std::string(c.expected).rfind("error", 0) == 0) {
            EXPECT_EQ(m_switcher->users(), 0) << c.name;
            EXPECT_EQ(m_audio->defaultOutputHistory().size(), before) << c.name;
            EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice") << c.name;
        } else {
            EXPECT_EQ(soundtest::defaultOutputUID(), c.expected) << c.name;
            m_switcher->switchOff();
        }
    }
}

TEST_F(QVPSoundSwitcherTest, FailuresLeaveTheOutputAlone)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("audio.setDefault", -1);
    EXPECT_EQ(switchOn(), "error -10114");
    EXPECT_EQ(m_switcher->users(), 0);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
    // The next attempt starts again from the device list.
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    m_switcher->switchOff();

    m_switcher->setDevicesForTesting(nullptr, true);
    EXPECT_EQ(switchOn(), "error -10113");
    EXPECT_EQ(m_switcher->users(), 0);
}

TEST_F(QVPSoundSwitcherTest, TheCountNeverGoesBelowZero)
{
    m_switcher->switchOff();
    m_switcher->switchOff();
    EXPECT_EQ(m_switcher->users(), 0);
    // An unmatched switch-off must not turn the next switch-on into a count.
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
    m_switcher->switchOff();
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
}

TEST_F(QVPSoundSwitcherTest, TerminationRestoresTheOutput)
{
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    // What the class factory does to its cancellable singletons at the end.
    MCancellable* cancellable = NCast<MCancellable>(m_switcher.get());
    ASSERT_TRUE(cancellable);
    cancellable->cancel();
    EXPECT_EQ(m_switcher->users(), 0);
    EXPECT_EQ(soundtest::defaultOutputUID(), "BuiltInSpeakerDevice");
    // A late switch-off of a channel changes nothing.
    m_switcher->switchOff();
    EXPECT_EQ(m_switcher->users(), 0);
    // Destroying the switcher never touches the output.
    EXPECT_EQ(switchOn(), "BlackHole2ch_UID");
    m_switcher = nullptr;
    EXPECT_EQ(soundtest::defaultOutputUID(), "BlackHole2ch_UID");
}

TEST_F(QVPSoundSwitcherTest, TheSharedInstanceIsOne)
{
    NSmartPtr<QVPSoundSwitcher> a;
    NSmartPtr<QVPSoundSwitcher> b;
    QVPSoundSwitcher::shared(a);
    QVPSoundSwitcher::shared(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
}

// With the person's sound server behind the devices, what the session plays
// is the monitor of the default output, which is the default output already:
// it is taken and nothing is switched, on or off. Without a server there is
// nothing to capture from.
TEST_F(QVPSoundSwitcherTest, TheSessionsOwnSoundIsTakenWithoutSwitching)
{
    NTestPulseServer server;
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    struct Case {
        const char* name;
        std::string address;
        const char* expected;
    } cases[] = {
        { "a running server", server.server(), "SessionOutputMonitor_UID" },
        { "no server", "unix:" + server.folder() + "/nobody-listens", "error -10113" },
    };
    for (const Case& c : cases) {
        NSmartPtr<vmac::PulseSound> sound;
        std::string reason;
        ASSERT_EQ(vmac::PulseSound::open(c.address.c_str(), sound, reason).m_code, 0) << c.name;
        vmac::Machine::setDesktopSound(sound.get());
        std::string before = soundtest::defaultOutputUID();
        EXPECT_EQ(switchOn(), c.expected) << c.name;
        EXPECT_EQ(soundtest::defaultOutputUID(), before) << c.name;
        m_switcher->switchOff();
        EXPECT_EQ(soundtest::defaultOutputUID(), before) << c.name;
        EXPECT_EQ(m_switcher->users(), 0) << c.name;
        vmac::Machine::setDesktopSound(nullptr);
        sound->stop();
    }
}
