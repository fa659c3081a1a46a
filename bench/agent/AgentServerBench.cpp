// A gateway connection request through the agent server over the relay of
// the test tunnel service, until its protocol server answers the viewer's
// hello, beside the anchor: the host's peer connection broker alone reaching
// its established stream through the same service in the same run. The
// ratio is what the agent server adds (its thread hop, the parameters, the
// protocol server's start and the hello); the goal is at most 1.2x.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ZuShared/system/NLogger.h"
#include "ZuShared/thread/NIOLoop.h"
#include "agent/QVAgentServer.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "transport/QVHyperConnection.h"
#include "transport/QVHyperSettings.h"

namespace {

void agentBenchQuiet()
{
    static const bool quiet = (std::getenv("ZU_BENCH_LOG") || (NLogger::shared()->removeAllOutputs(), true));
    (void)quiet;
}

hypertest::TunnelService& agentBenchTunnel()
{
    static hypertest::TunnelService tunnel;
    static const bool started = tunnel.start("127.0.0.1", true, false, false, {});
    (void)started;
    return tunnel;
}

// The host's broker alone on a thread and loop of its own, in the accepting
// role with the relay only.
void agentBenchHostBroker(const std::string& token, NArray* tunnels, bool& established)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    settings->udpEnabled = false;
    settings->localTCPEnabled = false;
    NData::withBytes(agentservertest::kServerTestKey, sizeof agentservertest::kServerTestKey, settings->streamKey);
    NSmartPtr<NString> tokenText;
    NString::withStdString(token, kNStringEncodingUTF8, tokenText);
    NSmartPtr<QVHyperConnection> broker
        = NMakeObject<QVHyperConnection>(tokenText.get(), tunnels, NSTR("host-1"), nullptr, settings.get(), nullptr);
    NSmartPtr<hypertest::BrokerRecorder> recorder = NMakeObject<hypertest::BrokerRecorder>();
    recorder->attach(broker.get());
    if (broker->start(loop).m_code == 0)
        (void)nettest::pumpUntil(loop, [&] { return recorder->done(); }, 20.0);
    established = recorder->m_input != nullptr;
    recorder = nullptr;
    broker = nullptr;
    (void)loop->run(0.01);
}

void BM_BrokerAloneEstablished(benchmark::State& state)
{
    agentBenchQuiet();
    hypertest::TunnelService& tunnel = agentBenchTunnel();
    NSmartPtr<NArray> tunnels = tunnel.tunnels();
    // Tokens are never reused: the service pairs the two sides by token.
    static int64_t round = 0;
    for (auto _ : state) {
        std::string token = "alone-" + std::to_string(round++);
        agentservertest::ViewerSide viewer;
        viewer.token = token;
        viewer.tunnels = tunnels;
        viewer.sendHello = false;
        viewer.start();
        bool established = false;
        agentBenchHostBroker(token, tunnels, established);
        viewer.join();
        if (!established || viewer.reports != 1) {
            state.SkipWithError("the broker did not reach its stream");
            break;
        }
    }
}

void BM_RelayRequestUntilHello(benchmark::State& state)
{
    agentBenchQuiet();
    hypertest::TunnelService& tunnel = agentBenchTunnel();
    NSmartPtr<NArray> tunnels = tunnel.tunnels();
    NSmartPtr<QVAgentServer> server = NMakeObject<QVAgentServer>();
    server->setSettings(agentservertest::relaySettings(), true);
    server->start();
    static int64_t round = 0;
    for (auto _ : state) {
        std::string token = "agent-" + std::to_string(round++);
        agentservertest::ViewerSide viewer;
        viewer.token = token;
        viewer.tunnels = tunnels;
        viewer.start();
        server->connectionRequest(tunnels, agentservertest::gatewayParams(token, tunnels), nullptr);
        viewer.join();
        if (viewer.helloAnswer != agentservertest::helloFrame(1)) {
            state.SkipWithError("the protocol server did not answer the hello");
            break;
        }
    }
    server->stop();
}

} // namespace

BENCHMARK(BM_BrokerAloneEstablished)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayRequestUntilHello)->Unit(benchmark::kMillisecond)->UseRealTime();
