// The cookie jar on a system without libpsl: with no public suffix list it
// cannot tell "co.uk" from "example.co.uk", so a Domain attribute never
// widens a cookie past the host that set it.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/LibPSL.h"
#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLazyLibraryCases.h"

namespace {

NSmartPtr<NString> noListText(const char* text)
{
    NSmartPtr<NString> out;
    if (text)
        NString::withCString(text, out);
    return out;
}

// Stores a Set-Cookie value as the client connection does.
bool noListSet(NHTTPCookieManager* jar, const char* setCookie, const char* host)
{
    NSmartPtr<NString> value = noListText(setCookie);
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(value, noListText(host), noListText("/"), cookie);
    if (!cookie)
        return false;
    return jar->addCookie(cookie, noListText(host), !NHTTPCookieManager::setCookieNamesDomain(value));
}

std::string noListHeader(NHTTPCookieManager* jar, const char* host)
{
    NSmartPtr<NString> header;
    jar->cookieHeaderFor(noListText(host), noListText("/"), false, header);
    return header ? header->stdString() : std::string("(none)");
}

std::string noListChecks()
{
    struct Case {
        const char* setCookie;
        const char* setter;
        const char* sentTo;   // a host that gets the cookie (null: none)
        const char* keptFrom; // a host that must not get it
    };
    const Case cases[] = {
        // A public suffix and a registrable domain look alike without the
        // list: neither reaches a sibling of the setter.
        { "a=1; Domain=co.uk", "shop.example.co.uk", "shop.example.co.uk", "bank.co.uk" },
        { "a=1; Domain=.CO.UK", "shop.example.co.uk", "shop.example.co.uk", "bank.co.uk" },
        { "a=1; Domain=github.io", "me.github.io", "me.github.io", "you.github.io" },
        { "a=1; Domain=example.co.uk", "shop.example.co.uk", "shop.example.co.uk", "www.example.co.uk" },
        { "a=1; Domain=example.com", "www.example.com", "www.example.com", "mail.example.com" },
        // Single labels, as with the list.
        { "a=1; Domain=lan", "printer.lan", "printer.lan", "router.lan" },
        // The setter's own name as Domain, or none: host-only as always.
        { "a=1; Domain=www.example.com", "www.example.com", "www.example.com", "a.www.example.com" },
        { "a=1", "www.example.com", "www.example.com", "example.com" },
    };
    std::string failures;
    for (const Case& c : cases) {
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::create(jar);
        const std::string name = std::string(c.setCookie) + " from " + c.setter;
        if (!noListSet(jar, c.setCookie, c.setter))
            failures += name + " was refused; ";
        if (noListHeader(jar, c.sentTo) != "a=1")
            failures += name + " did not reach " + c.sentTo + "; ";
        if (noListHeader(jar, c.keptFrom) != "(none)")
            failures += name + " reached " + c.keptFrom + "; ";
    }
    // Still refused: a Domain the setter is not in.
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    if (noListSet(jar, "a=1; Domain=other.com", "www.example.com"))
        failures += "a Domain the setter is not in was stored; ";
    // A cookie built by hand, with no setting host: it stays with its own
    // domain.
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(noListText("a=1; Domain=co.uk"), noListText("x.co.uk"), noListText("/"), cookie);
    if (!cookie)
        return failures + "no cookie built by hand";
    jar->addCookie(cookie);
    if (noListHeader(jar, "bank.co.uk") != "(none)")
        failures += "a cookie built by hand for co.uk reached bank.co.uk; ";
    return failures;
}

TEST(NHTTPCookieManagerWithoutPSL, DomainAttributeNeverWidensACookie)
{
    NExpectWithoutLibrary<LibPSL>(noListChecks);
}

} // namespace
