#include "ZuShared/collections/NDate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/collections/PythonOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> dateTestString(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

std::string dateTestText(NString* string)
{
    return string ? std::string(string->cString()) : std::string("(null)");
}

std::string rfcOf(double secondsSince1970)
{
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(secondsSince1970, date);
    NSmartPtr<NString> text;
    date->rfc1123String(text);
    return dateTestText(text);
}

std::string descriptionOf(double secondsSince1970)
{
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(secondsSince1970, date);
    NSmartPtr<NString> text;
    date->description(text);
    return dateTestText(text);
}

TEST(NDate, EpochConversions)
{
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSinceReferenceDate(0, date);
    EXPECT_EQ(date->timeIntervalSince1970(), 978307200.0);
    EXPECT_EQ(date->timeIntervalSinceReferenceDate(), 0.0);

    NDate::withTimeIntervalSince1970(0, date);
    EXPECT_EQ(date->timeIntervalSince1904(), 2082844800.0);
    NDate::withTimeIntervalSince1904(0, date);
    EXPECT_EQ(date->timeIntervalSince1970(), -2082844800.0);

    NSmartPtr<NDate> later;
    date->dateByAddingTimeInterval(90.5, later);
    EXPECT_EQ(later->timeIntervalSinceDate(date), 90.5);
    EXPECT_EQ(later->compare(date), 1);
    EXPECT_EQ(date->compare(later), -1);
    EXPECT_EQ(date->compare(date), 0);

    NDate inPlace;
    EXPECT_EQ(inPlace.timeIntervalSince1970(), -1.0);
}

TEST(NDate, WallClocksAgree)
{
    double unix = NDate::unixTimeNow();
    double absolute = NDate::absoluteNow();
    int64_t absoluteMicro = NDate::absoluteNowMicroseconds();
    EXPECT_NEAR(absolute, unix - 978307200.0, 1.0);
    EXPECT_NEAR(double(absoluteMicro) / 1e6, absolute, 1.0);
    EXPECT_NEAR(unix, double(NTime::wallClockMicroseconds()) / 1e6, 1.0);

    NSmartPtr<NDate> now;
    NDate::now(now);
    EXPECT_NEAR(now->timeIntervalSinceNow(), 0.0, 1.0);
    NSmartPtr<NDate> soon;
    NDate::withTimeIntervalSinceNow(3600, soon);
    EXPECT_NEAR(soon->timeIntervalSinceNow(), 3600.0, 1.0);
    NSmartPtr<NDate> future;
    NDate::distantFuture(future);
    EXPECT_GT(future->timeIntervalSince1970(), 1e20);
}

TEST(NDate, RFC1123TextHasNoLeadingZeroInTheDay)
{
    EXPECT_EQ(rfcOf(784111777), "Sun, 6 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(rfcOf(0), "Thu, 1 Jan 1970 00:00:00 GMT");
    // After the 32-bit wrap of 2038: still the right year, not 1901.
    EXPECT_EQ(rfcOf(2147483648.0), "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_EQ(rfcOf(4102444800.0), "Fri, 1 Jan 2100 00:00:00 GMT");
    // A fraction before 1970 belongs to the earlier second.
    EXPECT_EQ(rfcOf(-0.5), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(NDate, RFC1123Reader)
{
    struct Case {
        const char* text;
        bool accepted;
        double seconds;
    };
    const Case cases[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777 },
        { "Sun, 6 Nov 1994 08:49:37 GMT", true, 784111777 },
        { "Xyz,  6 Nov 1994 08:49:37 GMT \r\n", true, 784111777 },
        { "Tue, 19 Jan 2038 03:14:08 GMT", true, 2147483648.0 },
        { "Sun, 06 Nov 1994 08:49:37 UTC", false, 0 },
        { "Sun, 06 nov 1994 08:49:37 GMT", false, 0 },
        { "Sun, 06 Nov 1994 24:49:37 GMT", false, 0 },
        { "Sun, 00 Nov 1994 08:49:37 GMT", false, 0 },
        { "Sun, 32 Nov 1994 08:49:37 GMT", false, 0 },
        { "Sun, 06 Nov 2200 08:49:37 GMT", false, 0 },
        { "Sun, 06 Nov 1994 08:60:37 GMT", false, 0 },
        { "Sun, 06 Nov 1994 08:49:60 GMT", false, 0 },
        { "Sun, 06 Nov 1994 08:49 GMT", false, 0 },
        { "Sun, 06  Nov 1994 08:49:37 GMT", false, 0 },
        { "Sun 06 Nov 1994 08:49:37 GMT", false, 0 },
        { "Sun, 06 Nov, 1994 08:49:37 GMT", false, 0 },
        { "Sun, 6x Nov 1994 08:49:37 GMT", false, 0 },
        { "", false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double seconds = -12345;
        NResult result = NDate::parseRFC1123(dateTestString(c.text), &seconds);
        NSmartPtr<NDate> date;
        NDate::withRFC1123String(dateTestString(c.text), date);
        if (c.accepted) {
            EXPECT_EQ(result.m_code, 0);
            EXPECT_EQ(seconds, c.seconds);
            ASSERT_TRUE(date);
            EXPECT_EQ(date->timeIntervalSince1970(), c.seconds);
        } else {
            EXPECT_EQ(result.m_code, -1);
            EXPECT_EQ(seconds, -12345);
            EXPECT_FALSE(date);
        }
    }
    double seconds = 0;
    EXPECT_EQ(NDate::parseRFC1123(nullptr, &seconds).m_code, -1);
}

// Python's own HTTP dates (with the day's leading zero) read back to the same
// instant, and our texts match Python's formatting with the zero dropped, over
// 1900 to 2199.
TEST(NDate, RFC1123AgainstPython)
{
    std::mt19937_64 random(1994);
    std::uniform_int_distribution<int64_t> spread(-2208988800LL, 7258118399LL);
    std::vector<int64_t> instants = { 0, 784111777, 951782400, 2147483647, 2147483648, 4107542400 };
    for (int i = 0; i < 300; ++i)
        instants.push_back(spread(random));
    std::string input;
    for (int64_t t : instants)
        input += std::to_string(t) + "\n";
    const char* script = "import sys, time, email.utils\n"
                         "for line in sys.stdin:\n"
                         "    t = int(line)\n"
                         "    print(time.strftime('%a, %-d %b %Y %H:%M:%S GMT', time.gmtime(t)))\n"
                         "    print(email.utils.formatdate(t, usegmt=True))\n";
    std::vector<std::string> lines;
    if (!NRunPythonOracle(script, input, lines))
        ZU_REAL_SERVER_MISSING("/usr/bin/python3 is not available");
    ASSERT_EQ(lines.size(), instants.size() * 2);
    for (size_t i = 0; i < instants.size(); ++i) {
        SCOPED_TRACE(instants[i]);
        EXPECT_EQ(rfcOf(double(instants[i])), lines[2 * i]);
        double seconds = 0;
        ASSERT_EQ(NDate::parseRFC1123(dateTestString(lines[2 * i + 1].c_str()), &seconds).m_code, 0)
            << lines[2 * i + 1];
        EXPECT_EQ(seconds, double(instants[i]));
    }
}

TEST(NDate, ISO8601Reader)
{
    // 2020-03-04 05:06:07 UTC, counted from 2001.
    const double instant = 1583298367.0 - 978307200.0;
    struct Case {
        const char* text;
        bool accepted;
        double seconds;
    };
    const Case cases[] = {
        { "2020-03-04T05:06:07Z", true, instant },
        { "2020-03-04 05:06:07Z", true, instant },
        { "2020-03-04T07:06:07+02:00", true, instant },
        { "2020-03-04T10:36:07+05:30", true, instant },
        { "2020-03-04T05:06:07.25Z", true, instant + 0.25 },
        { "2020-03-04T05:06:07.25+00:00", true, instant + 0.25 },
        // Hours past 23 run into the next day.
        { "2020-03-03T29:06:07Z", true, instant },
        { "2020-03-03T32:00:00Z", true, instant - 5 * 3600 - 6 * 60 - 7 + 8 * 3600 },
        { "2020-03-03T33:00:00Z", false, 0 },
        { "2020-03-04T05:06:07", false, 0 },
        { "2020-13-04T05:06:07Z", false, 0 },
        { "2020-00-04T05:06:07Z", false, 0 },
        { "2020-03-32T05:06:07Z", false, 0 },
        { "2200-03-04T05:06:07Z", false, 0 },
        { "2020-03-04T05:60:07Z", false, 0 },
        { "2020-03-04T05:06:60Z", false, 0 },
        { "2020-03-04T05:06:-1Z", false, 0 },
        { "2020-03-04T05:06:07-02:00", false, 0 },
        { "2020-03-04T05:06:07+24:00", false, 0 },
        { "2020-03-04T05:06:07+02", false, 0 },
        { "2020-03-04T05:06Z", false, 0 },
        { "2020-03-04", false, 0 },
        { "2020-03T05:06:07Z", false, 0 },
        { "2020-03-04T05:06:07Z+01:00+02:00", false, 0 },
        { "", false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double seconds = -12345;
        NResult result = NDate::parseISO8601(dateTestString(c.text), &seconds);
        NSmartPtr<NDate> date;
        NDate::withISO8601String(dateTestString(c.text), date);
        if (c.accepted) {
            EXPECT_EQ(result.m_code, 0);
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
            ASSERT_TRUE(date);
            EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate(), c.seconds);
        } else {
            EXPECT_EQ(result.m_code, -1);
            EXPECT_EQ(seconds, -12345);
            EXPECT_FALSE(date);
        }
    }
    double seconds = 0;
    EXPECT_EQ(NDate::parseISO8601(nullptr, &seconds).m_code, -1);
}

// Python's isoformat texts with fractions and positive offsets read back to
// the instants they were made from.
TEST(NDate, ISO8601AgainstPython)
{
    std::mt19937_64 random(8601);
    std::uniform_int_distribution<int64_t> spread(-2208988800LL, 7258118399LL - 86400);
    std::uniform_int_distribution<int> micro(0, 999999);
    std::uniform_int_distribution<int> hours(0, 14);
    std::uniform_int_distribution<int> quarter(0, 3);
    struct Sample {
        int64_t seconds;
        int microseconds;
    };
    std::vector<Sample> samples;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        Sample s { spread(random), i % 3 == 0 ? 0 : micro(random) };
        samples.push_back(s);
        input += std::to_string(s.seconds) + " " + std::to_string(s.microseconds) + " "
            + std::to_string(i % 2 ? hours(random) : 0) + " " + std::to_string(quarter(random) * 15) + " "
            + std::to_string(i % 4) + "\n";
    }
    const char* script = "import sys, datetime\n"
                         "for line in sys.stdin:\n"
                         "    t, us, oh, om, form = map(int, line.split())\n"
                         "    zone = datetime.timezone(datetime.timedelta(hours=oh, minutes=om))\n"
                         "    d = datetime.datetime.fromtimestamp(t, zone).replace(microsecond=us)\n"
                         "    text = d.isoformat(sep=' ' if form == 1 else 'T')\n"
                         "    if form == 2 and oh == 0 and om == 0:\n"
                         "        text = text[:-6] + 'Z'\n"
                         "    print(text)\n";
    std::vector<std::string> lines;
    if (!NRunPythonOracle(script, input, lines))
        ZU_REAL_SERVER_MISSING("/usr/bin/python3 is not available");
    ASSERT_EQ(lines.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        double seconds = 0;
        ASSERT_EQ(NDate::parseISO8601(dateTestString(lines[i].c_str()), &seconds).m_code, 0);
        double expected = double(samples[i].seconds) - 978307200.0 + samples[i].microseconds / 1e6;
        EXPECT_NEAR(seconds, expected, 1e-5);
    }
}

TEST(NDate, ComponentsSkipNullPointers)
{
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(784111777, date);
    int year = 0;
    date->getComponents(true, nullptr, nullptr, &year, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(year, 1994);

    int day = 0, month = 0, hour = 0, minute = 0, second = 0, weekday = -1;
    date->getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
    EXPECT_EQ(day, 6);
    EXPECT_EQ(month, 11);
    EXPECT_EQ(hour, 8);
    EXPECT_EQ(minute, 49);
    EXPECT_EQ(second, 37);
    EXPECT_EQ(weekday, 0);
}

// Instants after 2038-01-19 03:14:07 UTC keep their year (the count of
// seconds is 64-bit).
TEST(NDate, ComponentsBeyond2038)
{
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, weekday = -1;
    NDate::componentsFromSeconds(true, &day, &month, &year, &hour, &minute, 2147483648.0 - 978307200.0, &second,
        &weekday);
    EXPECT_EQ(year, 2038);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(day, 19);
    EXPECT_EQ(hour, 3);
    EXPECT_EQ(minute, 14);
    EXPECT_EQ(second, 8);
    EXPECT_EQ(weekday, 2);

    EXPECT_EQ(NDate::secondsFromComponents(1, 1, 2100, 0, 0, 0, true), 4102444800.0 - 978307200.0);
    NSmartPtr<NDate> date;
    NDate::withComponents(19, 1, 2038, 3, 14, 8, true, date);
    EXPECT_EQ(date->timeIntervalSince1970(), 2147483648.0);

    // Far beyond any calendar: defined fields instead of garbage.
    year = -1;
    NDate::componentsFromSeconds(true, nullptr, nullptr, &year, nullptr, nullptr, 1e300, nullptr, nullptr);
    EXPECT_EQ(year, 1970);
}

// Days from 1970-01-01 to a proleptic Gregorian date, in 64 bits: the
// days-from-civil formula, independent of the C library.
int64_t dateDaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The earliest years an int holds, whose year less 1900 an int does not:
// converted like any other (once the subtraction overflowed).
TEST(NDate, TheEarliestYearsConvert)
{
    struct Case {
        int year;
        int month;
        int day;
    };
    const Case cases[] = {
        { INT_MIN, 1, 1 },
        { INT_MIN + 1, 3, 1 },
        { INT_MIN + 1899, 12, 31 },
        { INT_MIN + 1900, 1, 1 },
        { -1000000, 2, 29 },
        { 1, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        double expected = double(dateDaysFromCivil(c.year, c.month, c.day) * 86400 + 12 * 3600 + 34 * 60 + 56)
            - 978307200.0;
        double seconds = NDate::secondsFromComponents(c.day, c.month, c.year, 12, 34, 56, true);
        // A double near 2^56 holds whole multiples of 16 seconds.
        EXPECT_NEAR(seconds, expected, 32.0);
        NSmartPtr<NDate> date;
        NDate::withComponents(c.day, c.month, c.year, 12, 34, 56, true, date);
        ASSERT_TRUE(date);
        EXPECT_NEAR(date->timeIntervalSince1970(), expected + 978307200.0, 32.0);
        // Local time is within a day of it, whatever the zone.
        EXPECT_NEAR(NDate::secondsFromComponents(c.day, c.month, c.year, 12, 34, 56, false), expected, 86400.0 + 32.0);
    }
}

// Fields anywhere in an int's range are carried into the next ones and
// convert to the instant they name, not to the C library's failure value
// (one second before 1970): months past either end of the year, and days,
// hours, minutes and seconds that carry the year beyond what the calendar
// record holds.
TEST(NDate, FieldsAnywhereInRangeConvertExactly)
{
    struct Case {
        int day, month, year, hour, minute, second;
    };
    const Case cases[] = {
        { 1, INT_MIN, 2000, 0, 0, 0 },
        { 15, INT_MAX, 1999, 0, 0, 0 },
        { 1, INT_MAX, INT_MAX, 0, 0, 0 },
        { INT_MAX, 12, INT_MAX, INT_MAX, INT_MAX, INT_MAX },
        { INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN },
        { 0, 1, INT_MIN + 1900, 0, 0, -1 },
        { 31, 12, INT_MAX, 23, 59, 60 },
        { 1, 1, INT_MAX - 100, 0, 0, INT_MAX },
    };
    auto floorDivide = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.day << " " << c.month << " " << c.year << " " << c.hour << ":"
                                        << c.minute << ":" << c.second);
        int64_t months = int64_t(c.month) - 1;
        int64_t year = int64_t(c.year) + floorDivide(months, 12);
        int64_t month = months - floorDivide(months, 12) * 12 + 1;
        int64_t days = dateDaysFromCivil(year, month, 1) + int64_t(c.day) - 1;
        double expected = double(days * 86400 + int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 + c.second)
            - 978307200.0;
        double seconds = NDate::secondsFromComponents(c.day, c.month, c.year, c.hour, c.minute, c.second, true);
        // Near 2^56 a double holds whole multiples of 16 seconds.
        EXPECT_NEAR(seconds, expected, 64.0);
        NSmartPtr<NDate> date;
        NDate::withComponents(c.day, c.month, c.year, c.hour, c.minute, c.second, true, date);
        ASSERT_TRUE(date);
        EXPECT_NEAR(date->timeIntervalSince1970(), expected + 978307200.0, 64.0);
        EXPECT_NEAR(NDate::secondsFromComponents(c.day, c.month, c.year, c.hour, c.minute, c.second, false), expected,
            86400.0 + 64.0);
    }
}

TEST(NDate, CalendarConversionsCarryOverflowingFields)
{
    // 31 February is 2 or 3 March; hour 25 is the next day.
    NSmartPtr<NDate> date;
    NDate::withComponents(31, 2, 2021, 25, 0, 0, true, date);
    EXPECT_EQ(rfcOf(date->timeIntervalSince1970()), "Thu, 4 Mar 2021 01:00:00 GMT");
}

// Local-time conversions follow TZ, including summer time, and never change
// the zone for the rest of the process.
TEST(NDate, LocalTimeFollowsTheZone)
{
    EXPECT_EQ(descriptionOf(784111777), "NDate: Sun 6 Nov 1994 08:49:37");
    {
        NScopedTimeZone berlin("Europe/Berlin");
        EXPECT_EQ(descriptionOf(784111777), "NDate: Sun 6 Nov 1994 09:49:37");
        EXPECT_EQ(descriptionOf(1593597600), "NDate: Wed 1 Jul 2020 12:00:00");

        NSmartPtr<NDate> date;
        NDate::withComponents(1, 7, 2020, 12, 0, 0, false, date);
        EXPECT_EQ(date->timeIntervalSince1970(), 1593597600.0);
        NDate::withComponents(6, 11, 1994, 9, 49, 37, false, date);
        EXPECT_EQ(date->timeIntervalSince1970(), 784111777.0);
        int hour = 0;
        date->getComponents(false, nullptr, nullptr, nullptr, &hour, nullptr, nullptr, nullptr);
        EXPECT_EQ(hour, 9);
        date->getComponents(true, nullptr, nullptr, nullptr, &hour, nullptr, nullptr, nullptr);
        EXPECT_EQ(hour, 8);

        // Reading an HTTP date leaves the zone alone.
        double seconds = 0;
        ASSERT_EQ(NDate::parseRFC1123(dateTestString("Sun, 06 Nov 1994 08:49:37 GMT"), &seconds).m_code, 0);
        EXPECT_EQ(seconds, 784111777.0);
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), "Europe/Berlin");
        EXPECT_EQ(descriptionOf(784111777), "NDate: Sun 6 Nov 1994 09:49:37");
    }
    EXPECT_EQ(descriptionOf(784111777), "NDate: Sun 6 Nov 1994 08:49:37");
}

TEST(NDate, EqualityHashAndCopy)
{
    NSmartPtr<NDate> a;
    NSmartPtr<NDate> b;
    NSmartPtr<NDate> c;
    NDate::withTimeIntervalSince1970(784111777.25, a);
    NDate::withTimeIntervalSinceReferenceDate(784111777.25 - 978307200.0, b);
    NDate::withTimeIntervalSince1970(784111777.5, c);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(a->isEqualToDate(b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(c));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_FALSE(a->isEqual(dateTestString("784111777.25")));
    EXPECT_STREQ(a->className(), "NDate");
    EXPECT_EQ(NCast<NDate>(static_cast<NObject*>(a.get())), a.get());

    NSmartPtr<NObject> copy;
    a->copy(copy);
    EXPECT_FALSE(copy);
    a->mutableCopy(copy);
    EXPECT_FALSE(copy);
}

} // namespace
