#include "ZuShared/mac/NDeviceInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NDeviceAudioSession.h"
#include "ZuShared/mac/NDeviceInfoMac.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NCPUInfo.h"
#include "ZuShared/text/NString.h"
#include "platform/device/DeviceFacts.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NTestProgramFolder.h"

namespace {

// The process's settings store lives in a folder of its own for this test
// program, made before any test asks for the store.
class DeviceInfoSettingsEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string folder = testProgramFolder("zu-mac-tests");
        ASSERT_FALSE(folder.empty());
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("zu-mac-tests")));
    }
};

testing::Environment* const kDeviceInfoSettings = testing::AddGlobalTestEnvironment(new DeviceInfoSettingsEnvironment);

std::string infoText(NObject* value)
{
    if (!value)
        return "null";
    NSmartPtr<NString> description;
    value->description(description);
    return description ? description->stdString() : std::string("?");
}

// "key=value" for every entry, sorted.
std::string entriesOf(NDictionary* dictionary)
{
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    std::vector<std::string> entries;
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NObject* key = keys->objectAtIndexNoRetain(i);
        NSmartPtr<NObject> value;
        dictionary->objectForKey(key, value);
        entries.push_back(infoText(key) + "=" + infoText(value));
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const std::string& entry : entries)
        joined += entry + "\n";
    return joined;
}

std::string architectureName()
{
    NSmartPtr<NCPUInfo> info;
    NCPUInfo::sharedInstance(info);
    const char* names[] = { "Unknown", "x86", "x86_64", "ARM", "ARM64" };
    int32_t code = info ? info->architecture() : 0;
    return names[code >= 1 && code <= 4 ? code : 0];
}

NSmartPtr<NDeviceInfoMac> infoFor(const char* json)
{
    EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
    return NMakeObject<NDeviceInfoMac>();
}

NSmartPtr<NAppSettings> sharedSettings()
{
    NSmartPtr<NAppSettings> settings;
    NAppSettings::sharedInstance(settings);
    return settings;
}

bool isUpperCaseUUID(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-'))
            return false;
        if (!dash && !((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    }
    return true;
}

class NDeviceInfoMacTest : public testing::Test {
protected:
    void SetUp() override { m_environment.set("LANGUAGE", "de_DE"); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    ScopedEnvironment m_environment;
};

constexpr char kFullScenario[] = R"({"device": {"platformUUID": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
    "serialNumber": "C02XYZ", "cpuModel": "Test CPU", "processorCount": 6, "cpuMHz": 2900, "osVersion": "%s"}})";

TEST_F(NDeviceInfoMacTest, InfoDictionaryAndNamesFollowTheSystemVersion)
{
    struct Case {
        const char* version;
        const char* releaseName; // null: no "os_name"
        const char* productName;
        bool is10_11;
        bool is10_14;
        bool is10_15;
    };
    const Case cases[] = {
        { "10.15.7", "Catalina", "macOS", true, true, true },
        { "10.11.6", "El Capitan", "OS X", true, false, false },
        { "10.7.5", "Lion", "Mac OS X", false, false, false },
        { "10.5.8", nullptr, "Mac OS X", false, false, false },
        { "11.0.0", "Big Sur", "macOS", true, true, true },
        { "13.2.1", "Ventura", "macOS", true, true, true },
        { "14.0.0", nullptr, "macOS", true, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        char scenario[512];
        snprintf(scenario, sizeof scenario, kFullScenario, c.version);
        NSmartPtr<NDeviceInfoMac> info = infoFor(scenario);
        NSmartPtr<NString> software;
        info->copySoftwareDeviceUID(software);
        ASSERT_TRUE(software);

        NSmartPtr<NMutableDictionary> dictionary;
        info->copyInfoDictionary(dictionary);
        std::string expected = std::string("cpu_arch=") + architectureName()
            + "\ncpu_logical_cores=6\ncpu_mhz=2900\ncpu_model=Test CPU\ncpu_physical_cores=6\n"
              "deviceuid=AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\ndeviceuidsw="
            + software->stdString() + "\nlocale=de-DE\nmodel=MacBookPro16,1\nos=Mac OS X\nosTag=macOS\n"
            + (c.releaseName ? std::string("os_name=") + c.releaseName + "\n" : std::string()) + "os_version="
            + std::string(c.version) + "\nserial=C02XYZ\n";
        EXPECT_EQ(entriesOf(dictionary), expected);

        NSmartPtr<NString> product;
        info->copyOSProductName(product);
        EXPECT_EQ(infoText(product), c.productName);
        EXPECT_EQ(info->isMacOS10_11OrLater(), c.is10_11);
        EXPECT_EQ(info->isMacOS10_14OrLater(), c.is10_14);
        EXPECT_EQ(info->isMacOS10_15OrLater(), c.is10_15);
        EXPECT_TRUE(info->isMacOS10_6OrLater() || std::string(c.version) == "10.5.8");
    }
}

TEST_F(NDeviceInfoMacTest, DescriptionLeavesOutWhatTheMachineLacks)
{
    char scenario[512];
    snprintf(scenario, sizeof scenario, kFullScenario, "12.6.1");
    NSmartPtr<NDeviceInfoMac> info = infoFor(scenario);
    NSmartPtr<NString> description;
    info->copyDescription(description);
    EXPECT_EQ(infoText(description),
        "Mac OS X 12.6.1 MacBookPro16,1 cpus: Test CPU " + architectureName()
            + " l:6 p:6 2900 MHz s/n: C02XYZ locale: de-DE");

    info = infoFor(R"({"device": {"model": null, "cpuModel": null, "serialNumber": null, "cpuMHz": 0,
        "processorCount": 2}})");
    info->copyDescription(description);
    EXPECT_EQ(infoText(description), "Mac OS X 12.6.1 cpus: " + architectureName() + " l:2 p:2 locale: de-DE");
    NSmartPtr<NMutableDictionary> dictionary;
    info->copyInfoDictionary(dictionary);
    std::string entries = entriesOf(dictionary);
    // The model is always sent, empty when the machine has none.
    EXPECT_NE(entries.find("\nmodel=\n"), std::string::npos) << entries;
    EXPECT_EQ(entries.find("serial="), std::string::npos) << entries;
    EXPECT_EQ(entries.find("cpu_mhz="), std::string::npos) << entries;
    EXPECT_EQ(entries.find("cpu_model="), std::string::npos) << entries;
}

TEST_F(NDeviceInfoMacTest, NamesAndIdsWhenTheMachineHasNone)
{
    NSmartPtr<NDeviceInfoMac> info = infoFor(R"({"device": {"platformUUID": null, "localHostName": null,
        "computerName": null, "userName": null, "appVersion": null}})");
    NSmartPtr<NString> value;
    info->copyDeviceUID(value);
    EXPECT_EQ(infoText(value), "__no_device_uid__");
    info->copyHardwareDeviceUID(value);
    EXPECT_EQ(infoText(value), "__no_device_uid__");
    info->copyLocalHostName(value);
    EXPECT_EQ(infoText(value), "<unknown>");
    info->copyComputerName(value);
    EXPECT_EQ(infoText(value), "<unknown>");
    info->copyUserName(value);
    EXPECT_FALSE(value);
    info->copyAppVersion(value);
    EXPECT_FALSE(value);
    NSmartPtr<NMutableDictionary> dictionary;
    info->copyInfoDictionary(dictionary);
    std::string entries = entriesOf(dictionary);
    EXPECT_NE(entries.find("deviceuid=__no_device_uid__\n"), std::string::npos) << entries;
    EXPECT_NE(entries.find("deviceuidsw="), std::string::npos) << entries;
    EXPECT_EQ(entries.find("deviceuidhw="), std::string::npos) << entries;

    info = infoFor(R"({"device": {"localHostName": "studio", "computerName": "Studio Mac", "appVersion": "2.1"}})");
    info->copyLocalHostName(value);
    EXPECT_EQ(infoText(value), "studio");
    info->copyComputerName(value);
    EXPECT_EQ(infoText(value), "Studio Mac");
    info->copyAppVersion(value);
    EXPECT_EQ(infoText(value), "2.1");
    EXPECT_EQ(info->osType(), kNDeviceOSMacOSX);
}

TEST_F(NDeviceInfoMacTest, SoftwareDeviceIdIsKeptUntilRegenerated)
{
    NSmartPtr<NAppSettings> settings = sharedSettings();
    ASSERT_TRUE(settings);
    settings->removeObjectForKey(NSTR("__ndeviceinfouidsw__"));
    NSmartPtr<NDeviceInfoMac> info = infoFor(nullptr);
    NSmartPtr<NString> first;
    info->copySoftwareDeviceUID(first);
    ASSERT_TRUE(first);
    EXPECT_TRUE(isUpperCaseUUID(first->stdString())) << first->stdString();
    NSmartPtr<NString> again;
    NMakeObject<NDeviceInfoMac>()->copySoftwareDeviceUID(again);
    EXPECT_EQ(infoText(again), infoText(first));

    // A later run reads the same file.
    NAppSettingsFile* file = NCast<NAppSettingsFile>(settings);
    ASSERT_NE(file, nullptr);
    NSmartPtr<NAppSettingsFile> reread = NMakeObject<NAppSettingsFile>(file->path());
    NSmartPtr<NString> stored;
    reread->stringForKey(NSTR("__ndeviceinfouidsw__"), stored);
    EXPECT_EQ(infoText(stored), infoText(first));

    info->regenerateSoftwareDeviceUID();
    NSmartPtr<NString> renewed;
    info->copySoftwareDeviceUID(renewed);
    ASSERT_TRUE(renewed);
    EXPECT_NE(infoText(renewed), infoText(first));
    EXPECT_TRUE(isUpperCaseUUID(renewed->stdString()));
    reread = NMakeObject<NAppSettingsFile>(file->path());
    reread->stringForKey(NSTR("__ndeviceinfouidsw__"), stored);
    EXPECT_EQ(infoText(stored), infoText(renewed));
    NSmartPtr<NString> alternate;
    info->copyAlternateDeviceUID(alternate);
    EXPECT_EQ(infoText(alternate), infoText(renewed));
}

// Threads asking for the first time at once all get the one id stored.
TEST_F(NDeviceInfoMacTest, ConcurrentFirstAsksAgreeOnOneId)
{
    sharedSettings()->removeObjectForKey(NSTR("__ndeviceinfouidsw__"));
    NSmartPtr<NDeviceInfoMac> info = infoFor(nullptr);
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            NSmartPtr<NString> uid;
            info->copySoftwareDeviceUID(uid);
            seen[i] = infoText(uid);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    NSmartPtr<NString> stored;
    sharedSettings()->stringForKey(NSTR("__ndeviceinfouidsw__"), stored);
    EXPECT_EQ(infoText(stored), seen[0]);
}

TEST_F(NDeviceInfoMacTest, ProcessCPUUsageAveragesOverAtLeastASecond)
{
    NSmartPtr<NDeviceInfoMac> info = infoFor(nullptr);
    double now = 100;
    double cpu = 5;
    vmac::Machine::setClockForTesting([&] { return now; });
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    facts->setProcessCPUTimeForTesting([&](double* seconds) {
        *seconds = cpu;
        return NResult {};
    });
    struct Step {
        double now;
        double cpu;
        bool fault;
        double usage;
    };
    const Step steps[] = {
        { 100, 5, false, 0 },     // the first sample
        { 100.5, 5.4, false, 0 }, // too soon: the first sample stays
        { 102, 6, false, 50 },    // one second of processor time in two
        { 104, 10, false, 200 },  // two busy processors
        { 105, 10.5, true, 0 },   // no processor times: the sample stays
        { 106, 11, false, 50 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        now = step.now;
        cpu = step.cpu;
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        if (step.fault)
            faults->failNext("device.processTimes", -1);
        EXPECT_DOUBLE_EQ(info->processCPUUsage(), step.usage);
    }
}

TEST_F(NDeviceInfoMacTest, BatteryStateFromTheFirstPowerSource)
{
    struct Case {
        const char* scenario;
        int32_t result;
        bool present;
        bool charging;
        double level; // -1: left alone
        double seconds;
    };
    const Case cases[] = {
        { R"({})", 0, false, true, -1, -1 },
        { R"({"power": {"sources": [null]}})", 0, false, true, -1, -1 },
        { R"({"power": {"sources": [{"Current Capacity": 80, "Max Capacity": 100, "Time to Empty": 90,
            "Is Charging": false, "Power Source State": "Battery Power"}, {"Is Charging": true}]}})",
            0, true, false, 0.8, 5400 },
        { R"({"power": {"sources": [{"Current Capacity": 50, "Max Capacity": 0, "Power Source State": "AC Power"}]}})",
            0, true, true, -1, 0 },
        { R"({"power": {"sources": [{"Is Charging": true}]}})", 0, true, true, -1, 0 },
        { R"({"faults": {"power.sources": {"code": -1}}, "power": {"sources": [{"Is Charging": true}]}})", -1, false,
            false, -1, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        NSmartPtr<NDeviceInfoMac> info = infoFor(c.scenario);
        bool present = false;
        bool charging = false;
        double level = -1;
        double seconds = -1;
        EXPECT_EQ(info->getBatteryState(&present, &charging, &level, &seconds).m_code, c.result);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(charging, c.charging);
        EXPECT_DOUBLE_EQ(level, c.level);
        EXPECT_DOUBLE_EQ(seconds, c.seconds);
        // Every out-parameter may be left out.
        EXPECT_EQ(info->getBatteryState(nullptr, nullptr, nullptr, nullptr).m_code, c.result);
    }
}

TEST_F(NDeviceInfoMacTest, SharedInstanceIsTheRegisteredImplementation)
{
    NSmartPtr<NDeviceInfo> shared;
    NDeviceInfo::sharedInstance(shared);
    ASSERT_TRUE(shared);
    EXPECT_NE(NCast<NDeviceInfoMac>(shared), nullptr);
    NSmartPtr<NDeviceInfo> again;
    NDeviceInfo::sharedInstance(again);
    EXPECT_EQ(again.get(), shared.get());

    NSmartPtr<NDeviceAudioSession> session;
    NDeviceAudioSession::create(session);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->activate(), 0);
}

// The base class's answers, through a device that states only its type,
// version and architecture.
class FixedDeviceInfo : public NDeviceInfo {
    N_CLASS(FixedDeviceInfo, NDeviceInfo)
public:
    int32_t type = kNDeviceOSMacOSX;
    int32_t architecture = 2;
    NSmartPtr<NDictionary> extra;

    void copyDeviceUID(NSmartPtr<NString>& out) override { NString::withUTF8String("device-1", out); }
    void copySerialNumber(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyModel(NSmartPtr<NString>& out) override { NString::withUTF8String("Model1,1", out); }
    int32_t processorCount() override { return 4; }
    int32_t cpuSpeedMHz() override { return 0; }
    int32_t osType() override { return type; }
    void getOSVersion(int32_t* major, int32_t* minor, int32_t* patch) override
    {
        if (major)
            *major = 10;
        if (minor)
            *minor = 14;
        if (patch)
            *patch = 2;
    }
    int32_t cpuArchitecture() override { return architecture; }
    void copyExtraInfo(NSmartPtr<NDictionary>& out) override { out = extra; }
    void copyExtraDescription(NSmartPtr<NString>& out) override { NString::withUTF8String("(extra)", out); }
};

TEST(NDeviceInfo, DefaultsOfTheBaseClass)
{
    ScopedEnvironment environment;
    environment.set("LANGUAGE", "en");
    NSmartPtr<FixedDeviceInfo> info = NMakeObject<FixedDeviceInfo>();
    struct OSCase {
        int32_t type;
        const char* name;
        const char* tag;
    };
    const OSCase systems[] = {
        { 0, "Mac OS X", "macOS" },
        { 1, "iOS", "iOS" },
        { 2, "Android", "android" },
        { 3, "Windows", "windows" },
        { 4, "Windows RT", "windowsrt" },
        { 5, "Windows Phone", "windowsphone" },
        { 6, "Linux", "linux" },
        { 7, "FreeBSD", "freebsd" },
        { 8, "tvOS", "tvOS" },
        { 9, "wasm", "wasm" },
        { 10, "null", "unknown" },
        { -1, "null", "unknown" },
    };
    for (const OSCase& c : systems) {
        SCOPED_TRACE(c.type);
        info->type = c.type;
        NSmartPtr<NString> text;
        info->copyOSTypeName(text);
        EXPECT_EQ(infoText(text), c.name);
        info->copyOSProductName(text);
        EXPECT_EQ(infoText(text), c.name);
        info->copyOSTag(text);
        EXPECT_EQ(infoText(text), c.tag);
        // The version predicates hold for macOS only.
        EXPECT_EQ(info->isMacOS10_14OrLater(), c.type == 0);
        EXPECT_FALSE(info->isMacOS10_15OrLater());
    }
    const char* architectures[] = { "Unknown", "x86", "x86_64", "ARM", "ARM64", "Unknown", "Unknown" };
    for (int32_t code = 0; code < 7; ++code) {
        info->architecture = code;
        NSmartPtr<NString> name;
        info->copyCPUArchitectureName(name);
        EXPECT_EQ(infoText(name), architectures[code]) << code;
    }

    info->type = kNDeviceOSMacOSX;
    info->architecture = 2;
    NSmartPtr<NString> text;
    info->copySoftwareDeviceUID(text);
    EXPECT_FALSE(text);
    info->copyOSReleaseName(text);
    EXPECT_FALSE(text);
    info->copyOSVersionString(text);
    EXPECT_EQ(infoText(text), "10.14.2");
    EXPECT_EQ(info->processCPUUsage(), 0);
    bool present = true;
    EXPECT_EQ(info->getBatteryState(&present, nullptr, nullptr, nullptr).m_code, kNResultNotImplemented);
    EXPECT_TRUE(present);

    NSmartPtr<NMutableDictionary> extra;
    NMutableDictionary::create(extra);
    extra->setObjectForKey(NSTR("Other1,1"), NSTR("model"));
    extra->setObjectForKey(NSTR("yes"), NSTR("custom"));
    info->extra = extra.get();
    NSmartPtr<NMutableDictionary> dictionary;
    info->copyInfoDictionary(dictionary);
    EXPECT_EQ(entriesOf(dictionary),
        "cpu_arch=x86_64\ncpu_logical_cores=4\ncpu_physical_cores=4\ncustom=yes\ndeviceuid=device-1\nlocale=en\n"
        "model=Other1,1\nos=Mac OS X\nosTag=macOS\nos_version=10.14.2\n");
    info->copyDescription(text);
    EXPECT_EQ(infoText(text), "Mac OS X 10.14.2 Model1,1 cpus: x86_64 l:4 p:4 locale: en (extra)");
}

} // namespace
