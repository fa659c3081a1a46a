#include "ZuShared/collections/NDate.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

// The Gregorian calendar repeats every 400 years, 146,097 days.
constexpr double kDateSecondsPer400Years = 146097.0 * 86400.0;

const char* const kDateWeekdayNames[7] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
const char* const kDateMonthNames[12] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
    "Nov", "Dec" };

// Piece i of a split, which holds only strings.
NString* datePiece(NMutableArray* pieces, uint64_t index)
{
    return static_cast<NString*>(pieces->objectAtIndexNoRetain(index));
}

// Whole seconds of a double for the C library's breakdown: rounded down, so
// that an instant before 1970 with a fraction lands in its own second, and
// clamped to what time_t holds.
time_t dateWholeSeconds(double seconds)
{
    double whole = std::floor(seconds);
    if (std::isnan(whole))
        return 0;
    if (whole >= 9223372036854775807.0)
        return INT64_MAX;
    if (whole <= -9223372036854775807.0)
        return INT64_MIN;
    return time_t(whole);
}

void dateSetIfWanted(int* out, int value)
{
    if (out)
        *out = value;
}

// Month names compare case-sensitively.
int dateMonthFromName(NString* name)
{
    for (int i = 0; i < 12; ++i)
        if (name->compareCString(kDateMonthNames[i], kNStringEncodingUTF8) == 0)
            return i + 1;
    return 0;
}

} // namespace

NDate::NDate()
    : m_seconds(-1.0)
{
}

NDate::NDate(double secondsSince1970)
    : m_seconds(secondsSince1970)
{
}

NDate::~NDate() = default;

double NDate::unixTimeNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec / 1000) / 1e6;
}

double NDate::absoluteNow()
{
    return unixTimeNow() - kNDateReferenceDateOffset;
}

int64_t NDate::absoluteNowMicroseconds()
{
    return NTime::wallClockMicroseconds() - int64_t(kNDateReferenceDateOffset) * 1000000;
}

void NDate::now(NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(unixTimeNow());
}

void NDate::withTimeIntervalSince1970(double seconds, NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(seconds);
}

void NDate::withTimeIntervalSinceReferenceDate(double seconds, NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(seconds + kNDateReferenceDateOffset);
}

void NDate::withTimeIntervalSince1904(double seconds, NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(seconds - kNDate1904Offset);
}

void NDate::withTimeIntervalSinceNow(double seconds, NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(unixTimeNow() + seconds);
}

void NDate::distantFuture(NSmartPtr<NDate>& out)
{
    withTimeIntervalSinceNow(1e21, out);
}

void NDate::withComponents(int day, int month, int year, int hour, int minute, int second, bool utc,
    NSmartPtr<NDate>& out)
{
    double seconds = secondsFromComponents(day, month, year, hour, minute, second, utc);
    if (std::isnan(seconds)) {
        out = nullptr;
        return;
    }
    out = NMakeObject<NDate>(seconds + kNDateReferenceDateOffset);
}

void NDate::withRFC1123String(NString* text, NSmartPtr<NDate>& out)
{
    double seconds = 0;
    if (parseRFC1123(text, &seconds).failed()) {
        out = nullptr;
        return;
    }
    out = NMakeObject<NDate>(seconds);
}

void NDate::withISO8601String(NString* text, NSmartPtr<NDate>& out)
{
    double seconds = 0;
    if (parseISO8601(text, &seconds).failed()) {
        out = nullptr;
        return;
    }
    out = NMakeObject<NDate>(seconds + kNDateReferenceDateOffset);
}

void NDate::dateByAddingTimeInterval(double seconds, NSmartPtr<NDate>& out)
{
    out = NMakeObject<NDate>(m_seconds + seconds);
}

bool NDate::isEqualToDate(NDate* date)
{
    return m_seconds == date->m_seconds;
}

double NDate::timeIntervalSince1970()
{
    return m_seconds;
}

double NDate::timeIntervalSinceReferenceDate()
{
    return m_seconds - kNDateReferenceDateOffset;
}

double NDate::timeIntervalSince1904()
{
    return m_seconds + kNDate1904Offset;
}

double NDate::timeIntervalSinceNow()
{
    return m_seconds - unixTimeNow();
}

double NDate::timeIntervalSinceDate(NDate* other)
{
    return m_seconds - other->m_seconds;
}

void NDate::getComponents(bool utc, int* day, int* month, int* year, int* hour, int* minute, int* second,
    int* weekday)
{
    componentsFromSeconds(utc, day, month, year, hour, minute, m_seconds - kNDateReferenceDateOffset, second,
        weekday);
}

int NDate::compare(NDate* other)
{
    if (m_seconds < other->m_seconds)
        return -1;
    if (m_seconds > other->m_seconds)
        return 1;
    return 0;
}

void NDate::rfc1123String(NSmartPtr<NString>& out)
{
    int day = 0, month = 1, year = 0, hour = 0, minute = 0, second = 0, weekday = 0;
    getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
    char text[96];
    snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d GMT", kDateWeekdayNames[weekday], day,
        kDateMonthNames[month - 1], year, hour, minute, second);
    NString::withCString(text, out);
}

bool NDate::isEqual(NObject* other)
{
    if (other == this)
        return true;
    NDate* date = NCast<NDate>(other);
    return date && date->m_seconds == m_seconds;
}

uint64_t NDate::hash()
{
    // Equal dates hash alike (0 and -0); a date of no number (NaN) equals
    // only itself, so it hashes by its identity: one NaN date shared by
    // many keys then lands on itself, and distinct ones spread.
    if (m_seconds == 0)
        return 0;
    if (m_seconds != m_seconds)
        return NObject::hash();
    uint64_t bits = 0;
    std::memcpy(&bits, &m_seconds, sizeof bits);
    return bits;
}

void NDate::description(NSmartPtr<NString>& out)
{
    int day = 0, month = 1, year = 0, hour = 0, minute = 0, second = 0, weekday = 0;
    getComponents(false, &day, &month, &year, &hour, &minute, &second, &weekday);
    char text[96];
    snprintf(text, sizeof text, "NDate: %s %d %s %04d %02d:%02d:%02d", kDateWeekdayNames[weekday], day,
        kDateMonthNames[month - 1], year, hour, minute, second);
    NString::withCString(text, out);
}

double NDate::secondsFromComponents(int day, int month, int year, int hour, int minute, int second, bool utc)
{
    // Months outside 1-12 are carried into the year here, in 64 bits, where
    // no month of an int overflows.
    int64_t months = int64_t(month) - 1;
    int64_t yearsFromMonths = months / 12 - (months % 12 < 0 ? 1 : 0);
    int64_t recordYear = int64_t(year) + yearsFromMonths - 1900;
    // The calendar record holds the year less 1900 in an int, both as given
    // and once the C library has carried the other fields into it (days
    // move it up to about 6 million years). A year beyond half an int's
    // range either way is moved toward it by whole 400-year cycles (the
    // calendar repeats after 146,097 days), which are added back to the
    // result; nearer years are converted as they are.
    constexpr int64_t kReach = int64_t(1) << 30;
    double carried = (double(day) + double(hour) / 24.0 + double(minute) / 1440.0 + double(second) / 86400.0)
        / 365.2425;
    int64_t landing = recordYear + int64_t(carried);
    int64_t cycles = 0;
    if (landing > kReach)
        cycles = (landing - kReach + 399) / 400;
    else if (landing < -kReach)
        cycles = -((-kReach - landing + 399) / 400);
    struct tm record {};
    record.tm_mday = day;
    record.tm_mon = int(months - yearsFromMonths * 12);
    record.tm_year = int(recordYear - cycles * 400);
    record.tm_hour = hour;
    record.tm_min = minute;
    record.tm_sec = second;
    // Set by the C library only when it converts: its failure value is
    // also the valid instant one second before 1970.
    record.tm_wday = -1;
    time_t result;
    if (utc) {
        result = timegm(&record);
    } else {
        // Unknown: the C library picks standard or summer time for the given
        // wall-clock time. A fixed "not summer time" would put every summer
        // date an hour off.
        record.tm_isdst = -1;
        result = mktime(&record);
    }
    if (record.tm_wday < 0)
        return NAN;
    return double(result) + double(cycles) * kDateSecondsPer400Years - kNDateReferenceDateOffset;
}

void NDate::componentsFromSeconds(bool utc, int* day, int* month, int* year, int* hour, int* minute,
    double seconds, int* second, int* weekday)
{
    time_t whole = dateWholeSeconds(seconds + kNDateReferenceDateOffset);
    struct tm record {};
    struct tm* split = utc ? gmtime_r(&whole, &record) : localtime_r(&whole, &record);
    if (!split) {
        // Beyond the years the C library can hold: report the epoch's fields
        // rather than leave the callers' variables unset.
        std::memset(&record, 0, sizeof record);
        record.tm_mday = 1;
        record.tm_year = 70;
        record.tm_wday = 4;
    }
    dateSetIfWanted(day, record.tm_mday);
    dateSetIfWanted(month, record.tm_mon + 1);
    dateSetIfWanted(year, record.tm_year + 1900);
    dateSetIfWanted(hour, record.tm_hour);
    dateSetIfWanted(minute, record.tm_min);
    dateSetIfWanted(second, record.tm_sec);
    dateSetIfWanted(weekday, record.tm_wday);
}

int64_t NDate::mktimeUTC(struct tm* record)
{
    return int64_t(timegm(record));
}

NResult NDate::parseRFC1123(NString* text, double* seconds)
{
    if (!text)
        return NResult { kNResultFail };
    NSmartPtr<NMutableArray> halves;
    text->componentsSeparatedByString(NSTR(","), halves);
    if (halves->count() != 2)
        return NResult { kNResultFail };
    NSmartPtr<NMutableString> rest;
    datePiece(halves, 1)->stringByTrimmingWhitespace(rest);
    NSmartPtr<NMutableArray> fields;
    rest->componentsSeparatedByString(NSTR(" "), fields);
    if (fields->count() != 5)
        return NResult { kNResultFail };

    int day = datePiece(fields, 0)->intValue();
    int month = dateMonthFromName(datePiece(fields, 1));
    int year = datePiece(fields, 2)->intValue();
    if (day < 1 || day > 31 || month == 0 || year < 0 || year > 2199)
        return NResult { kNResultFail };

    NSmartPtr<NMutableArray> clock;
    datePiece(fields, 3)->componentsSeparatedByString(NSTR(":"), clock);
    if (clock->count() != 3)
        return NResult { kNResultFail };
    int hour = datePiece(clock, 0)->intValue();
    int minute = datePiece(clock, 1)->intValue();
    int second = datePiece(clock, 2)->intValue();
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return NResult { kNResultFail };
    if (!datePiece(fields, 4)->isEqual(NSTR("GMT")))
        return NResult { kNResultFail };

    struct tm record {};
    record.tm_mday = day;
    record.tm_mon = month - 1;
    record.tm_year = year - 1900;
    record.tm_hour = hour;
    record.tm_min = minute;
    record.tm_sec = second;
    *seconds = double(mktimeUTC(&record));
    return NResult { kNResultOK };
}

NResult NDate::parseISO8601(NString* text, double* seconds)
{
    if (!text)
        return NResult { kNResultFail };
    NString* separator = text->rangeOfString(NSTR("T")).location != NNotFound ? NSTR("T") : NSTR(" ");
    NSmartPtr<NMutableArray> halves;
    text->componentsSeparatedByString(separator, halves);
    if (halves->count() != 2)
        return NResult { kNResultFail };

    NSmartPtr<NMutableArray> date;
    datePiece(halves, 0)->componentsSeparatedByString(NSTR("-"), date);
    if (date->count() != 3)
        return NResult { kNResultFail };
    int year = datePiece(date, 0)->intValue();
    int month = datePiece(date, 1)->intValue();
    int day = datePiece(date, 2)->intValue();
    if (year < 0 || year > 2199 || month < 1 || month > 12 || day < 1 || day > 31)
        return NResult { kNResultFail };

    NSmartPtr<NMutableArray> timeAndZone;
    datePiece(halves, 1)->componentsSeparatedByString(NSTR("+"), timeAndZone);
    uint64_t parts = timeAndZone->count();
    if (parts != 1 && parts != 2)
        return NResult { kNResultFail };
    int offsetHours = 0;
    int offsetMinutes = 0;
    if (parts == 2) {
        NSmartPtr<NMutableArray> offset;
        datePiece(timeAndZone, 1)->componentsSeparatedByString(NSTR(":"), offset);
        if (offset->count() != 2)
            return NResult { kNResultFail };
        offsetHours = datePiece(offset, 0)->intValue();
        offsetMinutes = datePiece(offset, 1)->intValue();
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return NResult { kNResultFail };
    }

    NSmartPtr<NMutableArray> clock;
    datePiece(timeAndZone, 0)->componentsSeparatedByString(NSTR(":"), clock);
    if (clock->count() != 3)
        return NResult { kNResultFail };
    int hour = datePiece(clock, 0)->intValue();
    int minute = datePiece(clock, 1)->intValue();
    // Hours up to 32 are accepted; the calendar conversion carries the excess
    // into the next day.
    if (hour < 0 || hour > 32 || minute < 0 || minute > 59)
        return NResult { kNResultFail };
    NSmartPtr<NString> secondsText = datePiece(clock, 2);
    if (parts == 1) {
        uint64_t length = secondsText->length();
        if (length == 0 || secondsText->characterAtIndex(length - 1) != 'Z')
            return NResult { kNResultFail };
        NSmartPtr<NString> withoutZone;
        secondsText->substringToIndex(length - 1, withoutZone);
        secondsText = withoutZone;
    }
    double clockSeconds = secondsText->doubleValue();
    if (!(clockSeconds >= 0.0 && clockSeconds < 60.0))
        return NResult { kNResultFail };

    double wholeSeconds = std::floor(clockSeconds);
    double converted = secondsFromComponents(day, month, year, hour, minute, int(wholeSeconds), true);
    if (std::isnan(converted))
        return NResult { kNResultFail };
    *seconds = converted + (clockSeconds - wholeSeconds) - offsetHours * 3600.0 - offsetMinutes * 60.0;
    return NResult { kNResultOK };
}
