// A wrong access code through the agent server's authorisation beside its
// anchor, a bare PBKDF2-HMAC-SHA256 of 5000 iterations (the code's hash),
// in the same run: the goal is at most 1.1x. A banned party's attempt is
// refused before any hashing: the goal is under 0.01x of the anchor.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NLogger.h"
#include "agent/QVAgentServer.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

void authBenchQuiet()
{
    static const bool quiet = (std::getenv("ZU_BENCH_LOG") || (NLogger::shared()->removeAllOutputs(), true));
    (void)quiet;
}

// The agent server, started, on a clock the benchmark moves, with one
// viewer's protocol server over a socket pair.
struct AuthBenchRig {
    AuthBenchRig()
    {
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        QVAgentAccessCodeSettings code;
        code.m_mode = kQVAccessCodeModeCustom;
        hashAccessCode(NSTR("Ab1234"), code.m_accessCodeHash);
        settings->setAccessCodeInfo(code);
        server = NMakeObject<QVAgentServer>();
        server->setSettings(settings, true);
        server->setClockForTesting([this] { return clock.load(); });
        server->start();
        NSmartPtr<QVPServerParams> params = agentservertest::gatewayParams("T", nullptr);
        bool systemAuth = false;
        server->prepareServerParams(params, systemAuth);
        (void)transporttest::socketPair(viewerEnd, host);
        server->createServer(host.input, host.output, nullptr, params, false, viewer);
        wrong = NMakeObject<QVPServerAuthCredentials>();
        wrong->m_method = 5;
        wrong->m_intent = 101;
        wrong->m_password = NSTR("wrong!");
        // The viewer's end is read and dropped, so that answers never wait
        // for a full socket buffer.
        drainer = std::thread([this] {
            char buffer[4096];
            while (!done) {
                uint64_t got = 0;
                NResult result = viewerEnd.socket->receive(buffer, sizeof buffer, &got, nullptr);
                if (result.m_code != 0 || got == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~AuthBenchRig()
    {
        done = true;
        drainer.join();
        viewer->stop();
        server->stop();
    }
    void setParty(const std::string& uid)
    {
        NSmartPtr<QVPServerParams> params;
        viewer->params(params);
        NSmartPtr<NString> text;
        NString::withStdString(uid, kNStringEncodingUTF8, text);
        params->setMachineUid(text);
    }

    std::atomic<int64_t> clock { 1000 * 1000000LL };
    NSmartPtr<QVAgentServer> server;
    transporttest::StreamPair viewerEnd, host;
    NSmartPtr<QVPServer> viewer;
    NSmartPtr<QVPServerAuthCredentials> wrong;
    std::atomic<bool> done { false };
    std::thread drainer;
};

void BM_PBKDF2Anchor(benchmark::State& state)
{
    static const char salt[] = "quivertoadsy";
    unsigned char key[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC("wrong!", 6, reinterpret_cast<const unsigned char*>(salt), sizeof salt - 1, 5000,
            EVP_sha256(), sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}

void BM_WrongCodeThroughAuthorise(benchmark::State& state)
{
    authBenchQuiet();
    AuthBenchRig rig;
    int64_t round = 0;
    for (auto _ : state) {
        // A new party each time and the slow-down's second over: the attempt
        // is checked at once and is never banned.
        rig.setParty("bench-" + std::to_string(round++));
        rig.clock += 2000000;
        rig.server->authRequestForTesting(rig.viewer, rig.wrong);
    }
}

void BM_BannedPartysAttempt(benchmark::State& state)
{
    authBenchQuiet();
    AuthBenchRig rig;
    rig.setParty("banned");
    for (int i = 0; i < 6; ++i) {
        rig.clock += 2000000;
        rig.server->authRequestForTesting(rig.viewer, rig.wrong);
    }
    for (auto _ : state)
        rig.server->authRequestForTesting(rig.viewer, rig.wrong);
}

} // namespace

BENCHMARK(BM_PBKDF2Anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrongCodeThroughAuthorise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BannedPartysAttempt)->Unit(benchmark::kMicrosecond);
