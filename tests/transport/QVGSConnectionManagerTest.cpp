#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSConnectionManager.h"

namespace {

int64_t gManagerTestNow = 0;

int64_t managerTestClock()
{
    return gManagerTestNow;
}

class GatewayConnectionManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        gManagerTestNow = 1000;
        QVGSConnectionManager::setClock(&managerTestClock);
    }
    void TearDown() override { QVGSConnectionManager::setClock(nullptr); }
};

TEST_F(GatewayConnectionManager, SharesConnectionsPerToken)
{
    NSmartPtr<QVGSConnectionManager> manager = NMakeObject<QVGSConnectionManager>();
    bool created = false;
    NSmartPtr<QVGSConnection> first, second, other;
    manager->acquire(NSTR("t1"), &created, first);
    EXPECT_TRUE(created);
    manager->acquire(NSTR("t1"), &created, second);
    EXPECT_FALSE(created);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(2, manager->useCount(NSTR("t1")));
    manager->acquire(NSTR("t2"), &created, other);
    EXPECT_TRUE(created);
    EXPECT_NE(first.get(), other.get());
    // An unknown token only logs.
    manager->release(NSTR("never"));
    EXPECT_EQ(-1, manager->useCount(NSTR("never")));
}

TEST_F(GatewayConnectionManager, SweepDropsOnlyUnusedOldEntries)
{
    NSmartPtr<QVGSConnectionManager> manager = NMakeObject<QVGSConnectionManager>();
    NSmartPtr<QVGSConnection> used, unused;
    manager->acquire(NSTR("used"), nullptr, used);
    manager->acquire(NSTR("unused"), nullptr, unused);
    manager->release(NSTR("unused"));
    gManagerTestNow += QVGSConnectionManager::kUnusedLifetime;
    manager->sweep();
    EXPECT_EQ(0, manager->useCount(NSTR("unused")));
    gManagerTestNow += 1;
    manager->sweep();
    EXPECT_EQ(-1, manager->useCount(NSTR("unused")));
    EXPECT_EQ(1, manager->useCount(NSTR("used")));
    gManagerTestNow += 10 * QVGSConnectionManager::kUnusedLifetime;
    manager->sweep();
    EXPECT_EQ(1, manager->useCount(NSTR("used")));
}

} // namespace
