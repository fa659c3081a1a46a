#include "platform/ui/NUiColor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/platform/ui/NUiTestSupport.h"

using namespace uitest;

namespace {

std::string colorText(NUiColor* color)
{
    NSmartPtr<NString> out;
    color->modelText(out);
    return text(out);
}

} // namespace

// How controls hold a colour: 8-bit components rounded to nearest, alpha
// only when not opaque, components outside 0-1 (and NaN) kept within it.
TEST(NUiColor, ModelText)
{
    struct Case {
        double r, g, b, a;
        const char* text;
    };
    const Case cases[] = {
        { 229.0 / 255, 229.0 / 255, 229.0 / 255, 1, "#e5e5e5" },
        { 0.149, 0.408, 0.773, 1, "#2668c5" },
        { 0, 0.5, 1, 0.5, "#0080ff80" },
        { -3, 7, NAN, 1, "#00ff00" },
        { 0, 0, 0, 0, "#00000000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NUiColor> color;
        NUiColor::colorWithRGBA(c.r, c.g, c.b, c.a, color);
        EXPECT_EQ(colorText(color), c.text);
        EXPECT_FALSE(color->isNamed());
    }
}

TEST(NUiColor, NamedAndEquality)
{
    NSmartPtr<NUiColor> named, sameName, otherName, grey, sameGrey, rgbGrey;
    NUiColor::namedColor(str("windowBackgroundColor"), named);
    NUiColor::namedColor(str("windowBackgroundColor"), sameName);
    NUiColor::namedColor(str("darkGrayColor"), otherName);
    NUiColor::colorWithWhite(40.0 / 255, 1, grey);
    NUiColor::colorWithWhite(40.0 / 255, 1, sameGrey);
    NUiColor::colorWithRGBA(40.0 / 255, 40.0 / 255, 40.0 / 255, 1, rgbGrey);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->isNamed());
    EXPECT_EQ(colorText(named), "windowBackgroundColor");
    EXPECT_EQ(text(named->name()), "windowBackgroundColor");
    EXPECT_TRUE(named->isEqual(sameName));
    EXPECT_EQ(named->hash(), sameName->hash());
    EXPECT_FALSE(named->isEqual(otherName));
    EXPECT_TRUE(grey->isEqual(sameGrey));
    EXPECT_TRUE(grey->isEqual(rgbGrey));
    EXPECT_FALSE(grey->isEqual(named));
    EXPECT_FALSE(named->isEqual(grey));
    EXPECT_FALSE(grey->isEqual(nullptr));

    NSmartPtr<NUiColor> none;
    NUiColor::namedColor(nullptr, none);
    EXPECT_FALSE(none);
    NUiColor::namedColor(str(""), none);
    EXPECT_FALSE(none);
}
