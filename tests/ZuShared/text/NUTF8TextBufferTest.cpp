#include "ZuShared/text/NUTF8TextBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ZuShared/text/NString.h"
#include "tests/support/NAllocationHook.h"

namespace {

bool storedInline(const NUTF8TextBuffer& buffer)
{
    const char* begin = reinterpret_cast<const char*>(&buffer);
    return buffer.data() >= begin && buffer.data() < begin + sizeof buffer;
}

TEST(NUTF8TextBuffer, ShortLinesStayInsideTheObject)
{
    NUTF8TextBuffer line;
    EXPECT_STREQ(line.data(), "");
    EXPECT_EQ(line.appendFormat("%08x [%s] [%p] %N %d", 0xbeef, "module", reinterpret_cast<void*>(0x10), NSTR("obj"), -3),
        5);
    EXPECT_STREQ(line.data(), "0000beef [module] [10] obj -3");
    EXPECT_EQ(line.length(), 29u);
    EXPECT_TRUE(storedInline(line));

    // Past the inline room it moves to the heap and keeps everything.
    std::string expected = line.data();
    for (int i = 0; i < 400; ++i) {
        line.appendFormat(" %d", i);
        expected += ' ';
        expected += std::to_string(i);
    }
    EXPECT_EQ(std::string(line.data(), line.length()), expected);
    EXPECT_FALSE(storedInline(line));
    EXPECT_EQ(line.data()[line.length()], 0);
    line.clear();
    EXPECT_EQ(line.length(), 0u);
    EXPECT_STREQ(line.data(), "");
    line.appendUTF8("ok\xc3\xa9\xc3", 5); // the cut sequence is left out
    EXPECT_STREQ(line.data(), "ok\xc3\xa9");
}

// A log line of numbers, C strings and a string object is formatted without
// touching the heap.
TEST(NUTF8TextBuffer, FormattingAShortLineAllocatesNothing)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "needs the AddressSanitizer allocation hook";
    NString* object = NSTR("conn\u00e9ction");
    uint64_t before = NAllocationHook::count();
    {
        NUTF8TextBuffer line;
        line.appendFormat("%d %s %N %5.2f %x %p %c", 123456, "module", object, 2.5, 255u,
            reinterpret_cast<void*>(&line), 'z');
        EXPECT_STREQ(line.data() + line.length() - 1, "z");
    }
    EXPECT_EQ(NAllocationHook::count(), before);
}

TEST(NUTF8TextBuffer, UnitsThatAreNoUTF8BecomeReplacementCharacters)
{
    NUTF8TextBuffer line;
    // A pair written by two conversions joins up.
    line.appendFormat("%C%C|", 0xD83D, 0xDE00);
    // A lone high surrogate, a lone low one.
    line.appendFormat("%C|%C|", 0xD83D, 0xDE00);
    // A lone high surrogate at the very end.
    line.appendFormat("x%C", 0xD800);
    EXPECT_STREQ(line.data(), "\xf0\x9f\x98\x80|\xef\xbf\xbd|\xef\xbf\xbd|x\xef\xbf\xbd");

    NSmartPtr<NString> broken;
    const NChar units[] = { 'a', 0xDC00, 'b', 0xD800 };
    NString::withCharacters(units, 4, broken);
    line.clear();
    line.appendString(broken);
    line.endFormat();
    EXPECT_STREQ(line.data(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(NUTF8TextBuffer, ArgumentArrayEntry)
{
    NUTF8TextBuffer line;
    const NFormatArgument arguments[] = { NFormatArgument::withCString("x"), NFormatArgument::withInteger(2) };
    EXPECT_EQ(line.appendFormatWithArguments("%s=%d %d", arguments, 2), 3);
    EXPECT_STREQ(line.data(), "x=2 0");
}

// With a limit the buffer keeps what fits, in whole characters, whichever
// way the text comes (the format's own text, a C string, a string object of
// UTF-16 units with pairs, a padding of spaces), and counts every byte it
// leaves out; without one it keeps everything.
TEST(NUTF8TextBuffer, LimitKeepsWholeCharactersAndCountsTheRest)
{
    const std::string emoji = "\xf0\x9f\x98\x80"; // U+1F600, a pair in UTF-16
    std::string mixed;
    for (int i = 0; i < 50; ++i)
        mixed += "a\xc3\xa9" + emoji; // 1 + 2 + 4 bytes
    NSmartPtr<NString> object;
    NString::withUTF8String(mixed.c_str(), object);
    struct Case {
        const char* name;
        std::function<void(NUTF8TextBuffer&)> write;
        size_t whole;
    };
    const Case cases[] = {
        { "format text", [&](NUTF8TextBuffer& b) { b.appendFormat((mixed + "%d").c_str(), 7); }, mixed.size() + 1 },
        { "C string", [&](NUTF8TextBuffer& b) { b.appendFormat("<%s>", mixed.c_str()); }, mixed.size() + 2 },
        { "string object", [&](NUTF8TextBuffer& b) { b.appendFormat("<%N>", object.get()); }, mixed.size() + 2 },
        { "padding", [&](NUTF8TextBuffer& b) { b.appendFormat("%300d", 5); }, 300 },
    };
    for (const Case& c : cases) {
        for (size_t limit : { size_t(0), size_t(1), size_t(10), size_t(101), size_t(5000) }) {
            SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
            NUTF8TextBuffer whole;
            c.write(whole);
            ASSERT_EQ(whole.length(), c.whole);
            NUTF8TextBuffer cut;
            cut.setLimit(limit);
            c.write(cut);
            std::string kept(cut.data(), cut.length());
            size_t most = limit ? limit : c.whole;
            EXPECT_LE(kept.size(), most);
            // The longest prefix of whole characters that fits.
            EXPECT_EQ(std::string(whole.data(), kept.size()), kept);
            EXPECT_GT(kept.size() + 4, std::min(most, c.whole));
            EXPECT_EQ(kept.size() + cut.cutBytes(), c.whole);
            EXPECT_TRUE(kept.empty() || (uint8_t(kept.back()) & 0xC0) != 0xC0) << "half a character";
            EXPECT_EQ(cut.data()[cut.length()], 0);
        }
    }
    // Values' control characters are escaped and then cut.
    NUTF8TextBuffer escaped;
    escaped.setEscapesValueControls(true);
    escaped.setLimit(8);
    escaped.appendFormat("%s", "\n\n\n\n\n\n");
    EXPECT_EQ(std::string(escaped.data(), escaped.length()), "\\n\\n\\n\\n");
    EXPECT_EQ(escaped.cutBytes(), 4u);
    escaped.clear();
    EXPECT_EQ(escaped.cutBytes(), 0u);
}

} // namespace
