#include "platform/device/DeviceFacts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string factText(NString* string)
{
    return string ? string->stdString() : std::string("null");
}

class DeviceFactsTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    NSmartPtr<vmac::DeviceFacts> load(const char* json)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0);
        NSmartPtr<vmac::DeviceFacts> facts;
        vmac::DeviceFacts::current(facts);
        return facts;
    }
};

// Python reads the same facts its own way: host name, processor count and
// model, user, and the hardware id derived from the machine id.
TEST_F(DeviceFactsTest, RealFactsAgreeWithPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    const char* program = R"(
import hashlib, os, pwd, socket, uuid
print(socket.gethostname().split('.')[0])
print(os.sysconf('SC_NPROCESSORS_ONLN'))
model = ''
for line in open('/proc/cpuinfo'):
    key, _, value = line.partition(':')
    if key.strip() == 'model name':
        model = value.strip()
        break
print(model or 'null')
entry = pwd.getpwuid(os.geteuid())
print(entry.pw_name)
print(entry.pw_gecos.split(',')[0].strip() or entry.pw_name)
try:
    mid = open('/etc/machine-id').read().strip()
    d = bytearray(hashlib.sha256(b'zu-vmac-hardware-id:' + mid.encode()).digest())
    print(str(uuid.UUID(bytes=bytes(d[:16]), version=4)).upper())
    print('VM' + d[16:21].hex().upper())
except OSError:
    print('null')
    print('null')
)";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output)) << output;
    std::istringstream lines(output);
    std::vector<std::string> expected;
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    ASSERT_EQ(expected.size(), 7u) << output;

    NSmartPtr<vmac::DeviceFacts> facts = load(nullptr);
    NSmartPtr<NString> value;
    facts->localHostName(value);
    EXPECT_EQ(factText(value), expected[0]);
    EXPECT_EQ(std::to_string(facts->processorCount()), expected[1]);
    facts->cpuModel(value);
    if (expected[2] != "null") {
        EXPECT_EQ(factText(value), expected[2]);
    }
    facts->userName(value);
    EXPECT_EQ(factText(value), expected[3]);
    facts->fullUserName(value);
    EXPECT_EQ(factText(value), expected[4]);
    facts->platformUUID(value);
    EXPECT_EQ(factText(value), expected[5]);
    facts->serialNumber(value);
    EXPECT_EQ(factText(value), expected[6]);
}

TEST_F(DeviceFactsTest, ScenarioNamesFactsOrSaysThereAreNone)
{
    NSmartPtr<vmac::DeviceFacts> facts = load(R"({"device": {
        "platformUUID": "11111111-2222-3333-4444-555555555555", "serialNumber": "C02XYZ",
        "model": "iMac17,1", "localHostName": "studio", "computerName": "Studio Mac",
        "cpuModel": "Test CPU", "userName": "ann", "fullUserName": "Ann Example", "appVersion": "1.2.3",
        "osVersion": "10.15", "processorCount": 6, "cpuMHz": 2900}})");
    ASSERT_TRUE(facts);
    struct Case {
        void (vmac::DeviceFacts::*read)(NSmartPtr<NString>&);
        const char* given;
    };
    const Case cases[] = {
        { &vmac::DeviceFacts::platformUUID, "11111111-2222-3333-4444-555555555555" },
        { &vmac::DeviceFacts::serialNumber, "C02XYZ" },
        { &vmac::DeviceFacts::model, "iMac17,1" },
        { &vmac::DeviceFacts::localHostName, "studio" },
        { &vmac::DeviceFacts::computerName, "Studio Mac" },
        { &vmac::DeviceFacts::cpuModel, "Test CPU" },
        { &vmac::DeviceFacts::userName, "ann" },
        { &vmac::DeviceFacts::fullUserName, "Ann Example" },
        { &vmac::DeviceFacts::appVersion, "1.2.3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        NSmartPtr<NString> value;
        (facts.get()->*c.read)(value);
        EXPECT_EQ(factText(value), c.given);
    }
    int32_t version[3] = { -1, -1, -1 };
    facts->osVersion(&version[0], &version[1], &version[2]);
    EXPECT_EQ(version[0], 10);
    EXPECT_EQ(version[1], 15);
    EXPECT_EQ(version[2], 0);
    EXPECT_EQ(facts->processorCount(), 6);
    EXPECT_EQ(facts->cpuMHz(), 2900);

    facts = load(R"({"device": {"platformUUID": null, "serialNumber": null, "model": null,
        "localHostName": null, "computerName": null, "cpuModel": null, "userName": null, "fullUserName": null,
        "appVersion": null, "osVersion": null, "processorCount": null, "cpuMHz": null}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        NSmartPtr<NString> value;
        (facts.get()->*c.read)(value);
        EXPECT_EQ(factText(value), "null");
    }
    facts->osVersion(&version[0], &version[1], &version[2]);
    EXPECT_EQ(version[0] + version[1] + version[2], 0);
    EXPECT_EQ(facts->processorCount(), 0);
    EXPECT_EQ(facts->cpuMHz(), 0);
}

TEST_F(DeviceFactsTest, ProcessCPUTimeGrowsWithWorkAndHasAFaultPoint)
{
    NSmartPtr<vmac::DeviceFacts> facts = load(nullptr);
    double before = -1;
    ASSERT_EQ(facts->processCPUTime(&before).m_code, 0);
    EXPECT_GE(before, 0);
    volatile uint64_t sink = 0;
    double after = before;
    // Work until the kernel's accounting shows it (a tick or two).
    for (int round = 0; round < 200 && after <= before; ++round) {
        for (uint64_t i = 0; i < 2000000; ++i)
            sink = sink + i * i;
        ASSERT_EQ(facts->processCPUTime(&after).m_code, 0);
    }
    EXPECT_GT(after, before);

    facts = load(R"({"faults": {"device.processTimes": {"code": -8}}})");
    double untouched = 42;
    EXPECT_EQ(facts->processCPUTime(&untouched).m_code, -8);
    EXPECT_EQ(untouched, 42);
}

} // namespace
