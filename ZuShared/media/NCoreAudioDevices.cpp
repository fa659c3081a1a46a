#include "ZuShared/media/NCoreAudioDevices.h"

#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/audio/AudioSystem.h"

#define kModule "NCoreAudioDevice"

N_REGISTER_CLASS(NCoreAudioDevices, NAudioDevices, 1);

namespace {

// Reads a variable-size property in two calls; false (logged under
// `module`) when either fails.
bool readCoreAudioProperty(const char* module, const void* owner, uint32_t object,
    const vmac::AudioPropertyAddress& address, std::vector<uint8_t>& out)
{
    out.clear();
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    if (!system)
        return false;
    uint32_t size = 0;
    int32_t status = system->getPropertyDataSize(object, address, &size);
    if (status != vmac::kAudioNoError) {
        NLog(module, owner, 3, "AudioObjectGetPropertyDataSize() error %d.", status);
        return false;
    }
    out.resize(size);
    status = system->getPropertyData(object, address, &size, out.data());
    if (status != vmac::kAudioNoError) {
        NLog(module, owner, 3, "AudioObjectGetPropertyData() error %d.", status);
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

} // namespace

// MARK: NCoreAudioDevice

NCoreAudioDevice::NCoreAudioDevice(uint32_t deviceID)
    : m_deviceID(deviceID)
{
    if (!deviceID)
        return;
    readString(vmac::kAudioPropertyDeviceUID, m_uid);
    readString(vmac::kAudioPropertyName, m_name);
}

NCoreAudioDevice::~NCoreAudioDevice() = default;

void NCoreAudioDevice::readString(uint32_t selector, NSmartPtr<NString>& out)
{
    std::vector<uint8_t> bytes;
    if (!readCoreAudioProperty(kModule, this, m_deviceID, { selector, vmac::kAudioScopeGlobal, 0 }, bytes)
        || bytes.size() != sizeof(NString*))
        return;
    NString* text;
    memcpy(&text, bytes.data(), sizeof(text));
    out = text;
    text->release();
}

void NCoreAudioDevice::copyName(NSmartPtr<NString>& out)
{
    out = m_name;
}

void NCoreAudioDevice::copyUID(NSmartPtr<NString>& out)
{
    out = m_uid;
}

NResult NCoreAudioDevice::setAsDefault(uint32_t selector)
{
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    int32_t status = system ? system->setPropertyData(vmac::kAudioSystemObject,
                                  { selector, vmac::kAudioScopeGlobal, 0 }, 4, &m_deviceID)
                            : vmac::kAudioBadObjectError;
    if (status != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "AudioObjectSetPropertyData() error %d.", status);
        return NResult { kNResultFail };
    }
    return NResult {};
}

NResult NCoreAudioDevice::setAsDefaultInput()
{
    return setAsDefault(vmac::kAudioPropertyDefaultInput);
}

NResult NCoreAudioDevice::setAsDefaultOutput()
{
    return setAsDefault(vmac::kAudioPropertyDefaultOutput);
}

bool NCoreAudioDevice::hasStreams(uint32_t scope)
{
    std::vector<uint8_t> bytes;
    if (!readCoreAudioProperty(kModule, this, m_deviceID, { vmac::kAudioPropertyStreamConfiguration, scope, 0 },
            bytes)
        || bytes.size() < sizeof(uint32_t))
        return false;
    uint32_t buffers;
    memcpy(&buffers, bytes.data(), sizeof(buffers));
    return buffers != 0;
}

bool NCoreAudioDevice::hasInput()
{
    return hasStreams(vmac::kAudioScopeInput);
}

bool NCoreAudioDevice::hasOutput()
{
    return hasStreams(vmac::kAudioScopeOutput);
}

void NCoreAudioDevice::copyInputFormats(NSmartPtr<NArray>& out)
{
    out = nullptr;
    NSmartPtr<NMutableArray> current;
    NSmartPtr<NMutableArray> others;
    NMutableArray::create(current);
    NMutableArray::create(others);
    std::vector<uint8_t> streams;
    if (!readCoreAudioProperty(kModule, this, m_deviceID,
            { vmac::kAudioPropertyStreams, vmac::kAudioScopeInput, 0 }, streams))
        return;
    double nominalRate = 0;
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    uint32_t size = sizeof(nominalRate);
    if (!system
        || system->deviceGetProperty(m_deviceID, 0, true, vmac::kAudioPropertyNominalSampleRate, &size,
               &nominalRate)
            != vmac::kAudioNoError) {
        NLog(kModule, this, 3, "Cannot get current sample rate");
        nominalRate = 0;
    }
    for (size_t s = 0; s + sizeof(uint32_t) <= streams.size(); s += sizeof(uint32_t)) {
        uint32_t stream;
        memcpy(&stream, streams.data() + s, sizeof(stream));
        std::vector<uint8_t> formats;
        if (!readCoreAudioProperty(kModule, this, stream,
                { vmac::kAudioPropertyPhysicalFormats, vmac::kAudioScopeGlobal, 0 }, formats))
            return;
        size_t count = formats.size() / sizeof(vmac::AudioStreamRangedDescription);
        for (size_t i = 0; i < count; ++i) {
            vmac::AudioStreamRangedDescription ranged;
            memcpy(&ranged, formats.data() + i * sizeof(ranged), sizeof(ranged));
            float rate = float(ranged.format.sampleRate == 0 ? ranged.maximumRate : ranged.format.sampleRate);
            NSmartPtr<NMutableMediaType> type;
            NMutableMediaType::createAudio(
                ranged.format.formatID == vmac::kAudioFormatLinearPCM ? kNMediaTypePCM : 0, type);
            type->setIntForKey(kNMediaTypeSampleRate, int32_t(rate));
            type->setIntForKey(kNMediaTypeChannels, int32_t(ranged.format.channelsPerFrame));
            type->setIntForKey(kNMediaTypeDepthBits, int32_t(ranged.format.bitsPerChannel));
            (double(rate) == nominalRate ? current : others)->addObject(type);
        }
    }
    current->addObjectsFromArray(others);
    out = current.get();
}

void NCoreAudioDevice::description(NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "NCoreAudioDevice: name: %s, ID: %u, UID: %s\n",
        m_name ? m_name->utf8String() : "(null)", m_deviceID, m_uid ? m_uid->utf8String() : "(null)");
}

// MARK: NCoreAudioDevices

NCoreAudioDevices::NCoreAudioDevices() = default;

NCoreAudioDevices::~NCoreAudioDevices() = default;

void NCoreAudioDevices::copyDevices(NSmartPtr<NArray>& out)
{
    out = nullptr;
    std::vector<uint8_t> ids;
    if (!readCoreAudioProperty("NCoreAudioDevices", this, vmac::kAudioSystemObject,
            { vmac::kAudioPropertyDevices, vmac::kAudioScopeGlobal, 0 }, ids))
        return;
    NSmartPtr<NMutableArray> devices;
    NMutableArray::create(devices);
    for (size_t i = 0; i + sizeof(uint32_t) <= ids.size(); i += sizeof(uint32_t)) {
        uint32_t id;
        memcpy(&id, ids.data() + i, sizeof(id));
        NSmartPtr<NCoreAudioDevice> device(new NCoreAudioDevice(id));
        devices->addObject(device);
    }
    out = devices.get();
}

void NCoreAudioDevices::copyDefault(uint32_t selector, NSmartPtr<NAudioDevice>& out)
{
    out = nullptr;
    NSmartPtr<vmac::AudioSystem> system;
    vmac::AudioSystem::current(system);
    uint32_t id = 0;
    uint32_t size = sizeof(id);
    int32_t status = system ? system->getPropertyData(vmac::kAudioSystemObject,
                                  { selector, vmac::kAudioScopeGlobal, 0 }, &size, &id)
                            : vmac::kAudioBadObjectError;
    if (status != vmac::kAudioNoError) {
        NLog("NCoreAudioDevices", this, 3, "AudioObjectGetPropertyDataSize() error %d.", status);
        return;
    }
    out = NSmartPtr<NAudioDevice>(new NCoreAudioDevice(id));
}

void NCoreAudioDevices::copyDefaultInputDevice(NSmartPtr<NAudioDevice>& out)
{
    copyDefault(vmac::kAudioPropertyDefaultInput, out);
}

void NCoreAudioDevices::copyDefaultOutputDevice(NSmartPtr<NAudioDevice>& out)
{
    copyDefault(vmac::kAudioPropertyDefaultOutput, out);
}
