// The cookie jar: RFC 6265 domain and path matching, host-only cookies,
// Secure, expiry, replacement, and each Set-Cookie kept apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<NString> jarText(const char* text)
{
    NSmartPtr<NString> out;
    if (text)
        NString::withCString(text, out);
    return out;
}

// Stores a Set-Cookie value as the client connection does.
bool jarSet(NHTTPCookieManager* jar, const char* setCookie, const char* host, const char* path = "/")
{
    NSmartPtr<NString> value = jarText(setCookie);
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(value, jarText(host), jarText(path), cookie);
    if (!cookie)
        return false;
    return jar->addCookie(cookie, jarText(host), !NHTTPCookieManager::setCookieNamesDomain(value));
}

std::string jarHeader(NHTTPCookieManager* jar, const char* host, const char* path, bool secure = false)
{
    NSmartPtr<NString> header;
    jar->cookieHeaderFor(jarText(host), jarText(path), secure, header);
    return header ? header->stdString() : std::string("(none)");
}

double gJarNow = 1000000.0;
double jarClock()
{
    return gJarNow;
}

} // namespace

TEST(NHTTPCookieManager, DomainAndPathMatching)
{
    struct Case {
        const char* setCookie;
        const char* setter;
        const char* host;
        const char* path;
        bool secure;
        const char* expected;
    };
    const Case cases[] = {
        // Host-only: the setting host exactly, no subdomain.
        { "a=1", "g.example", "g.example", "/", false, "a=1" },
        { "a=1", "g.example", "api.g.example", "/", false, "(none)" },
        { "a=1", "g.example", "G.EXAMPLE", "/", false, "a=1" },
        // Domain attribute: the domain and its subdomains.
        { "a=1; Domain=example.com", "www.example.com", "example.com", "/", false, "a=1" },
        { "a=1; Domain=.example.com", "www.example.com", "api.example.com", "/", false, "a=1" },
        { "a=1; Domain=example.com", "www.example.com", "badexample.com", "/", false, "(none)" },
        // Paths on "/" boundaries.
        { "a=1; Path=/x", "h.example", "h.example", "/x", false, "a=1" },
        { "a=1; Path=/x", "h.example", "h.example", "/x/", false, "a=1" },
        { "a=1; Path=/x", "h.example", "h.example", "/x/y/z", false, "a=1" },
        { "a=1; Path=/x", "h.example", "h.example", "/xy", false, "(none)" },
        { "a=1; Path=/x", "h.example", "h.example", "/", false, "(none)" },
        // Secure only over https.
        { "a=1; Secure", "h.example", "h.example", "/", false, "(none)" },
        { "a=1; Secure", "h.example", "h.example", "/", true, "a=1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setCookie) + " from " + c.setter + " for " + c.host + c.path);
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::create(jar);
        ASSERT_TRUE(jarSet(jar, c.setCookie, c.setter));
        EXPECT_EQ(jarHeader(jar, c.host, c.path, c.secure), c.expected);
    }
}

TEST(NHTTPCookieManager, RefusesDomainsTheSetterIsNotIn)
{
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    EXPECT_FALSE(jarSet(jar, "a=1; Domain=other.example", "www.example.com"));
    EXPECT_FALSE(jarSet(jar, "a=1; Domain=www.example.com", "example.com"));
    NSmartPtr<NMutableArray> all;
    jar->cookies(all);
    EXPECT_EQ(all->count(), 0u);
}

// Every HTTP client of the process shares one jar, so a cookie for a public
// suffix would reach every site under it. Such a Domain is refused, unless
// it is the setting host itself, which then gets a host-only cookie.
TEST(NHTTPCookieManager, RefusesPublicSuffixAndSingleLabelDomains)
{
    struct Case {
        const char* setCookie;
        const char* setter;
        bool stored;
        const char* sentTo;   // a host that gets the cookie (null: none)
        const char* keptFrom; // a host that must not get it (null: none)
    };
    const Case cases[] = {
        { "a=1; Domain=com", "www.example.com", false, nullptr, "other.com" },
        { "a=1; Domain=.COM", "www.example.com", false, nullptr, "other.com" },
        { "a=1; Domain=co.uk", "shop.example.co.uk", false, nullptr, "bank.co.uk" },
        { "a=1; Domain=.co.uk", "shop.example.co.uk", false, nullptr, "bank.co.uk" },
        // From the list's private section: every user has a subdomain.
        { "a=1; Domain=github.io", "me.github.io", false, nullptr, "you.github.io" },
        // A wildcard rule and its exception.
        { "a=1; Domain=foo.kawasaki.jp", "www.foo.kawasaki.jp", false, nullptr, "bar.foo.kawasaki.jp" },
        { "a=1; Domain=city.kawasaki.jp", "www.city.kawasaki.jp", true, "mail.city.kawasaki.jp", nullptr },
        // Single labels, listed or not.
        { "a=1; Domain=lan", "printer.lan", false, nullptr, "router.lan" },
        { "a=1; Domain=internal", "a.internal", false, nullptr, "b.internal" },
        // A registrable domain is fine.
        { "a=1; Domain=example.co.uk", "shop.example.co.uk", true, "www.example.co.uk", "example2.co.uk" },
        { "a=1; Domain=me.github.io", "www.me.github.io", true, "me.github.io", "you.github.io" },
        // The suffix setting a cookie for itself: host-only.
        { "a=1; Domain=com", "com", true, "com", "example.com" },
        { "a=1; Domain=localhost", "localhost", true, "localhost", "www.localhost" },
        { "a=1", "localhost", true, "localhost", "www.localhost" },
        { "a=1", "co.uk", true, "co.uk", "bank.co.uk" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setCookie) + " from " + c.setter);
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::create(jar);
        EXPECT_EQ(jarSet(jar, c.setCookie, c.setter), c.stored);
        if (c.sentTo)
            EXPECT_EQ(jarHeader(jar, c.sentTo, "/"), "a=1");
        if (c.keptFrom)
            EXPECT_EQ(jarHeader(jar, c.keptFrom, "/"), "(none)");
        NSmartPtr<NMutableArray> all;
        jar->cookies(all);
        EXPECT_EQ(all->count(), c.stored ? 1u : 0u);
    }
    // A cookie built by hand has no setting host to stand for.
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(jarText("a=1; Domain=co.uk"), jarText("x.co.uk"), jarText("/"), cookie);
    ASSERT_TRUE(cookie);
    EXPECT_FALSE(jar->addCookie(cookie));
    EXPECT_EQ(jarHeader(jar, "bank.co.uk", "/"), "(none)");
}

TEST(NHTTPCookieManager, KeepsEachSetCookieAndReplacesSameNameDomainPath)
{
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    // Two cookies of one response, same domain and path: both kept.
    ASSERT_TRUE(jarSet(jar, "ROUTE=r1; Path=/", "gw.example"));
    ASSERT_TRUE(jarSet(jar, "sessionid=s1; Path=/", "gw.example"));
    EXPECT_EQ(jarHeader(jar, "gw.example", "/api"), "ROUTE=r1; sessionid=s1");
    // The same name again replaces the value in place.
    ASSERT_TRUE(jarSet(jar, "ROUTE=r2; Path=/", "gw.example"));
    EXPECT_EQ(jarHeader(jar, "gw.example", "/api"), "ROUTE=r2; sessionid=s1");
    // A deeper path comes first.
    ASSERT_TRUE(jarSet(jar, "deep=d; Path=/api", "gw.example"));
    EXPECT_EQ(jarHeader(jar, "gw.example", "/api/x"), "deep=d; ROUTE=r2; sessionid=s1");
    NSmartPtr<NMutableArray> all;
    jar->cookies(all);
    EXPECT_EQ(all->count(), 3u);
    NSmartPtr<NHTTPCookie> first;
    jar->cookieFor(jarText("gw.example"), jarText("/"), first);
    ASSERT_TRUE(first);
    NSmartPtr<NMutableString> pairs;
    first->cookieHeaderValue(pairs);
    EXPECT_EQ(pairs->stdString(), "ROUTE=r2");
    jar->cookieFor(jarText("gw.example"), nullptr, first);
    EXPECT_FALSE(first);
}

TEST(NHTTPCookieManager, ExpiryByMaxAgeAndDate)
{
    NHTTPCookieManager::setClock(&jarClock);
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    ASSERT_TRUE(jarSet(jar, "a=1; Max-Age=10", "h.example"));
    ASSERT_TRUE(jarSet(jar, "old=1; Expires=Thu, 01-Jan-1970 00:00:10 GMT", "h.example"));
    EXPECT_EQ(jarHeader(jar, "h.example", "/"), "a=1");
    gJarNow += 9.5;
    EXPECT_EQ(jarHeader(jar, "h.example", "/"), "a=1");
    gJarNow += 1.0;
    EXPECT_EQ(jarHeader(jar, "h.example", "/"), "(none)");
    // Max-Age=0 removes the stored cookie it matches.
    ASSERT_TRUE(jarSet(jar, "b=1", "h.example"));
    ASSERT_TRUE(jarSet(jar, "b=gone; Max-Age=0", "h.example"));
    EXPECT_EQ(jarHeader(jar, "h.example", "/"), "(none)");
    NHTTPCookieManager::setClock(nullptr);
}

TEST(NHTTPCookieManager, SharedInstanceIsOne)
{
    NSmartPtr<NHTTPCookieManager> a, b;
    NHTTPCookieManager::shared(a);
    NHTTPCookieManager::shared(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
}

// A zero character before the Domain attribute hid it from the check that
// tells host-only cookies apart, while the parser still took the domain: a
// cookie for a public suffix was kept as the suffix's own and sent to it.
// Whatever hides the attribute, an entry is host-only only for its setter.
TEST(NHTTPCookieManager, HiddenDomainAttributeIsStillJudged)
{
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    const char kValue[] = "a=\0; Domain=net";
    NSmartPtr<NString> value;
    NString::withBytes(kValue, sizeof kValue - 1, kNStringEncodingMacRoman, value);
    ASSERT_TRUE(value);
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(value, jarText("gw.example.net"), jarText("/"), cookie);
    ASSERT_TRUE(cookie);
    bool hostOnly = !NHTTPCookieManager::setCookieNamesDomain(value);
    EXPECT_FALSE(jar->addCookie(cookie, jarText("gw.example.net"), hostOnly));
    for (const char* host : { "net", "other.net", "gw.example.net" })
        EXPECT_EQ(jarHeader(jar, host, "/"), "(none)") << host;
    // A real host-only cookie is unchanged.
    EXPECT_TRUE(jarSet(jar, "b=2", "gw.example.net"));
    EXPECT_EQ(jarHeader(jar, "gw.example.net", "/"), "b=2");
    EXPECT_EQ(jarHeader(jar, "x.gw.example.net", "/"), "(none)");
}

// A zero character is part of a path or a host name, not its end: a
// request for "/a" followed by a zero (a percent-decoded "%00" in a
// redirect's URL) is not on the path "/a", and a host whose name goes on
// after a zero is another host. A domain holding a zero names no host.
TEST(NHTTPCookieManager, ZeroCharactersAreComparedWhole)
{
    auto whole = [](const std::string& text) {
        NSmartPtr<NString> out;
        NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, out);
        return out;
    };
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    ASSERT_TRUE(jarSet(jar, "a=1; Path=/a", "h.e"));
    ASSERT_TRUE(jarSet(jar, "b=2", "h.e"));
    struct Case {
        std::string host;
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        { "h.e", "/a", "a=1; b=2" },
        { "h.e", "/a/b", "a=1; b=2" },
        { "h.e", std::string("/a\0", 3), "b=2" },
        { "h.e", std::string("/a\0/b", 5), "b=2" },
        { std::string("h.e\0.x", 6), "/a", "(none)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.host) + " " + testing::PrintToString(c.path));
        NSmartPtr<NString> header;
        jar->cookieHeaderFor(whole(c.host), whole(c.path), false, header);
        EXPECT_EQ(header ? header->stdString() : std::string("(none)"), c.expected);
    }

    const std::string zeroDomain("c=3; Domain=h.e\0.x", 19);
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(whole(zeroDomain), jarText("h.e"), jarText("/"), cookie);
    if (cookie)
        EXPECT_FALSE(jar->addCookie(cookie, jarText("h.e"), !NHTTPCookieManager::setCookieNamesDomain(whole(zeroDomain))));
    EXPECT_EQ(jarHeader(jar, "h.e", "/"), "b=2");
}

// A domain keeps 50 entries and the jar 3000: beyond them the entry stored
// or sent least recently goes, of the full domain first, so a server that
// sets a new cookie with every answer keeps its latest and the one it still
// gets back. An entry of more than 4096 bytes is refused.
TEST(NHTTPCookieManager, BoundedPerDomainAndInAll)
{
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    auto countIn = [](const std::string& header) {
        return header == "(none)" ? size_t(0) : size_t(std::count(header.begin(), header.end(), '='));
    };
    // "keep" has a path of its own, so that it alone is sent (and so used)
    // with the requests for that path.
    ASSERT_TRUE(jarSet(jar, "keep=1; Path=/k", "a.example"));
    for (int i = 0; i < 300; ++i) {
        std::string value = "n" + std::to_string(i) + "=v; Path=/n";
        ASSERT_TRUE(jarSet(jar, value.c_str(), "a.example"));
        if (i % 10 == 0)
            ASSERT_EQ(jarHeader(jar, "a.example", "/k"), "keep=1") << i;
    }
    std::string header = jarHeader(jar, "a.example", "/n");
    EXPECT_EQ(countIn(header), NHTTPCookieManager::kMostCookiesPerDomain - 1) << header;
    EXPECT_EQ(jarHeader(jar, "a.example", "/k"), "keep=1");
    EXPECT_NE(header.find("n299=v"), std::string::npos) << header;
    EXPECT_NE(header.find("n251=v"), std::string::npos) << header;
    EXPECT_EQ(header.find("n250=v"), std::string::npos) << header;

    // Other domains keep theirs: 100 domains of 40 fill the jar beyond 3000,
    // and the oldest entries go, whatever their domain.
    for (int d = 0; d < 100; ++d) {
        std::string host = "h" + std::to_string(d) + ".example";
        for (int i = 0; i < 40; ++i) {
            std::string value = "c" + std::to_string(i) + "=1";
            ASSERT_TRUE(jarSet(jar, value.c_str(), host.c_str()));
        }
    }
    NSmartPtr<NMutableArray> all;
    jar->cookies(all);
    EXPECT_EQ(all->count(), NHTTPCookieManager::kMostCookies);
    EXPECT_EQ(jarHeader(jar, "a.example", "/n"), "(none)");
    EXPECT_EQ(jarHeader(jar, "a.example", "/k"), "(none)");
    EXPECT_EQ(countIn(jarHeader(jar, "h99.example", "/")), 40u);
    EXPECT_EQ(countIn(jarHeader(jar, "h25.example", "/")), 40u);
    EXPECT_EQ(countIn(jarHeader(jar, "h24.example", "/")), 0u);

    // 4096 bytes of name, value, domain and path are taken, one more is not.
    NHTTPCookieManager::create(jar);
    std::string domainAndPath = std::string("b.example") + "/";
    std::string fits = "n=" + std::string(NHTTPCookieManager::kMostBytesPerCookie - 1 - domainAndPath.size(), 'v');
    std::string over = "n=" + std::string(NHTTPCookieManager::kMostBytesPerCookie - domainAndPath.size(), 'v');
    EXPECT_TRUE(jarSet(jar, fits.c_str(), "b.example"));
    EXPECT_FALSE(jarSet(jar, over.c_str(), "b.example"));
    EXPECT_EQ(jarHeader(jar, "b.example", "/").size(), fits.size());
}
