#pragma once

#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines this class.

class NMutableString;
class NString;

// One "Set-Cookie" value: name and value pairs, domain, path, max-age,
// expiry, secure and http-only.
class NHTTPCookie : public NObject {
    N_CLASS(NHTTPCookie, NObject)
public:
    // Parses a Set-Cookie value; without a domain the domain is the request
    // host with "." in front (unless it starts with one), without a path the
    // request path. Null when the value does not parse.
    static void createWithSetCookie(NString* value, NString* host, NString* path, NSmartPtr<NHTTPCookie>& out);
    // The pairs as the value of a request's "Cookie" field.
    void cookieHeaderValue(NSmartPtr<NMutableString>& out);
    void domain(NSmartPtr<NString>& out);
    void path(NSmartPtr<NString>& out);
};
