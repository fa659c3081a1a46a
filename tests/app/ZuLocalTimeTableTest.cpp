#include "app/ZuLocalTimeTable.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>

namespace {

// Sets TZ for the test's life and back to what it was.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

std::string strftimeLocal(int64_t unixTime)
{
    time_t t = time_t(unixTime);
    tm local {};
    localtime_r(&t, &local);
    char text[64];
    strftime(text, sizeof text, "%F %T %z", &local);
    return text;
}

} // namespace

// The table made at set-up must give, for any later moment, what strftime
// of localtime gives then: around every change of offset, in zones east and
// west of UTC and with half hours. POSIX zone rules need no zone files.
TEST(ZuLocalTimeTable, AgreesWithLocaltimeAcrossOffsetChanges)
{
    constexpr int64_t kStart = 1704067200; // 2024-01-01 00:00:00 UTC
    const char* zones[] = {
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "EST5EDT,M3.2.0,M11.1.0",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "IST-5:30",
        "NPT-5:45",
        "UTC0",
    };
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ScopedZone scoped(zone);
        static ZuLocalTimeTable table;
        table.prepare(kStart, 800);
        ASSERT_TRUE(table.isPrepared());
        // Every hour for two years, and each second around each hour.
        for (int64_t t = kStart; t < kStart + 2 * 366 * 86400; t += 3600) {
            for (int64_t moment : { t - 1, t, t + 1 }) {
                char formatted[ZuLocalTimeTable::kFormattedSize];
                ZuLocalTimeTable::format(moment, table.offsetAt(moment), formatted);
                ASSERT_EQ(std::string(formatted), strftimeLocal(moment)) << moment;
            }
        }
    }
}

TEST(ZuLocalTimeTable, FormatsCalendarEdges)
{
    struct Case {
        int64_t unixTime;
        int32_t offset;
        const char* expected;
    };
    const Case cases[] = {
        { 0, 0, "1970-01-01 00:00:00 +0000" },
        { 0, -3600, "1969-12-31 23:00:00 -0100" },
        { 951782400, 0, "2000-02-29 00:00:00 +0000" },
        { 4107542399, 0, "2100-02-28 23:59:59 +0000" },
        { 4107542400, 0, "2100-03-01 00:00:00 +0000" },
        { 1711846800, 7200, "2024-03-31 03:00:00 +0200" },
        { 1711846800, -34200, "2024-03-30 15:30:00 -0930" },
    };
    for (const Case& c : cases) {
        char formatted[ZuLocalTimeTable::kFormattedSize];
        ZuLocalTimeTable::format(c.unixTime, c.offset, formatted);
        EXPECT_STREQ(formatted, c.expected) << c.unixTime;
    }
}

TEST(ZuLocalTimeTable, BeforeTheTableTheFirstOffsetHolds)
{
    ScopedZone scoped("CET-1CEST,M3.5.0,M10.5.0/3");
    ZuLocalTimeTable table;
    EXPECT_EQ(table.offsetAt(0), 0);
    table.prepare(1719792000, 30); // 2024-07-01, summer
    EXPECT_EQ(table.offsetAt(1719792000), 7200);
    EXPECT_EQ(table.offsetAt(0), 7200);
}
