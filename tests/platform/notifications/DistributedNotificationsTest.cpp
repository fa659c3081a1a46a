#include "platform/notifications/DistributedNotifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"

namespace {

struct Heard {
    std::vector<std::string> names;
    bool onMainThread = true;
    vmac::DistributedNotifications* removeOther = nullptr;
    const void* other = nullptr;
};

void recordNotification(vmac::DistributedNotifications*, const void* observer, const char* name, NDictionary*)
{
    Heard* heard = static_cast<Heard*>(const_cast<void*>(observer));
    heard->names.push_back(name);
    heard->onMainThread = heard->onMainThread && NMainRunLoop::isMainThread();
    if (heard->removeOther)
        heard->removeOther->removeObserver(heard->other, nullptr);
}

class DistributedNotificationsTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

TEST_F(DistributedNotificationsTest, ObserversHearTheirNamesOnTheMainThread)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::DistributedNotifications> center;
    vmac::DistributedNotifications::current(center);
    ASSERT_TRUE(center);
    Heard first;
    Heard second;
    Heard other;
    ASSERT_TRUE(center->addObserver(&first, &recordNotification, vmac::DistributedNotifications::kSystemBeep));
    ASSERT_TRUE(center->addObserver(&first, &recordNotification, vmac::DistributedNotifications::kSystemBeep));
    ASSERT_TRUE(center->addObserver(&second, &recordNotification, vmac::DistributedNotifications::kSystemBeep));
    ASSERT_TRUE(center->addObserver(&other, &recordNotification, "com.example.other"));
    EXPECT_FALSE(center->addObserver(nullptr, &recordNotification, "x"));
    EXPECT_EQ(center->observerCount(vmac::DistributedNotifications::kSystemBeep), 2u);

    center->ringSystemBeep();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return second.names.size() == 1; }, 5.0));
    EXPECT_EQ(first.names, std::vector<std::string> { vmac::DistributedNotifications::kSystemBeep });
    EXPECT_TRUE(other.names.empty());
    EXPECT_TRUE(first.onMainThread && second.onMainThread);
    EXPECT_EQ(center->postedCount(vmac::DistributedNotifications::kSystemBeep), 1u);

    // An observer removed by an earlier one during a delivery is not called.
    first.removeOther = center.get();
    first.other = &second;
    center->ringSystemBeep();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return first.names.size() == 2; }, 5.0));
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_EQ(second.names.size(), 1u);
    EXPECT_EQ(center->observerCount(vmac::DistributedNotifications::kSystemBeep), 1u);
}

} // namespace
