#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NDictionary;
class NMutableDictionary;
class NString;

// Operating-system codes of NDeviceInfo::osType.
enum : int32_t {
    kNDeviceOSMacOSX = 0,
    kNDeviceOSiOS = 1,
    kNDeviceOSAndroid = 2,
    kNDeviceOSWindows = 3,
    kNDeviceOSWindowsRT = 4,
    kNDeviceOSWindowsPhone = 5,
    kNDeviceOSLinux = 6,
    kNDeviceOSFreeBSD = 7,
    kNDeviceOStvOS = 8,
    kNDeviceOSWasm = 9,
};

// The settings-store key of the software device id.
constexpr char kNDeviceInfoSoftwareUIDKey[] = "__ndeviceinfouidsw__";

// What the machine and its system are: identifiers, model, names,
// processor, system version, user, battery and the application's version,
// one question at a time, plus the dictionary the gateway registration
// carries and a one-line description for logs.
//
// The process shares one instance (sharedInstance), used from the main
// thread, the agent server's thread and the protocol threads: every
// operation may be called from any thread. This base answers the defaults;
// the platform's implementation fills in the facts.
class NDeviceInfo : public NObject {
    N_CLASS(NDeviceInfo, NObject)
public:
    ~NDeviceInfo() override;

    // The class factory's shared instance of "NDeviceInfo", retained.
    static void sharedInstance(NSmartPtr<NDeviceInfo>& out);

    // Text added to the description; null here.
    virtual void copyExtraDescription(NSmartPtr<NString>& out);
    // Entries merged into the info dictionary; null here.
    virtual void copyExtraInfo(NSmartPtr<NDictionary>& out);
    // "<os> <version>[ <model>] cpus: [<cpu model> ]<arch> l:<n> p:<n>
    // [ <mhz> MHz][ s/n: <serial>][ locale: <language>][ <extra>]".
    virtual void copyDescription(NSmartPtr<NString>& out);
    // "model", "deviceuid", "deviceuidsw", "deviceuidhw", "serial", "osTag",
    // "os", "os_version", "os_name", "os_edition", "os_servicepack",
    // "cpu_arch", "cpu_logical_cores", "cpu_physical_cores", "cpu_model",
    // "cpu_mhz", "locale" and the extra entries, each when it has a value.
    virtual void copyInfoDictionary(NSmartPtr<NMutableDictionary>& out);

    virtual void copyDeviceUID(NSmartPtr<NString>& out) = 0;
    // copyDeviceUID here.
    virtual void copyHardwareDeviceUID(NSmartPtr<NString>& out);
    // Null here.
    virtual void copySoftwareDeviceUID(NSmartPtr<NString>& out);
    // Nothing here.
    virtual void regenerateSoftwareDeviceUID();
    // copySoftwareDeviceUID here.
    virtual void copyAlternateDeviceUID(NSmartPtr<NString>& out);
    virtual void copySerialNumber(NSmartPtr<NString>& out) = 0;
    virtual void copyModel(NSmartPtr<NString>& out) = 0;
    // The next five answer null here.
    virtual void copyLocalHostName(NSmartPtr<NString>& out);
    virtual void copyComputerName(NSmartPtr<NString>& out);
    virtual void copyCPUModel(NSmartPtr<NString>& out);
    virtual int32_t processorCount() = 0;
    // processorCount here.
    virtual int32_t logicalCoreCount();
    virtual int32_t physicalCoreCount();
    // 0 when unknown.
    virtual int32_t cpuSpeedMHz() = 0;
    // The process's processor use in percent of one processor; 0 here.
    virtual double processCPUUsage();
    virtual int32_t osType() = 0;
    // Each out-parameter may be null.
    virtual void getOSVersion(int32_t* major, int32_t* minor, int32_t* patch) = 0;
    // "Mac OS X", "iOS", "Android", "Windows", "Windows RT", "Windows Phone",
    // "Linux", "FreeBSD", "tvOS", "wasm" by osType; null for other codes.
    virtual void copyOSTypeName(NSmartPtr<NString>& out);
    // "%d.%d.%d".
    virtual void copyOSVersionString(NSmartPtr<NString>& out);
    // Null here.
    virtual void copyOSReleaseName(NSmartPtr<NString>& out);
    // copyOSTypeName here.
    virtual void copyOSProductName(NSmartPtr<NString>& out);
    // Null.
    virtual void copyOSEdition(NSmartPtr<NString>& out);
    virtual void copyOSServicePack(NSmartPtr<NString>& out);
    // "macOS", "iOS", "android", "windows", "windowsrt", "windowsphone",
    // "linux", "freebsd", "tvOS", "wasm" by osType; "unknown" otherwise.
    virtual void copyOSTag(NSmartPtr<NString>& out);

    // True on macOS (osType 0) of that version or later.
    virtual bool isMacOS10_6OrLater();
    virtual bool isMacOS10_7OrLater();
    virtual bool isMacOS10_8OrLater();
    virtual bool isMacOS10_9OrLater();
    virtual bool isMacOS10_10OrLater();
    virtual bool isMacOS10_11OrLater();
    virtual bool isMacOS10_12OrLater();
    virtual bool isMacOS10_13OrLater();
    virtual bool isMacOS10_14OrLater();
    virtual bool isMacOS10_15OrLater();

    // The shared processor information's architecture code; 0 without it.
    virtual int32_t cpuArchitecture();
    // "x86", "x86_64", "ARM", "ARM64" for codes 1 to 4; "Unknown" otherwise.
    virtual void copyCPUArchitectureName(NSmartPtr<NString>& out);
    // Null here.
    virtual void copyUserName(NSmartPtr<NString>& out);
    virtual void copyFullUserName(NSmartPtr<NString>& out);
    // -7 here. Each out-parameter may be null.
    virtual NResult getBatteryState(bool* present, bool* charging, double* level, double* secondsRemaining);
    // Null here.
    virtual void copyAppVersion(NSmartPtr<NString>& out);

protected:
    NDeviceInfo();

    bool isMacOS10OrLater(int32_t minor);

    NMutexInlineRec m_mutex;
};
