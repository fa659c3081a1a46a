#include "ZuShared/coding/NBase64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/NDigestSamples.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string encodeText(const std::string& bytes)
{
    std::string text(NBase64EncodedLength(bytes.size()), '?');
    NBase64EncodeInto(bytes.data(), bytes.size(), text.data());
    return text;
}

// The decoded bytes, or "<invalid>".
std::string decodeText(const std::string& text)
{
    std::vector<uint8_t> out(NBase64DecodedMaxLength(text.size()));
    size_t length = 12345;
    NResult result = NBase64DecodeInto(text.data(), text.size(), out.data(), &length);
    if (result.failed()) {
        EXPECT_EQ(length, 12345u);
        return "<invalid>";
    }
    EXPECT_LE(length, out.size());
    // The same text as string characters decodes the same way.
    std::vector<NChar> units(text.begin(), text.end());
    std::vector<uint8_t> out16(NBase64DecodedMaxLength(units.size()));
    size_t length16 = 0;
    EXPECT_EQ(NBase64DecodeInto(units.data(), units.size(), out16.data(), &length16).m_code, 0);
    EXPECT_EQ(length16, length);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

TEST(NBase64, EncodesTheRFCExamples)
{
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeText(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(decodeText(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(encodeText(std::string("\xfb\xff\xfe", 3)), "+//+");
}

TEST(NBase64, DecoderRules)
{
    struct Case {
        const char* text;
        const char* bytes;
    };
    const Case cases[] = {
        { "Zm9vYg", "foob" },          // no padding
        { "Zm9vYg====", "foob" },      // extra padding
        { "Zm9vYmE", "fooba" },        // three characters left give two bytes
        { "Zm9vY", "foo" },            // a single character left is ignored
        { "Z", "" },
        { "====", "" },
        { "Zm9v Yg==", "<invalid>" },  // a space
        { "Zm9v\nYg==", "<invalid>" }, // a line break
        { "Zm9v=Yg", "<invalid>" },    // "=" before the end
        { "Zm9v-_", "<invalid>" },     // the URL alphabet is not ours
        { "Zm9v\xc3\xa9", "<invalid>" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeText(c.text), c.bytes) << c.text;
}

TEST(NBase64, RefusesStringCharactersBeyondASCII)
{
    // U+0141 would map to 'A' (0x41) if the unit were cut to eight bits.
    const NChar units[] = { 'Z', 'm', '9', 0x0141 };
    uint8_t out[8];
    size_t length = 0;
    EXPECT_EQ(NBase64DecodeInto(units, 4, out, &length).m_code, kNResultInvalidArguments);
}

TEST(NBase64, MatchesPythonBase64BothWays)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::vector<std::vector<uint8_t>> samples = NDigestSamples::inputs();
    std::string output;
    ASSERT_TRUE(NOracle::python(NDigestSamples::pythonLoop("import base64", "base64.b64encode(b).decode()"),
        NDigestSamples::framed(samples), output));
    std::vector<std::string> expected = NDigestSamples::lines(output);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        std::string bytes(samples[i].begin(), samples[i].end());
        EXPECT_EQ(encodeText(bytes), expected[i]) << bytes.size() << " bytes";
        EXPECT_EQ(decodeText(expected[i]), bytes) << bytes.size() << " bytes";
    }
}

} // namespace

#include "ZuShared/collections/NMutableData.h"

namespace {

TEST(NBase64, AppendEncodedToData)
{
    NSmartPtr<NMutableData> out;
    NMutableData::withBytes("Basic ", 6, out);
    NSmartPtr<NData> credentials;
    NData::withBytes("user:pass", 9, credentials);
    NBase64AppendEncoded(credentials, out);
    EXPECT_EQ(out->byteString(), "Basic dXNlcjpwYXNz");
    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    NBase64AppendEncoded(empty, out);
    EXPECT_EQ(out->byteString(), "Basic dXNlcjpwYXNz");
}

} // namespace

#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

TEST(NBase64, StringForms)
{
    NSmartPtr<NData> foob;
    NData::withBytes("foob", 4, foob);
    NSmartPtr<NString> text;
    NBase64Encode(foob, text);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text->utf8String(), "Zm9vYg==");

    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    NBase64Encode(empty, text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->length(), 0u);

    NSmartPtr<NMutableString> mutableText;
    NBase64EncodeBytes("fooba", 5, mutableText);
    ASSERT_TRUE(mutableText);
    EXPECT_STREQ(mutableText->utf8String(), "Zm9vYmE=");

    struct Case {
        const char* text;
        const char* bytes; // null: no data
    };
    const Case cases[] = {
        { "Zm9vYg", "foob" }, { "Zm9vYg====", "foob" }, { "Zm9vY", "foo" }, { "", "" },
        { "Zm9v Yg==", nullptr }, { "Zm9v\xc3\xa9", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NString> input;
        NString::withCString(c.text, input);
        ASSERT_TRUE(input);
        NSmartPtr<NData> decoded;
        NBase64Decode(input, decoded);
        if (!c.bytes) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->byteString(), c.bytes);
    }
    NSmartPtr<NData> none;
    NBase64Decode(nullptr, none);
    EXPECT_FALSE(none);
}

} // namespace
