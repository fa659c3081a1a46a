#include "protocol/QVPRelayServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/protocol/RelayTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"

namespace {

using relaytest::EchoService;
using relaytest::LoopThread;

class RelayEvents : public NObject {
    N_CLASS(RelayEvents, NObject)
public:
    void started(NSmartPtr<QVPRelayServer>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_started;
    }
    void failed(NSmartPtr<QVPRelayServer>, NResult result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back(result.m_code);
    }
    int startedCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started;
    }
    std::vector<int32_t> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    int m_started = 0;
    std::vector<int32_t> m_failures;
};

NSmartPtr<NData> relayKey()
{
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(0xA0 + i);
    NSmartPtr<NData> key;
    NData::withBytes(bytes.data(), bytes.size(), key);
    return key;
}

std::string pattern(size_t size, int seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = char((i * 131 + size_t(seed) * 7 + i / 509) & 0xFF);
    return out;
}

// A relay between the viewer's end of a loopback pair and a port.
struct RelayFixture {
    RelayFixture(uint16_t port, int32_t encryption, NData* key, bool threaded)
    {
        viewer = nettest::connectedPair();
        NSmartPtr<NSocketInputStream> in;
        NSmartPtr<NSocketOutputStream> out;
        NSocketInputStream::create(viewer.server, in);
        NSocketOutputStream::create(viewer.server, out);
        relay = NMakeObject<QVPRelayServer>(loop.loop(), in.get(), out.get(), port, encryption, key, threaded);
        events = NMakeObject<RelayEvents>();
        relay->startedListeners.add(events.get(), &RelayEvents::started);
        relay->failedListeners.add(events.get(), &RelayEvents::failed);
    }
    ~RelayFixture()
    {
        relay->stop();
        viewer.client->close();
    }
    nettest::Pair viewer;
    NSmartPtr<QVPRelayServer> relay;
    NSmartPtr<RelayEvents> events;
    // Goes first: the relay is let go once its loop has ended.
    LoopThread loop;
};

struct RelayMode {
    const char* name;
    bool threaded;
    bool encrypted;
};

class QVPRelayServerModes : public ::testing::TestWithParam<RelayMode> { };

// The service sees plain bytes whatever the viewer's side carries, and its
// answers come back on the viewer's side in the same coding.
TEST_P(QVPRelayServerModes, EchoesThroughTheService)
{
    RelayMode mode = GetParam();
    EchoService service;
    ASSERT_NE(service.port(), 0);
    NSmartPtr<NData> key = relayKey();
    RelayFixture f(service.port(), mode.encrypted ? 1 : 0, mode.encrypted ? key.get() : nullptr, mode.threaded);
    ASSERT_TRUE(f.viewer.client);
    f.relay->start();
    ASSERT_TRUE(transporttest::waitUntil([&] { return f.events->startedCount() == 1; }));

    std::string sent = pattern(200000, 3);
    NSmartPtr<NSocketInputStream> socketIn;
    NSmartPtr<NSocketOutputStream> socketOut;
    NSocketInputStream::create(f.viewer.client, socketIn);
    NSocketOutputStream::create(f.viewer.client, socketOut);
    NSmartPtr<NInputStream> in = socketIn.get();
    NSmartPtr<NOutputStream> out = socketOut.get();
    if (mode.encrypted) {
        NSmartPtr<NCryptInputStream> cryptIn = NMakeObject<NCryptInputStream>(socketIn.get());
        NSmartPtr<NCryptOutputStream> cryptOut = NMakeObject<NCryptOutputStream>(socketOut.get());
        ASSERT_EQ(cryptIn->setKey(key).m_code, 0);
        ASSERT_EQ(cryptOut->setKey(key).m_code, 0);
        in = cryptIn.get();
        out = cryptOut.get();
    }
    // Written in pieces, so that records and chunks do not line up.
    for (size_t offset = 0; offset < sent.size(); offset += 7001)
        ASSERT_EQ(out->write(sent.data() + offset, std::min<size_t>(7001, sent.size() - offset)).m_code, 0);

    std::string back(sent.size(), '\0');
    in->setTimeout(5.0);
    uint64_t got = 0;
    ASSERT_EQ(in->readFully(back.data(), back.size(), &got).m_code, 0);
    EXPECT_EQ(back, sent);
    EXPECT_EQ(service.received(0), sent);
    EXPECT_EQ(f.events->startedCount(), 1);
    EXPECT_TRUE(f.events->failures().empty());
}

INSTANTIATE_TEST_SUITE_P(Relay, QVPRelayServerModes,
    ::testing::Values(RelayMode { "RunLoopClear", false, false }, RelayMode { "RunLoopEncrypted", false, true },
        RelayMode { "ThreadedClear", true, false }, RelayMode { "ThreadedEncrypted", true, true }),
    [](const ::testing::TestParamInfo<RelayMode>& info) { return std::string(info.param.name); });

TEST(QVPRelayServer, ClosedPortGivesOneFailureAndNoStart)
{
    uint16_t port = relaytest::closedPort();
    ASSERT_NE(port, 0);
    NLogCapture log;
    RelayFixture f(port, 0, nullptr, false);
    f.relay->start();
    ASSERT_TRUE(transporttest::waitUntil([&] { return !f.events->failures().empty(); }));
    // Nothing more follows.
    NThread::sleep(0.1);
    EXPECT_EQ(f.events->failures(), std::vector<int32_t>({ -1 }));
    EXPECT_EQ(f.events->startedCount(), 0);
    std::string text = log.text();
    EXPECT_TRUE(text.find("relayLocalConnect fail") != std::string::npos
        || text.find("localConnect failed") != std::string::npos)
        << text;
}

TEST(QVPRelayServer, EncryptionWithoutKeyRelaysInTheClear)
{
    EchoService service;
    NLogCapture log;
    RelayFixture f(service.port(), 1, nullptr, false);
    EXPECT_FALSE(f.relay->isEncrypted());
    f.relay->start();
    ASSERT_TRUE(transporttest::waitUntil([&] { return f.events->startedCount() == 1; }));
    std::string text = "plain words";
    ASSERT_TRUE(transporttest::sendAll(f.viewer.client, std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_EQ(nettest::receiveAll(f.viewer.client, text.size()), text);
    EXPECT_EQ(service.received(0), text);
    EXPECT_TRUE(log.contains("is encrypted 0")) << log.text();
}

TEST(QVPRelayServer, ServiceClosingIsReportedWithTheClosedSidesCode)
{
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "run loop");
        EchoService service(5);
        RelayFixture f(service.port(), 0, nullptr, threaded);
        f.relay->start();
        ASSERT_TRUE(transporttest::waitUntil([&] { return f.events->startedCount() == 1; }));
        ASSERT_TRUE(transporttest::sendAll(f.viewer.client, { 'h', 'e', 'l', 'l', 'o' }));
        EXPECT_EQ(nettest::receiveAll(f.viewer.client, 5), "hello");
        ASSERT_TRUE(transporttest::waitUntil([&] { return !f.events->failures().empty(); }));
        NThread::sleep(0.05);
        ASSERT_EQ(f.events->failures().size(), 1u);
        EXPECT_EQ(f.events->failures()[0], kNResultEOF);
    }
}

class StartStop : public NObject {
    N_CLASS(StartStop, NObject)
public:
    StartStop(QVPRelayServer* relay, std::atomic<bool>* done)
        : m_relay(relay)
        , m_done(done)
    {
    }
    void run()
    {
        m_relay->start();
        m_relay->stop();
        m_relay->stop();
        m_done->store(true);
    }

private:
    NSmartPtr<QVPRelayServer> m_relay;
    std::atomic<bool>* m_done;
};

TEST(QVPRelayServer, StopBeforeTheConnectCompletesTellsNobody)
{
    EchoService service;
    RelayFixture f(service.port(), 0, nullptr, false);
    // On the loop, as the server does: the completion cannot come between.
    std::atomic<bool> done { false };
    NSmartPtr<StartStop> both = NMakeObject<StartStop>(f.relay.get(), &done);
    f.loop.loop()->performSelector(NSelectorWithTarget::create(both.get(), &StartStop::run), false);
    ASSERT_TRUE(transporttest::waitUntil([&] { return done.load(); }));
    NThread::sleep(0.2);
    EXPECT_EQ(f.events->startedCount(), 0);
    EXPECT_TRUE(f.events->failures().empty());
}

TEST(QVPRelayServer, StopEndsARunningThreadedRelayQuietly)
{
    EchoService service;
    RelayFixture f(service.port(), 0, nullptr, true);
    f.relay->start();
    ASSERT_TRUE(transporttest::waitUntil([&] { return f.events->startedCount() == 1; }));
    f.relay->stop();
    NThread::sleep(0.1);
    EXPECT_TRUE(f.events->failures().empty());
}

} // namespace
