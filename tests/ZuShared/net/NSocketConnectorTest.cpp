#include "ZuShared/net/NSocketConnector.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/FixedResolverSupport.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/ProxyPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> connectorText(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

NSmartPtr<NHostEndpoint> connectorTarget(const char* host, int64_t port)
{
    NSmartPtr<NHostEndpoint> target;
    NHostEndpoint::create(connectorText(host), port, target);
    return target;
}

NSmartPtr<NProxyInfo> connectorProxy(const char* scheme, int64_t port, const char* user = nullptr,
    const char* password = nullptr)
{
    NSmartPtr<NProxyInfo> info;
    NProxyInfo::create(connectorText(scheme), NSTR("127.0.0.1"), port, connectorText(user), connectorText(password),
        info);
    return info;
}

// A listener on 127.0.0.2, which is not a local host to the connector, so
// connections to it go through a proxy when one is set.
nettest::Listener connectorOtherLoopbackListener()
{
    NSmartPtr<NSocketEndpoint> where;
    NSocketEndpoint::createWithString(NSTR("127.0.0.2"), 0, where);
    return nettest::listenOn(where);
}

// Accepts one connection on `listener`, checks that "ping" arrives on it and
// answers "pong".
std::thread connectorEcho(nettest::Listener& listener, bool* served)
{
    return std::thread([&listener, served] {
        NSmartPtr<NSocket> accepted;
        if (listener.socket->acceptWithTimeout(5.0, accepted).m_code != 0)
            return;
        if (nettest::receiveAll(accepted, 4) != "ping")
            return;
        uint64_t sent = 0;
        *served = accepted->send("pong", 4, &sent, nullptr).m_code == 0;
        (void)nettest::receiveUntil(accepted, [](const std::string&) { return false; }, 0.5);
    });
}

// Sends "ping" through the connector's streams and expects "pong".
void connectorExchange(NSocketConnector* connector)
{
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    connector->inputStream(input);
    connector->outputStream(output);
    ASSERT_TRUE(input && output);
    input->setTimeout(5.0);
    output->setTimeout(5.0);
    ASSERT_EQ(output->write("ping", 4).m_code, 0);
    char reply[4] = {};
    uint64_t got = 0;
    ASSERT_EQ(input->readFully(reply, 4, &got).m_code, 0);
    EXPECT_EQ(std::string(reply, 4), "pong");
    input->close();
    output->close();
}

class ConnectorRecorder : public NObject {
    N_CLASS(ConnectorRecorder, NObject)
public:
    void done(NSmartPtr<NSocketConnector> connector, NResult result)
    {
        m_codes.push_back(result.m_code);
        m_threads.push_back(pthread_self());
        m_connector = connector;
    }
    NSmartPtr<NSocketConnectorCompletion> completion()
    {
        return NSocketConnectorCompletion::create(this, &ConnectorRecorder::done);
    }
    std::vector<int32_t> m_codes;
    std::vector<pthread_t> m_threads;
    NSmartPtr<NSocketConnector> m_connector;
};

// Runs an asynchronous connect on `loop` (this thread) until it completes,
// then a little longer; answers the codes reported.
std::vector<int32_t> connectorRunAsync(NSocketConnector* connector, NIOLoop* loop, const char* host, int64_t port)
{
    NSmartPtr<ConnectorRecorder> recorder = NMakeObject<ConnectorRecorder>();
    NResult started = connector->connectAsync(loop, connectorText(host), port, recorder->completion(), nullptr);
    EXPECT_EQ(started.m_code, 0);
    if (started.failed())
        return {};
    EXPECT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    (void)loop->run(0.05);
    for (pthread_t thread : recorder->m_threads)
        EXPECT_TRUE(pthread_equal(thread, pthread_self())) << "completion off the loop's thread";
    if (!recorder->m_codes.empty())
        EXPECT_EQ(recorder->m_connector.get(), connector);
    return recorder->m_codes;
}

TEST(NSocketConnector, LocalHosts)
{
    struct Case {
        const char* host;
        bool local;
    };
    const Case cases[] = { { "localhost", true }, { "LocalHost", true }, { "127.0.0.1", true }, { "::1", true },
        { "127.0.0.2", false }, { "10.1.2.3", false }, { "example.org", false }, { "localhost.", false }, { "", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(NSocketConnector::isLocalHost(connectorText(c.host)), c.local);
    }
    EXPECT_FALSE(NSocketConnector::isLocalHost(nullptr));
}

TEST(NSocketConnector, BlockingConnectsDirectly)
{
    for (const char* host : { "127.0.0.1", "localhost" }) {
        SCOPED_TRACE(host);
        nettest::Listener listener = nettest::listenOnLoopback();
        ASSERT_TRUE(listener.socket);
        bool served = false;
        std::thread echo = connectorEcho(listener, &served);
        NSmartPtr<NSocketConnector> connector;
        NSocketConnector::create(connector);
        // A proxy that is not there: local hosts never use it.
        connector->setProxy(connectorProxy("socks5", 1));
        EXPECT_EQ(connector->connect(connectorTarget(host, listener.endpoint->port()), nullptr, 5.0).m_code, 0);
        connectorExchange(connector);
        echo.join();
        EXPECT_TRUE(served);
    }
}

TEST(NSocketConnector, BlockingFailures)
{
    nettest::Listener closed = nettest::listenOnLoopback();
    ASSERT_TRUE(closed.socket);
    int64_t port = closed.endpoint->port();
    closed.socket->close();
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    EXPECT_EQ(connector->connect(connectorTarget("127.0.0.1", port), nullptr, 2.0).m_code,
        kNResultSocketConnectionRefused);
    NSocketConnector::create(connector);
    EXPECT_EQ(connector->connect(connectorTarget("", port), nullptr, 2.0).m_code,
        kNResultRFBClientAddressResolveError);
    // Through a proxy that is not there: -700.
    NSocketConnector::create(connector);
    connector->setProxy(connectorProxy("socks5", port));
    EXPECT_EQ(connector->connect(connectorTarget("127.0.0.2", 80), nullptr, 2.0).m_code, kNResultProxyFailed);
    NSmartPtr<NInputStream> input;
    connector->inputStream(input);
    EXPECT_FALSE(input);
    // Cancelled first: -3.
    NSocketConnector::create(connector);
    connector->cancel();
    EXPECT_EQ(connector->connect(connectorTarget("127.0.0.1", port), nullptr, 2.0).m_code, kNResultCancelled);
}

TEST(NSocketConnector, SchemeWithoutClientGoesDirect)
{
    nettest::Listener listener = connectorOtherLoopbackListener();
    ASSERT_TRUE(listener.socket);
    bool served = false;
    std::thread echo = connectorEcho(listener, &served);
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    connector->setProxy(connectorProxy("ftp", 1));
    NLogCapture log;
    EXPECT_EQ(connector->connect(connectorTarget("127.0.0.2", listener.endpoint->port()), nullptr, 5.0).m_code, 0);
    EXPECT_TRUE(log.contains("no proxy client for proxy <NProxyInfo: ftp:127.0.0.1:1"));
    connectorExchange(connector);
    echo.join();
    EXPECT_TRUE(served);
}

TEST(NSocketConnector, BothModesThroughMicrosocks)
{
    nettest::Listener listener = connectorOtherLoopbackListener();
    ASSERT_TRUE(listener.socket);
    proxypeer::Microsocks proxy;
    if (!proxy.start("zu", "s3cret"))
        ZU_REAL_SERVER_MISSING("microsocks could not be started");
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "async" : "blocking");
        bool served = false;
        std::thread echo = connectorEcho(listener, &served);
        NSmartPtr<NSocketConnector> connector;
        NSocketConnector::create(connector);
        connector->setProxy(connectorProxy("socks5", proxy.port(), "zu", "s3cret"));
        NLogCapture log;
        if (async) {
            EXPECT_EQ(connectorRunAsync(connector, loop, "127.0.0.2", listener.endpoint->port()),
                std::vector<int32_t> { 0 });
        } else {
            EXPECT_EQ(connector->connect(connectorTarget("127.0.0.2", listener.endpoint->port()), nullptr, 5.0).m_code,
                0);
        }
        std::string lines = log.text();
        EXPECT_NE(lines.find("using proxy client NSocksProxyClient"), std::string::npos) << lines;
        connectorExchange(connector);
        echo.join();
        EXPECT_TRUE(served);
    }
    // Wrong credentials: the handshake's code.
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "async refused" : "blocking refused");
        NSmartPtr<NSocketConnector> connector;
        NSocketConnector::create(connector);
        connector->setProxy(connectorProxy("socks5", proxy.port(), "zu", "wrong"));
        if (async) {
            EXPECT_EQ(connectorRunAsync(connector, loop, "127.0.0.2", listener.endpoint->port()),
                std::vector<int32_t> { kNResultProxyBadCredentials });
        } else {
            EXPECT_EQ(connector->connect(connectorTarget("127.0.0.2", listener.endpoint->port()), nullptr, 5.0).m_code,
                kNResultProxyBadCredentials);
        }
    }
}

// An HTTP proxy played on a listener: it reads the CONNECT request, answers
// 200 with the target's first bytes right behind, and then serves as the
// target itself.
TEST(NSocketConnector, BothModesThroughAnHTTPProxy)
{
    nettest::Listener proxy = nettest::listenOnLoopback();
    ASSERT_TRUE(proxy.socket);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "async" : "blocking");
        std::string request;
        bool served = false;
        std::thread peer([&] {
            NSmartPtr<NSocket> accepted;
            if (proxy.socket->acceptWithTimeout(5.0, accepted).m_code != 0)
                return;
            request = nettest::receiveUntil(
                accepted, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
            std::string answer = "HTTP/1.1 200 Connection established\r\n\r\npong";
            uint64_t sent = 0;
            (void)accepted->send(answer.data(), answer.size(), &sent, nullptr);
            served = nettest::receiveAll(accepted, 4) == "ping";
        });
        NSmartPtr<NSocketConnector> connector;
        NSocketConnector::create(connector);
        connector->setProxy(connectorProxy("https", proxy.endpoint->port()));
        if (async) {
            EXPECT_EQ(connectorRunAsync(connector, loop, "gw.example", 443), std::vector<int32_t> { 0 });
        } else {
            EXPECT_EQ(connector->connect(connectorTarget("gw.example", 443), nullptr, 5.0).m_code, 0);
        }
        NSmartPtr<NInputStream> input;
        NSmartPtr<NOutputStream> output;
        connector->inputStream(input);
        connector->outputStream(output);
        ASSERT_TRUE(input && output);
        input->setTimeout(5.0);
        char reply[4] = {};
        uint64_t got = 0;
        EXPECT_EQ(input->readFully(reply, 4, &got).m_code, 0);
        EXPECT_EQ(std::string(reply, 4), "pong");
        EXPECT_EQ(output->write("ping", 4).m_code, 0);
        peer.join();
        EXPECT_EQ(request.rfind("CONNECT gw.example:443 HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_TRUE(served);
    }
}

// A name with an IPv6 address where nothing listens, an address that never
// answers and the IPv4 loopback where the listener is: the connector tries
// them all at once, the IPv4 connection wins and the others are abandoned.
TEST(NSocketConnector, AsynchronousRacesEveryAddress)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    bool served = false;
    std::thread echo = connectorEcho(listener, &served);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    {
        fixedresolve::Scope names({ "::1", "10.255.255.1", "127.0.0.1" });
        NLogCapture log;
        EXPECT_EQ(connectorRunAsync(connector, loop, "many.example", listener.endpoint->port()),
            std::vector<int32_t> { 0 });
        EXPECT_TRUE(log.contains("connected to 127.0.0.1:")) << log.text();
    }
    connectorExchange(connector);
    echo.join();
    EXPECT_TRUE(served);
    // A connector serves one asynchronous connect.
    NSmartPtr<ConnectorRecorder> recorder = NMakeObject<ConnectorRecorder>();
    EXPECT_EQ(connector->connectAsync(loop, NSTR("localhost"), 1, recorder->completion(), nullptr).m_code, -1);
}

TEST(NSocketConnector, AsynchronousFailuresCompleteOnce)
{
    nettest::Listener closed = nettest::listenOnLoopback();
    ASSERT_TRUE(closed.socket);
    int64_t port = closed.endpoint->port();
    closed.socket->close();
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    struct Case {
        const char* host;
        int32_t code;
    };
    // A refused connect shows as the socket's error event: -1.
    const Case cases[] = {
        { "localhost", kNResultFail },
        { "127.0.0.1", kNResultFail },
        { "", kNResultRFBClientAddressResolveError },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        NSmartPtr<NSocketConnector> connector;
        NSocketConnector::create(connector);
        std::vector<int32_t> codes = connectorRunAsync(connector, loop, c.host, port);
        EXPECT_EQ(codes, std::vector<int32_t> { c.code });
    }
    // The proxy is not there.
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    connector->setProxy(connectorProxy("socks5", port));
    EXPECT_EQ(connectorRunAsync(connector, loop, "127.0.0.2", 80), std::vector<int32_t> { kNResultFail });
}

TEST(NSocketConnector, StopAsyncPreventsTheCompletion)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<ConnectorRecorder> recorder = NMakeObject<ConnectorRecorder>();
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    ASSERT_EQ(connector
                  ->connectAsync(loop, NSTR("127.0.0.1"), listener.endpoint->port(), recorder->completion(), nullptr)
                  .m_code,
        0);
    connector->stopAsync();
    (void)loop->run(0.3);
    EXPECT_TRUE(recorder->m_codes.empty());
    // Stopped after the resolve, while connecting, and released at once.
    NSocketConnector::create(connector);
    ASSERT_EQ(connector
                  ->connectAsync(loop, NSTR("localhost"), listener.endpoint->port(), recorder->completion(), nullptr)
                  .m_code,
        0);
    connector = nullptr;
    (void)loop->run(0.3);
    EXPECT_TRUE(recorder->m_codes.empty());
}

} // namespace
