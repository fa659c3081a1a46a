#pragma once

#include <cstdint>

#include "ZuShared/media/NAudioDevices.h"

// A device of the machine's sound system. Its UID and name are read once,
// when it is made; a device that went away keeps its object, whose calls
// then fail.
class NCoreAudioDevice : public NAudioDevice {
    N_CLASS(NCoreAudioDevice, NAudioDevice)
public:
    explicit NCoreAudioDevice(uint32_t deviceID = 0);
    ~NCoreAudioDevice() override;

    uint32_t deviceID() const { return m_deviceID; }

    void copyName(NSmartPtr<NString>& out) override;
    void copyUID(NSmartPtr<NString>& out) override;
    NResult setAsDefaultInput() override;
    NResult setAsDefaultOutput() override;
    bool hasInput() override;
    bool hasOutput() override;
    void copyInputFormats(NSmartPtr<NArray>& out) override;

    void description(NSmartPtr<NString>& out) override;

private:
    void readString(uint32_t selector, NSmartPtr<NString>& out);
    bool hasStreams(uint32_t scope);
    NResult setAsDefault(uint32_t selector);

    uint32_t m_deviceID = 0;
    NSmartPtr<NString> m_uid;
    NSmartPtr<NString> m_name;
};

// The machine's device list; registered as "NAudioDevices".
class NCoreAudioDevices : public NAudioDevices {
    N_CLASS(NCoreAudioDevices, NAudioDevices)
public:
    NCoreAudioDevices();
    ~NCoreAudioDevices() override;

    void copyDevices(NSmartPtr<NArray>& out) override;
    void copyDefaultInputDevice(NSmartPtr<NAudioDevice>& out) override;
    void copyDefaultOutputDevice(NSmartPtr<NAudioDevice>& out) override;

private:
    void copyDefault(uint32_t selector, NSmartPtr<NAudioDevice>& out);
};
