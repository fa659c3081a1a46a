#include "ZuShared/mac/NDeviceInfoMac.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/device/DeviceFacts.h"
#include "platform/machine/Machine.h"
#include "platform/power/Power.h"

#define kModule "NDeviceInfoMac"

N_REGISTER_CLASS(NDeviceInfoMac, NDeviceInfo, 1);

namespace {

constexpr char kNoDeviceUID[] = "__no_device_uid__";
constexpr char kUnknownName[] = "<unknown>";

// Release names of macOS 10.x by minor version, from 10.6.
constexpr const char* kTenReleaseNames[] = { "Snow Leopard", "Lion", "Mountain Lion", "Mavericks", "Yosemite",
    "El Capitan", "Sierra", "High Sierra", "Mojave", "Catalina" };

void currentFacts(NSmartPtr<vmac::DeviceFacts>& out)
{
    vmac::DeviceFacts::current(out);
}

NString* softwareUIDKey()
{
    return NSTR("__ndeviceinfouidsw__");
}

double numberIn(NDictionary* description, NString* key)
{
    NSmartPtr<NNumber> number;
    description->getNumber(key, number);
    return number ? number->doubleValue() : 0;
}

bool flagIn(NDictionary* description, NString* key)
{
    NSmartPtr<NNumber> number;
    description->getNumber(key, number);
    return number && number->boolValue();
}

} // namespace

NDeviceInfoMac::NDeviceInfoMac()
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    if (!facts) {
        NString::withUTF8String(kNoDeviceUID, m_deviceID);
        return;
    }
    facts->osVersion(&m_osMajor, &m_osMinor, &m_osPatch);
    m_processorCount = facts->processorCount();
    facts->cpuModel(m_cpuModel);
    facts->platformUUID(m_deviceID);
    if (!m_deviceID)
        NString::withUTF8String(kNoDeviceUID, m_deviceID);
}

NDeviceInfoMac::~NDeviceInfoMac() = default;

void NDeviceInfoMac::copyDeviceUID(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_deviceID;
}

void NDeviceInfoMac::copySoftwareDeviceUID(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NAppSettings> settings;
    NAppSettings::sharedInstance(settings);
    if (!settings)
        return;
    // Under the lock, so that two first asks cannot store two different ids.
    NMutexLocker locker(m_mutex);
    settings->stringForKey(softwareUIDKey(), out);
    if (out)
        return;
    regenerateSoftwareDeviceUID();
    settings->stringForKey(softwareUIDKey(), out);
}

void NDeviceInfoMac::regenerateSoftwareDeviceUID()
{
    NSmartPtr<NAppSettings> settings;
    NAppSettings::sharedInstance(settings);
    if (!settings)
        return;
    NSmartPtr<NGUID> uid;
    NGUID::create(uid);
    NSmartPtr<NString> text;
    uid->string(text);
    NMutexLocker locker(m_mutex);
    settings->setObjectForKey(text, softwareUIDKey());
    NResult result = settings->synchronize();
    if (result.failed())
        NLog(kModule, this, kNLogLevelWarn, "the new software device id could not be written: %d", result.m_code);
}

void NDeviceInfoMac::copySerialNumber(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->serialNumber(out);
}

void NDeviceInfoMac::copyModel(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->model(out);
    if (out && out->length() == 0)
        out = nullptr;
}

void NDeviceInfoMac::copyLocalHostName(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->localHostName(out);
    if (!out)
        NString::withUTF8String(kUnknownName, out);
}

void NDeviceInfoMac::copyComputerName(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->computerName(out);
    if (!out)
        NString::withUTF8String(kUnknownName, out);
}

void NDeviceInfoMac::copyCPUModel(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_cpuModel;
}

int32_t NDeviceInfoMac::processorCount()
{
    NMutexLocker locker(m_mutex);
    return m_processorCount;
}

int32_t NDeviceInfoMac::cpuSpeedMHz()
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    return facts ? facts->cpuMHz() : 0;
}

double NDeviceInfoMac::processCPUUsage()
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    if (!facts)
        return 0;
    NMutexLocker locker(m_mutex);
    double total = 0;
    if (facts->processCPUTime(&total).failed())
        return 0;
    // The monotonic clock: a wall-clock step would turn the quotient into
    // nonsense (or a division by a negative interval).
    double now = vmac::Machine::now();
    if (m_lastCPUTime < 0 || m_lastSampleTime < 0) {
        m_lastCPUTime = total;
        m_lastSampleTime = now;
        return 0;
    }
    double elapsed = now - m_lastSampleTime;
    if (elapsed < 1.0)
        return 0;
    double usage = (total - m_lastCPUTime) * 100.0 / elapsed;
    m_lastCPUTime = total;
    m_lastSampleTime = now;
    return usage;
}

int32_t NDeviceInfoMac::osType()
{
    return kNDeviceOSMacOSX;
}

void NDeviceInfoMac::getOSVersion(int32_t* major, int32_t* minor, int32_t* patch)
{
    NMutexLocker locker(m_mutex);
    if (major)
        *major = m_osMajor;
    if (minor)
        *minor = m_osMinor;
    if (patch)
        *patch = m_osPatch;
}

void NDeviceInfoMac::copyOSReleaseName(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    const char* name = nullptr;
    if (m_osMajor == 10 && m_osMinor >= 6 && m_osMinor <= 15)
        name = kTenReleaseNames[m_osMinor - 6];
    else if (m_osMajor == 11)
        name = "Big Sur";
    else if (m_osMajor == 12)
        name = "Monterey";
    else if (m_osMajor == 13)
        name = "Ventura";
    if (name)
        NString::withUTF8String(name, out);
}

void NDeviceInfoMac::copyOSProductName(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    const char* name = "macOS";
    if (m_osMajor == 10 && m_osMinor <= 7)
        name = "Mac OS X";
    else if (m_osMajor == 10 && m_osMinor <= 11)
        name = "OS X";
    NString::withUTF8String(name, out);
}

void NDeviceInfoMac::copyUserName(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->userName(out);
}

void NDeviceInfoMac::copyFullUserName(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->fullUserName(out);
}

NResult NDeviceInfoMac::getBatteryState(bool* present, bool* charging, double* level, double* secondsRemaining)
{
    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    NSmartPtr<NArray> sources;
    if (!power || power->copyPowerSources(sources).failed() || !sources)
        return NResult { kNResultFail };
    NDictionary* description = sources->count() ? NCast<NDictionary>(sources->objectAtIndexNoRetain(0)) : nullptr;
    if (!description) {
        if (present)
            *present = false;
        if (charging)
            *charging = true;
        return NResult {};
    }
    double capacity = numberIn(description, NSTR("Current Capacity"));
    double maximum = numberIn(description, NSTR("Max Capacity"));
    double minutesToEmpty = numberIn(description, NSTR("Time to Empty"));
    NSmartPtr<NString> state;
    description->getString(NSTR("Power Source State"), state);
    if (secondsRemaining)
        *secondsRemaining = minutesToEmpty * 60;
    if (charging)
        *charging = flagIn(description, NSTR("Is Charging")) || NIsEqual(state, NSTR("AC Power"));
    if (level && maximum > 0)
        *level = capacity / maximum;
    if (present)
        *present = true;
    return NResult {};
}

void NDeviceInfoMac::copyAppVersion(NSmartPtr<NString>& out)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    currentFacts(facts);
    out = nullptr;
    if (facts)
        facts->appVersion(out);
}
