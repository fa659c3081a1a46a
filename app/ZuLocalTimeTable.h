#pragma once

#include <cstddef>
#include <cstdint>

// Local time for a signal handler. localtime_r takes the C library's time
// zone lock and may read the zone file, so the offsets from UTC are found
// ahead, at set-up, for the years to come (with every change of offset,
// such as summer time, to the second); the handler then only looks one up
// and formats the date itself.
//
// Not an NObject: a fixed table kept in static memory. prepare() on one
// thread before any reader; offsetAt() and format() are async-signal-safe.
class ZuLocalTimeTable {
public:
    // The offsets from `start` (seconds since 1970) for `days` days. Needs
    // no call before: it sets the time zone up itself (tzset).
    void prepare(int64_t start, int32_t days);
    // The offset from UTC in seconds of local time at `unixTime`; the first
    // one known for times before the table, 0 when nothing was prepared.
    int32_t offsetAt(int64_t unixTime) const;
    bool isPrepared() const { return m_count > 0; }

    // "%F %T %z" of the time at `offset` seconds from UTC, as strftime
    // writes it ("2024-03-31 03:00:00 +0200"); `out` holds at least
    // kFormattedSize bytes.
    static constexpr size_t kFormattedSize = 32;
    static void format(int64_t unixTime, int32_t offset, char* out);

    // One change per season for many years fits.
    static constexpr int32_t kMaxChanges = 128;

private:
    // The offset that holds from `since` on.
    struct Change {
        int64_t since;
        int32_t offset;
    };

    Change m_changes[kMaxChanges] {};
    int32_t m_count = 0;
};
