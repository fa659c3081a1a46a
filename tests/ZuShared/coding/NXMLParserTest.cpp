#include "ZuShared/coding/NXMLParser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/coding/MXMLParserDelegate.h"
#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/coding/NXMLEmitter.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace XMLParserTest {

NSmartPtr<NData> dataOf(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    return data;
}

NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

std::string utf8(NString* string)
{
    return string ? string->stdString() : std::string("(null)");
}

// Units outside printable ASCII, "|", "<", ">" and "\" as \uXXXX.
std::string escaped(NString* string)
{
    std::string text;
    for (uint64_t i = 0; string && i < string->length(); ++i) {
        NChar unit = string->characterAtIndex(i);
        if (unit >= 0x20 && unit < 0x7F && unit != '|' && unit != '<' && unit != '>' && unit != '\\' && unit != '=') {
            text += char(unit);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(unit));
            text += escape;
        }
    }
    return text;
}

// <name|k=v...>text children</>, attributes sorted; the same form as the
// node() function of the Python programs below.
std::string nodeText(NXMLNode* node)
{
    NSmartPtr<NString> name;
    NSmartPtr<NString> text;
    NSmartPtr<NMutableDictionary> attributes;
    NSmartPtr<NMutableArray> children;
    node->name(name);
    node->text(text);
    node->attributes(attributes);
    node->children(children);
    std::vector<std::string> pairs;
    NHashTable::Walk walk = attributes->table().walk();
    while (NHashTable::Node* entry = attributes->table().nextNode(walk))
        pairs.push_back("|" + escaped(NCast<NString>(entry->key)) + "=" + escaped(NCast<NString>(entry->value)));
    std::sort(pairs.begin(), pairs.end());
    std::string result = "<" + escaped(name);
    for (const std::string& pair : pairs)
        result += pair;
    result += ">" + escaped(text);
    for (uint64_t i = 0; i < children->count(); ++i)
        result += nodeText(NCast<NXMLNode>(children->objectAtIndexNoRetain(i)));
    return result + "</>";
}

constexpr const char* kPythonNode = R"PY(
def esc(s):
    b = s.encode('utf-16-be', 'surrogatepass')
    out = ''
    for i in range(0, len(b), 2):
        u = b[i] << 8 | b[i + 1]
        out += chr(u) if 0x20 <= u < 0x7f and chr(u) not in '|<>\\=' else '\\u%04X' % u
    return out
def node(el):
    attrs = ''.join(sorted('|' + esc(k) + '=' + esc(v) for k, v in el.attrib.items()))
    text = (el.text or '') + ''.join(c.tail or '' for c in el)
    return '<' + esc(el.tag) + attrs + '>' + esc(text) + ''.join(node(c) for c in el) + '</>'
)PY";

struct Parsed {
    NResult result;
    NSmartPtr<NXMLDocument> document;
};

Parsed parse(const std::string& text)
{
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(dataOf(text));
    Parsed parsed { parser->parse(), nullptr };
    parser->document(parsed.document);
    EXPECT_EQ(parser->lastResult().m_code, parsed.result.m_code);
    return parsed;
}

TEST(NXMLParser, BuildsTheTreeOfAnAppcast)
{
    const char* feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
        "<channel><title>Updates</title>"
        "<item><title>Version 2</title><sparkle:version>200</sparkle:version>"
        "<enclosure url=\"https://dl.example.net/app.zip?a=1&amp;b=2\" length=\"1234\" type=\"application/octet-stream\"/>"
        "</item>"
        "<item><title>Version 1</title><enclosure url='https://dl.example.net/old.zip' length='99'/></item>"
        "</channel></rss>";
    Parsed parsed = parse(feed);
    ASSERT_EQ(parsed.result.m_code, 0);
    ASSERT_TRUE(parsed.document);
    EXPECT_EQ(nodeText(parsed.document),
        "<rss|version=2.0|xmlns:sparkle=http://www.andymatuschak.org/xml-namespaces/sparkle>"
        "<channel><title>Updates</><item><title>Version 2</><sparkle:version>200</>"
        "<enclosure|length=1234|type=application/octet-stream|url=https://dl.example.net/app.zip?a\\u003D1&b\\u003D2></></>"
        "<item><title>Version 1</><enclosure|length=99|url=https://dl.example.net/old.zip></></></></>");

    // The document shares the root's attribute dictionary and child array.
    NSmartPtr<NMutableArray> channels;
    parsed.document->children(channels);
    ASSERT_EQ(channels->count(), 1u);
    NXMLNode* channel = NCast<NXMLElement>(channels->objectAtIndexNoRetain(0));
    ASSERT_TRUE(channel);
    NSmartPtr<NString> name;
    channel->name(name);
    EXPECT_EQ(utf8(name), "channel");
    EXPECT_TRUE(NCast<NXMLDocument>(parsed.document));
}

TEST(NXMLParser, CollectsAllCharacterData)
{
    struct Case {
        const char* xml;
        const char* tree;
    };
    const Case cases[] = {
        // The whitespace between children belongs to the parent's text.
        { "<a>\n  <b>x</b>\n  <c/>\n</a>", "<a>\\u000A  \\u000A  \\u000A<b>x</><c></></>" },
        // Pieces around entity and character references are joined.
        { "<a>x &amp; y &lt;&#233;&gt;</a>", "<a>x & y \\u003C\\u00E9\\u003E</>" },
        // The root's own text reaches the document, before and after children.
        { "<a>head<b/>tail</a>", "<a>headtail<b></></>" },
        { "<a><![CDATA[<raw> & ]]></a>", "<a>\\u003Craw\\u003E & </>" },
        // Comments and processing instructions are dropped.
        { "<a><!-- c --><?pi x?>t</a>", "<a>t</>" },
        { "<a/>", "<a></>" },
        { "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>", "<a>caf\\u00E9</>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Parsed parsed = parse(c.xml);
        ASSERT_EQ(parsed.result.m_code, 0);
        EXPECT_EQ(nodeText(parsed.document), c.tree);
    }
    // An element without character data has no text at all.
    Parsed parsed = parse("<a/>");
    NSmartPtr<NString> text;
    parsed.document->text(text);
    EXPECT_FALSE(text);
}

TEST(NXMLParser, Failures)
{
    {
        NLogCapture log;
        Parsed parsed = parse("<a>\n<b></a>");
        EXPECT_EQ(parsed.result.m_code, kNResultFail);
        EXPECT_TRUE(log.contains("Parse error mismatched tag at 2")) << log.text();
    }
    {
        NLogCapture log;
        NSmartPtr<NXMLParser> empty = NMakeObject<NXMLParser>(dataOf(""));
        EXPECT_EQ(empty->parse().m_code, kNResultFail);
        NSmartPtr<NXMLParser> none = NMakeObject<NXMLParser>(static_cast<NData*>(nullptr));
        EXPECT_EQ(none->parse().m_code, kNResultFail);
        EXPECT_EQ(log.text(), "");
    }
    const char* const malformed[] = {
        "<a>", "text", "<a></b>", "<a b='1' b='2'/>", "<a>&undefined;</a>", "<a/><b/>", "<a>\xff</a>",
        // Entities that expand without bound are refused by expat.
        "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>"
        "<!ENTITY e1 '&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;&e0;'><!ENTITY e2 '&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;&e1;'>"
        "<!ENTITY e3 '&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;&e2;'><!ENTITY e4 '&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;&e3;'>"
        "<!ENTITY e5 '&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;&e4;'><!ENTITY e6 '&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;&e5;'>"
        "<!ENTITY e7 '&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;&e6;'><!ENTITY e8 '&e7;&e7;&e7;&e7;&e7;&e7;&e7;&e7;&e7;&e7;'>]>"
        "<a>&e8;</a>",
        // Ordinal indicators and the micro sign start no XML name; expat's
        // Latin-1 table lets them through, though its UTF-8 one does not.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a t\xaa='1'/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><\xb5/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b\xba/></a>",
    };
    for (const char* xml : malformed) {
        SCOPED_TRACE(xml);
        NLogCapture log;
        EXPECT_EQ(parse(xml).result.m_code, kNResultFail);
        EXPECT_TRUE(log.contains("Parse error ")) << log.text();
    }
}

TEST(NXMLParser, ReadsFiles)
{
    std::string path = testpath::temporaryPattern("zu-xml");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    std::string feed = "<rss><channel><item id='1'/></channel></rss>";
    ASSERT_EQ(write(fd, feed.data(), feed.size()), ssize_t(feed.size()));
    close(fd);
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(str(path.c_str()).get());
    ASSERT_EQ(parser->parse().m_code, 0);
    NSmartPtr<NXMLDocument> document;
    parser->document(document);
    ASSERT_TRUE(document);
    EXPECT_EQ(nodeText(document), "<rss><channel><item|id=1></></></>");
    unlink(path.c_str());

    // A file that cannot be read parses as no data.
    parser = NMakeObject<NXMLParser>(str(path.c_str()).get());
    EXPECT_EQ(parser->parse().m_code, kNResultFail);
}

TEST(NXMLParser, NestingIsBounded)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "<e>";
        for (int i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    EXPECT_EQ(parse(nested(kNXMLMaxDepth)).result.m_code, 0);
    NLogCapture log;
    EXPECT_EQ(parse(nested(kNXMLMaxDepth + 1)).result.m_code, kNResultFail);
    EXPECT_TRUE(log.contains("Parse error elements nested too deep at 1")) << log.text();
}

// Records the events as text; can abort its parser at the n-th element.
class Recorder : public NObject, public MXMLParserDelegate {
    N_CLASS(Recorder, NObject, MXMLParserDelegate)
public:
    void elementStarted(NString* name, NDictionary* attributes) override
    {
        m_events += "start " + utf8(name);
        NSmartPtr<NString> value;
        attributes->stringForKey(str("k"), value);
        if (value)
            m_events += " k=" + utf8(value);
        m_events += ";";
        if (++m_started == m_abortAt)
            m_parser->abort();
    }
    void elementEnded(NString* name) override { m_events += "end " + utf8(name) + ";"; }
    void charactersFound(NString* text) override { m_events += "text " + utf8(text) + ";"; }
    void parseFailed(NString* errorText) override { m_events += "failed " + utf8(errorText) + ";"; }

    std::string m_events;
    int m_started = 0;
    int m_abortAt = -1;
    NXMLParser* m_parser = nullptr;
};

TEST(NXMLParser, HandsEventsToADelegate)
{
    NSmartPtr<Recorder> recorder = NMakeObject<Recorder>();
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(dataOf("<a k='1'>x<b/></a>"));
    EXPECT_EQ(parser->parseWithDelegate(recorder).m_code, 0);
    EXPECT_EQ(recorder->m_events, "start a k=1;text x;start b;end b;end a;");
    NSmartPtr<NXMLDocument> document;
    parser->document(document);
    EXPECT_FALSE(document);

    recorder = NMakeObject<Recorder>();
    parser = NMakeObject<NXMLParser>(dataOf("<a><b></a>"));
    NLogCapture log;
    EXPECT_EQ(parser->parseWithDelegate(recorder).m_code, kNResultFail);
    EXPECT_EQ(recorder->m_events, "start a;start b;failed mismatched tag;");
    EXPECT_EQ(log.text(), "");
}

TEST(NXMLParser, AbortStopsTheParse)
{
    NSmartPtr<Recorder> recorder = NMakeObject<Recorder>();
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(dataOf("<a><b/><c/><d/></a>"));
    recorder->m_parser = parser.get();
    recorder->m_abortAt = 2;
    EXPECT_EQ(parser->parseWithDelegate(recorder).m_code, kNResultCancelled);
    EXPECT_EQ(recorder->m_events, "start a;start b;");
    EXPECT_EQ(parser->lastResult().m_code, kNResultCancelled);

    // Aborted before it starts, a tree parse builds nothing.
    parser = NMakeObject<NXMLParser>(dataOf("<a><b/></a>"));
    parser->abort();
    EXPECT_EQ(parser->parse().m_code, kNResultCancelled);
    NSmartPtr<NXMLDocument> document;
    parser->document(document);
    EXPECT_FALSE(document);
}

// Python's ElementTree writes random documents; we must read the same tree,
// and Python must read our writing of it as the same tree again.
TEST(NXMLParser, AgreesWithPythonElementTree)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::string program = std::string(kPythonNode) + R"PY(
import random
import xml.etree.ElementTree as ET
random.seed(9)
words = ['', 'x', ' spaced out ', 'caf\u00e9', 'a&b', '<tag>', 'quote " and \'', '\U0001f600', 'line\nbreak', 'tab\there']
def build(el, depth):
    for _ in range(random.randrange(4)):
        el.set(random.choice(['k', 'id', 'url', 'v1']), random.choice(words))
    if random.randrange(2): el.text = random.choice(words)
    if depth < 5:
        for _ in range(random.randrange(5)):
            child = ET.SubElement(el, random.choice(['item', 'title', 'enclosure', 'x-y', 'n.s']))
            build(child, depth + 1)
            if random.randrange(2): child.tail = random.choice(words)
for i in range(60):
    root = ET.Element('root')
    build(root, 0 if i % 2 else 4)
    print(ET.tostring(root, encoding='unicode').encode('utf-8').hex())
    print(node(root))
)PY";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, {}, output));
    std::string ours;
    std::vector<std::string> trees;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        std::vector<uint8_t> bytes = NOracle::fromHex(output.substr(at, end - at));
        at = end + 1;
        end = output.find('\n', at);
        std::string expected = output.substr(at, end - at);
        at = end + 1;
        Parsed parsed = parse(std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(parsed.result.m_code, 0);
        EXPECT_EQ(nodeText(parsed.document), expected);
        NSmartPtr<NData> written;
        parsed.document->xmlDataWithEncoding(kNStringEncodingUTF8, written);
        ASSERT_TRUE(written);
        ours += NOracle::hex(written->bytes(), written->length()) + "\n";
        trees.push_back(expected);
    }
    EXPECT_EQ(trees.size(), 60u);

    std::string check = std::string(kPythonNode) + R"PY(
import sys
import xml.etree.ElementTree as ET
for line in sys.stdin.read().split()[:]:
    print(node(ET.fromstring(bytes.fromhex(line))))
)PY";
    ASSERT_TRUE(NOracle::python(check, std::vector<uint8_t>(ours.begin(), ours.end()), output));
    at = 0;
    for (const std::string& tree : trees) {
        size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(at, end - at), tree);
        at = end + 1;
    }
}

} // namespace XMLParserTest
