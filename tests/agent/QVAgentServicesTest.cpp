#include <gtest/gtest.h>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentServiceDesc.h"
#include "agent/QVAgentSettingsKeys.h"
#include "platform/machine/Machine.h"
#include "tests/agent/QVAgentTestSupport.h"

namespace {

using namespace agenttest;

// A full agent's discovery finds screen sharing on the VNC port 5900: the
// gateway hears of it and the agent lists it.
TEST_F(AgentTest, FullAgentReportsDiscoveredServices)
{
    ASSERT_EQ(
        vmac::Machine::resetForTesting(R"({"serviceManagement":{"jobs":{"com.apple.screensharing":true}}})").m_code,
        0);
    NSmartPtr<NMutableArray> capabilities;
    NMutableArray::create(capabilities);
    agent->stateChanged.removeTarget(recorder.get());
    agent = NMakeObject<QVAgent>(NSTR("com.example.zu"), NSTR("zoro-d"), NSTR("1.0.0"), false, capabilities.get(),
        NSTR("hw-1"), NSTR("sw-1"), nullptr);
    agent->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) { });
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    settings->setObjectForKey(yes, kQVAgentEnableVNC);
    settings->setIntForKey(5900, kQVAgentVNCPort);
    agent->applySettings(settings);
    agent->start();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("svcupdate") == 1; }));
    NSmartPtr<NDictionary> params;
    gateway.requestsNamed("svcupdate")[0]->getDictionary(NSTR("params"), params);
    ASSERT_TRUE(params);
    NSmartPtr<NArray> services;
    params->getArray(NSTR("services"), services);
    ASSERT_TRUE(services);
    bool vncListed = false;
    for (uint64_t i = 0; i < services->count(); ++i) {
        auto* entry = NCast<NDictionary>(services->objectAtIndexNoRetain(i));
        ASSERT_TRUE(entry);
        NSmartPtr<NString> type;
        entry->getString(NSTR("type"), type);
        NSmartPtr<NNumber> port;
        entry->getNumber(NSTR("port"), port);
        if (type && type->stdString() == "vnc" && port && port->intValue() == 5900)
            vncListed = true;
    }
    EXPECT_TRUE(vncListed);
    NSmartPtr<NArray> listed;
    agent->copyServices(listed);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->count(), 1u);
    NSmartPtr<NString> text;
    listed->objectAtIndexNoRetain(0)->description(text);
    EXPECT_EQ(text->stdString(), "vnc:5900 online");
    agent->stop();
    (void)vmac::Machine::resetForTesting();
}

} // namespace
