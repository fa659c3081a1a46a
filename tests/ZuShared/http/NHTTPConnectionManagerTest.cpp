// The idle connection pool: the 60-second limit on an injected clock, the
// oldest entry first, and keys of host, port and proxy.

#include <gtest/gtest.h>

#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPConnectionGeneric.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

namespace pooltest {

double gPoolNow = 5000.0;
double poolClock()
{
    return gPoolNow;
}

NSmartPtr<NHostEndpoint> poolKey(const char* host, int64_t port)
{
    NSmartPtr<NString> name;
    NString::withCString(host, name);
    NSmartPtr<NHostEndpoint> key;
    NHostEndpoint::create(name, port, key);
    return key;
}

NSmartPtr<NProxyInfo> poolProxy(const char* scheme, int64_t port)
{
    NSmartPtr<NString> name;
    NString::withCString(scheme, name);
    NSmartPtr<NProxyInfo> proxy;
    NProxyInfo::create(name, NSTR("127.0.0.1"), port, nullptr, nullptr, proxy);
    return proxy;
}

NSmartPtr<NHTTPConnectionEntry> poolEntry(NHostEndpoint* key, NProxyInfo* proxy,
    NHTTPEntrySecurity security = NHTTPEntrySecurity::Plain)
{
    return NSmartPtr<NHTTPConnectionEntry>(new NHTTPConnectionEntry(key, proxy, nullptr, nullptr, false, security));
}

class NHTTPConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NHTTPConnectionManager::setClock(&poolClock);
        m_pool = NSmartPtr<NHTTPConnectionManager>(new NHTTPConnectionManager());
    }
    void TearDown() override { NHTTPConnectionManager::setClock(nullptr); }
    NSmartPtr<NHTTPConnectionManager> m_pool;
};

} // namespace pooltest

using pooltest::NHTTPConnectionManagerTest;
using pooltest::gPoolNow;
using pooltest::poolKey;
using pooltest::poolProxy;
using pooltest::poolEntry;

TEST_F(NHTTPConnectionManagerTest, ReusesForUnderSixtySeconds)
{
    NSmartPtr<NHostEndpoint> key = poolKey("h.example", 80);
    NSmartPtr<NHTTPConnectionEntry> a = poolEntry(key, nullptr), b = poolEntry(key, nullptr), taken;
    m_pool->putConnection(a);
    gPoolNow += 59.9;
    m_pool->takeConnection(key, nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_EQ(taken.get(), a.get());
    m_pool->putConnection(a);
    gPoolNow += 60.0;
    m_pool->putConnection(b);
    // The stale entry in front is discarded and the fresh one handed out.
    m_pool->takeConnection(key, nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_EQ(taken.get(), b.get());
    EXPECT_EQ(m_pool->idleCount(), 0u);
}

TEST_F(NHTTPConnectionManagerTest, OldestFirstAndKeysApart)
{
    NSmartPtr<NHostEndpoint> key = poolKey("h.example", 80);
    NSmartPtr<NProxyInfo> socks = poolProxy("socks5", 1080), http = poolProxy("http", 3128);
    NSmartPtr<NHTTPConnectionEntry> first = poolEntry(key, nullptr), second = poolEntry(key, nullptr);
    m_pool->putConnection(first);
    m_pool->putConnection(second);
    m_pool->putConnection(poolEntry(key, socks));
    NSmartPtr<NHTTPConnectionEntry> taken;
    m_pool->takeConnection(poolKey("H.example", 80), nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_FALSE(taken);
    m_pool->takeConnection(poolKey("h.example", 8080), nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_FALSE(taken);
    m_pool->takeConnection(key, http, NHTTPEntrySecurity::Plain, taken);
    EXPECT_FALSE(taken);
    m_pool->takeConnection(key, poolProxy("socks5", 1080), NHTTPEntrySecurity::Plain, taken);
    EXPECT_TRUE(taken);
    m_pool->takeConnection(key, nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_EQ(taken.get(), first.get());
    m_pool->takeConnection(key, nullptr, NHTTPEntrySecurity::Plain, taken);
    EXPECT_EQ(taken.get(), second.get());
}

// An https request never goes out on a plain connection kept for the same
// host and port, nor on one whose certificate went unchecked.
TEST_F(NHTTPConnectionManagerTest, SecurityKeepsConnectionsApart)
{
    NSmartPtr<NHostEndpoint> key = poolKey("h.example", 8443);
    struct Case {
        NHTTPEntrySecurity kept;
        NHTTPEntrySecurity asked;
        bool taken;
    };
    const Case cases[] = {
        { NHTTPEntrySecurity::Plain, NHTTPEntrySecurity::TLS, false },
        { NHTTPEntrySecurity::Plain, NHTTPEntrySecurity::TLSWithoutVerification, false },
        { NHTTPEntrySecurity::TLSWithoutVerification, NHTTPEntrySecurity::TLS, false },
        { NHTTPEntrySecurity::TLS, NHTTPEntrySecurity::Plain, false },
        { NHTTPEntrySecurity::TLS, NHTTPEntrySecurity::TLS, true },
        { NHTTPEntrySecurity::Plain, NHTTPEntrySecurity::Plain, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kept) * 10 + int(c.asked));
        m_pool->removeAll();
        NSmartPtr<NHTTPConnectionEntry> kept = poolEntry(key, nullptr, c.kept), taken;
        m_pool->putConnection(kept);
        m_pool->takeConnection(key, nullptr, c.asked, taken);
        EXPECT_EQ(taken.get() == kept.get(), c.taken);
    }
}

TEST(NHTTPConnection, NewInstanceAppliesTheOptions)
{
    NSmartPtr<NURL> url;
    NURL::withString(NSTR("http://h.example/"), url);
    NSmartPtr<NHTTPRequest> request;
    NHTTPRequest::create(url, nullptr, request);
    for (uint32_t flags = 0; flags < 16; ++flags) {
        NSmartPtr<NHTTPConnection> connection;
        NHTTPConnection::newInstance(request, flags, connection);
        ASSERT_TRUE(connection) << flags;
        EXPECT_TRUE(NCast<NHTTPConnectionGeneric>(connection.get()));
        EXPECT_FALSE(connection->usesPlatformStack());
        NSmartPtr<NHTTPRequest> current;
        connection->currentRequest(current);
        EXPECT_EQ(current.get(), request.get());
    }
}

TEST(NHTTPConnectionGeneric, ProposedRedirects)
{
    struct Case {
        const char* from;
        const char* location;
        const char* expected;
        bool keepsAuthorization;
    };
    const Case cases[] = {
        { "http://h.example/a/b", "c", "http://h.example/a/c", true },
        { "http://h.example/a/b/", "c?x=1", "http://h.example/a/b/c?x=1", true },
        { "http://h.example:8080/a/b", "/z", "http://h.example:8080/z", true },
        { "http://h.example/a", "https://h.example/a", "https://h.example/a", false },
        { "http://h.example/a", "http://other.example/a", "http://other.example/a", false },
        { "http://h.example/a", "http://h.example:81/a", "http://h.example:81/a", false },
        { "http://h.example/a", "http://H.EXAMPLE:80/b", "http://H.EXAMPLE/b", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
        NSmartPtr<NString> from, location;
        NString::withCString(c.from, from);
        NString::withCString(c.location, location);
        NSmartPtr<NURL> url;
        NURL::withString(from, url);
        NSmartPtr<NHTTPRequest> request;
        NHTTPRequest::create(url, NSTR("POST"), request);
        NSmartPtr<NHTTPHeader> header;
        request->header(header);
        (void)header->setValue(NSTR("authorization"), NSTR("Basic eDp5"));
        (void)header->setValue(NSTR("Cookie"), NSTR("a=1"));
        NSmartPtr<NHTTPRequest> proposed;
        NHTTPConnectionGeneric::proposedRedirect(request, location, proposed);
        ASSERT_TRUE(proposed);
        NSmartPtr<NURL> target;
        proposed->url(target);
        NSmartPtr<NString> text, method, authorization, cookie;
        target->absoluteString(text);
        EXPECT_EQ(text->stdString(), c.expected);
        proposed->method(method);
        EXPECT_EQ(method->stdString(), "POST");
        proposed->header(header);
        header->value(NSTR("Authorization"), authorization);
        header->value(NSTR("Cookie"), cookie);
        EXPECT_EQ(bool(authorization), c.keepsAuthorization);
        EXPECT_EQ(bool(cookie), c.keepsAuthorization);
    }
    NSmartPtr<NURL> url;
    NURL::withString(NSTR("http://h.example/"), url);
    NSmartPtr<NHTTPRequest> request, proposed;
    NHTTPRequest::create(url, nullptr, request);
    NHTTPConnectionGeneric::proposedRedirect(request, NSTR(""), proposed);
    EXPECT_FALSE(proposed);
}
