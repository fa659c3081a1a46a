#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/object/NObject.h"

class NMutableDictionary;
class NString;

// One party's failed attempts and its current ban.
class QVATimeBanInfo : public NObject {
    N_CLASS(QVATimeBanInfo, NObject)
public:
    // The ban rule after a registered failure: from the sixth failure on
    // the party is banned for 2 s, doubling up to 60 s.
    void updateBan(NString* partyId, int64_t now);

    int64_t m_failures = 0;
    // Monotonic microseconds; 0 = never banned.
    int64_t m_bannedUntil = 0;
    int64_t m_banDuration = 0;
    // Monotonic microseconds of the last registered failure.
    int64_t m_lastFailure = 0;
};

// Slows down the guessing of access codes and passwords: every wrong
// attempt is counted against its party, a party with too many failures is
// refused for a growing time, and a success forgets it. The table ages (a
// record whose ban is over and whose last failure is an hour old goes) and
// is bounded (at kMaxRecords the record with the oldest last failure that
// is not banned now makes room).
//
// No lock of its own: the agent server calls it under its lock.
class QVATimeBan : public NObject {
    N_CLASS(QVATimeBan, NObject)
public:
    static constexpr uint64_t kMaxRecords = 4096;
    static constexpr int64_t kRecordLifetime = 3600LL * 1000000;

    QVATimeBan();
    ~QVATimeBan() override;

    // Whether the party is banned now; `remaining` (optional) gets the
    // microseconds left, written only when banned.
    bool isBanned(NString* partyId, int64_t* remaining = nullptr);
    void registerFailure(NString* partyId);
    void clear(NString* partyId);
    void infoForId(NString* partyId, NSmartPtr<QVATimeBanInfo>& out);
    uint64_t recordCount();

    // Monotonic microseconds; tests set their own clock.
    using Clock = std::function<int64_t()>;
    void setClockForTesting(Clock clock) { m_clock = std::move(clock); }

private:
    int64_t now() const;
    void dropAgedRecords(int64_t now);
    void makeRoom(int64_t now);

    static constexpr int64_t kSweepInterval = 60LL * 1000000;

    NSmartPtr<NMutableDictionary> m_bans;
    int64_t m_lastSweep = 0;
    Clock m_clock;
};
