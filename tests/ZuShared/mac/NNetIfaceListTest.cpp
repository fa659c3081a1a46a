#include "ZuShared/mac/NNetIfaceList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NNetIfaceListMacOSX.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string addressString(NObject* object)
{
    NSocketAddress* address = NCast<NSocketAddress>(object);
    if (!address)
        return "null";
    NSmartPtr<NString> text;
    address->stringValue(text);
    return text ? text->stdString() : std::string("?");
}

std::string addressList(NArray* addresses)
{
    std::string joined;
    for (uint64_t i = 0; addresses && i < addresses->count(); ++i)
        joined += (i ? " " : "") + addressString(addresses->objectAtIndexNoRetain(i));
    return joined;
}

std::string stringIn(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    NSmartPtr<NObject> value;
    dictionary->objectForKey(name, value);
    if (NString* text = NCast<NString>(value))
        return text->stdString();
    if (NNumber* number = NCast<NNumber>(value))
        return std::to_string(number->int64Value());
    if (NArray* array = NCast<NArray>(value))
        return addressList(array);
    if (NData* data = NCast<NData>(value)) {
        std::string hex;
        char pair[4];
        for (uint64_t i = 0; i < data->length(); ++i) {
            snprintf(pair, sizeof pair, i ? ":%02x" : "%02x", data->bytes()[i]);
            hex += pair;
        }
        return hex;
    }
    return value ? addressString(value) : std::string("-");
}

NSmartPtr<NNetIfaceList> freshList()
{
    NSmartPtr<NNetIfaceList> list;
    NNetIfaceList::newInstance(list);
    return list;
}

// Interface names in list order.
std::string namesOf(NMutableArray* interfaces)
{
    std::string names;
    for (uint64_t i = 0; i < interfaces->count(); ++i)
        names += (i ? " " : "") + stringIn(NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i)), "name");
    return names;
}

NDictionary* interfaceNamed(NMutableArray* interfaces, const char* name)
{
    for (uint64_t i = 0; i < interfaces->count(); ++i) {
        NDictionary* interface = NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i));
        if (stringIn(interface, "name") == name)
            return interface;
    }
    return nullptr;
}

std::string keysOf(NMutableDictionary* dictionary)
{
    NSmartPtr<NMutableArray> keys;
    dictionary->allKeys(keys);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < keys->count(); ++i)
        names.push_back(NCast<NString>(keys->objectAtIndexNoRetain(i))->stdString());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

// In a namespace of its own: lo; va-vb without carrier on va's side, va
// holding only an IPv6 address (a Wi-Fi link that went down); wa-wb with two
// IPv4 addresses on wa; a tunnel with only an IPv6 address. No interface
// makes addresses of its own, so each one holds exactly what the test gave.
class NNetIfaceListTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        if (!m_namespace.entered())
            ZU_REAL_SERVER_MISSING(m_namespace.reason());
        ASSERT_TRUE(m_namespace.ip({
            "link set lo up",
            "link add va type veth peer name vb",
            "link add wa type veth peer name wb",
            "tuntap add mode tun name tun0",
            "link set va addrgenmode none",
            "link set vb addrgenmode none",
            "link set wa addrgenmode none",
            "link set wb addrgenmode none",
            "link set tun0 addrgenmode none",
            "-6 addr add fd00:1::1/64 dev va nodad",
            "link set va up",
            "addr add 10.2.0.1/24 broadcast + dev wa",
            "addr add 10.2.0.2/24 dev wa",
            "link set wa up",
            "link set wb up",
            "-6 addr add fd00:9::1/64 dev tun0 nodad",
            "link set tun0 up",
        })) << m_namespace.lastOutput();
    }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    NTestNetworkNamespace m_namespace;
};

TEST_F(NNetIfaceListTest, RecordsOfEveryInterface)
{
    NSmartPtr<NNetIfaceList> list = freshList();
    ASSERT_NE(NCast<NNetIfaceListMacOSX>(list), nullptr);
    NSmartPtr<NMutableArray> all;
    list->copyInterfaces(true, all);
    EXPECT_EQ(namesOf(all), "lo vb va wb wa tun0");

    struct Expected {
        const char* name;
        const char* orderIndex;
        const char* friendlyName;
        const char* linkActive;
        const char* up;
        const char* loopback;
        const char* address;
        const char* netmask;
        const char* broadcast;
        const char* addressV6;
        const char* addresses;
    };
    const Expected expected[] = {
        { "lo", "0", "-", "0", "1", "1", "127.0.0.1", "255.0.0.0", "-", "::0001", "127.0.0.1 ::0001" },
        { "vb", "1", "Virtual Ethernet", "0", "-", "-", "-", "-", "-", "-", "-" },
        { "va", "2", "Virtual Ethernet", "0", "1", "-", "-", "-", "-", "fd00:0001::0001", "fd00:0001::0001" },
        { "wb", "3", "Virtual Ethernet", "1", "1", "-", "-", "-", "-", "-", "-" },
        { "wa", "4", "Virtual Ethernet", "1", "1", "-", "10.2.0.2", "255.255.255.0", "0.0.0.0", "-",
            "10.2.0.1 10.2.0.2" },
        { "tun0", "5", "-", "0", "1", "-", "-", "-", "-", "fd00:0009::0001", "fd00:0009::0001" },
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        NDictionary* interface = interfaceNamed(all, e.name);
        ASSERT_NE(interface, nullptr);
        EXPECT_EQ(stringIn(interface, "orderIndex"), e.orderIndex);
        EXPECT_EQ(stringIn(interface, "friendlyName"), e.friendlyName);
        EXPECT_EQ(stringIn(interface, "isLinkActive"), e.linkActive);
        EXPECT_EQ(stringIn(interface, "up"), e.up);
        EXPECT_EQ(stringIn(interface, "loopback"), e.loopback);
        EXPECT_EQ(stringIn(interface, "address"), e.address);
        EXPECT_EQ(stringIn(interface, "netmask"), e.netmask);
        EXPECT_EQ(stringIn(interface, "bcast"), e.broadcast);
        EXPECT_EQ(stringIn(interface, "address_v6"), e.addressV6);
        EXPECT_EQ(stringIn(interface, "addresses"), e.addresses);
    }
    // The hardware address as the kernel reports it; a tunnel has none.
    std::string link = m_namespace.ipOutput("-br link show wa");
    std::string ether = stringIn(interfaceNamed(all, "wa"), "ether");
    EXPECT_EQ(ether.size(), 17u);
    EXPECT_NE(link.find(ether), std::string::npos) << link;
    EXPECT_EQ(stringIn(interfaceNamed(all, "tun0"), "ether"), "-");
}

// Loopback is never usable; a link that is down is listed but not usable
// even with an address; an interface the configuration does not know (the
// tunnel) becomes usable with an IPv4 address, not with IPv6 alone.
TEST_F(NNetIfaceListTest, UsableInterfacesAndTheirAddresses)
{
    NSmartPtr<NNetIfaceList> list = freshList();
    NSmartPtr<NMutableArray> usable;
    list->copyInterfaces(false, usable);
    EXPECT_EQ(namesOf(usable), "wa");
    NSmartPtr<NMutableArray> addresses;
    list->copyActiveAddresses(addresses);
    EXPECT_EQ(addressList(addresses), "10.2.0.1 10.2.0.2");
    NSmartPtr<NString> primary;
    list->copyPrimaryInterfaceName(primary);
    EXPECT_EQ(primary ? primary->stdString() : "null", "wa");

    // The Wi-Fi link comes back: it appeared before wa, so it is primary now.
    ASSERT_TRUE(m_namespace.ip("link set vb up"));
    ASSERT_TRUE(m_namespace.ip("addr add 10.9.0.1/24 dev tun0"));
    list->copyInterfaces(false, usable);
    EXPECT_EQ(namesOf(usable), "va wa tun0");
    list->copyActiveAddresses(addresses);
    EXPECT_EQ(addressList(addresses), "fd00:0001::0001 10.2.0.1 10.2.0.2 10.9.0.1 fd00:0009::0001");
    list->copyPrimaryInterfaceName(primary);
    EXPECT_EQ(primary ? primary->stdString() : "null", "va");

    NSmartPtr<NMutableDictionary> byName;
    list->copyActiveInterfacesByName(byName);
    EXPECT_EQ(keysOf(byName), "tun0 va wa");
    list->copyAllInterfacesByName(byName);
    EXPECT_EQ(keysOf(byName), "lo tun0 va vb wa wb");
}

TEST_F(NNetIfaceListTest, NothingUsableWithoutConfigurationOrAddresses)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    // Without the configuration view every interface is judged by its IPv4
    // address alone: wa still counts, va and lo do not, and none has a
    // display name.
    faults->failNext("network.links", -1);
    NSmartPtr<NMutableArray> interfaces;
    freshList()->copyInterfaces(true, interfaces);
    EXPECT_EQ(namesOf(interfaces), "lo vb va wb wa tun0");
    EXPECT_EQ(stringIn(interfaceNamed(interfaces, "wa"), "isLinkActive"), "1");
    EXPECT_EQ(stringIn(interfaceNamed(interfaces, "va"), "isLinkActive"), "0");
    EXPECT_EQ(stringIn(interfaceNamed(interfaces, "lo"), "isLinkActive"), "0");
    EXPECT_EQ(stringIn(interfaceNamed(interfaces, "wa"), "friendlyName"), "-");

    faults->failNext("network.addresses", -1);
    freshList()->copyInterfaces(true, interfaces);
    EXPECT_EQ(interfaces->count(), 0u);
    faults->failNext("network.addresses", -1);
    NSmartPtr<NString> primary;
    freshList()->copyPrimaryInterfaceName(primary);
    EXPECT_FALSE(primary);
}

TEST_F(NNetIfaceListTest, DefaultGatewayIsTheDefaultRoutesNotTheFirstRoutes)
{
    NSmartPtr<NNetIfaceList> list = freshList();
    NSmartPtr<NSocketAddress> gateway;
    EXPECT_EQ(list->copyDefaultGateway(gateway).m_code, kNResultFail);
    EXPECT_FALSE(gateway);

    // A subnet's router listed ahead of the default route is not the gateway.
    ASSERT_TRUE(m_namespace.ip({ "route add 10.0.0.0/8 via 10.2.0.253 dev wa",
        "route add default via 10.2.0.254 dev wa metric 50", "route add default via 10.2.0.250 dev wa metric 10",
        "-6 route add default via fd00:1::fe dev va" })) << m_namespace.lastOutput();
    ASSERT_EQ(list->copyDefaultGateway(gateway).m_code, 0);
    EXPECT_EQ(addressString(gateway), "10.2.0.250");

    ASSERT_TRUE(m_namespace.ip("route del default via 10.2.0.250"));
    ASSERT_TRUE(m_namespace.ip("route del default via 10.2.0.254"));
    ASSERT_EQ(list->copyDefaultGateway(gateway).m_code, 0);
    EXPECT_EQ(addressString(gateway), "fd00:0001::00fe");

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("network.routes", -1);
    NLogCapture log;
    EXPECT_EQ(list->copyDefaultGateway(gateway).m_code, kNResultFail);
    EXPECT_FALSE(gateway);
    EXPECT_TRUE(log.contains("sysctl: net.route.0.0.dump")) << log.text();
}

} // namespace
