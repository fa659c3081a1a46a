#include "ZuShared/net/NHTTPProxyClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

NSmartPtr<NString> proxyTestString(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

NSmartPtr<NHostEndpoint> proxyTestTarget(const char* host, int64_t port)
{
    NSmartPtr<NHostEndpoint> target;
    NHostEndpoint::create(proxyTestString(host), port, target);
    return target;
}

std::string proxyTestRequest(const char* host, int64_t port, const char* user, const char* password,
    bool* authorizes = nullptr)
{
    NSmartPtr<NData> request;
    bool withCredentials = false;
    NHTTPProxyClient::connectRequest(proxyTestTarget(host, port), proxyTestString(user), proxyTestString(password),
        request, &withCredentials);
    if (authorizes)
        *authorizes = withCredentials;
    return request ? std::string(reinterpret_cast<const char*>(request->bytes()), size_t(request->length())) : "(null)";
}

// Reads from a socket until a blank line ended the request or `seconds`
// passed.
std::string proxyTestReceiveRequest(NSocket* socket, double seconds = 5.0)
{
    return nettest::receiveUntil(
        socket, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }, seconds);
}

void proxyTestSend(NSocket* socket, const std::string& bytes)
{
    uint64_t sent = 0;
    EXPECT_EQ(socket->send(bytes.data(), bytes.size(), &sent, nullptr).m_code, 0);
    EXPECT_EQ(sent, bytes.size());
}

// Reads exactly `count` bytes from a stream, waiting up to its time-out.
std::string proxyTestReadFully(NInputStream* stream, size_t count)
{
    std::string buffer(count, '\0');
    uint64_t got = 0;
    NResult result = stream->readFully(buffer.data(), count, &got);
    return result.m_code == 0 ? buffer : "(failed " + std::to_string(result.m_code) + ")";
}

// The client end of a connection as the connector hands it over: a socket
// pair's streams with a short time-out.
struct ProxyStreams {
    explicit ProxyStreams(NSocket* socket)
    {
        NSocketInputStream::create(socket, input);
        NSocketOutputStream::create(socket, output);
        input->setTimeout(5.0);
        output->setTimeout(5.0);
    }
    NSmartPtr<NSocketInputStream> input;
    NSmartPtr<NSocketOutputStream> output;
};

class ProxyCompletionRecorder : public NObject {
    N_CLASS(ProxyCompletionRecorder, NObject)
public:
    void done(NResult result) { m_codes.push_back(result.m_code); }
    NSmartPtr<NProxyClientCompletion> completion()
    {
        return NProxyClientCompletion::create(this, &ProxyCompletionRecorder::done);
    }
    std::vector<int32_t> m_codes;
};

TEST(NHTTPProxyClient, HandlesHTTPSchemesAndIsRegistered)
{
    NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
    struct Case {
        const char* scheme;
        bool handled;
    };
    const Case cases[] = { { "http", true }, { "https", true }, { "HTTP", false }, { "socks", false }, { "*", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        NSmartPtr<NProxyInfo> info;
        NProxyInfo::create(proxyTestString(c.scheme), NSTR("proxy.example"), 3128, nullptr, nullptr, info);
        EXPECT_EQ(client->canHandle(info), c.handled);
        NSmartPtr<NProxyClient> picked;
        NProxyClient::newInstance(info, picked);
        if (c.handled) {
            ASSERT_TRUE(picked);
            EXPECT_STREQ(picked->className(), "NHTTPProxyClient");
        }
    }
    EXPECT_TRUE(NCast<MCancellable>(client.get()));
    EXPECT_TRUE(NCast<NProxyClient>(client.get()));
}

TEST(NHTTPProxyClient, ConnectRequests)
{
    struct Case {
        const char* host;
        int64_t port;
        const char* user;
        const char* password;
        const char* wire; // null: no request
        bool authorizes;
    };
    // Field order follows the header's dictionary, so each case has at most
    // one field besides Host, compared apart.
    const Case cases[] = {
        { "h", 443, "u", "p", "CONNECT h:443 HTTP/1.1\r\n|Host: h:443\r\n|Proxy-Authorization: Basic dTpw\r\n", true },
        { "h", 443, "u", nullptr, "CONNECT h:443 HTTP/1.1\r\n|Host: h:443\r\n", false },
        { "h", 443, nullptr, "p", "CONNECT h:443 HTTP/1.1\r\n|Host: h:443\r\n", false },
        // Empty credentials count.
        { "h", 8443, "", "", "CONNECT h:8443 HTTP/1.1\r\n|Host: h:8443\r\n|Proxy-Authorization: Basic Og==\r\n", true },
        { "us\u00e9r.example", 1, "\u00e9", "x", nullptr, false },
        { "::1", 8443, nullptr, nullptr, "CONNECT [::1]:8443 HTTP/1.1\r\n|Host: [::1]:8443\r\n", false },
        { "[::1]", 8443, nullptr, nullptr, "CONNECT [::1]:8443 HTTP/1.1\r\n|Host: [::1]:8443\r\n", false },
        // A host that would break the request line.
        { "h\r\nX-Injected: 1", 443, nullptr, nullptr, nullptr, false },
        { "h h", 443, nullptr, nullptr, nullptr, false },
        { "", 443, nullptr, nullptr, nullptr, false },
        { "h", 70000, nullptr, nullptr, nullptr, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        bool authorizes = !c.authorizes;
        std::string wire = proxyTestRequest(c.host, c.port, c.user, c.password, &authorizes);
        if (!c.wire) {
            EXPECT_EQ(wire, "(null)");
            continue;
        }
        EXPECT_EQ(authorizes, c.authorizes);
        // Split the expectation at "|": start line, then fields in any order.
        std::vector<std::string> pieces;
        std::string expected = c.wire;
        for (size_t from = 0;;) {
            size_t bar = expected.find('|', from);
            pieces.push_back(expected.substr(from, bar - from));
            if (bar == std::string::npos)
                break;
            from = bar + 1;
        }
        EXPECT_EQ(wire.rfind(pieces[0], 0), 0u) << wire;
        size_t length = pieces[0].size() + 2;
        for (size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_NE(wire.find(pieces[i]), std::string::npos) << wire;
            length += pieces[i].size();
        }
        EXPECT_EQ(wire.size(), length) << wire;
        EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n");
    }

    // Credentials that are not text are left out and logged.
    NLogCapture log;
    const NChar lone[] = { 0xD800, 0 };
    NSmartPtr<NString> broken;
    NString::withCharacters(lone, broken);
    NSmartPtr<NData> request;
    bool authorizes = true;
    NHTTPProxyClient::connectRequest(proxyTestTarget("h", 443), NSTR("u"), broken, request, &authorizes);
    ASSERT_TRUE(request);
    EXPECT_FALSE(authorizes);
    EXPECT_TRUE(log.contains("Bad data in proxy username/password"));
}

// The proxy's answers, against both handshakes, from a peer on a socket pair.
struct ProxyAnswerCase {
    const char* answer;
    const char* user;
    const char* password;
    bool closeAfter;
    int32_t code;
    const char* tunnelBytes; // sent in the same piece as the answer
};

const ProxyAnswerCase kProxyAnswers[] = {
    { "HTTP/1.1 200 Connection established\r\n\r\n", "u", "p", false, 0, "first bytes" },
    { "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", nullptr, nullptr, false, 0, "" },
    { "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "u", "p", false, kNResultProxyFailed, "" },
    { "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "u", "p", false, kNResultProxyInvalidAuthType, "" },
    // No credentials were sent: authentication is required, in both
    // handshakes alike.
    { "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "u", nullptr, false, kNResultProxyAuthRequired, "" },
    { "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", nullptr, nullptr, false, kNResultProxyAuthRequired, "" },
    { "HTTP/1.1 502 Bad Gateway\r\n\r\n", nullptr, nullptr, false, kNResultProxyFailed, "" },
    { "HTTP/1.1 200 Connec", nullptr, nullptr, true, kNResultEOF, "" },
    { "", nullptr, nullptr, true, kNResultEOF, "" },
    { "SSH-2.0-OpenSSH\r\n\r\n", nullptr, nullptr, false, -1, "" },
};

// Plays the proxy on the server end of a pair: reads the request, answers,
// and closes when told.
std::thread proxyTestPeer(NSocket* server, const ProxyAnswerCase& c, std::string* request)
{
    return std::thread([server, c, request] {
        *request = proxyTestReceiveRequest(server);
        std::string answer = std::string(c.answer) + c.tunnelBytes;
        if (!answer.empty())
            proxyTestSend(server, answer);
        if (c.closeAfter)
            server->close();
    });
}

// Runs the blocking handshake, or the asynchronous one on `loop` (pumped
// until it completes), and answers its code.
int32_t proxyTestHandshake(NHTTPProxyClient* client, NIOLoop* loop, ProxyStreams& streams, NHostEndpoint* target,
    const char* user, const char* password)
{
    if (!loop)
        return client->connect(NSTR("https"), streams.input, streams.output, target, proxyTestString(user),
                         proxyTestString(password))
            .m_code;
    NSmartPtr<ProxyCompletionRecorder> recorder = NMakeObject<ProxyCompletionRecorder>();
    NResult started = client->connectAsync(loop, NSTR("https"), streams.input, streams.output, target,
        proxyTestString(user), proxyTestString(password), recorder->completion());
    if (started.failed())
        return started.m_code;
    EXPECT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    (void)loop->run(0.02);
    EXPECT_LE(recorder->m_codes.size(), 1u);
    return recorder->m_codes.empty() ? 1 : recorder->m_codes[0];
}

TEST(NHTTPProxyClient, Handshakes)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        for (const ProxyAnswerCase& c : kProxyAnswers) {
            SCOPED_TRACE(std::string(async ? "async " : "blocking ") + c.answer);
            nettest::Pair pair = nettest::connectedPair();
            ASSERT_TRUE(pair.client);
            ProxyStreams streams(pair.client);
            std::string request;
            std::thread peer = proxyTestPeer(pair.server, c, &request);
            NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
            int32_t code = proxyTestHandshake(client, async ? loop.get() : nullptr, streams,
                proxyTestTarget("target", 443), c.user, c.password);
            peer.join();
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(request.rfind("CONNECT target:443 HTTP/1.1\r\n", 0), 0u) << request;
            if (c.code != 0)
                continue;
            // Bytes that came right behind the answer are read first: the
            // blocking handshake left them in the socket stream, the
            // asynchronous one hands out the stream that holds them.
            NSmartPtr<NInputStream> input;
            client->inputStream(input);
            if (!async) {
                EXPECT_EQ(input.get(), static_cast<NInputStream*>(streams.input.get()));
            }
            if (*c.tunnelBytes) {
                EXPECT_EQ(proxyTestReadFully(input, strlen(c.tunnelBytes)), c.tunnelBytes);
            }
            proxyTestSend(pair.server, "later");
            EXPECT_EQ(proxyTestReadFully(input, 5), "later");
            NSmartPtr<NOutputStream> output;
            client->outputStream(output);
            EXPECT_EQ(output.get(), static_cast<NOutputStream*>(streams.output.get()));
        }
    }
}

TEST(NHTTPProxyClient, PlainHTTPAndUnknownSchemes)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    ProxyStreams streams(pair.client);
    NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
    EXPECT_EQ(client->connect(NSTR("http"), streams.input, streams.output, proxyTestTarget("t", 80), nullptr, nullptr)
                  .m_code,
        0);
    NSmartPtr<ProxyCompletionRecorder> recorder = NMakeObject<ProxyCompletionRecorder>();
    EXPECT_EQ(client
                  ->connectAsync(loop, NSTR("http"), streams.input, streams.output, proxyTestTarget("t", 80), nullptr,
                      nullptr, recorder->completion())
                  .m_code,
        0);
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });

    NLogCapture log;
    EXPECT_EQ(client->connect(NSTR("socks5"), streams.input, streams.output, proxyTestTarget("t", 80), nullptr, nullptr)
                  .m_code,
        0);
    EXPECT_TRUE(log.contains("Unknown scheme for http proxy socks5, ignoring"));
    EXPECT_EQ(client
                  ->connectAsync(loop, NSTR("socks5"), streams.input, streams.output, proxyTestTarget("t", 80), nullptr,
                      nullptr, recorder->completion())
                  .m_code,
        -1);
    (void)loop->run(0.02);
    EXPECT_EQ(recorder->m_codes.size(), 1u);
    // Nothing was written in any of them.
    EXPECT_EQ(streams.output->totalBytesWritten(), 0u);
    EXPECT_EQ(pair.server->pollReadWithTimeout(0).m_code, kNResultSocketEmpty);

    // Cancel closes both streams.
    client->cancel();
    EXPECT_TRUE(streams.input->isClosed());
    EXPECT_TRUE(streams.output->isClosed());
}

TEST(NHTTPProxyClient, CancelledAsynchronousHandshakeCompletesNothing)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    ProxyStreams streams(pair.client);
    NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
    NSmartPtr<ProxyCompletionRecorder> recorder = NMakeObject<ProxyCompletionRecorder>();
    ASSERT_EQ(client
                  ->connectAsync(loop, NSTR("https"), streams.input, streams.output, proxyTestTarget("t", 443), nullptr,
                      nullptr, recorder->completion())
                  .m_code,
        0);
    // The request goes out from the loop.
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return pair.server->pollReadWithTimeout(0).m_code == 0; }));
    EXPECT_NE(proxyTestReceiveRequest(pair.server).find("CONNECT t:443"), std::string::npos);
    (void)loop->run(0.05);
    client->cancelAsync();
    proxyTestSend(pair.server, "HTTP/1.1 200 OK\r\n\r\n");
    (void)loop->run(0.1);
    EXPECT_TRUE(recorder->m_codes.empty());
    // A client released while its answer is awaited calls nobody.
    NSmartPtr<NHTTPProxyClient> second = NMakeObject<NHTTPProxyClient>();
    nettest::Pair other = nettest::connectedPair();
    ProxyStreams otherStreams(other.client);
    ASSERT_EQ(second
                  ->connectAsync(loop, NSTR("https"), otherStreams.input, otherStreams.output, proxyTestTarget("t", 443),
                      nullptr, nullptr, recorder->completion())
                  .m_code,
        0);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return other.server->pollReadWithTimeout(0).m_code == 0; }));
    (void)proxyTestReceiveRequest(other.server);
    (void)loop->run(0.05);
    second = nullptr;
    proxyTestSend(other.server, "HTTP/1.1 200 OK\r\n\r\n");
    (void)loop->run(0.1);
    EXPECT_TRUE(recorder->m_codes.empty());
}

// tinyproxy from Debian as the proxy: CONNECT with Basic authentication to a
// listener of ours on an allowed port.
class Tinyproxy {
public:
    ~Tinyproxy() { stop(); }

    bool start(int64_t connectPort, const char* user, const char* password)
    {
        if (access(kProgram, X_OK) != 0)
            return false;
        std::string directory = testpath::temporaryPattern("zu-tinyproxy");
        if (!mkdtemp(directory.data()))
            return false;
        m_directory = directory;
        nettest::Listener probe = nettest::listenOnLoopback();
        if (!probe.socket)
            return false;
        m_port = probe.endpoint->port();
        probe.socket->close();
        std::ofstream config(m_directory + "/tinyproxy.conf");
        config << "Port " << m_port << "\n"
               << "Listen 127.0.0.1\n"
               << "Timeout 30\n"
               << "MaxClients 8\n"
               << "Allow 127.0.0.1\n"
               << "BasicAuth " << user << " " << password << "\n"
               << "ConnectPort " << connectPort << "\n"
               << "LogLevel Info\n"
               << "LogFile \"" << m_directory << "/tinyproxy.log\"\n";
        config.close();
        std::string configPath = m_directory + "/tinyproxy.conf";
        m_pid = fork();
        if (m_pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(kProgram, kProgram, "-d", "-c", configPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        // Ready once it accepts a connection.
        nettest::Clock::time_point begin = nettest::Clock::now();
        while (nettest::secondsSince(begin) < 5.0) {
            NSmartPtr<NSocket> socket = connectToProxy();
            if (socket) {
                socket->close();
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    NSmartPtr<NSocket> connectToProxy()
    {
        NSmartPtr<NSocket> socket;
        NSocket::createTCP(kNSocketAddressTypeIPv4, socket);
        if (!socket || socket->connectWithTimeout(nettest::loopback(kNSocketAddressTypeIPv4, m_port), 1.0).m_code != 0)
            return nullptr;
        return socket;
    }

    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (!m_directory.empty()) {
            std::string command = "rm -rf '" + m_directory + "'";
            (void)std::system(command.c_str());
            m_directory.clear();
        }
    }

private:
    static constexpr const char* kProgram = "/usr/bin/tinyproxy";
    pid_t m_pid = -1;
    int64_t m_port = 0;
    std::string m_directory;
};

struct TinyproxyFixture {
    bool start()
    {
        target = nettest::listenOnLoopback();
        return target.socket && proxy.start(target.endpoint->port(), "zu", "s3cret");
    }
    nettest::Listener target;
    Tinyproxy proxy;
};

TEST(NHTTPProxyClient, TunnelsThroughTinyproxy)
{
    TinyproxyFixture f;
    if (!f.start())
        ZU_REAL_SERVER_MISSING("tinyproxy could not be started");
    struct Case {
        const char* user;
        const char* password;
        int64_t port; // 0: the allowed target port
        int32_t code;
    };
    // tinyproxy answers 407 without credentials and 401 with wrong ones.
    const Case cases[] = {
        { "zu", "s3cret", 0, 0 },
        { nullptr, nullptr, 0, kNResultProxyAuthRequired },
        { "zu", "wrong", 0, kNResultProxyFailed },
        { "zu", "s3cret", 1, kNResultProxyFailed },
    };
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    for (bool async : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(async ? "async " : "blocking ") + (c.password ? c.password : "none"));
            NSmartPtr<NSocket> socket = f.proxy.connectToProxy();
            ASSERT_TRUE(socket);
            ProxyStreams streams(socket);
            NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
            NSmartPtr<NHostEndpoint> target = proxyTestTarget("127.0.0.1", c.port ? c.port : f.target.endpoint->port());
            // The target greets at once, so its bytes may arrive together
            // with the proxy's answer.
            NSmartPtr<NSocket> accepted;
            std::thread acceptor([&] {
                if (c.code == 0 && f.target.socket->acceptWithTimeout(5.0, accepted).m_code == 0)
                    proxyTestSend(accepted, "hello from target");
            });
            int32_t code = proxyTestHandshake(client, async ? loop.get() : nullptr, streams, target, c.user, c.password);
            acceptor.join();
            EXPECT_EQ(code, c.code);
            if (c.code != 0 || !accepted)
                continue;
            NSmartPtr<NInputStream> input;
            NSmartPtr<NOutputStream> output;
            client->inputStream(input);
            client->outputStream(output);
            EXPECT_EQ(proxyTestReadFully(input, 17), "hello from target");
            ASSERT_EQ(output->write("ping", 4).m_code, 0);
            EXPECT_EQ(nettest::receiveAll(accepted, 4), "ping");
            accepted->close();
        }
    }
}

} // namespace
