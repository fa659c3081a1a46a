#include "ZuShared/system/NTextToString.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NMutableString.h"

TEST(NTextToString, AppendsEveryKindOfWrite)
{
    NSmartPtr<NTextToString> output = NMakeObject<NTextToString>();
    MTextOutput* text = output.get();
    EXPECT_EQ(text->writeCString("a\xc3\xa9", kNStringEncodingUTF8).m_code, 0);
    EXPECT_EQ(text->writeCString("\x8e", kNStringEncodingMacRoman).m_code, 0);
    EXPECT_EQ(text->writeUTF8String("|").m_code, 0);
    EXPECT_EQ(text->writeString(NSTR("str")).m_code, 0);
    EXPECT_EQ(text->writeSubstring(NSTR("0123456"), 2, 3).m_code, 0);
    const NChar units[] = { 0xD83D, 0xDE00 };
    EXPECT_EQ(text->writeCharacters(units, 2).m_code, 0);
    EXPECT_EQ(text->writeUTF8Bytes("by\xe2\x82\xac", 5).m_code, 0);
    EXPECT_EQ(text->printfC("%d-%N", 42, NSTR("n")).m_code, 0);
    EXPECT_EQ(text->printf(NSTR("[%s]"), "f").m_code, 0);
    EXPECT_EQ(text->putCharacter('!').m_code, 0);
    EXPECT_EQ(text->putCharacters('.', 3).m_code, 0);
    EXPECT_EQ(text->putCharacters('x', 0).m_code, 0);
    NSmartPtr<NMutableString> string;
    output->string(string);
    EXPECT_EQ(string->stdString(), "a\xc3\xa9\xc3\xa9|str234\xf0\x9f\x98\x80" "by\xe2\x82\xac" "42-n[f]!...");
}

TEST(NTextToString, SetStringReplacesTheTarget)
{
    NSmartPtr<NTextToString> output = NMakeObject<NTextToString>();
    NSmartPtr<NMutableString> first;
    output->string(first);
    (void)output->writeUTF8String("one");
    NSmartPtr<NMutableString> second;
    NMutableString::create(second);
    output->setString(second);
    (void)output->writeUTF8String("two");
    EXPECT_EQ(first->stdString(), "one");
    EXPECT_EQ(second->stdString(), "two");
    // Setting the string it already holds keeps it.
    output->setString(second);
    (void)output->writeUTF8String("!");
    EXPECT_EQ(second->stdString(), "two!");
    output->setString(nullptr);
    EXPECT_EQ(output->writeUTF8String("lost").m_code, 0);
    NSmartPtr<NMutableString> none;
    output->string(none);
    EXPECT_FALSE(none);
    EXPECT_TRUE(NCast<MTextOutput>(output));
    EXPECT_STREQ(output->className(), "NTextToString");
}
