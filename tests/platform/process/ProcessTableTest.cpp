#include "platform/process/ProcessTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZuShared/system/NProcessLookup.h"
#include "platform/notifications/DistributedNotifications.h"

namespace {

class ProcessTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::Machine::setClockForTesting([this] { return now; });
        vmac::ProcessTable::current(table);
        ASSERT_TRUE(table);
    }
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    static std::string nameOf(pid_t pid)
    {
        char* name = processNameForPid(pid);
        std::string text = name ? name : "";
        std::free(name);
        return text;
    }

    double now = 100;
    NSmartPtr<vmac::ProcessTable> table;
};

// The process lookup answers the machine's processes beside the real ones,
// by the same 15-byte comparison, and their names by id.
TEST_F(ProcessTableTest, LookupFindsMachineProcesses)
{
    EXPECT_EQ(findProcessIdByName("LockScreen"), -1);
    pid_t pid = table->launch({ "LockScreen", 0, "" });
    ASSERT_GE(pid, vmac::ProcessTable::kFirstProcessID);
    EXPECT_EQ(findProcessIdByName("LockScreen"), pid);
    EXPECT_EQ(findProcessIdByName("LockScree"), -1);
    EXPECT_EQ(nameOf(pid), "LockScreen");

    // A name longer than the system keeps is cut to 16 characters.
    pid_t longer = table->launch({ "AVeryLongProcessNameIndeed", 0, "" });
    EXPECT_EQ(nameOf(longer), "AVeryLongProcess");

    EXPECT_TRUE(table->terminate(pid));
    EXPECT_FALSE(table->terminate(pid));
    EXPECT_EQ(findProcessIdByName("LockScreen"), -1);
    EXPECT_EQ(nameOf(pid), "");
    EXPECT_EQ(table->launch({ "", 0, "" }), 0);
}

// A process shows up at its time on the machine's clock and quits when its
// notification is posted after its launch, not for one posted before.
TEST_F(ProcessTableTest, AppearsLateAndEndsOnItsNotification)
{
    NSmartPtr<vmac::DistributedNotifications> center;
    vmac::DistributedNotifications::current(center);
    center->post("quit.now", nullptr);
    pid_t pid = table->launch({ "Late", now + 5, "quit.now" });
    EXPECT_TRUE(table->isLaunched(pid));
    EXPECT_FALSE(table->isRunning(pid));
    EXPECT_EQ(findProcessIdByName("Late"), -1);
    now += 5;
    EXPECT_TRUE(table->isRunning(pid));
    EXPECT_EQ(findProcessIdByName("Late"), pid);
    center->post("quit.now", nullptr);
    EXPECT_FALSE(table->isRunning(pid));
    EXPECT_FALSE(table->isLaunched(pid));
}

TEST_F(ProcessTableTest, ScenarioListsRunningProcesses)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"processes":{"list":["Finder","Dock"]}})").m_code, 0);
    EXPECT_GT(findProcessIdByName("Finder"), 0);
    EXPECT_GT(findProcessIdByName("Dock"), 0);
    EXPECT_NE(vmac::Machine::resetForTesting(R"({"processes":{"list":[""]}})").m_code, 0);
    EXPECT_NE(vmac::Machine::resetForTesting(R"({"processes":{"list":[3]}})").m_code, 0);
}

} // namespace
