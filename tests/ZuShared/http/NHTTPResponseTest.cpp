#include "ZuShared/http/NHTTPResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace httptest;

namespace {

Wire responseTestWire(NHTTPResponse* response)
{
    NSmartPtr<NData> wire;
    response->message(wire);
    return splitWire(bytes(wire));
}

NSmartPtr<NHTTPResponse> responseTestParsed(const std::string& wire)
{
    NSmartPtr<NHTTPMessage> parser = responseParser();
    EXPECT_EQ(feed(parser, wire), 0);
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithMessage(parser, response);
    return response;
}

TEST(NHTTPResponse, ReasonPhrases)
{
    struct Case {
        int32_t status;
        const char* phrase;
    };
    const Case cases[] = {
        { 101, "Switching Protocols" },
        { 200, "OK" },
        { 206, "Partial Content" },
        { 307, "Temporary Redirect" },
        { 401, "Unauthorized" },
        { 411, "Length Required" },
        { 505, "HTTP Version Not Supported" },
        { 407, "Unknown" },
        { 418, "Unknown" },
        { 0, "Unknown" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> phrase;
        NHTTPResponse::reasonPhrase(c.status, phrase);
        EXPECT_EQ(text(phrase), c.phrase) << c.status;
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithStatus(c.status, nullptr, nullptr, nullptr, response);
        EXPECT_EQ(responseTestWire(response).startLine, "HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase);
    }
}

TEST(NHTTPResponse, WritesTheTablePhraseWhateverItHolds)
{
    NSmartPtr<NHTTPResponse> parsed = responseTestParsed("HTTP/1.0 200 Connection established\r\nX-A: 1\r\n\r\n");
    ASSERT_TRUE(parsed);
    NSmartPtr<NString> value;
    parsed->reasonPhrase(value);
    EXPECT_EQ(text(value), "Connection established");
    parsed->version(value);
    EXPECT_EQ(text(value), "HTTP/1.0");
    Wire wire = responseTestWire(parsed);
    EXPECT_EQ(wire.startLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(wire.fields, std::vector<std::string> { "X-A: 1" });

    NSmartPtr<NHTTPMessage> request = requestParser();
    ASSERT_EQ(feed(request, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
    NHTTPResponse::createWithMessage(request, parsed);
    EXPECT_FALSE(parsed);
    NHTTPResponse::createWithMessage(nullptr, parsed);
    EXPECT_FALSE(parsed);
}

TEST(NHTTPResponse, BodiesAndLengths)
{
    NSmartPtr<NHTTPResponse> text;
    NHTTPResponse::createWithTextAndStatus(NSTR("caf\u00e9"), 404, text);
    Wire wire = responseTestWire(text);
    EXPECT_EQ(wire.startLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(wire.fields, std::vector<std::string> { "Content-Length: 5" });
    EXPECT_EQ(wire.body, "caf\xc3\xa9");

    // Data drops the text, text drops the data.
    text->setBodyData(dataOf("xy"));
    NSmartPtr<NMutableString> bodyText;
    text->bodyText(bodyText);
    EXPECT_FALSE(bodyText);
    EXPECT_EQ(responseTestWire(text).body, "xy");
    text->appendBodyText(NSTR("a"));
    text->appendBodyText(NSTR("b"));
    NSmartPtr<NData> bodyData;
    text->bodyData(bodyData);
    EXPECT_FALSE(bodyData);
    EXPECT_EQ(responseTestWire(text).body, "ab");

    NSmartPtr<NHTTPResponse> typed;
    NHTTPResponse::createWithData(dataOf("{}"), NSTR("application/json"), 200, typed);
    EXPECT_EQ(responseTestWire(typed).fields,
        (std::vector<std::string> { "Content-Length: 2", "Content-Type: application/json" }));

    // The caller's length wins (a HEAD answer states a body it does not
    // carry), in any letter case, and only one spelling goes out.
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    ASSERT_TRUE(header->setValue(NSTR("content-length"), NSTR("1000")).ok());
    NSmartPtr<NHTTPResponse> head;
    NHTTPResponse::createWithStatus(200, nullptr, nullptr, header, head);
    head->setBodyData(dataOf("abc"));
    wire = responseTestWire(head);
    EXPECT_EQ(wire.fields, std::vector<std::string> { "content-length: 1000" });
    EXPECT_EQ(wire.body, "abc");
    // The given header was copied.
    ASSERT_TRUE(header->setValue(NSTR("X-Late"), NSTR("1")).ok());
    EXPECT_EQ(responseTestWire(head).fields.size(), 1u);

    NSmartPtr<NHTTPResponse> empty;
    NHTTPResponse::create(empty);
    EXPECT_EQ(empty->statusCode(), 200);
    NSmartPtr<NData> raw;
    empty->message(raw);
    EXPECT_EQ(bytes(raw), "HTTP/1.1 200 OK\r\n\r\n");
    empty->setStatusCode(204);
    empty->setVersion(NSTR("HTTP/1.0"));
    empty->message(raw);
    EXPECT_EQ(bytes(raw), "HTTP/1.0 204 No Content\r\n\r\n");
}

TEST(NHTTPResponse, KeepsEveryCookieOfAParsedResponse)
{
    NSmartPtr<NHTTPResponse> parsed = responseTestParsed("HTTP/1.1 200 OK\r\n"
                                                         "Set-Cookie: ROVUDOZUROZAZODIV=r1; Path=/\r\n"
                                                         "Set-Cookie: sessionid=abc, def; Path=/\r\n\r\n");
    ASSERT_TRUE(parsed);
    NSmartPtr<NArray> cookies;
    parsed->setCookieValues(cookies);
    ASSERT_EQ(cookies->count(), 2u);
    EXPECT_EQ(text(NCast<NString>(cookies->objectAtIndexNoRetain(0))), "ROVUDOZUROZAZODIV=r1; Path=/");
    EXPECT_EQ(text(NCast<NString>(cookies->objectAtIndexNoRetain(1))), "sessionid=abc, def; Path=/");
    EXPECT_EQ(responseTestWire(parsed).fields,
        (std::vector<std::string> { "Set-Cookie: ROVUDOZUROZAZODIV=r1; Path=/", "Set-Cookie: sessionid=abc, def; Path=/" }));
    NSmartPtr<NString> description;
    parsed->description(description);
    EXPECT_EQ(text(description).find("sessionid"), std::string::npos);
}

// What Python's http.server writes (two cookies, a body) reads back whole.
TEST(NHTTPResponse, ReadsWhatPythonServerWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    const char* program = R"(
import http.server, io, sys
class H(http.server.BaseHTTPRequestHandler):
    def __init__(self):
        self.wfile = io.BytesIO()
        self.request_version = "HTTP/1.1"
        self.requestline = "GET / HTTP/1.1"
        self.command = "GET"
    def log_message(self, *a): pass
h = H()
body = b"<plist/>"
h.send_response(401)
h.send_header("Set-Cookie", "sessionid=s1; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Path=/")
h.send_header("Set-Cookie", "ROVUDOZUROZAZODIV=r2")
h.send_header("Content-Length", str(len(body)))
h.end_headers()
h.wfile.write(body)
sys.stdout.buffer.write(h.wfile.getvalue())
)";
    std::string wire;
    ASSERT_TRUE(NOracle::python(program, {}, wire));
    NSmartPtr<NHTTPMessage> parser = responseParser();
    uint64_t taken = 0;
    ASSERT_EQ(feed(parser, wire, &taken), 0);
    EXPECT_EQ(taken, wire.size());
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithMessage(parser, response);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 401);
    NSmartPtr<NString> phrase;
    response->reasonPhrase(phrase);
    EXPECT_EQ(text(phrase), "Unauthorized");
    NSmartPtr<NArray> cookies;
    response->setCookieValues(cookies);
    ASSERT_EQ(cookies->count(), 2u);
    EXPECT_EQ(text(NCast<NString>(cookies->objectAtIndexNoRetain(0))),
        "sessionid=s1; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Path=/");
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    EXPECT_NE(field(header, "Server").find("Python"), std::string::npos);
    NSmartPtr<NMutableData> body;
    parser->body(body);
    EXPECT_EQ(bytes(body.get()), "<plist/>");
}

} // namespace
