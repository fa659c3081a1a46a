#include "transport/QVHyperConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NIOStream.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestNetworkNamespace.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "transport/QVHyperSettings.h"
#include "transport/QVHyperUDP.h"

namespace {

const char kBrokerKeyHex[] = "000102030405060708090a0b0c0d0e0f";

class BrokerBytes : public NObject {
    N_CLASS(BrokerBytes, NObject)
public:
    void read(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult result)
    {
        m_code = result.m_code;
        if (data)
            m_text.append(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
        m_done = true;
    }
    void written(NSmartPtr<NIOStream>, NResult result) { m_written = result.m_code + 1000; }
    std::string m_text;
    int32_t m_code = 0;
    int32_t m_written = 0;
    bool m_done = false;
};

// Writes `send` over the established path and reads `expect.size()` bytes.
std::string brokerExchange(NIOLoop* loop, NInputStream* input, NOutputStream* output, const std::string& send,
    size_t count)
{
    NSmartPtr<NIOStream> stream;
    NIOStream::create(loop, input, output, "broker test", stream);
    NSmartPtr<BrokerBytes> bytes = NMakeObject<BrokerBytes>();
    EXPECT_EQ(stream->write(send.data(), send.size(), NIOStreamWriteCompletion::create(bytes.get(), &BrokerBytes::written))
                  .m_code,
        0);
    stream->read(count, NIOStreamReadCompletion::create(bytes.get(), &BrokerBytes::read), nullptr);
    EXPECT_TRUE(nettest::pumpUntil(loop, [&] { return bytes->m_done; }, 10.0));
    stream->stop();
    return bytes->m_text;
}

NSmartPtr<QVHyperSettings> brokerSettings()
{
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    std::vector<uint8_t> key = NOracle::fromHex(kBrokerKeyHex);
    NData::withBytes(key.data(), key.size(), settings->streamKey);
    return settings;
}

struct HostRun {
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<QVHyperConnection> broker;
    NSmartPtr<hypertest::BrokerRecorder> recorder;
};

HostRun hostRun(NArray* tunnels, QVHyperSettings* settings)
{
    HostRun run;
    NIOLoop::create(run.loop);
    run.broker = NMakeObject<QVHyperConnection>(NSTR("T"), tunnels, NSTR("host-1"), nullptr, settings, nullptr);
    run.recorder = NMakeObject<hypertest::BrokerRecorder>();
    run.recorder->attach(run.broker.get());
    return run;
}

} // namespace

// The host reaches the tunnel service over tcp, ws and wss at once, learns
// its NAT type from the reflectors, answers the viewer's candidates with
// its own and serves the relay tunnel when the viewer asks for it.
TEST(QVHyperConnection, ServesTheRelayTunnelReachedOverEveryEntry)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    tlspeer::Certificates files;
    ASSERT_TRUE(files.ready());
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", files.path("ca.pem"));
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, true, true, { "echo", "echo" }, "ok", files.path("leaf.pem"),
        files.path("leaf.key")));
    HostRun run = hostRun(tunnel.tunnels().get(), brokerSettings().get());
    ASSERT_EQ(run.broker->start(run.loop).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return tunnel.events("clientinfo").size() >= 3; }, 10.0));
    hypertest::ViewerDriver viewer;
    ASSERT_TRUE(viewer.start(tunnel, "relay", "T", kBrokerKeyHex));
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->done(); }, 15.0));
    ASSERT_TRUE(run.recorder->m_failures.empty()) << run.recorder->m_failures[0];
    EXPECT_EQ(run.recorder->m_mode, QVHyperModeTunnel);
    EXPECT_EQ(run.broker->mode(), QVHyperModeTunnel);
    EXPECT_STREQ(run.broker->modeName(), "Tunnel");
    EXPECT_EQ(brokerExchange(run.loop, run.recorder->m_input, run.recorder->m_output, "hello-viewer\n", 11),
        "hello-host\n");
    EXPECT_EQ(viewer.wait(10.0), 0);
    NSmartPtr<NDictionary> result = viewer.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(hypertest::stringAt(result, "received"), "hello-viewer\n");
    // The host's candidates: its discovered endpoint (same port at both
    // reflectors: type 1) and no TCP entry point (loopback only).
    NSmartPtr<NDictionary> candidates = hypertest::dictionaryAt(result, "candidates");
    EXPECT_EQ(hypertest::stringAt(candidates, "type"), "response");
    NSmartPtr<NNumber> nat;
    candidates->getNumber(NSTR("nat"), nat);
    ASSERT_TRUE(nat);
    EXPECT_EQ(nat->intValue(), 1);
    // The machine's own interfaces may add TCP entry points (first) and
    // local UDP candidates on the discovery's port (after the discovered one).
    std::vector<std::string> list = hypertest::strings(hypertest::arrayAt(candidates, "candidates"));
    ASSERT_TRUE(run.broker->udpDiscoveryForTesting());
    std::string port = std::to_string(run.broker->udpDiscoveryForTesting()->localEndpoint()->port());
    size_t firstUDP = 0;
    while (firstUDP < list.size() && list[firstUDP].rfind("tcp://", 0) == 0)
        ++firstUDP;
    ASSERT_LT(firstUDP, list.size());
    EXPECT_EQ(list[firstUDP], "udp://127.0.0.1:" + port);
    for (size_t i = firstUDP + 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].rfind("udp://", 0), 0u) << list[i];
        EXPECT_NE(list[i].find(":" + port + "?type=local"), std::string::npos) << list[i];
    }
    // The viewer learnt who the host is.
    NSmartPtr<NDictionary> peer = hypertest::dictionaryAt(hypertest::dictionaryAt(result, "peerinfo"), "peerinfo");
    EXPECT_EQ(hypertest::stringAt(peer, "machineuid"), "host-1");
    NSmartPtr<NDictionary> info;
    NSmartPtr<NMutableDictionary> brokerInfo;
    run.broker->info(brokerInfo);
    EXPECT_EQ(hypertest::stringAt(brokerInfo, "mode"), "tunnel");
    EXPECT_NE(hypertest::stringAt(hypertest::dictionaryAt(brokerInfo, "tunnel_info"), "url"), "<none>");
}

// The peer's candidates are taken only where their host is a numeric
// address, and at most 16 of them: a name would be looked up with a
// blocking call on the broker's loop, and every candidate taken gets a
// hole-punching datagram every 20 ms. "localhost" (first in the list) and
// the numeric candidates after the sixteenth hear nothing; what was
// dropped is logged.
TEST(QVHyperConnection, TakesOnlyNumericPeerCandidatesAtMostSixteen)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    std::vector<NSmartPtr<NSocket>> targets;
    std::string candidates;
    for (int i = 0; i < 21; ++i) {
        NSmartPtr<NSocket> socket;
        NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, socket);
        ASSERT_TRUE(socket);
        NSmartPtr<NSocketEndpoint> local;
        socket->localEndpoint(local);
        std::string host = i == 0 ? "localhost" : "127.0.0.1";
        candidates += std::string(candidates.empty() ? "" : ",") + "\"udp://" + host + ":"
            + std::to_string(local->port()) + "\"";
        targets.push_back(socket);
    }
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, { "echo", "echo" }));
    NSmartPtr<QVHyperSettings> settings = brokerSettings();
    settings->localTCPEnabled = false;
    HostRun run = hostRun(tunnel.tunnels().get(), settings.get());
    NLogCapture log;
    ASSERT_EQ(run.broker->start(run.loop).m_code, 0);
    hypertest::ViewerDriver viewer;
    ASSERT_TRUE(viewer.start(tunnel, "relay", "T", kBrokerKeyHex, "127.0.0.1",
        "\"candidates\":[" + candidates + "],\"hold\":0.5"));
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->done(); }, 15.0));
    EXPECT_EQ(run.recorder->m_mode, QVHyperModeTunnel);
    EXPECT_EQ(brokerExchange(run.loop, run.recorder->m_input, run.recorder->m_output, "hello-viewer\n", 11),
        "hello-host\n");
    EXPECT_EQ(viewer.wait(10.0), 0);
    std::vector<bool> heard;
    for (const NSmartPtr<NSocket>& target : targets) {
        heard.push_back(target->pollReadWithTimeout(0).m_code == 0);
        target->close();
    }
    std::vector<bool> expected(21, true);
    expected[0] = false;
    for (size_t i = 17; i < expected.size(); ++i)
        expected[i] = false;
    EXPECT_EQ(heard, expected);
    EXPECT_TRUE(log.contains("peer candidates: 16 of 21 taken, 1 not numeric and 4 beyond 16 dropped"));
}

// Between two addresses of one namespace: the host opens TCP listeners
// (their candidates first), drops a stranger's connection with a bad hello
// without failing, and establishes TCP after the viewer's good hello; the
// host's own hello opens with openssl and plistlib.
TEST(QVHyperConnection, DirectTCPWithEncryptedHello)
{
    if (!NOracle::available(NOracle::kPython) || !NOracle::available("/usr/bin/openssl"))
        ZU_REAL_SERVER_MISSING("no python3 or openssl");
    NTestNetworkNamespace ns;
    if (!ns.entered())
        ZU_REAL_SERVER_MISSING(ns.reason());
    ASSERT_TRUE(ns.ip({ "link set lo up", "link add zh0 type veth peer name zh1", "addr add 10.78.0.1/24 dev zh0",
        "addr add 10.78.0.2/24 dev zh1", "link set zh0 up", "link set zh1 up" }))
        << ns.lastOutput();
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}));
    HostRun run = hostRun(tunnel.tunnels().get(), brokerSettings().get());
    NLogCapture log;
    ASSERT_EQ(run.broker->start(run.loop).m_code, 0);
    hypertest::ViewerDriver viewer;
    ASSERT_TRUE(viewer.start(tunnel, "stray-direct", "T", kBrokerKeyHex));
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->done(); }, 15.0));
    ASSERT_TRUE(run.recorder->m_failures.empty()) << run.recorder->m_failures[0];
    EXPECT_EQ(run.recorder->m_mode, QVHyperModeTCP);
    EXPECT_EQ(brokerExchange(run.loop, run.recorder->m_input, run.recorder->m_output, "hello-viewer\n", 11),
        "hello-host\n");
    EXPECT_EQ(viewer.wait(10.0), 0);
    NSmartPtr<NDictionary> result = viewer.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(hypertest::stringAt(result, "received"), "hello-viewer\n");
    NSmartPtr<NNumber> ok, stray;
    result->getNumber(NSTR("host_hello_ok"), ok);
    result->getNumber(NSTR("stray_answer"), stray);
    ASSERT_TRUE(ok && stray);
    EXPECT_TRUE(ok->boolValue());
    EXPECT_EQ(stray->intValue(), 0); // closed without an answer
    EXPECT_TRUE(log.contains("Bad token or machine uid") || log.contains("encryption check fail"));
    // No UDP entries: no discovery, NAT type 6, the TCP entry points first.
    NSmartPtr<NDictionary> candidates = hypertest::dictionaryAt(result, "candidates");
    NSmartPtr<NNumber> nat;
    candidates->getNumber(NSTR("nat"), nat);
    ASSERT_TRUE(nat);
    EXPECT_EQ(nat->intValue(), 6);
    std::vector<std::string> list = hypertest::strings(hypertest::arrayAt(candidates, "candidates"));
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string> { "tcp://10.78.0.1:9997", "tcp://10.78.0.2:9997" }));
    NSmartPtr<NSocket> listener;
    run.broker->directSocket(listener);
    EXPECT_TRUE(NCast<NServerSocket>(listener.get()));
    EXPECT_TRUE(run.broker->isRemotePrivate());

    std::string capture = hypertest::readText(viewer.capturePath());
    ASSERT_EQ(capture.size(), 1024u);
    std::string plain;
    ASSERT_TRUE(NOracle::run(std::string("openssl enc -d -aes-128-ecb -nopad -K ") + kBrokerKeyHex,
        std::vector<uint8_t>(capture.begin(), capture.end()), plain));
    std::string printed;
    ASSERT_TRUE(NOracle::python("import json, plistlib, struct, sys\n"
                                "data = sys.stdin.buffer.read()\n"
                                "(n,) = struct.unpack('<I', data[:4])\n"
                                "assert 4 + n < len(data)\n"
                                "print(json.dumps(plistlib.loads(data[4:4 + n]), sort_keys=True))\n",
        std::vector<uint8_t>(plain.begin(), plain.end()), printed));
    EXPECT_EQ(printed, "{\"machine_uid\": \"host-1\", \"token\": \"T\"}\n");
}

// The tunnel service closes before "peerinfo" on every entry: -10055; and
// the overall limit ends a silent attempt with -2 after cancelling.
TEST(QVHyperConnection, TunnelServiceFailuresReachTheOwner)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    {
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", true, true, false, {}, "close-before-peerinfo"));
        HostRun run = hostRun(tunnel.tunnels().get(), brokerSettings().get());
        ASSERT_EQ(run.broker->start(run.loop).m_code, 0);
        ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->done(); }, 10.0));
        EXPECT_EQ(run.recorder->m_failures, std::vector<int32_t> { kNResultGSNoTunnelsCanBeConnected });
    }
    {
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}, "silent"));
        HostRun run = hostRun(tunnel.tunnels().get(), brokerSettings().get());
        run.broker->setHyperfailSecondsForTesting(0.5);
        NLogCapture log;
        ASSERT_EQ(run.broker->start(run.loop).m_code, 0);
        ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->done(); }, 5.0));
        EXPECT_EQ(run.recorder->m_failures, std::vector<int32_t> { kNResultTimeout });
        EXPECT_TRUE(log.contains("hyper failed by timer"));
        EXPECT_FALSE(run.broker->protoForTesting()); // cancelled
        (void)run.loop->run(0.2);
        EXPECT_EQ(run.recorder->m_reports, 1);
    }
    {
        // Only UDP entries: nothing to start, nothing reported.
        NSmartPtr<NArray> tunnels;
        hypertest::TunnelService none;
        ASSERT_TRUE(none.start("127.0.0.1", false, false, false, { "echo", "echo" }));
        HostRun run = hostRun(none.tunnels().get(), brokerSettings().get());
        EXPECT_EQ(run.broker->start(run.loop).m_code, -1);
        (void)run.loop->run(0.1);
        EXPECT_EQ(run.recorder->m_reports, 0);
    }
}

TEST(QVHyperConnection, EndpointsOfSchemeSkipUnusableCandidates)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (const char* text : { "udp://192.0.2.1:9997", "tcp://192.0.2.1:9998", "udp://192.0.2.2:9999?type=local",
             "udp://fe80::0001:9997", "udp://[2001:db8::1]:5", "udp://192.0.2.3", "udp://192.0.2.4:70000",
             "udp://192.0.2.5:x", "nonsense" }) {
        NSmartPtr<NString> string;
        NString::withUTF8String(text, string);
        list->addObject(string.get());
    }
    NSmartPtr<NMutableArray> udp;
    QVHyperConnection::endpointsOfScheme(list.get(), "udp", udp);
    std::vector<std::string> seen;
    for (uint64_t i = 0; i < udp->count(); ++i) {
        NSmartPtr<NString> text;
        udp->objectAtIndexNoRetain(i)->description(text);
        seen.push_back(text->stdString());
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "192.0.2.1:9997", "192.0.2.2:9999", "fe80::0001:9997",
                        "2001:0db8::0001:5" }));
    NSmartPtr<NMutableArray> tcp;
    QVHyperConnection::endpointsOfScheme(list.get(), "tcp", tcp);
    EXPECT_EQ(tcp->count(), 1u);
}

// A peer's candidate whose text goes on after a zero character is no
// numeric address, whatever the part before the zero names: neither taken
// nor turned into an endpoint.
TEST(QVHyperConnection, CandidatesWithAZeroAreRefused)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (const std::string& text : { std::string("udp://192.0.2.1:9997"), std::string("udp://192.0.2.2:9998\0x", 22),
             std::string("udp://192.0.2.3\0:9999", 21), std::string("udp://192.0.2.4:99\0", 19) }) {
        NSmartPtr<NString> string;
        NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
        ASSERT_TRUE(string);
        list->addObject(string.get());
    }
    NLogCapture log;
    NSmartPtr<NArray> taken;
    QVHyperConnection::takePeerCandidates(list.get(), taken);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->count(), 1u);
    EXPECT_TRUE(log.contains("peer candidates: 1 of 4 taken, 3 not numeric")) << log.text();
    NSmartPtr<NMutableArray> udp;
    QVHyperConnection::endpointsOfScheme(list.get(), "udp", udp);
    EXPECT_EQ(udp->count(), 1u);
}
