#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "platform/media/FormatDescription.h"

namespace vmac {

// The device that stands for what the person's session plays: its output
// is the sound server's default output, its input gives back whatever that
// output plays (the output's monitor). It is the sound server's default
// output, so capturing what the session plays switches no output.
constexpr char kDesktopSoundSessionMonitorUID[] = "SessionOutputMonitor_UID";

// One device of the person's sound server as the machine's sound system
// lists it: the server's name for it as its UID, a name for people, its
// input and output channels, and the rates its input can be captured at
// (the server converts), its own rate first.
struct DesktopAudioDevice {
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    double nominalRate = 48000;
    // The depth of its input's own samples: 16, 24 or 32.
    uint32_t bitsPerChannel = 16;
    std::vector<double> rates;
    // What capturing its input records (the server's name of the source);
    // a change means a capture of it must start again.
    std::string capturedFrom;
};

struct DesktopAudioDevices {
    std::vector<DesktopAudioDevice> devices;
    std::string defaultInput;  // UIDs; empty: none
    std::string defaultOutput;
};

// The sound of one device's input as it is captured, in the format it was
// opened with: frames come on the sound server's thread and are taken in
// slices by the capturing unit.
class DesktopSoundCapture : public NObject {
    N_CLASS_NAMED(DesktopSoundCapture, "vmac::DesktopSoundCapture", NObject)
public:
    ~DesktopSoundCapture() override;

    // Waits up to `seconds` until `frames` frames can be read; false when
    // they cannot (yet, or ever: failed() tells).
    virtual bool waitForFrames(uint32_t frames, double seconds) = 0;
    // Moves `frames` frames into `out`; false when fewer are there.
    virtual bool read(void* out, uint32_t frames) = 0;
    // The capture ended on the server's side (the device went, the server
    // went) or was stopped.
    virtual bool failed() = 0;
    // Ends the capture; a wait under way returns.
    virtual void stop() = 0;
};

// The sound server of the person who runs the host, standing behind the
// machine's sound system (AudioSystem) in place of the devices the virtual
// Mac makes up, as Desktop stands behind the displays. Installed beside the
// machine (Machine::setDesktopSound); the sound system lists its devices
// (copyDevices), and the output unit captures a device's input through it
// (openCapture). It tells the sound system of changes to its devices
// (AudioSystem::desktopSoundChanged). A sound server that cannot be
// reached lists no devices: nothing is captured, and no made-up sound is
// played instead.
//
// Any thread may call; an implementation serialises its own work.
class DesktopSound : public NObject {
    N_CLASS_NAMED(DesktopSound, "vmac::DesktopSound", NObject)
public:
    ~DesktopSound() override;

    // "pulse".
    virtual const char* kind() const = 0;
    // The server, for people ("PulseAudio 16.1 at unix:/run/user/1000/pulse/native").
    virtual std::string name() = 0;
    virtual void copyDevices(DesktopAudioDevices& out) = 0;
    // A capture of the input of the device `uid` in `format` (linear PCM,
    // signed integers of 16, 24 or 32 bits, or 32-bit floats), taken in
    // slices of `sliceFrames` frames.
    virtual NResult openCapture(const std::string& uid, const AudioStreamDescription& format, uint32_t sliceFrames,
        NSmartPtr<DesktopSoundCapture>& out)
        = 0;
};

} // namespace vmac
