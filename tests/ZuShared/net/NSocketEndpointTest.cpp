#include "ZuShared/net/NSocketEndpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/NetTestSupport.h"

namespace {

using nettest::describe;
using nettest::text;

NSmartPtr<NSocketEndpoint> endpointFrom(const char* literal, int64_t port)
{
    NSmartPtr<NString> string;
    NString::withCString(literal, string);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithString(string, port, endpoint);
    return endpoint;
}

NSmartPtr<NURL> urlFrom(const char* literal)
{
    NSmartPtr<NString> string;
    NString::withCString(literal, string);
    NSmartPtr<NURL> url;
    NURL::withString(string, url);
    return url;
}

TEST(NSocketEndpoint, PrintsAddressAndPort)
{
    EXPECT_EQ(describe(endpointFrom("10.0.0.1", 80)), "10.0.0.1:80");
    EXPECT_EQ(describe(endpointFrom("::1", 443)), "::0001:443"); // no brackets
    NSmartPtr<NSocketEndpoint> unixEndpoint;
    NSocketEndpoint::createUnix(NSTR("/run/zu.sock"), unixEndpoint);
    ASSERT_TRUE(unixEndpoint);
    EXPECT_EQ(describe(unixEndpoint), "/run/zu.sock");
    EXPECT_EQ(unixEndpoint->port(), -1);

    EXPECT_FALSE(endpointFrom("gateway.example", 80));
    NSmartPtr<NSocketEndpoint> none;
    NSocketEndpoint::createNone(none);
    EXPECT_FALSE(none);
    NSocketEndpoint::create(nullptr, 80, none);
    EXPECT_FALSE(none);
}

TEST(NSocketEndpoint, ComparesAddressesFirstThenPorts)
{
    NSmartPtr<NSocketEndpoint> http = endpointFrom("10.0.0.1", 80);
    NSmartPtr<NSocketEndpoint> https = endpointFrom("10.0.0.1", 443);
    NSmartPtr<NSocketEndpoint> later = endpointFrom("10.0.0.2", 1);
    NSmartPtr<NSocketEndpoint> v6 = endpointFrom("::", 0);
    EXPECT_EQ(http->compare(https), -1);
    EXPECT_EQ(https->compare(http), 1);
    EXPECT_EQ(https->compare(later), -1); // the address decides before the port
    EXPECT_EQ(later->compare(v6), -1);     // every IPv4 endpoint before every IPv6 one
    EXPECT_EQ(http->compare(endpointFrom("10.0.0.1", 80)), 0);

    EXPECT_TRUE(http->isEqual(endpointFrom("10.0.0.1", 80)));
    EXPECT_FALSE(http->isEqual(https));
    EXPECT_FALSE(http->isEqual(endpointFrom("10.0.0.2", 80)));
    EXPECT_EQ(http->hash(), endpointFrom("10.0.0.1", 80)->hash());

    NSmartPtr<NObject> copy;
    http->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(http->isEqual(copy));
    NSmartPtr<NSocketAddress> original;
    NSmartPtr<NSocketAddress> copied;
    http->address(original);
    NCast<NSocketEndpoint>(copy)->address(copied);
    EXPECT_NE(original.get(), copied.get()); // a copy of the address, not the same one
}

TEST(NSocketEndpoint, ReadsAndWritesURLs)
{
    struct Case {
        const char* url;
        const char* endpoint; // null: no endpoint
        int64_t port;
    };
    const Case cases[] = {
        { "ip://10.1.2.3:9997", "10.1.2.3:9997", 9997 },
        { "ip://10.1.2.3", "10.1.2.3:0", 0 },
        { "ip://[fe80::1]:9997", "fe80::0001:9997", 9997 },
        { "ip://host.example:80", nullptr, 0 },
        { "unix:///run/zu/agent.sock", "/run/zu/agent.sock", -1 },
        { "http://10.1.2.3:80/", nullptr, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        NSmartPtr<NURL> url = urlFrom(c.url);
        ASSERT_TRUE(url);
        NSmartPtr<NSocketEndpoint> endpoint;
        NSocketEndpoint::createWithURL(url, endpoint);
        if (!c.endpoint) {
            EXPECT_FALSE(endpoint);
            continue;
        }
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(describe(endpoint), c.endpoint);
        EXPECT_EQ(endpoint->port(), c.port);
        // Written back and read again, the URL names the same endpoint.
        NSmartPtr<NURL> written;
        endpoint->toURL(written);
        ASSERT_TRUE(written);
        NSmartPtr<NSocketEndpoint> again;
        NSocketEndpoint::createWithURL(written, again);
        ASSERT_TRUE(again) << describe(written);
        EXPECT_TRUE(again->isEqual(endpoint));
    }
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithURL(nullptr, endpoint);
    EXPECT_FALSE(endpoint);
}

TEST(NSocketEndpoint, RefillsInPlaceWithoutTouchingSharedAddresses)
{
    NSmartPtr<NSocketEndpoint> endpoint = endpointFrom("10.0.0.1", 80);
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9000);
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    ASSERT_EQ(endpoint->setFromSockaddr(&v6, sizeof v6).m_code, 0);
    EXPECT_EQ(describe(endpoint), "2001:0db8::0007:9000");

    // An address handed to two endpoints stays what it was for the other.
    NSmartPtr<NSocketAddressPosix> shared;
    NSocketAddressPosix::loopbackIPv4(shared);
    NSmartPtr<NSocketEndpoint> first;
    NSmartPtr<NSocketEndpoint> second;
    NSocketEndpoint::create(shared, 1, first);
    NSocketEndpoint::create(shared, 2, second);
    ASSERT_EQ(first->setFromSockaddr(&v6, sizeof v6).m_code, 0);
    EXPECT_EQ(describe(first), "2001:0db8::0007:9000");
    EXPECT_EQ(describe(second), "127.0.0.1:2");

    // Bytes that are no address leave the endpoint as it was.
    uint8_t junk[3] = { 0xff, 0xff, 0 };
    EXPECT_EQ(second->setFromSockaddr(junk, sizeof junk).m_code, -1);
    EXPECT_EQ(describe(second), "127.0.0.1:2");

    NSmartPtr<NData> data;
    endpoint->sockaddrData(data);
    ASSERT_TRUE(data);
    NSmartPtr<NSocketEndpoint> fromData;
    NSocketEndpoint::createWithSockaddrData(data, fromData);
    ASSERT_TRUE(fromData);
    EXPECT_TRUE(fromData->isEqual(endpoint));
    uint8_t small[8];
    uint64_t length = 0;
    EXPECT_EQ(endpoint->writeSockaddr(small, sizeof small, &length).m_code, kNResultOverflow);
    NSocketEndpoint::createWithSockaddrData(nullptr, fromData);
    EXPECT_FALSE(fromData);
}

TEST(NHostEndpoint, EqualsByExactHostAndPort)
{
    NSmartPtr<NHostEndpoint> a;
    NSmartPtr<NHostEndpoint> b;
    NSmartPtr<NHostEndpoint> otherCase;
    NSmartPtr<NHostEndpoint> otherPort;
    NHostEndpoint::create(NSTR("gw.example.net"), 443, a);
    NHostEndpoint::create(NSTR("gw.example.net"), 443, b);
    NHostEndpoint::create(NSTR("GW.example.net"), 443, otherCase);
    NHostEndpoint::create(NSTR("gw.example.net"), 80, otherPort);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(otherCase));
    EXPECT_FALSE(a->isEqual(otherPort));
    EXPECT_FALSE(a->isEqual(endpointFrom("10.0.0.1", 443)));
    EXPECT_EQ(describe(a), "gw.example.net:443");
    EXPECT_EQ(a->port(), 443);
    NSmartPtr<NString> host;
    a->host(host);
    EXPECT_EQ(text(host), "gw.example.net");
}

} // namespace

// Tables keyed by addresses and endpoints meet the network: every byte of
// an address and the port count, keyed, so that families a sender could
// build on the old hashes (IPv6 addresses of one /64 network, which hashed
// by their first half alone; ports that cancel the address under XOR) hash
// apart, while equal ones still hash alike.
TEST(NSocketEndpoint, AddressesAndEndpointsHashApart)
{
    std::vector<uint64_t> hashes;
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t bytes[16] = { 0x20, 0x01, 0x0d, 0xb8 };
        bytes[15] = uint8_t(i);
        NSmartPtr<NSocketEndpoint> sameNetwork;
        NSocketEndpoint::createIPv6(bytes, 443, sameNetwork);
        hashes.push_back(sameNetwork->hash());
        // Address i with port i: the old XOR of the two was 0 for all.
        NSmartPtr<NSocketEndpoint> cancelling;
        NSocketEndpoint::createIPv4(htonl(i + 1), int64_t(i + 1), cancelling);
        hashes.push_back(cancelling->hash());
        NSmartPtr<NString> host;
        NString::withFormat(host, "h%u", i);
        NSmartPtr<NHostEndpoint> named;
        NHostEndpoint::create(host, 80, named);
        hashes.push_back(named->hash());
    }
    std::vector<uint64_t> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

    EXPECT_EQ(endpointFrom("2001:db8::7", 443)->hash(), endpointFrom("2001:db8::7", 443)->hash());
    EXPECT_EQ(endpointFrom("10.0.0.1", 80)->hash(), endpointFrom("10.0.0.1", 80)->hash());
    NSmartPtr<NHostEndpoint> a, b;
    NHostEndpoint::create(NSTR("gw.example"), 443, a);
    NHostEndpoint::create(NSTR("gw.example"), 443, b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
}
