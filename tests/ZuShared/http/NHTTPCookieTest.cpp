#include "ZuShared/http/NHTTPCookie.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace httptest;

namespace {

NSmartPtr<NHTTPCookie> cookieParsed(const char* value, const char* host = "h", const char* path = "/x")
{
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::createWithSetCookie(str(value), str(host), str(path), cookie);
    return cookie;
}

// "name=value" per pair, sorted.
std::set<std::string> cookiePairs(NHTTPCookie* cookie)
{
    NSmartPtr<NMutableDictionary> values;
    cookie->values(values);
    std::set<std::string> pairs;
    NDictionaryIterator names(values, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    while (names.next(name)) {
        NSmartPtr<NString> value;
        values->stringForKey(name, value);
        pairs.insert(text(name) + "=" + text(value));
    }
    return pairs;
}

std::string cookieRendered(NHTTPCookie* cookie)
{
    NSmartPtr<NMutableString> rendered;
    cookie->setCookieString(rendered);
    return text(rendered);
}

std::string cookieDomain(NHTTPCookie* cookie)
{
    NSmartPtr<NString> domain;
    cookie->domain(domain);
    return text(domain);
}

std::string cookiePath(NHTTPCookie* cookie)
{
    NSmartPtr<NString> path;
    cookie->path(path);
    return text(path);
}

TEST(NHTTPCookie, ParsesPairsAndAttributes)
{
    NSmartPtr<NHTTPCookie> cookie = cookieParsed("sessionid=abc; Path=/; secure; HTTPONLY");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookiePairs(cookie), std::set<std::string> { "sessionid=abc" });
    EXPECT_EQ(cookiePath(cookie), "/");
    EXPECT_EQ(cookieDomain(cookie), ".h");
    EXPECT_TRUE(cookie->isSecure());
    EXPECT_TRUE(cookie->isHttpOnly());
    EXPECT_EQ(cookie->maxAge(), -1);
    NSmartPtr<NDate> expires;
    cookie->expires(expires);
    EXPECT_FALSE(expires);

    struct Case {
        const char* value;
        const char* host;
        const char* path;
        const char* domain;
        const char* expectedPath;
        std::set<std::string> pairs;
    };
    const std::vector<Case> cases = {
        // A Domain attribute is taken as written.
        { "a=1; Domain=example.com", "h", "/x", "example.com", "/x", { "a=1" } },
        { "a=1", ".h", nullptr, ".h", "(null)", { "a=1" } },
        { "a=1", nullptr, "/x", "(null)", "/x", { "a=1" } },
        // Elements after a comma are not trimmed.
        { "a=1, b=2; path=/p", "h", "/x", ".h", "/p", { "a=1", " b=2" } },
        // Values keep further "=" and are percent-decoded; one that does
        // not decode is kept as written.
        { "tok=a%3Db=c; x=%zz", "h", "/", ".h", "/", { "tok=a=b=c" } },
        { "sp%20ace=v%C3%A9, raw=%zz", "h", "/", ".h", "/", { "sp ace=v\xc3\xa9", " raw=%zz" } },
        { "a=1; a=2", "h", "/", ".h", "/", { "a=1" } },
        { "a=1,a=2", "h", "/", ".h", "/", { "a=2" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NSmartPtr<NHTTPCookie> parsed = cookieParsed(c.value, c.host, c.path);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(cookieDomain(parsed), c.domain);
        EXPECT_EQ(cookiePath(parsed), c.expectedPath);
        EXPECT_EQ(cookiePairs(parsed), c.pairs);
    }
}

TEST(NHTTPCookie, RefusesValuesWithoutAPair)
{
    const char* values[] = { "a=", "=1", "noequals", "", "a=1,b", "  ; Path=/" };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(cookieParsed(value));
    }
    // A failed parse leaves an entry as it was.
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::create(cookie);
    cookie->setValue(NSTR("keep"), NSTR("1"));
    EXPECT_EQ(cookie->parse(NSTR("x=1, broken"), NSTR("h"), NSTR("/")).m_code, -1);
    EXPECT_EQ(cookiePairs(cookie), std::set<std::string> { "keep=1" });

    // A malformed attribute is logged and skipped; the entry survives.
    NLogCapture log;
    NSmartPtr<NHTTPCookie> lenient = cookieParsed("a=1; Path=; Max-Age=abc; Max-Age=; Unknown=1");
    ASSERT_TRUE(lenient);
    EXPECT_TRUE(log.contains("ignoring cookie Path="));
    EXPECT_EQ(cookiePath(lenient), "/x");
    EXPECT_EQ(lenient->maxAge(), -1);
}

TEST(NHTTPCookie, CookieDates)
{
    struct Case {
        const char* text;
        double seconds; // -1: no date
    };
    const Case cases[] = {
        { "Wed, 09-Jun-2021 10:18:14 GMT", 1623233894 },
        { "wednesday, 09-JUN-2021 10:18:14 UTC", 1623233894 },
        { "Thu, 01-Jan-1970 00:00:00 GMT", 0 },
        { "Fri, 31-Dec-2100 23:59:59 GMT", 4133980799 },
        { "Wed, 09 Jun 2021 10:18:14 GMT", -1 },
        { "Wed, 09-Jun-1969 10:18:14 GMT", -1 },
        { "Wed, 09-Jun-2101 10:18:14 GMT", -1 },
        { "Wed, 09-Jun-2021 24:00:00 GMT", -1 },
        { "Wed, 09-Jun-2021 10:60:00 GMT", -1 },
        { "Wed, 32-Jun-2021 10:00:00 GMT", -1 },
        { "Wed, 09-Jux-2021 10:00:00 GMT", -1 },
        { "09-Jun-2021 10:18:14 GMT", -1 },
        { "Wed, 09-Jun-2021 10:18 GMT", -1 },
        { "Wed, Thu, 09-Jun-2021 10:18:14 GMT", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NDate> date;
        NHTTPCookie::parseDate(str(c.text), date);
        if (c.seconds < 0) {
            EXPECT_FALSE(date);
            continue;
        }
        ASSERT_TRUE(date);
        EXPECT_EQ(date->timeIntervalSince1970(), c.seconds);
    }

    // A later Expires that does not parse drops an earlier one.
    NSmartPtr<NHTTPCookie> cookie = cookieParsed("a=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT");
    NSmartPtr<NDate> expires;
    cookie->expires(expires);
    EXPECT_TRUE(expires);
    cookie = cookieParsed("a=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT; expires=never");
    cookie->expires(expires);
    EXPECT_FALSE(expires);
}

TEST(NHTTPCookie, Renderings)
{
    NSmartPtr<NHTTPCookie> cookie
        = cookieParsed("sessionid=abc; Domain=gw.example.net; Max-Age=3600; Expires=Wed, 09-Jun-2021 10:18:14 GMT; "
                       "Path=/api; Secure; HttpOnly");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookieRendered(cookie),
        "sessionid=abc; Domain=\"gw.example.net\"; Max-Age=3600; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Path=/api; "
        "Version=\"1\"; Secure; HttpOnly");
    NSmartPtr<NMutableString> header;
    cookie->cookieHeaderValue(header);
    EXPECT_EQ(text(header), "sessionid=abc");

    // Max-Age 0 is kept but not written.
    NSmartPtr<NHTTPCookie> zero = cookieParsed("a=1; Max-Age=0", "h", nullptr);
    EXPECT_EQ(zero->maxAge(), 0);
    EXPECT_EQ(cookieRendered(zero), "a=1; Domain=\".h\"; Version=\"1\"");

    // Two pairs: each followed by every attribute, the two joined by ",".
    NSmartPtr<NHTTPCookie> two = cookieParsed("a=1,b=2; Path=/");
    std::string rendered = cookieRendered(two);
    const std::string attributes = "; Domain=\".h\"; Path=/; Version=\"1\"";
    EXPECT_TRUE(rendered == "a=1" + attributes + ",b=2" + attributes || rendered == "b=2" + attributes + ",a=1" + attributes)
        << rendered;
    two->cookieHeaderValue(header);
    EXPECT_TRUE(text(header) == "a=1,b=2" || text(header) == "b=2,a=1") << text(header);

    NSmartPtr<NHTTPCookie> empty;
    NHTTPCookie::create(empty);
    EXPECT_EQ(cookieRendered(empty), "");
    empty->setValue(NSTR("flag"), nullptr);
    empty->cookieHeaderValue(header);
    EXPECT_EQ(text(header), "flag");
}

TEST(NHTTPCookie, RenderingDropsCharactersACookieCannotHold)
{
    NLogCapture log;
    NSmartPtr<NHTTPCookie> cookie;
    NHTTPCookie::create(cookie);
    cookie->setValue(NSTR("name"), NSTR("a b,c;d\"e\\f\u00e9g"));
    NSmartPtr<NMutableString> header;
    cookie->cookieHeaderValue(header);
    EXPECT_EQ(text(header), "name=abcdefg");
    const std::string& lines = log.text();
    EXPECT_NE(lines.find("Bad cookie char  "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Bad cookie char ,"), std::string::npos) << "logged once per text";

    NSmartPtr<NString> same;
    NHTTPCookie::sanitize(NSTR("plain-text_0.9"), same);
    EXPECT_EQ(text(same), "plain-text_0.9");
}

TEST(NHTTPCookie, DescriptionShowsNamesNotValues)
{
    NSmartPtr<NHTTPCookie> cookie = cookieParsed("sessionid=s3cr3t; Max-Age=60; Secure");
    NSmartPtr<NString> description;
    cookie->description(description);
    EXPECT_EQ(text(description), "<NHTTPCookie: domain: .h path: /x maxage: 60 cookies: {sessionid=<redacted>} secure >");
}

// Dates in the cookie form agree with Python's http.cookiejar: each of its
// texts parses to its time and renders back to the same text, weekday
// included.
TEST(NHTTPCookie, DatesAgreeWithPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    const char* program = R"(
import http.cookiejar, random
random.seed(7)
for t in [0, 951782400, 4133980799] + [random.randrange(0, 4133980800) for i in range(40)]:
    print(t, http.cookiejar.time2netscape(t))
)";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output));
    std::istringstream lines(output);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        const double seconds = std::stod(line.substr(0, space));
        const std::string when = line.substr(space + 1);
        NSmartPtr<NDate> date;
        NHTTPCookie::parseDate(str(when), date);
        ASSERT_TRUE(date) << line;
        EXPECT_EQ(date->timeIntervalSince1970(), seconds) << line;
        NSmartPtr<NHTTPCookie> cookie = cookieParsed(("a=1; Expires=" + when).c_str(), nullptr, nullptr);
        EXPECT_EQ(cookieRendered(cookie), "a=1; Expires=" + when + "; Version=\"1\"");
        ++checked;
    }
    EXPECT_EQ(checked, 43);
}

} // namespace
