#include "platform/audio/AudioSystem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/machine/DesktopSound.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"
#include "platform/machine/Threads.h"

#define kModule "vmac.Audio"

namespace vmac {

N_REGISTER_CLASS(AudioSystem, Service, 1);

namespace {

double audioClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AudioStreamRangedDescription floatFormat(double rate, uint32_t channels)
{
    AudioStreamRangedDescription ranged;
    ranged.format.sampleRate = rate;
    ranged.format.formatID = kAudioFormatLinearPCM;
    ranged.format.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    ranged.format.bytesPerPacket = 4 * channels;
    ranged.format.framesPerPacket = 1;
    ranged.format.bytesPerFrame = 4 * channels;
    ranged.format.channelsPerFrame = channels;
    ranged.format.bitsPerChannel = 32;
    ranged.minimumRate = rate;
    ranged.maximumRate = rate;
    return ranged;
}

// A format a sound server's device is captured in: signed integers of its
// own depth at one of the rates the server converts to.
AudioStreamRangedDescription integerFormat(double rate, uint32_t channels, uint32_t bits)
{
    AudioStreamRangedDescription ranged = floatFormat(rate, channels);
    ranged.format.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    ranged.format.bytesPerPacket = bits / 8 * channels;
    ranged.format.bytesPerFrame = bits / 8 * channels;
    ranged.format.bitsPerChannel = bits;
    return ranged;
}

int32_t copyOut(const void* value, uint32_t needed, uint32_t* size, void* data)
{
    if (!size || !data)
        return kAudioIllegalOperationError;
    if (*size < needed)
        return kAudioBadPropertySizeError;
    memcpy(data, value, needed);
    *size = needed;
    return kAudioNoError;
}

} // namespace

AudioSystem::AudioSystem()
{
    NConditionInitMonotonic(&m_deliveryEnded);
    installDefaults();
}

AudioSystem::~AudioSystem()
{
    stopNotificationThread();
    pthread_cond_destroy(&m_deliveryEnded);
}

void AudioSystem::current(NSmartPtr<AudioSystem>& out)
{
    Machine::service(out);
}

void AudioSystem::installDefaults()
{
    m_devices.clear();
    m_nextID = 40;
    AudioDeviceDescription microphone;
    microphone.uid = "BuiltInMicrophoneDevice";
    microphone.name = "MacBook Pro Microphone";
    microphone.inputChannels = 1;
    AudioDeviceDescription speaker;
    speaker.uid = "BuiltInSpeakerDevice";
    speaker.name = "MacBook Pro Speakers";
    speaker.outputChannels = 2;
    AudioDeviceDescription loopback;
    loopback.uid = "BlackHole2ch_UID";
    loopback.name = "BlackHole 2ch";
    loopback.inputChannels = 2;
    loopback.outputChannels = 2;
    loopback.loopback = true;
    loopback.rates = { 44100, 48000, 96000 };
    m_defaultInput = addDeviceForTesting(microphone);
    m_defaultOutput = addDeviceForTesting(speaker);
    addDeviceForTesting(loopback);
}

NResult AudioSystem::readDevice(ScenarioSection& section)
{
    AudioDeviceDescription device;
    Fact<int64_t> integer;
    Fact<double> number;
    Fact<bool> flag;
    Fact<NSmartPtr<NString>> text;
    NResult result = section.readInteger("id", 2, 0xFFFF, integer);
    if (result.failed())
        return result;
    if (integer.source == FactSource::Given)
        device.id = uint32_t(integer.value);
    if ((result = section.readString("uid", text)).failed())
        return result;
    if (text.value)
        device.uid = text.value->utf8String();
    text.value = nullptr;
    if ((result = section.readString("name", text)).failed())
        return result;
    if (text.value)
        device.name = text.value->utf8String();
    for (auto [key, field] : { std::pair { "inputChannels", &device.inputChannels },
             std::pair { "outputChannels", &device.outputChannels }, std::pair { "latency", &device.latency },
             std::pair { "safetyOffset", &device.safetyOffset } }) {
        integer = {};
        if ((result = section.readInteger(key, 0, 64 * 1024, integer)).failed())
            return result;
        if (integer.source == FactSource::Given)
            *field = uint32_t(integer.value);
    }
    if ((result = section.readBool("loopback", flag)).failed())
        return result;
    if (flag.source == FactSource::Given)
        device.loopback = flag.value;
    if ((result = section.readNumber("nominalRate", 1000, 768000, number)).failed())
        return result;
    if (number.source == FactSource::Given)
        device.nominalRate = number.value;
    number = {};
    if ((result = section.readNumber("confirmationDelay", 0, 10, number)).failed())
        return result;
    if (number.source == FactSource::Given)
        device.confirmationDelay = number.value;
    NSmartPtr<NArray> rates;
    if ((result = section.readArray("rates", rates)).failed())
        return result;
    if (rates) {
        device.rates.clear();
        for (uint64_t i = 0; i < rates->count(); ++i) {
            NNumber* rate = NCast<NNumber>(rates->objectAtIndexNoRetain(i));
            if (!rate || !(rate->doubleValue() >= 1000 && rate->doubleValue() <= 768000))
                return ScenarioSection::refuse(section.name() + ".rates", "each rate is a number of 1000 to 768000");
            device.rates.push_back(rate->doubleValue());
        }
    }
    text.value = nullptr;
    if ((result = section.readString("rateConfirmation", text)).failed())
        return result;
    if (text.value) {
        std::string confirmation = text.value->utf8String();
        if (confirmation == "immediate")
            device.confirmation = AudioRateConfirmation::Immediate;
        else if (confirmation == "delayed")
            device.confirmation = AudioRateConfirmation::Delayed;
        else if (confirmation == "never")
            device.confirmation = AudioRateConfirmation::Never;
        else
            return ScenarioSection::refuse(section.name() + ".rateConfirmation", "immediate, delayed or never");
    }
    if (device.id && findDevice(device.id))
        return ScenarioSection::refuse(section.name() + ".id", "ids are unique");
    addDeviceForTesting(device);
    return NResult {};
}

NResult AudioSystem::configure(ScenarioSection& section)
{
    if (!section.values())
        return NResult {};
    NSmartPtr<NArray> listed;
    NResult readList = section.readArray("devices", listed);
    if (readList.failed())
        return readList;
    if (listed) {
        m_devices.clear();
        m_defaultInput = m_defaultOutput = 0;
        NResult result = section.readObjectList("devices", [this](ScenarioSection& device) {
            return readDevice(device);
        });
        if (result.failed())
            return result;
        for (const Device& device : m_devices) {
            if (!m_defaultInput && device.description.inputChannels)
                m_defaultInput = device.description.id;
            if (!m_defaultOutput && device.description.outputChannels)
                m_defaultOutput = device.description.id;
        }
    }
    for (auto [key, target] : { std::pair { "defaultInput", &m_defaultInput },
             std::pair { "defaultOutput", &m_defaultOutput } }) {
        Fact<NSmartPtr<NString>> uid;
        NResult result = section.readString(key, uid);
        if (result.failed())
            return result;
        if (!uid.value)
            continue;
        uint32_t id = deviceWithUID(uid.value->utf8String());
        if (!id)
            return ScenarioSection::refuse(section.name() + "." + key, "no device has this UID");
        *target = id;
    }
    NResult result = section.readSection("source", [this](ScenarioSection& source) {
        AudioSourceDescription description;
        Fact<NSmartPtr<NString>> text;
        NResult read = source.readString("kind", text);
        if (read.failed())
            return read;
        std::string kind = text.value ? text.value->utf8String() : "silence";
        if (kind == "sine")
            description.kind = AudioSourceDescription::Kind::Sine;
        else if (kind == "file")
            description.kind = AudioSourceDescription::Kind::File;
        else if (kind != "silence")
            return ScenarioSection::refuse(source.name() + ".kind", "silence, sine or file");
        Fact<double> number;
        if ((read = source.readNumber("frequency", 1, 100000, number)).failed())
            return read;
        if (number.source == FactSource::Given)
            description.frequency = number.value;
        number = {};
        if ((read = source.readNumber("amplitude", 0, 1, number)).failed())
            return read;
        if (number.source == FactSource::Given)
            description.amplitude = number.value;
        Fact<int64_t> channels;
        if ((read = source.readInteger("channels", 1, 8, channels)).failed())
            return read;
        if (channels.source == FactSource::Given)
            description.fileChannels = uint32_t(channels.value);
        text.value = nullptr;
        if ((read = source.readString("path", text)).failed())
            return read;
        if (text.value)
            description.path = text.value->utf8String();
        setSourceForTesting(description);
        return NResult {};
    });
    if (result.failed())
        return result;
    Fact<bool> realTime;
    if ((result = section.readBool("realTime", realTime)).failed())
        return result;
    if (realTime.source == FactSource::Given)
        m_realTime = realTime.value;
    return section.finish();
}

void AudioSystem::activated()
{
    followDesktopSound();
}

void AudioSystem::desktopChanged()
{
    followDesktopSound();
}

void AudioSystem::followDesktopSound()
{
    NSmartPtr<DesktopSound> sound;
    Machine::desktopSound(sound);
    NMutexLocker locker(m_mutex);
    if (sound == m_desktopSound)
        return;
    if (!m_desktopSound) {
        m_machineDevices = m_devices;
        m_machineDefaultInput = m_defaultInput;
        m_machineDefaultOutput = m_defaultOutput;
    }
    m_desktopSound = sound;
    m_desktopRates.clear();
    if (!sound) {
        m_devices = m_machineDevices;
        m_defaultInput = m_machineDefaultInput;
        m_defaultOutput = m_machineDefaultOutput;
        return;
    }
    m_devices.clear();
    std::vector<uint32_t> restarted;
    readDesktopDevicesLocked(restarted);
}

void AudioSystem::readDesktopDevicesLocked(std::vector<uint32_t>& restarted, std::vector<bool>* back)
{
    DesktopAudioDevices listed;
    m_desktopSound->copyDevices(listed);
    // Devices listed before (by UID) that had gone: a server that went
    // away and came back has a capture that ended with it to start again.
    auto knownBefore = [this](const std::string& uid) { return m_desktopIDs.count(uid) != 0; };
    auto idOf = [this](const std::string& uid) -> uint32_t {
        if (uid.empty())
            return 0;
        auto [found, added] = m_desktopIDs.try_emplace(uid, m_nextDesktopID);
        if (added)
            ++m_nextDesktopID;
        return found->second;
    };
    std::vector<Device> devices;
    for (const DesktopAudioDevice& listedDevice : listed.devices) {
        Device device;
        AudioDeviceDescription& description = device.description;
        bool known = knownBefore(listedDevice.uid);
        description.id = idOf(listedDevice.uid);
        description.uid = listedDevice.uid;
        description.name = listedDevice.name;
        description.inputChannels = listedDevice.inputChannels;
        description.outputChannels = listedDevice.outputChannels;
        description.desktop = true;
        description.capturedFrom = listedDevice.capturedFrom;
        description.rates = listedDevice.rates;
        auto asked = m_desktopRates.find(description.id);
        description.nominalRate = asked != m_desktopRates.end() ? asked->second : listedDevice.nominalRate;
        for (double rate : listedDevice.rates)
            description.inputFormats.push_back(integerFormat(rate, description.inputChannels,
                listedDevice.bitsPerChannel));
        if (description.inputChannels)
            device.streamID = 0x10000 + description.id;
        Device* before = findDevice(description.id);
        if (before ? before->description.capturedFrom != description.capturedFrom
                   : known && description.inputChannels) {
            restarted.push_back(description.id);
            if (back)
                back->push_back(!before && m_desktopSources[description.uid] == description.capturedFrom);
        }
        if (description.inputChannels)
            m_desktopSources[description.uid] = description.capturedFrom;
        devices.push_back(std::move(device));
    }
    m_devices = std::move(devices);
    m_defaultInput = idOf(listed.defaultInput);
    m_defaultOutput = idOf(listed.defaultOutput);
}

void AudioSystem::desktopSoundChanged()
{
    std::vector<uint32_t> restarted;
    std::vector<bool> back;
    {
        NMutexLocker locker(m_mutex);
        if (!m_desktopSound)
            return;
        readDesktopDevicesLocked(restarted, &back);
    }
    // The units capturing them start their captures again themselves: the
    // capture's format stays (the server converts), so nothing above the
    // unit has to start over.
    for (size_t i = 0; i < restarted.size(); ++i) {
        if (back[i])
            NLog(kModule, this, kNLogLevelInfo, "device %u is back", restarted[i]);
        else
            NLog(kModule, this, kNLogLevelInfo, "device %u records something else now", restarted[i]);
    }
    if (restarted.empty())
        return;
    std::lock_guard<std::mutex> watchers(m_watchersMutex);
    for (AudioOutputUnit* unit : m_watchers) {
        for (uint32_t device : restarted)
            unit->desktopDeviceChanged(device);
    }
}

void AudioSystem::watchDesktopDevices(AudioOutputUnit* unit, bool watching)
{
    std::lock_guard<std::mutex> watchers(m_watchersMutex);
    m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), unit), m_watchers.end());
    if (watching)
        m_watchers.push_back(unit);
}

int32_t AudioSystem::openDesktopCapture(uint32_t device, const AudioStreamDescription& format, uint32_t frames,
    NSmartPtr<DesktopSoundCapture>& out)
{
    out = nullptr;
    NSmartPtr<DesktopSound> sound;
    std::string uid;
    {
        NMutexLocker locker(m_mutex);
        Device* found = findDevice(device);
        if (!found || !found->description.desktop)
            return kAudioNoError;
        sound = m_desktopSound;
        uid = found->description.uid;
    }
    // The server is asked without the lock: it tells of changes under its
    // own.
    NResult opened = sound ? sound->openCapture(uid, format, frames, out) : NResult { kNResultFail };
    if (opened.failed() || !out) {
        NLog(kModule, this, kNLogLevelWarn, "the sound server does not capture %s (%d)", uid.c_str(), opened.m_code);
        out = nullptr;
        return kAudioBadDeviceError;
    }
    return kAudioNoError;
}

AudioSystem::Device* AudioSystem::findDevice(uint32_t id)
{
    for (Device& device : m_devices) {
        if (device.description.id == id)
            return &device;
    }
    return nullptr;
}

AudioSystem::Device* AudioSystem::findDeviceByStream(uint32_t stream)
{
    for (Device& device : m_devices) {
        if (device.streamID && device.streamID == stream)
            return &device;
    }
    return nullptr;
}

uint32_t AudioSystem::addDeviceForTesting(const AudioDeviceDescription& description)
{
    NMutexLocker locker(m_mutex);
    Device device;
    device.description = description;
    if (!device.description.id || findDevice(device.description.id)) {
        while (findDevice(m_nextID))
            ++m_nextID;
        device.description.id = m_nextID++;
    }
    if (device.description.inputChannels)
        device.streamID = 0x10000 + device.description.id;
    m_devices.push_back(device);
    return device.description.id;
}

void AudioSystem::removeDeviceForTesting(uint32_t id)
{
    NMutexLocker locker(m_mutex);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                        [id](const Device& device) { return device.description.id == id; }),
        m_devices.end());
}

uint32_t AudioSystem::deviceWithUID(const std::string& uid)
{
    NMutexLocker locker(m_mutex);
    for (const Device& device : m_devices) {
        if (device.description.uid == uid)
            return device.description.id;
    }
    return 0;
}

void AudioSystem::setSourceForTesting(const AudioSourceDescription& source)
{
    std::vector<int16_t> samples;
    if (source.kind == AudioSourceDescription::Kind::File) {
        std::ifstream file(source.path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof())
            NLog(kModule, this, 1, "cannot read the sound file %s", source.path.c_str());
        samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    }
    NMutexLocker locker(m_mutex);
    m_source = source;
    m_fileSamples.swap(samples);
}

void AudioSystem::setVirtualClockForTesting(bool on)
{
    NMutexLocker locker(m_mutex);
    m_realTime = !on;
}

bool AudioSystem::realTime()
{
    NMutexLocker locker(m_mutex);
    return m_realTime;
}

void AudioSystem::attachUnit(AudioOutputUnit* unit)
{
    NMutexLocker locker(m_mutex);
    m_units.push_back(unit);
}

void AudioSystem::detachUnit(AudioOutputUnit* unit)
{
    NMutexLocker locker(m_mutex);
    m_units.erase(std::remove(m_units.begin(), m_units.end(), unit), m_units.end());
}

bool AudioSystem::runSlicesForTesting(uint32_t slices)
{
    std::vector<NSmartPtr<AudioOutputUnit>> units;
    {
        NMutexLocker locker(m_mutex);
        for (AudioOutputUnit* unit : m_units)
            units.emplace_back(unit);
    }
    for (auto& unit : units)
        unit->grantSlices(slices);
    bool done = true;
    for (auto& unit : units)
        done = unit->waitForGranted(2.0) && done;
    return done;
}

int32_t AudioSystem::getPropertyDataSize(uint32_t object, const AudioPropertyAddress& address, uint32_t* size)
{
    if (!size)
        return kAudioIllegalOperationError;
    NMutexLocker locker(m_mutex);
    if (object == kAudioSystemObject) {
        switch (address.selector) {
        case kAudioPropertyDevices: {
            NResult fault = Faults::check("audio.devices");
            if (fault.failed())
                return fault.m_code;
            *size = uint32_t(m_devices.size() * sizeof(uint32_t));
            return kAudioNoError;
        }
        case kAudioPropertyDefaultInput:
        case kAudioPropertyDefaultOutput:
            *size = sizeof(uint32_t);
            return kAudioNoError;
        default:
            return kAudioUnknownPropertyError;
        }
    }
    if (Device* stream = findDeviceByStream(object)) {
        if (address.selector != kAudioPropertyPhysicalFormats)
            return kAudioUnknownPropertyError;
        size_t count = stream->description.inputFormats.empty() ? stream->description.rates.size()
                                                                : stream->description.inputFormats.size();
        *size = uint32_t(count * sizeof(AudioStreamRangedDescription));
        return kAudioNoError;
    }
    Device* device = findDevice(object);
    if (!device)
        return kAudioBadObjectError;
    switch (address.selector) {
    case kAudioPropertyDeviceUID:
    case kAudioPropertyName:
        *size = sizeof(NString*);
        return kAudioNoError;
    case kAudioPropertyStreamConfiguration: {
        uint32_t channels = address.scope == kAudioScopeInput ? device->description.inputChannels
            : address.scope == kAudioScopeOutput              ? device->description.outputChannels
                                                              : 0;
        *size = uint32_t(offsetof(AudioBufferList, buffers) + (channels ? sizeof(AudioBuffer) : 0));
        return kAudioNoError;
    }
    case kAudioPropertyStreams:
        if (address.scope == kAudioScopeInput)
            *size = device->streamID ? sizeof(uint32_t) : 0;
        else if (address.scope == kAudioScopeOutput)
            *size = 0;
        else
            return kAudioUnknownPropertyError;
        return kAudioNoError;
    default:
        return kAudioUnknownPropertyError;
    }
}

int32_t AudioSystem::getPropertyData(uint32_t object, const AudioPropertyAddress& address, uint32_t* size, void* data)
{
    uint32_t needed = 0;
    int32_t status = getPropertyDataSize(object, address, &needed);
    if (status != kAudioNoError)
        return status;
    if (!size || (!data && needed))
        return kAudioIllegalOperationError;
    if (*size < needed)
        return kAudioBadPropertySizeError;
    NMutexLocker locker(m_mutex);
    if (object == kAudioSystemObject) {
        if (address.selector == kAudioPropertyDevices) {
            uint32_t* ids = static_cast<uint32_t*>(data);
            uint32_t count = std::min<uint32_t>(needed / 4, uint32_t(m_devices.size()));
            for (uint32_t i = 0; i < count; ++i)
                ids[i] = m_devices[i].description.id;
            *size = count * 4;
            return kAudioNoError;
        }
        NResult fault = Faults::check("audio.defaultDevice");
        if (fault.failed())
            return fault.m_code;
        uint32_t id = address.selector == kAudioPropertyDefaultInput ? m_defaultInput : m_defaultOutput;
        if (!id)
            return kAudioBadDeviceError;
        return copyOut(&id, 4, size, data);
    }
    if (Device* stream = findDeviceByStream(object)) {
        auto* out = static_cast<AudioStreamRangedDescription*>(data);
        const AudioDeviceDescription& description = stream->description;
        size_t count = needed / sizeof(AudioStreamRangedDescription);
        for (size_t i = 0; i < count; ++i)
            out[i] = description.inputFormats.empty() ? floatFormat(description.rates[i], description.inputChannels)
                                                      : description.inputFormats[i];
        *size = needed;
        return kAudioNoError;
    }
    Device* device = findDevice(object);
    if (!device)
        return kAudioBadObjectError;
    switch (address.selector) {
    case kAudioPropertyDeviceUID:
    case kAudioPropertyName: {
        NSmartPtr<NString> text;
        NString::withUTF8String(
            (address.selector == kAudioPropertyDeviceUID ? device->description.uid : device->description.name).c_str(),
            text);
        NString* raw = text.leak();
        return copyOut(&raw, sizeof(raw), size, data);
    }
    case kAudioPropertyStreamConfiguration: {
        auto* list = static_cast<AudioBufferList*>(data);
        uint32_t channels = address.scope == kAudioScopeInput ? device->description.inputChannels
                                                              : device->description.outputChannels;
        list->bufferCount = channels ? 1 : 0;
        if (channels)
            list->buffers[0] = AudioBuffer { channels, 0, nullptr };
        *size = needed;
        return kAudioNoError;
    }
    case kAudioPropertyStreams:
        if (needed)
            memcpy(data, &device->streamID, 4);
        *size = needed;
        return kAudioNoError;
    default:
        return kAudioUnknownPropertyError;
    }
}

int32_t AudioSystem::setPropertyData(uint32_t object, const AudioPropertyAddress& address, uint32_t size,
    const void* data)
{
    if (object != kAudioSystemObject)
        return findDevice(object) ? kAudioUnknownPropertyError : kAudioBadObjectError;
    if (address.selector != kAudioPropertyDefaultInput && address.selector != kAudioPropertyDefaultOutput)
        return kAudioUnknownPropertyError;
    if (size != 4 || !data)
        return kAudioBadPropertySizeError;
    NResult fault = Faults::check("audio.setDefault");
    if (fault.failed())
        return fault.m_code;
    uint32_t id;
    memcpy(&id, data, 4);
    NMutexLocker locker(m_mutex);
    Device* device = findDevice(id);
    if (!device)
        return kAudioBadDeviceError;
    if (device->description.desktop) {
        NLog(kModule, this, kNLogLevelInfo, "the person's default devices are theirs to choose: %s stays as it is",
            device->description.uid.c_str());
        return kAudioIllegalOperationError;
    }
    bool input = address.selector == kAudioPropertyDefaultInput;
    if (!(input ? device->description.inputChannels : device->description.outputChannels))
        return kAudioIllegalOperationError;
    if (input) {
        m_defaultInput = id;
        return kAudioNoError;
    }
    m_defaultOutput = id;
    m_outputHistory.push_back(id);
    NLog(kModule, this, kNLogLevelDebug, "default output: %s", device->description.uid.c_str());
    return kAudioNoError;
}

int32_t AudioSystem::deviceGetProperty(uint32_t id, uint32_t, bool, uint32_t selector, uint32_t* size, void* data)
{
    NMutexLocker locker(m_mutex);
    Device* device = findDevice(id);
    if (!device)
        return kAudioBadDeviceError;
    switch (selector) {
    case kAudioPropertyNominalSampleRate:
        return copyOut(&device->description.nominalRate, 8, size, data);
    case kAudioPropertyLatency:
        return copyOut(&device->description.latency, 4, size, data);
    case kAudioPropertySafetyOffset:
        return copyOut(&device->description.safetyOffset, 4, size, data);
    case kAudioPropertyBufferFrameSize:
        return copyOut(&device->description.bufferFrameSize, 4, size, data);
    default:
        return kAudioUnknownPropertyError;
    }
}

int32_t AudioSystem::deviceSetProperty(uint32_t id, uint32_t, bool, uint32_t selector, uint32_t size,
    const void* data)
{
    NMutexLocker locker(m_mutex);
    Device* device = findDevice(id);
    if (!device)
        return kAudioBadDeviceError;
    if (!data)
        return kAudioIllegalOperationError;
    if (selector == kAudioPropertyBufferFrameSize) {
        if (size != 4)
            return kAudioBadPropertySizeError;
        NResult fault = Faults::check("audio.bufferSize");
        if (fault.failed())
            return fault.m_code;
        uint32_t frames;
        memcpy(&frames, data, 4);
        if (frames < 14 || frames > 4096)
            return kAudioUnsupportedFormatError;
        device->description.bufferFrameSize = frames;
        return kAudioNoError;
    }
    if (selector != kAudioPropertyNominalSampleRate)
        return kAudioUnknownPropertyError;
    if (size != 8)
        return kAudioBadPropertySizeError;
    NResult fault = Faults::check("audio.setRate");
    if (fault.failed())
        return fault.m_code;
    double rate;
    memcpy(&rate, data, 8);
    const std::vector<double>& rates = device->description.rates;
    bool offered = std::find(rates.begin(), rates.end(), rate) != rates.end();
    for (const AudioStreamRangedDescription& format : device->description.inputFormats)
        offered = offered || (rate >= format.minimumRate && rate <= format.maximumRate);
    if (!offered)
        return kAudioUnsupportedFormatError;
    if (rate == device->description.nominalRate)
        return kAudioNoError;
    switch (device->description.confirmation) {
    case AudioRateConfirmation::Immediate:
        device->description.nominalRate = rate;
        // The server converts: its device is captured at the rate asked.
        if (device->description.desktop)
            m_desktopRates[id] = rate;
        post(id, kAudioPropertyNominalSampleRate, 0, 0);
        break;
    case AudioRateConfirmation::Delayed:
        post(id, kAudioPropertyNominalSampleRate, device->description.confirmationDelay, rate);
        break;
    case AudioRateConfirmation::Never:
        break;
    }
    return kAudioNoError;
}

int32_t AudioSystem::deviceAddPropertyListener(uint32_t device, uint32_t, bool, uint32_t selector,
    AudioDevicePropertyListener listener, void* context)
{
    NMutexLocker locker(m_mutex);
    ++m_addCalls;
    if (!findDevice(device))
        return kAudioBadDeviceError;
    if (!listener)
        return kAudioIllegalOperationError;
    NResult fault = Faults::check("audio.addListener");
    if (fault.failed())
        return fault.m_code;
    m_listeners.push_back({ device, selector, listener, context });
    return kAudioNoError;
}

int32_t AudioSystem::deviceRemovePropertyListener(uint32_t device, uint32_t, bool, uint32_t selector,
    AudioDevicePropertyListener listener, void* context)
{
    NMutexLocker locker(m_mutex);
    ++m_removeCalls;
    Listener removed { device, selector, listener, context };
    auto found = std::find(m_listeners.begin(), m_listeners.end(), removed);
    if (found == m_listeners.end())
        return kAudioListenerError;
    m_listeners.erase(found);
    // The listener's owner may go as soon as this returns: a call of it
    // under way ends first. A listener that removes itself from inside its
    // call has nothing to wait for.
    while (m_inDelivery && m_delivered == removed && m_deliveryThread != std::this_thread::get_id())
        NConditionWaitSeconds(&m_deliveryEnded, &m_mutex.m_mutex, -1);
    return kAudioNoError;
}

uint32_t AudioSystem::listenerCount(uint32_t device, uint32_t selector)
{
    NMutexLocker locker(m_mutex);
    return uint32_t(std::count_if(m_listeners.begin(), m_listeners.end(),
        [&](const Listener& listener) { return listener.device == device && listener.selector == selector; }));
}

uint32_t AudioSystem::addListenerCallCount()
{
    NMutexLocker locker(m_mutex);
    return m_addCalls;
}

uint32_t AudioSystem::removeListenerCallCount()
{
    NMutexLocker locker(m_mutex);
    return m_removeCalls;
}

std::vector<uint32_t> AudioSystem::defaultOutputHistory()
{
    NMutexLocker locker(m_mutex);
    return m_outputHistory;
}

void AudioSystem::postProcessorOverload(uint32_t device)
{
    post(device, kAudioPropertyProcessorOverload, 0, 0);
}

void AudioSystem::postPropertyChange(uint32_t device, uint32_t selector)
{
    post(device, selector, 0, 0);
}

void AudioSystem::setNominalRateForTesting(uint32_t id, double rate)
{
    NMutexLocker locker(m_mutex);
    if (Device* device = findDevice(id))
        device->description.nominalRate = rate;
}

void AudioSystem::post(uint32_t device, uint32_t selector, double delay, double rate)
{
    std::lock_guard<std::mutex> locker(m_queueMutex);
    if (m_stopping)
        return;
    m_queue.push_back({ device, selector, audioClockSeconds() + delay, rate });
    // Without the thread the change waits in the queue: the next one tries
    // again to make it.
    if (!m_thread.joinable())
        (void)startThread("audio.notifyThread", "the audio notifications", [this] { runNotifications(); }, m_thread);
    m_queueWake.notify_all();
}

void AudioSystem::runNotifications()
{
    pthread_setname_np(pthread_self(), "HAL");
    std::unique_lock<std::mutex> lock(m_queueMutex);
    while (!m_stopping) {
        auto due = std::min_element(m_queue.begin(), m_queue.end(),
            [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (due == m_queue.end()) {
            m_queueIdle.notify_all();
            m_queueWake.wait(lock);
            continue;
        }
        double now = audioClockSeconds();
        if (due->due > now) {
            m_queueIdle.notify_all();
            m_queueWake.wait_for(lock, std::chrono::duration<double>(due->due - now));
            continue;
        }
        Pending pending = *due;
        m_queue.erase(due);
        m_delivering = true;
        lock.unlock();
        std::vector<Listener> listeners;
        {
            NMutexLocker locker(m_mutex);
            if (pending.rate > 0) {
                if (Device* device = findDevice(pending.device))
                    device->description.nominalRate = pending.rate;
            }
            listeners = m_listeners;
        }
        for (const Listener& listener : listeners) {
            if (listener.device != pending.device || listener.selector != pending.selector)
                continue;
            {
                // Checked and marked in one step: a removal from now on
                // waits for this call.
                NMutexLocker locker(m_mutex);
                if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
                    continue;
                m_inDelivery = true;
                m_delivered = listener;
                m_deliveryThread = std::this_thread::get_id();
            }
            listener.listener(pending.device, 0, true, pending.selector, listener.context);
            NMutexLocker locker(m_mutex);
            m_inDelivery = false;
            pthread_cond_broadcast(&m_deliveryEnded);
        }
        lock.lock();
        m_delivering = false;
    }
    m_queueIdle.notify_all();
}

void AudioSystem::flushNotificationsForTesting()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_queueIdle.wait_for(lock, std::chrono::seconds(2), [this] {
        if (m_delivering || !m_thread.joinable())
            return !m_delivering;
        double now = audioClockSeconds();
        return std::none_of(m_queue.begin(), m_queue.end(), [now](const Pending& p) { return p.due <= now; });
    });
}

void AudioSystem::stopNotificationThread()
{
    {
        std::lock_guard<std::mutex> locker(m_queueMutex);
        m_stopping = true;
        m_queueWake.notify_all();
    }
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

int32_t AudioSystem::newOutputUnit(uint32_t type, uint32_t subType, uint32_t maker, NSmartPtr<AudioOutputUnit>& out)
{
    out = nullptr;
    if ((type && type != kAudioUnitTypeOutput) || (subType && subType != kAudioUnitSubTypeHALOutput)
        || (maker && maker != kAudioUnitManufacturerApple))
        return kAudioBadObjectError;
    NResult fault = Faults::check("audio.unitCreate");
    if (fault.failed())
        return fault.m_code;
    out = new AudioOutputUnit(this);
    return kAudioNoError;
}

double AudioSystem::sourceValue(double frame, uint32_t channel)
{
    switch (m_source.kind) {
    case AudioSourceDescription::Kind::Silence:
        return 0;
    case AudioSourceDescription::Kind::Sine: {
        Device* output = findDevice(m_defaultOutput);
        double rate = output ? output->description.nominalRate : 48000;
        return m_source.amplitude * std::sin(2 * M_PI * m_source.frequency * frame / rate);
    }
    case AudioSourceDescription::Kind::File: {
        uint32_t channels = std::max<uint32_t>(1, m_source.fileChannels);
        size_t frames = m_fileSamples.size() / channels;
        if (!frames)
            return 0;
        size_t index = size_t(uint64_t(frame) % frames) * channels + std::min(channel, channels - 1);
        return m_fileSamples[index] / 32768.0;
    }
    }
    return 0;
}

int32_t AudioSystem::renderInput(uint32_t id, double sampleTime, uint32_t frames, const AudioStreamDescription& format,
    void* data)
{
    NResult fault = Faults::check("audio.render");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    Device* device = findDevice(id);
    // A sound server's device is heard through its capture only.
    if (!device || !device->description.inputChannels || device->description.desktop)
        return kAudioBadDeviceError;
    // What reaches the loopback's output is the source while it is the
    // default output; everything else hears nothing.
    bool hears = device->description.loopback && m_defaultOutput == id;
    uint32_t channels = format.channelsPerFrame;
    uint32_t bytes = format.bitsPerChannel / 8;
    bool isFloat = format.formatFlags & kAudioFormatFlagIsFloat;
    uint8_t* out = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            double value = hears ? std::clamp(sourceValue(sampleTime + i, c), -1.0, 1.0) : 0.0;
            if (isFloat) {
                float sample = float(value);
                memcpy(out, &sample, 4);
            } else {
                double scale = std::ldexp(1.0, int(bytes * 8 - 1));
                int64_t sample = std::clamp<int64_t>(int64_t(std::lround(value * scale)), int64_t(-scale),
                    int64_t(scale) - 1);
                for (uint32_t b = 0; b < bytes; ++b)
                    out[b] = uint8_t(uint64_t(sample) >> (8 * b));
            }
            out += bytes;
        }
    }
    return kAudioNoError;
}

} // namespace vmac
