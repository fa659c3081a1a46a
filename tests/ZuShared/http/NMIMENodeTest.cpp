#include "ZuShared/http/NMIMENode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"

namespace {

NSmartPtr<NString> mimeTestString(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

std::string mimeTestText(const NSmartPtr<NString>& string)
{
    return string ? string->stdString() : std::string("(null)");
}

NSmartPtr<NData> mimeTestData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string mimeTestBytes(NData* data)
{
    return data ? data->byteString() : std::string("(null)");
}

NSmartPtr<NMutableArray> mimeParse(const std::string& body, const char* boundary)
{
    NSmartPtr<NMutableArray> parts;
    NMIMENode::parseMultipart(mimeTestData(body), mimeTestString(boundary), parts);
    return parts;
}

NMIMENode* mimePart(NMutableArray* parts, uint64_t index)
{
    return NCast<NMIMENode>(parts->objectAtIndexNoRetain(index));
}

NSmartPtr<NMIMENode> mimeNode(const char* disposition, const char* contentType, const std::string& data)
{
    NSmartPtr<NMIMENode> node;
    NMIMENode::create(node);
    if (disposition)
        node->setHeader(mimeTestString(disposition), NSTR("content-disposition"));
    if (contentType)
        node->setContentType(mimeTestString(contentType));
    node->setData(mimeTestData(data));
    return node;
}

std::string mimeWrite(NArray* parts, std::string& boundary)
{
    NSmartPtr<NString> chosen;
    NSmartPtr<NMutableData> body;
    NMIMENode::writeMultipart(parts, chosen, body);
    boundary = mimeTestText(chosen);
    return mimeTestBytes(body);
}

// The body a browser or "curl -F" sends for a text field and a file.
const char kTwoPartsBytes[] =
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"report\"\r\n"
    "\r\n"
    "line one\r\nline two\r\n"
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"log\"; filename=\"agent.log\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "X-Extra:  spaced value \t\r\n"
    "\r\n"
    "\x00\x01\r\n--XyZ12\xff"
    "\r\n--XyZ123--\r\n"
    "epilogue is ignored";
const std::string kTwoParts(kTwoPartsBytes, sizeof kTwoPartsBytes - 1);

TEST(NMIMENode, ParsesABodyIntoParts)
{
    NSmartPtr<NMutableArray> parts = mimeParse(kTwoParts, "XyZ123");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->count(), 2u);

    NMIMENode* report = mimePart(parts, 0);
    EXPECT_EQ(mimeTestText(httpGot(report, &NMIMENode::name)), "report");
    EXPECT_FALSE(httpGot(report, &NMIMENode::filename));
    EXPECT_FALSE(httpGot(report, &NMIMENode::contentType));
    // The CR LF before the next delimiter belongs to the delimiter.
    EXPECT_EQ(mimeTestBytes(httpGot(report, &NMIMENode::data)), "line one\r\nline two");

    NMIMENode* log = mimePart(parts, 1);
    EXPECT_EQ(mimeTestText(httpGot(log, &NMIMENode::name)), "log");
    EXPECT_EQ(mimeTestText(httpGot(log, &NMIMENode::filename)), "agent.log");
    EXPECT_EQ(mimeTestText(httpGot(log, &NMIMENode::contentType)), "application/octet-stream");
    EXPECT_EQ(mimeTestBytes(httpGot(log, &NMIMENode::data)), std::string("\x00\x01\r\n--XyZ12\xff", 12));
    NSmartPtr<NString> extra;
    httpGot(log, &NMIMENode::headers)->stringForKey(NSTR("x-extra"), extra);
    EXPECT_EQ(mimeTestText(extra), "spaced value");
    EXPECT_EQ(httpGot(log, &NMIMENode::headers)->count(), 3u);
}

TEST(NMIMENode, RefusesMalformedBodies)
{
    struct Case {
        const char* what;
        std::string body;
        const char* boundary;
    };
    const Case cases[] = {
        { "preamble", "preamble\r\n--B\r\n\r\nx\r\n--B--\r\n", "B" },
        { "closing delimiter without CR LF", "--B\r\n\r\nx\r\n--B--", "B" },
        { "closing delimiter with LF only", "--B\r\n\r\nx\r\n--B--\n", "B" },
        { "no closing delimiter", "--B\r\n\r\nx\r\n--B\r\n\r\ny", "B" },
        { "no empty line after the part header", "--B\r\nName: v\r\nx\r\n--B--\r\n", "B" },
        { "empty line only after the next delimiter", "--B\r\nA: b\r\n--B\r\n\r\n--B--\r\n", "B" },
        { "other boundary", "--B\r\n\r\nx\r\n--B--\r\n", "C" },
        { "empty body", "", "B" },
        { "delimiter only", "--B", "B" },
        { "no parts at all", "\r\n--B--\r\n\r\n", "B" },
        { "boundary outside ASCII", "--\xc3\xa4\r\n\r\nx\r\n--\xc3\xa4--\r\n", "\u00e4" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(mimeParse(c.body, c.boundary));
    }
    NSmartPtr<NMutableArray> parts;
    NMIMENode::parseMultipart(nullptr, NSTR("B"), parts);
    EXPECT_FALSE(parts);
    NMIMENode::parseMultipart(mimeTestData("--B\r\n\r\nx\r\n--B--\r\n"), nullptr, parts);
    EXPECT_FALSE(parts);
    // The same body with the right boundary parses.
    ASSERT_TRUE(mimeParse("--B\r\n\r\nx\r\n--B--\r\n", "B"));
}

TEST(NMIMENode, HeaderLinesAreReadAsWritten)
{
    // A blank before the ":" stays part of the name, so the content type is
    // not found; a line without ":" ends the header.
    NSmartPtr<NMutableArray> parts = mimeParse("--B\r\n"
                                               "Content-Type : text/plain\r\n"
                                               "X-A: 1\r\n"
                                               "no colon here\r\n"
                                               "X-B: 2\r\n"
                                               "\r\n"
                                               "x\r\n--B--\r\n",
        "B");
    ASSERT_TRUE(parts);
    NMIMENode* node = mimePart(parts, 0);
    EXPECT_FALSE(httpGot(node, &NMIMENode::contentType));
    NSmartPtr<NString> value;
    httpGot(node, &NMIMENode::headers)->stringForKey(NSTR("content-type "), value);
    EXPECT_EQ(mimeTestText(value), "text/plain");
    EXPECT_EQ(httpGot(node, &NMIMENode::headers)->count(), 2u);

    // UTF-8 in a part header (browsers send file names so) is read.
    parts = mimeParse("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\xe2\x82\xac.txt\"\r\n\r\n"
                      "x\r\n--B--\r\n",
        "B");
    ASSERT_TRUE(parts);
    EXPECT_EQ(mimeTestText(httpGot(mimePart(parts, 0), &NMIMENode::filename)), "\xe2\x82\xac.txt");
    // A part header that is no UTF-8 gives no fields, but the part stays.
    parts = mimeParse("--B\r\nContent-Disposition: form-data; name=\"\xff\"\r\n\r\nx\r\n--B--\r\n", "B");
    ASSERT_TRUE(parts);
    EXPECT_EQ(httpGot(mimePart(parts, 0), &NMIMENode::headers)->count(), 0u);
    EXPECT_EQ(mimeTestBytes(httpGot(mimePart(parts, 0), &NMIMENode::data)), "x");
}

TEST(NMIMENode, DispositionParameterMatchesExactNames)
{
    struct Case {
        const char* disposition;
        const char* parameter;
        const char* value;
    };
    const Case cases[] = {
        { "form-data; name=\"field\"", "name", "field" },
        { "form-data; name2=\"other\"; name=\"field\"", "name", "field" },
        { "form-data; name2=\"other\"", "name", "(null)" },
        { "form-data; name2=\"other\"", "name2", "other" },
        { "form-data; filename=\"a.txt\"; name=\"f\"", "name", "f" },
        { "form-data; name=field", "name", "field" },
        { "form-data;name = \"spaced\" ", "name", "spaced" },
        { "form-data; filename=\"a;b.txt\"; name=\"n\"", "filename", "a;b.txt" },
        { "form-data; filename=\"a;b.txt\"; name=\"n\"", "name", "n" },
        { "form-data; name=\"say \\\"hi\\\" \\\\ now\"", "name", "say \"hi\" \\ now" },
        { "form-data; name=\"\"", "name", "" },
        { "form-data; name=", "name", "" },
        { "form-data; name=\"unterminated", "name", "unterminated" },
        { "form-data; NAME=\"x\"", "name", "(null)" },
        { "form-data", "name", "(null)" },
        { "form-data; name", "name", "(null)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        NSmartPtr<NMIMENode> node = mimeNode(c.disposition, nullptr, "");
        EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::dispositionParameter, mimeTestString(c.parameter))), c.value);
    }
    NSmartPtr<NMIMENode> node;
    NMIMENode::create(node);
    EXPECT_FALSE(httpGot(node, &NMIMENode::dispositionParameter, NSTR("name")));
}

TEST(NMIMENode, NodeFields)
{
    NSmartPtr<NMIMENode> node = mimeNode("form-data; name=\"a\"; filename=\"b\"", nullptr, "data");
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::name)), "a");
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::filename)), "b");
    node->setName(NSTR("c"));
    node->setFilename(nullptr);
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::name)), "c");
    EXPECT_FALSE(httpGot(node, &NMIMENode::filename));
    // setData takes both afresh from the disposition.
    node->setData(mimeTestData("other"));
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::name)), "a");
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::filename)), "b");
    EXPECT_EQ(mimeTestBytes(httpGot(node, &NMIMENode::data)), "other");

    // setHeader keeps the name's letter case; contentType reads the
    // lower-case field only.
    node->setHeader(NSTR("text/html"), NSTR("Content-Type"));
    EXPECT_FALSE(httpGot(node, &NMIMENode::contentType));
    node->setContentType(NSTR("text/plain"));
    EXPECT_EQ(mimeTestText(httpGot(node, &NMIMENode::contentType)), "text/plain");

    NSmartPtr<NMIMENode> text;
    NMIMENode::textPart(NSTR("note"), mimeTestString("gr\u00fc\u00df"), text);
    EXPECT_EQ(mimeTestText(httpGot(text, &NMIMENode::name)), "note");
    EXPECT_FALSE(httpGot(text, &NMIMENode::filename));
    EXPECT_EQ(mimeTestText(httpGot(text, &NMIMENode::contentType)), "text/plain; charset=utf-8");
    EXPECT_EQ(mimeTestBytes(httpGot(text, &NMIMENode::data)), "gr\xc3\xbc\xc3\x9f");
    EXPECT_STREQ(text->className(), "NMIMENode");
}

TEST(NMIMENode, WritesWhatItReadsBack)
{
    NSmartPtr<NMutableArray> parts = mimeParse(kTwoParts, "XyZ123");
    ASSERT_TRUE(parts);
    std::string boundary;
    std::string body = mimeWrite(parts, boundary);
    ASSERT_EQ(boundary.size(), 8u);
    EXPECT_EQ(body.substr(0, 10), "--" + boundary);
    EXPECT_EQ(body.find("X-Extra"), std::string::npos); // only two header lines are written

    NSmartPtr<NMutableArray> again = mimeParse(body, boundary.c_str());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->count(), parts->count());
    for (uint64_t i = 0; i < parts->count(); ++i) {
        SCOPED_TRACE(i);
        NMIMENode* after = mimePart(again, i);
        NMIMENode* before = mimePart(parts, i);
        EXPECT_EQ(mimeTestText(httpGot(after, &NMIMENode::name)), mimeTestText(httpGot(before, &NMIMENode::name)));
        EXPECT_EQ(mimeTestText(httpGot(after, &NMIMENode::filename)),
            mimeTestText(httpGot(before, &NMIMENode::filename)));
        EXPECT_EQ(mimeTestBytes(httpGot(after, &NMIMENode::data)), mimeTestBytes(httpGot(before, &NMIMENode::data)));
    }
    EXPECT_EQ(mimeTestText(httpGot(mimePart(again, 0), &NMIMENode::contentType)), "");
    EXPECT_EQ(mimeTestText(httpGot(mimePart(again, 1), &NMIMENode::contentType)), "application/octet-stream");

    // Exact layout of one part.
    NSmartPtr<NMutableArray> one;
    NMutableArray::create(one);
    one->addObject(mimeNode("form-data; name=\"report\"; filename=\"r.txt\"", "text/plain", "hi"));
    body = mimeWrite(one, boundary);
    EXPECT_EQ(body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"r.txt\"\r\n"
                    "Content-Type: text/plain\r\n\r\nhi\r\n--" + boundary + "--\r\n\r\n");
}

TEST(NMIMENode, WritesNamesThatCannotBreakTheirLine)
{
    NSmartPtr<NMIMENode> node;
    NMIMENode::create(node);
    node->setContentType(mimeTestString("text/plain\r\nX-Other: 2"));
    node->setName(mimeTestString("a\r\nX-Injected: 1\"; filename=\"evil"));
    node->setFilename(mimeTestString("C:\\dir\\\"q\".txt\r\n"));
    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    parts->addObject(node);
    std::string boundary;
    std::string body = mimeWrite(parts, boundary);
    EXPECT_NE(body.find("name=\"aX-Injected: 1\\\"; filename=\\\"evil\"; filename=\"C:\\\\dir\\\\\\\"q\\\".txt\"\r\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("Content-Type: text/plainX-Other: 2\r\n\r\n\r\n--"), std::string::npos) << body;

    NSmartPtr<NMutableArray> again = mimeParse(body, boundary.c_str());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->count(), 1u);
    EXPECT_EQ(mimeTestText(httpGot(mimePart(again, 0), &NMIMENode::name)), "aX-Injected: 1\"; filename=\"evil");
    EXPECT_EQ(mimeTestText(httpGot(mimePart(again, 0), &NMIMENode::filename)), "C:\\dir\\\"q\".txt");
    EXPECT_EQ(httpGot(mimePart(again, 0), &NMIMENode::headers)->count(), 2u);
    EXPECT_EQ(mimeTestBytes(httpGot(mimePart(again, 0), &NMIMENode::data)), "");

    // Other control characters go too (a tab stays); a NUL does not cut the
    // rest of the name off.
    const NChar units[] = { 't', '\t', 'a', 0, 'b', 0x1F, 'c', 0x7F };
    NSmartPtr<NString> name;
    NString::withCharacters(units, sizeof units / sizeof units[0], name);
    node->setName(name);
    node->setFilename(nullptr);
    body = mimeWrite(parts, boundary);
    EXPECT_NE(body.find("; name=\"t\tabc\"\r\n"), std::string::npos) << body;
}

TEST(NMIMENode, BoundaryIsEightLettersFromAToY)
{
    std::string boundary;
    std::string body = mimeWrite(nullptr, boundary);
    EXPECT_EQ(body, "\r\n--" + boundary + "--\r\n\r\n");
    std::vector<int> seen(26, 0);
    for (int run = 0; run < 400; ++run) {
        NSmartPtr<NMutableArray> none;
        NMutableArray::create(none);
        mimeWrite(none, boundary);
        ASSERT_EQ(boundary.size(), 8u);
        for (char c : boundary) {
            ASSERT_TRUE(c >= 'a' && c <= 'y') << boundary;
            ++seen[c - 'a'];
        }
    }
    for (int letter = 0; letter < 25; ++letter)
        EXPECT_GT(seen[letter], 0) << char('a' + letter);
    EXPECT_EQ(seen[25], 0);
}

TEST(NMIMENode, BoundaryAvoidsPartData)
{
    // The first candidate after a fixed seed, then a part that holds it.
    NRandom::seed(12345);
    std::string first;
    mimeWrite(nullptr, first);

    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    parts->addObject(mimeNode("form-data; name=\"empty\"", nullptr, ""));
    NSmartPtr<NMIMENode> noData;
    NMIMENode::create(noData);
    parts->addObject(noData);
    parts->addObject(mimeNode("form-data; name=\"f\"", nullptr, "xx" + first + "yy"));
    NRandom::seed(12345);
    std::string boundary;
    std::string body = mimeWrite(parts, boundary);
    EXPECT_NE(boundary, first);
    NSmartPtr<NMutableArray> again = mimeParse(body, boundary.c_str());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->count(), 3u);
    EXPECT_EQ(mimeTestBytes(httpGot(mimePart(again, 2), &NMIMENode::data)), "xx" + first + "yy");
    EXPECT_EQ(mimeTestBytes(httpGot(mimePart(again, 1), &NMIMENode::data)), "");
    EXPECT_EQ(mimeTestText(httpGot(mimePart(again, 1), &NMIMENode::name)), "");
    NRandom::seedFromTime();
}

// Python's email parser reads our bodies as we meant them.
TEST(NMIMENode, PythonEmailParserReadsWrittenBodies)
{
    struct Part {
        const char* name;
        const char* filename;
        const char* contentType;
        std::string data;
    };
    const std::vector<Part> sample = {
        { "report", nullptr, "text/plain", "line one\r\nline two" },
        { "blob", "dump.bin", "application/octet-stream", std::string("\x00\xff\r\n--\r\n\x01", 8) },
        // (Python's parameter splitter misreads an escaped backslash right
        // before the closing quote, so the backslash stands elsewhere.)
        { "quote \"q\" and \\ here", "\xe2\x82\xac; a=b.txt", "text/csv", "a,b\r\n1,2\r\n" },
        { "empty", "", "application/json", "" },
    };
    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    for (const Part& p : sample) {
        NSmartPtr<NMIMENode> node;
        NMIMENode::create(node);
        node->setData(mimeTestData(p.data));
        node->setName(mimeTestString(p.name));
        node->setFilename(mimeTestString(p.filename));
        node->setContentType(mimeTestString(p.contentType));
        parts->addObject(node);
    }
    std::string boundary;
    std::string body = mimeWrite(parts, boundary);
    std::string message = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + body;
    const std::string program =
        "import sys, email.parser, email.policy\n"
        "msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(sys.stdin.buffer.read())\n"
        "def h(v):\n"
        "    return '-' if v is None else v.encode('utf-8', 'surrogateescape').hex()\n"
        "assert msg.is_multipart() and not msg.defects, msg.defects\n"
        "for part in msg.get_payload():\n"
        "    assert not part.defects, part.defects\n"
        "    print(h(part.get_param('name', header='content-disposition')), h(part.get_filename()),\n"
        "          h(part.get_content_type()), part.get_payload(decode=True).hex())\n";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(message.begin(), message.end()), output)) << output;
    std::string expected;
    auto hexOf = [](const std::string& text) {
        return NOracle::hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    for (const Part& p : sample) {
        expected += hexOf(p.name) + " " + (p.filename ? hexOf(p.filename) : std::string("-")) + " "
            + hexOf(p.contentType) + " " + hexOf(p.data) + "\n";
    }
    EXPECT_EQ(output, expected);
}

} // namespace
