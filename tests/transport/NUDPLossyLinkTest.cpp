// Data over reliable UDP on bad links, arriving sha256-identical: between
// two network namespaces joined by a veth pair that drops 1 % and 5 % of the
// packets each way (nftables), and through a relay on loopback that delays
// every datagram by 20 ms, holds one in ten back further so that later ones
// overtake it, and sends some twice. The namespace cases skip, saying why,
// where namespaces cannot be made. The test run moves a few MiB, enough for
// thousands of losses and reorderings; ZU_NUDP_LINK_MIB=64 moves the full
// 64 MiB (about five minutes through the relay, whose 40 ms round trip and
// reorderings, each one taken for a loss, keep the window small). Through
// relays with a long round trip or every datagram twice, the accepted end
// sends to a client that answered the listener's proof of address twice.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NTestRealServers.h"
#include "tests/transport/NUDPSocketTestSupport.h"

namespace {

constexpr double kTransferLimit = 600.0;

uint64_t transferBytes(uint64_t defaultMiB)
{
    const char* text = std::getenv("ZU_NUDP_LINK_MIB");
    uint64_t mib = text ? std::strtoull(text, nullptr, 10) : 0;
    if (mib == 0 || mib > 1024)
        mib = defaultMiB;
    return mib << 20;
}

// These transfers take a while: they run in a CTest entry of their own,
// transport_nudp_links, which sets the variable.
bool nudpLinkTestsWanted()
{
    return std::getenv("ZU_NUDP_LINK_TESTS") != nullptr;
}

class NUDPLossyLink : public ::testing::TestWithParam<int> { };

TEST_P(NUDPLossyLink, DataArrivesIntact)
{
    if (!nudpLinkTestsWanted())
        GTEST_SKIP() << "runs in the transport_nudp_links test";
    int percent = GetParam();
    std::string prefix = "zn" + std::to_string(getpid() % 100000) + char('a' + percent % 26);
    nudpsock::LossyLink link(prefix, 90 + percent);
    if (!link.ready())
        ZU_REAL_SERVER_MISSING(link.why());
    if (!link.setLoss(percent))
        ZU_REAL_SERVER_MISSING(link.why());
    NSmartPtr<NSocket> listenUDP = link.udpSocket(true);
    NSmartPtr<NSocket> clientUDP = link.udpSocket(false);
    ASSERT_TRUE(listenUDP && clientUDP);
    NSmartPtr<NSocketEndpoint> target;
    listenUDP->localEndpoint(target);
    // The listener keeps nothing until the client has answered its proof of
    // address; when the link loses that proof or the answer, this client
    // (which sends nothing until connected) is taken at its first
    // keep-alive, 30 s on: the wait leaves room for it, and for a machine
    // (or ThreadSanitizer) slow enough to take its time beyond that.
    nudpsock::Pair pair = nudpsock::connectPair(listenUDP, clientUDP, target, 120.0);
    ASSERT_TRUE(pair.server) << "no connection over the lossy link";

    uint64_t bytes = transferBytes(8);
    nudpsock::Transfer transfer = nudpsock::transfer(pair.client, pair.server, bytes, 1, kTransferLimit);
    EXPECT_TRUE(transfer.ok) << transfer.failure;
    EXPECT_EQ(transfer.sentDigest, transfer.receivedDigest);
    std::printf("[ info ] %d %% loss: %llu MiB in %.2f s (%.1f MB/s)\n", percent, (unsigned long long)(bytes >> 20), transfer.seconds,
        double(transfer.received) / transfer.seconds / 1e6);
    pair.client->close();
    pair.server->close();
}

INSTANTIATE_TEST_SUITE_P(Loss, NUDPLossyLink, ::testing::Values(1, 5),
    [](const ::testing::TestParamInfo<int>& info) { return "Percent" + std::to_string(info.param); });

TEST(NUDPRelayedLink, DataArrivesIntactThroughDelayReorderingAndDuplicates)
{
    if (!nudpLinkTestsWanted())
        GTEST_SKIP() << "runs in the transport_nudp_links test";
    NSmartPtr<NSocket> listenUDP;
    NSocket::createUDPBound(nudpsock::loopback(), false, listenUDP);
    NSmartPtr<NSocket> clientUDP;
    NSocket::createUDPBound(nudpsock::loopback(), false, clientUDP);
    ASSERT_TRUE(listenUDP && clientUDP);
    NSmartPtr<NSocketEndpoint> server;
    listenUDP->localEndpoint(server);
    nudpsock::Relay relay(server, 0.020, 0.10, 0.01, 20260);
    ASSERT_TRUE(relay.endpoint());
    nudpsock::Pair pair = nudpsock::connectPair(listenUDP, clientUDP, relay.endpoint(), 10.0);
    ASSERT_TRUE(pair.server);

    uint64_t bytes = transferBytes(1);
    nudpsock::Transfer transfer = nudpsock::transfer(pair.client, pair.server, bytes, 1, kTransferLimit);
    EXPECT_TRUE(transfer.ok) << transfer.failure;
    EXPECT_EQ(transfer.sentDigest, transfer.receivedDigest);
    EXPECT_GT(relay.reordered(), 0u);
    EXPECT_GT(relay.duplicated(), 0u);
    std::printf("[ info ] relay: %llu MiB in %.2f s (%.1f MB/s), %llu reordered, %llu duplicated\n",
        (unsigned long long)(bytes >> 20), transfer.seconds,
        double(transfer.received) / transfer.seconds / 1e6, (unsigned long long)relay.reordered(),
        (unsigned long long)relay.duplicated());
    pair.client->close();
    pair.server->close();
}

// The listener's proof of address reaches the client once for every
// connect request it answers, and the client acknowledges each copy: a
// round trip longer than the client's 0.5 s between requests, or a relay
// that sends every datagram twice, makes two. The copy answered after the
// connection exists must not stall the accepted end's sending: it sends
// more than its first window (four segments) to the client, through relays
// of fixed seeds, several connections at once.
TEST(NUDPRelayedLink, AnsweredTwiceTheAcceptedEndStillSends)
{
    if (!nudpLinkTestsWanted())
        GTEST_SKIP() << "runs in the transport_nudp_links test";
    constexpr uint64_t kBytes = 300000;
    constexpr int kRuns = 8;
    struct Case {
        const char* name;
        double delay;
        double duplicateShare;
    };
    const Case cases[] = {
        { "a round trip of 0.6 s", 0.3, 0.0 },
        { "every datagram twice", 0.005, 1.0 },
    };
    struct Run {
        nudpsock::Transfer transfer;
        bool connected = false;
        uint64_t duplicated = 0;
    };
    std::vector<Run> runs(std::size(cases) * kRuns);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < std::size(cases); ++c) {
        for (int r = 0; r < kRuns; ++r) {
            threads.emplace_back([&, c, r] {
                Run& run = runs[c * kRuns + size_t(r)];
                NSmartPtr<NSocket> listenUDP;
                NSocket::createUDPBound(nudpsock::loopback(), false, listenUDP);
                NSmartPtr<NSocket> clientUDP;
                NSocket::createUDPBound(nudpsock::loopback(), false, clientUDP);
                if (!listenUDP || !clientUDP)
                    return;
                NSmartPtr<NSocketEndpoint> server;
                listenUDP->localEndpoint(server);
                nudpsock::Relay relay(server, cases[c].delay, 0.0, cases[c].duplicateShare, 7100u + uint32_t(c * 100) + uint32_t(r));
                if (!relay.endpoint())
                    return;
                nudpsock::Pair pair = nudpsock::connectPair(listenUDP, clientUDP, relay.endpoint(), 30.0);
                if (!pair.server)
                    return;
                run.connected = true;
                run.transfer = nudpsock::transfer(pair.server, pair.client, kBytes, 1, 120.0);
                run.duplicated = relay.duplicated();
                pair.client->close();
                pair.server->close();
            });
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        int stalled = 0;
        for (int r = 0; r < kRuns; ++r) {
            const Run& run = runs[c * kRuns + size_t(r)];
            SCOPED_TRACE("run " + std::to_string(r));
            EXPECT_TRUE(run.connected);
            EXPECT_TRUE(run.transfer.ok) << run.transfer.failure;
            EXPECT_EQ(run.transfer.sentDigest, run.transfer.receivedDigest);
            if (cases[c].duplicateShare > 0)
                EXPECT_GT(run.duplicated, 0u);
            stalled += run.connected && !run.transfer.ok;
        }
        std::printf("[ info ] %s: %d of %d transfers of %llu bytes stalled\n", cases[c].name, stalled, kRuns,
            (unsigned long long)kBytes);
    }
}

} // namespace
