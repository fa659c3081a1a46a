// The failed-attempt bans: the schedule, refusals during a ban, clearing,
// ageing and the table's bound, on an injected monotonic clock.
#include "agent/QVATimeBan.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NString> banParty(const std::string& name)
{
    NSmartPtr<NString> out;
    NString::withStdString(name, kNStringEncodingUTF8, out);
    return out;
}

} // namespace

// Each failure's ban: five free, then 2, 4, 8, 16, 32, 60 and 60 s.
TEST(QVATimeBan, Schedule)
{
    int64_t clock = 5000000000LL;
    NSmartPtr<QVATimeBan> bans = NMakeObject<QVATimeBan>();
    bans->setClockForTesting([&] { return clock; });
    NSmartPtr<NString> party = banParty("viewer-uid-1");
    const int64_t expected[] = { 0, 0, 0, 0, 0, 2, 4, 8, 16, 32, 60, 60, 60 };
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        SCOPED_TRACE(i + 1);
        bans->registerFailure(party);
        int64_t remaining = -1;
        bool banned = bans->isBanned(party, &remaining);
        EXPECT_EQ(banned, expected[i] > 0);
        EXPECT_EQ(remaining, expected[i] > 0 ? expected[i] * 1000000 : -1);
        // The ban runs out before the next failure.
        clock += expected[i] * 1000000;
        EXPECT_FALSE(bans->isBanned(party));
        clock += 1;
    }
}

// The remaining time counts down on the monotonic clock; a success clears
// the record and counting starts again.
TEST(QVATimeBan, RemainingAndClear)
{
    int64_t clock = 1000000;
    NSmartPtr<QVATimeBan> bans = NMakeObject<QVATimeBan>();
    bans->setClockForTesting([&] { return clock; });
    NSmartPtr<NString> party = banParty("p");
    for (int i = 0; i < 6; ++i)
        bans->registerFailure(party);
    clock += 500000;
    int64_t remaining = 0;
    EXPECT_TRUE(bans->isBanned(party, &remaining));
    EXPECT_EQ(remaining, 1500000);
    NLogCapture log;
    bans->clear(party);
    EXPECT_FALSE(bans->isBanned(party));
    NSmartPtr<QVATimeBanInfo> info;
    bans->infoForId(party, info);
    EXPECT_FALSE(info);
    bans->registerFailure(party);
    bans->infoForId(party, info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->m_failures, 1);
    EXPECT_TRUE(log.contains("clearing ban from p"));
}

// Records age out an hour after their last failure once their ban is over;
// a full table drops the record with the oldest failure that is not
// banned.
TEST(QVATimeBan, AgesAndIsBounded)
{
    int64_t clock = 1000000;
    NSmartPtr<QVATimeBan> bans = NMakeObject<QVATimeBan>();
    bans->setClockForTesting([&] { return clock; });
    bans->registerFailure(banParty("old"));
    clock += QVATimeBan::kRecordLifetime;
    bans->registerFailure(banParty("new"));
    EXPECT_EQ(bans->recordCount(), 1u);

    NSmartPtr<NString> banned = banParty("banned");
    for (int i = 0; i < 6; ++i)
        bans->registerFailure(banned);
    for (uint64_t i = bans->recordCount(); i < QVATimeBan::kMaxRecords; ++i) {
        clock += 1;
        bans->registerFailure(banParty("filler-" + std::to_string(i)));
    }
    EXPECT_EQ(bans->recordCount(), QVATimeBan::kMaxRecords);
    clock += 1;
    bans->registerFailure(banParty("one-more"));
    EXPECT_EQ(bans->recordCount(), QVATimeBan::kMaxRecords);
    NSmartPtr<QVATimeBanInfo> info;
    bans->infoForId(banParty("new"), info);
    EXPECT_FALSE(info);
    EXPECT_TRUE(bans->isBanned(banned));
}
