#include "ZuShared/media/NAudioDevices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NCoreAudioDevices.h"
#include "ZuShared/media/NCoreAudioEvents.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Faults.h"

namespace {


// A list implementation with no device list of its own.
class EmptyAudioDevices : public NAudioDevices {
    N_CLASS(EmptyAudioDevices, NAudioDevices)
};

vmac::AudioStreamRangedDescription ranged(double rate, double maximum, uint32_t format, uint32_t bits)
{
    vmac::AudioStreamRangedDescription description;
    description.format = { rate, format, vmac::kAudioFormatFlagIsSignedInteger, 2 * bits / 8, 1, 2 * bits / 8, 2,
        bits };
    description.minimumRate = rate ? rate : 8000;
    description.maximumRate = maximum;
    return description;
}

struct DeviceEventHeard {
    std::vector<std::string>* log;
    std::string name;
};

int32_t hear(uint32_t device, uint32_t, bool, uint32_t selector, void* context)
{
    auto* heard = static_cast<DeviceEventHeard*>(context);
    heard->log->push_back(heard->name + " " + std::to_string(device) + " " + std::to_string(selector == vmac::kAudioPropertyProcessorOverload));
    return 0;
}

} // namespace

class NAudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::AudioSystem::current(m_audio);
        NAudioDevices::newInstance(m_devices);
        ASSERT_TRUE(m_devices);
    }
    void TearDown() override
    {
        m_audio = nullptr;
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    static std::string text(NString* string) { return string ? string->utf8String() : "(null)"; }
    static std::vector<std::string> uids(NArray* devices)
    {
        std::vector<std::string> out;
        for (uint64_t i = 0; devices && i < devices->count(); ++i) {
            NSmartPtr<NString> uid;
            NCast<NAudioDevice>(devices->objectAtIndexNoRetain(i))->copyUID(uid);
            out.push_back(text(uid));
        }
        return out;
    }
    // "rate/channels/bits/sub" for each format.
    static std::vector<std::string> formats(NArray* types)
    {
        std::vector<std::string> out;
        for (uint64_t i = 0; types && i < types->count(); ++i) {
            NMediaType* type = NCast<NMediaType>(types->objectAtIndexNoRetain(i));
            out.push_back(std::to_string(type->intForKey(kNMediaTypeSampleRate)) + "/"
                + std::to_string(type->intForKey(kNMediaTypeChannels)) + "/"
                + std::to_string(type->intForKey(kNMediaTypeDepthBits)) + "/" + std::to_string(type->subType()));
        }
        return out;
    }

    NSmartPtr<vmac::AudioSystem> m_audio;
    NSmartPtr<NAudioDevices> m_devices;
};

TEST_F(NAudioDevicesTest, ListsDevicesWithDirectionsInOrder)
{
    NSmartPtr<NArray> all;
    NSmartPtr<NArray> inputs;
    NSmartPtr<NArray> outputs;
    m_devices->copyDevices(all);
    m_devices->copyInputDevices(inputs);
    m_devices->copyOutputDevices(outputs);
    EXPECT_EQ(uids(all),
        (std::vector<std::string> { "BuiltInMicrophoneDevice", "BuiltInSpeakerDevice", "BlackHole2ch_UID" }));
    EXPECT_EQ(uids(inputs), (std::vector<std::string> { "BuiltInMicrophoneDevice", "BlackHole2ch_UID" }));
    EXPECT_EQ(uids(outputs), (std::vector<std::string> { "BuiltInSpeakerDevice", "BlackHole2ch_UID" }));

    NSmartPtr<NAudioDevice> input;
    NSmartPtr<NAudioDevice> output;
    m_devices->copyDefaultInputDevice(input);
    m_devices->copyDefaultOutputDevice(output);
    NSmartPtr<NString> uid;
    output->copyUID(uid);
    EXPECT_EQ(text(uid), "BuiltInSpeakerDevice");
    NSmartPtr<NString> description;
    output->description(description);
    EXPECT_EQ(text(description), "NCoreAudioDevice: name: MacBook Pro Speakers, ID: 41, UID: BuiltInSpeakerDevice\n");

    // Failures give null (the list), an empty array (the filtered lists).
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("audio.devices", -1, 2);
    m_devices->copyDevices(all);
    EXPECT_FALSE(all);
    m_devices->copyInputDevices(inputs);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(inputs->count(), 0u);
    faults->failNext("audio.defaultDevice", -1, 1);
    m_devices->copyDefaultOutputDevice(output);
    EXPECT_FALSE(output);

    NSmartPtr<EmptyAudioDevices> empty = NMakeObject<EmptyAudioDevices>();
    empty->copyOutputDevices(outputs);
    ASSERT_TRUE(outputs);
    EXPECT_EQ(outputs->count(), 0u);
}

TEST_F(NAudioDevicesTest, SwitchesTheDefaultOutputAndBack)
{
    NSmartPtr<NArray> all;
    m_devices->copyDevices(all);
    NSmartPtr<NAudioDevice> saved;
    m_devices->copyDefaultOutputDevice(saved);
    auto* loopback = NCast<NAudioDevice>(all->objectAtIndexNoRetain(2));
    auto* microphone = NCast<NAudioDevice>(all->objectAtIndexNoRetain(0));
    EXPECT_TRUE(loopback->hasInput() && loopback->hasOutput());
    EXPECT_EQ(loopback->setAsDefaultOutput().m_code, 0);
    NSmartPtr<NAudioDevice> now;
    m_devices->copyDefaultOutputDevice(now);
    NSmartPtr<NString> uid;
    now->copyUID(uid);
    EXPECT_EQ(text(uid), "BlackHole2ch_UID");
    EXPECT_EQ(microphone->setAsDefaultOutput().m_code, -1);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("audio.setDefault", -66, 1);
    EXPECT_EQ(saved->setAsDefaultOutput().m_code, -1);
    EXPECT_EQ(saved->setAsDefaultOutput().m_code, 0);
    EXPECT_EQ(microphone->setAsDefaultInput().m_code, 0);
    EXPECT_EQ(m_audio->defaultOutputHistory().size(), 2u);

    // The base device answers what a device without a platform does.
    NSmartPtr<NAudioDevice> base = NMakeObject<NAudioDevice>();
    NSmartPtr<NString> name;
    base->copyName(name);
    EXPECT_EQ(text(name), "NAudioDevice");
    base->description(name);
    EXPECT_EQ(text(name), "NAudioDevice: name: NAudioDevice");
    EXPECT_EQ(base->setAsDefaultOutput().m_code, -7);
    EXPECT_EQ(base->reserved(), 0);
    // A device that went away keeps its object; its calls fail.
    m_audio->removeDeviceForTesting(m_audio->deviceWithUID("BlackHole2ch_UID"));
    EXPECT_FALSE(loopback->hasInput());
    EXPECT_EQ(loopback->setAsDefaultOutput().m_code, -1);
}

TEST_F(NAudioDevicesTest, InputFormatsPutTheCurrentRateFirst)
{
    struct Case {
        const char* name;
        uint32_t inputChannels;
        double nominalRate;
        std::vector<vmac::AudioStreamRangedDescription> formats;
        std::vector<std::string> expected;
        bool hasInput;
    } cases[] = {
        { "no input streams", 0, 48000, {}, {}, false },
        { "current rate first whatever the order", 2, 48000,
            { ranged(44100, 44100, vmac::kAudioFormatLinearPCM, 16), ranged(48000, 48000, vmac::kAudioFormatLinearPCM, 16),
                ranged(44100, 44100, vmac::kAudioFormatLinearPCM, 24), ranged(48000, 48000, vmac::kAudioFormatLinearPCM, 24) },
            { "48000/2/16/1000", "48000/2/24/1000", "44100/2/16/1000", "44100/2/24/1000" }, true },
        { "rate 0 reads the range's maximum", 2, 96000,
            { ranged(0, 96000, vmac::kAudioFormatLinearPCM, 32), ranged(44100, 44100, vmac::FourCC("aac "), 16) },
            { "96000/2/32/1000", "44100/2/16/0" }, true },
    };
    for (const Case& c : cases) {
        vmac::AudioDeviceDescription description;
        description.uid = c.name;
        description.inputChannels = c.inputChannels;
        description.outputChannels = 2;
        description.nominalRate = c.nominalRate;
        description.inputFormats = c.formats;
        NSmartPtr<NCoreAudioDevice> device(new NCoreAudioDevice(m_audio->addDeviceForTesting(description)));
        NSmartPtr<NArray> types;
        device->copyInputFormats(types);
        ASSERT_TRUE(types) << c.name;
        EXPECT_EQ(formats(types), c.expected) << c.name;
        EXPECT_EQ(device->hasInput(), c.hasInput) << c.name;
        EXPECT_TRUE(device->hasOutput()) << c.name;
    }
    // A device that went away has no formats.
    NSmartPtr<NCoreAudioDevice> gone(new NCoreAudioDevice(4000));
    NSmartPtr<NArray> types;
    gone->copyInputFormats(types);
    EXPECT_FALSE(types);
}

TEST_F(NAudioDevicesTest, EventsShareOneRegistrationPerDeviceAndSelector)
{
    NSmartPtr<NCoreAudioEvents> events;
    NCoreAudioEvents::instance(events);
    ASSERT_TRUE(events);
    NSmartPtr<NCoreAudioEvents> again;
    NCoreAudioEvents::instance(again);
    EXPECT_EQ(events.get(), again.get());
    uint32_t device = m_audio->deviceWithUID("BlackHole2ch_UID");
    std::vector<std::string> log;
    DeviceEventHeard first { &log, "first" };
    DeviceEventHeard second { &log, "second" };
    const uint32_t over = vmac::kAudioPropertyProcessorOverload;

    // Removing what was never added makes no system call.
    events->removeListener(device, over, &hear, &first);
    EXPECT_EQ(m_audio->removeListenerCallCount(), 0u);

    events->addListener(device, over, &hear, &first);
    events->addListener(device, over, &hear, &second);
    EXPECT_EQ(m_audio->listenerCount(device, over), 1u);
    m_audio->postProcessorOverload(device);
    m_audio->flushNotificationsForTesting();
    std::string id = std::to_string(device);
    EXPECT_EQ(log, (std::vector<std::string> { "first " + id + " 1", "second " + id + " 1" }));

    events->removeListener(device, over, &hear, &first);
    EXPECT_EQ(m_audio->listenerCount(device, over), 1u);
    log.clear();
    m_audio->postProcessorOverload(device);
    m_audio->flushNotificationsForTesting();
    EXPECT_EQ(log, (std::vector<std::string> { "second " + id + " 1" }));
    events->removeListener(device, over, &hear, &second);
    EXPECT_EQ(m_audio->listenerCount(device, over), 0u);
    EXPECT_EQ(m_audio->removeListenerCallCount(), 1u);

    // A refused registration is not recorded: the next add tries again.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("audio.addListener", -1, 1);
    events->addListener(device, over, &hear, &first);
    EXPECT_EQ(m_audio->listenerCount(device, over), 0u);
    events->addListener(device, over, &hear, &first);
    EXPECT_EQ(m_audio->listenerCount(device, over), 1u);
    events->removeListener(device, over, &hear, &first);
    EXPECT_EQ(m_audio->listenerCount(device, over), 0u);
}
