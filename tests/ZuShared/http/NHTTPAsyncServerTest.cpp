#include "ZuShared/http/NHTTPAsyncServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/TestTemporaryPath.h"
#include "tests/support/NTestRealServers.h"

namespace {

// Answers every request with its method, path and body length, echoing the
// body; "/date" keeps a handler-set Date and Server.
class EchoHandler : public NObject {
    N_CLASS(EchoHandler, NObject)
public:
    void handle(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest> request)
    {
        ++m_requests;
        NSmartPtr<NURL> url;
        request->url(url);
        NSmartPtr<NString> method;
        request->method(method);
        NSmartPtr<NData> body;
        request->body(body);
        NSmartPtr<NString> path;
        url->path(path);
        std::string text = std::string(method->utf8String()) + " " + path->utf8String() + " "
            + std::to_string(body ? body->length() : 0);
        m_lastBodyLength = body ? int64_t(body->length()) : 0;
        NSmartPtr<NString> answer;
        NString::withUTF8String(text.c_str(), answer);
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithText(answer, response);
        if (text.find("/date") != std::string::npos) {
            NSmartPtr<NHTTPHeader> header;
            response->header(header);
            (void)header->setValue(NSTR("Date"), NSTR("Mon, 1 Jan 2024 00:00:00 GMT"));
            (void)header->setValue(NSTR("Server"), NSTR("Mine"));
        }
        if (text.find("/auth") != std::string::npos
            && !NHTTPAsyncServer::checkBasicAuthorization(request, NSTR("user"), NSTR("secret"))) {
            response->setStatusCode(401);
        }
        server->sendResponse(connection, response, false);
    }
    std::atomic<int> m_requests { 0 };
    int64_t m_lastBodyLength = -1;
};

// Answers each request from a thread of its own and waits for that thread
// before it returns, as a handler that hands its work on may do: the
// server's lock must not be held while a handler runs.
class ThreadedHandler : public NObject {
    N_CLASS(ThreadedHandler, NObject)
public:
    void handle(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest> request)
    {
        ++m_requests;
        NSmartPtr<NURL> url;
        request->url(url);
        NSmartPtr<NString> path;
        url->path(path);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread worker([server, connection, answered, text = std::string(path->utf8String())]() {
            NSmartPtr<NString> answer;
            NString::withUTF8String(("answer " + text).c_str(), answer);
            NSmartPtr<NHTTPResponse> response;
            NHTTPResponse::createWithText(answer, response);
            server->sendResponse(connection, response, false);
            *answered = true;
        });
        int64_t begin = NTime::now();
        while (!*answered && NTime::now() - begin < 3000000)
            usleep(1000);
        if (!*answered)
            ++m_stuck;
        m_workers.push_back(std::move(worker));
    }
    void joinAll()
    {
        for (std::thread& worker : m_workers)
            worker.join();
        m_workers.clear();
    }
    std::atomic<int> m_requests { 0 };
    std::atomic<int> m_stuck { 0 };
    std::vector<std::thread> m_workers;
};

class WebSocketRecorder : public NObject {
    N_CLASS(WebSocketRecorder, NObject)
public:
    void upgraded(NSmartPtr<NHTTPAsyncServer>, NSmartPtr<NHTTPRequest> request, NSmartPtr<NWebSocketInputStream> input,
        NSmartPtr<NWebSocketOutputStream> output)
    {
        m_request = request;
        m_input = input;
        m_output = output;
    }
    NSmartPtr<NHTTPRequest> m_request;
    NSmartPtr<NWebSocketInputStream> m_input;
    NSmartPtr<NWebSocketOutputStream> m_output;
};

// A blocking loopback client on its own thread: sends each text in turn and
// collects what comes back until the server closes or a second passes
// without data.
class RawClient {
public:
    RawClient(int64_t port, std::vector<std::string> sends)
    {
        m_thread = std::thread([this, port, sends]() { run(port, sends); });
    }
    ~RawClient() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string m_received;
    bool m_closedByPeer = false;
    std::atomic<bool> m_done { false };

private:
    void run(int64_t port, const std::vector<std::string>& sends)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            for (const std::string& text : sends) {
                size_t sent = 0;
                while (sent < text.size()) {
                    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                // Lets the answer to this part arrive before the next.
                char buffer[65536];
                for (;;) {
                    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n == 0) {
                        m_closedByPeer = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    m_received.append(buffer, size_t(n));
                    if (m_received.find("\r\n\r\n") != std::string::npos && text.find("Upgrade") != std::string::npos)
                        break;
                }
                if (m_closedByPeer)
                    break;
            }
        }
        close(fd);
        m_done = true;
    }
    std::thread m_thread;
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

int64_t gFakeNow = 0;
int64_t fakeClock()
{
    return gFakeNow;
}

class AsyncServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NIOLoop::create(m_loop);
        m_listener = nettest::listenOnLoopback();
        ASSERT_TRUE(m_listener.socket);
        m_port = m_listener.endpoint->port();
        NSmartPtr<NMutableArray> sockets;
        NMutableArray::withObject(m_listener.socket.get(), sockets);
        m_server = NMakeObject<NHTTPAsyncServer>(sockets.get());
        m_handler = NMakeObject<EchoHandler>();
        m_websockets = NMakeObject<WebSocketRecorder>();
    }
    void TearDown() override
    {
        m_server->stop();
        m_server = nullptr;
        m_listener.socket->close();
        NHTTPAsyncServer::setClockForTesting(nullptr);
    }
    void addHandler() { m_server->m_requestHandlers.add(m_handler.get(), &EchoHandler::handle); }
    void addWebSocketListener()
    {
        m_server->m_webSocketListeners.add(m_websockets.get(), &WebSocketRecorder::upgraded);
    }
    void runClient(RawClient& client)
    {
        EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return client.m_done.load(); }, 10.0));
        client.join();
    }
    // Python's standard library as a websocket client on `port` (through
    // its ssl module, trusting `caFile`, when one is given): a random key,
    // the accept value computed there with hashlib, then the masked text
    // frame "hi". Returns what the client printed ("accept-ok" when the
    // 101 answer carried the right accept value). The wait, with the
    // client's socket limit, only catches a hang: on a machine running four
    // times as many jobs as it has cores the client's start and the
    // server's answer together took over 5 s.
    std::string runPythonWebSocketClient(int64_t port, const std::string& caFile, double wait)
    {
        std::string script = "import socket, ssl, os, base64, hashlib, sys\n"
                             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 120)\n"
                             "if len(sys.argv) > 2:\n"
                             "    context = ssl.create_default_context(cafile=sys.argv[2])\n"
                             "    s = context.wrap_socket(s, server_hostname='localhost')\n"
                             "key = base64.b64encode(os.urandom(16)).decode()\n"
                             "s.sendall(('GET /ws HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n'\n"
                             "  'Sec-WebSocket-Key: ' + key + '\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n').encode())\n"
                             "got = b''\n"
                             "while b'\\r\\n\\r\\n' not in got:\n"
                             "    part = s.recv(4096)\n"
                             "    if not part: break\n"
                             "    got += part\n"
                             "want = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()\n"
                             "ok = got.startswith(b'HTTP/1.1 101') and ('Sec-WebSocket-Accept: ' + want).encode() in got\n"
                             "mask = os.urandom(4)\n"
                             "s.sendall(bytes([0x81, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b'hi')))\n"
                             "print('accept-ok' if ok else 'accept-bad ' + repr(got), flush=True)\n";
        std::string path = testpath::temporaryPattern("zu-ws-client");
        int descriptor = mkstemp(path.data());
        EXPECT_GE(descriptor, 0);
        if (descriptor < 0)
            return "no script file";
        FILE* file = fdopen(descriptor, "w");
        EXPECT_TRUE(file);
        if (!file) {
            close(descriptor);
            unlink(path.c_str());
            return "no script file";
        }
        fputs(script.c_str(), file);
        fclose(file);
        std::string output;
        std::atomic<bool> done { false };
        std::thread runner([&]() {
            output = tlspeer::run("python3 " + path + " " + std::to_string(port) + (caFile.empty() ? "" : " " + caFile)
                + " 2>&1");
            done = true;
        });
        EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return done.load(); }, wait));
        runner.join();
        unlink(path.c_str());
        return output;
    }
    // The masked frame "hi" the Python client sent, read back from the
    // upgraded connection's websocket stream.
    void expectClientFrameRead()
    {
        char text[2] = {};
        uint64_t got = 0;
        NResult read = m_websockets->m_input->read(text, 2, &got);
        EXPECT_EQ(read.m_code, -151); // payload of a text frame
        EXPECT_EQ(std::string(text, size_t(got)), "hi");
    }

    NSmartPtr<NIOLoop> m_loop;
    nettest::Listener m_listener;
    int64_t m_port = 0;
    NSmartPtr<NHTTPAsyncServer> m_server;
    NSmartPtr<EchoHandler> m_handler;
    NSmartPtr<WebSocketRecorder> m_websockets;
};

TEST_F(AsyncServerTest, AnswersWithServerDateAndConnectionRules)
{
    addHandler();
    m_server->start(m_loop);
    std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string keep = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: KEEP-Alive\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> sends;
        size_t responses;
        bool closed;
        const char* expect;
    } cases[] = {
        { "no Connection header closes", { get, get }, 1, true, "Connection: close" },
        { "keep-alive in any case reuses", { keep, keep, get }, 3, true, "Connection: keep-alive" },
        { "handler-set Date and Server stay", { "GET /date HTTP/1.1\r\nHost: x\r\n\r\n" }, 1, true,
            "Date: Mon, 1 Jan 2024 00:00:00 GMT" },
        { "HTTP/1.0", { "GET /old HTTP/1.0\r\nHost: x\r\n\r\n" }, 1, true, "GET /old 0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(m_port, c.sends);
        runClient(client);
        EXPECT_EQ(countOf(client.m_received, "HTTP/1.1 200"), c.responses) << client.m_received;
        EXPECT_EQ(client.m_closedByPeer, c.closed);
        EXPECT_NE(client.m_received.find(c.expect), std::string::npos) << client.m_received;
        if (std::string(c.name).find("Date") == std::string::npos) {
            EXPECT_NE(client.m_received.find("Server: NHTTPAsyncServer/1.0"), std::string::npos);
            EXPECT_NE(client.m_received.find(" GMT\r\n"), std::string::npos);
        } else {
            EXPECT_NE(client.m_received.find("Server: Mine"), std::string::npos);
        }
    }
    EXPECT_EQ(m_server->connectionCount(), 0u);
}

// Requests already read with an earlier one (pipelined, or a body in the
// header's packet) reach the handler without the server's lock held: the
// handler's thread answers while the handler waits for it.
TEST_F(AsyncServerTest, HandlerRunsUnlockedForBufferedRequests)
{
    NSmartPtr<ThreadedHandler> handler = NMakeObject<ThreadedHandler>();
    m_server->m_requestHandlers.add(handler.get(), &ThreadedHandler::handle);
    m_server->start(m_loop);
    // The last request of each write lets the connection close, so that
    // the client need not wait for silence.
    std::string keep = "Host: x\r\nConnection: keep-alive\r\n";
    std::string last = "Host: x\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int requests;
    } cases[] = {
        { "two GETs in one write", "GET /1 HTTP/1.1\r\n" + keep + "\r\nGET /2 HTTP/1.1\r\n" + last + "\r\n", 2 },
        { "a body with its header", "POST /p HTTP/1.1\r\n" + last + "Content-Length: 5\r\n\r\nhello", 1 },
        { "three requests, bodies between",
            "POST /a HTTP/1.1\r\n" + keep + "Content-Length: 2\r\n\r\nabGET /b HTTP/1.1\r\n" + keep
                + "\r\nPOST /c HTTP/1.1\r\n" + last + "Content-Length: 1\r\n\r\nz",
            3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler->m_requests = 0;
        handler->m_stuck = 0;
        RawClient client(m_port, { c.bytes });
        runClient(client);
        handler->joinAll();
        EXPECT_EQ(handler->m_requests.load(), c.requests);
        EXPECT_EQ(handler->m_stuck.load(), 0) << "a handler ran with the server's lock held";
        EXPECT_EQ(countOf(client.m_received, "HTTP/1.1 200"), size_t(c.requests)) << client.m_received;
        EXPECT_TRUE(client.m_closedByPeer);
    }
}

// A request without a Host field is answered 400 and the connection closes;
// the handler never sees it.
TEST_F(AsyncServerTest, RequestWithoutHostGets400)
{
    addHandler();
    m_server->start(m_loop);
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        { "HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" },
        { "HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n" },
        { "absolute form without Host", "GET http://x/a HTTP/1.1\r\n\r\n" },
        { "two Host fields", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" },
        { "empty Host", "GET /a HTTP/1.1\r\nHost: \r\n\r\n" },
        { "with a body", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_handler->m_requests = 0;
        RawClient client(m_port, { c.request, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n" });
        runClient(client);
        EXPECT_EQ(client.m_received.rfind("HTTP/1.1 400", 0), 0u) << client.m_received;
        EXPECT_NE(client.m_received.find("Connection: close"), std::string::npos) << client.m_received;
        EXPECT_EQ(countOf(client.m_received, "HTTP/1.1"), 1u) << client.m_received;
        EXPECT_TRUE(client.m_closedByPeer);
        EXPECT_EQ(m_handler->m_requests.load(), 0);
    }
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == 0; }));
}

TEST_F(AsyncServerTest, BodyLimitLengthSpellingAndTransferEncoding)
{
    addHandler();
    m_server->start(m_loop);
    std::string limit(524288, 'b');
    struct Case {
        const char* name;
        std::string request;
        bool answered;
        int64_t bodyLength;
    } cases[] = {
        { "body at the limit", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n" + limit, true, 524288 },
        { "body over the limit", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 524289\r\n\r\n" + limit + "b", false, -1 },
        // The body of a lower-case length is the body, not a next request.
        { "lower-case length", "POST /p HTTP/1.1\r\nHost: x\r\ncontent-length: 34\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            true, 34 },
        { "chunked refused", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, -1 },
        { "bad length refused", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\nab", false, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_handler->m_requests = 0;
        m_handler->m_lastBodyLength = -1;
        RawClient client(m_port, { c.request });
        runClient(client);
        EXPECT_EQ(client.m_received.find("HTTP/1.1 200") != std::string::npos, c.answered) << client.m_received;
        EXPECT_EQ(client.m_received.find("smuggled"), std::string::npos);
        EXPECT_TRUE(client.m_closedByPeer);
        EXPECT_EQ(m_handler->m_requests.load(), c.answered ? 1 : 0);
        EXPECT_EQ(m_handler->m_lastBodyLength, c.bodyLength);
    }
}

TEST_F(AsyncServerTest, WebSocketUpgrade)
{
    addWebSocketListener();
    m_server->start(m_loop);
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    {
        RawClient client(m_port, { upgrade });
        runClient(client);
        EXPECT_NE(client.m_received.find("HTTP/1.1 101"), std::string::npos) << client.m_received;
        EXPECT_NE(client.m_received.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
        EXPECT_NE(client.m_received.find("Upgrade: websocket"), std::string::npos);
        EXPECT_TRUE(m_websockets->m_input && m_websockets->m_output && m_websockets->m_request);
        EXPECT_EQ(m_server->connectionCount(), 0u);
    }
    std::string old = upgrade;
    old.replace(old.find("Version: 13"), 11, "Version: 12");
    std::string keyless = upgrade;
    keyless.replace(keyless.find("Sec-WebSocket-Key"), 17, "X-Other");
    for (const std::string& request : { old, keyless }) {
        m_websockets->m_input = nullptr;
        RawClient client(m_port, { request });
        runClient(client);
        EXPECT_TRUE(client.m_received.empty()) << client.m_received;
        EXPECT_TRUE(client.m_closedByPeer);
        EXPECT_FALSE(m_websockets->m_input);
    }
}

// Python's standard library as the client: a random key, the accept value
// computed there with hashlib, and a masked frame that the server's
// websocket input stream must read back.
TEST_F(AsyncServerTest, PythonClientUpgrade)
{
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("python3 missing");
    addWebSocketListener();
    m_server->start(m_loop);
    std::string output = runPythonWebSocketClient(m_port, "", 90.0);
    EXPECT_NE(output.find("accept-ok"), std::string::npos) << output;
    ASSERT_TRUE(m_websockets->m_input);
    EXPECT_EQ(m_server->connectionCount(), 0u);
    expectClientFrameRead();
}

// Refuses every upgrade through the decider.
class Refuser : public NObject {
    N_CLASS(Refuser, NObject)
public:
    void decide(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest> request)
    {
        server->acceptWebSocket(connection, request, false);
    }
};

TEST_F(AsyncServerTest, RefusedUpgradeGets403)
{
    addWebSocketListener();
    NSmartPtr<Refuser> refuser = NMakeObject<Refuser>();
    m_server->m_upgradeDeciders.add(refuser.get(), &Refuser::decide);
    m_server->start(m_loop);
    RawClient client(m_port, { "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\nSec-WebSocket-Version: 13\r\n\r\n" });
    runClient(client);
    EXPECT_NE(client.m_received.find("HTTP/1.1 403"), std::string::npos) << client.m_received;
    EXPECT_NE(client.m_received.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == 0; }));
    EXPECT_FALSE(m_websockets->m_input);
}

TEST(AsyncServerAuthorization, BasicCheck)
{
    struct Case {
        const char* header;
        bool passes;
    } cases[] = {
        { "Basic dXNlcjpzZWNyZXQ=", true },
        { "Basic dXNlcjp3cm9uZw==", false },
        { "basic dXNlcjpzZWNyZXQ=", false },
        { nullptr, false },
    };
    for (const Case& c : cases) {
        NSmartPtr<NURL> url;
        NURL::withString(NSTR("http://x/"), url);
        NSmartPtr<NHTTPRequest> request;
        NHTTPRequest::create(url, nullptr, request);
        if (c.header) {
            NSmartPtr<NHTTPHeader> header;
            request->header(header);
            NSmartPtr<NString> value;
            NString::withUTF8String(c.header, value);
            (void)header->setValue(NSTR("authorization"), value);
        }
        EXPECT_EQ(NHTTPAsyncServer::checkBasicAuthorization(request, NSTR("user"), NSTR("secret")), c.passes)
            << (c.header ? c.header : "(none)");
        EXPECT_TRUE(NHTTPAsyncServer::checkBasicAuthorization(request, nullptr, NSTR("secret")));
    }
}

TEST_F(AsyncServerTest, SweepKeepsFreshAndDropsIdleConnections)
{
    gFakeNow = 1000000000;
    NHTTPAsyncServer::setClockForTesting(fakeClock);
    addHandler();
    m_server->start(m_loop);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == 1; }));
    // Just accepted: kept by a sweep at once.
    m_server->sweep();
    EXPECT_EQ(m_server->connectionCount(), 1u);
    gFakeNow += 60 * 1000000;
    m_server->sweep();
    EXPECT_EQ(m_server->connectionCount(), 1u);
    gFakeNow += 1000001;
    m_server->sweep();
    EXPECT_EQ(m_server->connectionCount(), 0u);
    char byte;
    timeval timeout { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

TEST(AsyncServerWebSocket, AcceptValue)
{
    NSmartPtr<NString> value;
    NHTTPAsyncServer::webSocketAcceptValue(NSTR("dGhlIHNhbXBsZSBub25jZQ=="), value);
    ASSERT_TRUE(value);
    EXPECT_STREQ(value->utf8String(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// curl as the client: keep-alive reuse over one connection, and HTTPS with
// the test CA.
TEST_F(AsyncServerTest, CurlKeepAliveAndHTTPS)
{
    if (system("command -v curl >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("curl missing");
    addHandler();
    tlspeer::Certificates certificates;
    ASSERT_TRUE(certificates.ready());
    nettest::Listener secure = nettest::listenOnLoopback();
    ASSERT_TRUE(secure.socket);
    m_server->addSSLSocket(secure.socket, certificates.data("leaf.pem"), certificates.data("leaf.key"));
    m_server->start(m_loop);
    std::string plain = "http://127.0.0.1:" + std::to_string(m_port);
    std::string tls = "https://localhost:" + std::to_string(secure.endpoint->port());
    struct Case {
        std::string command;
        std::string expect;
    } cases[] = {
        { "curl -sv --http1.1 -H 'Connection: keep-alive' " + plain + "/one " + plain + "/two 2>&1",
            "Re-using existing connection" },
        { "curl -s --http1.0 " + plain + "/ten", "GET /ten 0" },
        { "curl -s --cacert " + certificates.path("ca.pem") + " --resolve localhost:"
                + std::to_string(secure.endpoint->port()) + ":127.0.0.1 -d hello " + tls + "/secure",
            "POST /secure 5" },
    };
    for (const Case& c : cases) {
        std::string output;
        std::atomic<bool> done { false };
        std::thread runner([&]() {
            output = tlspeer::run(c.command);
            done = true;
        });
        EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return done.load(); }, 10.0));
        runner.join();
        EXPECT_NE(output.find(c.expect), std::string::npos) << c.command << "\n" << output;
    }
    secure.socket->close();
}

// Over TLS a kept-alive connection is answered again, and a connection
// whose answer went out without keep-alive is let go at once, as over plain
// TCP: curl sends two requests over one HTTPS connection, then one more on
// a connection of its own, and each connection is gone from the server once
// its last answer was written. Once the end of a write over TLS reached no
// connection (its completion names the socket's stream under the session):
// the second request was never answered, and every HTTPS connection stayed
// until the sweep.
TEST_F(AsyncServerTest, HTTPSConnectionsAreAnsweredAgainAndLetGo)
{
    if (system("command -v curl >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("curl missing");
    addHandler();
    tlspeer::Certificates certificates;
    ASSERT_TRUE(certificates.ready());
    nettest::Listener secure = nettest::listenOnLoopback();
    ASSERT_TRUE(secure.socket);
    m_server->addSSLSocket(secure.socket, certificates.data("leaf.pem"), certificates.data("leaf.key"));
    m_server->start(m_loop);
    std::string port = std::to_string(secure.endpoint->port());
    std::string tls = "https://localhost:" + port;
    std::string curl = "curl -sv --max-time 120 --http1.1 --cacert " + certificates.path("ca.pem") + " --resolve localhost:"
        + port + ":127.0.0.1 ";
    struct Case {
        std::string command;
        std::vector<std::string> expect;
    } cases[] = {
        { curl + "-H 'Connection: keep-alive' " + tls + "/one " + tls + "/two 2>&1",
            { "GET /one 0", "GET /two 0", "Re-using existing connection" } },
        { curl + tls + "/three 2>&1", { "GET /three 0" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int before = m_handler->m_requests;
        std::string output;
        std::atomic<bool> done { false };
        std::thread runner([&]() {
            output = tlspeer::run(c.command);
            done = true;
        });
        EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return done.load(); }, 150.0));
        runner.join();
        for (const std::string& expected : c.expect)
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
        EXPECT_EQ(m_handler->m_requests - before, int(c.expect.size() > 1 ? 2 : 1));
        // Both over the one connection: curl connects again only when the
        // server dropped the kept-alive one without answering.
        EXPECT_EQ(countOf(output, "* Connected to "), 1u) << output;
        // The answer that ends the connection was written once curl has it:
        // the server lets go of it on its next turns, not at the sweep.
        EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == 0; }, 30.0))
            << m_server->connectionCount() << " connections left";
    }
    secure.socket->close();
}

// A websocket upgrade over the TLS listener, with Python's ssl module as the
// client: the 101 answer, then the server's websocket listener gets the
// streams, and a masked frame the client sent reads back from them. Once
// the listener was never told (the end of the 101's write reached no
// connection), so the upgraded connection was left to the sweep.
TEST_F(AsyncServerTest, WebSocketUpgradeOverTLS)
{
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("python3 missing");
    addWebSocketListener();
    tlspeer::Certificates certificates;
    ASSERT_TRUE(certificates.ready());
    nettest::Listener secure = nettest::listenOnLoopback();
    ASSERT_TRUE(secure.socket);
    m_server->addSSLSocket(secure.socket, certificates.data("leaf.pem"), certificates.data("leaf.key"));
    m_server->start(m_loop);
    std::string output = runPythonWebSocketClient(secure.endpoint->port(), certificates.path("ca.pem"), 150.0);
    EXPECT_NE(output.find("accept-ok"), std::string::npos) << output;
    // The 101 went out before the client read it: its write's end is on
    // the loop by now or on its next turns.
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() { return bool(m_websockets->m_input); }, 30.0))
        << "the websocket listener was not told";
    EXPECT_EQ(m_server->connectionCount(), 0u);
    expectClientFrameRead();
    secure.socket->close();
}

} // namespace

namespace {

// The descriptors open in this process.
size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.';
        closedir(folder);
    }
    return count > 0 ? count - 1 : 0; // the folder's own
}

double threadCPUSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t lineCount(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

int connectLoopback(int64_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` on a thread of its own on which every accept fails with
// EMFILE, as it does for a process out of descriptors: the kernel answers
// so, through a seccomp filter that ends with the thread. (Taking every
// descriptor of the test's process instead also fails the undefined
// behaviour sanitizer's own checks, which need a pipe.)
void onThreadOutOfDescriptors(const std::function<void()>& body, bool& filtered)
{
    std::thread thread([&]() {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program { static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter };
        filtered = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (filtered)
            body();
    });
    thread.join();
}

} // namespace

// Out of descriptors, every accept fails while a connection waits. The
// server tries again a second later, not at once: over a second its loop's
// thread spends a fraction of it, and the failure is logged once (a few
// lines in all), where the listener re-armed at once spun a core and wrote
// a line per try. Once accepts work again the waiting client is served.
TEST_F(AsyncServerTest, FailedAcceptsBackOffAndLogOnce)
{
    addHandler();
    m_server->start(m_loop);
    int client = connectLoopback(m_port);
    ASSERT_GE(client, 0);
    const std::string request = "GET /waited HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    double cpu = 0;
    std::string logged;
    {
        NLogCapture log;
        bool filtered = false;
        onThreadOutOfDescriptors([&]() {
            double before = threadCPUSeconds();
            auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
                (void)m_loop->run(0.05);
            cpu = threadCPUSeconds() - before;
        }, filtered);
        ASSERT_TRUE(filtered) << "no seccomp filter: " << std::strerror(errno);
        logged = log.text();
    }
    std::printf("out of descriptors for 1 s: %.3f s of the loop's processor time, %zu log lines\n", cpu,
        lineCount(logged));
    EXPECT_LT(cpu, 0.3);
    EXPECT_LE(lineCount(logged), 10u) << logged.substr(0, 4000);
    EXPECT_EQ(countOf(logged, "failed wait accept on http socket"), 1u) << logged.substr(0, 4000);

    NLogCapture log;
    std::string answer;
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() {
        char buffer[4096];
        ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, size_t(got));
        return answer.find("GET /waited 0") != std::string::npos;
    }, 10.0)) << answer;
    EXPECT_TRUE(log.contains("accepting again on http socket")) << log.text();
    close(client);
}

// A server that goes while a handshake waits for the client: the
// connection goes with it (the client sees its end), and the client's
// records that come after reach nothing.
TEST_F(AsyncServerTest, ServerGoneWhileAHandshakeWaits)
{
    tlspeer::Certificates certificates;
    ASSERT_TRUE(certificates.ready());
    nettest::Listener secure = nettest::listenOnLoopback();
    ASSERT_TRUE(secure.socket);
    NSmartPtr<NMutableArray> none;
    NMutableArray::create(none);
    NSmartPtr<NHTTPAsyncServer> server = NMakeObject<NHTTPAsyncServer>(none.get());
    server->addSSLSocket(secure.socket, certificates.data("leaf.pem"), certificates.data("leaf.key"));
    server->start(m_loop);
    int client = connectLoopback(secure.endpoint->port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() { return server->connectionCount() == 1; }));
    server->stop();
    server = nullptr;
    const unsigned char header[] = { 0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00 };
    (void)send(client, header, sizeof header, MSG_NOSIGNAL);
    (void)m_loop->run(0.2);
    char byte;
    timeval timeout { 2, 0 };
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ssize_t got = recv(client, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the connection outlived its server: " << got
                                                              << " " << std::strerror(errno);
    close(client);
    secure.socket->close();
}

// Stopped while a failed listener waits for its next try, the server tries
// no more; started again, it accepts at once: the waiting client is served
// well before the try that was cancelled would have come.
TEST_F(AsyncServerTest, StopAndStartAcrossAFailedAccept)
{
    addHandler();
    m_server->start(m_loop);
    int client = connectLoopback(m_port);
    ASSERT_GE(client, 0);
    const std::string request = "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    bool filtered = false;
    NLogCapture log;
    onThreadOutOfDescriptors([&]() {
        (void)nettest::pumpUntil(m_loop, [&]() { return log.holdsNow("failed wait accept on http socket"); }, 5.0);
        m_server->stop();
    }, filtered);
    ASSERT_TRUE(filtered);
    EXPECT_TRUE(log.contains("failed wait accept on http socket"));
    // Stopped: nothing is accepted, also not when the cancelled try was due.
    (void)m_loop->run(1.3);
    EXPECT_EQ(m_server->connectionCount(), 0u);
    m_server->start(m_loop);
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() {
        char buffer[4096];
        ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, size_t(got));
        return answer.find("GET /again 0") != std::string::npos;
    }, 10.0)) << answer;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
    close(client);
}

// TLS clients that connect and say nothing, or stop halfway through a
// record, while curl asks over HTTPS: their handshakes wait on the loop
// instead of holding it, so curl is answered while every one of them is
// still connected and waiting (a handshake step that waited for a silent
// client held the loop until the client's read failed, 60 s, and dropped
// it before anything else was served). The silent connections are dropped
// by the sweep like any idle one, and give their descriptors back.
TEST_F(AsyncServerTest, SilentTLSClientsDoNotHoldTheLoop)
{
    if (system("command -v curl >/dev/null 2>&1") != 0)
        ZU_REAL_SERVER_MISSING("curl missing");
    gFakeNow = NTime::now();
    NHTTPAsyncServer::setClockForTesting(fakeClock);
    addHandler();
    tlspeer::Certificates certificates;
    ASSERT_TRUE(certificates.ready());
    nettest::Listener secure = nettest::listenOnLoopback();
    ASSERT_TRUE(secure.socket);
    m_server->addSSLSocket(secure.socket, certificates.data("leaf.pem"), certificates.data("leaf.key"));
    m_server->start(m_loop);
    int64_t port = secure.endpoint->port();
    size_t descriptors = openDescriptors();

    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(connectLoopback(port));
    // A handshake record's header that promises 512 bytes, and no more.
    int halfway = connectLoopback(port);
    const unsigned char header[] = { 0x16, 0x03, 0x01, 0x02, 0x00, 0x01 };
    ASSERT_EQ(send(halfway, header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
    silent.push_back(halfway);
    for (int fd : silent)
        ASSERT_GE(fd, 0);
    // Every silent client accepted and its handshake begun before curl asks
    // (a loop held by the first one's handshake gets no further).
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == silent.size(); }, 60.0))
        << m_server->connectionCount() << " of " << silent.size() << " silent clients listed";

    std::string output;
    std::atomic<bool> done { false };
    auto start = std::chrono::steady_clock::now();
    std::thread runner([&]() {
        output = tlspeer::run("curl -s --max-time 120 --cacert " + certificates.path("ca.pem")
            + " --resolve localhost:" + std::to_string(port) + ":127.0.0.1 https://localhost:" + std::to_string(port)
            + "/secure");
        done = true;
    });
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return done.load(); }, 150.0));
    runner.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("curl answered in %.2f s beside %zu silent TLS clients\n", seconds, silent.size());
    EXPECT_EQ(output, "GET /secure 0");
    // curl's connection goes once its answer is written; the silent ones
    // are all still there, their handshakes waiting, and still connected.
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return m_server->connectionCount() == silent.size(); }, 30.0));
    EXPECT_EQ(m_server->connectionCount(), silent.size());
    for (int fd : silent) {
        char byte;
        ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            << "a silent client was dropped before the sweep: " << got;
    }

    // The sweep drops what never finished its handshake; the descriptors
    // come back.
    gFakeNow += 61 * 1000000;
    m_server->sweep();
    EXPECT_EQ(m_server->connectionCount(), 0u);
    for (int fd : silent) {
        char byte;
        timeval timeout { 2, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "a silent client is still connected";
        close(fd);
    }
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&]() { return openDescriptors() <= descriptors; }, 30.0))
        << openDescriptors() << " descriptors open, " << descriptors << " before";
    secure.socket->close();
}
