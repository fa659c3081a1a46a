#include "ZuShared/text/NString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NMutableString.h"

namespace {

std::string hexOf(NData* data)
{
    NSmartPtr<NMutableString> hex;
    data->hexString(hex);
    return hex->cString();
}

TEST(NStringData, DataUsingEncoding)
{
    // Expected bytes from Python's str.encode.
    struct Case {
        const char* label;
        NString* text;
        NStringEncoding encoding;
        const char* hex; // null: not representable
    };
    const Case cases[] = {
        { "UTF-8", NSTR("h\u00e9llo"), kNStringEncodingUTF8, "68c3a96c6c6f" },
        { "UTF-16LE", NSTR("h\u00e9llo"), kNStringEncodingUTF16LE, "6800e9006c006c006f00" },
        { "UTF-16BE", NSTR("h\u00e9llo"), kNStringEncodingUTF16BE, "006800e9006c006c006f" },
        // External UTF-16 leads with its byte-order mark, as Python's utf-16 does.
        { "unicode", NSTR("h\u00e9llo"), kNStringEncodingUnicode, "fffe6800e9006c006c006f00" },
        { "UTF-32LE", NSTR("h\u00e9llo"), kNStringEncodingUTF32LE, "68000000e90000006c0000006c0000006f000000" },
        { "UTF-32BE", NSTR("h\u00e9llo"), kNStringEncodingUTF32BE, "00000068000000e90000006c0000006c0000006f" },
        { "Mac Roman", NSTR("h\u00e9llo"), kNStringEncodingMacRoman, "688e6c6c6f" },
        { "CP1251", NSTR("\u041f\u0440\u0438\u0432\u0435\u0442"), kNStringEncodingWindowsCP1251, "cff0e8e2e5f2" },
        { "ASCII", NSTR("hello"), kNStringEncodingASCII, "68656c6c6f" },
        { "ASCII refuses e acute", NSTR("h\u00e9llo"), kNStringEncodingASCII, nullptr },
        { "CP1251 refuses e acute", NSTR("h\u00e9llo"), kNStringEncodingWindowsCP1251, nullptr },
        { "a surrogate pair in UTF-8", NSTR("\U0001F600"), kNStringEncodingUTF8, "f09f9880" },
        { "empty", NSTR(""), kNStringEncodingUTF8, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NSmartPtr<NData> data;
        c.text->dataUsingEncoding(c.encoding, data);
        ASSERT_EQ(bool(data), c.hex != nullptr);
        if (!data)
            continue;
        EXPECT_EQ(hexOf(data), c.hex);
        EXPECT_STREQ(data->className(), "NConstData");
    }
}

TEST(NStringData, LargeTextsConvertWhole)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    for (int i = 0; i < 1000; ++i)
        text->appendString(NSTR("\u00e9"));
    NSmartPtr<NData> data;
    text->dataUsingEncoding(kNStringEncodingUTF8, data);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->length(), 2000u);
    for (uint64_t i = 0; i < data->length(); i += 2) {
        ASSERT_EQ(data->bytes()[i], 0xC3);
        ASSERT_EQ(data->bytes()[i + 1], 0xA9);
    }

    text->appendString(NSTR("\u20ac"));
    text->dataUsingEncoding(kNStringEncodingASCII, data);
    EXPECT_FALSE(data) << "one unrepresentable unit fails the whole text";
}

// Long texts are measured eight ASCII units at a time: runs of ASCII broken
// by two-, three- and four-byte characters at every offset give back the
// UTF-8 they were made from; a lone surrogate, which has none, fails.
TEST(NStringData, LongMixedTextsMeasureExactly)
{
    const char* pieces[] = { "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80" };
    for (size_t at = 0; at < 24; ++at) {
        for (const char* piece : pieces) {
            std::string expected;
            while (expected.size() < 5000) {
                expected += std::string(at, 'a') + piece + std::string(17, 'b');
            }
            NSmartPtr<NString> text;
            NString::withBytes(expected.data(), expected.size(), kNStringEncodingUTF8, text);
            ASSERT_TRUE(text);
            NSmartPtr<NData> data;
            text->dataUsingEncoding(kNStringEncodingUTF8, data);
            ASSERT_TRUE(data);
            ASSERT_EQ(data->length(), expected.size()) << at;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), expected);
        }
    }
    std::vector<NChar> lone(5000, 'x');
    lone[4321] = 0xDBFF;
    NSmartPtr<NString> broken;
    NString::withCharacters(lone.data(), lone.size(), broken);
    NSmartPtr<NData> data;
    broken->dataUsingEncoding(kNStringEncodingUTF8, data);
    EXPECT_FALSE(data);
}

TEST(NStringData, StringsFromData)
{
    NSmartPtr<NData> bytes;
    NData::withHexCString("68c3a96c6c6f", bytes);
    NSmartPtr<NString> text;
    NString::withData(bytes, kNStringEncodingUTF8, text);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isEqual(NSTR("h\u00e9llo")));

    NSmartPtr<NMutableString> mutableText;
    NMutableString::withData(bytes, kNStringEncodingUTF8, mutableText);
    ASSERT_TRUE(mutableText);
    mutableText->appendString(NSTR("!"));
    EXPECT_STREQ(mutableText->cString(), "h\xc3\xa9llo!");

    NSmartPtr<NData> broken;
    NData::withHexCString("68c3", broken);
    NString::withData(broken, kNStringEncodingUTF8, text);
    EXPECT_FALSE(text);
    NMutableString::withData(broken, kNStringEncodingUTF8, mutableText);
    EXPECT_FALSE(mutableText);
    NString::withData(nullptr, kNStringEncodingUTF8, text);
    EXPECT_FALSE(text);

    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    NString::withData(empty, kNStringEncodingUTF8, text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->length(), 0u);
}

} // namespace
