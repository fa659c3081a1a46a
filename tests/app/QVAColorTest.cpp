// The theme's colours for both appearances, exactly as the windows get
// them, and the systems that have no dark appearance.
#include "app/QVAColor.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiColor.h"

namespace {

class QVAColorTest : public testing::Test {
protected:
    void SetUp() override { NUiApplication::shared()->resetForTesting(); }
    void TearDown() override
    {
        NUiApplication::shared()->resetForTesting();
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }
};

using ColorOperation = void (*)(NSmartPtr<NUiColor>&);

// A grey as n/255 (with its stored double), or a named colour.
struct Expected {
    int grey; // -1: named
    double white;
    const char* name;
};

struct ColorCase {
    const char* operation;
    ColorOperation get;
    Expected dark;
    Expected light;
};

const ColorCase kColorCases[] = {
    { "mainBodyColor", &QVAColor::mainBodyColor, { -1, 0, "windowBackgroundColor" },
        { 229, 0.8980392156862745, nullptr } },
    { "mainFooterColor", &QVAColor::mainFooterColor, { 40, 0.1568627450980392, nullptr },
        { 220, 0.8627450980392157, nullptr } },
    { "mainInfoBoxColor", &QVAColor::mainInfoBoxColor, { 40, 0.1568627450980392, nullptr },
        { 237, 0.9294117647058824, nullptr } },
    { "mainInfoBoxButtonsColor", &QVAColor::mainInfoBoxButtonsColor, { 101, 0.396078431372549, nullptr },
        { 250, 0.9803921568627451, nullptr } },
    { "mainInfoBoxFrameColor", &QVAColor::mainInfoBoxFrameColor, { 68, 0.26666666666666666, nullptr },
        { 203, 0.796078431372549, nullptr } },
    { "informerSeparatorColor", &QVAColor::informerSeparatorColor, { 99, 0.38823529411764707, nullptr },
        { 219, 0.8588235294117647, nullptr } },
    { "informerSecondLineLabelColor", &QVAColor::informerSecondLineLabelColor, { -1, 0, "lightGrayColor" },
        { -1, 0, "darkGrayColor" } },
};

void expectColor(NUiColor* color, const Expected& expected)
{
    ASSERT_TRUE(color);
    NSmartPtr<NString> text;
    color->modelText(text);
    if (expected.grey < 0) {
        EXPECT_TRUE(color->isNamed());
        EXPECT_EQ(text->stdString(), expected.name);
        return;
    }
    EXPECT_FALSE(color->isNamed());
    // Stored exactly as n/255, the same double in every component.
    EXPECT_EQ(color->red(), expected.white);
    EXPECT_EQ(color->red(), expected.grey / 255.0);
    EXPECT_EQ(color->green(), expected.white);
    EXPECT_EQ(color->blue(), expected.white);
    EXPECT_EQ(color->alpha(), 1.0);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", expected.grey, expected.grey, expected.grey);
    EXPECT_EQ(text->stdString(), hex);
}

void expectTable(bool dark)
{
    for (const ColorCase& c : kColorCases) {
        SCOPED_TRACE(std::string(c.operation) + (dark ? " dark" : " light"));
        NSmartPtr<NUiColor> color;
        c.get(color);
        expectColor(color, dark ? c.dark : c.light);
    }
}


// Every colour follows the appearance at each call: nothing is kept from an
// earlier answer.
TEST_F(QVAColorTest, TableFollowsTheAppearance)
{
    NUiApplication* application = NUiApplication::shared();
    EXPECT_FALSE(QVAColor::isDarkTheme());
    expectTable(false);
    application->setAppearance(NUiAppearance::Dark);
    EXPECT_TRUE(QVAColor::isDarkTheme());
    expectTable(true);
    application->setAppearance(NUiAppearance::Light);
    EXPECT_FALSE(QVAColor::isDarkTheme());
    expectTable(false);
}

// Systems before 10.14 have no dark appearance: light colours whatever the
// appearance says. 10.14 is the first with one.
TEST_F(QVAColorTest, OlderSystemsStayLight)
{
    NUiApplication::shared()->setAppearance(NUiAppearance::Dark);
    struct Case {
        const char* version;
        bool dark;
    };
    const Case cases[] = {
        { "10.13.6", false },
        { "10.14.0", true },
        { "11.0.0", true },
        { "9.99.0", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string scenario = std::string(R"({"device": {"osVersion": ")") + c.version + "\"}}";
        ASSERT_EQ(vmac::Machine::resetForTesting(scenario.c_str()).m_code, 0);
        EXPECT_EQ(QVAColor::isDarkTheme(), c.dark);
        expectTable(c.dark);
    }
}

} // namespace
