#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/mac/NDeviceInfo.h"

class NString;

// The device information of this machine, from the platform's device facts,
// power sources and the settings store. Registered as the implementation of
// "NDeviceInfo". The system version, processor count, processor model and
// hardware id are read once, when the object is made; everything else is
// read at each call.
class NDeviceInfoMac : public NDeviceInfo {
    N_CLASS(NDeviceInfoMac, NDeviceInfo)
public:
    NDeviceInfoMac();
    ~NDeviceInfoMac() override;

    // The hardware id, or "__no_device_uid__" when the machine has none.
    void copyDeviceUID(NSmartPtr<NString>& out) override;
    // The id kept in the settings store, made and stored at the first ask.
    // Null when there is no settings store.
    void copySoftwareDeviceUID(NSmartPtr<NString>& out) override;
    // Stores a new random id (upper-case 8-4-4-4-12 text) and writes the
    // store out.
    void regenerateSoftwareDeviceUID() override;
    void copySerialNumber(NSmartPtr<NString>& out) override;
    void copyModel(NSmartPtr<NString>& out) override;
    // "<unknown>" when the machine has none.
    void copyLocalHostName(NSmartPtr<NString>& out) override;
    void copyComputerName(NSmartPtr<NString>& out) override;
    void copyCPUModel(NSmartPtr<NString>& out) override;
    int32_t processorCount() override;
    int32_t cpuSpeedMHz() override;
    // The process's processor time since the previous sample, in percent of
    // one processor (above 100 with several busy). The first sample and
    // samples less than a second apart answer 0 (the latter keep the earlier
    // sample); times come from the machine's monotonic clock.
    double processCPUUsage() override;
    // 0.
    int32_t osType() override;
    void getOSVersion(int32_t* major, int32_t* minor, int32_t* patch) override;
    // "Snow Leopard" (10.6) to "Catalina" (10.15), "Big Sur" (11),
    // "Monterey" (12), "Ventura" (13); null otherwise.
    void copyOSReleaseName(NSmartPtr<NString>& out) override;
    // "Mac OS X" up to 10.7, "OS X" for 10.8 to 10.11, "macOS" after.
    void copyOSProductName(NSmartPtr<NString>& out) override;
    void copyUserName(NSmartPtr<NString>& out) override;
    void copyFullUserName(NSmartPtr<NString>& out) override;
    // From the first power source: -1 (out-parameters untouched) when the
    // system gives no power-source information; with no source, or one
    // without a description, `present` false and `charging` true; else the
    // description's charge ("Current Capacity" over "Max Capacity", set only
    // when the latter is above 0), minutes to empty ("Time to Empty") as
    // seconds, and charging when "Is Charging" or on "AC Power".
    NResult getBatteryState(bool* present, bool* charging, double* level, double* secondsRemaining) override;
    void copyAppVersion(NSmartPtr<NString>& out) override;

private:
    int32_t m_osMajor = 0;
    int32_t m_osMinor = 0;
    int32_t m_osPatch = 0;
    int32_t m_processorCount = 0;
    double m_lastCPUTime = -1;
    double m_lastSampleTime = -1;
    NSmartPtr<NString> m_cpuModel;
    NSmartPtr<NString> m_deviceID;
};
