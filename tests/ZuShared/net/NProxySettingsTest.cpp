#include "ZuShared/net/NProxySettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettingsLinux.h"
#include "ZuShared/text/NString.h"

namespace {

NSmartPtr<NString> settingsText(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

NSmartPtr<NProxyInfo> settingsProxy(const char* scheme, const char* host, int64_t port = 1080,
    const char* user = nullptr, const char* password = nullptr)
{
    NSmartPtr<NProxyInfo> info;
    NProxyInfo::create(settingsText(scheme), settingsText(host), port, settingsText(user), settingsText(password), info);
    return info;
}

// "scheme host:port user password" of an answer, or "none".
std::string settingsDescribe(NProxyInfo* info)
{
    if (!info)
        return "none";
    NSmartPtr<NString> scheme, host, user, password;
    info->scheme(scheme);
    info->host(host);
    info->user(user);
    info->password(password);
    return scheme->stdString() + " " + host->stdString() + ":" + std::to_string(info->port()) + " "
        + (user ? user->stdString() : "-") + " " + (password ? password->stdString() : "-");
}

std::string settingsAnswer(NProxySettings* settings, const char* scheme)
{
    NSmartPtr<NProxyInfo> info;
    settings->proxyFor(settingsText(scheme), info);
    return settingsDescribe(info);
}

TEST(NProxySettingsCustom, MatchesExactSchemeElseTheLastFallback)
{
    struct Case {
        std::vector<NSmartPtr<NProxyInfo>> entries;
        const char* scheme;
        const char* host; // the answer's host, or null
    };
    const Case cases[] = {
        { { settingsProxy("https", "first"), settingsProxy("socks", "second") }, "https", "first" },
        { { settingsProxy("https", "first"), settingsProxy("socks", "second") }, "http", "second" },
        { { settingsProxy("https", "first"), settingsProxy("socks", "second") }, "tcp", "second" },
        { { settingsProxy("*", "star"), settingsProxy("socks", "socks") }, "wss", "socks" },
        { { settingsProxy("socks", "socks"), settingsProxy("*", "star") }, "wss", "star" },
        { { settingsProxy("ws", "ws") }, "ws", "ws" },
        { { settingsProxy("ws", "ws") }, "wss", nullptr },
        { {}, "http", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        NSmartPtr<NProxySettingsCustom> settings = NMakeObject<NProxySettingsCustom>();
        for (const NSmartPtr<NProxyInfo>& entry : c.entries)
            settings->addProxy(entry);
        NSmartPtr<NProxyInfo> answer;
        settings->proxyFor(settingsText(c.scheme), answer);
        if (!c.host) {
            EXPECT_FALSE(answer);
            continue;
        }
        ASSERT_TRUE(answer);
        NSmartPtr<NString> host;
        answer->host(host);
        EXPECT_EQ(host->stdString(), c.host);
        EXPECT_FALSE(settings->isSystem());
    }
}

TEST(NProxySettings, CurrentSettings)
{
    NSmartPtr<NProxySettings> current;
    NProxySettings::current(current);
    EXPECT_FALSE(current);
    NSmartPtr<NProxySettingsCustom> custom = NMakeObject<NProxySettingsCustom>();
    int32_t before = custom->retainCount();
    NProxySettings::setCurrent(custom);
    NProxySettings::current(current);
    EXPECT_EQ(current.get(), custom.get());
    current = nullptr;
    NProxySettings::setCurrent(nullptr);
    NProxySettings::current(current);
    EXPECT_FALSE(current);
    // The previous settings were let go.
    EXPECT_EQ(custom->retainCount(), before);

    NSmartPtr<NProxySettings> system;
    NProxySettings::newInstance(system);
    ASSERT_TRUE(system);
    EXPECT_STREQ(system->className(), "NProxySettingsLinux");
    EXPECT_TRUE(system->isSystem());
}

// Sets the proxy variables for one case and clears them afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment(const char* http, const char* https, const char* all)
    {
        set("http_proxy", http);
        set("https_proxy", https);
        set("all_proxy", all);
        for (const char* name : { "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY" })
            unsetenv(name);
    }
    ~ProxyEnvironment()
    {
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY" })
            unsetenv(name);
    }

private:
    static void set(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

TEST(NProxySettingsLinux, ChoosesByScheme)
{
    struct Case {
        const char* http;
        const char* https;
        const char* all;
        const char* scheme;
        const char* answer;
    };
    const Case cases[] = {
        // HTTP and SOCKS set.
        { "http://h:3128", nullptr, "socks5://s:1080", "http", "http h:3128 - -" },
        { "http://h:3128", nullptr, "socks5://s:1080", "ws", "http h:3128 - -" },
        { "http://h:3128", nullptr, "socks5://s:1080", "https", "socks s:1080 - -" },
        { "http://h:3128", nullptr, "socks5://s:1080", "wss", "socks s:1080 - -" },
        { "http://h:3128", nullptr, "socks5://s:1080", "tcp", "socks s:1080 - -" },
        // Only HTTPS set.
        { nullptr, "http://p:8443", nullptr, "https", "https p:8443 - -" },
        { nullptr, "http://p:8443", nullptr, "wss", "https p:8443 - -" },
        { nullptr, "http://p:8443", nullptr, "http", "none" },
        // The SOCKS password comes from the URL, decoded; HTTP proxies keep
        // the user name alone.
        { "http://hu:hp@h:3128", nullptr, "socks5://u%40x:p%3Aw@s:1080", "tcp", "socks s:1080 u@x p:w" },
        { "http://hu:hp@h:3128", nullptr, nullptr, "http", "http h:3128 hu -" },
        { nullptr, nullptr, "socks4://s:1080", "tcp", "socks4 s:1080 - -" },
        { nullptr, nullptr, "socks://s:1080", "tcp", "socks s:1080 - -" },
        { nullptr, nullptr, "socks5h://s:1080", "tcp", "socks s:1080 - -" },
        // A value without a scheme is an HTTP URL.
        { "h:3128", nullptr, nullptr, "http", "http h:3128 - -" },
        // A SOCKS proxy without a port, an all_proxy that is no SOCKS proxy
        // and a value that is no URL are ignored.
        { nullptr, nullptr, "socks5://s", "tcp", "none" },
        { nullptr, nullptr, "http://h:3128", "tcp", "none" },
        { "http://h :3128", nullptr, nullptr, "http", "none" },
        { nullptr, nullptr, nullptr, "http", "none" },
    };
    NSmartPtr<NProxySettingsLinux> settings = NMakeObject<NProxySettingsLinux>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + (c.http ? c.http : "") + " " + (c.https ? c.https : "") + " "
            + (c.all ? c.all : ""));
        ProxyEnvironment environment(c.http, c.https, c.all);
        EXPECT_EQ(settingsAnswer(settings, c.scheme), c.answer);
    }
    // The uppercase names count for https and all, not for http.
    {
        ProxyEnvironment environment(nullptr, nullptr, nullptr);
        setenv("HTTP_PROXY", "http://h:1", 1);
        setenv("HTTPS_PROXY", "http://p:2", 1);
        EXPECT_EQ(settingsAnswer(settings, "http"), "none");
        EXPECT_EQ(settingsAnswer(settings, "https"), "https p:2 - -");
        unsetenv("HTTP_PROXY");
    }
}

} // namespace
