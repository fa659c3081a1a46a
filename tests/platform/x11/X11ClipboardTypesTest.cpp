#include "platform/x11/X11ClipboardTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vmac::X11ClipboardTypes;
using vmac::X11TextForm;

std::vector<std::string> flavorsOf(const std::vector<vmac::X11ClipboardMapping>& mappings)
{
    std::vector<std::string> out;
    for (const vmac::X11ClipboardMapping& mapping : mappings)
        out.push_back(mapping.flavor + "<-" + mapping.target);
    return out;
}

std::vector<std::string> targetsOf(const std::vector<vmac::X11ClipboardMapping>& mappings)
{
    std::vector<std::string> out;
    for (const vmac::X11ClipboardMapping& mapping : mappings)
        out.push_back(mapping.target + "<-" + mapping.flavor);
    return out;
}

// Which flavours an owner's targets give: text from the best text target
// (UTF-8 before Latin-1), HTML, declared MIME types, files; targets that
// map to nothing (and a MIME type nobody declares) are left out.
TEST(X11ClipboardTypes, FlavoursComeFromTheBestTarget)
{
    struct Case {
        std::vector<std::string> targets;
        std::vector<std::string> flavors;
    };
    const Case cases[] = {
        { { "TARGETS", "STRING", "UTF8_STRING", "TIMESTAMP" },
            { "public.utf8-plain-text<-UTF8_STRING", "public.utf16-plain-text<-UTF8_STRING",
                "public.utf16-external-plain-text<-UTF8_STRING" } },
        { { "text/plain", "STRING" },
            { "public.utf8-plain-text<-STRING", "public.utf16-plain-text<-STRING",
                "public.utf16-external-plain-text<-STRING" } },
        { { "TEXT/PLAIN;CHARSET=UTF-8" },
            { "public.utf8-plain-text<-TEXT/PLAIN;CHARSET=UTF-8", "public.utf16-plain-text<-TEXT/PLAIN;CHARSET=UTF-8",
                "public.utf16-external-plain-text<-TEXT/PLAIN;CHARSET=UTF-8" } },
        { { "text/uri-list", "image/jpeg", "text/html", "application/x-unknown", "image/png", "image/png" },
            { "public.html<-text/html", "public.jpeg<-image/jpeg", "public.png<-image/png",
                "public.file-url<-text/uri-list" } },
        { { "text/rtf", "image/tiff", "MULTIPLE", "SAVE_TARGETS" }, { "public.rtf<-text/rtf", "public.tiff<-image/tiff" } },
        { {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.targets));
        EXPECT_EQ(flavorsOf(X11ClipboardTypes::flavorsForTargets(c.targets)), c.flavors);
    }
}

// Which targets a board offers: text in every text target from the best
// text flavour, HTML, declared types by their MIME type, files as a URI
// list; flavours without a MIME type are not offered.
TEST(X11ClipboardTypes, TargetsComeFromTheBestFlavour)
{
    struct Case {
        std::vector<std::string> flavors;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        { { "public.utf16-plain-text", "public.utf8-plain-text" },
            { "UTF8_STRING<-public.utf8-plain-text", "text/plain;charset=utf-8<-public.utf8-plain-text",
                "STRING<-public.utf8-plain-text", "text/plain<-public.utf8-plain-text",
                "TEXT<-public.utf8-plain-text" } },
        { { "public.utf16-external-plain-text" },
            { "UTF8_STRING<-public.utf16-external-plain-text",
                "text/plain;charset=utf-8<-public.utf16-external-plain-text", "STRING<-public.utf16-external-plain-text",
                "text/plain<-public.utf16-external-plain-text", "TEXT<-public.utf16-external-plain-text" } },
        { { "public.file-url", "com.tepora.files", "public.png", "public.html", "dyn.vm1234", "public.url" },
            { "text/html<-public.html", "image/png<-public.png", "text/uri-list<-public.file-url" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flavors));
        EXPECT_EQ(targetsOf(X11ClipboardTypes::targetsForFlavors(c.flavors)), c.targets);
    }
}

// Conversions between the forms: bytes that need none are kept as they
// are (even when they are not valid text); text that is not valid in its
// form is refused.
TEST(X11ClipboardTypes, ConversionsKeepOrRefuse)
{
    struct Case {
        X11TextForm from;
        X11TextForm to;
        std::string in;
        bool ok;
        std::string out;
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        { X11TextForm::UTF8, X11TextForm::UTF8, "\xFF not UTF-8", true, "\xFF not UTF-8" },
        { X11TextForm::Bytes, X11TextForm::UTF16LE, std::string("\0\x01", 2), true, std::string("\0\x01", 2) },
        { X11TextForm::Latin1, X11TextForm::UTF8, "caf\xE9", true, "caf\xC3\xA9" },
        { X11TextForm::UTF8, X11TextForm::Latin1, "caf\xC3\xA9 " + euro, true, "caf\xE9 ?" },
        { X11TextForm::UTF8, X11TextForm::UTF16BE, "a" + euro, true, std::string("\0a\x20\xAC", 4) },
        { X11TextForm::UTF16LE, X11TextForm::UTF8, std::string("\x3D\xD8\x42\xDE", 4), true, "\xF0\x9F\x99\x82" },
        { X11TextForm::UTF16LE, X11TextForm::UTF8, std::string("\x3D\xD8", 2), false, "" },
        { X11TextForm::UTF16BE, X11TextForm::UTF8, std::string("\0a\0", 3), false, "" },
        { X11TextForm::UTF8, X11TextForm::UTF16LE, "\xC0\x80", false, "" },
        { X11TextForm::UTF8, X11TextForm::UTF16LE, "\xED\xA0\x80", false, "" },
        { X11TextForm::HTML, X11TextForm::UTF8, "\xEF\xBB\xBF<b>", true, "\xEF\xBB\xBF<b>" },
        { X11TextForm::HTML, X11TextForm::UTF8, std::string("\xFF\xFE<\0b\0>\0", 8), true, "<b>" },
        { X11TextForm::HTML, X11TextForm::UTF8, std::string("\xFE\xFF\0<\0b\0>", 8), true, "<b>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        EXPECT_EQ(X11ClipboardTypes::convert(c.from, c.to, c.in, out), c.ok);
        if (c.ok)
            EXPECT_EQ(out, c.out);
    }
}

TEST(X11ClipboardTypes, URIListsCarryFileURLsOnly)
{
    EXPECT_EQ(X11ClipboardTypes::fileURLsOfURIList("# copied\r\nfile:///a\r\nhttps://b/\nFILE:///c%20d \r\n\r\nfile:"),
        (std::vector<std::string> { "file:///a", "FILE:///c%20d" }));
    EXPECT_EQ(X11ClipboardTypes::uriListOfFileURLs({ "file:///a", "file:///b" }), "file:///a\r\nfile:///b\r\n");
    EXPECT_TRUE(X11ClipboardTypes::fileURLsOfURIList("").empty());
}

} // namespace
