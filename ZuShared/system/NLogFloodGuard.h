#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct NLogRecord;

// Keeps lines of one kind that come in a flood from filling a log. A peer
// that opens connection after connection makes the host write the same
// dozen lines for each (accepted, started, closed), and a rotating log of a
// few files would lose everything else, the record of earlier sessions
// included, within seconds.
//
// A kind is a line's module tag and format text (two formats of the same
// text are one kind, wherever they are kept). Up to `burst` lines of a kind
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
// A summary still says who the lines were about, for the log is the record
// of who came and who was turned away: the lines held back are counted per
// party, a party being what the line's values name (its strings and
// objects, %s %S %N %@; numbers and addresses in memory name nobody), an
// address with a port counted under the address, so that one peer's
// connections are one party. The first `namedParties` parties of a window
// are named with their counts; the others are counted, lines and parties.
// flush() tells every count at once, windows cut short: the output calls
// it when it closes and when the program ends, so that the last second
// before the end is in the log too.
//
// Not thread-safe: the output that owns it calls it under its own lock.
class NLogFloodGuard {
public:
    struct Limits {
        uint32_t burst = 10;
        double window = 1.0;
        double longestWindow = 64.0;
        size_t kinds = 256;
        size_t namedParties = 16;
    };
    // A line to write before the record's own: its module tag and message
    // (valid until the next call).
    struct Summary {
        std::string module;
        std::string message;
    };
    // Monotonic seconds; by default the system's monotonic clock.
    using Clock = std::function<double()>;

    // A party's name in a summary is cut after this many bytes; the other
    // parties of a window are told apart up to this many.
    static constexpr size_t kMostPartyBytes = 96;
    static constexpr size_t kMostCountedParties = 256;

    NLogFloodGuard();
    NLogFloodGuard(Limits limits, Clock clock);
    ~NLogFloodGuard();

    // Whether the record's line may be written. Summaries that are due, of
    // this kind or of any other whose window is over, are appended to `due`
    // (to be written first). A record without a format is always written.
    bool admit(const NLogRecord& record, std::vector<Summary>& due);
    // Appends the summaries of every kind that holds lines back, now.
    void flush(std::vector<Summary>& due);

    // The party a value names: the value, or the address of an address and
    // port ("10.0.0.5:40112", "[fe80::1]:22", "2001:db8::5:40112").
    static std::string_view partyOfValue(std::string_view value);

private:
    struct Party {
        std::string name;
        uint64_t lines = 0;
    };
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
        // Who the held lines were about: the first parties by name, the
        // others counted (their hashes, sorted, up to kMostCountedParties),
        // and the lines that named nobody.
        std::vector<Party> named;
        uint64_t otherLines = 0;
        std::vector<uint64_t> others;
        bool moreOthers = false;
        uint64_t nameless = 0;
    };

    double now() const;
    // Counts a held line of the kind under its party.
    void countParty(Kind& kind, const NLogRecord& record);
    // The summary of the lines the kind holds back, when it does, over
    // `seconds`.
    void tell(Kind& kind, double seconds, std::vector<Summary>& due);
    // When the kind's window is over at `at`: tells what it held back and
    // starts the next window where it ended (twice as long while the kind
    // floods), or at `at` and as the first one when a whole window went by
    // without a line.
    void rollWindows(Kind& kind, double at, std::vector<Summary>& due);
    // Rolls every window that holds lines back and is over.
    void sweep(double at, std::vector<Summary>& due);
    // Forgets the kind seen least recently, telling first what it held.
    void makeRoom(double at, std::vector<Summary>& due);

    Limits m_limits;
    Clock m_clock;
    // Keyed by the module tag, a zero byte and the format.
    std::unordered_map<std::string, Kind> m_kinds;
    std::string m_key;
    // The end of the earliest window with held lines (0: none).
    double m_nextDue = 0;
    uint64_t m_lines = 0;
};
