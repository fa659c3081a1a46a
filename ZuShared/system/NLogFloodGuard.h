#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct NLogRecord;

// Keeps lines of one kind that come in a flood from filling a log. A peer
// that opens connection after connection makes the host write the same
// dozen lines for each (accepted, started, closed), and a rotating log of a
// few files would lose everything else, the record of earlier sessions
// included, within seconds.
//
// A kind is a line's module tag and format. Up to `burst` lines of a kind
// are let through in a window of `window` seconds; the rest are counted, and
// once the window is over one line (at the next line of any kind) says how
// many of that kind were not written. While a kind keeps coming faster than
// `burst` a window, its next window is twice as long (up to
// `longestWindow`) and lets none through: a flood that goes on writes one
// line per kind every `longestWindow` seconds. A window in which the kind
// came no faster than that, or a window's length without it, brings it back
// to the first window's length and its burst. At most `kinds` kinds are
// followed; the one seen least recently makes room (its count first).
//
// Not thread-safe: the output that owns it calls it under its own lock.
class NLogFloodGuard {
public:
    struct Limits {
        uint32_t burst = 10;
        double window = 1.0;
        double longestWindow = 64.0;
        size_t kinds = 256;
    };
    // A line to write before the record's own: its module tag and message
    // (valid until the next call).
    struct Summary {
        std::string module;
        std::string message;
    };
    // Monotonic seconds; by default the system's monotonic clock.
    using Clock = std::function<double()>;

    NLogFloodGuard();
    NLogFloodGuard(Limits limits, Clock clock);
    ~NLogFloodGuard();

    // Whether the record's line may be written. Summaries that are due, of
    // this kind or of any other whose window is over, are appended to `due`
    // (to be written first). A record without a format is always written.
    bool admit(const NLogRecord& record, std::vector<Summary>& due);

private:
    struct Kind {
        std::string module;
        std::string format;
        double start = 0;
        double length = 0;
        uint64_t count = 0;
        uint64_t held = 0;
        bool flooding = false;
        // The guard's count of lines when this kind's last came.
        uint64_t lastSeen = 0;
    };
    struct KeyHash {
        size_t operator()(const std::pair<const void*, const void*>& key) const;
    };
    using Key = std::pair<const void*, const void*>;

    double now() const;
    // The summary of the lines the kind holds back, when it does.
    void tell(Kind& kind, std::vector<Summary>& due);
    // When the kind's window is over at `at`: tells what it held back and
    // starts the next window where it ended (twice as long while the kind
    // floods), or at `at` and as the first one when a whole window went by
    // without a line.
    void rollWindows(Kind& kind, double at, std::vector<Summary>& due);
    // Rolls every window that holds lines back and is over.
    void sweep(double at, std::vector<Summary>& due);
    // Forgets the kind seen least recently, telling first what it held.
    void makeRoom(std::vector<Summary>& due);

    Limits m_limits;
    Clock m_clock;
    std::unordered_map<Key, Kind, KeyHash> m_kinds;
    // The end of the earliest window with held lines (0: none).
    double m_nextDue = 0;
    uint64_t m_lines = 0;
};
