#pragma once

#include <time.h>

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Seconds between 1970-01-01 and 2001-01-01 (the reference date).
constexpr double kNDateReferenceDateOffset = 978307200.0;
// Seconds between 1904-01-01 and 1970-01-01.
constexpr double kNDate1904Offset = 2082844800.0;

// A point in time, held as seconds since 1970-01-01 00:00:00 UTC. Dates never
// change after construction and may be shared between threads.
//
// Three clocks meet here: NTime (monotonic microseconds) for time-outs and
// pacing; the wall clock as seconds since 2001 (absoluteNow) for elapsed-time
// stamps, log lines and the run loop; and NDate objects for file dates,
// property lists, settings and HTTP headers.
class NDate : public NObject {
    N_CLASS(NDate, NObject)
public:
    // For in-place use; stores -1.
    NDate();
    explicit NDate(double secondsSince1970);
    ~NDate() override;

    // Wall clock as seconds since 1970 (with the microseconds as fraction).
    static double unixTimeNow();
    // Wall clock as seconds since 2001.
    static double absoluteNow();
    // Wall clock as microseconds since 2001.
    static int64_t absoluteNowMicroseconds();

    static void now(NSmartPtr<NDate>& out);
    static void withTimeIntervalSince1970(double seconds, NSmartPtr<NDate>& out);
    static void withTimeIntervalSinceReferenceDate(double seconds, NSmartPtr<NDate>& out);
    static void withTimeIntervalSince1904(double seconds, NSmartPtr<NDate>& out);
    static void withTimeIntervalSinceNow(double seconds, NSmartPtr<NDate>& out);
    static void distantFuture(NSmartPtr<NDate>& out);
    // Month 1 to 12, the full year; in UTC or local time.
    static void withComponents(int day, int month, int year, int hour, int minute, int second, bool utc,
        NSmartPtr<NDate>& out);
    // Null when the text is rejected (see parseRFC1123 and parseISO8601).
    static void withRFC1123String(NString* text, NSmartPtr<NDate>& out);
    static void withISO8601String(NString* text, NSmartPtr<NDate>& out);

    virtual void dateByAddingTimeInterval(double seconds, NSmartPtr<NDate>& out);
    // The date must not be null.
    virtual bool isEqualToDate(NDate* date);
    virtual double timeIntervalSince1970();
    virtual double timeIntervalSinceReferenceDate();
    virtual double timeIntervalSince1904();
    virtual double timeIntervalSinceNow();
    virtual double timeIntervalSinceDate(NDate* other);
    // Calendar fields in UTC or local time; null pointers are skipped. Month 1
    // to 12, the full year, weekday 0 (Sunday) to 6.
    virtual void getComponents(bool utc, int* day, int* month, int* year, int* hour, int* minute, int* second,
        int* weekday);

    // -1 when earlier than other, 1 when later, 0 otherwise.
    int compare(NDate* other);
    // "Sun, 6 Nov 1994 08:49:37 GMT": the HTTP date form, in UTC, the day of
    // the month without a leading zero.
    void rfc1123String(NSmartPtr<NString>& out);

    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // "NDate: Sun 6 Nov 1994 09:49:37" in local time.
    void description(NSmartPtr<NString>& out) override;

    // Calendar conversions, shared with the logger. Seconds are counted
    // since 2001. Local conversions let the C library decide whether summer
    // time applies; values out of range are carried into the next field,
    // from anywhere in an int's range. NaN when the C library cannot
    // convert the fields (withComponents then answers null).
    static double secondsFromComponents(int day, int month, int year, int hour, int minute, int second, bool utc);
    // Null out pointers are skipped. The seconds are taken as a 64-bit count,
    // so every date the C library can break down is split correctly.
    static void componentsFromSeconds(bool utc, int* day, int* month, int* year, int* hour, int* minute,
        double seconds, int* second, int* weekday);
    // The calendar record read as UTC, in seconds since 1970. Touches neither
    // the environment nor the process's time-zone state.
    static int64_t mktimeUTC(struct tm* record);

    // Reads "Sun, 06 Nov 1994 08:49:37 GMT" (the week-day name is not
    // checked) into seconds since 1970; -1 for any other form.
    static NResult parseRFC1123(NString* text, double* seconds);
    // Reads "2001-02-03T04:05:06.5Z", the same with a blank for "T", or with
    // an offset "+hh:mm" instead of "Z", into seconds since 2001; -1 for any
    // other form. Negative offsets are not recognised.
    static NResult parseISO8601(NString* text, double* seconds);

private:
    double m_seconds;
};
