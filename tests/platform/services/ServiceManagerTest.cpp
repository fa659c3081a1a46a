#include "platform/services/ServiceManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/notifications/DistributedNotifications.h"

namespace {

constexpr uint32_t kAsk = vmac::kAuthorizationFlagInteractionAllowed | vmac::kAuthorizationFlagExtendRights;

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::ServiceManager::current(services);
        ASSERT_TRUE(services);
    }
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    uint64_t adminAuthorization()
    {
        uint64_t authorization = 0;
        EXPECT_EQ(services->authorizationCreate({ vmac::kAdminRight }, kAsk, &authorization), 0);
        return authorization;
    }

    NSmartPtr<vmac::ServiceManager> services;
};

TEST_F(ServiceManagerTest, PolicyDecidesRights)
{
    struct Case {
        vmac::ServiceManager::Policy policy;
        uint32_t flags;
        int32_t status;
    };
    const Case cases[] = {
        { vmac::ServiceManager::Policy::Grant, kAsk, vmac::kAuthorizationSuccess },
        { vmac::ServiceManager::Policy::Deny, kAsk, vmac::kAuthorizationDenied },
        { vmac::ServiceManager::Policy::Cancel, kAsk, vmac::kAuthorizationCanceled },
        // Without interaction nobody can type a password.
        { vmac::ServiceManager::Policy::Grant, vmac::kAuthorizationFlagExtendRights, vmac::kAuthorizationDenied },
        { vmac::ServiceManager::Policy::Grant, vmac::kAuthorizationFlagInteractionAllowed, vmac::kAuthorizationDenied },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.policy));
        services->setPolicyForTesting(c.policy);
        uint64_t authorization = 0;
        EXPECT_EQ(services->authorizationCreate({ vmac::kModifyDaemonsRight }, c.flags, &authorization), c.status);
        // An empty authorization needs nobody's consent.
        uint64_t empty = 0;
        EXPECT_EQ(services->authorizationCreate({}, c.flags, &empty), 0);
        EXPECT_EQ(services->authorizationCopyRights(empty, { vmac::kAdminRight }, c.flags), c.status);
        EXPECT_EQ(services->authorizationFree(empty), 0);
        if (authorization)
            EXPECT_EQ(services->authorizationFree(authorization), 0);
    }
    EXPECT_EQ(services->authorizationCount(), 0u);
    EXPECT_EQ(services->authorizationFree(12345), vmac::kAuthorizationInvalidRef);
    EXPECT_EQ(services->authorizationCopyRights(12345, { vmac::kAdminRight }, kAsk), vmac::kAuthorizationInvalidRef);
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"serviceManagement":{"authorization":"deny"}})").m_code, 0);
    vmac::ServiceManager::current(services);
    uint64_t authorization = 0;
    EXPECT_EQ(services->authorizationCreate({ vmac::kAdminRight }, kAsk, &authorization), vmac::kAuthorizationDenied);
    EXPECT_NE(vmac::Machine::resetForTesting(R"({"serviceManagement":{"authorization":"maybe"}})").m_code, 0);
}

TEST_F(ServiceManagerTest, SwitchingAJobNeedsTheRight)
{
    EXPECT_FALSE(services->jobIsEnabled(vmac::kScreenSharingJobLabel));
    std::string error;
    uint64_t admin = adminAuthorization();
    EXPECT_FALSE(services->jobSetEnabled(admin, vmac::kScreenSharingJobLabel, true, error));
    EXPECT_NE(error.find("not authorized"), std::string::npos);
    uint64_t modify = 0;
    ASSERT_EQ(services->authorizationCreate({ vmac::kModifyDaemonsRight }, kAsk, &modify), 0);
    EXPECT_FALSE(services->jobSetEnabled(modify, "com.example.unknown", true, error));
    EXPECT_TRUE(services->jobSetEnabled(modify, vmac::kScreenSharingJobLabel, true, error));
    EXPECT_TRUE(services->jobIsEnabled(vmac::kScreenSharingJobLabel));
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"serviceManagement":{"jobs":{"com.apple.screensharing":true}}})").m_code, 0);
    vmac::ServiceManager::current(services);
    EXPECT_TRUE(services->jobIsEnabled(vmac::kScreenSharingJobLabel));
}

// A privileged launch runs nothing: it is recorded as an argument vector,
// and only the known screen-sharing command lines of a shell change state.
TEST_F(ServiceManagerTest, PrivilegedLaunchRecordsAndAppliesKnownCommands)
{
    uint64_t noRights = 0;
    ASSERT_EQ(services->authorizationCreate({}, kAsk, &noRights), 0);
    EXPECT_EQ(services->executeWithPrivileges(noRights, "/bin/sh", { "-c", "true" }), vmac::kAuthorizationDenied);
    EXPECT_TRUE(services->privilegedLaunches().empty());

    uint64_t admin = adminAuthorization();
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        bool enabled;
        bool asks;
    };
    const Case cases[] = {
        { "/bin/sh", { "-c", "rm -rf /tmp/nothing" }, false, false },
        { "/bin/echo", { "launchctl load -w /System/Library/LaunchDaemons/com.apple.screensharing.plist" }, false,
            false },
        { "/bin/sh",
            { "-c",
                "defaults write /Library/Preferences/com.apple.RemoteManagement.plist ScreenSharingReqPermEnabled "
                "-bool true\n      launchctl load -w /System/Library/LaunchDaemons/com.apple.screensharing.plist" },
            true, true },
        { "/bin/sh", { "-c", "launchctl unload -w /System/Library/LaunchDaemons/com.apple.screensharing.plist" },
            false, true },
    };
    size_t launches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(services->executeWithPrivileges(admin, c.program, c.arguments), 0);
        EXPECT_EQ(services->jobIsEnabled(vmac::kScreenSharingJobLabel), c.enabled);
        EXPECT_EQ(services->screenSharingRequestsPermission(), c.asks);
        auto recorded = services->privilegedLaunches();
        ASSERT_EQ(recorded.size(), ++launches);
        EXPECT_EQ(recorded.back().program, c.program);
        EXPECT_EQ(recorded.back().arguments, c.arguments);
    }
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("authorization.execute", vmac::kAuthorizationToolExecuteFailure, 1);
    EXPECT_EQ(services->executeWithPrivileges(admin, "/bin/sh", { "-c", "true" }),
        vmac::kAuthorizationToolExecuteFailure);
    EXPECT_EQ(services->privilegedLaunches().size(), launches);
}

// What a person does in the settings reaches observers of the job's object.
TEST_F(ServiceManagerTest, SettingsSwitchPostsTheServiceState)
{
    NSmartPtr<vmac::DistributedNotifications> center;
    vmac::DistributedNotifications::current(center);
    struct Heard {
        int count = 0;
        bool state = false;
    };
    static Heard forJob, forOther, forAny;
    forJob = forOther = forAny = Heard {};
    auto record = [](vmac::DistributedNotifications*, const void* observer, const char*, NDictionary* userInfo) {
        Heard* heard = static_cast<Heard*>(const_cast<void*>(observer));
        ++heard->count;
        heard->state = userInfo && userInfo->boolForKey(NSTR("state"));
    };
    ASSERT_TRUE(center->addObserver(&forJob, record, vmac::kInternetServiceStateNotification, vmac::kScreenSharingJobLabel));
    ASSERT_TRUE(center->addObserver(&forOther, record, vmac::kInternetServiceStateNotification, "com.apple.other"));
    ASSERT_TRUE(center->addObserver(&forAny, record, vmac::kInternetServiceStateNotification, nullptr));
    EXPECT_TRUE(services->switchJobAsSettingsDo(vmac::kScreenSharingJobLabel, true));
    EXPECT_FALSE(services->switchJobAsSettingsDo("com.example.unknown", true));
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([] { return forJob.count == 1 && forAny.count == 1; }, 2));
    EXPECT_TRUE(forJob.state);
    EXPECT_EQ(forOther.count, 0);
    EXPECT_TRUE(services->jobIsEnabled(vmac::kScreenSharingJobLabel));
    center->removeObserver(&forJob, nullptr);
    center->removeObserver(&forOther, nullptr);
    center->removeObserver(&forAny, nullptr);
}

} // namespace
