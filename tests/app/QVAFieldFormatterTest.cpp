// The access-code and port fields' formatters: what they accept as the
// whole proposed text, and what a person typing into a field keeps.
#include "app/QVAAccessCodeTextFieldFormatter.h"
#include "app/QVAPortFieldFormatter.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiTextField.h"

namespace {

NSmartPtr<NString> formatterString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

std::string fieldValue(NUiTextField* field)
{
    NSmartPtr<NString> value;
    field->stringValue(value);
    return value->stdString();
}

NSmartPtr<NUiTextField> fieldWith(NUiFormatter* formatter)
{
    NSmartPtr<NUiTextField> field;
    NUiTextField::create(formatterString("field"), NUiTextField::Style::Plain, field);
    field->setFormatter(formatter);
    return field;
}

} // namespace

TEST(QVAPortFieldFormatter, AcceptsOnlyPortNumbers)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        { "", true },
        { "1", true },
        { "8080", true },
        { "65535", true },
        { "65536", false },
        { "0", false },
        { "080", false },
        { "12a", false },
        { "-1", false },
        { "+1", false },
        { " 80", false },
        { "99999999999", false },
        { "999999", false },
        // Digits of other scripts are no port number.
        { "\xd9\xa8\xd9\xa0", false },        // Arabic-Indic 8 and 0
        { "8\xef\xbc\x90\xef\xbc\x90", false }, // 8 and two full-width zeros
    };
    NSmartPtr<QVAPortFieldFormatter> formatter = NMakeObject<QVAPortFieldFormatter>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatter->isPartialStringValid(formatterString(c.text)), c.accepted);
    }
}

// A person typing keeps every keystroke up to the first one refused, and
// can empty the field again.
TEST(QVAPortFieldFormatter, TypingIntoTheField)
{
    NSmartPtr<NUiTextField> field = fieldWith(NMakeObject<QVAPortFieldFormatter>());
    EXPECT_FALSE(field->typeText(formatterString("0")));
    EXPECT_EQ(fieldValue(field), "");
    EXPECT_TRUE(field->typeText(formatterString("5900")));
    EXPECT_FALSE(field->typeText(formatterString("12")));
    EXPECT_EQ(fieldValue(field), "59001");
    EXPECT_TRUE(field->clear());
    EXPECT_FALSE(field->typeText(formatterString("6553699")));
    EXPECT_EQ(fieldValue(field), "6553");
}

TEST(QVAAccessCodeTextFieldFormatter, AcceptsFewerThan256Units)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    std::string pair = "\xf0\x9f\x98\x80"; // two UTF-16 units
    std::string pairs127;
    for (int i = 0; i < 127; ++i)
        pairs127 += pair;
    const Case cases[] = {
        { "", true },
        { "Ab1234", true },
        { std::string(255, 'x'), true },
        { std::string(256, 'x'), false },
        { pairs127 + "x", true },     // 255 units
        { pairs127 + pair, false },   // 256 units
        { "\t<>\"' %n", true },       // any content
    };
    NSmartPtr<QVAAccessCodeTextFieldFormatter> formatter = NMakeObject<QVAAccessCodeTextFieldFormatter>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(formatter->isPartialStringValid(formatterString(c.text)), c.accepted);
    }
    NSmartPtr<NUiTextField> field = fieldWith(formatter);
    EXPECT_FALSE(field->typeText(formatterString(std::string(300, 'k'))));
    EXPECT_EQ(fieldValue(field), std::string(255, 'k'));
}
