#include "app/ZuLocalTimeTable.h"

#include <time.h>

#define kModule "CrashHandler"

namespace {

// Summer-time rules change the offset twice a year, months apart, so a
// weekly probe sees every change; the exact second is then bisected.
constexpr int64_t kLocalTimeProbeStep = 7 * 86400;

int32_t crashLocalOffset(int64_t unixTime)
{
    time_t t = time_t(unixTime);
    tm local {};
    if (!localtime_r(&t, &local))
        return 0;
    return int32_t(local.tm_gmtoff);
}

void crashTwoDigits(char* out, int value)
{
    out[0] = char('0' + value / 10 % 10);
    out[1] = char('0' + value % 10);
}

} // namespace

void ZuLocalTimeTable::prepare(int64_t start, int32_t days)
{
    tzset();
    m_count = 0;
    int32_t offset = crashLocalOffset(start);
    m_changes[m_count++] = { start, offset };
    int64_t end = start + int64_t(days) * 86400;
    for (int64_t before = start; before < end && m_count < kMaxChanges;) {
        int64_t after = before + kLocalTimeProbeStep;
        int32_t next = crashLocalOffset(after);
        if (next == offset) {
            before = after;
            continue;
        }
        // The offset changes somewhere in (before, after]: find the first
        // second of the new one.
        int64_t low = before;
        int64_t high = after;
        while (high - low > 1) {
            int64_t middle = low + (high - low) / 2;
            if (crashLocalOffset(middle) == offset)
                low = middle;
            else
                high = middle;
        }
        offset = crashLocalOffset(high);
        m_changes[m_count++] = { high, offset };
        before = high;
    }
}

int32_t ZuLocalTimeTable::offsetAt(int64_t unixTime) const
{
    if (!m_count)
        return 0;
    int32_t found = m_changes[0].offset;
    for (int32_t i = 1; i < m_count && m_changes[i].since <= unixTime; ++i)
        found = m_changes[i].offset;
    return found;
}

void ZuLocalTimeTable::format(int64_t unixTime, int32_t offset, char* out)
{
    int64_t local = unixTime + offset;
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar),
    // in eras of 400 years counted from 0000-03-01.
    int64_t shifted = days + 719468;
    int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    int64_t dayOfEra = shifted - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    // Four-digit years cover every date a report can carry.
    int y = int(year < 0 ? 0 : year > 9999 ? 9999 : year);
    char* p = out;
    crashTwoDigits(p, y / 100);
    crashTwoDigits(p + 2, y % 100);
    p[4] = '-';
    crashTwoDigits(p + 5, month);
    p[7] = '-';
    crashTwoDigits(p + 8, day);
    p[10] = ' ';
    crashTwoDigits(p + 11, int(seconds / 3600));
    p[13] = ':';
    crashTwoDigits(p + 14, int(seconds / 60 % 60));
    p[16] = ':';
    crashTwoDigits(p + 17, int(seconds % 60));
    p[19] = ' ';
    int32_t magnitude = offset < 0 ? -offset : offset;
    p[20] = offset < 0 ? '-' : '+';
    crashTwoDigits(p + 21, int(magnitude / 3600));
    crashTwoDigits(p + 23, int(magnitude / 60 % 60));
    p[25] = 0;
}
