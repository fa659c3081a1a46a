#include "transport/QVHyperProto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NIOPlistStream.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "transport/QVHyperMessage.h"

namespace {

class ProtoRecorder : public NObject {
    N_CLASS(ProtoRecorder, NObject)
public:
    void received(NSmartPtr<QVHyperProto>, NSmartPtr<QVHyperMessage> message, NSmartPtr<NIOPlistStream> stream)
    {
        m_received.push_back(message->name()->stdString());
        m_streams.push_back(stream);
    }
    void sent(NSmartPtr<QVHyperProto>, NSmartPtr<QVHyperMessage> message, NSmartPtr<NIOPlistStream>)
    {
        m_sent.push_back(message ? message->name()->stdString() : "(none)");
    }
    void failed(NSmartPtr<QVHyperProto>, NResult code) { m_failures.push_back(code.m_code); }
    void attach(QVHyperProto* proto)
    {
        proto->receivedListeners().add(this, &ProtoRecorder::received);
        proto->sentListeners().add(this, &ProtoRecorder::sent);
        proto->failureListeners().add(this, &ProtoRecorder::failed);
    }
    std::vector<std::string> m_received;
    std::vector<std::string> m_sent;
    std::vector<NSmartPtr<NIOPlistStream>> m_streams;
    std::vector<int32_t> m_failures;
};

NSmartPtr<NArray> protoTunnels(const std::vector<std::string>& entries)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (const std::string& entry : entries) {
        NSmartPtr<NString> text;
        NString::withStdString(entry, kNStringEncodingUTF8, text);
        list->addObject(text.get());
    }
    NSmartPtr<NDictionary> tunnel;
    NDictionary::withObjectForKey(list.get(), NSTR("entries"), tunnel);
    NSmartPtr<NArray> tunnels;
    NArray::withObject(tunnel.get(), tunnels);
    return tunnels;
}

struct ProtoRun {
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<QVHyperProto> proto;
    NSmartPtr<ProtoRecorder> recorder;
};

ProtoRun protoRun(NArray* tunnels, const char* token = "T", const char* clientToken = "T")
{
    ProtoRun run;
    NIOLoop::create(run.loop);
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    info->setObjectForKey(NSTR("host-1"), NSTR("machineuid"));
    NSmartPtr<NString> clientTokenText;
    NString::withUTF8String(clientToken, clientTokenText);
    info->setObjectForKey(clientTokenText.get(), NSTR("token"));
    NSmartPtr<NString> route;
    if (token)
        NString::withUTF8String(token, route);
    run.proto = NMakeObject<QVHyperProto>(run.loop.get(), tunnels, info.get(), route.get(), nullptr);
    run.recorder = NMakeObject<ProtoRecorder>();
    run.recorder->attach(run.proto.get());
    return run;
}

} // namespace

// One stream over each of tcp, ws and wss at once, each introducing itself
// with "clientinfo"; the websockets carry the route cookie, TCP does not.
TEST(QVHyperProto, ReachesTheTunnelServiceOverEveryEntryAtOnce)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    tlspeer::Certificates files;
    ASSERT_TRUE(files.ready());
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", files.path("ca.pem"));
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, true, true, { "echo", "echo" }, "ok", files.path("leaf.pem"),
        files.path("leaf.key")));
    ProtoRun run = protoRun(tunnel.tunnels(true).get());
    ASSERT_EQ(run.proto->start(true, true, true).m_code, 0);
    EXPECT_EQ(run.proto->pendingCountForTesting(), 3u);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return tunnel.events("clientinfo").size() >= 3; }, 10.0));
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.proto->streamCountForTesting() == 3; }));
    std::vector<std::string> protos;
    for (const NSmartPtr<NDictionary>& event : tunnel.events("clientinfo")) {
        std::string proto = hypertest::stringAt(event, "proto");
        SCOPED_TRACE(proto);
        protos.push_back(proto);
        NSmartPtr<NDictionary> payload = hypertest::dictionaryAt(event, "payload");
        EXPECT_EQ(hypertest::stringAt(payload, "type"), "request");
        EXPECT_EQ(hypertest::stringAt(payload, "machineuid"), "host-1");
        EXPECT_EQ(hypertest::stringAt(payload, "internal_ip"), "127.0.0.1");
        NSmartPtr<NNumber> port;
        payload->getNumber(NSTR("internal_port"), port);
        EXPECT_TRUE(port && port->longValue() > 0);
        NSmartPtr<NDictionary> headers = hypertest::dictionaryAt(event, "headers");
        if (proto == "tcp")
            EXPECT_EQ(hypertest::stringAt(headers, "cookie"), "<none>");
        else
            EXPECT_EQ(hypertest::stringAt(headers, "cookie"), "MZDTUNNELROUTE=T");
    }
    std::sort(protos.begin(), protos.end());
    EXPECT_EQ(protos, (std::vector<std::string> { "tcp", "ws", "wss" }));
    NSmartPtr<NMutableArray> reflectors;
    run.proto->udpEndpoints(reflectors);
    ASSERT_EQ(reflectors->count(), 2u);
    EXPECT_EQ(NCast<NHostEndpoint>(reflectors->objectAtIndexNoRetain(0))->port(), tunnel.reflectors()[0].port);
    EXPECT_TRUE(run.recorder->m_failures.empty());
    run.proto->cancel();
}

// The connection token goes to the tunnel service in "clientinfo", but the
// log line of that request shows only that it is there.
TEST(QVHyperProto, ClientInfoLogHidesTheToken)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    const char kToken[] = "c0ffee5ecre7t0ken";
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, false, false, {}));
    NLogCapture log;
    ProtoRun run = protoRun(tunnel.tunnels().get(), kToken, kToken);
    ASSERT_EQ(run.proto->start(true, false, false).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return tunnel.events("clientinfo").size() == 1; }, 10.0));
    NSmartPtr<NDictionary> payload = hypertest::dictionaryAt(tunnel.events("clientinfo")[0], "payload");
    EXPECT_EQ(hypertest::stringAt(payload, "token"), kToken);
    std::string text = log.text();
    EXPECT_NE(text.find("protodata: "), std::string::npos);
    EXPECT_NE(text.find("token: --redacted--"), std::string::npos);
    EXPECT_EQ(text.find(kToken), std::string::npos);
    run.proto->cancel();
}

TEST(QVHyperProto, NothingToConnectToAnswersMinusOne)
{
    ProtoRun run = protoRun(protoTunnels({ "udp://127.0.0.1:9", "udp://127.0.0.1:10", "ftp://x:1" }).get());
    int64_t timers = run.loop->timerCount();
    EXPECT_EQ(run.proto->start(true, true, true).m_code, -1);
    EXPECT_EQ(run.loop->timerCount(), timers);
    // Switched off, an entry is not tried either.
    ProtoRun off = protoRun(protoTunnels({ "tcp://127.0.0.1:9" }).get());
    EXPECT_EQ(off.proto->start(false, true, true).m_code, -1);
}

// Every attempt refused: -10055 once, after the last one.
TEST(QVHyperProto, AllAttemptsRefusedFailOnce)
{
    int64_t first = hypertest::freePort(SOCK_STREAM);
    int64_t second = hypertest::freePort(SOCK_STREAM);
    ProtoRun run = protoRun(protoTunnels({ "tcp://127.0.0.1:" + std::to_string(first),
                                               "ws://127.0.0.1:" + std::to_string(second) + "/t" })
                                .get());
    ASSERT_EQ(run.proto->start(true, true, true).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return !run.recorder->m_failures.empty(); }));
    (void)run.loop->run(0.1);
    EXPECT_EQ(run.recorder->m_failures, std::vector<int32_t> { kNResultGSNoTunnelsCanBeConnected });
}

// An entry that takes the connection but never answers the upgrade: the
// fail timer ends the wait with -2; after cancel nothing more is reported.
TEST(QVHyperProto, NothingConnectedInTimeFailsByTimer)
{
    nettest::Listener silent = nettest::listenOnLoopback();
    ASSERT_TRUE(silent.socket);
    ProtoRun run = protoRun(protoTunnels({ "ws://127.0.0.1:" + std::to_string(silent.endpoint->port()) + "/t" }).get());
    run.proto->setFailSecondsForTesting(0.2);
    NLogCapture log;
    ASSERT_EQ(run.proto->start(true, true, true).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return !run.recorder->m_failures.empty(); }));
    EXPECT_EQ(run.recorder->m_failures, std::vector<int32_t> { kNResultTimeout });
    EXPECT_TRUE(log.contains("failing by timer"));
    run.proto->cancel();
    (void)run.loop->run(0.3);
    EXPECT_EQ(run.recorder->m_failures.size(), 1u);
}

// The tunnel service's failures as the host sees them.
TEST(QVHyperProto, TunnelServiceFailures)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    struct Case {
        const char* mode;
        int32_t code;
    };
    const Case cases[] = {
        { "close-before-peerinfo", kNResultGSNoTunnelsCanBeConnected },
        { "notdict", -1 },
        // A frame over 16 MiB ends that stream (nothing is allocated); it
        // was the host's only one.
        { "hugeframe", kNResultGSNoTunnelsCanBeConnected },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        hypertest::TunnelService tunnel;
        ASSERT_TRUE(tunnel.start("127.0.0.1", true, std::string(c.mode) != "hugeframe", false, {}, c.mode));
        hypertest::ViewerDriver viewer;
        ProtoRun run = protoRun(tunnel.tunnels().get());
        ASSERT_EQ(run.proto->start(true, true, true).m_code, 0);
        ASSERT_TRUE(viewer.start(tunnel, "relay", "T", "00112233445566778899aabbccddeeff"));
        ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return !run.recorder->m_failures.empty(); }, 10.0));
        EXPECT_EQ(run.recorder->m_failures[0], c.code);
        run.proto->cancel();
    }
}

// Two streams answer; the first chosen: the other is closed, a second
// choice changes nothing, and after the main stream is chosen a sent
// message is reported.
TEST(QVHyperProto, ChoosingTheMainStreamEndsTheOthers)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    hypertest::TunnelService tunnel;
    ASSERT_TRUE(tunnel.start("127.0.0.1", true, true, false, {}));
    hypertest::ViewerDriver viewer;
    ProtoRun run = protoRun(tunnel.tunnels().get());
    ASSERT_EQ(run.proto->start(true, true, true).m_code, 0);
    ASSERT_TRUE(viewer.start(tunnel, "relay", "T", "00112233445566778899aabbccddeeff"));
    // Both host streams get "peerinfo".
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return run.recorder->m_received.size() >= 2; }, 10.0));
    EXPECT_EQ(run.recorder->m_received, (std::vector<std::string> { "peerinfo", "peerinfo" }));
    NSmartPtr<NDictionary> info;
    run.proto->selectMainStream(run.recorder->m_streams[0].get(), info);
    ASSERT_TRUE(info);
    std::string url = hypertest::stringAt(info, "url");
    EXPECT_TRUE(url.rfind("tcp://127.0.0.1:", 0) == 0 || url.rfind("ws://127.0.0.1:", 0) == 0) << url;
    NSmartPtr<NDictionary> again;
    run.proto->selectMainStream(run.recorder->m_streams[1].get(), again);
    EXPECT_FALSE(again);
    EXPECT_EQ(run.proto->mainStream(), run.recorder->m_streams[0].get());
    NSmartPtr<QVHyperMessage> message;
    QVHyperMessage::request(NSTR("hello"), nullptr, message);
    run.proto->send(message.get(), nullptr);
    ASSERT_TRUE(nettest::pumpUntil(run.loop, [&] { return !run.recorder->m_sent.empty(); }));
    EXPECT_EQ(run.recorder->m_sent, std::vector<std::string> { "hello" });
    run.proto->cancel();
}
