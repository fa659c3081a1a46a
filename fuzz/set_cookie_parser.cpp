// Parses arbitrary text as a Set-Cookie value, the way the HTTP client reads
// every cookie a server sets, and as a cookie date; renders what parsed and
// stores it in a jar. The request rendering may hold only cookie
// characters, "=" and ",", so no server can smuggle a field or a line into
// a later request; whatever the jar keeps goes to no host outside the
// setter's registrable domain.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool cookieFuzzRequestCharacter(NChar unit)
{
    return (unit >= 0x21 && unit <= 0x7E && unit != '"' && unit != ';' && unit != '\\') || unit == ',';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    // Field values reach the parser as ASCII text; every byte is taken as a
    // Mac Roman character so that every input is tried.
    NSmartPtr<NString> value;
    NString::withBytes(data, size, kNStringEncodingMacRoman, value);
    if (!value)
        return 0;

    NSmartPtr<NDate> date;
    NHTTPCookie::parseDate(value, date);
    if (date) {
        double seconds = date->timeIntervalSince1970();
        // Day 0 rolls back into the previous month of 1970 at most.
        check(seconds >= -31 * 86400.0 && seconds < 4133980800.0 + 86400.0);
    }

    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(value, NSTR("gw.example.net"), NSTR("/api"), cookie);
    if (!cookie)
        return 0;
    NSmartPtr<NMutableDictionary> values;
    cookie->values(values);
    check(values->count() > 0);
    NSmartPtr<NMutableString> rendered;
    cookie->setCookieString(rendered);
    check(rendered && rendered->length() > 0);
    NSmartPtr<NMutableString> header;
    cookie->cookieHeaderValue(header);
    for (uint64_t i = 0; i < header->length(); ++i)
        check(cookieFuzzRequestCharacter(header->characterAtIndex(i)));
    NSmartPtr<NString> description;
    cookie->description(description);
    check(description != nullptr);

    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    (void)jar->addCookie(cookie, NSTR("gw.example.net"), !NHTTPCookieManager::setCookieNamesDomain(value));
    for (const char* outside : { "other.net", "net", "example.org", "gw.example.net.evil" }) {
        NSmartPtr<NString> host, sent;
        NString::withCString(outside, host);
        jar->cookieHeaderFor(host, NSTR("/api"), true, sent);
        check(!sent);
    }
    return 0;
}
