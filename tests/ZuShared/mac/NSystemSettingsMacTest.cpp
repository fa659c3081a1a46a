#include "ZuShared/mac/NSystemSettingsMac.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/notifications/DistributedNotifications.h"
#include "platform/services/ServiceManager.h"
#include "tests/support/NLogCapture.h"

namespace {

class StateListener : public NObject {
    N_CLASS(StateListener, NObject)
public:
    void changed() { ++calls; }
    int calls = 0;
};

class NSystemSettingsMacTest : public ::testing::Test {
protected:
    void SetUp() override { load(nullptr); }
    void TearDown() override
    {
        settings = nullptr;
        NMainRunLoop::shared()->runFor(0.01);
        (void)vmac::Machine::resetForTesting();
    }

    void load(const char* scenario)
    {
        settings = nullptr;
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario).m_code, 0);
        vmac::ServiceManager::current(services);
        vmac::DistributedNotifications::current(center);
        settings = NMakeObject<NSystemSettingsMac>();
        listener = NMakeObject<StateListener>();
        settings->m_serviceListeners.add(listener.get(), &StateListener::changed);
    }

    // Runs the main loop until every notification posted so far was
    // delivered.
    void deliver() { NMainRunLoop::shared()->runFor(0.02); }

    NSmartPtr<vmac::ServiceManager> services;
    NSmartPtr<vmac::DistributedNotifications> center;
    NSmartPtr<NSystemSettingsMac> settings;
    NSmartPtr<StateListener> listener;
};

// A person switches the service in the settings: the cache follows once,
// listeners run once; a notification without a change does nothing; the
// query asks the system even when notifications were missed.
TEST_F(NSystemSettingsMacTest, FollowsTheServiceState)
{
    NLogCapture log;
    EXPECT_FALSE(settings->cachedServiceEnabled());
    EXPECT_FALSE(settings->isScreenSharingEnabled());
    ASSERT_TRUE(services->switchJobAsSettingsDo(vmac::kScreenSharingJobLabel, true));
    deliver();
    EXPECT_TRUE(settings->cachedServiceEnabled());
    EXPECT_EQ(listener->calls, 1);
    ASSERT_TRUE(services->switchJobAsSettingsDo(vmac::kScreenSharingJobLabel, true));
    deliver();
    EXPECT_EQ(listener->calls, 1);
    // Another service's notification is not about this one.
    center->post(vmac::kInternetServiceStateNotification, "com.apple.smbd", nullptr);
    deliver();
    EXPECT_EQ(listener->calls, 1);

    uint64_t modify = 0;
    ASSERT_EQ(services->authorizationCreate({ vmac::kModifyDaemonsRight }, 3, &modify), 0);
    std::string error;
    ASSERT_TRUE(services->jobSetEnabled(modify, vmac::kScreenSharingJobLabel, false, error));
    EXPECT_FALSE(settings->isScreenSharingEnabled());
    EXPECT_TRUE(settings->cachedServiceEnabled());
    settings = nullptr;
    EXPECT_EQ(center->observerCount(NSystemSettingsMac::kServiceStateNotification), 0u);
    EXPECT_NE(log.text().find("SS service state changed to 1."), std::string::npos);
}

TEST_F(NSystemSettingsMacTest, SetEnabledSwitchesAndAnnounces)
{
    NLogCapture log;
    EXPECT_EQ(settings->setScreenSharingEnabled(true).m_code, 0);
    EXPECT_TRUE(settings->isScreenSharingEnabled());
    EXPECT_EQ(center->postedCount(NSystemSettingsMac::kSecurityNotification), 1u);
    EXPECT_EQ(center->postedCount(NSystemSettingsMac::kServiceStateNotification), 1u);
    deliver();
    // Not ignored: the echo brings the cache up to date.
    EXPECT_TRUE(settings->cachedServiceEnabled());
    EXPECT_EQ(listener->calls, 1);
    EXPECT_EQ(services->authorizationCount(), 0u);

    struct Case {
        const char* policy;
        const char* fault;
        const char* line;
    };
    const Case cases[] = {
        { "deny", nullptr, "AuthorizationCreate error -60005." },
        { "cancel", nullptr, "AuthorizationCreate error -60006." },
        { "grant", "serviceManagement.setEnabled", "SMJobSetEnabled error: [The operation couldn't be completed. (error -3)]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        std::string scenario = std::string(R"({"serviceManagement":{"authorization":")") + c.policy + "\"}}";
        load(scenario.c_str());
        if (c.fault) {
            NSmartPtr<vmac::Faults> faults;
            vmac::Faults::current(faults);
            faults->failNext(c.fault, -3, 1);
        }
        EXPECT_EQ(settings->setScreenSharingEnabled(true).m_code, -1);
        EXPECT_FALSE(settings->isScreenSharingEnabled());
        EXPECT_EQ(center->postedCount(NSystemSettingsMac::kServiceStateNotification), 0u);
        EXPECT_EQ(services->authorizationCount(), 0u);
    }
    const std::string& text = log.text();
    for (const Case& c : cases)
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
}

// Enabling through a root shell: the shell gets the command line as one
// argument; the two echoes are ignored once each; the rights are kept for
// the next run.
TEST_F(NSystemSettingsMacTest, EnableAsRootIgnoresItsEchoesOnce)
{
    NLogCapture log;
    EXPECT_EQ(settings->enableScreenSharingAsRoot().m_code, 0);
    EXPECT_TRUE(settings->isScreenSharingEnabled());
    EXPECT_TRUE(services->screenSharingRequestsPermission());
    auto launches = services->privilegedLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, "/bin/sh");
    EXPECT_EQ(launches[0].arguments,
        (std::vector<std::string> { "-c", NSystemSettingsMac::kEnableScreenSharingCommand }));
    EXPECT_TRUE(settings->ignoresNextServiceNotification());
    EXPECT_TRUE(settings->ignoresNextSecurityNotification());
    deliver();
    EXPECT_FALSE(settings->ignoresNextServiceNotification());
    EXPECT_FALSE(settings->ignoresNextSecurityNotification());
    // The echo was ignored, so the cache still says disabled.
    EXPECT_FALSE(settings->cachedServiceEnabled());
    EXPECT_EQ(listener->calls, 0);
    // The next notification counts.
    ASSERT_TRUE(services->switchJobAsSettingsDo(vmac::kScreenSharingJobLabel, true));
    deliver();
    EXPECT_TRUE(settings->cachedServiceEnabled());
    EXPECT_EQ(listener->calls, 1);

    EXPECT_TRUE(settings->hasAuthorization());
    EXPECT_EQ(settings->runAsRoot(NSTR("echo 'it''s quoted'")).m_code, 0);
    EXPECT_EQ(services->authorizationCount(), 1u);
    launches = services->privilegedLaunches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].arguments[1], "echo 'it''s quoted'");
    EXPECT_NE(log.text().find("ignoring."), std::string::npos);
}

// A root command that could not run announces nothing and sets no flag.
TEST_F(NSystemSettingsMacTest, EnableAsRootFailuresAnnounceNothing)
{
    struct Case {
        const char* scenario;
        const char* fault;
    };
    const Case cases[] = {
        { R"({"serviceManagement":{"authorization":"deny"}})", nullptr },
        { R"({"serviceManagement":{"authorization":"cancel"}})", nullptr },
        { nullptr, "authorization.execute" },
        { nullptr, "authorization.create" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : c.scenario);
        load(c.scenario);
        if (c.fault) {
            NSmartPtr<vmac::Faults> faults;
            vmac::Faults::current(faults);
            faults->failNext(c.fault, -60031, 1);
        }
        EXPECT_EQ(settings->enableScreenSharingAsRoot().m_code, -1);
        EXPECT_FALSE(settings->isScreenSharingEnabled());
        EXPECT_FALSE(settings->ignoresNextServiceNotification());
        EXPECT_FALSE(settings->ignoresNextSecurityNotification());
        EXPECT_EQ(center->postedCount(NSystemSettingsMac::kServiceStateNotification), 0u);
        EXPECT_EQ(center->postedCount(NSystemSettingsMac::kSecurityNotification), 0u);
    }
}

TEST_F(NSystemSettingsMacTest, SharedInstance)
{
    NSmartPtr<NSystemSettingsMac> first, second;
    NSystemSettingsMac::sharedInstance(first);
    NSystemSettingsMac::sharedInstance(second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
}

} // namespace
