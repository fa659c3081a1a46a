#include "ZuShared/text/NStringTextInput.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NStringTextInput> stringInputOver(std::vector<NChar> units)
{
    NSmartPtr<NString> string;
    NString::withCharacters(units.data(), units.size(), string);
    NSmartPtr<NStringTextInput> input;
    NStringTextInput::withString(string, input);
    return input;
}

} // namespace

TEST(NStringTextInput, ReadsUnitsThenEOF)
{
    NSmartPtr<NStringTextInput> input = stringInputOver({ 'a', 0xD83D, 0xDE00 });
    MTextInput* text = NCast<MTextInput>(input);
    ASSERT_NE(text, nullptr);
    NChar unit = 0;
    EXPECT_EQ(text->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 'a');
    EXPECT_EQ(text->readCharacter(&unit).m_code, 0);
    EXPECT_EQ(unit, 0xD83D);
    EXPECT_EQ(text->readCharacter(nullptr).m_code, 0);
    EXPECT_EQ(text->readCharacter(&unit).m_code, kNResultEOF);
    EXPECT_EQ(text->readCharacter(&unit).m_code, kNResultEOF);
}

TEST(NStringTextInput, CodePoints)
{
    struct Case {
        std::vector<NChar> units;
        int32_t result;
        uint32_t codePoint;
    };
    const Case cases[] = {
        { { 0xD83D, 0xDE00 }, 0, 0x1F600 },
        { { 0xD840, 0xDC00 }, 0, 0x20000 },
        { { 0xDBFF, 0xDFFF }, 0, 0x10FFFF },
        { { 'A' }, 0, 'A' },
        { { 0xFFFD }, 0, 0xFFFD },
        { { 0xD83D }, kNResultEOF, 0 },
        { {}, kNResultEOF, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePoint);
        NSmartPtr<NStringTextInput> input = stringInputOver(c.units);
        uint32_t codePoint = 0;
        EXPECT_EQ(input->readCodePoint(&codePoint).m_code, c.result);
        if (c.result == 0) {
            EXPECT_EQ(codePoint, c.codePoint);
        }
    }
}

TEST(NStringTextInput, HighSurrogateWithoutLowIsLoggedAndRefused)
{
    NSmartPtr<NStringTextInput> input = stringInputOver({ 0xD83D, 'A', 'B' });
    NLogCapture log;
    uint32_t codePoint = 0;
    EXPECT_EQ(input->readCodePoint(&codePoint).m_code, kNResultFail);
    EXPECT_TRUE(log.contains("bad low surrogate 65"));
    // The unit after the high surrogate was consumed.
    EXPECT_EQ(input->readCodePoint(&codePoint).m_code, 0);
    EXPECT_EQ(codePoint, uint32_t('B'));
}
