#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NString;

// One sound device. Platform-neutral: the system's devices are
// NCoreAudioDevice objects.
class NAudioDevice : public NObject {
    N_CLASS(NAudioDevice, NObject)
public:
    NAudioDevice();
    ~NAudioDevice() override;

    // The base answers "NAudioDevice".
    virtual void copyName(NSmartPtr<NString>& out);
    // Clients tell devices apart by their UID; the base has none.
    virtual void copyUID(NSmartPtr<NString>& out);
    // Make this device the system's default input / output: 0, or -1 when the
    // system refuses; the base answers -7.
    virtual NResult setAsDefaultInput();
    virtual NResult setAsDefaultOutput();
    virtual bool hasInput();
    virtual bool hasOutput();
    // A reserved operation: 0, and no device overrides it.
    virtual int32_t reserved();
    // NMediaType objects for the formats the input streams offer, those at
    // the device's current rate first; null on failure.
    virtual void copyInputFormats(NSmartPtr<NArray>& out);

    void description(NSmartPtr<NString>& out) override;
};

// The list of sound devices and the system's defaults.
class NAudioDevices : public NObject {
    N_CLASS(NAudioDevices, NObject)
public:
    NAudioDevices();
    ~NAudioDevices() override;

    // A new object of the class factory's first implementation of
    // "NAudioDevices" (nothing is cached), or null.
    static void newInstance(NSmartPtr<NAudioDevices>& out);

    // A new array of NAudioDevice objects, null on failure (the base).
    virtual void copyDevices(NSmartPtr<NArray>& out);
    // The devices of copyDevices, in its order, that have input / output; an
    // empty array when there is no list.
    virtual void copyInputDevices(NSmartPtr<NArray>& out);
    virtual void copyOutputDevices(NSmartPtr<NArray>& out);
    // A new object for the current default input / output device, or null.
    virtual void copyDefaultInputDevice(NSmartPtr<NAudioDevice>& out);
    virtual void copyDefaultOutputDevice(NSmartPtr<NAudioDevice>& out);

private:
    void copyDevicesWith(bool input, NSmartPtr<NArray>& out);
};
