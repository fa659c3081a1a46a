#include "platform/power/Power.h"

#include <gtest/gtest.h>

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

} // namespace
