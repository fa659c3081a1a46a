#include "ZuShared/mac/NDeviceInfo.h"

#include <iterator>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NCPUInfo.h"
#include "ZuShared/system/NLocale.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NDeviceInfo"

namespace {

struct OSNames {
    const char* name;
    const char* tag;
};

// By osType code.
constexpr OSNames kOSNames[] = {
    { "Mac OS X", "macOS" },
    { "iOS", "iOS" },
    { "Android", "android" },
    { "Windows", "windows" },
    { "Windows RT", "windowsrt" },
    { "Windows Phone", "windowsphone" },
    { "Linux", "linux" },
    { "FreeBSD", "freebsd" },
    { "tvOS", "tvOS" },
    { "wasm", "wasm" },
};

// By architecture code, from 1.
constexpr const char* kArchitectureNames[] = { "x86", "x86_64", "ARM", "ARM64" };

void setIfPresent(NMutableDictionary* dictionary, const char* key, NObject* value)
{
    if (!value)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    dictionary->setObjectForKey(value, name);
}

} // namespace

NDeviceInfo::NDeviceInfo() = default;

NDeviceInfo::~NDeviceInfo() = default;

void NDeviceInfo::sharedInstance(NSmartPtr<NDeviceInfo>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NDeviceInfo::copyExtraDescription(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyExtraInfo(NSmartPtr<NDictionary>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyDescription(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    NSmartPtr<NString> part;
    copyOSTypeName(part);
    text->appendString(part);
    text->appendUTF8String(" ");
    copyOSVersionString(part);
    text->appendString(part);
    copyModel(part);
    if (part) {
        text->appendUTF8String(" ");
        text->appendString(part);
    }
    text->appendUTF8String(" cpus: ");
    copyCPUModel(part);
    if (part) {
        text->appendString(part);
        text->appendUTF8String(" ");
    }
    copyCPUArchitectureName(part);
    text->appendString(part);
    text->appendCFormat(" l:%d p:%d", logicalCoreCount(), physicalCoreCount());
    int32_t speed = cpuSpeedMHz();
    if (speed > 0)
        text->appendCFormat(" %d MHz", speed);
    copySerialNumber(part);
    if (part) {
        text->appendUTF8String(" s/n: ");
        text->appendString(part);
    }
    NLocale::preferredLanguage(part);
    if (part) {
        text->appendUTF8String(" locale: ");
        text->appendString(part);
    }
    copyExtraDescription(part);
    if (part) {
        text->appendUTF8String(" ");
        text->appendString(part);
    }
    out = text.get();
}

void NDeviceInfo::copyInfoDictionary(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    NSmartPtr<NString> model;
    copyModel(model);
    // The model is always sent; a machine without one says so with an empty text.
    if (!model)
        NString::emptyString(model);
    setIfPresent(out, "model", model);

    NSmartPtr<NString> deviceID;
    copyDeviceUID(deviceID);
    setIfPresent(out, "deviceuid", deviceID);
    NSmartPtr<NString> software;
    copySoftwareDeviceUID(software);
    if (!NIsEqual(software, deviceID))
        setIfPresent(out, "deviceuidsw", software);
    NSmartPtr<NString> hardware;
    copyHardwareDeviceUID(hardware);
    if (!NIsEqual(hardware, deviceID))
        setIfPresent(out, "deviceuidhw", hardware);
    NSmartPtr<NString> text;
    copySerialNumber(text);
    setIfPresent(out, "serial", text);

    copyOSTag(text);
    setIfPresent(out, "osTag", text);
    copyOSTypeName(text);
    setIfPresent(out, "os", text);
    copyOSVersionString(text);
    setIfPresent(out, "os_version", text);
    copyOSReleaseName(text);
    setIfPresent(out, "os_name", text);
    copyOSEdition(text);
    setIfPresent(out, "os_edition", text);
    copyOSServicePack(text);
    setIfPresent(out, "os_servicepack", text);

    copyCPUArchitectureName(text);
    setIfPresent(out, "cpu_arch", text);
    NSmartPtr<NNumber> number;
    NNumber::withInt(logicalCoreCount(), number);
    setIfPresent(out, "cpu_logical_cores", number);
    NNumber::withInt(physicalCoreCount(), number);
    setIfPresent(out, "cpu_physical_cores", number);
    copyCPUModel(text);
    setIfPresent(out, "cpu_model", text);
    int32_t speed = cpuSpeedMHz();
    if (speed > 0) {
        NNumber::withInt64(speed, number);
        setIfPresent(out, "cpu_mhz", number);
    }
    NLocale::preferredLanguage(text);
    setIfPresent(out, "locale", text);

    NSmartPtr<NDictionary> extra;
    copyExtraInfo(extra);
    if (extra)
        out->addEntriesFromDictionary(extra);
}

void NDeviceInfo::copyHardwareDeviceUID(NSmartPtr<NString>& out)
{
    copyDeviceUID(out);
}

void NDeviceInfo::copySoftwareDeviceUID(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::regenerateSoftwareDeviceUID()
{
}

void NDeviceInfo::copyAlternateDeviceUID(NSmartPtr<NString>& out)
{
    copySoftwareDeviceUID(out);
}

void NDeviceInfo::copyLocalHostName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyComputerName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyCPUModel(NSmartPtr<NString>& out)
{
    out = nullptr;
}

int32_t NDeviceInfo::logicalCoreCount()
{
    return processorCount();
}

int32_t NDeviceInfo::physicalCoreCount()
{
    return processorCount();
}

double NDeviceInfo::processCPUUsage()
{
    return 0;
}

void NDeviceInfo::copyOSTypeName(NSmartPtr<NString>& out)
{
    out = nullptr;
    int32_t type = osType();
    if (type >= 0 && type < int32_t(std::size(kOSNames)))
        NString::withUTF8String(kOSNames[type].name, out);
}

void NDeviceInfo::copyOSVersionString(NSmartPtr<NString>& out)
{
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    getOSVersion(&major, &minor, &patch);
    NString::withCStringFormat(out, "%d.%d.%d", major, minor, patch);
}

void NDeviceInfo::copyOSReleaseName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyOSProductName(NSmartPtr<NString>& out)
{
    copyOSTypeName(out);
}

void NDeviceInfo::copyOSEdition(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyOSServicePack(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyOSTag(NSmartPtr<NString>& out)
{
    int32_t type = osType();
    const char* tag = type >= 0 && type < int32_t(std::size(kOSNames)) ? kOSNames[type].tag : "unknown";
    NString::withUTF8String(tag, out);
}

bool NDeviceInfo::isMacOS10OrLater(int32_t minor)
{
    if (osType() != kNDeviceOSMacOSX)
        return false;
    int32_t major = 0;
    int32_t actualMinor = 0;
    getOSVersion(&major, &actualMinor, nullptr);
    return major > 10 || (major == 10 && actualMinor >= minor);
}

bool NDeviceInfo::isMacOS10_6OrLater()
{
    return isMacOS10OrLater(6);
}

bool NDeviceInfo::isMacOS10_7OrLater()
{
    return isMacOS10OrLater(7);
}

bool NDeviceInfo::isMacOS10_8OrLater()
{
    return isMacOS10OrLater(8);
}

bool NDeviceInfo::isMacOS10_9OrLater()
{
    return isMacOS10OrLater(9);
}

bool NDeviceInfo::isMacOS10_10OrLater()
{
    return isMacOS10OrLater(10);
}

bool NDeviceInfo::isMacOS10_11OrLater()
{
    return isMacOS10OrLater(11);
}

bool NDeviceInfo::isMacOS10_12OrLater()
{
    return isMacOS10OrLater(12);
}

bool NDeviceInfo::isMacOS10_13OrLater()
{
    return isMacOS10OrLater(13);
}

bool NDeviceInfo::isMacOS10_14OrLater()
{
    return isMacOS10OrLater(14);
}

bool NDeviceInfo::isMacOS10_15OrLater()
{
    return isMacOS10OrLater(15);
}

int32_t NDeviceInfo::cpuArchitecture()
{
    NSmartPtr<NCPUInfo> info;
    NCPUInfo::sharedInstance(info);
    return info ? info->architecture() : 0;
}

void NDeviceInfo::copyCPUArchitectureName(NSmartPtr<NString>& out)
{
    int32_t code = cpuArchitecture();
    const char* name = code >= 1 && code <= int32_t(std::size(kArchitectureNames)) ? kArchitectureNames[code - 1]
                                                                                      : "Unknown";
    NString::withUTF8String(name, out);
}

void NDeviceInfo::copyUserName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NDeviceInfo::copyFullUserName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

NResult NDeviceInfo::getBatteryState(bool* present, bool* charging, double* level, double* secondsRemaining)
{
    return NResult { kNResultNotImplemented };
}

void NDeviceInfo::copyAppVersion(NSmartPtr<NString>& out)
{
    out = nullptr;
}
