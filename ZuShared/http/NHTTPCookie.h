#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NDate;
class NMutableDictionary;
class NMutableString;
class NString;

// One cookie entry as a "Set-Cookie" field brings it: one or more name and
// value pairs sharing a domain, a path, a maximum age, an expiry and the
// Secure and HttpOnly flags. The HTTP client makes one per Set-Cookie value
// and keeps it in the cookie jar, which sends the pairs back (as
// cookieHeaderValue) to matching hosts and paths; the gateway client also
// keeps the Set-Cookie rendering. Expiry is recorded, not checked here.
//
// No lock: the jar serialises access to the entries it holds.
class NHTTPCookie : public NObject {
    N_CLASS(NHTTPCookie, NObject)
public:
    NHTTPCookie();
    ~NHTTPCookie() override;

    // No pairs, no maximum age (-1), no attributes.
    static void create(NSmartPtr<NHTTPCookie>& out);
    // Parses a Set-Cookie value; without a Domain attribute the domain is the
    // request host with "." in front (unless it starts with one), without a
    // Path the request path. Null when the value does not parse.
    static void createWithSetCookie(NString* value, NString* host, NString* path, NSmartPtr<NHTTPCookie>& out);
    // Fills this entry from a Set-Cookie value: 0, or -1 (the entry left as
    // it was) when the part before the first ";" holds no pair, or a
    // ","-separated element without "=", with an empty name or an empty
    // value. Names and values are percent-decoded (one that does not decode
    // is kept as written). Attributes: Secure, HttpOnly, Path, Expires (only
    // the form "Wdy, DD-Mon-YYYY HH:MM:SS GMT"), Domain (as written),
    // Max-Age; a malformed one is logged and skipped, unknown ones ignored.
    NResult parse(NString* value, NString* host, NString* path);
    // The text before and after the first "=": 0, or -1 without "=" or with
    // either side empty.
    static NResult splitPair(NString* text, NSmartPtr<NString>& name, NSmartPtr<NString>& value);
    // A date in the form "Wdy, DD-Mon-YYYY HH:MM:SS GMT" (the weekday and the
    // zone are not examined, the time is UTC; the month name in any case);
    // null for another form or a field out of range (years 1970-2100).
    static void parseDate(NString* text, NSmartPtr<NDate>& out);

    // The pairs, the entry's own dictionary (name to value).
    void values(NSmartPtr<NMutableDictionary>& out) const;
    // A null value stores the name without a value.
    void setValue(NString* name, NString* value);
    void domain(NSmartPtr<NString>& out) const;
    void setDomain(NString* domain);
    void path(NSmartPtr<NString>& out) const;
    void setPath(NString* path);
    int32_t maxAge() const { return m_maxAge; }
    void setMaxAge(int32_t seconds);
    void expires(NSmartPtr<NDate>& out) const;
    bool isSecure() const { return m_secure; }
    bool isHttpOnly() const { return m_httpOnly; }

    // The entry as a Set-Cookie value: per pair the sanitised name, "=" and
    // value, then the attributes that are set ("; Domain=" quoted,
    // "; Max-Age=" when above 0, "; Expires=" in the cookie date form,
    // "; Path="), "; Version=\"1\"" and the flags; the pairs joined by ",".
    // Empty without pairs.
    void setCookieString(NSmartPtr<NMutableString>& out);
    // The pairs alone, for a request's "Cookie" field, joined by ",".
    void cookieHeaderValue(NSmartPtr<NMutableString>& out);
    // The text without the characters a cookie may not hold (anything but
    // printable ASCII other than blank, double quote, comma, semicolon and
    // backslash); the first one met is logged.
    static void sanitize(NString* text, NSmartPtr<NString>& out);

    // Domain, path, maximum age, expiry, the pairs' names (their values are
    // secrets, kept out of log lines) and the flags.
    void description(NSmartPtr<NString>& out) override;

private:
    // Every pair, each followed by the attributes when asked for.
    void render(bool withAttributes, NSmartPtr<NMutableString>& out);
    void appendPair(NMutableString* text, NString* name, NString* value);
    void appendAttributes(NMutableString* text);

    NSmartPtr<NMutableDictionary> m_values;
    NSmartPtr<NString> m_domain;
    NSmartPtr<NString> m_path;
    int32_t m_maxAge = -1;
    NSmartPtr<NDate> m_expires;
    bool m_httpOnly = false;
    bool m_secure = false;
};
