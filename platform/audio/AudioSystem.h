#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"
#include "platform/media/FormatDescription.h"

class NString;

namespace vmac {

class AudioOutputUnit;
class DesktopSound;
class DesktopSoundCapture;

// Statuses of the sound system; the low 16 bits of each are not zero.
constexpr int32_t kAudioNoError = 0;
constexpr int32_t kAudioUnknownPropertyError = int32_t(FourCC("who?"));
constexpr int32_t kAudioBadPropertySizeError = int32_t(FourCC("!siz"));
constexpr int32_t kAudioIllegalOperationError = int32_t(FourCC("nope"));
constexpr int32_t kAudioBadObjectError = int32_t(FourCC("!obj"));
constexpr int32_t kAudioBadDeviceError = int32_t(FourCC("!dev"));
constexpr int32_t kAudioUnsupportedFormatError = int32_t(FourCC("!dat"));
constexpr int32_t kAudioListenerError = int32_t(FourCC("!lis"));

// The system object that holds the device list and the defaults.
constexpr uint32_t kAudioSystemObject = 1;

// Property scopes and selectors.
constexpr uint32_t kAudioScopeGlobal = FourCC("glob");
constexpr uint32_t kAudioScopeInput = FourCC("inpt");
constexpr uint32_t kAudioScopeOutput = FourCC("outp");
constexpr uint32_t kAudioPropertyDeviceUID = FourCC("uid ");
constexpr uint32_t kAudioPropertyName = FourCC("lnam");
constexpr uint32_t kAudioPropertyStreamConfiguration = FourCC("slay");
constexpr uint32_t kAudioPropertyStreams = FourCC("stm#");
constexpr uint32_t kAudioPropertyPhysicalFormats = FourCC("pfta");
constexpr uint32_t kAudioPropertyDevices = FourCC("dev#");
constexpr uint32_t kAudioPropertyDefaultInput = FourCC("dIn ");
constexpr uint32_t kAudioPropertyDefaultOutput = FourCC("dOut");
constexpr uint32_t kAudioPropertyNominalSampleRate = FourCC("nsrt");
constexpr uint32_t kAudioPropertyLatency = FourCC("ltnc");
constexpr uint32_t kAudioPropertySafetyOffset = FourCC("saft");
constexpr uint32_t kAudioPropertyBufferFrameSize = FourCC("fsiz");
constexpr uint32_t kAudioPropertyProcessorOverload = FourCC("over");

constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;

struct AudioPropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = kAudioScopeGlobal;
    uint32_t element = 0;
};

// A stream's physical format with the range of rates it runs at (56 bytes).
struct AudioStreamRangedDescription {
    AudioStreamDescription format;
    double minimumRate = 0;
    double maximumRate = 0;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

struct AudioBuffer {
    uint32_t channels = 0;
    uint32_t byteSize = 0;
    void* data = nullptr;
};
// A buffer count followed by that many buffers.
struct AudioBufferList {
    uint32_t bufferCount = 0;
    AudioBuffer buffers[1];
};

// A listener for a device's property: (device, channel, is input, selector,
// context); its answer is ignored.
using AudioDevicePropertyListener = int32_t (*)(uint32_t device, uint32_t channel, bool isInput, uint32_t selector,
    void* context);

// How a device takes a change of its nominal sample rate.
enum class AudioRateConfirmation : uint8_t {
    Immediate, // changed and announced at once
    Delayed,   // changed and announced after `confirmationDelay`
    Never,     // accepted but never changed
};

// One device as the scenario or a test describes it.
struct AudioDeviceDescription {
    uint32_t id = 0; // 0: the next free id
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    // Plays nothing but gives back at its input what reaches its output.
    bool loopback = false;
    double nominalRate = 48000;
    // The rates the device runs at; its input stream offers each as a 32-bit
    // float format. `inputFormats`, when not empty, replaces that list.
    std::vector<double> rates { 44100, 48000 };
    std::vector<AudioStreamRangedDescription> inputFormats;
    AudioRateConfirmation confirmation = AudioRateConfirmation::Immediate;
    double confirmationDelay = 0.05;
    uint32_t latency = 0;
    uint32_t safetyOffset = 0;
    uint32_t bufferFrameSize = 512;
    // A device of the person's sound server (DesktopSound), captured
    // through it; `capturedFrom` is what its capture records.
    bool desktop = false;
    std::string capturedFrom;
};

// What the machine plays to its default output.
struct AudioSourceDescription {
    enum class Kind : uint8_t { Silence, Sine, File };
    Kind kind = Kind::Silence;
    double frequency = 1000;
    double amplitude = 0.5;
    // File: raw signed 16-bit little-endian interleaved PCM, played in a loop.
    std::string path;
    uint32_t fileChannels = 2;
};

// The machine's sound system: its devices (id, UID, name, input and output
// streams, physical input formats, nominal rate, buffer size, latency and
// safety offset), the default input and output, property listeners called on
// one "HAL" notification thread, and the HAL output unit that captures from a
// device (AudioOutputUnit). A source (silence, a sine, a PCM file) plays to
// the default output; a loopback device gives back at its input what reaches
// its output, every other input gives silence.
//
// Section "audio": { "devices": [ { "id", "uid", "name", "inputChannels",
// "outputChannels", "loopback", "nominalRate", "rates": [..],
// "rateConfirmation": "immediate" | "delayed" | "never", "confirmationDelay",
// "latency", "safetyOffset" } ], "defaultInput": uid, "defaultOutput": uid,
// "source": { "kind": "silence" | "sine" | "file", "frequency", "amplitude",
// "path", "channels" }, "realTime": bool }. The default: a built-in
// microphone ("BuiltInMicrophoneDevice", the default input), the built-in
// speaker ("BuiltInSpeakerDevice", the default output) and a 2-channel
// loopback device ("BlackHole2ch_UID"), silence, units in real time.
//
// With the person's sound server installed (Machine::setDesktopSound) the
// devices, their rates and the defaults are the server's, read again when
// it reports a change, and their input is captured through it: the
// scenario's devices and source are left aside, and a server that cannot be
// reached gives no devices at all. A running unit whose device records
// something else now (the default output changed) or is back with a server
// that went away starts its capture again on its own (the server converts,
// so the format it delivers stays). The host does not change the
// person's default devices: setting one of the server's is refused.
//
// Fault points: "audio.devices", "audio.defaultDevice", "audio.setDefault",
// "audio.addListener", "audio.bufferSize", "audio.setRate",
// "audio.unitCreate", "audio.unitInitialize", "audio.unitProperty",
// "audio.unitStart", "audio.render".
class AudioSystem : public Service {
    N_CLASS_NAMED(AudioSystem, "vmac::AudioSystem", Service)
public:
    static constexpr char kSectionName[] = "audio";

    AudioSystem();
    ~AudioSystem() override;

    static void current(NSmartPtr<AudioSystem>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    void activated() override;
    void desktopChanged() override;

    // The person's sound server changed its devices.
    void desktopSoundChanged();
    // For the output unit: a capture of the input of `device` when it is a
    // device of the person's sound server (`out` null for the machine's own
    // devices); an error when the server does not capture it.
    int32_t openDesktopCapture(uint32_t device, const AudioStreamDescription& format, uint32_t frames,
        NSmartPtr<DesktopSoundCapture>& out);

    // Object properties. Strings ('uid ', 'lnam') come as a retained
    // NString* the caller releases. The size call answers the bytes the data
    // call needs; the data call fails with kAudioBadPropertySizeError when
    // `*size` is smaller, and sets `*size` to what it wrote.
    int32_t getPropertyDataSize(uint32_t object, const AudioPropertyAddress& address, uint32_t* size);
    int32_t getPropertyData(uint32_t object, const AudioPropertyAddress& address, uint32_t* size, void* data);
    int32_t setPropertyData(uint32_t object, const AudioPropertyAddress& address, uint32_t size, const void* data);

    // Device properties by channel and side: 'nsrt' (8 bytes), 'ltnc',
    // 'saft', 'fsiz' (4 bytes).
    int32_t deviceGetProperty(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, uint32_t* size,
        void* data);
    int32_t deviceSetProperty(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, uint32_t size,
        const void* data);
    int32_t deviceAddPropertyListener(uint32_t device, uint32_t channel, bool isInput, uint32_t selector,
        AudioDevicePropertyListener listener, void* context);
    // Removing waits for a call of the listener under way on the
    // notification thread (unless made on that thread): once it returns,
    // the listener is not running and will not run again.
    int32_t deviceRemovePropertyListener(uint32_t device, uint32_t channel, bool isInput, uint32_t selector,
        AudioDevicePropertyListener listener, void* context);

    // The HAL output unit of type 'auou', sub type 'ahal', maker 'appl' (0
    // matches any); kAudioBadObjectError when none matches.
    int32_t newOutputUnit(uint32_t type, uint32_t subType, uint32_t maker, NSmartPtr<AudioOutputUnit>& out);

    // For the output unit: fills `frames` frames of the device's input from
    // `sampleTime` on in the given format (16, 24 or 32-bit signed packed
    // integers or 32-bit floats). Allocates nothing.
    int32_t renderInput(uint32_t device, double sampleTime, uint32_t frames, const AudioStreamDescription& format,
        void* data);
    bool realTime();

    // For tests.
    uint32_t addDeviceForTesting(const AudioDeviceDescription& description);
    void removeDeviceForTesting(uint32_t device);
    uint32_t deviceWithUID(const std::string& uid);
    void setSourceForTesting(const AudioSourceDescription& source);
    // Units started from now on run on a virtual clock: each renders only the
    // slices a test grants with runSlices.
    void setVirtualClockForTesting(bool on);
    // Grants every running unit `slices` slices and waits until they ran
    // (false when they did not within two seconds).
    bool runSlicesForTesting(uint32_t slices);
    // Announces a processor overload of the device to its listeners.
    void postProcessorOverload(uint32_t device);
    // Announces a property change (as when a person changes the rate in a
    // settings panel: the rate itself changes with setNominalRateForTesting).
    void postPropertyChange(uint32_t device, uint32_t selector);
    void setNominalRateForTesting(uint32_t device, double rate);
    // Waits until every notification due now has been delivered.
    void flushNotificationsForTesting();
    // The default outputs in the order they were set.
    std::vector<uint32_t> defaultOutputHistory();
    uint32_t listenerCount(uint32_t device, uint32_t selector);
    uint32_t addListenerCallCount();
    uint32_t removeListenerCallCount();

    // The output unit registers while it runs on the virtual clock.
    void attachUnit(AudioOutputUnit* unit);
    void detachUnit(AudioOutputUnit* unit);
    // The output unit registers while it runs, to hear of its device
    // recording something else or coming back with the person's sound
    // server (AudioOutputUnit::desktopDeviceChanged). Once unwatching
    // returns, the unit is not called any more.
    void watchDesktopDevices(AudioOutputUnit* unit, bool watching);

private:
    struct Device {
        AudioDeviceDescription description;
        uint32_t streamID = 0;
    };
    struct Listener {
        uint32_t device;
        uint32_t selector;
        AudioDevicePropertyListener listener;
        void* context;
        bool operator==(const Listener& other) const
        {
            return device == other.device && selector == other.selector && listener == other.listener
                && context == other.context;
        }
    };
    struct Pending {
        uint32_t device;
        uint32_t selector;
        double due;
        double rate; // a confirmed rate change: the new rate, else 0
    };

    Device* findDevice(uint32_t id);
    Device* findDeviceByStream(uint32_t stream);
    void installDefaults();
    NResult readDevice(ScenarioSection& section);
    void post(uint32_t device, uint32_t selector, double delay, double rate);
    void runNotifications();
    double sourceValue(double frame, uint32_t channel);
    void stopNotificationThread();
    // Takes the installed sound server's devices in place of the machine's,
    // or the machine's back.
    void followDesktopSound();
    // Reads the server's devices into m_devices; `restarted` gets the
    // devices whose capture records something else now or that are back
    // (`back`: which of them came back with the server).
    void readDesktopDevicesLocked(std::vector<uint32_t>& restarted, std::vector<bool>* back = nullptr);

    // Guards the devices, the defaults, the source and the listener list.
    NMutexInlineRec m_mutex;
    std::vector<Device> m_devices;
    uint32_t m_nextID = 40;
    uint32_t m_defaultInput = 0;
    uint32_t m_defaultOutput = 0;
    std::vector<uint32_t> m_outputHistory;
    AudioSourceDescription m_source;
    std::vector<int16_t> m_fileSamples;
    bool m_realTime = true;
    std::vector<Listener> m_listeners;
    // The listener the notification thread is calling, and that thread;
    // m_deliveryEnded is signalled (with m_mutex) when the call returns.
    bool m_inDelivery = false;
    Listener m_delivered {};
    std::thread::id m_deliveryThread;
    pthread_cond_t m_deliveryEnded;
    uint32_t m_addCalls = 0;
    uint32_t m_removeCalls = 0;
    std::vector<AudioOutputUnit*> m_units;

    // The person's sound server, when one is followed; the machine's own
    // devices wait aside meanwhile. Server devices keep their id by UID.
    NSmartPtr<DesktopSound> m_desktopSound;
    std::vector<Device> m_machineDevices;
    uint32_t m_machineDefaultInput = 0;
    uint32_t m_machineDefaultOutput = 0;
    std::map<std::string, uint32_t> m_desktopIDs;
    uint32_t m_nextDesktopID = 0x100;
    std::map<uint32_t, double> m_desktopRates; // rates captures asked for
    // What each server device (by UID) recorded when last listed: a device
    // back with the server records the same, or something else.
    std::map<std::string, std::string> m_desktopSources;
    // The running units told of their devices' changes; held while they
    // are told, so that a unit that stops waits for a call under way.
    std::mutex m_watchersMutex;
    std::vector<AudioOutputUnit*> m_watchers;

    // The notification thread and its queue.
    std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::condition_variable m_queueIdle;
    std::vector<Pending> m_queue;
    bool m_delivering = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace vmac
