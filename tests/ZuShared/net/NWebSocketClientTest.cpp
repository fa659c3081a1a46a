// The websocket client: the upgrade request and the answer check, and whole
// connections, blocking and on a run loop, plain and over TLS, against a
// websocket echo server written with Python's standard library.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/net/NWebSocketClientGeneric.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> wsText(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withCString(text.c_str(), string);
    return string;
}

NSmartPtr<NURL> wsURL(const std::string& text)
{
    NSmartPtr<NURL> url;
    NURL::withString(wsText(text), url);
    return url;
}

NSmartPtr<NWebSocketClientGeneric> wsClient()
{
    NSmartPtr<NWebSocketClient> client;
    NWebSocketClient::newInstance(client);
    return NCast<NWebSocketClientGeneric>(client.get());
}

// Base64(SHA-1(key + GUID)), computed with OpenSSL directly.
std::string wsAcceptFor(const std::string& key)
{
    std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(encoded);
}

TEST(NWebSocketClientGeneric, UpgradeRequestCarriesHostTheFieldsAndExtras)
{
    NSmartPtr<NWebSocketClientGeneric> client = wsClient();
    ASSERT_TRUE(client);
    NSmartPtr<NString> key;
    client->key(key);
    EXPECT_EQ(key->length(), 24u);
    NSmartPtr<NMutableDictionary> extras;
    NMutableDictionary::create(extras);
    extras->setObjectForKey(wsText("MZDTUNNELROUTE=abc123"), wsText("Cookie"));
    client->setExtraHeaders(extras);
    NSmartPtr<NData> request;
    client->buildUpgradeRequest(wsURL("wss://tunnel.example.net/path?x=1"), key, request);
    ASSERT_TRUE(request);
    std::string text(reinterpret_cast<const char*>(request->bytes()), request->length());
    EXPECT_EQ(text.rfind("GET /path?x=1 HTTP/1.1\r\n", 0), 0u) << text;
    for (const std::string& field : { std::string("Host: tunnel.example.net:443\r\n"), std::string("Upgrade: websocket\r\n"),
             "Sec-WebSocket-Key: " + key->stdString() + "\r\n", std::string("Sec-WebSocket-Version: 13\r\n"),
             std::string("Connection: Upgrade\r\n"), std::string("Cookie: MZDTUNNELROUTE=abc123\r\n") })
        EXPECT_NE(text.find(field), std::string::npos) << field << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << text;
}

TEST(NWebSocketClientGeneric, AnswerCheck)
{
    NSmartPtr<NWebSocketClientGeneric> client = wsClient();
    NSmartPtr<NString> key;
    client->key(key);
    std::string right = wsAcceptFor(key->stdString());
    std::string wrong = wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); // RFC 6455's example
    struct Case {
        const char* name;
        int32_t status;
        const char* upgrade;
        const char* connection;
        std::string accept;
        int32_t code;
    };
    const Case cases[] = {
        { "accepted", 101, "WebSocket", "Upgrade", right, 0 },
        { "token list", 101, "websocket", "keep-alive, Upgrade", right, 0 },
        { "status 200", 200, "websocket", "Upgrade", right, -1 },
        { "no upgrade token", 101, "websocket", "keep-alive", right, -1 },
        { "other protocol", 101, "h2c", "Upgrade", right, -1 },
        { "another key's accept", 101, "websocket", "Upgrade", wrong, -1 },
        { "no accept", 101, "websocket", "Upgrade", "", -1 },
        { "accept not Base64", 101, "websocket", "Upgrade", "!!!", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        (void)header->setValue(NSTR("Upgrade"), wsText(c.upgrade));
        (void)header->setValue(NSTR("Connection"), wsText(c.connection));
        if (!c.accept.empty())
            (void)header->setValue(NSTR("Sec-WebSocket-Accept"), wsText(c.accept));
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithStatus(c.status, nullptr, nullptr, header, response);
        EXPECT_EQ(client->checkResponse(response).m_code, c.code);
    }
    EXPECT_EQ(client->checkResponse(nullptr).m_code, -1);
}

TEST(NWebSocketClientGeneric, URLWithoutPortOrUnreachable)
{
    NSmartPtr<NWebSocketClientGeneric> client = wsClient();
    EXPECT_EQ(client->connect(wsURL("unknown://host/"), 1.0).m_code, -1);
    nettest::Listener closed = nettest::listenOnLoopback();
    int64_t port = closed.endpoint->port();
    closed.socket->close();
    EXPECT_EQ(client->connect(wsURL("ws://127.0.0.1:" + std::to_string(port) + "/"), 1.0).m_code,
        kNResultSocketConnectionRefused);
}

class NWebSocketClientEcho : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_files = new tlspeer::Certificates(); }
    static void TearDownTestSuite()
    {
        delete s_files;
        s_files = nullptr;
    }
    void SetUp() override
    {
        if (!s_files->ready())
            ZU_REAL_SERVER_MISSING("the openssl command could not make the test certificates");
        NIOLoop::create(m_loop);
    }

    // The echo server with extra options; false when it does not start.
    bool startEcho(tlspeer::Peer& server, std::vector<std::string> options, bool tls)
    {
        if (!server.pickPort())
            return false;
        std::vector<std::string> arguments { "/usr/bin/python3", tlspeer::peerScript("ws_echo_server.py"), "--port",
            std::to_string(server.port()), "--log", s_files->path("ws-requests.log") };
        if (tls)
            arguments.insert(arguments.end(), { "--tls", s_files->path("leaf.pem"), s_files->path("leaf.key") });
        arguments.insert(arguments.end(), options.begin(), options.end());
        return server.start(arguments, s_files->path("ws-server.log")) && server.waitForPort();
    }

    // Sends a binary frame and reads the echo, blocking.
    static std::string echo(NWebSocketClient* client, const std::string& text)
    {
        NSmartPtr<NWebSocketInputStream> input;
        NSmartPtr<NWebSocketOutputStream> output;
        client->inputStream(input);
        client->outputStream(output);
        if (!input || !output || output->write(text.data(), text.size()).failed())
            return "write failed";
        std::string got(text.size(), '\0');
        uint64_t n = 0;
        input->setTimeout(5.0);
        NResult read = input->readFully(got.data(), got.size(), &n);
        return read.ok() ? got : "read failed " + std::to_string(read.m_code);
    }

    static tlspeer::Certificates* s_files;
    NSmartPtr<NIOLoop> m_loop;
};
tlspeer::Certificates* NWebSocketClientEcho::s_files = nullptr;

class WsConnectAnswer : public NObject {
    N_CLASS(WsConnectAnswer, NObject)
public:
    void connected(NSmartPtr<NWebSocketClient>, NResult result)
    {
        ++m_calls;
        m_code = result.m_code;
    }
    int m_calls = 0;
    int32_t m_code = 1;
};

TEST_F(NWebSocketClientEcho, BlockingConnectPlainAndOverTLS)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    for (bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        tlspeer::Peer server;
        ASSERT_TRUE(startEcho(server, { "--connection", "keep-alive, Upgrade" }, tls));
        NSmartPtr<NWebSocketClientGeneric> client = wsClient();
        std::string url = std::string(tls ? "wss" : "ws") + "://localhost:" + std::to_string(server.port()) + "/echo?room=1";
        ASSERT_EQ(client->connect(wsURL(url), 5.0).m_code, 0);
        EXPECT_EQ(echo(client, "hello over a websocket"), "hello over a websocket");
        std::string big(200000, 'z');
        EXPECT_EQ(echo(client, big), big);
        std::string log = tlspeer::readFile(s_files->path("ws-requests.log"));
        EXPECT_NE(log.find("GET /echo?room=1 HTTP/1.1"), std::string::npos);
        EXPECT_NE(log.find("Host: localhost:" + std::to_string(server.port())), std::string::npos);
    }
}

TEST_F(NWebSocketClientEcho, TLSVerificationFailureEndsTheConnect)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("self.key"));
    tlspeer::Peer server;
    ASSERT_TRUE(startEcho(server, {}, true));
    NSmartPtr<NWebSocketClientGeneric> client = wsClient();
    // The certificate's own code: a chain neither check trusts.
    EXPECT_EQ(client->connect(wsURL("wss://localhost:" + std::to_string(server.port()) + "/"), 5.0).m_code,
        kNSSLErrorUntrusted);
    NSmartPtr<NWebSocketInputStream> input;
    client->inputStream(input);
    EXPECT_FALSE(input);
}

TEST_F(NWebSocketClientEcho, WrongAcceptKeyIsRefused)
{
    tlspeer::Peer server;
    ASSERT_TRUE(startEcho(server, { "--bad-accept" }, false));
    NSmartPtr<NWebSocketClientGeneric> client = wsClient();
    EXPECT_EQ(client->connect(wsURL("ws://127.0.0.1:" + std::to_string(server.port()) + "/"), 5.0).m_code, -1);
}

TEST_F(NWebSocketClientEcho, AsynchronousConnectKeepsTheFrameBehindTheAnswer)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    for (bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        tlspeer::Peer server;
        ASSERT_TRUE(startEcho(server, { "--greet", "welcome" }, tls));
        NSmartPtr<NWebSocketClientGeneric> client = wsClient();
        NSmartPtr<WsConnectAnswer> answer = NMakeObject<WsConnectAnswer>();
        std::string url = std::string(tls ? "wss" : "ws") + "://localhost:" + std::to_string(server.port()) + "/";
        ASSERT_EQ(client->connectAsync(m_loop, wsURL(url),
                      NWebSocketClientCompletion::create(answer.get(), &WsConnectAnswer::connected)).m_code,
            0);
        ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return answer->m_calls > 0; }));
        ASSERT_EQ(answer->m_code, 0);
        NSmartPtr<NWebSocketInputStream> input;
        client->inputStream(input);
        ASSERT_TRUE(input);
        std::string got;
        ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] {
            char buffer[64];
            uint64_t n = 0;
            NResult read = input->read(buffer, sizeof buffer, &n);
            if (read.m_code == kNResultWebSocketTextFrame)
                got.append(buffer, size_t(n));
            return got.size() >= 7;
        }));
        EXPECT_EQ(got, "welcome");
        // Then an echo through the asynchronous write.
        NSmartPtr<NWebSocketOutputStream> output;
        client->outputStream(output);
        ASSERT_EQ(output->writeTextAsync(m_loop, "async text", 10, nullptr).m_code, 0);
        std::string echoed;
        ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] {
            char buffer[64];
            uint64_t n = 0;
            NResult read = input->read(buffer, sizeof buffer, &n);
            if (read.m_code == kNResultWebSocketTextFrame)
                echoed.append(buffer, size_t(n));
            return echoed.size() >= 10;
        }));
        EXPECT_EQ(echoed, "async text");
        client->close();
    }
}

TEST_F(NWebSocketClientEcho, AsynchronousConnectReportsFailures)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("self.key"));
    tlspeer::Peer server;
    ASSERT_TRUE(startEcho(server, {}, true));
    struct Case {
        std::string url;
        int32_t code;
    };
    nettest::Listener closed = nettest::listenOnLoopback();
    int64_t closedPort = closed.endpoint->port();
    closed.socket->close();
    const Case cases[] = {
        { "wss://localhost:" + std::to_string(server.port()) + "/", kNSSLErrorUntrusted }, // verification
        { "ws://127.0.0.1:" + std::to_string(closedPort) + "/", kNResultFail }, // the connector's code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        NSmartPtr<NWebSocketClientGeneric> client = wsClient();
        NSmartPtr<WsConnectAnswer> answer = NMakeObject<WsConnectAnswer>();
        ASSERT_EQ(client->connectAsync(m_loop, wsURL(c.url),
                      NWebSocketClientCompletion::create(answer.get(), &WsConnectAnswer::connected)).m_code,
            0);
        ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return answer->m_calls > 0; }));
        EXPECT_EQ(answer->m_code, c.code);
        EXPECT_EQ(answer->m_calls, 1);
    }
}

} // namespace
