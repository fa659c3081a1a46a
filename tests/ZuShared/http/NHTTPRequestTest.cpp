#include "ZuShared/http/NHTTPRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NMIMENode.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/system/NURL.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace httptest;

namespace {

NSmartPtr<NURL> requestTestURL(const char* text)
{
    NSmartPtr<NURL> url;
    NURL::withString(str(text), url);
    EXPECT_TRUE(url) << text;
    return url;
}

std::string requestTestWire(NHTTPRequest* request, bool absoluteForm = false)
{
    NSmartPtr<NData> wire;
    request->message(absoluteForm, wire);
    return bytes(wire);
}

NSmartPtr<NHTTPHeader> requestTestHeader(NHTTPRequest* request)
{
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    return header;
}

TEST(NHTTPRequest, HostFieldFromTheURL)
{
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        { "http://h:8080/a", "h:8080" },
        // The scheme's default port is the URL's port.
        { "https://gw.example.net/api", "gw.example.net:443" },
        { "ws://h/", "h:80" },
        { "http://[::1]:9/x", "[::1]:9" },
        // No default port for the scheme: the host alone.
        { "ftp://files.example.net/x", "files.example.net" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        NSmartPtr<NHTTPRequest> plain;
        NHTTPRequest::create(requestTestURL(c.url), nullptr, plain);
        EXPECT_EQ(fieldLines(requestTestHeader(plain)), std::vector<std::string> { std::string("Host: ") + c.host });
        // The mutable request's creation agrees where no header is given.
        NSmartPtr<NMutableHTTPRequest> built;
        NMutableHTTPRequest::create(requestTestURL(c.url), nullptr, nullptr, nullptr, nullptr, nullptr, built);
        EXPECT_EQ(fieldLines(requestTestHeader(built)), std::vector<std::string> { std::string("Host: ") + c.host });
    }

    // A given header: the plain request copies it as it stands, the mutable
    // one sets Host over it; neither changes the caller's header.
    NSmartPtr<NHTTPHeader> given;
    NHTTPHeader::create(given);
    ASSERT_TRUE(given->setValue(NSTR("Host"), NSTR("other:1")).ok());
    ASSERT_TRUE(given->setValue(NSTR("X-A"), NSTR("b")).ok());
    NSmartPtr<NHTTPRequest> plain = NMakeObject<NHTTPRequest>(requestTestURL("http://h:8080/"), nullptr, nullptr,
        given, nullptr, nullptr);
    EXPECT_EQ(fieldLines(requestTestHeader(plain)), (std::vector<std::string> { "Host: other:1", "X-A: b" }));
    NSmartPtr<NHTTPHeader> noHost;
    NHTTPHeader::create(noHost);
    plain = NMakeObject<NHTTPRequest>(requestTestURL("http://h:8080/"), nullptr, nullptr, noHost, nullptr, nullptr);
    EXPECT_TRUE(fieldLines(requestTestHeader(plain)).empty());
    NSmartPtr<NMutableHTTPRequest> built;
    NMutableHTTPRequest::create(requestTestURL("http://h:8080/"), nullptr, nullptr, given, nullptr, nullptr, built);
    EXPECT_EQ(fieldLines(requestTestHeader(built)), (std::vector<std::string> { "Host: h:8080", "X-A: b" }));
    ASSERT_TRUE(requestTestHeader(built)->setValue(NSTR("X-A"), NSTR("changed")).ok());
    EXPECT_EQ(fieldLines(given), (std::vector<std::string> { "Host: other:1", "X-A: b" }));
}

TEST(NHTTPRequest, RequestLineTargets)
{
    NSmartPtr<NURL> url = requestTestURL("http://h:8080/a?b=c#d");
    struct Case {
        const char* method;
        bool absoluteForm;
        const char* line;
    };
    const Case cases[] = {
        { "GET", false, "GET /a?b=c#d HTTP/1.1" },
        { "GET", true, "GET http://h:8080/a?b=c#d HTTP/1.1" },
        { "connect", false, "connect h:8080 HTTP/1.1" },
        { "CONNECT", true, "CONNECT h:8080 HTTP/1.1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NSmartPtr<NHTTPRequest> request;
        NHTTPRequest::create(url, str(c.method), request);
        Wire wire = splitWire(requestTestWire(request, c.absoluteForm));
        ASSERT_TRUE(wire.wellFormed);
        EXPECT_EQ(wire.startLine, c.line);
        EXPECT_EQ(wire.fields, std::vector<std::string> { "Host: h:8080" });
        EXPECT_EQ(wire.body, "");
    }
    NSmartPtr<NHTTPRequest> root;
    NHTTPRequest::create(requestTestURL("http://h"), nullptr, root);
    EXPECT_EQ(splitWire(requestTestWire(root)).startLine, "GET / HTTP/1.1");
}

TEST(NHTTPRequest, BodyGetsItsOwnLength)
{
    struct Case {
        const char* name;   // preset field, or null
        const char* preset; // its value
        bool logsMismatch;
    };
    const Case cases[] = {
        { nullptr, nullptr, false },
        { "Content-Length", "0", false },
        { "Content-Length", "3", false },
        // A length that contradicts the body would break the connection's
        // framing: it is logged and replaced.
        { "Content-Length", "7", true },
        { "content-length", "9", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset ? c.preset : "none");
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        ASSERT_TRUE(header->setValue(NSTR("Host"), NSTR("h")).ok());
        if (c.name)
            ASSERT_TRUE(header->setValue(str(c.name), str(c.preset)).ok());
        NSmartPtr<NMutableHTTPRequest> request;
        NMutableHTTPRequest::create(requestTestURL("http://h/p"), NSTR("POST"), nullptr, header, dataOf("abc"), nullptr,
            request);
        NLogCapture log;
        Wire wire = splitWire(requestTestWire(request));
        EXPECT_EQ(wire.fields, (std::vector<std::string> { "Content-Length: 3", "Host: h:80" }));
        EXPECT_EQ(wire.body, "abc");
        EXPECT_EQ(log.contains("mismatched content length 7 vs 3"), c.logsMismatch);
        // The request keeps its own header.
        EXPECT_EQ(fieldLines(requestTestHeader(request)).size(), c.name ? 2u : 1u);
    }
}

TEST(NHTTPRequest, PartsBecomeAMultipartBody)
{
    NSmartPtr<NMIMENode> text;
    NMIMENode::textPart(NSTR("comment"), NSTR("hello"), text);
    NSmartPtr<NMIMENode> file;
    NMIMENode::create(file);
    file->setData(dataOf("line 1\n"));
    file->setName(NSTR("upload"));
    file->setFilename(NSTR("log.txt"));
    file->setContentType(NSTR("text/plain"));
    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    parts->addObject(text);
    parts->addObject(file);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(requestTestURL("http://h/upload"), NSTR("POST"), nullptr, nullptr, dataOf("ignored"),
        parts, request);
    Wire wire = splitWire(requestTestWire(request));
    ASSERT_TRUE(wire.wellFormed);
    ASSERT_EQ(wire.fields.size(), 3u);
    EXPECT_EQ(wire.fields[0], "Content-Length: " + std::to_string(wire.body.size()));
    const std::string prefix = "Content-Type: multipart/form-data; boundary=";
    ASSERT_EQ(wire.fields[1].rfind(prefix, 0), 0u);
    NSmartPtr<NMutableArray> parsed;
    NMIMENode::parseMultipart(dataOf(wire.body), str(wire.fields[1].substr(prefix.size())), parsed);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->count(), 2u);
    NSmartPtr<NData> content;
    NCast<NMIMENode>(parsed->objectAtIndexNoRetain(1))->data(content);
    EXPECT_EQ(bytes(content), "line 1\n");
}

TEST(NHTTPRequest, FromAParsedMessage)
{
    struct Case {
        const char* wire;
        const char* url; // null: no request
    };
    const Case cases[] = {
        { "GET /ws?id=1 HTTP/1.1\r\nhost: agent.local:8443\r\n\r\n", "http://agent.local:8443/ws?id=1" },
        { "GET http://other.example/x HTTP/1.1\r\nHost: h\r\n\r\n", "http://other.example/x" },
        { "GET /x HTTP/1.1\r\n\r\n", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        NSmartPtr<NHTTPMessage> parser = requestParser();
        ASSERT_EQ(feed(parser, c.wire), 0);
        NSmartPtr<NHTTPRequest> request;
        NHTTPRequest::createWithMessage(parser, request);
        if (!c.url) {
            EXPECT_FALSE(request);
            continue;
        }
        ASSERT_TRUE(request);
        NSmartPtr<NURL> url;
        request->url(url);
        NSmartPtr<NString> absolute;
        url->absoluteString(absolute);
        EXPECT_EQ(text(absolute), c.url);
    }

    NSmartPtr<NHTTPMessage> parser = requestParser();
    ASSERT_EQ(feed(parser, "PUT /f HTTP/1.0\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"), 0);
    NSmartPtr<NHTTPRequest> request;
    NHTTPRequest::createWithMessage(parser, request);
    ASSERT_TRUE(request);
    NSmartPtr<NString> method;
    NSmartPtr<NString> version;
    NSmartPtr<NData> body;
    request->method(method);
    request->version(version);
    request->body(body);
    EXPECT_EQ(text(method), "PUT");
    EXPECT_EQ(text(version), "HTTP/1.0");
    EXPECT_EQ(bytes(body), "body");
    EXPECT_EQ(fieldLines(requestTestHeader(request)), (std::vector<std::string> { "Content-Length: 4", "Host: h" }));

    NSmartPtr<NHTTPMessage> response = responseParser();
    ASSERT_EQ(feed(response, "HTTP/1.1 200 OK\r\n\r\n"), 0);
    NHTTPRequest::createWithMessage(response, request);
    EXPECT_FALSE(request);
}

TEST(NHTTPRequest, Parameters)
{
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    struct Case {
        const char* method;
        const char* url;
        const char* contentType;
        const char* body;
        std::vector<std::pair<const char*, const char*>> expected; // "(NNull)" for the null object
    };
    const std::vector<Case> cases = {
        { "POST", "http://h/p?a=1", nullptr, "b=2+3&c=%41", { { "a", "1" }, { "b", "2 3" }, { "c", "A" } } },
        { "POST", "http://h/p?a=1", "application/json", "{\"k\": \"v\"}", { { "a", "1" }, { "k", "v" } } },
        { "POST", "http://h/p", "application/json", "[1, 2]", {} },
        { "GET", "http://h/p?flag&x=%zz&%zz=1&y=2&y=3", nullptr, "ignored=1", { { "flag", "(NNull)" }, { "y", "3" } } },
        { "POST", "http://h/p?a=1", "text/plain", "", { { "a", "1" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        if (c.contentType)
            header->setContentType(str(c.contentType));
        NSmartPtr<NMutableHTTPRequest> request;
        NMutableHTTPRequest::create(requestTestURL(c.url), str(c.method), nullptr, header, dataOf(c.body), nullptr,
            request);
        NSmartPtr<NMutableDictionary> parameters;
        request->parameters(parameters);
        ASSERT_EQ(parameters->count(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            NSmartPtr<NObject> found;
            parameters->objectForKey(str(key), found);
            if (std::string(value) == "(NNull)")
                EXPECT_EQ(found.get(), null.get()) << key;
            else
                EXPECT_EQ(text(NCast<NString>(found)), value) << key;
        }
    }

    // Parts: a file part as itself, another as its text.
    NSmartPtr<NMIMENode> file;
    NMIMENode::create(file);
    file->setData(dataOf("\x01\x02"));
    file->setName(NSTR("upload"));
    file->setFilename(NSTR("a.bin"));
    NSmartPtr<NMIMENode> note;
    NMIMENode::textPart(NSTR("note"), NSTR("hi"), note);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(requestTestURL("http://h/p?q=1"), NSTR("POST"), nullptr, nullptr, nullptr, nullptr,
        request);
    request->addPart(file);
    request->addPart(note);
    NSmartPtr<NMutableDictionary> parameters;
    request->parameters(parameters);
    NSmartPtr<NObject> found;
    parameters->objectForKey(NSTR("upload"), found);
    EXPECT_EQ(found.get(), static_cast<NObject*>(file.get()));
    parameters->objectForKey(NSTR("note"), found);
    EXPECT_EQ(text(NCast<NString>(found)), "hi");
    parameters->objectForKey(NSTR("q"), found);
    EXPECT_EQ(text(NCast<NString>(found)), "1");
}

TEST(NHTTPRequest, DecodeFormComponent)
{
    struct Case {
        const char* text;
        const char* decoded; // null: does not decode
    };
    const Case cases[] = {
        { "a+b", "a b" },
        { "%41%4a%4A", "AJJ" },
        { "caf%C3%A9", "caf\xc3\xa9" },
        { "100%", nullptr },
        { "%4", nullptr },
        { "%zz", nullptr },
        { "%C3", nullptr },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NString> decoded;
        NHTTPRequest::decodeFormComponent(str(c.text), decoded);
        if (c.decoded)
            EXPECT_EQ(text(decoded), c.decoded);
        else
            EXPECT_FALSE(decoded);
    }
}

TEST(NHTTPRequest, CopiesAndDescription)
{
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(requestTestURL("http://h:81/a"), NSTR("POST"), nullptr, nullptr, dataOf("secret=1"),
        nullptr, request);
    ASSERT_TRUE(requestTestHeader(request)->setValue(NSTR("Authorization"), NSTR("bearer T0KEN")).ok());

    NSmartPtr<NObject> object;
    request->copy(object);
    NHTTPRequest* copied = NCast<NHTTPRequest>(object);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(NCast<NMutableHTTPRequest>(object));
    NSmartPtr<NData> body;
    copied->body(body);
    NSmartPtr<NData> original;
    request->body(original);
    EXPECT_EQ(body.get(), original.get());
    // The copy's header is its own.
    ASSERT_TRUE(requestTestHeader(copied)->setValue(NSTR("X-Copy"), NSTR("1")).ok());
    EXPECT_EQ(fieldLines(requestTestHeader(request)).size(), 2u);

    // A mutable copy is made as a new mutable request: Host follows the URL
    // again, while the plain copy keeps the header as it stands.
    request->setURL(requestTestURL("http://moved:82/a"));
    request->mutableCopy(object);
    NMutableHTTPRequest* mutableCopy = NCast<NMutableHTTPRequest>(object);
    ASSERT_TRUE(mutableCopy);
    EXPECT_EQ(field(requestTestHeader(mutableCopy), "Host"), "moved:82");
    EXPECT_EQ(field(requestTestHeader(request), "Host"), "h:81");
    request->copy(object);
    EXPECT_EQ(field(requestTestHeader(NCast<NHTTPRequest>(object)), "Host"), "h:81");

    NSmartPtr<NString> description;
    request->description(description);
    EXPECT_EQ(text(description).find("T0KEN"), std::string::npos);
    EXPECT_EQ(text(description).find("secret=1"), std::string::npos);
    EXPECT_NE(text(description).find("POST /a HTTP/1.1"), std::string::npos);
}

// Python's http.server reads our request as we meant it.
TEST(NHTTPRequest, PythonServerReadsOurRequest)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    header->setContentType(NSTR("application/json"));
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(requestTestURL("http://gw.example.net:8080/api/agentaction?a=b%20c"), NSTR("POST"),
        nullptr, header, dataOf("{\"x\":1}"), nullptr, request);
    const char* program = R"(
import http.server, io, sys
class H(http.server.BaseHTTPRequestHandler):
    def __init__(self, raw):
        self.rfile = io.BytesIO(raw)
        self.wfile = io.BytesIO()
        self.raw_requestline = self.rfile.readline()
        self.ok = self.parse_request()
h = H(sys.stdin.buffer.read())
print(h.ok, h.command, h.path, h.request_version)
print(h.headers["Host"], h.headers["Content-Type"])
print(h.rfile.read(int(h.headers["Content-Length"])).decode())
)";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, vec(requestTestWire(request)), output));
    EXPECT_EQ(output, "True POST /api/agentaction?a=b%20c HTTP/1.1\ngw.example.net:8080 application/json\n{\"x\":1}\n");
}

} // namespace
