#include "ZuShared/text/NLocalizedString.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"

namespace {

TEST(NLocalizedString, TextWithoutTranslationComesBackUnchanged)
{
    const char* texts[] = { "Settings", "Remote user %N", "" };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        NSmartPtr<NString> expected;
        NString::withCString(text, expected);
        NSmartPtr<NString> localized;
        NLocalizedString(text, "[Mac] Settings - window title", localized);
        ASSERT_TRUE(localized);
        EXPECT_TRUE(NIsEqual(localized, expected));
        NSmartPtr<NString> commentFirst;
        NLocalizedStringCommentFirst("[Mac] Settings - window title", text, commentFirst);
        EXPECT_TRUE(NIsEqual(commentFirst, expected));
        NSmartPtr<NString> byKey;
        NLocalizedStringWithKey(expected, byKey);
        EXPECT_TRUE(NIsEqual(byKey, expected));
    }
}

TEST(NLocalizedString, NullTextGivesNullWhateverTheComment)
{
    NSmartPtr<NString> out;
    NString::withCString("stale", out);
    NLocalizedString(nullptr, "comment", out);
    EXPECT_FALSE(out);
    NString::withCString("stale", out);
    NLocalizedString(nullptr, nullptr, out);
    EXPECT_FALSE(out);
    NString::withCString("stale", out);
    NLocalizedStringWithKey(nullptr, out);
    EXPECT_FALSE(out);
}

} // namespace
