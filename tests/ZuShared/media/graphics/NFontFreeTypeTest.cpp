#include "ZuShared/media/graphics/NFontFreeType.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"

namespace FontTests {

NSmartPtr<NString> text(const char* utf8)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(utf8, out);
    return out;
}

std::string nameOf(NFont* font)
{
    NSmartPtr<NString> name;
    font->copyName(name);
    return name ? name->stdString() : std::string("(null)");
}

NFontFreeType* face(const NSmartPtr<NFont>& font)
{
    return NCast<NFontFreeType>(font);
}

double advanceOf(NFontFreeType* font, uint32_t character)
{
    return font->glyphAdvance(font->glyphForCharacter(character));
}

TEST(NFont, CellHeightRoundsTheSumHalfAwayFromZero)
{
    struct Case {
        float ascent;
        float descent;
        double expected;
    };
    const Case cases[] = {
        { 9.2f, 2.1f, 12 },
        { 9.0f, 1.5f, 12 }, // 11.5 rounds up
        { 9.0f, 1.4f, 11 },
        { 0, 0, 1 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.ascent + test.descent);
        EXPECT_EQ(NFont::cellHeightFor(test.ascent, test.descent), test.expected);
    }
}

TEST(NFontFreeType, DefaultFontsAreHelveticaByStyle)
{
    NSmartPtr<NFont> regular;
    NFont::createDefault(12, regular);
    ASSERT_TRUE(face(regular)) << "is fonts-liberation2 installed?";
    EXPECT_EQ(nameOf(regular.get()), "Helvetica");
    EXPECT_EQ(regular->style(), kNFontStyleRegular);
    EXPECT_EQ(regular->size(), 12);
    EXPECT_EQ(face(regular)->postScriptName(), "LiberationSans");

    NSmartPtr<NFont> bold;
    NFont::createDefaultBold(12, bold);
    ASSERT_TRUE(face(bold));
    EXPECT_EQ(nameOf(bold.get()), "Helvetica");
    EXPECT_EQ(bold->style(), kNFontStyleBold);
    EXPECT_EQ(face(bold)->postScriptName(), "LiberationSans-Bold");
    // Helvetica's "b" is 556 thousandths wide, its bold "b" 611.
    EXPECT_NEAR(advanceOf(face(regular), 'b'), 12 * 0.556, 0.01);
    EXPECT_NEAR(advanceOf(face(bold), 'b'), 12 * 0.611, 0.01);
}

// The faces stand in for Helvetica, Times and Courier with their widths:
// Helvetica's "W" is 944 and "i" 222 thousandths of the size.
TEST(NFontFreeType, NamesMapToMetricCompatibleFaces)
{
    struct Case {
        const char* name;
        NFontStyle style;
        const char* postScript;
    };
    const Case cases[] = {
        { "Helvetica", kNFontStyleItalic, "LiberationSans-Italic" },
        { "Helvetica", kNFontStyleBoldItalic, "LiberationSans-BoldItalic" },
        { "Helvetica-Bold", kNFontStyleRegular, "LiberationSans-Bold" },
        { "Helvetica-Bold", kNFontStyleItalic, "LiberationSans-BoldItalic" },
        { "Arial", 7, "LiberationSans" }, // an unknown style adds nothing
        { "Times", kNFontStyleRegular, "LiberationSerif" },
        { "Courier", kNFontStyleBold, "LiberationMono-Bold" },
        { "No Such Font", kNFontStyleRegular, "LiberationSans" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NSmartPtr<NFont> font;
        NFont::create(text(test.name).get(), test.style, false, 20, font);
        ASSERT_TRUE(face(font));
        EXPECT_EQ(face(font)->postScriptName(), test.postScript);
        EXPECT_EQ(nameOf(font.get()), test.name);
        EXPECT_EQ(font->style(), test.style);
    }
    NSmartPtr<NFont> helvetica;
    NFont::create(text("Helvetica").get(), 1000, helvetica);
    ASSERT_TRUE(face(helvetica));
    EXPECT_NEAR(advanceOf(face(helvetica), 'W'), 944, 1);
    EXPECT_NEAR(advanceOf(face(helvetica), 'i'), 222, 1);
    NSmartPtr<NFont> courier;
    NFont::create(text("Courier").get(), 10, courier);
    EXPECT_DOUBLE_EQ(advanceOf(face(courier), 'i'), advanceOf(face(courier), 'W'));
}

TEST(NFontFreeType, CellMetricsAndTypographicMetrics)
{
    NSmartPtr<NFont> plain;
    NFont::create(text("Helvetica").get(), 12, plain);
    ASSERT_TRUE(face(plain));
    EXPECT_EQ(plain->cellWidth(), 0);
    EXPECT_EQ(plain->cellHeight(), 0);

    NSmartPtr<NFont> cells;
    NFont::create(text("Helvetica").get(), kNFontStyleRegular, true, 12, cells);
    NFontFreeType* font = face(cells);
    ASSERT_TRUE(font);
    EXPECT_TRUE(cells->hasCellMetrics());
    EXPECT_DOUBLE_EQ(cells->cellWidth(), advanceOf(font, 'w'));
    EXPECT_NEAR(cells->cellWidth(), 12 * 0.722, 0.01); // Helvetica's "w": 722
    EXPECT_EQ(cells->cellHeight(), NFont::cellHeightFor(float(font->ascent()), float(font->descent())));
    EXPECT_GT(font->descent(), 0);
    EXPECT_GT(font->capHeight(), font->xHeight());
    EXPECT_GT(font->capHeight(), 12 * 0.65);
    EXPECT_LT(font->capHeight(), 12 * 0.75);
    EXPECT_GT(font->xHeight(), 0);
}

TEST(NFontFreeType, EqualityIgnoresTheStyle)
{
    NSmartPtr<NFont> regular;
    NSmartPtr<NFont> bold;
    NSmartPtr<NFont> larger;
    NSmartPtr<NFont> times;
    NFont::create(text("Helvetica").get(), kNFontStyleRegular, false, 12, regular);
    NFont::create(text("Helvetica").get(), kNFontStyleBold, false, 12, bold);
    NFont::create(text("Helvetica").get(), kNFontStyleRegular, false, 13, larger);
    NFont::create(text("Times").get(), kNFontStyleRegular, false, 12, times);
    ASSERT_TRUE(regular && bold && larger && times);
    EXPECT_TRUE(regular->isEqual(bold.get()));
    EXPECT_NE(regular->hash(), bold->hash());
    EXPECT_EQ(regular->hash() ^ bold->hash(), uint64_t(kNFontStyleBold));
    EXPECT_FALSE(regular->isEqual(larger.get()));
    EXPECT_FALSE(regular->isEqual(times.get()));
    EXPECT_FALSE(regular->isEqual(text("Helvetica").get()));
}

TEST(NFontFreeType, DescriptorsKeepTheFace)
{
    NSmartPtr<NFont> bold;
    NFont::createDefaultBold(12, bold);
    ASSERT_TRUE(bold);
    NObject* descriptor = bold->copyFontDescriptor();
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(bold->copyFontDescriptor(), descriptor);

    // A font from a descriptor is named by the face's PostScript name.
    NSmartPtr<NFont> fromDescriptor;
    NFont::createWithDescriptor(descriptor, 30, fromDescriptor);
    ASSERT_TRUE(face(fromDescriptor));
    EXPECT_EQ(nameOf(fromDescriptor.get()), "LiberationSans-Bold");
    EXPECT_EQ(fromDescriptor->size(), 30);
    EXPECT_EQ(fromDescriptor->style(), kNFontStyleRegular);

    NSmartPtr<NFont> resized;
    NFont::createWithFont(bold.get(), 24, resized);
    ASSERT_TRUE(face(resized));
    EXPECT_EQ(face(resized)->postScriptName(), "LiberationSans-Bold");
    EXPECT_NEAR(advanceOf(face(resized), 'a'), 2 * advanceOf(face(bold), 'a'), 1e-6);

    NFont::createWithFont(nullptr, 24, resized);
    EXPECT_FALSE(resized);
    NFont::createWithDescriptor(text("not a descriptor").get(), 24, resized);
    EXPECT_FALSE(resized);
}

TEST(NFontFreeType, RefusesBrokenSizes)
{
    const float sizes[] = { -1, 1e9f, __builtin_nanf("") };
    for (float size : sizes) {
        SCOPED_TRACE(size);
        NSmartPtr<NFont> font;
        NFont::create(text("Helvetica").get(), size, font);
        EXPECT_FALSE(font);
    }
}

TEST(NFontFreeType, GlyphOutlinesSitOnTheBaseline)
{
    NSmartPtr<NFont> font;
    NFont::createDefault(100, font);
    ASSERT_TRUE(face(font));
    NRect h = face(font)->glyphOutline(face(font)->glyphForCharacter('H'))->bounds();
    EXPECT_NEAR(h.y, 0, 0.5);
    EXPECT_NEAR(h.y + h.height, face(font)->capHeight(), 0.5);
    NRect g = face(font)->glyphOutline(face(font)->glyphForCharacter('g'))->bounds();
    EXPECT_LT(g.y, -10);
    EXPECT_TRUE(face(font)->glyphOutline(face(font)->glyphForCharacter(' '))->isEmpty());
}

} // namespace FontTests
