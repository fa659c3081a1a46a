#include "ZuShared/http/NHTTPMessageInputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPChunkedOutputStream.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NInputStreamAsyncReader.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NScriptedInputStream.h"

using namespace httptest;

namespace {

// Records the two listener lists' reports in order: "header 0", "message -1".
class MessageStreamRecorder : public NObject {
    N_CLASS(MessageStreamRecorder, NObject)
public:
    void onHeader(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
    {
        m_reports.push_back("header " + std::to_string(result.m_code));
        m_stream = stream.get();
    }
    void onMessage(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
    {
        m_reports.push_back("message " + std::to_string(result.m_code));
        m_stream = stream.get();
    }

    std::vector<std::string> m_reports;
    NHTTPMessageInputStream* m_stream = nullptr;
};

// A message stream over a scripted inner stream, a loop on the test's thread
// and a recorder on both lists.
struct MessageStreamFixture {
    explicit MessageStreamFixture(NHTTPMessageMode mode)
    {
        inner = NMakeObject<NScriptedInputStream>();
        NHTTPMessageInputStream::create(inner, mode, stream);
        NIOLoop::create(loop);
        recorder = NMakeObject<MessageStreamRecorder>();
        stream->headerListeners().add(recorder.get(), &MessageStreamRecorder::onHeader);
        stream->messageListeners().add(recorder.get(), &MessageStreamRecorder::onMessage);
    }
    ~MessageStreamFixture() { stream->cancelRead(); }

    void feed(const std::string& bytes) { inner->feed(bytes.data(), bytes.size()); }
    bool pumpUntilReports(size_t count)
    {
        return nettest::pumpUntil(loop, [&] { return recorder->m_reports.size() >= count; });
    }
    // Everything the stream hands out now (buffered bytes first).
    std::string readNow()
    {
        std::string got;
        char buffer[4096];
        for (;;) {
            uint64_t count = 0;
            NResult result = stream->read(buffer, sizeof buffer, &count);
            if (result.failed() || !count)
                break;
            got.append(buffer, size_t(count));
        }
        return got;
    }
    std::string requestTarget()
    {
        NSmartPtr<NHTTPRequest> request;
        stream->request(request);
        if (!request)
            return "(null)";
        NSmartPtr<NURL> url;
        request->url(url);
        NSmartPtr<NString> resource;
        url->resourceString(resource);
        return text(resource);
    }

    NSmartPtr<NScriptedInputStream> inner;
    NSmartPtr<NHTTPMessageInputStream> stream;
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<MessageStreamRecorder> recorder;
};

TEST(NHTTPMessageInputStream, BytesBehindAHeaderAreReadFirst)
{
    MessageStreamFixture f(NHTTPMessageMode::Response);
    const std::string tail(100, 't');
    f.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + tail);
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    EXPECT_EQ(f.recorder->m_reports, std::vector<std::string> { "header 0" });
    EXPECT_EQ(f.recorder->m_stream, f.stream.get());
    NSmartPtr<NHTTPResponse> response;
    f.stream->response(response);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 101);

    // While bytes are buffered the stream is ready whatever the inner one says.
    EXPECT_EQ(f.stream->wait(0).m_code, 0);
    f.feed("inner");
    char first[150];
    uint64_t count = 0;
    ASSERT_EQ(f.stream->read(first, sizeof first, &count).m_code, 0);
    EXPECT_EQ(std::string(first, size_t(count)), tail);
    EXPECT_EQ(f.readNow(), "inner");
    EXPECT_EQ(f.stream->wait(0).m_code, kNResultSocketEmpty);
}

TEST(NHTTPMessageInputStream, BodyInSeveralReads)
{
    MessageStreamFixture f(NHTTPMessageMode::Request);
    f.feed("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    EXPECT_EQ(f.requestTarget(), "/upload");
    // Nothing more is read until the owner asks for the body.
    f.feed("abc");
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.inner->readCalls(), 1);

    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return f.inner->readCalls() >= 2; }));
    f.feed("defg");
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return f.inner->readCalls() >= 3; }));
    EXPECT_EQ(f.recorder->m_reports.size(), 1u);
    f.feed("hijNEXT");
    ASSERT_TRUE(f.pumpUntilReports(2));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_reports, (std::vector<std::string> { "header 0", "message 0" }));
    NSmartPtr<NHTTPRequest> request;
    f.stream->request(request);
    ASSERT_TRUE(request);
    NSmartPtr<NData> body;
    request->body(body);
    EXPECT_EQ(bytes(body), "abcdefghij");
    EXPECT_EQ(f.readNow(), "NEXT");
}

TEST(NHTTPMessageInputStream, AHeaderOneByteAtATimeIsReportedOnce)
{
    MessageStreamFixture f(NHTTPMessageMode::Response);
    f.inner->setChunkLimit(1);
    const std::string wire = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n";
    f.feed(wire + "rest");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_reports, std::vector<std::string> { "header 0" });
    EXPECT_EQ(f.inner->readCalls(), int(wire.size()));
    EXPECT_EQ(f.readNow(), "rest");
}

TEST(NHTTPMessageInputStream, FailuresReachTheHeaderListeners)
{
    struct Case {
        const char* wire;
        bool end;
        const char* report;
    };
    const Case cases[] = {
        { "HTTP/1.1 200 OK\r\nX-A: ", true, "header -103" },
        { "HTTP/1.1 200\r\n\r\n", false, "header -1" },
        { "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false, "header -603" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        MessageStreamFixture f(NHTTPMessageMode::Response);
        f.feed(c.wire);
        if (c.end)
            f.inner->end();
        f.stream->readMessageAsync(f.loop);
        ASSERT_TRUE(f.pumpUntilReports(1));
        EXPECT_EQ(f.recorder->m_reports, std::vector<std::string> { c.report });
    }

    // A line that never ends is cut off at the limit, not buffered for ever.
    MessageStreamFixture f(NHTTPMessageMode::Request);
    f.stream->readMessageAsync(f.loop);
    f.feed("GET /" + std::string(20000, 'a'));
    ASSERT_TRUE(f.pumpUntilReports(1));
    EXPECT_EQ(f.recorder->m_reports, std::vector<std::string> { "header -602" });
}

// A keep-alive connection: each request without a body is reported with its
// header, and the next readMessageAsync reads the next request.
TEST(NHTTPMessageInputStream, NextMessageAfterOneWithoutBody)
{
    MessageStreamFixture f(NHTTPMessageMode::Request);
    f.feed("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
           "GET /b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
           "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    EXPECT_EQ(f.requestTarget(), "/a");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(2));
    EXPECT_EQ(f.requestTarget(), "/b");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(3));
    EXPECT_EQ(f.requestTarget(), "/c");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(4));
    EXPECT_EQ(f.recorder->m_reports, (std::vector<std::string> { "header 0", "header 0", "header 0", "message 0" }));
    NSmartPtr<NHTTPRequest> request;
    f.stream->request(request);
    NSmartPtr<NData> body;
    request->body(body);
    EXPECT_EQ(bytes(body), "ok");
}

TEST(NHTTPMessageInputStream, CancelledReadReportsNothing)
{
    MessageStreamFixture f(NHTTPMessageMode::Response);
    f.stream->readMessageAsync(f.loop);
    (void)f.loop->run(0.03);
    f.stream->cancelRead();
    f.feed("HTTP/1.1 200 OK\r\n\r\n");
    (void)f.loop->run(0.1);
    EXPECT_TRUE(f.recorder->m_reports.empty());
    // Reading again picks up where it stood.
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    EXPECT_EQ(f.recorder->m_reports, std::vector<std::string> { "header 0" });
}

// Over a real socket: a response and its body in pieces; the response holds
// the body; the socket is the inner stream's.
TEST(NHTTPMessageInputStream, ResponseOverASocket)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    NSmartPtr<NSocketInputStream> socketInput;
    NSocketInputStream::create(pair.client, socketInput);
    NSmartPtr<NHTTPMessageInputStream> stream;
    NHTTPMessageInputStream::create(socketInput, NHTTPMessageMode::Response, stream);
    NSmartPtr<NSocket> socket;
    stream->socket(socket);
    EXPECT_EQ(socket.get(), pair.client.get());
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<MessageStreamRecorder> recorder = NMakeObject<MessageStreamRecorder>();
    stream->headerListeners().add(recorder.get(), &MessageStreamRecorder::onHeader);
    stream->messageListeners().add(recorder.get(), &MessageStreamRecorder::onMessage);

    auto send = [&](const std::string& bytes) {
        uint64_t sent = 0;
        ASSERT_EQ(pair.server->send(bytes.data(), bytes.size(), &sent, nullptr).m_code, 0);
        ASSERT_EQ(sent, bytes.size());
    };
    stream->readMessageAsync(loop);
    send("HTTP/1.1 200 OK\r\nContent-Le");
    (void)loop->run(0.05);
    send("ngth: 6\r\n\r\nab");
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_reports.size() >= 1; }));
    stream->readMessageAsync(loop);
    send("cdef");
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_reports.size() >= 2; }));
    EXPECT_EQ(recorder->m_reports, (std::vector<std::string> { "header 0", "message 0" }));
    NSmartPtr<NHTTPResponse> response;
    stream->response(response);
    ASSERT_TRUE(response);
    NSmartPtr<NData> body;
    response->bodyData(body);
    EXPECT_EQ(bytes(body), "abcdef");

    // The far end closing: the next message's read ends with -103.
    pair.server->close();
    stream->readMessageAsync(loop);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_reports.size() >= 3; }));
    EXPECT_EQ(recorder->m_reports.back(), "header -103");
    stream->close();
    EXPECT_TRUE(socketInput->isClosed());
}

TEST(NHTTPMessageInputStream, ARequestThatCannotBeMadeIsLoggedAndNull)
{
    MessageStreamFixture f(NHTTPMessageMode::Request);
    f.feed("GET /no-host HTTP/1.1\r\n\r\n");
    f.stream->readMessageAsync(f.loop);
    ASSERT_TRUE(f.pumpUntilReports(1));
    NSmartPtr<NHTTPRequest> request;
    f.stream->request(request);
    EXPECT_FALSE(request);
}

TEST(NHTTPChunkedOutputStream, WritesNothing)
{
    NSmartPtr<NMutableData> written;
    NMutableData::create(written);
    NSmartPtr<NDataOutputStream> inner;
    NDataOutputStream::withData(written, inner);
    NSmartPtr<NHTTPChunkedOutputStream> chunked = NMakeObject<NHTTPChunkedOutputStream>(inner);
    EXPECT_EQ(chunked->write("abc", 3).m_code, -1);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    EXPECT_EQ(chunked->writeAsync(loop, "abc", 3, nullptr).m_code, kNResultNotImplemented);
    EXPECT_EQ(written->length(), 0u);
    chunked->cancelAsyncWrite();
    chunked->close();
    EXPECT_TRUE(chunked->isClosed());
    EXPECT_TRUE(inner->isClosed());
}

} // namespace
