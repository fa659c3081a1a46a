#include "ZuShared/http/NHTTPMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace httptest;

namespace {

const std::string kFiveByteResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string messageTestBody(NHTTPMessage* message)
{
    NSmartPtr<NMutableData> body;
    message->body(body);
    return bytes(body.get());
}

std::string messageTestReason(NHTTPMessage* message)
{
    NSmartPtr<NString> phrase;
    message->reasonPhrase(phrase);
    return text(phrase);
}

std::string messageTestSerialized(NHTTPMessage* message)
{
    NSmartPtr<NData> wire;
    message->serialize(wire);
    return bytes(wire);
}

TEST(NHTTPMessage, ParsesAResponseFedAtOnce)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    uint64_t taken = 0;
    EXPECT_EQ(feed(parser, kFiveByteResponse, &taken), 0);
    EXPECT_EQ(taken, kFiveByteResponse.size());
    EXPECT_EQ(parser->statusCode(), 200);
    EXPECT_EQ(messageTestReason(parser), "OK");
    EXPECT_EQ(messageTestBody(parser), "hello");
    EXPECT_EQ(parser->kind(), NHTTPMessageKind::Response);
    EXPECT_TRUE(parser->isComplete());

    // A complete message takes nothing more and leaves the count alone.
    uint64_t untouched = 77;
    EXPECT_EQ(parser->appendData("x", 1, &untouched, NHTTPParseStop::AtMessageEnd).m_code, -1);
    EXPECT_EQ(untouched, 77u);
}

TEST(NHTTPMessage, TakesOneMessageAndLeavesTheNext)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    uint64_t taken = 0;
    EXPECT_EQ(feed(parser, kFiveByteResponse + kFiveByteResponse, &taken), 0);
    EXPECT_EQ(taken, kFiveByteResponse.size());

    // Without Content-Length the message ends with its header.
    NSmartPtr<NHTTPMessage> bare = responseParser();
    const std::string head = "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n";
    EXPECT_EQ(feed(bare, head + "tunnel bytes", &taken), 0);
    EXPECT_EQ(taken, head.size());
    EXPECT_TRUE(bare->isComplete());
}

TEST(NHTTPMessage, ByteAtATimeGivesTheSameMessage)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    const size_t blankLineEnd = kFiveByteResponse.find("\r\n\r\n") + 4;
    for (size_t i = 0; i < kFiveByteResponse.size(); ++i) {
        uint64_t taken = 0;
        ASSERT_EQ(parser->appendData(&kFiveByteResponse[i], 1, &taken, NHTTPParseStop::AtMessageEnd).m_code, 0);
        EXPECT_EQ(taken, 1u);
        EXPECT_EQ(parser->isHeaderComplete(), i + 1 >= blankLineEnd) << "after byte " << i;
    }
    EXPECT_TRUE(parser->isComplete());
    EXPECT_EQ(parser->statusCode(), 200);
    EXPECT_EQ(messageTestBody(parser), "hello");
}

TEST(NHTTPMessage, StopAfterHeaderLeavesTheBodyForTheNextCall)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    uint64_t taken = 0;
    EXPECT_EQ(feed(parser, kFiveByteResponse, &taken, NHTTPParseStop::AfterHeader), 0);
    EXPECT_EQ(taken, kFiveByteResponse.size() - 5);
    EXPECT_TRUE(parser->isHeaderComplete());
    EXPECT_FALSE(parser->isComplete());
    EXPECT_EQ(parser->bodyRemaining(), 5);
    EXPECT_EQ(feed(parser, "hel", &taken), 0);
    EXPECT_EQ(feed(parser, "lo and more", &taken), 0);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(messageTestBody(parser), "hello");

    // A zero length completes on the next call, even one without bytes.
    NSmartPtr<NHTTPMessage> empty = responseParser();
    EXPECT_EQ(feed(empty, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &taken, NHTTPParseStop::AfterHeader), 0);
    EXPECT_FALSE(empty->isComplete());
    EXPECT_EQ(feed(empty, "", &taken), 0);
    EXPECT_TRUE(empty->isComplete());
}

TEST(NHTTPMessage, StartLines)
{
    struct Case {
        bool request;
        const char* line;
        int32_t code;
        const char* first;  // version, or method
        const char* second; // status as text, or target
        const char* third;  // reason phrase, or version
    };
    const Case cases[] = {
        { false, "HTTP/1.1 404 Not Found", 0, "HTTP/1.1", "404", "Not Found" },
        { false, "HTTP/1.0 200 Connection established", 0, "HTTP/1.0", "200", "Connection established" },
        // A code and one space: an empty phrase.
        { false, "HTTP/1.1 200 ", 0, "HTTP/1.1", "200", "" },
        // A code without a second space.
        { false, "HTTP/1.1 200", -1, nullptr, nullptr, nullptr },
        { false, "HTTP/1.1 abc Odd", 0, "HTTP/1.1", "0", "Odd" },
        { true, "GET /a?b=c HTTP/1.1", 0, "GET", "/a?b=c", "HTTP/1.1" },
        { true, "CONNECT h:443 HTTP/1.1", 0, "CONNECT", "h:443", "HTTP/1.1" },
        { true, "GET /", -1, nullptr, nullptr, nullptr },
        { true, "", -1, nullptr, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NSmartPtr<NHTTPMessage> parser = c.request ? requestParser() : responseParser();
        ASSERT_EQ(feed(parser, std::string(c.line) + "\r\n\r\n"), c.code);
        if (c.code)
            continue;
        NSmartPtr<NString> a;
        NSmartPtr<NString> b;
        NSmartPtr<NString> v;
        if (c.request) {
            parser->method(a);
            parser->target(b);
            parser->version(v);
            EXPECT_EQ(text(a), c.first);
            EXPECT_EQ(text(b), c.second);
            EXPECT_EQ(text(v), c.third);
            EXPECT_EQ(parser->kind(), NHTTPMessageKind::Request);
        } else {
            parser->version(v);
            EXPECT_EQ(text(v), c.first);
            EXPECT_EQ(std::to_string(parser->statusCode()), c.second);
            EXPECT_EQ(messageTestReason(parser), c.third);
        }
    }
}

TEST(NHTTPMessage, ContentLengths)
{
    struct Case {
        const char* fields;
        int32_t code;
        int64_t remaining;
    };
    const Case cases[] = {
        { "Content-Length: 4294967295\r\n", 0, 4294967295LL },
        { "content-length:   12  \r\n", 0, 12 },
        { "Content-Length: 4294967296\r\n", kNResultHTTPContentLengthTooLarge, 0 },
        { "Content-Length: -1\r\n", kNResultHTTPContentLengthTooLarge, 0 },
        // Would wrap around to 5 in 64-bit arithmetic.
        { "Content-Length: 18446744073709551621\r\n", kNResultHTTPContentLengthTooLarge, 0 },
        { "Content-Length: abc\r\n", -1, 0 },
        { "Content-Length: 5x\r\n", -1, 0 },
        { "Content-Length: \r\n", -1, 0 },
        // Repeated: joined into "5, 5", which is no number.
        { "Content-Length: 5\r\nContent-Length: 5\r\n", -1, 0 },
        // Two spellings must agree.
        { "Content-Length: 5\r\ncontent-length: 6\r\n", -1, 0 },
        { "Content-Length: 5\r\nCONTENT-LENGTH: 5\r\n", 0, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        NSmartPtr<NHTTPMessage> parser = responseParser();
        EXPECT_EQ(feed(parser, std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n"), c.code);
        if (c.code == 0) {
            EXPECT_TRUE(parser->isHeaderComplete());
            EXPECT_EQ(parser->bodyRemaining(), c.remaining);
        }
    }
}

TEST(NHTTPMessage, LinesAndHeadersAreBounded)
{
    const std::string start = "HTTP/1.1 200 OK\r\n";
    // A pending line past the limit, in one call or spread over several.
    NSmartPtr<NHTTPMessage> atOnce = responseParser();
    EXPECT_EQ(feed(atOnce, start + "X: " + std::string(16382, 'a')), kNResultHTTPLineTooLong);
    NSmartPtr<NHTTPMessage> spread = responseParser();
    EXPECT_EQ(feed(spread, start), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(feed(spread, std::string(4096, 'b')), 0);
    EXPECT_EQ(feed(spread, "b"), kNResultHTTPLineTooLong);
    // The failure stays.
    EXPECT_EQ(feed(spread, "\r\n\r\n"), kNResultHTTPLineTooLong);

    // A long line whose end comes in the same call is no different.
    NSmartPtr<NHTTPMessage> whole = responseParser();
    uint64_t taken = 0;
    EXPECT_EQ(feed(whole, start + "X: " + std::string(20000, 'c') + "\r\n\r\n", &taken), kNResultHTTPLineTooLong);
    EXPECT_EQ(taken, start.size());

    // The longest line allowed (line feed excluded) passes.
    NSmartPtr<NHTTPMessage> longest = responseParser();
    EXPECT_EQ(feed(longest, start + "X: " + std::string(16380, 'd') + "\r\n\r\n"), 0);
    EXPECT_TRUE(longest->isComplete());

    // Many lines, each short, past the header's total.
    NSmartPtr<NHTTPMessage> total = responseParser();
    std::string lines = start;
    for (int i = 0; i < 70; ++i)
        lines += "X-" + std::to_string(i) + ": " + std::string(1000, 'e') + "\r\n";
    EXPECT_EQ(feed(total, lines + "\r\n"), kNResultHTTPLineTooLong);

    // More field lines than allowed, also of one repeated name.
    NSmartPtr<NHTTPMessage> many = responseParser();
    std::string repeated = start;
    for (uint64_t i = 0; i <= kNHTTPMaxHeaderFields; ++i)
        repeated += "A: b\r\n";
    EXPECT_EQ(feed(many, repeated + "\r\n"), kNResultHTTPLineTooLong);
}

TEST(NHTTPMessage, MalformedLinesAreRefused)
{
    const char* fields[] = {
        "NoColon\r\n",
        ": empty name\r\n",
        "Content-Length : 5\r\n",
        " folded: value\r\n",
        "X-A: a\rb\r\n",
        "X-A: nul\x01here\r\n",
        "X-A: caf\xc3\xa9\r\n",
    };
    for (const char* line : fields) {
        SCOPED_TRACE(line);
        NSmartPtr<NHTTPMessage> parser = responseParser();
        uint64_t taken = 0;
        const std::string start = "HTTP/1.1 200 OK\r\n";
        EXPECT_EQ(feed(parser, start + line + "\r\n", &taken), -1);
        EXPECT_EQ(taken, start.size());
    }
    NSmartPtr<NHTTPMessage> parser = responseParser();
    EXPECT_EQ(feed(parser, "HTTP/1.1 200 \xc3\x84rger\r\n\r\n"), -1);
}

TEST(NHTTPMessage, FieldsLineEndsAndRepeats)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    // Bare line feeds, extra carriage returns and blanks around values.
    EXPECT_EQ(feed(parser,
                  "HTTP/1.1 200 OK\n"
                  "X-Trim: \t padded \t\r\r\n"
                  "Accept: a\n"
                  "Accept: b\r\n"
                  "accept: c\r\n"
                  "X-Empty:\r\n"
                  "X-Empty: later\r\n"
                  "X-Kept: v\r\n"
                  "X-Kept:  \r\n"
                  "Set-Cookie: sessionid=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT\r\n"
                  "Set-Cookie: ROUTE=2\r\n"
                  "\n"),
        0);
    EXPECT_TRUE(parser->isComplete());
    NSmartPtr<NHTTPHeader> header;
    parser->header(header);
    EXPECT_EQ(fieldLines(header),
        (std::vector<std::string> { "Accept: a, b", "Set-Cookie: sessionid=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT",
            "X-Empty: later", "X-Kept: v", "X-Trim: padded", "accept: c" }));

    // Each cookie stays whole and apart, and goes out on a line of its own.
    NSmartPtr<NArray> cookies;
    parser->setCookieValues(cookies);
    ASSERT_EQ(cookies->count(), 2u);
    EXPECT_EQ(text(NCast<NString>(cookies->objectAtIndexNoRetain(0))),
        "sessionid=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT");
    EXPECT_EQ(text(NCast<NString>(cookies->objectAtIndexNoRetain(1))), "ROUTE=2");
    Wire wire = splitWire(messageTestSerialized(parser));
    ASSERT_TRUE(wire.wellFormed);
    EXPECT_EQ(wire.startLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(wire.fields,
        (std::vector<std::string> { "Accept: a, b", "Set-Cookie: ROUTE=2",
            "Set-Cookie: sessionid=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT", "X-Empty: later", "X-Kept: v",
            "X-Trim: padded", "accept: c" }));
}

TEST(NHTTPMessage, SerialisesBuiltMessages)
{
    NSmartPtr<NHTTPMessage> request;
    NHTTPMessage::createRequest(NSTR("POST"), NSTR("/api/register"), NSTR("HTTP/1.1"), request);
    EXPECT_EQ(request->kind(), NHTTPMessageKind::Request);
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    ASSERT_TRUE(header->setValue(NSTR("Content-Type"), NSTR("application/x-plist")).ok());
    EXPECT_EQ(messageTestSerialized(request), "POST /api/register HTTP/1.1\r\nContent-Type: application/x-plist\r\n\r\n");
    request->setBody(dataOf("abc"));
    EXPECT_EQ(messageTestSerialized(request),
        "POST /api/register HTTP/1.1\r\nContent-Type: application/x-plist\r\n\r\nabc");
    // The stored body is a copy; null leaves it.
    request->setBody(nullptr);
    EXPECT_EQ(messageTestBody(request), "abc");

    NSmartPtr<NHTTPMessage> response;
    NHTTPMessage::createResponse(101, NSTR("Switching Protocols"), NSTR("HTTP/1.1"), response);
    EXPECT_EQ(messageTestSerialized(response), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    NSmartPtr<NMutableString> head;
    response->headerString(head);
    EXPECT_EQ(text(head), "HTTP/1.1 101 Switching Protocols\r\n\r\n");

    // A parser has no header text until its header is complete, and its body
    // cannot be set.
    NSmartPtr<NHTTPMessage> parser = responseParser();
    EXPECT_EQ(feed(parser, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"), 0);
    parser->headerString(head);
    EXPECT_FALSE(head);
    NSmartPtr<NString> description;
    parser->description(description);
    EXPECT_EQ(text(description), "NHTTPMessage");
    EXPECT_EQ(feed(parser, "\r\n", nullptr, NHTTPParseStop::AfterHeader), 0);
    parser->headerString(head);
    EXPECT_EQ(text(head), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    parser->setBody(dataOf("zzz"));
    EXPECT_EQ(messageTestBody(parser), "");
}

TEST(NHTTPMessage, DescriptionHidesCredentialsAndCookies)
{
    NSmartPtr<NHTTPMessage> request;
    NHTTPMessage::createRequest(NSTR("GET"), NSTR("/"), NSTR("HTTP/1.1"), request);
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    ASSERT_TRUE(header->setValue(NSTR("authorization"), NSTR("bearer secret-token")).ok());
    ASSERT_TRUE(header->setValue(NSTR("Proxy-Authorization"), NSTR("Basic dTpw")).ok());
    ASSERT_TRUE(header->setValue(NSTR("Cookie"), NSTR("sessionid=s3cr3t")).ok());
    ASSERT_TRUE(header->setValue(NSTR("X-Corr-Token"), NSTR("ABCD1234")).ok());
    request->setBody(dataOf("body"));
    NSmartPtr<NString> description;
    request->description(description);
    std::string shown = text(description);
    EXPECT_EQ(shown.find("secret-token"), std::string::npos);
    EXPECT_EQ(shown.find("dTpw"), std::string::npos);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
    EXPECT_NE(shown.find("X-Corr-Token: ABCD1234"), std::string::npos);
    EXPECT_NE(shown.find("<4 body bytes>"), std::string::npos);
    // The wire keeps them.
    EXPECT_NE(messageTestSerialized(request).find("authorization: bearer secret-token"), std::string::npos);
}

TEST(NHTTPMessage, BlockingReadsTakeNothingAfterTheMessage)
{
    struct Case {
        const char* wire;
        int32_t headerCode;
        int32_t wholeCode;
        const char* body;
        const char* left; // what stays in the stream after readFrom
    };
    const Case cases[] = {
        { "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", 0, 0, "hello", "NEXT" },
        { "HTTP/1.0 200 Connection established\r\n\r\ntunnel", 0, 0, "", "tunnel" },
        { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nX", 0, 0, "", "X" },
        // Cut short in the header, then in the body.
        { "HTTP/1.1 200 OK\r\nX-", kNResultEOF, kNResultEOF, nullptr, nullptr },
        { "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, kNResultEOF, nullptr, nullptr },
        { "HTTP/1.1 200\r\n\r\n", -1, -1, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        std::string wire = c.wire;
        const size_t headerEnd = wire.find("\r\n\r\n") + 4;
        NSmartPtr<NDataInputStream> stream;
        NDataInputStream::withBytes(wire.data(), wire.size(), stream);
        NSmartPtr<NHTTPMessage> header = responseParser();
        EXPECT_EQ(header->readHeaderFrom(stream).m_code, c.headerCode);
        if (c.headerCode == 0) {
            NSmartPtr<NMutableData> afterHeader;
            stream->readToEnd(afterHeader);
            EXPECT_EQ(bytes(afterHeader.get()), wire.substr(headerEnd));
        }

        NDataInputStream::withBytes(wire.data(), wire.size(), stream);
        NSmartPtr<NHTTPMessage> whole = responseParser();
        EXPECT_EQ(whole->readFrom(stream).m_code, c.wholeCode);
        if (c.wholeCode != 0)
            continue;
        EXPECT_TRUE(whole->isComplete());
        EXPECT_EQ(messageTestBody(whole), c.body);
        NSmartPtr<NMutableData> rest;
        stream->readToEnd(rest);
        EXPECT_EQ(bytes(rest.get()), c.left);
    }
}

// Python's http.client reads what we serialise: status, phrase, fields, body.
TEST(NHTTPMessage, PythonReadsWhatWeSerialise)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    NSmartPtr<NHTTPMessage> response;
    NHTTPMessage::createResponse(404, NSTR("Not Found"), NSTR("HTTP/1.1"), response);
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    ASSERT_TRUE(header->setValue(NSTR("Content-Type"), NSTR("text/plain")).ok());
    ASSERT_TRUE(header->setValue(NSTR("Content-Length"), NSTR("7")).ok());
    response->setBody(dataOf("missing"));
    const char* program = R"(
import http.client, io, sys
class S:
    def __init__(self, b): self.f = io.BytesIO(b)
    def makefile(self, *a, **k): return self.f
r = http.client.HTTPResponse(S(sys.stdin.buffer.read()))
r.begin()
print(r.status, r.reason)
for k, v in sorted(r.getheaders()): print(k + "=" + v)
print(r.read().decode())
)";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, vec(messageTestSerialized(response)), output));
    EXPECT_EQ(output, "404 Not Found\nContent-Length=7\nContent-Type=text/plain\nmissing\n");
}

// What Python's http.client sends is parsed as it meant it.
TEST(NHTTPMessage, ParsesWhatPythonSends)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    const char* program = R"(
import http.client, io, sys
class S:
    def __init__(self): self.out = io.BytesIO()
    def sendall(self, b): self.out.write(b)
c = http.client.HTTPConnection("gw.example.net", 8443)
s = S()
c.sock = s
c.request("POST", "/api/register?x=1", body=b"\x00bplist\xff", headers={"Content-Type": "application/x-plist", "X-Corr-Token": "0A1B2C3D"})
sys.stdout.buffer.write(s.out.getvalue() + b"NEXT")
)";
    std::string wire;
    ASSERT_TRUE(NOracle::python(program, {}, wire));
    NSmartPtr<NHTTPMessage> parser = requestParser();
    uint64_t taken = 0;
    EXPECT_EQ(feed(parser, wire, &taken), 0);
    EXPECT_EQ(taken, wire.size() - 4);
    ASSERT_TRUE(parser->isComplete());
    NSmartPtr<NString> method;
    NSmartPtr<NString> target;
    parser->method(method);
    parser->target(target);
    EXPECT_EQ(text(method), "POST");
    EXPECT_EQ(text(target), "/api/register?x=1");
    NSmartPtr<NHTTPHeader> header;
    parser->header(header);
    EXPECT_EQ(field(header, "host"), "gw.example.net:8443");
    EXPECT_EQ(field(header, "x-corr-token"), "0A1B2C3D");
    EXPECT_EQ(header->contentLength(), 8);
    EXPECT_EQ(messageTestBody(parser), std::string("\x00" "bplist" "\xff", 8));
}

} // namespace
