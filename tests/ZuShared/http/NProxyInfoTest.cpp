#include "ZuShared/http/NProxyInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPTestSupport.h"

namespace {

NSmartPtr<NProxyInfo> proxyOf(NString* scheme, NString* host, int64_t port, NString* user, NString* password)
{
    NSmartPtr<NProxyInfo> proxy;
    NProxyInfo::create(scheme, host, port, user, password, proxy);
    return proxy;
}

std::string proxyDescription(NProxyInfo* proxy)
{
    NSmartPtr<NString> text;
    proxy->description(text);
    return text ? text->stdString() : std::string("(null)");
}

TEST(NProxyInfo, EqualityComparesEveryField)
{
    NSmartPtr<NProxyInfo> base = proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1080, NSTR("me"), NSTR("pw"));
    struct Case {
        const char* what;
        NSmartPtr<NProxyInfo> other;
        bool equal;
    };
    const Case cases[] = {
        { "same values, other object", proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1080, NSTR("me"), NSTR("pw")), true },
        { "password", proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1080, NSTR("me"), NSTR("pw2")), false },
        { "no password", proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1080, NSTR("me"), nullptr), false },
        { "user", proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1080, NSTR("you"), NSTR("pw")), false },
        { "port", proxyOf(NSTR("socks"), NSTR("proxy.lan"), 1081, NSTR("me"), NSTR("pw")), false },
        { "host", proxyOf(NSTR("socks"), NSTR("Proxy.lan"), 1080, NSTR("me"), NSTR("pw")), false },
        { "scheme", proxyOf(NSTR("socks5"), NSTR("proxy.lan"), 1080, NSTR("me"), NSTR("pw")), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(base->isEqual(c.other), c.equal);
        EXPECT_EQ(c.other->isEqual(base), c.equal);
    }
    EXPECT_FALSE(base->isEqual(nullptr));
    EXPECT_FALSE(base->isEqual(NSTR("socks")));

    // No user and an empty user differ, though both describe as "(null)".
    NSmartPtr<NProxyInfo> noUser = proxyOf(NSTR("http"), NSTR("h"), 3128, nullptr, nullptr);
    NSmartPtr<NProxyInfo> emptyUser = proxyOf(NSTR("http"), NSTR("h"), 3128, NSTR(""), nullptr);
    EXPECT_FALSE(noUser->isEqual(emptyUser));
    EXPECT_EQ(proxyDescription(noUser), proxyDescription(emptyUser));
    EXPECT_TRUE(noUser->isEqual(proxyOf(NSTR("http"), NSTR("h"), 3128, nullptr, nullptr)));
}

TEST(NProxyInfo, DescriptionNeverShowsCredentials)
{
    NSmartPtr<NString> user;
    NSmartPtr<NString> password;
    NString::withCString("alice-secret-user", user);
    NString::withCString("s3cr3t-pass", password);
    NSmartPtr<NProxyInfo> proxy = proxyOf(NSTR("https"), NSTR("proxy.example.net"), 8443, user, password);
    std::string text = proxyDescription(proxy);
    EXPECT_EQ(text, "<NProxyInfo: https:proxy.example.net:8443 has user, has pass>");
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);

    EXPECT_EQ(proxyDescription(proxyOf(NSTR("socks"), NSTR("10.0.0.1"), 1080, NSTR(""), NSTR(""))),
        "<NProxyInfo: socks:10.0.0.1:1080 (null), (null)>");
    EXPECT_EQ(proxyDescription(proxyOf(NSTR("*"), NSTR("h"), 1, NSTR("u"), nullptr)),
        "<NProxyInfo: *:h:1 has user, (null)>");
}

TEST(NProxyInfo, KeepsItsValuesAndCastsByName)
{
    NSmartPtr<NProxyInfo> proxy = proxyOf(NSTR("socks4"), NSTR("h"), 1080, NSTR("u"), NSTR("p"));
    EXPECT_EQ(httpGot(proxy, &NProxyInfo::scheme)->stdString(), "socks4");
    EXPECT_EQ(httpGot(proxy, &NProxyInfo::host)->stdString(), "h");
    EXPECT_EQ(proxy->port(), 1080);
    EXPECT_EQ(httpGot(proxy, &NProxyInfo::user)->stdString(), "u");
    EXPECT_EQ(httpGot(proxy, &NProxyInfo::password)->stdString(), "p");
    EXPECT_EQ(NCast<NProxyInfo>(static_cast<NObject*>(proxy.get())), proxy.get());
    EXPECT_STREQ(proxy->className(), "NProxyInfo");
    EXPECT_EQ(proxy->retainCount(), 1);
}

} // namespace
