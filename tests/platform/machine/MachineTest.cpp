#include "platform/machine/Machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/device/DeviceFacts.h"
#include "platform/machine/Faults.h"
#include "platform/network/Network.h"
#include "platform/power/Power.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NLogCapture.h"

namespace {

std::string modelNow()
{
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    NSmartPtr<NString> model;
    if (facts)
        facts->model(model);
    return model ? model->stdString() : std::string("null");
}

class MachineTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }
};

TEST_F(MachineTest, DefaultScenarioHasEveryServiceWithItsDefaults)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    for (const char* section : { "device", "network", "power", "faults" }) {
        SCOPED_TRACE(section);
        NSmartPtr<vmac::Service> service;
        vmac::Machine::shared()->serviceForSection(section, service);
        ASSERT_TRUE(service);
        EXPECT_STREQ(service->sectionName(), section);
    }
    NSmartPtr<vmac::Service> none;
    vmac::Machine::shared()->serviceForSection("nosuch", none);
    EXPECT_FALSE(none);

    EXPECT_EQ(modelNow(), "MacBookPro16,1");
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    facts->osVersion(&major, &minor, &patch);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 120601);
    NSmartPtr<NString> version;
    facts->appVersion(version);
    EXPECT_FALSE(version);

    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    NSmartPtr<NArray> sources;
    ASSERT_EQ(power->copyPowerSources(sources).m_code, 0);
    EXPECT_EQ(sources->count(), 0u);

    NSmartPtr<NString> name;
    vmac::Machine::shared()->scenarioName(name);
    EXPECT_FALSE(name);
}

TEST_F(MachineTest, RefusedScenariosKeepTheCurrentMachine)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"name": "good", "device": {"model": "Good1,1"}})").m_code, 0);
    NSmartPtr<vmac::Service> before;
    vmac::Machine::shared()->serviceForSection("device", before);

    struct Case {
        const char* json;
        const char* logged;
    };
    const Case cases[] = {
        { R"({"device": )", "scenario: scenario: not JSON" },
        { "[1, 2]", "the top level is no object" },
        { "device", "the top level is no object" },
        { R"({"device": 5})", "scenario.device: expected an object" },
        { R"({"printer": {}})", "scenario.printer: unknown key" },
        { R"({"device": {"modle": "x"}})", "device.modle: unknown key" },
        { R"({"device": {"model": 5}})", "device.model: expected a string" },
        { R"({"device": {"osVersion": "12.x"}})", "device.osVersion: expected \"major.minor.patch\"" },
        { R"({"device": {"osVersion": "1.2.3.4"}})", "device.osVersion" },
        { R"({"device": {"processorCount": 0}})", "device.processorCount: integer out of range" },
        { R"({"device": {"cpuMHz": 2.5}})", "device.cpuMHz: expected an integer" },
        { R"({"faults": {"network.routes": {"code": 1}}})", "faults.network.routes.code: integer out of range" },
        { R"({"faults": {"network.routes": {}}})", "a fault needs a negative code" },
        { R"({"network": {"reachability": {"via": "en0"}}})", "network.reachability.reachable" },
        { R"({"network": {"interfaces": {"eth0": {"up": true}}}})", "network.interfaces.eth0.up: unknown key" },
        { R"({"power": {"sources": [5]}})", "each source is an object or null" },
        { R"({"name": 3})", "scenario.name: expected a string" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NLogCapture log;
        EXPECT_EQ(vmac::Machine::resetForTesting(c.json).m_code, kNResultInvalidArguments);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(modelNow(), "Good1,1");
        NSmartPtr<vmac::Service> after;
        vmac::Machine::shared()->serviceForSection("device", after);
        EXPECT_EQ(after.get(), before.get());
    }
    NSmartPtr<NString> name;
    vmac::Machine::shared()->scenarioName(name);
    EXPECT_EQ(name ? name->stdString() : "null", "good");
}

TEST_F(MachineTest, ScenarioFileNamedByTheEnvironment)
{
    filetest::TemporaryDirectory folder;
    std::string path = folder.join("scenario.json");
    std::ofstream(path) << R"({"name": "from a file", "device": {"model": "File9,9"}})";
    ScopedEnvironment environment;
    environment.set("ZU_VMAC_SCENARIO", path.c_str());
    ASSERT_EQ(vmac::Machine::shared()->loadFromEnvironment().m_code, 0);
    EXPECT_EQ(modelNow(), "File9,9");

    // Without the variable the built-in default comes back.
    environment.set("ZU_VMAC_SCENARIO", nullptr);
    ASSERT_EQ(vmac::Machine::shared()->loadFromEnvironment().m_code, 0);
    EXPECT_EQ(modelNow(), "MacBookPro16,1");

    ASSERT_EQ(vmac::Machine::shared()->loadFile(path.c_str()).m_code, 0);
    EXPECT_EQ(vmac::Machine::shared()->loadFile(folder.join("missing.json").c_str()).m_code, kNResultNotFound);
    EXPECT_EQ(vmac::Machine::shared()->loadFile(folder.path().c_str()).m_code, kNResultNotFound);
    // A file past the bound is refused before it is read.
    std::string large = folder.join("large.json");
    int fd = open(large.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 * 1024 * 1024 + 1), 0);
    close(fd);
    EXPECT_EQ(vmac::Machine::shared()->loadFile(large.c_str()).m_code, kNResultOverflow);
    std::ofstream(folder.join("binary.json"), std::ios::binary) << std::string("{\"name\": \"\xff\xfe\"}");
    EXPECT_EQ(vmac::Machine::shared()->loadFile(folder.join("binary.json").c_str()).m_code, kNResultInvalidArguments);
    EXPECT_EQ(modelNow(), "File9,9");
}

TEST_F(MachineTest, ALoadStartsFromFreshState)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("network.routes", -112, -1);
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    network->setReachabilityForTesting(true, "en0");
    vmac::Machine::setClockForTesting([] { return 1234.5; });
    EXPECT_EQ(vmac::Machine::now(), 1234.5);
    EXPECT_EQ(vmac::Faults::check("network.routes").m_code, -112);

    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> freshFaults;
    vmac::Faults::current(freshFaults);
    EXPECT_NE(freshFaults.get(), faults.get());
    EXPECT_EQ(vmac::Faults::check("network.routes").m_code, 0);
    NSmartPtr<vmac::Network> freshNetwork;
    vmac::Network::current(freshNetwork);
    vmac::ReachabilityOverride given;
    EXPECT_FALSE(freshNetwork->reachabilityOverride(given));
    EXPECT_NE(vmac::Machine::now(), 1234.5);
    double first = vmac::Machine::now();
    EXPECT_GE(vmac::Machine::now(), first);
}

TEST_F(MachineTest, FaultsFailTheArmedNumberOfTimes)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"faults": {"power.sources": {"code": -9, "times": 1},
        "device.processTimes": {"code": -8}}})")
                  .m_code,
        0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    EXPECT_EQ(vmac::Faults::check("power.sources").m_code, -9);
    EXPECT_EQ(vmac::Faults::check("power.sources").m_code, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vmac::Faults::check("device.processTimes").m_code, -8);
    EXPECT_EQ(faults->failures("device.processTimes"), 3u);
    faults->clear("device.processTimes");
    EXPECT_EQ(vmac::Faults::check("device.processTimes").m_code, 0);

    faults->failNext("network.links", -5, 2);
    EXPECT_EQ(vmac::Faults::check("network.links").m_code, -5);
    EXPECT_EQ(vmac::Faults::check("network.links").m_code, -5);
    EXPECT_EQ(vmac::Faults::check("network.links").m_code, 0);
    EXPECT_EQ(faults->failures("network.links"), 2u);
    // A fault with a success code would inject nothing: it fails with -1.
    faults->failNext("network.addresses", 0);
    EXPECT_EQ(vmac::Faults::check("network.addresses").m_code, kNResultFail);
    EXPECT_EQ(vmac::Faults::check("never.armed").m_code, 0);
}

} // namespace

// A lost desktop is told once, to the handler in place, on the teller's
// thread; a loss told before any handler is there waits for the first one
// set; a handler taken away hears nothing more.
TEST(MachineDesktopLost, ToldOnceToTheHandlerInPlaceOrTheFirstOneSet)
{
    struct Case {
        const char* name;
        bool handlerFirst;
    };
    const Case cases[] = { { "handler, then the loss", true }, { "the loss, then a handler", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::Machine::resetDesktopLostForTesting();
        std::vector<std::string> told;
        auto handler = [&told](const std::string& what) { told.push_back(what); };
        if (c.handlerFirst)
            vmac::Machine::setDesktopLostHandler(handler);
        EXPECT_FALSE(vmac::Machine::desktopWasLost());
        vmac::Machine::desktopLost("the X display :7");
        EXPECT_TRUE(vmac::Machine::desktopWasLost());
        EXPECT_EQ(told.size(), c.handlerFirst ? 1u : 0u);
        if (!c.handlerFirst)
            vmac::Machine::setDesktopLostHandler(handler);
        // Lost again (another thread of the same desktop, say): not told
        // twice; a new handler is not told an old loss again.
        vmac::Machine::desktopLost("the X display :7");
        vmac::Machine::setDesktopLostHandler(handler);
        EXPECT_EQ(told, (std::vector<std::string> { "the X display :7" }));
        vmac::Machine::setDesktopLostHandler(nullptr);
    }
    // No handler: the loss is kept, nobody is called.
    vmac::Machine::resetDesktopLostForTesting();
    vmac::Machine::desktopLost("the X display :8");
    EXPECT_TRUE(vmac::Machine::desktopWasLost());
    vmac::Machine::resetDesktopLostForTesting();
}
