#pragma once

#include <string>

#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPAudioInSplitter.h"
#include "protocol/QVPSoundSwitcher.h"

// Helpers of the sound tests: the virtual machine's default output, and a
// shared capture of its own (with its own switcher) on a virtual clock with
// a sine playing.
namespace soundtest {

// The UID of the machine's default output, "(none)" without one.
inline std::string defaultOutputUID()
{
    NSmartPtr<NAudioDevices> devices;
    NAudioDevices::newInstance(devices);
    NSmartPtr<NAudioDevice> device;
    if (devices)
        devices->copyDefaultOutputDevice(device);
    NSmartPtr<NString> uid;
    if (device)
        device->copyUID(uid);
    return uid ? uid->stdString() : "(none)";
}

struct CaptureRig {
    NSmartPtr<vmac::AudioSystem> audio;
    NSmartPtr<QVPSoundSwitcher> switcher;
    NSmartPtr<QVPAudioInSplitter> splitter;

    // A fresh machine (the scenario may be null), units on the virtual clock.
    bool setUp(const char* scenario = nullptr)
    {
        if (vmac::Machine::resetForTesting(scenario).failed())
            return false;
        vmac::AudioSystem::current(audio);
        audio->setVirtualClockForTesting(true);
        play(true);
        switcher = NMakeObject<QVPSoundSwitcher>();
        splitter = NMakeObject<QVPAudioInSplitter>();
        splitter->setSwitcherForTesting(switcher);
        return true;
    }

    void play(bool sine)
    {
        vmac::AudioSourceDescription source;
        source.kind = sine ? vmac::AudioSourceDescription::Kind::Sine : vmac::AudioSourceDescription::Kind::Silence;
        audio->setSourceForTesting(source);
    }

    // The capture stops at its next slice once no input is left.
    bool tearDown()
    {
        if (splitter && splitter->isPlaying())
            audio->runSlicesForTesting(1);
        splitter = nullptr;
        switcher = nullptr;
        audio = nullptr;
        return vmac::Machine::resetForTesting().ok();
    }
};

} // namespace soundtest
