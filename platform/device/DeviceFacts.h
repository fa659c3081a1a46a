#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"
#include "platform/machine/Scenario.h"

class NString;

namespace vmac {

// The machine's identity and its system: hardware id, serial number, model,
// system version, host names, processor, users, the application's version
// and the process's processor time.
//
// Section "device". Facts Linux has come from the real system unless the
// scenario names them: the hardware id (derived from the machine id, see
// realPlatformUUID), the host names, the processor and the user; the others
// have built-in defaults: model "MacBookPro16,1", system version 12.6.1, a
// serial number derived like the hardware id, no application version.
//
// Any thread may ask; every answer is read afresh.
class DeviceFacts : public Service {
    N_CLASS_NAMED(DeviceFacts, "vmac::DeviceFacts", Service)
public:
    static constexpr char kSectionName[] = "device";

    DeviceFacts();
    ~DeviceFacts() override;

    static void current(NSmartPtr<DeviceFacts>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Each answers a new string, or null when the machine has none.
    void platformUUID(NSmartPtr<NString>& out);
    void serialNumber(NSmartPtr<NString>& out);
    void model(NSmartPtr<NString>& out);
    void localHostName(NSmartPtr<NString>& out);
    void computerName(NSmartPtr<NString>& out);
    void cpuModel(NSmartPtr<NString>& out);
    void userName(NSmartPtr<NString>& out);
    void fullUserName(NSmartPtr<NString>& out);
    void appVersion(NSmartPtr<NString>& out);
    // The system version; 0.0.0 when the scenario says there is none.
    void osVersion(int32_t* major, int32_t* minor, int32_t* patch);
    int32_t processorCount();
    // The processor clock in MHz; 0 when unknown.
    int32_t cpuMHz();

    // User plus system time of the whole process (its ended threads
    // included), in seconds. Fault point "device.processTimes".
    NResult processCPUTime(double* seconds);
    // Replaces the source of processCPUTime until the machine is reloaded.
    void setProcessCPUTimeForTesting(std::function<NResult(double*)> source);

    // The real facts, as the machine reports them when the scenario is
    // silent. The hardware id is not the machine id itself (which must not
    // leave the machine): the first 16 bytes of
    // SHA-256("zu-vmac-hardware-id:" + machine id) with the version (4) and
    // variant bits of a random UUID, as upper-case 8-4-4-4-12 text; the
    // serial number is "VM" and the next five bytes as upper-case hex.
    static bool realPlatformUUID(std::string& out);
    static bool realSerialNumber(std::string& out);
    // The host name's first label.
    static bool realLocalHostName(std::string& out);
    // The pretty host name of /etc/machine-info, else the local host name.
    static bool realComputerName(std::string& out);
    static bool realCPUModel(std::string& out);
    static int32_t realCPUMHz();
    static int32_t realProcessorCount();
    static bool realUserName(std::string& out);
    // The first field of the account's comment, else the login name.
    static bool realFullUserName(std::string& out);

private:
    using StringFact = Fact<NSmartPtr<NString>>;
    void answer(const StringFact& fact, bool (*real)(std::string&), NSmartPtr<NString>& out);

    NMutexInlineRec m_mutex;
    StringFact m_platformUUID;
    StringFact m_serialNumber;
    StringFact m_model;
    StringFact m_localHostName;
    StringFact m_computerName;
    StringFact m_cpuModel;
    StringFact m_userName;
    StringFact m_fullUserName;
    StringFact m_appVersion;
    int32_t m_osVersion[3] = { 12, 6, 1 };
    Fact<int64_t> m_processorCount;
    Fact<int64_t> m_cpuMHz;
    std::function<NResult(double*)> m_cpuTimeSource;
};

} // namespace vmac
