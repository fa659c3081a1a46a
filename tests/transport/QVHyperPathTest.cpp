// Two brokers, one in each role, through the Python test tunnel service:
// the relay tunnel on loopback, and direct TCP and peer-to-peer reliable
// UDP between network namespaces joined by veth pairs (with a routing
// namespace doing NAT where a test needs one).
#include "transport/QVHyperConnection.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVHyperNATPunch.h"
#include "transport/QVHyperUDP.h"
#include "transport/QVHyperSettings.h"
#include "tests/support/NTestRealServers.h"

namespace {

const uint8_t kPathKey[16] = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed,
    0xfe, 0x0f };

bool pathShell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Named network namespaces for one test, removed at its end.
class PathNamespaces {
public:
    explicit PathNamespaces(const std::vector<std::string>& names)
    {
        // Named per process: runs side by side never share a namespace.
        for (const std::string& base : names)
            m_names.push_back(name(base));
        remove();
        for (const std::string& name : m_names) {
            if (!pathShell("ip netns add " + name) || !pathShell("ip -n " + name + " link set lo up")) {
                m_why = "cannot make network namespaces (needs root and iproute2)";
                return;
            }
        }
        m_ready = true;
    }
    ~PathNamespaces() { remove(); }

    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }
    // The namespace the test calls `base`.
    static std::string name(const std::string& base) { return base + "-" + std::to_string(getpid()); }
    // Runs `ip -n NAMESPACE ...` or, with a leading "exec", a program in it.
    bool run(const std::string& base, const std::string& arguments)
    {
        std::string ns = name(base);
        bool ok = arguments.rfind("exec ", 0) == 0 ? pathShell("ip netns exec " + ns + " " + arguments.substr(5))
                                                   : pathShell("ip -n " + ns + " " + arguments);
        if (!ok)
            m_why = "failed: " + ns + ": " + arguments;
        return ok;
    }
    // A veth pair between two namespaces, each end with its address.
    bool link(const std::string& a, const std::string& addressA, const std::string& b, const std::string& addressB,
        const std::string& name)
    {
        // Made inside the namespaces: the pair never shows outside them and
        // goes with them whatever fails.
        return pathShell("ip -n " + PathNamespaces::name(a) + " link add " + name + "a type veth peer name " + name
                   + "b netns " + PathNamespaces::name(b))
            && run(a, "addr add " + addressA + " dev " + name + "a") && run(b, "addr add " + addressB + " dev " + name + "b")
            && run(a, "link set " + name + "a up") && run(b, "link set " + name + "b up");
    }

private:
    void remove()
    {
        for (const std::string& name : m_names)
            pathShell("ip netns del " + name);
    }

    std::vector<std::string> m_names;
    bool m_ready = false;
    std::string m_why;
};

// `length` bytes that tell the side and the position of each byte.
std::string pathPattern(const std::string& side, size_t length)
{
    std::string bytes(length, '\0');
    uint32_t seed = uint32_t(std::hash<std::string> {}(side));
    for (size_t i = 0; i < length; ++i)
        bytes[i] = char(uint8_t((i * 2654435761u + seed) >> 13 ^ i));
    return bytes;
}

class PathBytes : public NObject {
    N_CLASS(PathBytes, NObject)
public:
    void read(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult)
    {
        if (data)
            m_text.assign(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
        m_done = true;
    }
    std::string m_text;
    bool m_done = false;
};

// One broker on a thread of its own, inside a network namespace when one
// is named, with its own loop: it runs the broker to its report, then
// sends its greeting over the path and reads the other side's.
struct PathSide {
    PathSide(std::string name, std::function<NSmartPtr<QVHyperConnection>()> maker)
        : ns(std::move(name))
        , make(std::move(maker))
    {
    }

    std::string ns;
    std::function<NSmartPtr<QVHyperConnection>()> make;
    std::string greeting;
    size_t expect = 0;
    // Bytes each side sends after the greeting (pathPattern of its own
    // greeting) and reads of the other's.
    size_t bulk = 0;
    double seconds = 30.0;
    // Results.
    int reports = 0;
    int32_t mode = 0;
    std::vector<int32_t> failures;
    std::string received;
    std::string bulkReceived;
    bool bulkDone = false;
    bool directIsNUDP = false;
    bool entered = true;
    // The sweep of the connecting role, when it ran: finished, the TTL read
    // before it and the punched socket's TTL afterwards.
    bool punched = false;
    int32_t savedTTL = -1;
    int32_t ttlAfter = -1;
    // What a further connection to the same peer would use.
    std::string newDirectClass;

    void run()
    {
        if (!ns.empty()) {
            int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
            if (!entered)
                return;
        }
        NSmartPtr<NIOLoop> loop;
        NIOLoop::create(loop);
        NSmartPtr<QVHyperConnection> broker = make();
        NSmartPtr<hypertest::BrokerRecorder> recorder = NMakeObject<hypertest::BrokerRecorder>();
        recorder->attach(broker.get());
        if (broker->start(loop).m_code == 0)
            (void)nettest::pumpUntil(loop, [&] { return recorder->done(); }, seconds);
        reports = recorder->m_reports;
        mode = recorder->m_mode;
        failures = recorder->m_failures;
        NSmartPtr<NSocket> direct;
        broker->directSocket(direct);
        directIsNUDP = NCast<NSocketNUDP>(direct.get()) != nullptr;
        if (QVHyperNATPunch* punch = broker->natPunchForTesting()) {
            (void)nettest::pumpUntil(loop, [&] { return punch->finished(); }, 20.0);
            punched = punch->finished();
            savedTTL = broker->savedTTLForTesting();
            // The punched UDP socket, under the reliable UDP connection.
            if (QVHyperUDP* discovery = broker->udpDiscoveryForTesting())
                (void)discovery->socket()->ttl(&ttlAfter);
        }
        NSmartPtr<NSocket> another;
        broker->newDirectSocket(another);
        newDirectClass = another ? another->className() : "";
        if (another)
            another->close();
        if (recorder->m_input && !greeting.empty()) {
            NSmartPtr<NIOStream> stream;
            NIOStream::create(loop, recorder->m_input, recorder->m_output, "path test", stream);
            auto exchange = [&](const std::string& sent, size_t wanted, double seconds) {
                NSmartPtr<PathBytes> bytes = NMakeObject<PathBytes>();
                (void)stream->write(sent.data(), sent.size(), nullptr);
                stream->read(wanted, NIOStreamReadCompletion::create(bytes.get(), &PathBytes::read), nullptr);
                (void)nettest::pumpUntil(loop, [&] { return bytes->m_done; }, seconds);
                return bytes->m_text;
            };
            received = exchange(greeting, expect, 10.0);
            if (bulk) {
                // Past the hellos: more than the first window each way, then
                // a last word that each side writes only once it has read
                // everything of the other's, so that neither closes on
                // bytes still on their way.
                bulkReceived = exchange(pathPattern(greeting, bulk), bulk, 120.0);
                bulkDone = exchange("done", 4, 30.0) == "done";
            }
            // Let the other side read what was written here.
            (void)loop->run(0.3);
            stream->stop();
        }
        recorder = nullptr;
        broker = nullptr;
        (void)loop->run(0.05);
    }
};

NSmartPtr<QVHyperSettings> pathSettings(bool udp, bool tcp)
{
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    settings->udpEnabled = udp;
    settings->localTCPEnabled = tcp;
    NData::withBytes(kPathKey, sizeof kPathKey, settings->streamKey);
    return settings;
}

std::function<NSmartPtr<QVHyperConnection>()> pathBroker(NArray* tunnels, bool viewer, QVHyperSettings* settings,
    double p2pSeconds = 5.0, double hyperfailSeconds = 120.0)
{
    NSmartPtr<NArray> list(tunnels);
    NSmartPtr<QVHyperSettings> kept(settings);
    return [list, viewer, kept, p2pSeconds, hyperfailSeconds]() {
        NSmartPtr<QVHyperConnection> broker = NMakeObject<QVHyperConnection>(NSTR("T"), list.get(),
            viewer ? NSTR("viewer-1") : NSTR("host-1"), viewer ? NSTR("host-1") : nullptr, kept.get(), nullptr);
        broker->setP2PSecondsForTesting(p2pSeconds);
        broker->setHyperfailSecondsForTesting(hyperfailSeconds);
        return broker;
    };
}

// Runs both sides at once and waits for both.
void pathRun(PathSide& host, PathSide& viewer)
{
    host.greeting = "hello-viewer\n";
    host.expect = 11;
    viewer.greeting = "hello-host\n";
    viewer.expect = 13;
    std::thread hostThread([&] { host.run(); });
    std::thread viewerThread([&] { viewer.run(); });
    hostThread.join();
    viewerThread.join();
}

void pathExpectEstablished(const PathSide& host, const PathSide& viewer, int32_t mode)
{
    EXPECT_TRUE(host.entered && viewer.entered);
    EXPECT_EQ(host.failures, std::vector<int32_t> {});
    EXPECT_EQ(viewer.failures, std::vector<int32_t> {});
    EXPECT_EQ(host.reports, 1);
    EXPECT_EQ(viewer.reports, 1);
    EXPECT_EQ(host.mode, mode) << QVHyperConnection::modeName(host.mode);
    EXPECT_EQ(viewer.mode, mode) << QVHyperConnection::modeName(viewer.mode);
    EXPECT_EQ(host.received, "hello-host\n");
    EXPECT_EQ(viewer.received, "hello-viewer\n");
}

// Past the first window of a reliable UDP connection (four segments).
constexpr size_t kPathBulkBytes = 300000;

// Each side got the other's bytes after the hellos, whole and in order.
void pathExpectBulk(const PathSide& host, const PathSide& viewer)
{
    EXPECT_EQ(host.bulkReceived.size(), kPathBulkBytes);
    EXPECT_TRUE(host.bulkReceived == pathPattern(viewer.greeting, kPathBulkBytes)) << "the viewer's bytes differ";
    EXPECT_EQ(viewer.bulkReceived.size(), kPathBulkBytes);
    EXPECT_TRUE(viewer.bulkReceived == pathPattern(host.greeting, kPathBulkBytes)) << "the host's bytes differ";
    EXPECT_TRUE(host.bulkDone && viewer.bulkDone);
}

} // namespace

// On loopback without UDP and without interface addresses, neither side
// has a candidate: the viewer asks for the relay tunnel at once, and both
// get their streams through the tunnel service.
TEST(QVHyperPath, RelayTunnelOnLoopback)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zupl" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zupl"));
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, true, false, { "echo", "echo" }));
    PathSide host { PathNamespaces::name("zupl"), pathBroker(tunnel.tunnels(), false, pathSettings(false, true)) };
    PathSide viewer { PathNamespaces::name("zupl"), pathBroker(tunnel.tunnels(), true, pathSettings(false, true)) };
    NLogCapture log;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeTunnel);
    EXPECT_TRUE(log.contains("empty candidates on both sides, using relay."));
    // The relay ran through the service's raw pipe.
    EXPECT_FALSE(tunnel.events("raw").empty());
}

// Two namespaces joined by a veth pair, UDP off: the viewer connects to the
// host's TCP listener; both ends check the hello and report TCP.
TEST(QVHyperPath, DirectTCPBetweenNamespaces)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zupta", "zuptb" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    ASSERT_TRUE(nets.link("zupta", "10.80.0.1/24", "zuptb", "10.80.0.2/24", "zupt")) << nets.why();
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zupta"));
    ASSERT_TRUE(tunnel.start("10.80.0.1", true, false, false, {}));
    PathSide host { PathNamespaces::name("zupta"), pathBroker(tunnel.tunnels(), false, pathSettings(false, true)) };
    PathSide viewer { PathNamespaces::name("zuptb"), pathBroker(tunnel.tunnels(), true, pathSettings(false, true)) };
    NLogCapture log;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeTCP);
    EXPECT_TRUE(log.contains("there is no chance we can UDP, checking TCP or relay."));
    EXPECT_EQ(viewer.newDirectClass, "NSocketPosix");
    EXPECT_TRUE(tunnel.events("raw").empty());
}

// UDP on: both discover their address (no NAT between the namespaces),
// punch, and the viewer connects reliable UDP over the punched socket;
// after the hellos each side sends the other more than the first window.
TEST(QVHyperPath, PeerToPeerReliableUDPBetweenNamespaces)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zuppa", "zuppb" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    ASSERT_TRUE(nets.link("zuppa", "10.82.0.1/24", "zuppb", "10.82.0.2/24", "zupp")) << nets.why();
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zuppa"));
    ASSERT_TRUE(tunnel.start("10.82.0.1", true, false, false, { "echo", "echo" }));
    PathSide host { PathNamespaces::name("zuppa"), pathBroker(tunnel.tunnels(), false, pathSettings(true, true)) };
    PathSide viewer { PathNamespaces::name("zuppb"), pathBroker(tunnel.tunnels(), true, pathSettings(true, true)) };
    NLogCapture log;
    host.bulk = viewer.bulk = kPathBulkBytes;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeNUDP);
    pathExpectBulk(host, viewer);
    EXPECT_TRUE(host.directIsNUDP);
    EXPECT_TRUE(log.contains("UDP discovery finished, NAT type 0"));
    EXPECT_TRUE(log.contains("there is a chance we can UDP."));
}

// The host behind a masquerading router: its discovery sees NAT type 1
// through the router, and hole punching opens the mapping for reliable
// UDP; the viewer cannot reach the host's own addresses.
TEST(QVHyperPath, PeerToPeerThroughNAT)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zupna", "zupnr", "zupnb" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    ASSERT_TRUE(nets.link("zupna", "10.81.1.2/24", "zupnr", "10.81.1.1/24", "zupn1")) << nets.why();
    ASSERT_TRUE(nets.link("zupnr", "10.81.2.1/24", "zupnb", "10.81.2.2/24", "zupn2")) << nets.why();
    ASSERT_TRUE(nets.run("zupna", "route add default via 10.81.1.1")) << nets.why();
    ASSERT_TRUE(nets.run("zupnr", "exec sysctl -w net.ipv4.ip_forward=1")) << nets.why();
    std::string rules = "table ip zunat { chain post { type nat hook postrouting priority 100; "
                        "oifname \"zupn2a\" masquerade; }; }";
    if (!nets.run("zupnr", "exec nft '" + rules + "'"))
        ZU_REAL_SERVER_MISSING("cannot add the nftables masquerade rule (needs the nftables package)");
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zupnb"));
    ASSERT_TRUE(tunnel.start("10.81.2.2", true, false, false, { "echo", "echo" }));
    PathSide host { PathNamespaces::name("zupna"), pathBroker(tunnel.tunnels(), false, pathSettings(true, true)) };
    PathSide viewer { PathNamespaces::name("zupnb"), pathBroker(tunnel.tunnels(), true, pathSettings(true, true)) };
    NLogCapture log;
    host.bulk = viewer.bulk = kPathBulkBytes;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeNUDP);
    pathExpectBulk(host, viewer);
    EXPECT_TRUE(log.contains("UDP discovery finished, NAT type 1"));
    EXPECT_TRUE(log.contains("udp://10.81.2.1:"));
}

// The viewer behind the masquerading router sees NAT type 1 and, allowed
// to, sweeps its NAT with low-TTL datagrams before punching; the punched
// socket's own TTL is back afterwards.
//
// The sweep (64535 datagrams, each with its TTL set) runs on the viewer's
// loop before its punching starts, while the host's punching runs its 5 s:
// a sanitized build on a busy machine took 7.5 s over it, and the host had
// given up UDP when the viewer began, so both fell back to TCP as the path
// selection says they must. The host is given room for a slow sweep here.
TEST(QVHyperPath, ViewerBehindNATSweepsAndRestoresTheTTL)
{
    constexpr double kSlowSweepSeconds = 60.0;
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zupva", "zupvr", "zupvb" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    ASSERT_TRUE(nets.link("zupva", "10.84.1.2/24", "zupvr", "10.84.1.1/24", "zupv1")) << nets.why();
    ASSERT_TRUE(nets.link("zupvr", "10.84.2.1/24", "zupvb", "10.84.2.2/24", "zupv2")) << nets.why();
    ASSERT_TRUE(nets.run("zupva", "route add default via 10.84.1.1")) << nets.why();
    ASSERT_TRUE(nets.run("zupvr", "exec sysctl -w net.ipv4.ip_forward=1")) << nets.why();
    std::string rules = "table ip zunat { chain post { type nat hook postrouting priority 100; "
                        "oifname \"zupv2a\" masquerade; }; }";
    if (!nets.run("zupvr", "exec nft '" + rules + "'"))
        ZU_REAL_SERVER_MISSING("cannot add the nftables masquerade rule (needs the nftables package)");
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zupvb"));
    ASSERT_TRUE(tunnel.start("10.84.2.2", true, false, false, { "echo", "echo" }));
    NSmartPtr<QVHyperSettings> viewerSettings = pathSettings(true, true);
    viewerSettings->natPunchEnabled = true;
    PathSide host { PathNamespaces::name("zupvb"),
        pathBroker(tunnel.tunnels(), false, pathSettings(true, true), kSlowSweepSeconds) };
    PathSide viewer { PathNamespaces::name("zupva"), pathBroker(tunnel.tunnels(), true, viewerSettings) };
    host.seconds = viewer.seconds = kSlowSweepSeconds + 30.0;
    NLogCapture log;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeNUDP);
    EXPECT_TRUE(log.contains("starting local NAT punch"));
    EXPECT_TRUE(viewer.punched);
    EXPECT_GT(viewer.savedTTL, 5);
    EXPECT_EQ(viewer.ttlAfter, viewer.savedTTL);
}

// The host offers no UDP: the viewer's punching goes unanswered, gives up,
// and the viewer falls back to TCP.
TEST(QVHyperPath, FallsBackFromPeerToPeerToTCP)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    PathNamespaces nets({ "zupfa", "zupfb" });
    if (!nets.ready())
        ZU_REAL_SERVER_MISSING(nets.why());
    ASSERT_TRUE(nets.link("zupfa", "10.83.0.1/24", "zupfb", "10.83.0.2/24", "zupf")) << nets.why();
    hypertest::TunnelService tunnel;
    tunnel.setNamespace(PathNamespaces::name("zupfa"));
    ASSERT_TRUE(tunnel.start("10.83.0.1", true, false, false, { "echo", "echo" }));
    PathSide host { PathNamespaces::name("zupfa"), pathBroker(tunnel.tunnels(), false, pathSettings(false, true)) };
    PathSide viewer { PathNamespaces::name("zupfb"), pathBroker(tunnel.tunnels(), true, pathSettings(true, true), 0.3) };
    NLogCapture log;
    pathRun(host, viewer);
    pathExpectEstablished(host, viewer, QVHyperModeTCP);
    EXPECT_TRUE(log.contains("we have TCP enabled and TCP candidates"));
}

// The viewer's failure reports: a host of an older broker version, every
// entry dead, and silence until the overall limit.
TEST(QVHyperPath, ViewerFailureCodes)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    {
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}, "oldversion"));
        PathSide host { "", pathBroker(tunnel.tunnels(), false, pathSettings(false, false), 5.0, 2.0) };
        PathSide viewer { "", pathBroker(tunnel.tunnels(), true, pathSettings(false, false)) };
        std::thread hostThread([&] { host.run(); });
        viewer.run();
        hostThread.join();
        EXPECT_EQ(viewer.failures, std::vector<int32_t> { kNResultGSPeerVersionTooOld });
    }
    {
        int64_t dead = hypertest::freePort(SOCK_STREAM);
        NSmartPtr<NArray> tunnels;
        {
            hypertest::TunnelService none;
            ASSERT_TRUE(none.start("127.0.0.1", false, false, false, {}));
            tunnels = none.tunnels();
        }
        NSmartPtr<NString> entry;
        NString::withStdString("tcp://127.0.0.1:" + std::to_string(dead), kNStringEncodingUTF8, entry);
        NSmartPtr<NArray> entries, list;
        NArray::withObject(entry.get(), entries);
        NSmartPtr<NDictionary> tunnel;
        NDictionary::withObjectForKey(entries.get(), NSTR("entries"), tunnel);
        NArray::withObject(tunnel.get(), list);
        PathSide viewer { "", pathBroker(list, true, pathSettings(false, false)) };
        viewer.run();
        EXPECT_EQ(viewer.failures, std::vector<int32_t> { kNResultGSNoTunnelsCanBeConnected });
    }
    {
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}, "silent"));
        PathSide viewer { "", pathBroker(tunnel.tunnels(), true, pathSettings(false, false), 5.0, 0.5) };
        viewer.run();
        EXPECT_EQ(viewer.failures, std::vector<int32_t> { kNResultTimeout });
    }
}
