#include "platform/network/Network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/Faults.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string addressText(int family, const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

std::string hardwareText(const uint8_t* bytes, size_t length)
{
    std::string text;
    char pair[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, i ? ":%02x" : "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

NSmartPtr<vmac::Network> currentNetwork()
{
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    return network;
}

// A namespace with two veth pairs (va-vb without carrier on va's side,
// wa-wb with), a tun device with only an IPv6 address, and lo.
class NetworkTest : public testing::Test {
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
            "addr add 10.1.0.1/24 dev va",
            "addr add 10.1.0.2/24 dev va",
            "-6 addr add fd00:1::1/64 dev va nodad",
            "link set va up",
            "addr add 10.2.0.1/24 broadcast 10.2.0.255 dev wa",
            "link set wa up",
            "link set wb up",
            "link set tun0 up",
            "-6 addr add fd00:9::1/64 dev tun0 nodad",
        })) << m_namespace.lastOutput();
    }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    NTestNetworkNamespace m_namespace;
};

TEST_F(NetworkTest, ConfigurationKnowsEthernetLikeInterfacesWithTheirLinkState)
{
    std::vector<vmac::SystemInterface> interfaces;
    ASSERT_EQ(currentNetwork()->systemInterfaces(interfaces).m_code, 0);
    std::string seen;
    for (const vmac::SystemInterface& interface : interfaces)
        seen += interface.name + ":" + interface.displayName + ":" + (interface.linkActive ? "active" : "inactive") + " ";
    // Interface order is the kernel's; lo and the tunnel are unknown.
    EXPECT_EQ(seen, "vb:Virtual Ethernet:inactive va:Virtual Ethernet:inactive wb:Virtual Ethernet:active "
                    "wa:Virtual Ethernet:active ");

    std::string link = m_namespace.ipOutput("-br link show va");
    for (const vmac::SystemInterface& interface : interfaces) {
        if (interface.name == "va") {
            EXPECT_NE(link.find(interface.hardwareAddress), std::string::npos) << link;
            EXPECT_EQ(interface.hardwareAddress.size(), 17u);
        }
    }
    ASSERT_TRUE(m_namespace.ip("link set vb up"));
    ASSERT_EQ(currentNetwork()->systemInterfaces(interfaces).m_code, 0);
    for (const vmac::SystemInterface& interface : interfaces)
        EXPECT_TRUE(interface.linkActive) << interface.name;
}

// Python flattens `ip -j addr` into one line per address; the service's
// address list must hold the same addresses, masks and broadcasts.
TEST_F(NetworkTest, AddressListMatchesIproute2)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    std::string json = m_namespace.ipOutput("-j addr show");
    ASSERT_FALSE(json.empty());
    const char* program = R"(
import ipaddress, json, sys
for link in json.load(sys.stdin):
    flags = link.get('flags', [])
    state = ('up' if 'UP' in flags else 'down') + (' loopback' if 'LOOPBACK' in flags else '')
    if link.get('link_type') in ('ether', 'loopback'):
        print(link['ifname'], 'link', link.get('address'), state)
    for a in link.get('addr_info', []):
        net = ipaddress.ip_interface(a['local'] + '/' + str(a['prefixlen'])).network
        brd = a.get('broadcast', '-') if a['family'] == 'inet' and 'BROADCAST' in flags else '-'
        print(link['ifname'], a['family'], a['local'], net.netmask, brd, state)
)";
    std::string expected;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(json.begin(), json.end()), expected)) << expected;
    std::multiset<std::string> wanted;
    std::istringstream lines(expected);
    for (std::string line; std::getline(lines, line);)
        wanted.insert(line);

    std::vector<vmac::InterfaceAddress> entries;
    ASSERT_EQ(currentNetwork()->addressList(entries).m_code, 0);
    std::multiset<std::string> got;
    for (const vmac::InterfaceAddress& entry : entries) {
        std::string state = std::string(entry.flags & vmac::kInterfaceUp ? "up" : "down")
            + (entry.flags & vmac::kInterfaceLoopback ? " loopback" : "");
        if (entry.family == vmac::AddressFamily::Link) {
            if (entry.linkAddressLength == 6)
                got.insert(entry.name + " link " + hardwareText(entry.linkAddress, 6) + " " + state);
            continue;
        }
        if (entry.family == vmac::AddressFamily::Other)
            continue;
        int family = entry.family == vmac::AddressFamily::IPv4 ? AF_INET : AF_INET6;
        std::string broadcast = entry.hasBroadcast ? addressText(family, entry.broadcast) : "-";
        got.insert(entry.name + (family == AF_INET ? " inet " : " inet6 ") + addressText(family, entry.address) + " "
            + addressText(family, entry.netmask) + " " + broadcast + " " + state);
    }
    EXPECT_EQ(got, wanted);
}

TEST_F(NetworkTest, RoutesOfTheMainTableWithTheirGateways)
{
    ASSERT_TRUE(m_namespace.ip({
        "route add default via 10.2.0.254 dev wa metric 200",
        "route add default via 10.1.0.254 dev va metric 100",
        "route add 10.7.0.0/16 nexthop via 10.1.0.253 dev va nexthop via 10.2.0.253 dev wa",
        "route add 10.8.0.0/16 via 10.2.0.254 dev wa table 100",
        "-6 route add default via fe80::1 dev wa",
    })) << m_namespace.lastOutput();
    uint32_t va = if_nametoindex("va");
    uint32_t wa = if_nametoindex("wa");
    ASSERT_NE(va, 0u);

    std::vector<vmac::Route> routes;
    ASSERT_EQ(currentNetwork()->routeTable(routes).m_code, 0);
    std::set<std::string> got;
    for (const vmac::Route& route : routes) {
        std::string gateway = "-";
        if (route.hasGateway && route.family == AF_INET) {
            sockaddr_in address {};
            EXPECT_EQ(route.gatewayLength, sizeof address);
            std::memcpy(&address, route.gateway, sizeof address);
            gateway = addressText(AF_INET, reinterpret_cast<const uint8_t*>(&address.sin_addr));
        } else if (route.hasGateway) {
            sockaddr_in6 address {};
            EXPECT_EQ(route.gatewayLength, sizeof address);
            std::memcpy(&address, route.gateway, sizeof address);
            gateway = addressText(AF_INET6, reinterpret_cast<const uint8_t*>(&address.sin6_addr)) + "%"
                + std::to_string(address.sin6_scope_id);
        }
        got.insert(addressText(route.family, route.destination) + "/" + std::to_string(route.destinationLength) + " "
            + gateway + " " + std::to_string(route.interfaceIndex) + " " + std::to_string(route.metric));
    }
    std::string v = std::to_string(va);
    std::string w = std::to_string(wa);
    for (const std::string& wanted : {
             "0.0.0.0/0 10.2.0.254 " + w + " 200",
             "0.0.0.0/0 10.1.0.254 " + v + " 100",
             "10.7.0.0/16 10.1.0.253 " + v + " 0",
             "10.2.0.0/24 - " + w + " 0",
             "::/0 fe80::1%" + w + " " + w + " 1024",
         }) {
        EXPECT_EQ(got.count(wanted), 1u) << wanted;
    }
    for (const std::string& line : got)
        EXPECT_EQ(line.find("10.8.0.0"), std::string::npos) << "another table's route listed: " << line;
}

TEST_F(NetworkTest, ScenarioCorrectsTheConfigurationView)
{
    ASSERT_EQ(vmac::Machine::resetForTesting(R"({"network": {"interfaces": {
        "va": {"known": false},
        "wa": {"displayName": "Wi-Fi", "linkActive": false},
        "tun0": {"known": true, "linkActive": true},
        "lo": {"known": true, "linkActive": true}}}})")
                  .m_code,
        0);
    std::vector<vmac::SystemInterface> interfaces;
    ASSERT_EQ(currentNetwork()->systemInterfaces(interfaces).m_code, 0);
    std::string seen;
    for (const vmac::SystemInterface& interface : interfaces)
        seen += interface.name + ":" + interface.displayName + ":" + (interface.linkActive ? "active" : "inactive") + " ";
    EXPECT_EQ(seen, "vb:Virtual Ethernet:inactive wb:Virtual Ethernet:active wa:Wi-Fi:inactive tun0:Tunnel:active ");
}

TEST_F(NetworkTest, FaultPointsFailTheirQuery)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("network.links", -1);
    faults->failNext("network.addresses", -8);
    faults->failNext("network.routes", -112);
    std::vector<vmac::SystemInterface> interfaces { vmac::SystemInterface {} };
    std::vector<vmac::InterfaceAddress> addresses { vmac::InterfaceAddress {} };
    std::vector<vmac::Route> routes { vmac::Route {} };
    EXPECT_EQ(currentNetwork()->systemInterfaces(interfaces).m_code, -1);
    EXPECT_EQ(currentNetwork()->addressList(addresses).m_code, -8);
    EXPECT_EQ(currentNetwork()->routeTable(routes).m_code, -112);
    EXPECT_TRUE(interfaces.empty());
    EXPECT_TRUE(addresses.empty());
    EXPECT_TRUE(routes.empty());
    // One failure each, then the system answers again.
    EXPECT_EQ(currentNetwork()->systemInterfaces(interfaces).m_code, 0);
    EXPECT_FALSE(interfaces.empty());
}

} // namespace
