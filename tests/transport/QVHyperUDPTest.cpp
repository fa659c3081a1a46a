#include "transport/QVHyperUDP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/QVHyperTestSupport.h"

namespace {

class DiscoveryRecorder : public NObject {
    N_CLASS(DiscoveryRecorder, NObject)
public:
    void done(NSmartPtr<QVHyperUDP>, int32_t type, NSmartPtr<NArray> candidates)
    {
        ++m_reports;
        m_type = type;
        m_candidates = hypertest::strings(candidates.get());
    }
    void failed(NSmartPtr<QVHyperUDP>)
    {
        ++m_reports;
        ++m_failures;
    }
    int m_reports = 0;
    int m_failures = 0;
    int32_t m_type = -1;
    std::vector<std::string> m_candidates;
};

NSmartPtr<NArray> discoveryReflectors(const std::string& host, const std::vector<int64_t>& ports)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (int64_t port : ports) {
        NSmartPtr<NString> text;
        NString::withStdString(host, kNStringEncodingUTF8, text);
        NSmartPtr<NHostEndpoint> endpoint;
        NHostEndpoint::create(text.get(), port, endpoint);
        list->addObject(endpoint.get());
    }
    return NSmartPtr<NArray>(list.get());
}

struct DiscoveryRun {
    NSmartPtr<QVHyperUDP> discovery;
    NSmartPtr<DiscoveryRecorder> recorder;
};

DiscoveryRun discoveryRun(NIOLoop* loop, const std::string& host, const std::vector<int64_t>& ports,
    double timeout = 10.0, std::vector<uint16_t> localPorts = {}, bool forced = false)
{
    DiscoveryRun run;
    run.recorder = NMakeObject<DiscoveryRecorder>();
    run.discovery = NMakeObject<QVHyperUDP>(NSTR("5e55"), discoveryReflectors(host, ports).get(),
        std::move(localPorts), forced, timeout);
    run.discovery->doneListeners().add(run.recorder.get(), &DiscoveryRecorder::done);
    run.discovery->failureListeners().add(run.recorder.get(), &DiscoveryRecorder::failed);
    run.discovery->start(loop);
    (void)nettest::pumpUntil(loop, [&] { return run.recorder->m_reports > 0; }, 8.0);
    return run;
}

std::vector<int64_t> discoveryPorts(const hypertest::TunnelService& tunnel)
{
    std::vector<int64_t> ports;
    for (const hypertest::Reflector& reflector : tunnel.reflectors())
        ports.push_back(reflector.port);
    return ports;
}

} // namespace

TEST(QVHyperUDP, CandidateFormatters)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createWithString(NSTR("192.0.2.5"), 1, endpoint);
    NSmartPtr<NString> text;
    QVHyperUDP::udpCandidate(endpoint->addressNoRetain(), 9997, text);
    EXPECT_EQ(text->stdString(), "udp://192.0.2.5:9997");
    QVHyperUDP::tcpCandidate(endpoint->addressNoRetain(), 10000, text);
    EXPECT_EQ(text->stdString(), "tcp://192.0.2.5:10000");
    QVHyperUDP::wsCandidate(endpoint->addressNoRetain(), 80, text);
    EXPECT_EQ(text->stdString(), "ws://192.0.2.5:80");
}

// Two reflectors on loopback, the second reporting the port as its mode
// says: the NAT type and candidates follow from the pair. Python's
// reflectors answer.
TEST(QVHyperUDP, ClassifiesReflectorPairs)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    struct Case {
        std::vector<std::string> modes;
        int32_t type;
        std::vector<int64_t> offsets; // candidate ports relative to the bound port
    };
    const Case cases[] = {
        { { "echo", "echo" }, 1, { 0 } },
        { { "echo", "plus:2" }, 2, { 3, 4, 5 } },
        { { "plus:2", "echo" }, 3, { -1, -2, -3 } },
        { { "echo", "plus:500" }, 4, { 500, 0 } },
        { { "echo", "otherip" }, 5, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes[1] + " after " + c.modes[0]);
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", false, false, false, c.modes));
        NSmartPtr<NIOLoop> loop;
        NIOLoop::create(loop);
        DiscoveryRun run = discoveryRun(loop, "127.0.0.1", discoveryPorts(tunnel));
        ASSERT_EQ(run.recorder->m_reports, 1);
        EXPECT_EQ(run.recorder->m_type, c.type);
        ASSERT_TRUE(run.discovery->localEndpoint());
        int64_t bound = run.discovery->localEndpoint()->port();
        std::vector<std::string> expected;
        for (int64_t offset : c.offsets)
            expected.push_back("udp://127.0.0.1:" + std::to_string(bound + offset));
        EXPECT_EQ(run.recorder->m_candidates, expected);
        // The socket stays bound for the broker.
        EXPECT_TRUE(run.discovery->socket());
        // Each probe carried the session, the source and a try count.
        std::vector<NSmartPtr<NDictionary>> probes = tunnel.events("probe");
        ASSERT_FALSE(probes.empty());
        NSmartPtr<NDictionary> probe = hypertest::dictionaryAt(probes[0], "probe");
        EXPECT_EQ(hypertest::stringAt(probe, "session"), "5e55");
        EXPECT_EQ(hypertest::stringAt(probe, "src_ip"), "0.0.0.0");
    }
}

// A silent reflector gets exactly 10 probes, 0.1 s apart; then the next
// two answer and decide.
TEST(QVHyperUDP, SilentReflectorGetsTenProbes)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", false, false, false, { "silent", "echo", "echo" }));
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Clock::time_point begin = nettest::Clock::now();
    DiscoveryRun run = discoveryRun(loop, "127.0.0.1", discoveryPorts(tunnel));
    ASSERT_EQ(run.recorder->m_reports, 1);
    EXPECT_EQ(run.recorder->m_type, 1);
    EXPECT_GE(nettest::secondsSince(begin), 0.85);
    std::vector<int64_t> tries = run.discovery->triesForTesting();
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_EQ(tries[0], 10);
    int silentProbes = 0;
    for (const NSmartPtr<NDictionary>& probe : tunnel.events("probe")) {
        NSmartPtr<NNumber> reflector;
        probe->getNumber(NSTR("reflector"), reflector);
        if (reflector && reflector->longValue() == tunnel.reflectors()[0].port)
            ++silentProbes;
    }
    EXPECT_EQ(silentProbes, 10);
}

TEST(QVHyperUDP, FailsWhenNothingDecidesOrResolves)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    {
        // One silent endpoint: no pair before the deadline.
        int64_t port = hypertest::freePort(SOCK_DGRAM);
        DiscoveryRun run = discoveryRun(loop, "127.0.0.1", { port }, 0.3);
        EXPECT_EQ(run.recorder->m_failures, 1);
        EXPECT_EQ(run.recorder->m_reports, 1);
    }
    {
        // No reflector name resolves: a failure, not a crash.
        NLogCapture log;
        DiscoveryRun run = discoveryRun(loop, "reflector.invalid", { 9, 10 }, 2.0);
        EXPECT_EQ(run.recorder->m_failures, 1);
        EXPECT_TRUE(log.contains("no UDP endpoint resolved"));
    }
}

TEST(QVHyperUDP, ForcedPortRangeThatCannotBindFails)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    // Hold the one configured port.
    int64_t taken = hypertest::freePort(SOCK_DGRAM);
    NSmartPtr<NSocket> holder;
    NSmartPtr<NSocketEndpoint> any;
    NSocketEndpoint::createIPv4(0, taken, any);
    NSocket::createUDPBound(any.get(), false, holder);
    ASSERT_TRUE(holder);
    {
        NLogCapture log;
        DiscoveryRun run = discoveryRun(loop, "127.0.0.1", { 9, 10 }, 2.0, { uint16_t(taken) }, true);
        EXPECT_EQ(run.recorder->m_failures, 1);
        EXPECT_TRUE(log.contains("we have UDP port range, but failed to allocate any port, failing"));
    }
    {
        // Not forced: the system's choice of port is taken.
        NLogCapture log;
        DiscoveryRun run = discoveryRun(loop, "127.0.0.1", { 9, 10 }, 0.3, { uint16_t(taken) }, false);
        EXPECT_TRUE(log.contains("we don't have UDP port range, using any system allowed"));
        ASSERT_TRUE(run.discovery->localEndpoint());
        EXPECT_NE(run.discovery->localEndpoint()->port(), taken);
    }
}

// With a real interface address the reflector sees the host's own address
// and the bound port: no NAT after one reply.
TEST(QVHyperUDP, OwnAddressAndPortMeanNoNAT)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    NTestNetworkNamespace ns;
    if (!ns.entered())
        ZU_REAL_SERVER_MISSING(ns.reason());
    ASSERT_TRUE(ns.ip({ "link set lo up", "link add zd0 type veth peer name zd1", "addr add 10.77.0.1/24 dev zd0",
        "addr add 10.77.0.2/24 dev zd1", "link set zd0 up", "link set zd1 up" }))
        << ns.lastOutput();
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("10.77.0.2", false, false, false, { "echo", "echo" }));
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    DiscoveryRun run = discoveryRun(loop, "10.77.0.2", discoveryPorts(tunnel));
    ASSERT_EQ(run.recorder->m_reports, 1);
    EXPECT_EQ(run.recorder->m_type, 0);
    ASSERT_EQ(run.recorder->m_candidates.size(), 1u);
    int64_t bound = run.discovery->localEndpoint()->port();
    // The kernel picks the source address of the route to the reflector.
    EXPECT_TRUE(run.recorder->m_candidates[0] == "udp://10.77.0.2:" + std::to_string(bound)
        || run.recorder->m_candidates[0] == "udp://10.77.0.1:" + std::to_string(bound))
        << run.recorder->m_candidates[0];
    EXPECT_EQ(run.discovery->triesForTesting()[1], 0); // decided after the first reply
}
