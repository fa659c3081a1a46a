#include "ZuShared/media/graphics/NColor.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"

namespace {

uint32_t hexValue(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    NSmartPtr<NColor> color;
    NColor::withHexString(string, color);
    EXPECT_TRUE(color);
    return color ? color->value() : 0;
}

std::string textOf(const NSmartPtr<NString>& text)
{
    return text ? std::string(text->cString()) : std::string();
}

TEST(NColor, ConstructorsPackRGBAFromTheLowByte)
{
    NSmartPtr<NColor> color;
    NColor::withComponents(0x12, 0x34, 0x56, 0x78, color);
    EXPECT_EQ(color->value(), 0x78563412u);
    EXPECT_EQ(color->red(), 0x12u);
    EXPECT_EQ(color->alpha(), 0x78u);
    // Components are not masked: the first two are added, the others or-ed,
    // while the in-place constructor ors all four.
    NColor::withComponents(0x1FF, 0x01, 0, 0, color);
    EXPECT_EQ(color->value(), 0x2FFu);
    EXPECT_EQ(NColor(0x1FF, 0x01, 0, 0).value(), 0x1FFu);
    NColor::withValue(0xA1B2C3D4, color);
    EXPECT_EQ(color->value(), 0xA1B2C3D4u);
    EXPECT_EQ(color->hash(), 0xA1B2C3D4u);

    NColor::black(color);
    EXPECT_EQ(color->value(), 0xFF000000u);
    NColor::white(color);
    EXPECT_EQ(color->value(), 0xFFFFFFFFu);
    NColor::clear(color);
    EXPECT_EQ(color->value(), 0u);
}

TEST(NColor, FloatComponentsAreTruncatedNotRounded)
{
    struct Case {
        float r, g, b, a;
        uint32_t value;
    };
    const Case cases[] = {
        { 0.5f, 1.0f, 0.0f, 1.0f, 0xFF00FF7Fu },
        { 0.999f, 0.004f, 0.0039f, 0.5f, 0x7F0001FEu },
        // Out of range: times 255, then only the low 8 bits stay.
        { 2.0f, -0.0039f, 0.0f, 1.0f, 0xFF0000FEu },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << " " << c.g << " " << c.b << " " << c.a);
        NSmartPtr<NColor> color;
        NColor::withFloatComponents(c.r, c.g, c.b, c.a, color);
        EXPECT_EQ(color->value(), c.value);
    }
}

TEST(NColor, HexTextFillsRGBAInOrder)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        { "#FF8000", 0xFF0080FFu },
        { "00ff0080", 0x8000FF00u },
        { "#F", 0xFF0000F0u },
        { "12xz", 0xFF000012u },
        { "", 0xFF000000u },
        { "#", 0xFF000000u },
        { "#zz", 0xFF000000u },
        { "#abcdef", 0xFFEFCDABu },
        { "#1234567", 0x70563412u },
        { "#123456789", 0x78563412u },
        { "#12345678xyz", 0x78563412u },
        { "##12", 0xFF000000u },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexValue(c.text), c.value);
    }
    NSmartPtr<NColor> color;
    NColor::withHexString(nullptr, color);
    EXPECT_FALSE(color);
}

TEST(NColor, TextFormsAndComponents)
{
    NSmartPtr<NColor> red;
    NColor::withComponents(255, 0, 0, 255, red);
    NSmartPtr<NString> text;
    red->description(text);
    EXPECT_EQ(textOf(text), "<NColor: 255 0 0 a:255>");
    red->hexString(text);
    EXPECT_EQ(textOf(text), "#ff0000ff");
    NSmartPtr<NColor> other;
    NColor::withValue(0x0A0B0C0D, other);
    other->hexString(text);
    EXPECT_EQ(textOf(text), "#0d0c0b0a");

    NSmartPtr<NColor> translucent;
    NColor::withComponents(255, 51, 0, 128, translucent);
    float components[4];
    translucent->getComponents(components);
    EXPECT_FLOAT_EQ(components[0], 1.0f);
    EXPECT_FLOAT_EQ(components[1], 0.2f);
    EXPECT_FLOAT_EQ(components[2], 0.0f);
    EXPECT_FLOAT_EQ(components[3], 128.0f / 255.0f);
    translucent->getPremultipliedComponents(components);
    EXPECT_FLOAT_EQ(components[0], 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(components[1], 51.0f * 128.0f / 65025.0f);
    EXPECT_FLOAT_EQ(components[2], 0.0f);
    EXPECT_FLOAT_EQ(components[3], 128.0f / 255.0f);
}

TEST(NColor, ToHSV)
{
    struct Case {
        uint32_t r, g, b, a;
        float hue, saturation, value, alpha;
    };
    const Case cases[] = {
        { 0, 0, 255, 255, 240.0f, 1.0f, 1.0f, 1.0f },
        { 128, 128, 128, 0, 0.0f, 0.0f, 128.0f / 255.0f, 0.0f },
        { 255, 0, 128, 255, 360.0f - 30.117647f, 1.0f, 1.0f, 1.0f },
        { 0, 255, 0, 51, 120.0f, 1.0f, 1.0f, 0.2f },
        { 255, 255, 0, 255, 60.0f, 1.0f, 1.0f, 1.0f }, // a red tie takes the red rule
        { 0, 0, 0, 255, 0.0f, 0.0f, 0.0f, 1.0f },
        { 100, 50, 200, 255, 260.0f, 0.75f, 200.0f / 255.0f, 1.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << " " << c.g << " " << c.b);
        NSmartPtr<NColor> color;
        NColor::withComponents(c.r, c.g, c.b, c.a, color);
        NColorHSV hsv;
        color->getHSV(&hsv);
        EXPECT_NEAR(hsv.hue, c.hue, 1e-3);
        EXPECT_NEAR(hsv.saturation, c.saturation, 1e-6);
        EXPECT_NEAR(hsv.value, c.value, 1e-6);
        EXPECT_NEAR(hsv.alpha, c.alpha, 1e-6);
    }
}

TEST(NColor, FromHSV)
{
    struct Case {
        NColorHSV hsv;
        uint32_t value;
    };
    const Case cases[] = {
        { { 0.0f, 1.0f, 1.0f, 1.0f }, 0xFF0000FFu },
        { { 360.0f, 1.0f, 1.0f, 1.0f }, 0xFF000000u }, // beyond the sectors: grey m = 0
        { { 720.0f, 0.5f, 1.0f, 1.0f }, 0xFF7F7F7Fu }, // grey m = 0.5
        { { 90.0f, 1.0f, 1.0f, 0.5f }, 0x7F00FF7Fu },
        { { 240.0f, 1.0f, 1.0f, 1.0f }, 0xFFFF0000u },
        { { 300.0f, 1.0f, 0.5f, 1.0f }, 0xFF7F007Fu },
        { { 200.0f, 0.0f, 0.4f, 1.0f }, 0xFF666666u },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hsv.hue << " " << c.hsv.saturation << " " << c.hsv.value);
        NColor color(0x12345678u);
        color.setHSV(c.hsv);
        EXPECT_EQ(color.value(), c.value) << std::hex << color.value();
    }
    // A negative hue takes the second sector (X, C, 0): green at full.
    NColor color(0u);
    color.setHSV({ -60.0f, 1.0f, 1.0f, 1.0f });
    EXPECT_EQ(color.green(), 255u);
    EXPECT_EQ(color.blue(), 0u);
    EXPECT_EQ(color.alpha(), 255u);
}

// Every colour with whole-step components survives a trip through HSV to
// within the truncation of the way back.
TEST(NColor, HSVRoundTripStaysWithinTruncation)
{
    for (uint32_t r = 0; r < 256; r += 15) {
        for (uint32_t g = 0; g < 256; g += 17) {
            for (uint32_t b = 0; b < 256; b += 51) {
                NColor color(r, g, b, 255);
                NColorHSV hsv;
                color.getHSV(&hsv);
                NColor back(0u);
                back.setHSV(hsv);
                SCOPED_TRACE(testing::Message() << r << " " << g << " " << b);
                EXPECT_LE(int(r) - int(back.red()), 1);
                EXPECT_GE(int(r) - int(back.red()), 0);
                EXPECT_LE(int(g) - int(back.green()), 1);
                EXPECT_GE(int(g) - int(back.green()), 0);
                EXPECT_LE(int(b) - int(back.blue()), 1);
                EXPECT_GE(int(b) - int(back.blue()), 0);
                EXPECT_EQ(back.alpha(), 255u);
            }
        }
    }
}

TEST(NColor, EqualityAndCopy)
{
    NSmartPtr<NColor> a;
    NSmartPtr<NColor> b;
    NColor::withValue(0x11223344, a);
    NColor::withComponents(0x44, 0x33, 0x22, 0x11, b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_FALSE(a->isEqual(nullptr));
    NSmartPtr<NData> data;
    uint32_t sameBytes = 0x11223344;
    NData::withBytes(&sameBytes, 4, data);
    EXPECT_FALSE(a->isEqual(data));
    NSmartPtr<NColor> c;
    NColor::withValue(0x11223345, c);
    EXPECT_FALSE(a->isEqual(c));
    NSmartPtr<NObject> copy;
    a->copy(copy);
    ASSERT_TRUE(NCast<NColor>(copy));
    EXPECT_NE(copy.get(), static_cast<NObject*>(a.get()));
    EXPECT_TRUE(copy->isEqual(a));
}

} // namespace
