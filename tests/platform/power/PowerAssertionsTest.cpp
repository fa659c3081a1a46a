#include "platform/power/Power.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/Faults.h"

namespace {

class PowerAssertionsTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::Power> load()
    {
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        NSmartPtr<vmac::Power> power;
        vmac::Power::current(power);
        return power;
    }
};

TEST_F(PowerAssertionsTest, CreatedAssertionsAreListedUntilReleased)
{
    NSmartPtr<vmac::Power> power = load();
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(power->createAssertion("NoDisplaySleepAssertion", vmac::kPowerAssertionLevelOn, "one", &first), 0);
    ASSERT_EQ(power->createAssertion("NoIdleSleepAssertion", vmac::kPowerAssertionLevelOff, "two", &second), 0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    ASSERT_EQ(power->assertions().size(), 2u);
    EXPECT_EQ(power->assertions()[0].name, "one");
    EXPECT_TRUE(power->isAsserted("NoDisplaySleepAssertion"));
    EXPECT_FALSE(power->isAsserted("NoIdleSleepAssertion")); // level off

    EXPECT_EQ(power->releaseAssertion(first), 0);
    EXPECT_EQ(power->releaseAssertion(first), vmac::kPowerErrorNotFound);
    EXPECT_EQ(power->releaseAssertion(0), vmac::kPowerErrorNotFound);
    EXPECT_FALSE(power->isAsserted("NoDisplaySleepAssertion"));
    ASSERT_EQ(power->assertions().size(), 1u);
    EXPECT_EQ(power->assertions()[0].id, second);
}

TEST_F(PowerAssertionsTest, RefusalsAndFaultsChangeNothing)
{
    NSmartPtr<vmac::Power> power = load();
    uint32_t id = 0;
    EXPECT_EQ(power->createAssertion("", vmac::kPowerAssertionLevelOn, "x", &id), vmac::kPowerErrorBadArgument);
    EXPECT_EQ(power->createAssertion("T", 7, "x", &id), vmac::kPowerErrorBadArgument);
    EXPECT_EQ(power->createAssertion("T", vmac::kPowerAssertionLevelOn, "", &id), vmac::kPowerErrorBadArgument);
    EXPECT_EQ(power->declareUserActivity("x", 9, &id), vmac::kPowerErrorBadArgument);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("power.assertionCreate", -7, 1);
    EXPECT_EQ(power->createAssertion("T", vmac::kPowerAssertionLevelOn, "x", &id), -7);
    faults->failNext("power.userActivity", -8, 1);
    EXPECT_EQ(power->declareUserActivity("x", vmac::kPowerUserActiveLocal, &id), -8);
    EXPECT_TRUE(power->assertions().empty());
    EXPECT_TRUE(power->userActivity().empty());

    ASSERT_EQ(power->createAssertion("T", vmac::kPowerAssertionLevelOn, "x", &id), 0);
    faults->failNext("power.assertionRelease", -9, 1);
    EXPECT_EQ(power->releaseAssertion(id), -9);
    EXPECT_EQ(power->assertions().size(), 1u);
    ASSERT_EQ(power->declareUserActivity("wake", vmac::kPowerUserActiveLocal, &id), 0);
    ASSERT_EQ(power->userActivity().size(), 1u);
    EXPECT_EQ(power->userActivity()[0].name, "wake");
}

// A host declares activity at every video start for as long as it runs:
// only the newest declarations stay, oldest first, each with its own name
// and type.
TEST_F(PowerAssertionsTest, KeepsOnlyTheNewestDeclarations)
{
    NSmartPtr<vmac::Power> power = load();
    const size_t kept = vmac::Power::kUserActivityKept;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < 3 * kept + 5; ++i) {
        uint32_t id = 0;
        int32_t type = i % 3 ? vmac::kPowerUserActiveLocal : vmac::kPowerUserActiveRemote;
        // Longer than a short string's inline room, as the host's own name is.
        ASSERT_EQ(power->declareUserActivity("declaration number " + std::to_string(i), type, &id), 0);
        ids.push_back(id);
        std::vector<vmac::PowerUserActivity> listed = power->userActivity();
        size_t first = i + 1 > kept ? i + 1 - kept : 0;
        ASSERT_EQ(listed.size(), i + 1 - first) << i;
        for (size_t at = 0; at < listed.size(); ++at) {
            SCOPED_TRACE(testing::Message() << "after " << i << ", entry " << at);
            EXPECT_EQ(listed[at].id, ids[first + at]);
            EXPECT_EQ(listed[at].name, "declaration number " + std::to_string(first + at));
            EXPECT_EQ(listed[at].type,
                (first + at) % 3 ? vmac::kPowerUserActiveLocal : vmac::kPowerUserActiveRemote);
        }
    }
}

} // namespace
