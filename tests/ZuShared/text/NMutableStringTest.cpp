#include "ZuShared/text/NMutableString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ZuShared/text/TextTestSupport.h"
#include "tests/support/NAllocationHook.h"

namespace {

using texttest::text;

NSmartPtr<NMutableString> editable(const char* utf8)
{
    NSmartPtr<NMutableString> string;
    NMutableString::withCString(utf8, kNStringEncodingUTF8, string);
    return string;
}

TEST(NMutableString, ConstructorsAndDecodingFailures)
{
    NSmartPtr<NMutableString> s;
    NMutableString::create(s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length(), 0u);
    EXPECT_TRUE(s->isMutable());
    EXPECT_STREQ(s->cString(), "");

    NMutableString::withCString("caf\xc3\xa9", kNStringEncodingUTF8, s);
    EXPECT_EQ(s->length(), 4u);
    NMutableString::withCString("caf\xc3", kNStringEncodingUTF8, s);
    EXPECT_FALSE(s);
    NMutableString::withCString(nullptr, kNStringEncodingUTF8, s);
    EXPECT_FALSE(s);
    NMutableString::withBytes("\xc6\xd0", 2, kNStringEncodingWindowsCP1251, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->characterAtIndex(0), 0x416);
    EXPECT_EQ(s->characterAtIndex(1), 0x420);
    NMutableString::withBytes("\x80", 1, kNStringEncodingASCII, s);
    EXPECT_FALSE(s);
    NMutableString::withString(nullptr, s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length(), 0u);
}

TEST(NMutableString, AppendingInAllForms)
{
    NSmartPtr<NMutableString> s = editable("a");
    s->appendCString("b", kNStringEncodingASCII);
    s->appendCString("\xff", kNStringEncodingASCII); // not decodable: nothing
    s->appendUTF8String("\xc3\xa9");
    s->appendString(NSTR("c"));
    s->appendString(nullptr);
    const NChar units[] = { 'd', 'e' };
    s->appendCharacters(units, 2);
    s->appendCharacter('f');
    s->appendSubstring(NSTR("0123456789"), 3, 2);
    s->appendSubstring(NSTR("xyz"), 1, 0);
    EXPECT_EQ(text(s), "ab\xc3\xa9" "cdef34");

    // appendUTF8Bytes keeps what decodes before the first bad byte.
    s = editable("");
    s->appendUTF8Bytes(reinterpret_cast<const uint8_t*>("ok\xe2\x82\xac!\xc0\xafrest"), 13);
    EXPECT_EQ(text(s), "ok\xe2\x82\xac!");
    s->appendUTF8Bytes(reinterpret_cast<const uint8_t*>("ab\xf0\x9f"), 4); // cut sequence
    EXPECT_EQ(text(s), "ok\xe2\x82\xac!ab");
    s->appendUTF8Bytes(reinterpret_cast<const uint8_t*>("\x80"), 1);
    EXPECT_EQ(text(s), "ok\xe2\x82\xac!ab");

    // Appending a string to itself.
    s = editable("ab");
    s->appendString(s);
    s->appendSubstring(s, 1, 2);
    EXPECT_EQ(text(s), "ababba");
    s->insertString(s, 1);
    EXPECT_EQ(text(s), "aababbababba");
}

TEST(NMutableString, EditsInPlace)
{
    NSmartPtr<NMutableString> s = editable("hello world");
    s->replaceCharactersInRange(0, 5, NSTR("goodbye"));
    EXPECT_EQ(text(s), "goodbye world");
    s->deleteCharactersInRange(7, 6);
    EXPECT_EQ(text(s), "goodbye");
    s->insertString(NSTR("!"), 7);
    s->insertString(NSTR(">"), 0);
    EXPECT_EQ(text(s), ">goodbye!");
    s->insertString(nullptr, 3);
    EXPECT_EQ(text(s), ">goodbye!");
    s->setString(NSTR("new"));
    EXPECT_EQ(text(s), "new");
    s->replaceCharactersInRange(1, 1, nullptr);
    EXPECT_EQ(text(s), "nw");
    s->deleteAllCharacters();
    EXPECT_EQ(s->length(), 0u);
    EXPECT_EQ(s->characters()[0], 0);

    s = editable("a,b,,c,");
    EXPECT_EQ(s->replaceOccurrences(NSTR(","), NSTR(";;"), 0), 4u);
    EXPECT_EQ(text(s), "a;;b;;;;c;;");
    EXPECT_EQ(s->replaceOccurrencesInRange(NSTR(";;"), NSTR("-"), 0, 1, 5), 2u);
    EXPECT_EQ(text(s), "a-b-;;c;;");
    EXPECT_EQ(s->replaceOccurrences(NSTR("x"), NSTR("y"), 0), 0u);
    EXPECT_EQ(s->replaceOccurrences(NSTR(""), NSTR("y"), 0), 0u);
    EXPECT_EQ(s->replaceOccurrences(NSTR(";"), nullptr, 0), 4u);
    EXPECT_EQ(text(s), "a-b-c");

    s = editable(" \t padded \n");
    s->trimWhitespace();
    EXPECT_EQ(text(s), "padded");
    s->makeUppercase();
    EXPECT_EQ(text(s), "PADDED");
    s->makeLowercase();
    EXPECT_EQ(text(s), "padded");

    // Growing well past the first allocation.
    s = editable("");
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        s->appendCharacter(NChar('a' + i % 26));
        expected += char('a' + i % 26);
    }
    EXPECT_EQ(text(s), expected);
}

// Conversions of a mutable string are rebuilt after every edit, also after
// an edit that changes nothing; between edits the same buffer is answered,
// and asking for another encoding does not discard the first.
TEST(NMutableString, EditsDropConversions)
{
    NSmartPtr<NMutableString> s = editable("caf\xc3\xa9");
    const char* first = s->cString();
    EXPECT_EQ(s->cString(), first);
    const char* roman = s->cString(kNStringEncodingMacRoman);
    EXPECT_STREQ(roman, "caf\x8e");
    EXPECT_EQ(s->cString(), first);
    EXPECT_STREQ(first, "caf\xc3\xa9");

    s->appendString(NSTR("!"));
    const char* second = s->cString();
    EXPECT_STREQ(second, "caf\xc3\xa9!");
    EXPECT_STREQ(s->cString(kNStringEncodingMacRoman), "caf\x8e!");

    // Even appendString(null) counts as a change.
    s->appendString(nullptr);
    EXPECT_STREQ(s->cString(), "caf\xc3\xa9!");
    EXPECT_STREQ(s->fileSystemRepresentation(), "caf\xc3\xa9!");
    s->deleteCharactersInRange(0, 3);
    EXPECT_STREQ(s->fileSystemRepresentation(), "\xc3\xa9!");
    EXPECT_STREQ(s->cString(), "\xc3\xa9!");
}

// A single unit appended after a conversion was handed out still drops it.
TEST(NMutableString, AppendingACharacterDropsConversions)
{
    NSmartPtr<NMutableString> s = editable("ab");
    EXPECT_STREQ(s->cString(), "ab");
    s->appendCharacter('c');
    EXPECT_STREQ(s->cString(), "abc");
    s->appendCharacter(0x00E9);
    EXPECT_STREQ(s->cString(), "abc\xc3\xa9");
    EXPECT_EQ(s->characters()[s->length()], 0) << "still zero-terminated";
}

// A string made with room in its own block: edits within the room and
// beyond it, a copy handed to an immutable string, and appends that need
// no allocation while the room lasts.
TEST(NMutableString, RoomInItsOwnBlock)
{
    NSmartPtr<NMutableString> s;
    NMutableString::createWithCapacity(6, s);
    EXPECT_EQ(s->length(), 0u);
    EXPECT_EQ(text(s), "");
    uint64_t before = NAllocationHook::count();
    for (char c : std::string("abcdef"))
        s->appendCharacter(NChar(c));
    if (NAllocationHook::available())
        EXPECT_EQ(NAllocationHook::count() - before, 0u);
    EXPECT_EQ(text(s), "abcdef");
    s->replaceCharactersInRange(1, 2, NSTR("BC"));
    s->appendUTF8String(" and a good deal more than six");
    EXPECT_EQ(text(s), "aBCdef and a good deal more than six");
    s->deleteCharactersInRange(0, 4);
    EXPECT_EQ(text(s), "ef and a good deal more than six");

    NSmartPtr<NMutableString> small;
    NMutableString::createWithCapacity(8, small);
    small->appendUTF8String("inline");
    NSmartPtr<NString> frozen;
    small->moveToImmutable(frozen);
    EXPECT_EQ(text(frozen), "inline");
    EXPECT_EQ(small->length(), 0u);
    small->appendUTF8String("again");
    EXPECT_EQ(text(small), "again");
    EXPECT_EQ(text(frozen), "inline");
}

// Formatting a short text and decoding short bytes make one block each.
TEST(NMutableString, ShortImmutableStringsTakeOneAllocation)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "allocations are counted under AddressSanitizer";
    NString* object = NSTR("connection-7");
    uint64_t before = NAllocationHook::count();
    NSmartPtr<NString> formatted;
    NString::withCStringFormat(formatted, "%d %s %N", 123456, "module", object);
    EXPECT_EQ(NAllocationHook::count() - before, 1u);
    EXPECT_EQ(text(formatted), "123456 module connection-7");
    before = NAllocationHook::count();
    NSmartPtr<NString> decoded;
    NString::withBytes("caf\xc3\xa9", 5, kNStringEncodingUTF8, decoded);
    EXPECT_EQ(NAllocationHook::count() - before, 1u);
    EXPECT_EQ(text(decoded), "caf\xc3\xa9");
    NSmartPtr<NString> longer;
    std::string many(1000, 'x');
    NString::withCStringFormat(longer, "%s!", many.c_str());
    EXPECT_EQ(text(longer), many + "!");
}

TEST(NMutableString, HandsItsUnitsToAnImmutableString)
{
    NSmartPtr<NMutableString> s = editable("moved text");
    const NChar* units = s->characters();
    NSmartPtr<NString> frozen;
    s->moveToImmutable(frozen);
    ASSERT_TRUE(frozen);
    EXPECT_FALSE(frozen->isMutable());
    EXPECT_EQ(text(frozen), "moved text");
    EXPECT_EQ(frozen->characters(), units); // no copy for a tight buffer
    EXPECT_EQ(s->length(), 0u);
    s->appendUTF8String("again");
    EXPECT_EQ(text(s), "again");
    EXPECT_EQ(text(frozen), "moved text");

    NSmartPtr<NMutableString> empty = editable("");
    empty->moveToImmutable(frozen);
    EXPECT_EQ(frozen->length(), 0u);
}

TEST(NMutableString, ChainableHolderAppends)
{
    NSmartPtr<NMutableString> s = editable("");
    NSmartPtr<NObject> object = NMakeObject<NObject>();
    NMutableString::appendInt(NMutableString::appendDescription(s, object), -12);
    NMutableString::appendDescription(s, nullptr);
    NMutableString::appendInt64(s, INT64_MIN);
    NMutableString::appendUInt64(NMutableString::appendDescription(s, NSTR(" ")), UINT64_MAX);
    EXPECT_EQ(text(s), "NObject-12(null)-9223372036854775808 18446744073709551615");
}

} // namespace
