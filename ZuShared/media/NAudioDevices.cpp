#include "ZuShared/media/NAudioDevices.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

#define kModule "NAudioDevice"

// MARK: NAudioDevice

NAudioDevice::NAudioDevice() = default;

NAudioDevice::~NAudioDevice() = default;

void NAudioDevice::copyName(NSmartPtr<NString>& out)
{
    NString::withCString("NAudioDevice", out);
}

void NAudioDevice::copyUID(NSmartPtr<NString>& out)
{
    out = nullptr;
}

NResult NAudioDevice::setAsDefaultInput()
{
    return NResult { kNResultNotImplemented };
}

NResult NAudioDevice::setAsDefaultOutput()
{
    return NResult { kNResultNotImplemented };
}

bool NAudioDevice::hasInput()
{
    return false;
}

bool NAudioDevice::hasOutput()
{
    return false;
}

int32_t NAudioDevice::reserved()
{
    return 0;
}

void NAudioDevice::copyInputFormats(NSmartPtr<NArray>& out)
{
    out = nullptr;
}

void NAudioDevice::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> name;
    copyName(name);
    NString::withCStringFormat(out, "NAudioDevice: name: %s", name ? name->utf8String() : "(null)");
}

// MARK: NAudioDevices

NAudioDevices::NAudioDevices() = default;

NAudioDevices::~NAudioDevices() = default;

void NAudioDevices::newInstance(NSmartPtr<NAudioDevices>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NAudioDevices::copyDevices(NSmartPtr<NArray>& out)
{
    out = nullptr;
}

void NAudioDevices::copyDevicesWith(bool input, NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> chosen;
    NMutableArray::create(chosen);
    NSmartPtr<NArray> devices;
    copyDevices(devices);
    for (uint64_t i = 0; devices && i < devices->count(); ++i) {
        NAudioDevice* device = NCast<NAudioDevice>(devices->objectAtIndexNoRetain(i));
        if (device && (input ? device->hasInput() : device->hasOutput()))
            chosen->addObject(device);
    }
    out = chosen.get();
}

void NAudioDevices::copyInputDevices(NSmartPtr<NArray>& out)
{
    copyDevicesWith(true, out);
}

void NAudioDevices::copyOutputDevices(NSmartPtr<NArray>& out)
{
    copyDevicesWith(false, out);
}

void NAudioDevices::copyDefaultInputDevice(NSmartPtr<NAudioDevice>& out)
{
    out = nullptr;
}

void NAudioDevices::copyDefaultOutputDevice(NSmartPtr<NAudioDevice>& out)
{
    out = nullptr;
}
