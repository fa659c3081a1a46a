#include "ZuShared/net/NSocketAddressPosix.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/NetTestSupport.h"

namespace {

using nettest::text;

NSmartPtr<NSocketAddressPosix> addressFrom(const char* literal)
{
    NSmartPtr<NString> string;
    NString::withCString(literal, string);
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(string, address);
    return address;
}

std::string printed(NSocketAddress* address)
{
    NSmartPtr<NString> value;
    address->stringValue(value);
    return text(value);
}

TEST(NSocketAddress, PrintsEveryFamilyInItsOwnForm)
{
    // IPv6 groups keep their leading zeros, and only a run of zero groups
    // that a non-zero group closes is shortened: the first of the longest.
    struct Case {
        const char* literal;
        const char* printed;
        int32_t type;
    };
    const Case cases[] = {
        { "0.0.0.0", "0.0.0.0", kNSocketAddressTypeIPv4 },
        { "192.168.1.20", "192.168.1.20", kNSocketAddressTypeIPv4 },
        { "255.255.255.255", "255.255.255.255", kNSocketAddressTypeIPv4 },
        { "::", "::", kNSocketAddressTypeIPv6 },
        { "::1", "::0001", kNSocketAddressTypeIPv6 },
        { "fe80::1:2", "fe80::0001:0002", kNSocketAddressTypeIPv6 },
        { "fe80::", "fe80:0000:0000:0000:0000:0000:0000:0000", kNSocketAddressTypeIPv6 },
        { "0:0:1::", "::0001:0000:0000:0000:0000:0000", kNSocketAddressTypeIPv6 },
        { "1:0:0:2:0:0:0:3", "0001:0000:0000:0002::0003", kNSocketAddressTypeIPv6 },
        { "1:0:0:2:0:0:3:4", "0001::0002:0000:0000:0003:0004", kNSocketAddressTypeIPv6 },
        { "1:0:2:3:4:5:6:7", "0001::0002:0003:0004:0005:0006:0007", kNSocketAddressTypeIPv6 },
        { "1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008", kNSocketAddressTypeIPv6 },
        { "::ffff:1.2.3.4", "::ffff:0102:0304", kNSocketAddressTypeIPv6 },
        { "2001:DB8:ABCD::9", "2001:0db8:abcd::0009", kNSocketAddressTypeIPv6 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        NSmartPtr<NSocketAddressPosix> address = addressFrom(c.literal);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->type(), c.type);
        EXPECT_EQ(printed(address), c.printed);
        EXPECT_EQ(nettest::describe(address), std::string("<sa: ") + c.printed + ">");
        // What we print, we read back as the same address.
        NSmartPtr<NSocketAddressPosix> again = addressFrom(c.printed);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->isEqual(address));
    }

    NSmartPtr<NSocketAddressPosix> path;
    NSocketAddressPosix::createUnix(NSTR("/run/zu/agent.sock"), path);
    EXPECT_EQ(printed(path), "/run/zu/agent.sock");
    NSmartPtr<NSocketAddressPosix> none = NMakeObject<NSocketAddressPosix>();
    NSmartPtr<NString> nothing;
    none->stringValue(nothing);
    EXPECT_FALSE(nothing);
}

TEST(NSocketAddress, PrintedIPv6AlwaysParsesBackToTheSameBytes)
{
    // Random addresses with many zero groups, read back by the system's
    // parser: the unusual text form must still name the same address.
    std::mt19937 random(20240611);
    for (int round = 0; round < 4000; ++round) {
        uint8_t bytes[16] = {};
        for (int group = 0; group < 8; ++group) {
            if (random() % 3 == 0)
                continue;
            uint16_t value = random() % 4 == 0 ? uint16_t(random() % 16) : uint16_t(random());
            bytes[2 * group] = uint8_t(value >> 8);
            bytes[2 * group + 1] = uint8_t(value);
        }
        NSmartPtr<NSocketAddressPosix> address;
        NSocketAddressPosix::createIPv6(bytes, address);
        std::string shown = printed(address);
        in6_addr parsed {};
        ASSERT_EQ(inet_pton(AF_INET6, shown.c_str(), &parsed), 1) << shown;
        ASSERT_EQ(std::memcmp(parsed.s6_addr, bytes, 16), 0) << shown;
    }
}

TEST(NSocketAddress, RefusesTextThatIsNoNumericAddress)
{
    const char* refused[] = { "localhost", "", " 1.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "[::1]",
        "fe80::1%lo", "::1::2", "1.2.3.4:80" };
    for (const char* literal : refused) {
        SCOPED_TRACE(literal);
        EXPECT_FALSE(addressFrom(literal));
    }
    // A zero character ends the text for the system's parser: the whole text
    // must be the address.
    NSmartPtr<NString> cut;
    NString::withBytes("1.2.3.4\0.5", 10, kNStringEncodingUTF8, cut);
    ASSERT_TRUE(cut);
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(cut, address);
    EXPECT_FALSE(address);
    NSocketAddressPosix::createWithString(nullptr, address);
    EXPECT_FALSE(address);
}

TEST(NSocketAddress, ClassifiesLoopbackPrivateAndWildcard)
{
    struct Case {
        const char* literal;
        bool loopback;
        bool isPrivate;
        bool anyIPv4;
    };
    const Case cases[] = {
        { "127.0.0.1", true, false, false },
        { "127.0.0.2", false, false, false },
        { "10.0.0.0", false, true, false },
        { "10.255.255.255", false, true, false },
        { "11.0.0.1", false, false, false },
        { "172.15.255.255", false, false, false },
        { "172.16.0.0", false, true, false },
        { "172.31.255.255", false, true, false },
        { "172.32.0.0", false, false, false },
        { "192.168.0.1", false, true, false },
        { "192.169.0.1", false, false, false },
        { "0.0.0.0", false, false, true },
        { "::1", true, false, false },
        { "::", false, false, false },
        { "::ffff:127.0.0.1", false, false, false },
        { "fd12::1", false, true, false },
        { "fc00::1", false, false, false },
        { "fe80::1", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        NSmartPtr<NSocketAddressPosix> address = addressFrom(c.literal);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->isLoopback(), c.loopback);
        EXPECT_EQ(address->isPrivate(), c.isPrivate);
        EXPECT_EQ(address->isAnyIPv4(), c.anyIPv4);
    }
    NSmartPtr<NSocketAddressPosix> path;
    NSocketAddressPosix::createUnix(NSTR("/tmp/x"), path);
    EXPECT_FALSE(path->isLoopback() || path->isPrivate() || path->isAnyIPv4());

    NSmartPtr<NSocketAddressPosix> wellKnown;
    NSocketAddressPosix::loopbackIPv4(wellKnown);
    EXPECT_EQ(printed(wellKnown), "127.0.0.1");
    NSocketAddressPosix::loopbackIPv6(wellKnown);
    EXPECT_EQ(printed(wellKnown), "::0001");
    NSocketAddressPosix::anyIPv4(wellKnown);
    EXPECT_TRUE(wellKnown->isAnyIPv4());
    NSocketAddressPosix::anyIPv6(wellKnown);
    EXPECT_EQ(printed(wellKnown), "::");
}

TEST(NSocketAddress, OrdersByTypeThenValue)
{
    // Each address orders before every later one.
    const char* ordered[] = { "0.0.0.0", "1.0.0.2", "2.0.0.1", "10.0.0.1", "255.255.255.255", "::", "::2", "::ffff:0:1",
        "1::", "fe80::1", "fe80::2", "ffff::" };
    const size_t count = sizeof ordered / sizeof ordered[0];
    for (size_t i = 0; i < count; ++i) {
        NSmartPtr<NSocketAddressPosix> a = addressFrom(ordered[i]);
        for (size_t j = 0; j < count; ++j) {
            SCOPED_TRACE(std::string(ordered[i]) + " against " + ordered[j]);
            NSmartPtr<NSocketAddressPosix> b = addressFrom(ordered[j]);
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(a->compare(b), expected);
            EXPECT_EQ(a->isEqual(b), i == j);
            if (i == j) {
                EXPECT_EQ(a->hash(), b->hash());
            }
        }
    }
    NSmartPtr<NSocketAddressPosix> first;
    NSmartPtr<NSocketAddressPosix> second;
    NSocketAddressPosix::createUnix(NSTR("/a"), first);
    NSocketAddressPosix::createUnix(NSTR("/b"), second);
    EXPECT_EQ(first->compare(second), -1);
    EXPECT_EQ(addressFrom("ffff::")->compare(first), -1); // paths after every IP address
    NSmartPtr<NSocketAddressPosix> samePath;
    NSocketAddressPosix::createUnix(NSTR("/a"), samePath);
    EXPECT_TRUE(first->isEqual(samePath));

    NSmartPtr<NSocketAddressPosix> none = NMakeObject<NSocketAddressPosix>();
    NSmartPtr<NSocketAddressPosix> otherNone = NMakeObject<NSocketAddressPosix>();
    EXPECT_FALSE(none->isEqual(none)); // an address of no type equals nothing
    EXPECT_EQ(none->compare(otherNone), 0);
    EXPECT_EQ(none->compare(addressFrom("0.0.0.0")), -1);
}

TEST(NSocketAddress, CopiesKeepTypeAndValue)
{
    NSmartPtr<NSocketAddressPosix> v6 = addressFrom("fe80::1");
    NSmartPtr<NObject> copy;
    v6->copy(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), static_cast<NObject*>(v6.get()));
    EXPECT_TRUE(v6->isEqual(copy));

    NSmartPtr<NSocketAddressPosix> path;
    NSocketAddressPosix::createUnix(NSTR("/tmp/p"), path);
    path->copy(copy);
    NSmartPtr<NString> original;
    NSmartPtr<NString> copied;
    path->path(original);
    NCast<NSocketAddress>(copy)->path(copied);
    EXPECT_EQ(original.get(), copied.get()); // the path string is shared

    NSmartPtr<NSocketAddressPosix> none = NMakeObject<NSocketAddressPosix>();
    none->copy(copy);
    EXPECT_FALSE(copy);
    NSmartPtr<NSocketAddressPosix> nothing;
    NSocketAddressPosix::createNone(nothing);
    EXPECT_FALSE(nothing);
}

TEST(NSocketAddress, IPv4MappedHelpers)
{
    NSmartPtr<NSocketAddressPosix> mapped = addressFrom("::ffff:1.2.3.4");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->type(), kNSocketAddressTypeIPv6);
    uint32_t ipv4 = 0;
    EXPECT_EQ(NSocketAddress::mappedIPv4(mapped, &ipv4).m_code, 0);
    EXPECT_EQ(ipv4, inet_addr("1.2.3.4"));
    EXPECT_TRUE(NSocketAddress::isIPv4Mapped(mapped->ipv6Bytes()));
    EXPECT_FALSE(NSocketAddress::isIPv4Compatible(mapped->ipv6Bytes()));
    EXPECT_EQ(NSocketAddress::mappedIPv4(addressFrom("1.2.3.4"), &ipv4).m_code, -1);
    EXPECT_EQ(NSocketAddress::mappedIPv4(addressFrom("::1.2.3.4"), &ipv4).m_code, -1);
    EXPECT_TRUE(NSocketAddress::isIPv4Compatible(addressFrom("::1.2.3.4")->ipv6Bytes()));

    uint8_t bytes[16];
    ASSERT_EQ(NSocketAddress::toIPv4MappedIPv6(addressFrom("1.2.3.4"), bytes).m_code, 0);
    EXPECT_EQ(std::memcmp(bytes, mapped->ipv6Bytes(), 16), 0);
    EXPECT_EQ(NSocketAddress::toIPv4MappedIPv6(mapped, bytes).m_code, -1);

    EXPECT_EQ(addressFrom("1.2.3.4")->ipv4HostOrder(), 0x01020304u);
    EXPECT_EQ(mapped->ipv4Address(), 0u); // not an IPv4 address

    struct Case {
        const char* literal;
        bool routable;
    };
    const Case multicast[] = { { "224.0.0.1", false }, { "224.0.0.255", false }, { "224.0.1.0", true },
        { "239.255.255.255", true }, { "240.0.0.0", false }, { "223.255.255.255", false } };
    for (const Case& c : multicast) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(NSocketAddress::isMulticastRoutable(inet_addr(c.literal)), c.routable);
    }
}

TEST(NSocketAddress, WritesTheSystemStructures)
{
    uint8_t buffer[sizeof(sockaddr_storage)];
    uint64_t length = 0;

    ASSERT_EQ(addressFrom("1.2.3.4")->writeSockaddr(0x1234, buffer, sizeof buffer, &length).m_code, 0);
    ASSERT_EQ(length, sizeof(sockaddr_in));
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(0x1234);
    v4.sin_addr.s_addr = inet_addr("1.2.3.4");
    EXPECT_EQ(std::memcmp(buffer, &v4, sizeof v4), 0);

    ASSERT_EQ(addressFrom("fe80::9")->writeSockaddr(443, buffer, sizeof buffer, &length).m_code, 0);
    ASSERT_EQ(length, sizeof(sockaddr_in6));
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    inet_pton(AF_INET6, "fe80::9", &v6.sin6_addr);
    EXPECT_EQ(std::memcmp(buffer, &v6, sizeof v6), 0);

    NSmartPtr<NSocketAddressPosix> path;
    NSocketAddressPosix::createUnix(NSTR("/tmp/zu.sock"), path);
    ASSERT_EQ(path->writeSockaddr(-1, buffer, sizeof buffer, &length).m_code, 0); // no port for a path
    EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + std::strlen("/tmp/zu.sock") + 1);
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, "/tmp/zu.sock");
    EXPECT_EQ(std::memcmp(buffer, &un, sizeof un), 0);

    NSmartPtr<NData> data;
    addressFrom("10.0.0.1")->sockaddrData(80, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), sizeof(sockaddr_in));
    int64_t port = 0;
    NSmartPtr<NSocketAddressPosix> back;
    NSocketAddressPosix::createWithSockaddrData(data, &port, back);
    ASSERT_TRUE(back);
    EXPECT_EQ(printed(back), "10.0.0.1");
    EXPECT_EQ(port, 80);
}

TEST(NSocketAddress, RefusesStructuresThatDoNotFit)
{
    uint8_t buffer[sizeof(sockaddr_storage)];
    uint64_t length = 0;
    NSmartPtr<NSocketAddressPosix> v6 = addressFrom("::1");
    NSmartPtr<NSocketAddressPosix> v4 = addressFrom("1.2.3.4");
    EXPECT_EQ(v6->writeSockaddr(80, buffer, sizeof(sockaddr_in6) - 1, &length).m_code, kNResultOverflow);
    EXPECT_EQ(v4->writeSockaddr(80, buffer, sizeof(sockaddr_in) - 1, &length).m_code, kNResultOverflow);
    EXPECT_EQ(NMakeObject<NSocketAddressPosix>()->writeSockaddr(80, buffer, sizeof buffer, &length).m_code, kNResultFail);
    // A port beyond 16 bits would silently name another port.
    EXPECT_EQ(v4->writeSockaddr(65536, buffer, sizeof buffer, &length).m_code, kNResultInvalidArguments);
    EXPECT_EQ(v6->writeSockaddr(-1, buffer, sizeof buffer, &length).m_code, kNResultInvalidArguments);
    NSmartPtr<NData> data;
    v4->sockaddrData(70000, data);
    EXPECT_FALSE(data);

    // A unix path is never cut: the cut path would be another file.
    std::string fits(sizeof(sockaddr_un::sun_path) - 1, 'p');
    std::string tooLong(sizeof(sockaddr_un::sun_path), 'p');
    NSmartPtr<NString> fitsText;
    NSmartPtr<NString> longText;
    NString::withCString(("/" + fits.substr(1)).c_str(), fitsText);
    NString::withCString(("/" + tooLong.substr(1)).c_str(), longText);
    NSmartPtr<NSocketAddressPosix> path;
    NSocketAddressPosix::createUnix(fitsText, path);
    EXPECT_EQ(path->writeSockaddr(-1, buffer, sizeof buffer, &length).m_code, 0);
    EXPECT_EQ(path->writeSockaddr(-1, buffer, sizeof(sockaddr_un) - 1, &length).m_code, kNResultOverflow);
    NSocketAddressPosix::createUnix(longText, path);
    EXPECT_EQ(path->writeSockaddr(-1, buffer, sizeof buffer, &length).m_code, kNResultOverflow);
    path->sockaddrData(-1, data);
    EXPECT_FALSE(data);
}

TEST(NSocketAddress, ReadsOnlyWhatTheStructureHolds)
{
    NSmartPtr<NSocketAddressPosix> address = addressFrom("1.2.3.4");
    int64_t port = 7;
    EXPECT_EQ(address->setFromSockaddr(nullptr, 16, &port).m_code, -1);
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8443);
    inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
    EXPECT_EQ(address->setFromSockaddr(&v6, 0, &port).m_code, -1);
    // Shorter than the family says: nothing is read past the end.
    EXPECT_EQ(address->setFromSockaddr(&v6, sizeof v6 - 1, &port).m_code, -1);
    EXPECT_EQ(address->type(), kNSocketAddressTypeNone);
    EXPECT_EQ(port, 7);

    ASSERT_EQ(address->setFromSockaddr(&v6, sizeof v6, &port).m_code, 0);
    EXPECT_EQ(address->type(), kNSocketAddressTypeIPv6);
    EXPECT_EQ(printed(address), "2001:0db8::0005");
    EXPECT_EQ(port, 8443);

    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    v4.sin_addr.s_addr = inet_addr("9.8.7.6");
    EXPECT_EQ(address->setFromSockaddr(&v4, 8, &port).m_code, -1);
    ASSERT_EQ(address->setFromSockaddr(&v4, sizeof v4, &port).m_code, 0);
    EXPECT_EQ(printed(address), "9.8.7.6");
    EXPECT_EQ(port, 53);

    sockaddr_storage unknown {};
    unknown.ss_family = AF_APPLETALK;
    EXPECT_EQ(address->setFromSockaddr(&unknown, sizeof unknown, &port).m_code, -1);
    EXPECT_EQ(address->type(), kNSocketAddressTypeNone);

    // A unix address: the path up to its zero, or to the end of the bytes
    // given when there is none; the family alone is an unnamed socket.
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    std::memset(un.sun_path, 'q', sizeof un.sun_path);
    port = 5;
    ASSERT_EQ(address->setFromSockaddr(&un, offsetof(sockaddr_un, sun_path) + 3, &port).m_code, 0);
    EXPECT_EQ(address->type(), kNSocketAddressTypeUnix);
    EXPECT_EQ(printed(address), "qqq");
    EXPECT_EQ(port, 5);
    ASSERT_EQ(address->setFromSockaddr(&un, sizeof un, nullptr).m_code, 0);
    EXPECT_EQ(printed(address).size(), sizeof un.sun_path);
    ASSERT_EQ(address->setFromSockaddr(&un, sizeof(sa_family_t), nullptr).m_code, 0);
    EXPECT_EQ(printed(address), "");
}

} // namespace
