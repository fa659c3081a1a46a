#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NHTTPCookie;
class NMutableArray;
class NString;

// The process-wide cookie jar of the HTTP client. The client connection
// stores every cookie entry a response sets (one entry per "Set-Cookie"
// value) and asks the jar for the pairs to send with each request; the
// gateway client reads the jar after its registration to find its route
// cookie. Entries live in memory only.
//
// Matching follows RFC 6265: a cookie set without a Domain attribute goes
// back to exactly the host that set it; one with a Domain attribute goes to
// that domain and its subdomains, and is refused unless the setting host
// lies in that domain. A Domain that is a public suffix ("com", "co.uk",
// any single label; the public suffix list decides) is refused unless it is
// the setting host itself, whose cookie then stays host-only. Host and
// domain compare ignoring ASCII letter case.
// A cookie's path matches a request path equal to it or below it on a "/"
// boundary. Secure cookies go only over https, and an entry whose Max-Age
// or Expires has passed is dropped (a Max-Age of 0 removes the entry it
// would replace). An entry replaces a stored one with the same domain,
// host-only flag, path and cookie names; others are kept side by side, so
// two Set-Cookie fields of one response are both kept.
//
// Every operation holds the jar's recursive lock; any thread may call it.
class NHTTPCookieManager : public NObject {
    N_CLASS(NHTTPCookieManager, NObject)
public:
    NHTTPCookieManager();
    ~NHTTPCookieManager() override;

    // The class factory's shared jar, retained; the first call makes it.
    static void shared(NSmartPtr<NHTTPCookieManager>& out);
    // A jar of its own (tests, owners that keep their cookies apart).
    static void create(NSmartPtr<NHTTPCookieManager>& out);

    // Stores an entry set by `host`; `hostOnly` when its Set-Cookie value
    // named no Domain. False (and nothing stored) for an entry without a
    // domain, or whose Domain does not cover the setting host; an expired
    // entry removes the one it would replace and answers true.
    bool addCookie(NHTTPCookie* cookie, NString* host, bool hostOnly);
    // The same for an entry built by hand: its domain, less a leading ".",
    // is taken as set by that domain, covering its subdomains.
    bool addCookie(NHTTPCookie* cookie);
    // The first stored entry that applies to the host and path over a
    // connection that is secure or not, retained; null when none does, or
    // for a null host or path.
    void cookieFor(NString* host, NString* path, bool secure, NSmartPtr<NHTTPCookie>& out);
    void cookieFor(NString* host, NString* path, NSmartPtr<NHTTPCookie>& out) { cookieFor(host, path, false, out); }
    // Every pair of every entry that applies, as one "Cookie" field value
    // ("name=value" joined by "; ", longer paths first); null when none.
    void cookieHeaderFor(NString* host, NString* path, bool secure, NSmartPtr<NString>& out);
    // A copy of the list of entries, oldest first.
    void cookies(NSmartPtr<NMutableArray>& out);
    // Forgets every entry.
    void removeAllCookies();
    // Whether a Set-Cookie value names a Domain attribute.
    static bool setCookieNamesDomain(NString* value);

    // The wall clock in seconds since 1970, replaceable for tests (null
    // restores the real clock).
    using Clock = double (*)();
    static void setClock(Clock clock);

    // The bounds above.
    static constexpr size_t kMostBytesPerCookie = 4096;
    static constexpr size_t kMostCookiesPerDomain = 50;
    static constexpr size_t kMostCookies = 3000;

private:
    struct Entry {
        NSmartPtr<NHTTPCookie> cookie;
        std::string domain; // lower case, without a leading "."
        std::string path;
        std::string names;  // the sorted cookie names, joined by ";"
        bool hostOnly = false;
        bool secure = false;
        double expiry = -1; // seconds since 1970; negative: for the session
        uint64_t lastAccess = 0; // m_accessCount when last stored or sent
    };

    bool makeEntry(NHTTPCookie* cookie, const std::string& host, bool hostOnly, Entry& out);
    bool matches(const Entry& entry, const std::string& host, const std::string& path, bool secure) const;
    void dropExpired();
    // After an entry of `domain` was stored: the bounds kept.
    void removeExcess(const std::string& domain);
    // The least recently used entry of `domain` (of any with null).
    void removeLeastRecent(const std::string* domain);

    NMutexInlineRec m_mutex;
    std::vector<Entry> m_entries;
    uint64_t m_accessCount = 0;
};
