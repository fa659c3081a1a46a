#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ZuShared/object/NObject.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/DesktopSound.h"

namespace vmac {

constexpr uint32_t kAudioUnitTypeOutput = FourCC("auou");
constexpr uint32_t kAudioUnitSubTypeHALOutput = FourCC("ahal");
constexpr uint32_t kAudioUnitManufacturerApple = FourCC("appl");

// Unit properties, scopes and statuses.
constexpr uint32_t kAudioUnitPropertyStreamFormat = 8;
constexpr uint32_t kAudioUnitPropertyMaximumFramesPerSlice = 14;
constexpr uint32_t kAudioOutputUnitPropertyCurrentDevice = 2000;
constexpr uint32_t kAudioOutputUnitPropertyEnableIO = 2003;
constexpr uint32_t kAudioOutputUnitPropertySetInputCallback = 2005;
constexpr uint32_t kAudioUnitScopeGlobal = 0;
constexpr uint32_t kAudioUnitScopeInput = 1;
constexpr uint32_t kAudioUnitScopeOutput = 2;
constexpr int32_t kAudioUnitInvalidProperty = -10879;
constexpr int32_t kAudioUnitInvalidParameter = -10878;
constexpr int32_t kAudioUnitInvalidElement = -10877;
constexpr int32_t kAudioUnitNoConnection = -10876;
constexpr int32_t kAudioUnitTooManyFramesToProcess = -10874;
constexpr int32_t kAudioUnitFormatNotSupported = -10868;
constexpr int32_t kAudioUnitUninitialized = -10867;
constexpr int32_t kAudioUnitInvalidScope = -10866;
constexpr int32_t kAudioUnitCannotDoInCurrentContext = -10863;

// Time stamp flags.
constexpr uint32_t kAudioTimeStampSampleTimeValid = 1;
constexpr uint32_t kAudioTimeStampHostTimeValid = 2;

struct AudioTimeStamp {
    double sampleTime = 0;
    uint64_t hostTime = 0;
    double rateScalar = 1;
    uint32_t flags = 0;
};

// Called on the unit's I/O thread once per slice; the callee renders the
// input with AudioOutputUnit::render. `ioData` is null for an input callback.
using AudioRenderCallback = int32_t (*)(void* context, uint32_t* actionFlags, const AudioTimeStamp* timeStamp,
    uint32_t bus, uint32_t frames, AudioBufferList* ioData);
struct AudioRenderCallbackStruct {
    AudioRenderCallback callback = nullptr;
    void* context = nullptr;
};
static_assert(sizeof(AudioRenderCallbackStruct) == 16);

// The HAL output unit with its input side enabled: captures from one device
// in slices of up to the maximum frames per slice (512 by default) on an I/O
// thread of its own, in real time or, for tests, on the sound system's
// virtual clock. Properties are set after initialize(); start needs the
// input enabled, a device and an input callback.
//
// A device of the person's sound server is captured through the server
// (AudioSystem::openDesktopCapture): the I/O thread then runs a slice
// whenever the server has delivered one, and render() hands it over. A
// capture the server ended is taken up again once the server tells that
// the device records something else now (kReplacedDeviceWait at most; the
// device is captured once more when it does not), without the listeners
// hearing of it. A capture the server refused (or ended again before its
// first slice) renders one slice of errors, so that the listeners hear of
// it, and then nothing: once the device records something else or comes
// back with the server, the unit captures it anew and its slices go on, in
// the format it was given.
//
// stop() from another thread returns once the I/O thread has left the
// callback; stop() from inside the callback returns at once without joining
// (the thread ends after the callback). Disposal stops the unit.
class AudioOutputUnit : public NObject {
    N_CLASS_NAMED(AudioOutputUnit, "vmac::AudioOutputUnit", NObject)
public:
    // How long a capture the server ended waits for the server to tell
    // what its device records now.
    static constexpr double kReplacedDeviceWait = 1.0;

    explicit AudioOutputUnit(AudioSystem* system);
    ~AudioOutputUnit() override;

    int32_t initialize();
    int32_t uninitialize();
    int32_t setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data, uint32_t size);
    int32_t start();
    int32_t stop();
    // Renders the device's input into `ioData` (one buffer, at least `frames`
    // frames of the stream format); bus 1 only.
    int32_t render(uint32_t* actionFlags, const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
        AudioBufferList* ioData);

    bool isRunning();
    uint64_t slicesRendered();

    // For the sound system's virtual clock.
    void grantSlices(uint32_t slices);
    bool waitForGranted(double seconds);
    // For the sound system: a device of the person's sound server records
    // something else now, or is back with the server. A unit running on it
    // opens its capture anew.
    void desktopDeviceChanged(uint32_t device);
    // Sets kReplacedDeviceWait for this unit (tests).
    void setReplacedDeviceWaitForTesting(double seconds);

private:
    void run();
    void joinFinished();
    // Waits (with the lock) until the next slice is due; false once the
    // unit stops.
    bool waitForSlice(std::unique_lock<std::mutex>& lock, double sampleTime,
        std::chrono::steady_clock::time_point started);
    // The same for a device of the person's sound server.
    bool waitForDesktopSlice(std::unique_lock<std::mutex>& lock);
    // Replaces the capture with a new one of the device (the lock is let go
    // meanwhile).
    void reopenCapture(std::unique_lock<std::mutex>& lock);

    NSmartPtr<AudioSystem> m_system;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    bool m_initialized = false;
    bool m_inputEnabled = false;
    bool m_outputEnabled = true;
    uint32_t m_device = 0;
    uint32_t m_maxFrames = 512;
    AudioStreamDescription m_format {};
    AudioRenderCallbackStruct m_callback {};
    bool m_running = false;
    bool m_virtualClock = false;
    uint64_t m_granted = 0;
    uint64_t m_slices = 0;
    std::thread m_thread;
    std::thread::id m_threadID;
    // The server's capture of a device of the person's sound server (null
    // while the server does not capture it).
    NSmartPtr<DesktopSoundCapture> m_capture;
    // Whether the device is one of the person's sound server; whether it
    // changed since the capture was opened; whether the capture's failure
    // has been rendered.
    bool m_desktop = false;
    bool m_reopen = false;
    bool m_failureRendered = false;
    // A capture that ended with no change told was opened again, and has
    // given no slice since.
    bool m_retriedFailure = false;
    double m_replacedDeviceWait = kReplacedDeviceWait;
};

} // namespace vmac
