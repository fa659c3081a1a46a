#include "ZuShared/coding/NXMLNode.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/coding/NXMLEmitter.h"
#include "ZuShared/coding/NXMLParser.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/support/NOracle.h"

namespace XMLNodeTest {

NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

NSmartPtr<NXMLElement> element(const char* name)
{
    NSmartPtr<NXMLElement> made;
    NXMLElement::withName(str(name), made);
    return made;
}

void addChild(NXMLNode* parent, NXMLNode* child)
{
    NSmartPtr<NMutableArray> children;
    parent->children(children);
    children->addObject(child);
}

void setAttribute(NXMLNode* node, const char* key, const char* value)
{
    NSmartPtr<NMutableDictionary> attributes;
    node->attributes(attributes);
    attributes->setObjectForKey(str(value), str(key));
}

std::string xml(NXMLNode* node)
{
    NSmartPtr<NString> text;
    node->xmlString(text);
    return text->stdString();
}

TEST(NXMLNode, WritesChildrenBeforeTheEscapedText)
{
    NSmartPtr<NXMLElement> a = element("a");
    setAttribute(a, "k", "v");
    addChild(a, element("b"));
    a->setText(str("x<y"));
    EXPECT_EQ(xml(a), "<a k='v'><b></b>x&lt;y</a>");

    NSmartPtr<NXMLElement> text = element("t");
    text->setText(str("a & b > c \"q\" 'q'\r\n"));
    EXPECT_EQ(xml(text), "<t>a &amp; b &gt; c \"q\" 'q'&#13;\n</t>");
}

TEST(NXMLNode, AttributeValuesReadBackUnchanged)
{
    NSmartPtr<NXMLElement> a = element("a");
    const char* value = "it's <1> & \"2\"\tthen\nnext\r";
    setAttribute(a, "url", value);
    std::string text = xml(a);
    EXPECT_EQ(text, "<a url='it&apos;s &lt;1&gt; &amp; \"2\"&#9;then&#10;next&#13;'></a>");

    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(data);
    ASSERT_EQ(parser->parse().m_code, 0);
    NSmartPtr<NXMLDocument> document;
    parser->document(document);
    NSmartPtr<NMutableDictionary> attributes;
    document->attributes(attributes);
    NSmartPtr<NString> back;
    attributes->stringForKey(str("url"), back);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stdString(), value);
}

TEST(NXMLNode, DocumentsStartWithTheDeclaration)
{
    NSmartPtr<NXMLElement> root = element("feed");
    addChild(root, element("entry"));
    root->setText(str("caf\xc3\xa9"));
    NSmartPtr<NXMLDocument> document;
    NXMLDocument::withRootElement(root, document);
    NSmartPtr<NString> text;
    document->xmlStringWithEncoding(kNStringEncodingUTF8, text);
    EXPECT_EQ(text->stdString(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed><entry></entry>caf\xc3\xa9</feed>");

    // The document shares the root's child array.
    addChild(root, element("more"));
    EXPECT_EQ(xml(document), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed><entry></entry><more></more>caf\xc3\xa9</feed>");

    NSmartPtr<NData> data;
    document->xmlDataWithEncoding(kNStringEncodingUTF16BE, data);
    ASSERT_TRUE(data);
    std::string expected = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<feed>";
    ASSERT_GE(data->length(), expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(data->bytes()[2 * i], 0);
        EXPECT_EQ(data->bytes()[2 * i + 1], uint8_t(expected[i]));
    }
    // Text the encoding cannot hold gives no data.
    document->xmlDataWithEncoding(kNStringEncodingASCII, data);
    EXPECT_FALSE(data);
}

TEST(NXMLNode, DeclarationNamesTheEncoding)
{
    struct Case {
        NStringEncoding encoding;
        const char* name;
    };
    const Case cases[] = {
        { kNStringEncodingUTF8, "utf-8" },
        { kNStringEncodingUTF16BE, "utf-16" },
        { kNStringEncodingUTF16LE, "utf-16" },
        { kNStringEncodingUnicode, "utf-16" },
        { kNStringEncodingUTF32BE, "utf-32" },
        { kNStringEncodingUTF32LE, "utf-32" },
        { kNStringEncodingASCII, "iso-8859-1" },
        { kNStringEncodingMacRoman, "utf-8" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(c.encoding);
        emitter->writeDeclaration();
        EXPECT_EQ(emitter->text()->stdString(), std::string("<?xml version=\"1.0\" encoding=\"") + c.name + "\"?>\n");
    }
}

TEST(NXMLNode, EmitterPieces)
{
    NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(kNStringEncodingUTF8);
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::create(attributes);
    attributes->setObjectForKey(str("1"), str("n"));
    emitter->openTag(str("x"), attributes, true);
    emitter->openTag(str("y"), nullptr, false);
    emitter->writeText(str("<&>"));
    emitter->writeString(str("<raw/>"));
    emitter->closeTag(str("y"));
    EXPECT_EQ(emitter->text()->stdString(), "<x n='1'/><y>&lt;&amp;&gt;<raw/></y>");
    NSmartPtr<NData> data;
    emitter->data(data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->byteString(), "<x n='1'/><y>&lt;&amp;&gt;<raw/></y>");
}

TEST(NXMLNode, DescriptionJoinsTheParts)
{
    NSmartPtr<NXMLElement> a = element("name");
    a->setText(str("TEXT"));
    NSmartPtr<NString> description;
    a->description(description);
    NSmartPtr<NString> attributes;
    NSmartPtr<NMutableDictionary> map;
    a->attributes(map);
    map->description(attributes);
    NSmartPtr<NString> children;
    NSmartPtr<NMutableArray> list;
    a->children(list);
    list->description(children);
    EXPECT_EQ(description->stdString(), "name" + attributes->stdString() + "TEXT" + children->stdString());
}

} // namespace XMLNodeTest
