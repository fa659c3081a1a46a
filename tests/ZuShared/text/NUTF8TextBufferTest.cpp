#include "ZuShared/text/NUTF8TextBuffer.h"

#include <gtest/gtest.h>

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

} // namespace
