#include "ZuShared/net/NSocksProxyClient.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/FixedResolverSupport.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/ProxyPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> socksText(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

// The whole of `host`, a zero character included.
NSmartPtr<NHostEndpoint> socksTarget(const std::string& host, int64_t port)
{
    NSmartPtr<NString> text;
    NString::withBytes(host.data(), host.size(), kNStringEncodingUTF8, text);
    NSmartPtr<NHostEndpoint> target;
    NHostEndpoint::create(text, port, target);
    return target;
}

std::string socksBytes(const NGrowableArray<uint8_t>& array)
{
    return std::string(reinterpret_cast<const char*>(array.items), size_t(array.count));
}

std::string socksBin(std::initializer_list<int> bytes)
{
    std::string text;
    for (int byte : bytes)
        text += char(byte);
    return text;
}

struct SocksStreams {
    explicit SocksStreams(NSocket* socket)
    {
        NSocketInputStream::create(socket, input);
        NSocketOutputStream::create(socket, output);
        input->setTimeout(5.0);
        output->setTimeout(5.0);
    }
    NSmartPtr<NSocketInputStream> input;
    NSmartPtr<NSocketOutputStream> output;
};

class SocksRecorder : public NObject {
    N_CLASS(SocksRecorder, NObject)
public:
    void done(NResult result)
    {
        m_codes.push_back(result.m_code);
        m_onLoopThread = m_onLoopThread && pthread_equal(pthread_self(), m_loopThread);
    }
    NSmartPtr<NProxyClientCompletion> completion() { return NProxyClientCompletion::create(this, &SocksRecorder::done); }
    std::vector<int32_t> m_codes;
    pthread_t m_loopThread = pthread_self();
    bool m_onLoopThread = true;
};

// Runs the blocking handshake, or the asynchronous one on `loop` until it
// completes, and answers its code (1 when the completion never came).
int32_t socksHandshake(NSocksProxyClient* client, NIOLoop* loop, const char* scheme, SocksStreams& streams,
    NHostEndpoint* target, const char* user, const char* password)
{
    if (!loop)
        return client->connect(socksText(scheme), streams.input, streams.output, target, socksText(user),
                         socksText(password))
            .m_code;
    NSmartPtr<SocksRecorder> recorder = NMakeObject<SocksRecorder>();
    NResult started = client->connectAsync(loop, socksText(scheme), streams.input, streams.output, target,
        socksText(user), socksText(password), recorder->completion());
    if (started.failed())
        return started.m_code;
    EXPECT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    (void)loop->run(0.02);
    EXPECT_LE(recorder->m_codes.size(), 1u);
    // Also the SOCKS4 resolve's answer is handled on the loop's thread.
    EXPECT_TRUE(recorder->m_onLoopThread);
    return recorder->m_codes.empty() ? 1 : recorder->m_codes[0];
}

std::string socksReadFully(NInputStream* stream, size_t count)
{
    std::string buffer(count, '\0');
    uint64_t got = 0;
    NResult result = stream->readFully(buffer.data(), count, &got);
    return result.m_code == 0 ? buffer : "(failed " + std::to_string(result.m_code) + ")";
}

TEST(NSocksProxyClient, SchemesAndRegistration)
{
    NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
    struct Case {
        const char* scheme;
        bool handled;
        bool socks5;
    };
    const Case cases[] = { { "socks", true, true }, { "socks5", true, true }, { "socks4", true, false },
        { "SOCKS5", false, false }, { "http", false, false }, { "*", false, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        NSmartPtr<NProxyInfo> info;
        NProxyInfo::create(socksText(c.scheme), NSTR("proxy"), 1080, nullptr, nullptr, info);
        EXPECT_EQ(client->canHandle(info), c.handled);
        EXPECT_EQ(NSocksProxyClient::isSocks5(socksText(c.scheme)), c.socks5);
        NSmartPtr<NProxyClient> picked;
        NProxyClient::newInstance(info, picked);
        if (c.handled) {
            ASSERT_TRUE(picked);
            EXPECT_STREQ(picked->className(), "NSocksProxyClient");
        }
    }
}

TEST(NSocksProxyClient, Messages)
{
    NGrowableArray<uint8_t> buffer = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    ASSERT_EQ(NSocksProxyClient::buildAuthMessage(buffer, NSTR("u"), NSTR("pw")).m_code, 0);
    EXPECT_EQ(socksBytes(buffer), socksBin({ 1, 1, 'u', 2, 'p', 'w' }));
    ASSERT_EQ(NSocksProxyClient::buildConnectMessage(buffer, socksTarget("ab", 0x1F90)).m_code, 0);
    EXPECT_EQ(socksBytes(buffer), socksBin({ 5, 1, 0, 3, 2, 'a', 'b', 0x1F, 0x90 }));

    // A 255-byte name is sent, a 256-byte one refused.
    ASSERT_EQ(NSocksProxyClient::buildConnectMessage(buffer, socksTarget(std::string(255, 'h'), 80)).m_code, 0);
    EXPECT_EQ(buffer.count, 5u + 255u + 2u);
    {
        NLogCapture log;
        EXPECT_EQ(NSocksProxyClient::buildConnectMessage(buffer, socksTarget(std::string(256, 'h'), 80)).m_code, -1);
        EXPECT_TRUE(log.contains("address too long"));
    }
    {
        NLogCapture log;
        EXPECT_EQ(NSocksProxyClient::buildAuthMessage(buffer, socksText(std::string(256, 'u').c_str()), NSTR("p")).m_code,
            -1);
        EXPECT_TRUE(log.contains("username too long"));
    }
    {
        NLogCapture log;
        EXPECT_EQ(NSocksProxyClient::buildAuthMessage(buffer, NSTR("u"), socksText(std::string(256, 'p').c_str())).m_code,
            -1);
        EXPECT_TRUE(log.contains("password too long"));
    }
    EXPECT_TRUE(NSocksProxyClient::hasCredentials(NSTR("u"), NSTR("p")));
    EXPECT_FALSE(NSocksProxyClient::hasCredentials(NSTR("u"), NSTR("")));
    EXPECT_FALSE(NSocksProxyClient::hasCredentials(nullptr, NSTR("p")));
    buffer.freeStorage();
}

// One exchange of a scripted proxy: it reads exactly `expect`, then sends
// `pieces` one by one (a short pause between them, so each arrives apart),
// and closes when `close` is set.
struct SocksStep {
    std::string expect;
    std::vector<std::string> pieces;
    bool close = false;
};

struct SocksScript {
    const char* name;
    const char* user;
    const char* password;
    std::vector<SocksStep> steps;
    int32_t code;
    const char* logged; // a line the handshake logs, or null
    std::string host = "target";
    // The connect request cannot be built for the host: the blocking
    // handshake stops after the greeting's steps, the asynchronous one
    // sends nothing at all; neither sends a connect request.
    bool unbuildable = false;
};

std::thread socksPeer(NSocket* server, const std::vector<SocksStep>& steps, std::vector<std::string>* received)
{
    return std::thread([server, steps, received] {
        for (const SocksStep& step : steps) {
            received->push_back(nettest::receiveAll(server, step.expect.size(), 3.0));
            if (received->back() != step.expect)
                return;
            for (size_t i = 0; i < step.pieces.size(); ++i) {
                if (i)
                    usleep(30000);
                uint64_t sent = 0;
                (void)server->send(step.pieces[i].data(), step.pieces[i].size(), &sent, nullptr);
            }
            if (step.close)
                server->close();
        }
    });
}

const std::string kSocksConnect = socksBin({ 5, 1, 0, 3, 6, 't', 'a', 'r', 'g', 'e', 't', 0x01, 0xBB });
const std::string kSocksIPv4Reply = socksBin({ 5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38 });

std::vector<SocksScript> socksScripts()
{
    const std::string greet = socksBin({ 5, 1, 0 });
    const std::string greetAuth = socksBin({ 5, 2, 0, 2 });
    const std::string auth = socksBin({ 1, 1, 'u', 1, 'p' });
    std::string domainReply = socksBin({ 5, 0, 0, 3, 11 }) + "example.org" + socksBin({ 0, 80 });
    return {
        { "plain", nullptr, nullptr,
            { { greet, { socksBin({ 5, 0 }) } }, { kSocksConnect, { kSocksIPv4Reply + "first" } } }, 0, nullptr },
        { "credentials and a domain-name reply", "u", "p",
            { { greetAuth, { socksBin({ 5, 2 }) } }, { auth, { socksBin({ 1, 0 }) } },
                { kSocksConnect, { domainReply + "first" } } },
            0, nullptr },
        // Every reply cut into single bytes: read to its exact length.
        { "split replies", "u", "p",
            { { greetAuth, { socksBin({ 5 }), socksBin({ 2 }) } }, { auth, { socksBin({ 1 }), socksBin({ 0 }) } },
                { kSocksConnect, { kSocksIPv4Reply.substr(0, 1), kSocksIPv4Reply.substr(1, 3),
                                     kSocksIPv4Reply.substr(4, 5), kSocksIPv4Reply.substr(9) + "first" } } },
            0, nullptr },
        { "no acceptable method", "u", "p", { { greetAuth, { socksBin({ 5, 0xFF }) } } }, kNResultProxyInvalidAuthType,
            "no valid auth" },
        { "wrong version", nullptr, nullptr, { { greet, { socksBin({ 4, 0 }) } } }, kNResultProxyFailed,
            "wrong socks version reply" },
        // An empty password offers no credentials; a proxy that asks for
        // them anyway is refused.
        { "method not offered", "u", "", { { greet, { socksBin({ 5, 2 }) } } }, kNResultProxyBadCredentials, nullptr },
        { "credentials refused", "u", "p",
            { { greetAuth, { socksBin({ 5, 2 }) } }, { auth, { socksBin({ 1, 1 }) } } }, kNResultProxyBadCredentials,
            nullptr },
        { "connect refused", nullptr, nullptr,
            { { greet, { socksBin({ 5, 0 }) } }, { kSocksConnect, { socksBin({ 5, 5, 0, 1, 0, 0, 0, 0, 0, 0 }) } } },
            kNResultProxyFailed, nullptr },
        { "unknown address type", nullptr, nullptr,
            { { greet, { socksBin({ 5, 0 }) } }, { kSocksConnect, { socksBin({ 5, 0, 0, 9, 0, 0 }) } } },
            kNResultProxyFailed, nullptr },
        { "proxy gone", nullptr, nullptr, { { greet, {}, true } }, kNResultEOF, nullptr },
        { "reply cut short", nullptr, nullptr,
            { { greet, { socksBin({ 5, 0 }) } }, { kSocksConnect, { kSocksIPv4Reply.substr(0, 6) }, true } },
            kNResultEOF, nullptr },
        // A name that goes on after a zero would reach the proxy as another
        // host than the one asked for.
        { "a host with a zero character", nullptr, nullptr, { { greet, { socksBin({ 5, 0 }) } } }, kNResultFail,
            "a host name with a zero character refused", std::string("target\0.evil.example", 20), true },
        { "a host with a zero character last", "u", "p", { { greetAuth, { socksBin({ 5, 0 }) } } }, kNResultFail,
            "a host name with a zero character refused", std::string("target\0", 7), true },
        { "a host of 256 bytes", nullptr, nullptr, { { greet, { socksBin({ 5, 0 }) } } }, kNResultFail,
            "address too long", std::string(256, 'h'), true },
    };
}

TEST(NSocksProxyClient, Socks5Handshakes)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        for (const SocksScript& script : socksScripts()) {
            SCOPED_TRACE(std::string(async ? "async " : "blocking ") + script.name);
            nettest::Pair pair = nettest::connectedPair();
            ASSERT_TRUE(pair.client);
            SocksStreams streams(pair.client);
            std::vector<SocksStep> steps = async && script.unbuildable ? std::vector<SocksStep> {} : script.steps;
            std::vector<std::string> received;
            std::thread peer = socksPeer(pair.server, steps, &received);
            NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
            NLogCapture log;
            int32_t code = socksHandshake(client, async ? loop.get() : nullptr, "socks5", streams,
                socksTarget(script.host, 443), script.user, script.password);
            peer.join();
            EXPECT_EQ(code, script.code);
            ASSERT_EQ(received.size(), steps.size());
            for (size_t i = 0; i < received.size(); ++i)
                EXPECT_EQ(received[i], steps[i].expect) << "step " << i;
            if (script.unbuildable) {
                // Nothing beyond the steps: no connect request went out.
                (void)loop->run(0.02);
                EXPECT_EQ(pair.server->pollReadWithTimeout(0).m_code, kNResultSocketEmpty);
            }
            if (script.logged)
                EXPECT_TRUE(log.contains(script.logged)) << log.text();
            if (code != 0)
                continue;
            // The first bytes from the target, which came with the reply,
            // are still in the stream.
            NSmartPtr<NInputStream> input;
            client->inputStream(input);
            EXPECT_EQ(socksReadFully(input, 5), "first");
        }
    }
}

TEST(NSocksProxyClient, AsynchronousHandshakeSendsNothingForAnOverlongName)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    SocksStreams streams(pair.client);
    NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
    NSmartPtr<SocksRecorder> recorder = NMakeObject<SocksRecorder>();
    EXPECT_EQ(client
                  ->connectAsync(loop, NSTR("socks5"), streams.input, streams.output,
                      socksTarget(std::string(256, 'h'), 80), nullptr, nullptr, recorder->completion())
                  .m_code,
        -1);
    (void)loop->run(0.05);
    EXPECT_TRUE(recorder->m_codes.empty());
    EXPECT_EQ(pair.server->pollReadWithTimeout(0).m_code, kNResultSocketEmpty);
}

TEST(NSocksProxyClient, Socks4Handshakes)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    const std::string request = socksBin({ 4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0 });
    struct Case {
        const char* name;
        std::vector<SocksStep> steps;
        int32_t blockingCode;
        int32_t asyncCode;
    };
    const Case cases[] = {
        { "granted", { { request, { socksBin({ 0, 90, 0, 0, 0, 0, 0, 0 }) + "first" } } }, 0, 0 },
        { "granted in pieces", { { request, { socksBin({ 0 }), socksBin({ 90, 0, 0 }), socksBin({ 0, 0, 0, 0 }) + "first" } } },
            0, 0 },
        { "wrong version", { { request, { socksBin({ 4, 90, 0, 0, 0, 0, 0, 0 }) } } }, kNResultProxyFailed,
            kNResultProxyFailed },
        // Refused, and the only address is used up.
        { "refused", { { request, { socksBin({ 0, 91, 0, 0, 0, 0, 0, 0 }) } } }, kNResultFail, kNResultProxyFailed },
    };
    for (bool async : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(async ? "async " : "blocking ") + c.name);
            nettest::Pair pair = nettest::connectedPair();
            ASSERT_TRUE(pair.client);
            SocksStreams streams(pair.client);
            std::vector<std::string> received;
            std::thread peer = socksPeer(pair.server, c.steps, &received);
            NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
            // The user name is never sent in SOCKS4.
            int32_t code = socksHandshake(client, async ? loop.get() : nullptr, "socks4", streams,
                socksTarget("127.0.0.1", 8080), "u", "p");
            peer.join();
            EXPECT_EQ(code, async ? c.asyncCode : c.blockingCode);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0], request);
            if (code == 0)
                EXPECT_EQ(socksReadFully(streams.input, 5), "first");
        }
    }
}

// A target name with an IPv6 and two IPv4 addresses: the IPv6 address is
// skipped, the first IPv4 one refused, the second granted; one completion.
TEST(NSocksProxyClient, AsynchronousSocks4TriesEachIPv4Address)
{
    fixedresolve::Scope names({ "::1", "127.0.0.1", "127.0.0.2" });
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    SocksStreams streams(pair.client);
    std::vector<SocksStep> steps = {
        { socksBin({ 4, 1, 0, 80, 127, 0, 0, 1, 0 }), { socksBin({ 0, 91, 0, 0, 0, 0, 0, 0 }) } },
        { socksBin({ 4, 1, 0, 80, 127, 0, 0, 2, 0 }), { socksBin({ 0, 90, 0, 0, 0, 0, 0, 0 }) } },
    };
    std::vector<std::string> received;
    std::thread peer = socksPeer(pair.server, steps, &received);
    NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
    NLogCapture log;
    EXPECT_EQ(socksHandshake(client, loop, "socks4", streams, socksTarget("many.example", 80), nullptr, nullptr), 0);
    peer.join();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], steps[0].expect);
    EXPECT_EQ(received[1], steps[1].expect);
    EXPECT_TRUE(log.contains("not request granted, error code 91"));
}

// A SOCKS4 proxy that refused and closed the connection gets no further
// request: the handshake ends with the stream's own end at once.
TEST(NSocksProxyClient, Socks4StopsOnADeadStream)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "async" : "blocking");
        nettest::Pair pair = nettest::connectedPair();
        ASSERT_TRUE(pair.client);
        SocksStreams streams(pair.client);
        // The refusal and the end are there before the request goes out.
        const std::string refusal = socksBin({ 0, 91, 0, 0, 0, 0, 0, 0 });
        uint64_t sent = 0;
        ASSERT_EQ(pair.server->send(refusal.data(), refusal.size(), &sent, nullptr).m_code, 0);
        ASSERT_EQ(shutdown(pair.server->nativeHandle(), SHUT_WR), 0);
        NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
        NLogCapture log;
        int32_t code = socksHandshake(client, async ? loop.get() : nullptr, "socks4", streams,
            socksTarget("127.0.0.1", 8080), nullptr, nullptr);
        EXPECT_EQ(code, kNResultEOF);
        EXPECT_FALSE(log.contains("out of addresses"));
        EXPECT_EQ(nettest::receiveAll(pair.server, 9).size(), 9u);
    }
}

TEST(NSocksProxyClient, CancelEndsBlockingAndSilencesAsynchronous)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    SocksStreams streams(pair.client);
    NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
    NSmartPtr<SocksRecorder> recorder = NMakeObject<SocksRecorder>();
    ASSERT_EQ(client
                  ->connectAsync(loop, NSTR("socks5"), streams.input, streams.output, socksTarget("t", 1), nullptr,
                      nullptr, recorder->completion())
                  .m_code,
        0);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return pair.server->pollReadWithTimeout(0).m_code == 0; }));
    EXPECT_EQ(nettest::receiveAll(pair.server, 3), socksBin({ 5, 1, 0 }));
    (void)loop->run(0.05);
    client->cancelAsync();
    uint64_t sent = 0;
    (void)pair.server->send("\x05\x00", 2, &sent, nullptr);
    (void)loop->run(0.1);
    EXPECT_TRUE(recorder->m_codes.empty());

    // A blocking handshake waiting for its reply ends when cancelled.
    nettest::Pair other = nettest::connectedPair();
    ASSERT_TRUE(other.client);
    SocksStreams otherStreams(other.client);
    NSmartPtr<NSocksProxyClient> blocking = NMakeObject<NSocksProxyClient>();
    std::thread canceller([&] {
        (void)nettest::receiveAll(other.server, 3);
        blocking->cancel();
    });
    int32_t code = blocking
                       ->connect(NSTR("socks5"), otherStreams.input, otherStreams.output, socksTarget("t", 1), nullptr,
                           nullptr)
                       .m_code;
    canceller.join();
    EXPECT_LT(code, 0);
    EXPECT_TRUE(otherStreams.input->isClosed());
    // Cancelled before a SOCKS4 resolve: -3.
    NSmartPtr<NSocksProxyClient> socks4 = NMakeObject<NSocksProxyClient>();
    socks4->cancel();
    EXPECT_EQ(socks4->connect(NSTR("socks4"), otherStreams.input, otherStreams.output, socksTarget("localhost", 1),
                        nullptr, nullptr)
                  .m_code,
        kNResultCancelled);
}

// microsocks requires the user name and password.
TEST(NSocksProxyClient, Socks5ThroughMicrosocks)
{
    nettest::Listener target = nettest::listenOnLoopback();
    ASSERT_TRUE(target.socket);
    proxypeer::Microsocks proxy;
    if (!proxy.start("zu", "s3cret"))
        ZU_REAL_SERVER_MISSING("microsocks could not be started");
    struct Case {
        const char* user;
        const char* password;
        int32_t code;
    };
    const Case cases[] = {
        { "zu", "s3cret", 0 },
        { "zu", "wrong", kNResultProxyBadCredentials },
        { nullptr, nullptr, kNResultProxyInvalidAuthType },
    };
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(async ? "async " : "blocking ") + (c.password ? c.password : "none"));
            NSmartPtr<NSocket> socket = proxy.connect();
            ASSERT_TRUE(socket);
            SocksStreams streams(socket);
            NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
            NSmartPtr<NSocket> accepted;
            std::thread acceptor([&] {
                if (c.code == 0 && target.socket->acceptWithTimeout(5.0, accepted).m_code == 0) {
                    uint64_t sent = 0;
                    (void)accepted->send("hello", 5, &sent, nullptr);
                }
            });
            int32_t code = socksHandshake(client, async ? loop.get() : nullptr, "socks5", streams,
                socksTarget("127.0.0.1", target.endpoint->port()), c.user, c.password);
            acceptor.join();
            EXPECT_EQ(code, c.code);
            if (code != 0 || !accepted)
                continue;
            EXPECT_EQ(socksReadFully(streams.input, 5), "hello");
            ASSERT_EQ(streams.output->write("ping", 4).m_code, 0);
            EXPECT_EQ(nettest::receiveAll(accepted, 4), "ping");
            accepted->close();
        }
    }
}

// dante speaks SOCKS4 and SOCKS5 and refuses one blocked port.
TEST(NSocksProxyClient, Socks4And5ThroughDante)
{
    nettest::Listener target = nettest::listenOnLoopback();
    nettest::Listener blocked = nettest::listenOnLoopback();
    ASSERT_TRUE(target.socket && blocked.socket);
    proxypeer::Dante proxy;
    if (!proxy.start(blocked.endpoint->port()))
        ZU_REAL_SERVER_MISSING("dante could not be started");
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (const char* scheme : { "socks4", "socks5" }) {
        for (bool async : { false, true }) {
            for (bool refused : { false, true }) {
                SCOPED_TRACE(std::string(scheme) + (async ? " async" : " blocking") + (refused ? " refused" : ""));
                NSmartPtr<NSocket> socket = proxy.connect();
                ASSERT_TRUE(socket);
                SocksStreams streams(socket);
                NSmartPtr<NSocksProxyClient> client = NMakeObject<NSocksProxyClient>();
                int64_t port = refused ? blocked.endpoint->port() : target.endpoint->port();
                NSmartPtr<NSocket> accepted;
                std::thread acceptor([&] {
                    if (!refused && target.socket->acceptWithTimeout(5.0, accepted).m_code == 0) {
                        uint64_t sent = 0;
                        (void)accepted->send("hello", 5, &sent, nullptr);
                    }
                });
                // The name is resolved by the proxy in SOCKS5 and here in SOCKS4.
                int32_t code = socksHandshake(client, async ? loop.get() : nullptr, scheme, streams,
                    socksTarget("127.0.0.1", port), nullptr, nullptr);
                acceptor.join();
                if (refused) {
                    EXPECT_LT(code, 0);
                    continue;
                }
                EXPECT_EQ(code, 0);
                ASSERT_TRUE(accepted);
                EXPECT_EQ(socksReadFully(streams.input, 5), "hello");
                ASSERT_EQ(streams.output->write("ping", 4).m_code, 0);
                EXPECT_EQ(nettest::receiveAll(accepted, 4), "ping");
                accepted->close();
            }
        }
    }
}

} // namespace
