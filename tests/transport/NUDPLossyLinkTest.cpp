// 64 MiB over reliable UDP on bad links, arriving sha256-identical: between
// two network namespaces joined by a veth pair that drops 1 % and 5 % of the
// packets each way (nftables), and through a relay on loopback that delays
// every datagram by 20 ms, holds one in ten back further so that later ones
// overtake it, and sends some twice. The namespace cases skip, saying why,
// where namespaces cannot be made.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/transport/NUDPSocketTestSupport.h"

namespace {

constexpr uint64_t kTransferBytes = 64ull << 20;
constexpr double kTransferLimit = 600.0;

// These transfers take a while: they run in a CTest entry of their own,
// transport_nudp_links, which sets the variable.
bool nudpLinkTestsWanted()
{
    return std::getenv("ZU_NUDP_LINK_TESTS") != nullptr;
}

class NUDPLossyLink : public ::testing::TestWithParam<int> { };

TEST_P(NUDPLossyLink, SixtyFourMiBArriveIntact)
{
    if (!nudpLinkTestsWanted())
        GTEST_SKIP() << "runs in the transport_nudp_links test";
    int percent = GetParam();
    std::string prefix = "zn" + std::to_string(getpid() % 100000) + char('a' + percent % 26);
    nudpsock::LossyLink link(prefix, 90 + percent);
    if (!link.ready())
        GTEST_SKIP() << link.why();
    if (!link.setLoss(percent))
        GTEST_SKIP() << link.why();
    NSmartPtr<NSocket> listenUDP = link.udpSocket(true);
    NSmartPtr<NSocket> clientUDP = link.udpSocket(false);
    ASSERT_TRUE(listenUDP && clientUDP);
    NSmartPtr<NSocketEndpoint> target;
    listenUDP->localEndpoint(target);
    nudpsock::Pair pair = nudpsock::connectPair(listenUDP, clientUDP, target, 10.0);
    ASSERT_TRUE(pair.server) << "no connection over the lossy link";

    nudpsock::Transfer transfer = nudpsock::transfer(pair.client, pair.server, kTransferBytes, 1, kTransferLimit);
    EXPECT_TRUE(transfer.ok) << transfer.failure;
    EXPECT_EQ(transfer.sentDigest, transfer.receivedDigest);
    std::printf("[ info ] %d %% loss: 64 MiB in %.2f s (%.1f MB/s)\n", percent, transfer.seconds,
        double(transfer.received) / transfer.seconds / 1e6);
    pair.client->close();
    pair.server->close();
}

INSTANTIATE_TEST_SUITE_P(Loss, NUDPLossyLink, ::testing::Values(1, 5),
    [](const ::testing::TestParamInfo<int>& info) { return "Percent" + std::to_string(info.param); });

TEST(NUDPRelayedLink, SixtyFourMiBArriveIntactThroughDelayReorderingAndDuplicates)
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

    nudpsock::Transfer transfer = nudpsock::transfer(pair.client, pair.server, kTransferBytes, 1, kTransferLimit);
    EXPECT_TRUE(transfer.ok) << transfer.failure;
    EXPECT_EQ(transfer.sentDigest, transfer.receivedDigest);
    EXPECT_GT(relay.reordered(), 0u);
    EXPECT_GT(relay.duplicated(), 0u);
    std::printf("[ info ] relay: 64 MiB in %.2f s (%.1f MB/s), %llu reordered, %llu duplicated\n", transfer.seconds,
        double(transfer.received) / transfer.seconds / 1e6, (unsigned long long)relay.reordered(),
        (unsigned long long)relay.duplicated());
    pair.client->close();
    pair.server->close();
}

} // namespace
