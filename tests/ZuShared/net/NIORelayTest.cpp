#include "ZuShared/net/NIORelay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

// What the socket has now.
std::string relayReceiveNow(NSocket* socket)
{
    std::string got;
    char buffer[65536];
    uint64_t received = 0;
    while (socket->receive(buffer, sizeof buffer, &received, nullptr).m_code == 0)
        got.append(buffer, size_t(received));
    return got;
}

class RelayRecorder : public NObject {
    N_CLASS(RelayRecorder, NObject)
public:
    void failed(NSmartPtr<NIORelay>, NResult result) { m_codes.push_back(result.m_code); }
    std::vector<int32_t> m_codes;
};

// The viewer's end (c) and the local service's end (a), each a loopback
// pair: the relay holds one end of each, the test plays the other.
struct RelayFixture {
    RelayFixture()
    {
        NIOLoop::create(loop);
        viewer = nettest::connectedPair();
        service = nettest::connectedPair();
        if (viewer.client && service.client)
            NIORelay::createWithSockets(loop, viewer.server, service.client, "QVPServer Relay", relay);
        recorder = NMakeObject<RelayRecorder>();
        if (relay)
            relay->failureListeners().add(recorder.get(), &RelayRecorder::failed);
    }
    ~RelayFixture()
    {
        if (relay)
            relay->stop();
    }
    NSmartPtr<NIOLoop> loop;
    nettest::Pair viewer;  // client: the viewer; server: side c of the relay
    nettest::Pair service; // client: side a of the relay; server: the service
    NSmartPtr<NIORelay> relay;
    NSmartPtr<RelayRecorder> recorder;
};

TEST(NIORelay, CopiesBothWaysInOrder)
{
    RelayFixture f;
    ASSERT_TRUE(f.relay);
    f.relay->start();
    std::string toService(100000, '\0');
    for (size_t i = 0; i < toService.size(); ++i)
        toService[i] = char(i * 7 + i / 251);
    std::string toViewer = "answer from the service";
    uint64_t sent = 0;
    ASSERT_EQ(f.viewer.client->send(toService.data(), toService.size(), &sent, nullptr).m_code, 0);
    ASSERT_EQ(sent, toService.size());
    ASSERT_EQ(f.service.server->send(toViewer.data(), toViewer.size(), &sent, nullptr).m_code, 0);
    std::string atService, atViewer;
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] {
        atService += relayReceiveNow(f.service.server);
        atViewer += relayReceiveNow(f.viewer.client);
        return atService.size() >= toService.size() && atViewer.size() >= toViewer.size();
    }));
    EXPECT_TRUE(atService == toService);
    EXPECT_EQ(atViewer, toViewer);
    EXPECT_TRUE(f.recorder->m_codes.empty());
    EXPECT_EQ(f.relay->cToA()->output()->totalBytesWritten(), toService.size());
    EXPECT_GT(f.relay->lastActivity(), 0.0);
}

// The service closing its end: "a->c" reports -103 with isAgent 1, and the
// other direction keeps copying until the owner stops the relay.
TEST(NIORelay, ServiceClosingIsReportedOnce)
{
    RelayFixture f;
    ASSERT_TRUE(f.relay);
    f.relay->start();
    NLogCapture log;
    f.service.server->close();
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_codes.empty(); }));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_codes, std::vector<int32_t> { kNResultEOF });
    EXPECT_TRUE(log.contains("relay QVPServer Relay fail -103, isAgent 1"));
    EXPECT_TRUE(f.relay->cToA()->isReadPending());
}

TEST(NIORelay, ViewerClosingIsNoAgentFailure)
{
    RelayFixture f;
    ASSERT_TRUE(f.relay);
    f.relay->start();
    NLogCapture log;
    f.viewer.client->close();
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_codes.empty(); }));
    EXPECT_TRUE(log.contains("relay QVPServer Relay fail -103, isAgent 0"));
}

TEST(NIORelay, StopWhileWaitingCallsNobody)
{
    RelayFixture f;
    ASSERT_TRUE(f.relay);
    f.relay->start();
    (void)f.loop->run(0.02);
    f.relay->stop();
    f.service.server->close();
    f.viewer.client->close();
    (void)f.loop->run(0.1);
    EXPECT_TRUE(f.recorder->m_codes.empty());
    NSmartPtr<NString> description;
    f.relay->description(description);
    EXPECT_EQ(description->stdString(), "a2c: RS: isRead 0 write pending 0\nc2a: RS: isRead 0 write pending 0\n");
}

double gRelayTestNow = 100.0;
double relayTestClock()
{
    return gRelayTestNow;
}

TEST(NIORelay, RateIsMeasuredAtMostOnceASecond)
{
    RelayFixture f;
    ASSERT_TRUE(f.relay);
    NIORelaySingle::setClockForTesting(&relayTestClock);
    NIORelaySingle* cToA = f.relay->cToA();
    EXPECT_EQ(cToA->currentRate(), 0u);
    f.relay->start();
    std::string bytes(50000, 'x');
    uint64_t sent = 0;
    ASSERT_EQ(f.viewer.client->send(bytes.data(), bytes.size(), &sent, nullptr).m_code, 0);
    std::string atService;
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] {
        atService += relayReceiveNow(f.service.server);
        return atService.size() >= bytes.size();
    }));
    // Within the second: the stored rate.
    gRelayTestNow = 100.5;
    EXPECT_EQ(cToA->currentRate(), 0u);
    gRelayTestNow = 102.0;
    EXPECT_EQ(cToA->currentRate(), 25000u);
    gRelayTestNow = 102.5;
    EXPECT_EQ(cToA->currentRate(), 25000u);
    NIORelaySingle::setClockForTesting(nullptr);
}

} // namespace
