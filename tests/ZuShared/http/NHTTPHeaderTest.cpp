#include "ZuShared/http/NHTTPHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NString> headerTestString(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

std::string headerTestText(const NSmartPtr<NString>& string)
{
    return string ? string->stdString() : std::string("(null)");
}

NSmartPtr<NHTTPHeader> headerWith(const char* name, const char* value)
{
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    EXPECT_EQ(header->setValue(headerTestString(name), headerTestString(value)).m_code, 0);
    return header;
}

TEST(NHTTPHeader, LookupIgnoresCaseButLengthDoesNot)
{
    NSmartPtr<NHTTPHeader> header = headerWith("content-length", "5");
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Content-Length"))), "5");
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("CONTENT-LENGTH"))), "5");
    EXPECT_EQ(header->contentLength(), -1);
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::value, NSTR("Content-Type")));
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::value, nullptr));

    // Two names differing only in case: the one that enumerates first wins.
    EXPECT_EQ(header->setValue(NSTR("Content-Length"), NSTR("6")).m_code, 0);
    EXPECT_EQ(httpGot(header, &NHTTPHeader::fields)->count(), 2u);
    NDictionaryIterator keys(httpGot(header, &NHTTPHeader::fields), NDictionaryWalk::Keys);
    NSmartPtr<NString> first;
    ASSERT_TRUE(keys.next(first));
    std::string expected = first->stdString() == "Content-Length" ? "6" : "5";
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("content-LENGTH"))), expected);
    EXPECT_EQ(header->contentLength(), 6);

    // A value that is no string answers null.
    NSmartPtr<NNumber> number;
    NNumber::withInt(7, number);
    httpGot(header, &NHTTPHeader::fields)->setObjectForKey(number, NSTR("X-Number"));
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::value, NSTR("x-number")));
}

TEST(NHTTPHeader, ContentLengthParsesOnlyPlainDecimalNumbers)
{
    struct Case {
        const char* text;
        int64_t length;
    };
    const Case cases[] = {
        { "0", 0 },
        { "42", 42 },
        { " 42\t", 42 },
        { "4294967296", 4294967296LL },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", -1 },
        // Would wrap around to 5 in 64-bit arithmetic.
        { "18446744073709551621", -1 },
        { "12abc", -1 },
        { "", -1 },
        { " ", -1 },
        { "-5", -1 },
        { "+5", -1 },
        { "0x10", -1 },
        { "1 2", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(headerWith("Content-Length", c.text)->contentLength(), c.length);
    }
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    EXPECT_EQ(header->contentLength(), -1);
    NSmartPtr<NNumber> number;
    NNumber::withInt(3, number);
    httpGot(header, &NHTTPHeader::fields)->setObjectForKey(number, NSTR("Content-Length"));
    EXPECT_EQ(header->contentLength(), -1);
}

TEST(NHTTPHeader, SetContentLengthIsSixtyFourBit)
{
    const int64_t lengths[] = { 0, 3, 2147483647LL, 2147483648LL, 5000000000LL, INT64_MAX };
    for (int64_t length : lengths) {
        SCOPED_TRACE(length);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        header->setContentLength(length);
        EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Content-Length"))), std::to_string(length));
        EXPECT_EQ(header->contentLength(), length);
    }
}

TEST(NHTTPHeader, MimeTypeIsTheTextBeforeTheFirstSemicolon)
{
    struct Case {
        const char* contentType;
        const char* mimeType;
    };
    const Case cases[] = {
        { "text/html; charset=utf-8", "text/html" },
        { "text/plain", "text/plain" },
        { " text/html ;a=b;c=d", " text/html " },
        { ";x", "" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        header->setContentType(headerTestString(c.contentType));
        EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::contentType)), c.contentType);
        EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::mimeType)), c.mimeType);
    }
    // Only the exact name counts.
    NSmartPtr<NHTTPHeader> header = headerWith("content-type", "text/plain");
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::contentType));
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::mimeType));
}

TEST(NHTTPHeader, SetAndAddValue)
{
    NSmartPtr<NHTTPHeader> header = headerWith("Set-Cookie", "a=1");
    EXPECT_EQ(header->addValue(NSTR("Set-Cookie"), NSTR("b=2")).m_code, 0);
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Set-Cookie"))), "a=1, b=2");
    EXPECT_EQ(httpGot(header, &NHTTPHeader::fields)->count(), 1u);

    // Another letter case adds a second entry.
    EXPECT_EQ(header->addValue(NSTR("set-cookie"), NSTR("c=3")).m_code, 0);
    EXPECT_EQ(httpGot(header, &NHTTPHeader::fields)->count(), 2u);
    NSmartPtr<NString> exact;
    httpGot(header, &NHTTPHeader::fields)->stringForKey(NSTR("set-cookie"), exact);
    EXPECT_EQ(headerTestText(exact), "c=3");
    httpGot(header, &NHTTPHeader::fields)->stringForKey(NSTR("Set-Cookie"), exact);
    EXPECT_EQ(headerTestText(exact), "a=1, b=2");

    // A name not there yet is simply set.
    EXPECT_EQ(header->addValue(NSTR("Accept"), NSTR("*/*")).m_code, 0);
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("accept"))), "*/*");

    EXPECT_EQ(header->setValue(NSTR("Accept"), NSTR("text/html")).m_code, 0);
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Accept"))), "text/html");
    EXPECT_EQ(header->setValue(NSTR("Accept"), nullptr).m_code, 0);
    EXPECT_FALSE(httpGot(header, &NHTTPHeader::value, NSTR("Accept")));
    EXPECT_EQ(httpGot(header, &NHTTPHeader::fields)->count(), 2u);
}

NSmartPtr<NString> headerTestUTF8(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    return string;
}

TEST(NHTTPHeader, NamesCompareIgnoringASCIICaseOnly)
{
    struct Case {
        const char* stored; // UTF-8
        const char* asked;
        bool found;
    };
    const Case cases[] = {
        { "Transfer-Encoding", "transfer-encoding", true },
        { "TRANSFER-ENCODING", "Transfer-Encoding", true },
        // A long s folds to "s" and the Kelvin sign to "k" in Unicode; a peer
        // reading the bytes sees other names.
        { "Tran\xc5\xbf" "fer-Encoding", "Transfer-Encoding", false },
        { "Transfer-Encoding", "Tran\xc5\xbf" "fer-Encoding", false },
        { "\xe2\x84\xaa" "eep-Alive", "Keep-Alive", false },
        { "Content-Length", "Content-Length ", false },
        // Names outside ASCII still find themselves.
        { "X-Caf\xc3\xa9", "X-CAF\xc3\xa9", true },
        { "X-Caf\xc3\xa9", "X-CAF\xc3\x89", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.asked);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        ASSERT_EQ(header->setValue(headerTestUTF8(c.stored), NSTR("chunked")).m_code, 0);
        EXPECT_EQ(bool(httpGot(header, &NHTTPHeader::value, headerTestUTF8(c.asked))), c.found);
    }
}

TEST(NHTTPHeader, LineBreaksAndNULAreRefused)
{
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        { "X-Note", "a\r\nInjected: yes" },
        { "X-Note", "a\nb" },
        { "X-Note", "a\rb" },
        { "X-Note", std::string("a\0b", 3) },
        { "X-Note\r\nInjected", "v" },
        { std::string("X\0Note", 6), "v" },
        { "\n", "v" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name) + ": " + testing::PrintToString(c.value));
        NSmartPtr<NHTTPHeader> header = headerWith("X-Note", "kept");
        NLogCapture log;
        EXPECT_EQ(header->setValue(headerTestUTF8(c.name), headerTestUTF8(c.value)).m_code, kNResultInvalidArguments);
        EXPECT_EQ(header->addValue(headerTestUTF8(c.name), headerTestUTF8(c.value)).m_code, kNResultInvalidArguments);
        EXPECT_TRUE(log.contains("header field refused")) << log.text();
        EXPECT_EQ(httpGot(header, &NHTTPHeader::fields)->count(), 1u);
        EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("X-Note"))), "kept");

        // Entries of a dictionary the header is made from follow the same rule.
        NSmartPtr<NMutableDictionary> fields;
        NMutableDictionary::create(fields);
        fields->setObjectForKey(headerTestUTF8(c.value), headerTestUTF8(c.name));
        fields->setObjectForKey(NSTR("h"), NSTR("Host"));
        NSmartPtr<NHTTPHeader> made = NMakeObject<NHTTPHeader>(fields.get());
        EXPECT_EQ(httpGot(made, &NHTTPHeader::fields)->count(), 1u);
    }
}

TEST(NHTTPHeader, DescriptionHidesCredentials)
{
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    const char* const secrets[][2] = {
        { "Authorization", "Basic dXNlcjpzZWNyZXQx" },
        { "proxy-authorization", "Basic c2VjcmV0Mg==" },
        { "Cookie", "sessionid=secret3" },
        { "SET-COOKIE", "ROVUDOZUROZAZODIV=secret4" },
    };
    for (const auto& field : secrets)
        ASSERT_EQ(header->setValue(headerTestString(field[0]), headerTestString(field[1])).m_code, 0);
    ASSERT_EQ(header->setValue(NSTR("Host"), NSTR("example.com:443")).m_code, 0);
    NSmartPtr<NString> described;
    header->description(described);
    std::string text = described->stdString();
    for (const char* secret : { "secret", "dXNlcjpzZWNyZXQx", "c2VjcmV0Mg" })
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const auto& field : secrets)
        EXPECT_NE(text.find(std::string("  ") + field[0] + ": (redacted)"), std::string::npos) << text;
    EXPECT_NE(text.find("  Host: example.com:443"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

TEST(NHTTPHeader, BasicAuthorization)
{
    struct Case {
        const char* user;
        const char* password;
        const char* value;
    };
    const Case cases[] = {
        // The example of RFC 7617.
        { "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==" },
        // An empty or missing password still gives the ":".
        { "user", "", "Basic dXNlcjo=" },
        { "user", nullptr, "Basic dXNlcjo=" },
        { nullptr, "pw", "Basic OnB3" },
        // UTF-8 text: "t\u00e9st:\u20ac".
        { "t\u00e9st", "\u20ac", "Basic dMOpc3Q64oKs" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NSmartPtr<NHTTPHeader> header;
        NHTTPHeader::create(header);
        header->setBasicAuthorization(headerTestString(c.user), headerTestString(c.password));
        EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Authorization"))), c.value);
    }
}

TEST(NHTTPHeader, CopiesNeverShareFields)
{
    NSmartPtr<NMutableDictionary> original;
    NMutableDictionary::create(original);
    original->setObjectForKey(NSTR("h"), NSTR("Host"));
    NSmartPtr<NHTTPHeader> header = NMakeObject<NHTTPHeader>(original.get());
    EXPECT_EQ(header->setValue(NSTR("Accept"), NSTR("*/*")).m_code, 0);
    EXPECT_EQ(original->count(), 1u);
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("host"))), "h");

    NSmartPtr<NObject> copied;
    header->mutableCopy(copied);
    NHTTPHeader* copy = NCast<NHTTPHeader>(copied);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, header.get());
    EXPECT_EQ(copy->setValue(NSTR("Host"), NSTR("other")).m_code, 0);
    EXPECT_EQ(headerTestText(httpGot(header, &NHTTPHeader::value, NSTR("Host"))), "h");
    EXPECT_EQ(headerTestText(httpGot(copy, &NHTTPHeader::value, NSTR("Accept"))), "*/*");
    EXPECT_NE(httpGot(copy, &NHTTPHeader::fields).get(), httpGot(header, &NHTTPHeader::fields).get());

    NSmartPtr<NString> mine;
    NSmartPtr<NString> dictionary;
    header->description(mine);
    httpGot(header, &NHTTPHeader::fields)->description(dictionary);
    EXPECT_TRUE(NIsEqual(mine, dictionary));
    EXPECT_STREQ(header->className(), "NHTTPHeader");
}

} // namespace
