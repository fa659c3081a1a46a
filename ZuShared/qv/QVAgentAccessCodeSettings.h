#pragma once

#include <cstdint>

#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

// How the agent treats its access code.
constexpr int32_t kQVAccessCodeModeAutomatic = 0; // generated and renewed by the agent
constexpr int32_t kQVAccessCodeModeCustom = 1;    // set by the user, kept as it is
constexpr int32_t kQVAccessCodeModeDisabled = 2;  // no access-code logins

// Lifetimes of an automatic code that the windows offer, in seconds; the
// agent accepts any value, and one below 1 never expires.
constexpr int32_t kQVAccessCodeExpiresAfterOneHour = 3600;
constexpr int32_t kQVAccessCodeExpiresAfterSixHours = 21600;
constexpr int32_t kQVAccessCodeExpiresAfterOneDay = 86400;
constexpr int32_t kQVAccessCodeExpiresAfterOneWeek = 604800;
constexpr int32_t kQVAccessCodeNeverExpires = -1;

// The access code as the agent's settings keep it. A plain record, passed by
// value; the two strings are held references. Both the code and its hash
// are secrets: neither may reach a log line.
struct QVAgentAccessCodeSettings {
    int32_t m_mode = kQVAccessCodeModeAutomatic;
    int32_t m_expirationTimeout = kQVAccessCodeExpiresAfterSixHours;
    NSmartPtr<NString> m_accessCodeHash; // 64 lower-case hex digits, or null
    NSmartPtr<NString> m_accessCode;     // the code itself, or null
    double m_lastUpdateTS = 0;           // wall clock, seconds since 2001-01-01 UTC

    // True when the code's lifetime is at least one second and more than
    // that many seconds lie between the last change and `now` (same clock).
    // A code exactly as old as its lifetime is still valid.
    bool hasExpiredAt(double now) const;
};
