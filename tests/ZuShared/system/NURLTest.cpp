#include "ZuShared/system/NURL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"

namespace {

// What a getter hands out through its out-parameter, as a value.
template<typename T, typename Owner, typename Holder>
NSmartPtr<T> urlGot(const Holder& holder, void (Owner::*getter)(NSmartPtr<T>&) const)
{
    NSmartPtr<T> out;
    const Owner* owner = &*holder;
    (owner->*getter)(out);
    return out;
}

NSmartPtr<NString> urlTestString(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

// "(null)" for an absent field, so a table can state absence.
std::string urlTestText(const NSmartPtr<NString>& string)
{
    return string ? string->stdString() : std::string("(null)");
}

int64_t urlTestPort(const NSmartPtr<NNumber>& port)
{
    return port ? port->int64Value() : -1;
}

NSmartPtr<NURL> urlParse(const char* text)
{
    NSmartPtr<NURL> url;
    NURL::withString(urlTestString(text), url);
    return url;
}

std::string urlAbsolute(NURL* url)
{
    NSmartPtr<NString> text;
    url->absoluteString(text);
    return urlTestText(text);
}

std::string urlResource(NURL* url)
{
    NSmartPtr<NString> text;
    url->resourceString(text);
    return urlTestText(text);
}

void expectSameFields(NURL* a, NURL* b)
{
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::scheme)), urlTestText(urlGot(b, &NURL::scheme)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::user)), urlTestText(urlGot(b, &NURL::user)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::password)), urlTestText(urlGot(b, &NURL::password)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::host)), urlTestText(urlGot(b, &NURL::host)));
    EXPECT_EQ(urlTestPort(urlGot(a, &NURL::port)), urlTestPort(urlGot(b, &NURL::port)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::path)), urlTestText(urlGot(b, &NURL::path)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::query)), urlTestText(urlGot(b, &NURL::query)));
    EXPECT_EQ(urlTestText(urlGot(a, &NURL::fragment)), urlTestText(urlGot(b, &NURL::fragment)));
}

struct ParseCase {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int64_t port; // -1: none
    const char* path;
    const char* query;
    const char* fragment;
    const char* absolute;
    const char* resource;
};

// Every field, the composed texts, and that the composed text parses back
// into the same fields.
TEST(NURL, ParsesAndComposes)
{
    const ParseCase cases[] = {
        // The path is decoded; composing escapes it again, so the request
        // line never carries a raw space.
        { "https://gw.example.net/a%20b?x=1#frag", "https", nullptr, nullptr, "gw.example.net", 443, "/a b", "x=1",
            "frag", "https://gw.example.net/a%20b?x=1#frag", "/a%20b?x=1#frag" },
        { "http://user:pw@host:8080", "http", "user", "pw", "host", 8080, "", nullptr, nullptr,
            "http://user:pw@host:8080", "/" },
        { "http://[::1]:9000/x", "http", nullptr, nullptr, "[::1]", 9000, "/x", nullptr, nullptr,
            "http://[::1]:9000/x", "/x" },
        { "ws://[fe80::1]/", "ws", nullptr, nullptr, "[fe80::1]", 80, "/", nullptr, nullptr, "ws://[fe80::1]/", "/" },
        // Upper-case schemes have no default port.
        { "HTTP://h/", "HTTP", nullptr, nullptr, "h", -1, "/", nullptr, nullptr, "HTTP://h/", "/" },
        { "HTTP://h:80/", "HTTP", nullptr, nullptr, "h", 80, "/", nullptr, nullptr, "HTTP://h:80/", "/" },
        { "http://h:80/p", "http", nullptr, nullptr, "h", 80, "/p", nullptr, nullptr, "http://h/p", "/p" },
        { "http://h:0080/p", "http", nullptr, nullptr, "h", 80, "/p", nullptr, nullptr, "http://h/p", "/p" },
        { "https://h:80/", "https", nullptr, nullptr, "h", 80, "/", nullptr, nullptr, "https://h:80/", "/" },
        { "wss://h", "wss", nullptr, nullptr, "h", 443, "", nullptr, nullptr, "wss://h", "/" },
        { "vnc://h", "vnc", nullptr, nullptr, "h", 5900, "", nullptr, nullptr, "vnc://h", "/" },
        { "ssh://h", "ssh", nullptr, nullptr, "h", 22, "", nullptr, nullptr, "ssh://h", "/" },
        { "rdp://h", "rdp", nullptr, nullptr, "h", 3389, "", nullptr, nullptr, "rdp://h", "/" },
        { "ftp://h/f", "ftp", nullptr, nullptr, "h", -1, "/f", nullptr, nullptr, "ftp://h/f", "/f" },
        { "http://h:0/", "http", nullptr, nullptr, "h", 0, "/", nullptr, nullptr, "http://h:0/", "/" },
        { "http://h:65535/", "http", nullptr, nullptr, "h", 65535, "/", nullptr, nullptr, "http://h:65535/", "/" },
        // The last "?" starts the query; the first one stays in the path.
        { "http://h/a?b?c", "http", nullptr, nullptr, "h", 80, "/a?b", "c", nullptr, "http://h/a%3Fb?c",
            "/a%3Fb?c" },
        // The last "#" starts the fragment; a "#" before it is in the query.
        { "http://h/a?x#y#z", "http", nullptr, nullptr, "h", 80, "/a", "x#y", "z", "http://h/a?x%23y#z",
            "/a?x%23y#z" },
        { "http://h/a?x#y#", "http", nullptr, nullptr, "h", 80, "/a", "x#y", "", "http://h/a?x%23y",
            "/a?x%23y" },
        { "http://h/a#f?g", "http", nullptr, nullptr, "h", 80, "/a", nullptr, "f?g", "http://h/a#f?g", "/a#f?g" },
        { "http://h?q", "http", nullptr, nullptr, "h", 80, "", "q", nullptr, "http://h?q", "/?q" },
        { "http://h/?#", "http", nullptr, nullptr, "h", 80, "/", "", "", "http://h/", "/" },
        { "http://@h/", "http", "", nullptr, "h", 80, "/", nullptr, nullptr, "http://@h/", "/" },
        { "http://u:@h/", "http", "u", "", "h", 80, "/", nullptr, nullptr, "http://u:@h/", "/" },
        { "http://u:p:q@h/", "http", "u", "p:q", "h", 80, "/", nullptr, nullptr, "http://u:p:q@h/", "/" },
        // The last "@" ends the user information: a password holding "@"
        // stays whole and never reaches the host.
        { "http://a@b@c/", "http", "a@b", nullptr, "c", 80, "/", nullptr, nullptr, "http://a@b@c/", "/" },
        { "https://user:p@ss:w@rd@gw.example.net/x", "https", "user", "p@ss:w@rd", "gw.example.net", 443, "/x",
            nullptr, nullptr, "https://user:p@ss:w@rd@gw.example.net/x", "/x" },
        { "http://[fe80::1%25eth0]:81/", "http", nullptr, nullptr, "[fe80::1%25eth0]", 81, "/", nullptr, nullptr,
            "http://[fe80::1%25eth0]:81/", "/" },
        { "http://[::ffff:10.0.0.1]/", "http", nullptr, nullptr, "[::ffff:10.0.0.1]", 80, "/", nullptr, nullptr,
            "http://[::ffff:10.0.0.1]/", "/" },
        { "http://a-b.c_d~e!$&'()*+,;=%41/", "http", nullptr, nullptr, "a-b.c_d~e!$&'()*+,;=%41", 80, "/", nullptr,
            nullptr, "http://a-b.c_d~e!$&'()*+,;=%41/", "/" },
        { "http:///p", "http", nullptr, nullptr, "", 80, "/p", nullptr, nullptr, "http:///p", "/p" },
        { "http://h: 81 /", "http", nullptr, nullptr, "h", 81, "/", nullptr, nullptr, "http://h:81/", "/" },
        { "http://h/%E2%82%AC/%2F", "http", nullptr, nullptr, "h", 80, "/\u20ac//", nullptr, nullptr,
            "http://h/%E2%82%AC//", "/%E2%82%AC//" },
        // Escaped line breaks in a path never reach the request line raw.
        { "http://h/a%0D%0AX:%20y", "http", nullptr, nullptr, "h", 80, "/a\r\nX: y", nullptr, nullptr,
            "http://h/a%0D%0AX:%20y", "/a%0D%0AX:%20y" },
        { "http://h/%25?a%20b#c%20d", "http", nullptr, nullptr, "h", 80, "/%", "a%20b", "c%20d",
            "http://h/%25?a%20b#c%20d", "/%25?a%20b#c%20d" },
        { "http://h/?a b", "http", nullptr, nullptr, "h", 80, "/", "a b", nullptr, "http://h/?a%20b", "/?a%20b" },
        { "http://h/?\u00e4#\u20ac", "http", nullptr, nullptr, "h", 80, "/", "\u00e4", "\u20ac",
            "http://h/?%C3%A4#%E2%82%AC", "/?%C3%A4#%E2%82%AC" },
        { "http://h/!$&'()*+,;=:@-._~", "http", nullptr, nullptr, "h", 80, "/!$&'()*+,;=:@-._~", nullptr, nullptr,
            "http://h/!$&'()*+,;=:@-._~", "/!$&'()*+,;=:@-._~" },
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NURL> url = urlParse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::scheme)), c.scheme);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::user)), c.user ? c.user : "(null)");
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::password)), c.password ? c.password : "(null)");
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::host)), c.host);
        EXPECT_EQ(urlTestPort(urlGot(url, &NURL::port)), c.port);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::path)), c.path);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::query)), c.query ? c.query : "(null)");
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::fragment)), c.fragment ? c.fragment : "(null)");
        EXPECT_EQ(urlAbsolute(url), c.absolute);
        EXPECT_EQ(urlResource(url), c.resource);

        NSmartPtr<NURL> again = urlParse(c.absolute);
        ASSERT_TRUE(again);
        EXPECT_EQ(urlAbsolute(again), c.absolute);
        EXPECT_EQ(urlTestText(urlGot(again, &NURL::path)), c.path);
        EXPECT_TRUE(url->isEqual(again));
    }
}

TEST(NURL, RefusesMalformedText)
{
    struct Case {
        const char* text;
        const char* logged; // a log text expected, or null for no line of ours
    };
    const Case cases[] = {
        { "no colon at all", nullptr },
        { "mailto:someone@example.net", nullptr }, // no "/" after the scheme: silent
        { "http:", nullptr },
        { "http:?x", nullptr },
        { "http:/", "notimpl" },
        { "http:/x", "notimpl" },
        { "http://h/%zz", nullptr },
        { "http://h/%C3", nullptr },       // the path is no UTF-8
        { "http://h/a%", nullptr },
        { "http://[::1/", nullptr },
        { "http://h:x/", "port" },
        { "http://h:/", "port" },
        { "http://h:-1/", "port" },
        { "http://h:65536/", "port" },
        { "http://h:1e3/", "port" },
        // Would wrap around to 80 in 64-bit arithmetic.
        { "http://h:18446744073709551696/", "port" },
        { "http://[::1]:99999/", "port" },
        { "http://a:b:80/", "host" },
        // Only the last "?" splits: the first would stay in the host.
        { "http://a?b/c?d", "host or user" },
        { "http://h#x#", "host or user" },
        { "http://u?@h/?", "host or user" },
        { "http://h/\r\nX: y", "control character" },
        { "http://h\t/", "control character" },
        { "http://h/?\x7f", "control character" },
        // Hosts outside the host grammar.
        { "http://h h/", "host grammar" },
        { "http://user:pw@evil.example com/", "host grammar" },
        { "http://h\\evil/", "host grammar" },
        { "http://h\"/", "host grammar" },
        { "http://h<x>/", "host grammar" },
        { "http://h[1]/", "host grammar" },
        { "http://h%4/", "host grammar" },
        { "http://h%zz/", "host grammar" },
        { "http://b\xc3\xbc" "cher.example/", "host grammar" },
        { "http://[::1 ]/", "host grammar" },
        { "http://[::g]/", "host grammar" },
        { "http://[fe80::1%eth0]/", "host grammar" },
        { "http://[fe80::1%25]/", "host grammar" },
        { "http://[::1]x/", "after its" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NLogCapture log;
        EXPECT_FALSE(urlParse(c.text));
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        else
            EXPECT_FALSE(log.contains("[NURL")) << log.text();
    }

    NSmartPtr<NURL> url;
    NURL::withString(nullptr, url);
    EXPECT_FALSE(url);

    // A lone surrogate cannot come from UTF-8 text; build it from units.
    const NChar units[] = { 'h', 't', 't', 'p', ':', '/', '/', 'h', '/', 0xD800 };
    NSmartPtr<NString> text;
    NString::withCharacters(units, sizeof units / sizeof units[0], text);
    NURL::withString(text, url);
    EXPECT_FALSE(url);
}

// Python's urlsplit agrees on every URL whose "?", "#" and "@" appear at most
// once, and on default-less ports.
TEST(NURL, AgreesWithPythonUrlsplit)
{
    const char* texts[] = {
        "https://gw.example.net/a%20b?x=1#frag",
        "http://user:pw@host:8080",
        "http://user@host/p/q/",
        "http://user:p@ss@host/p",
        "https://a@b:c@d@gw.example.net:8443/",
        "http://[::1]:9000/x",
        "http://[2001:db8::7]/index.html",
        "wss://relay.example.org:4443/tunnel?id=5",
        "ftp://files.example.com/pub/%C3%A4.txt",
        "http://h?q=1",
        "http://h/#only-fragment",
        "vnc://10.0.0.1:5901",
    };
    std::string input;
    for (const char* text : texts)
        input += std::string(text) + "\n";
    const std::string program =
        "import sys, urllib.parse as u\n"
        "def f(v):\n"
        "    return '-' if v is None else v.encode().hex()\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    p = u.urlsplit(line)\n"
        "    host = p.netloc.rpartition('@')[2]\n"
        "    host = host[:host.index(']') + 1] if host.startswith('[') else host.partition(':')[0]\n"
        "    print(' '.join(f(x) for x in [p.username, p.password, host, str(p.port) if p.port is not None else None,\n"
        "        u.unquote(p.path, errors='strict'), p.query, p.fragment]))\n";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(input.begin(), input.end()), output))
        << "python3 did not answer";
    std::vector<std::string> lines;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), sizeof texts / sizeof texts[0]);

    auto hexOf = [](const NSmartPtr<NString>& string, bool emptyIsNone) {
        if (!string || (emptyIsNone && string->length() == 0))
            return std::string(emptyIsNone ? "" : "-");
        std::string bytes = string->stdString();
        return NOracle::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        NSmartPtr<NURL> url = urlParse(texts[i]);
        ASSERT_TRUE(url);
        NSmartPtr<NNumber> standard;
        NURL::defaultPort(urlGot(url, &NURL::scheme), standard);
        NSmartPtr<NNumber> ourPort = urlGot(url, &NURL::port);
        // Python states no default port; ours fills one in.
        std::string port = "-";
        if (ourPort && (!standard || standard->int64Value() != ourPort->int64Value())) {
            std::string digits = std::to_string(ourPort->int64Value());
            port = NOracle::hex(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
        }
        // Python answers an empty query or fragment where ours has none.
        std::string ours = hexOf(urlGot(url, &NURL::user), false) + " "
            + hexOf(urlGot(url, &NURL::password), false) + " " + hexOf(urlGot(url, &NURL::host), false) + " " + port
            + " " + hexOf(urlGot(url, &NURL::path), true) + " "
            + hexOf(urlGot(url, &NURL::query), true) + " " + hexOf(urlGot(url, &NURL::fragment), true);
        EXPECT_EQ(ours, lines[i]);
    }
}

// Where the reading differs from urlsplit on purpose: the last "?" and the
// last "#" split.
TEST(NURL, DiffersFromUrlsplitWhereDesigned)
{
    struct Case {
        const char* text;
        const char* query;
        const char* fragment;
        const char* user;
        const char* pythonQuery;
        const char* pythonFragment;
        const char* pythonUser;
    };
    const Case cases[] = {
        { "http://h/a?b?c", "c", "(null)", "(null)", "b?c", "", "None" },
        { "http://h/a#b#c", "(null)", "c", "(null)", "", "b#c", "None" },
    };
    std::string input;
    for (const Case& c : cases)
        input += std::string(c.text) + "\n";
    std::string output;
    ASSERT_TRUE(NOracle::python("import sys, urllib.parse as u\n"
                                "for line in sys.stdin.read().splitlines():\n"
                                "    p = u.urlsplit(line)\n"
                                "    print(p.query + '|' + p.fragment + '|' + str(p.username))\n",
        std::vector<uint8_t>(input.begin(), input.end()), output));
    size_t start = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t end = output.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(start, end - start),
            std::string(c.pythonQuery) + "|" + c.pythonFragment + "|" + c.pythonUser);
        start = end + 1;
        NSmartPtr<NURL> url = urlParse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::query)), c.query);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::fragment)), c.fragment);
        EXPECT_EQ(urlTestText(urlGot(url, &NURL::user)), c.user);
    }
}

TEST(NURL, WithComponentsKeepsExactlyTheFields)
{
    NSmartPtr<NNumber> port;
    NNumber::withInt(8443, port);
    NSmartPtr<NURL> url;
    NURL::withComponents(NSTR("https"), NSTR("gw.example.net"), port, NSTR("/api/v1 x"), NSTR("a=1"), NSTR("me"),
        NSTR("secret"), url);
    ASSERT_TRUE(url);
    EXPECT_EQ(urlAbsolute(url), "https://me:secret@gw.example.net:8443/api/v1%20x?a=1");
    EXPECT_EQ(urlResource(url), "/api/v1%20x?a=1");
    EXPECT_FALSE(urlGot(url, &NURL::fragment));

    // No default port is filled in, and none is composed.
    NURL::withComponents(NSTR("http"), NSTR("h"), nullptr, nullptr, nullptr, nullptr, nullptr, url);
    ASSERT_TRUE(url);
    EXPECT_FALSE(urlGot(url, &NURL::port));
    EXPECT_FALSE(urlGot(url, &NURL::path));
    EXPECT_EQ(urlAbsolute(url), "http://h");
    EXPECT_EQ(urlResource(url), "/");

    // Equal to the parsed form of the same text, and hashed alike.
    NSmartPtr<NURL> parsed = urlParse("http://h");
    EXPECT_TRUE(url->isEqual(parsed));
    EXPECT_TRUE(parsed->isEqual(url));
    EXPECT_EQ(url->hash(), parsed->hash());

    const int64_t refused[] = { -1, 65536, int64_t(1) << 32 };
    for (int64_t value : refused) {
        SCOPED_TRACE(value);
        NNumber::withInt64(value, port);
        NURL::withComponents(NSTR("http"), NSTR("h"), port, nullptr, nullptr, nullptr, nullptr, url);
        EXPECT_FALSE(url);
    }
}

TEST(NURL, ObjectBehaviour)
{
    NSmartPtr<NURL> url = urlParse("http://u:p@h:81/a%20b?q#f");
    ASSERT_TRUE(url);
    NSmartPtr<NString> description;
    url->description(description);
    // The password never reaches a log line through the description.
    EXPECT_EQ(urlTestText(description), "<url: http://u:--redacted--@h:81/a%20b?q#f>");
    EXPECT_EQ(urlAbsolute(url), "http://u:p@h:81/a%20b?q#f");
    urlParse("http://u@h/")->description(description);
    EXPECT_EQ(urlTestText(description), "<url: http://u@h/>");

    // A copy has the same fields, also where the composed text would read
    // differently (a decoded "?" in the path).
    NSmartPtr<NURL> tricky = urlParse("http://h/a%3Fb");
    for (NURL* original : { url.get(), tricky.get() }) {
        NSmartPtr<NObject> copied;
        original->copy(copied);
        NURL* copy = NCast<NURL>(copied);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy, original);
        expectSameFields(copy, original);
        EXPECT_TRUE(copy->isEqual(original));
        EXPECT_EQ(copy->hash(), original->hash());
    }
    NSmartPtr<NObject> mutableCopy;
    url->mutableCopy(mutableCopy);
    EXPECT_FALSE(mutableCopy);

    EXPECT_FALSE(url->isEqual(nullptr));
    EXPECT_FALSE(url->isEqual(NSTR("http://u:p@h:81/a%20b?q#f")));
    EXPECT_FALSE(url->isEqual(urlParse("http://u:p@h:82/a%20b?q#f")));
    // The default port written out or not: the same URL.
    EXPECT_TRUE(urlParse("http://h:80/")->isEqual(urlParse("http://h/")));
    EXPECT_FALSE(urlParse("http://H/")->isEqual(urlParse("http://h/")));
    EXPECT_EQ(url->nativeObject(), nullptr);
}

TEST(NURL, DefaultPortTable)
{
    struct Case {
        const char* scheme;
        int64_t port;
    };
    const Case cases[] = {
        { "http", 80 }, { "ws", 80 }, { "https", 443 }, { "wss", 443 }, { "vnc", 5900 }, { "ssh", 22 },
        { "rdp", 3389 }, { "HTTP", -1 }, { "Https", -1 }, { "ftp", -1 }, { "", -1 }, { "http ", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        NSmartPtr<NNumber> port;
        NURL::defaultPort(urlTestString(c.scheme), port);
        EXPECT_EQ(urlTestPort(port), c.port);
    }
    NSmartPtr<NNumber> port;
    NURL::defaultPort(nullptr, port);
    EXPECT_FALSE(port);
}

TEST(NURL, QueryStringFromDictionary)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    NSmartPtr<NNumber> number;
    NNumber::withInt(5, number);
    dictionary->setObjectForKey(NSTR("x y"), NSTR("name"));
    dictionary->setObjectForKey(number, NSTR("count"));
    dictionary->setObjectForKey(NSTR(""), NSTR("empty"));

    // Pairs come in the dictionary's own order.
    std::string expected;
    NDictionaryIterator keys(dictionary, NDictionaryWalk::Keys);
    NSmartPtr<NString> key;
    while (keys.next(key)) {
        if (!expected.empty())
            expected += "&";
        std::string name = key->stdString();
        expected += name == "name" ? "name=x%20y" : name;
    }
    NSmartPtr<NString> query;
    NURL::queryStringWithDictionary(dictionary, query);
    EXPECT_EQ(urlTestText(query), expected);

    NURL::queryStringWithDictionary(nullptr, query);
    EXPECT_EQ(urlTestText(query), "");
}

// A form decoder reads back exactly the keys and values written, also when
// they hold the pair separators, "+", "#" or text outside ASCII.
TEST(NURL, QueryStringReadsBackInPython)
{
    const char* pairs[][2] = {
        { "plain", "value" },
        { "amp", "a&b=c" },
        { "plus", "1+1 = 2" },
        { "token", "ab/cd+ef==" },
        { "hash", "x#y?z" },
        { "k\u00e4y", "\u20ac and \u00e4" },
        { "a=b&c", "percent %41" },
    };
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    for (auto& pair : pairs)
        dictionary->setObjectForKey(urlTestString(pair[1]), urlTestString(pair[0]));
    NSmartPtr<NString> query;
    NURL::queryStringWithDictionary(dictionary, query);
    ASSERT_TRUE(query);
    std::string text = query->stdString();
    std::string output;
    ASSERT_TRUE(NOracle::python("import sys, urllib.parse as u\n"
                                "for k, v in u.parse_qsl(sys.stdin.read(), keep_blank_values=True,\n"
                                "                        strict_parsing=True):\n"
                                "    print(k.encode().hex(), v.encode().hex())\n",
        std::vector<uint8_t>(text.begin(), text.end()), output))
        << text;
    NDictionaryIterator keys(dictionary, NDictionaryWalk::Keys);
    NSmartPtr<NString> key;
    std::string expected;
    while (keys.next(key)) {
        NSmartPtr<NString> value;
        dictionary->stringForKey(key, value);
        std::string k = key->stdString();
        std::string v = value->stdString();
        expected += NOracle::hex(reinterpret_cast<const uint8_t*>(k.data()), k.size()) + " "
            + NOracle::hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()) + "\n";
    }
    EXPECT_EQ(output, expected) << text;

    // The URL's own parameter reader agrees.
    NSmartPtr<NURL> url = urlParse(("http://h/?" + text).c_str());
    ASSERT_TRUE(url);
    NSmartPtr<NDictionary> parameters;
    url->parameters(parameters);
    ASSERT_TRUE(parameters);
    EXPECT_TRUE(parameters->isEqual(dictionary));
}

TEST(NURL, ParametersOfQueryAndFragment)
{
    NSmartPtr<NURL> url = urlParse("http://h/p?a=1&b=x+y&c=%41&d&=e&f=&bad=%zz#a=2&g=%E2%82%AC");
    ASSERT_TRUE(url);
    NSmartPtr<NDictionary> parameters;
    url->parameters(parameters);
    ASSERT_TRUE(parameters);
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        { "a", "2" }, // the fragment wins
        { "b", "x y" },
        { "c", "A" },
        { "d", "(null)" }, // no "=": skipped
        { "", "e" },
        { "f", "" },
        { "bad", "(null)" }, // does not decode: skipped
        { "g", "\u20ac" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        NSmartPtr<NString> value;
        parameters->stringForKey(urlTestString(c.key), value);
        EXPECT_EQ(urlTestText(value), c.value);
    }
    EXPECT_EQ(parameters->count(), 6u);

    urlParse("http://h/p")->parameters(parameters);
    EXPECT_FALSE(parameters);
    urlParse("http://h/p?")->parameters(parameters);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->count(), 0u);
    urlParse("http://h/p#k=v")->parameters(parameters);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->count(), 1u);
}

} // namespace
