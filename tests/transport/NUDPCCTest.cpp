#include "transport/NUDPCC.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kUnit = 1366;

NSmartPtr<NUDPCC> makeController(uint64_t windowLimit = 0x100000)
{
    return NMakeObject<NUDPCC>(windowLimit, 1372);
}

} // namespace

TEST(NUDPCC, StartsWithFourUnitsAndHalfTheLimit)
{
    NSmartPtr<NUDPCC> cc = makeController();
    EXPECT_EQ(cc->window(), 4 * kUnit);
    EXPECT_EQ(cc->window(), 5464u);
    EXPECT_EQ(cc->threshold(), 524288u);
    cc->setWindowLimit(40000);
    EXPECT_EQ(cc->threshold(), 20000u);
    // Encrypted units are the payload of an encrypted data packet.
    cc->setEncrypted(true);
    EXPECT_EQ(cc->unit(), 1357u);
    cc->reset();
    EXPECT_EQ(cc->window(), 4 * 1357u);
    EXPECT_NE(NCast<MNUDPCC>(cc.get()), nullptr);
}

TEST(NUDPCC, SlowStartGrowsByWhatIsAcknowledgedWhileTheWindowIsUsed)
{
    NSmartPtr<NUDPCC> cc = makeController();
    // An idle sender (little in flight) keeps its window.
    cc->onAck(kUnit, 0, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 4 * kUnit);
    // A full window grows by the acknowledged bytes.
    cc->onAck(2 * kUnit, 2 * kUnit, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 6 * kUnit);
    cc->onAck(kUnit, 5 * kUnit, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 7 * kUnit);
}

TEST(NUDPCC, CongestionAvoidanceAddsOneUnitPerWindow)
{
    NSmartPtr<NUDPCC> cc = makeController(2 * 10 * kUnit); // threshold 10 units
    cc->onAck(6 * kUnit, 4 * kUnit, 0.01, 1.0);            // slow start to 10 units
    ASSERT_EQ(cc->window(), 10 * kUnit);
    cc->onAck(kUnit, 10 * kUnit, 0.01, 1.0); // at the threshold: still slow start
    ASSERT_EQ(cc->window(), 11 * kUnit);
    // Above the threshold, a window's worth of acknowledged bytes adds a unit.
    for (int i = 0; i < 10; ++i)
        cc->onAck(kUnit, 11 * kUnit, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 11 * kUnit);
    cc->onAck(kUnit, 11 * kUnit, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 12 * kUnit);
    // The accumulator keeps the surplus; clearing it starts over.
    cc->onAck(6 * kUnit, 12 * kUnit, 0.01, 1.0);
    cc->clearAccumulator();
    cc->onAck(6 * kUnit, 12 * kUnit, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 12 * kUnit);
    // Growth also needs acknowledged plus in-flight bytes to reach the
    // window: an accumulator full from a sender that does not use its window
    // adds nothing.
    cc->onAck(12 * kUnit, 0, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 13 * kUnit);
    cc->onAck(7 * kUnit, 0, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 13 * kUnit);
    cc->onAck(13 * kUnit, 0, 0.01, 1.0);
    EXPECT_EQ(cc->window(), 14 * kUnit);
}

// A loss of up to 20 packets halves the window, one of 21 or more quarters
// it (whole units or not, the division truncates), never below four units.
TEST(NUDPCC, LossHalvesOrQuartersAndNeverGoesBelowFourUnits)
{
    struct Case {
        uint64_t window;
        uint64_t lost;
        uint64_t expected;
    };
    const Case cases[] = {
        { 100 * kUnit, 0, 50 * kUnit },
        { 100 * kUnit, 1, 50 * kUnit },
        { 100 * kUnit, 20, 50 * kUnit },
        { 100 * kUnit, 21, 25 * kUnit },
        { 100 * kUnit, 300, 25 * kUnit },
        { 6 * kUnit, 1, 4 * kUnit },
        { 4 * kUnit, 25, 4 * kUnit },
        { 101 * kUnit, 2, 101 * kUnit / 2 },
        { 101 * kUnit, 21, 101 * kUnit / 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + " lost " + std::to_string(c.lost));
        NSmartPtr<NUDPCC> cc = makeController(4 * c.window);
        cc->onAck(c.window - 4 * kUnit, 4 * kUnit, 0.01, 1.0);
        ASSERT_EQ(cc->window(), c.window);
        cc->onLoss(c.lost);
        EXPECT_EQ(cc->window(), c.expected);
        EXPECT_EQ(cc->threshold(), c.expected);
        cc->reset();
        EXPECT_EQ(cc->window(), 4 * kUnit);
        EXPECT_EQ(cc->threshold(), c.expected) << "reset keeps the threshold";
    }
}
