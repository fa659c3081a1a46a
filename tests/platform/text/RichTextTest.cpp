#include "platform/text/RichText.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"

namespace {

std::string rtPlain(const std::string& document, bool html)
{
    NSmartPtr<NData> data;
    NData::withBytes(document.data(), document.size(), data);
    NSmartPtr<NString> text;
    if (html)
        vmac::RichText::plainTextFromHTML(data, text);
    else
        vmac::RichText::plainTextFromRTF(data, text);
    return text ? text->stdString() : std::string("<null>");
}

TEST(RichText, HTMLToPlainText)
{
    struct Case {
        const char* html;
        const char* text;
    };
    const Case cases[] = {
        { "<html><head><title>T</title><style>p{}</style></head><body><p>Hello <b>big</b>\r\n  world</p>"
          "<p>second</p></body></html>",
            "Hello big world\nsecond" },
        { "a<br>b<BR/>c", "a\nb\nc" },
        { "&lt;tag&gt; &amp; &quot;q&quot; &#65;&#x42; &nbsp;x &bogus; & alone", "<tag> & \"q\" AB \xC2\xA0x &bogus; & alone" },
        { "<!-- <p>hidden</p> -->shown<script>var a = '</p>';</script>!", "shown!" },
        { "<pre>  two\n  lines</pre>after", "two\n  lines\nafter" },
        { "<a href=\"x>y\">link</a> text", "link text" },
        { "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1\t2\n3" },
        { "\xEF\xBB\xBF<!DOCTYPE html>caf\xC3\xA9", "caf\xC3\xA9" },
        { "1 < 2 and <3", "1 < 2 and <3" },
        { "&#0; &#xD800; &#99999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD" },
        { "unclosed <b", "unclosed" },
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtPlain(c.html, true), c.text) << c.html;
    EXPECT_EQ(rtPlain("bad \xFF bytes", true), "<null>");
}

TEST(RichText, RTFToPlainText)
{
    struct Case {
        const char* rtf;
        const char* text;
    };
    const Case cases[] = {
        { "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0\\fs24 Hello "
          "{\\b bold}\\par world}",
            "Hello bold\nworld" },
        { "{\\rtf1 caf\\'e9 \\'80}", "caf\xC3\xA9 \xE2\x82\xAC" },
        { "{\\rtf1 \\u8364? and \\uc2\\u-10179\\'3f\\'3f\\u-8704??x}", "\xE2\x82\xAC and \xF0\x9F\x98\x80x" },
        { "{\\rtf1 a\\tab b\\line c\\{\\}\\\\}", "a\tb\nc{}\\" },
        { "{\\rtf1 {\\*\\generator Writer;}{\\info{\\title T}}text\\~here}", "text\xC2\xA0here" },
        { "{\\rtf1 one\\\ntwo\n\r three}", "one\ntwo three" },
        { "{\\rtf1 trailing\\par\\par}", "trailing" },
        { "{\\rtf1 {{{{{{deep}}}}}}}}}}} tail", "deep tail" },
        { "{\\rtf1 \\verylongcontrolwordthatgoesonandonandon123456789012345 x}", "x" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtPlain(c.rtf, false), c.text) << c.rtf;
    EXPECT_EQ(rtPlain("plain text", false), "<null>");
    EXPECT_EQ(rtPlain("", false), "<null>");
    NSmartPtr<NString> text;
    vmac::RichText::plainTextFromRTF(nullptr, text);
    EXPECT_FALSE(text);
}

} // namespace
