#include "ZuShared/media/graphics/NTextLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/text/NString.h"

namespace TextLayoutTests {

NSmartPtr<NString> text(const char* utf8)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(utf8, out);
    return out;
}

// The text of a laid-out line, with the ellipsis written as "~".
std::string lineText(NString* source, NFontFreeType* font, const NTextLayout::Line& line)
{
    uint32_t ellipsis = font->glyphForCharacter(0x2026);
    std::string out;
    for (const NTextLayout::Glyph& glyph : line.glyphs) {
        if (glyph.glyph == ellipsis && glyph.ink)
            out += '~';
        else
            out += char(source->characterAtIndex(glyph.index));
    }
    return out;
}

struct Laid {
    std::vector<std::string> lines;
    std::vector<NTextLayout::Line> raw;
    double width = 0;
    double height = 0;
};

class NTextLayoutTest : public testing::Test {
protected:
    // A fixed-width face, so that lines hold whole numbers of characters.
    void SetUp() override
    {
        NFont::create(text("Courier").get(), 10, m_holder);
        m_font = NCast<NFontFreeType>(m_holder);
        ASSERT_TRUE(m_font) << "is fonts-liberation2 installed?";
    }

    Laid layout(const char* utf8, NTextLayout::Break mode, double width, double height = 1000,
        NTextLayout::Align align = NTextLayout::Align::Left)
    {
        NSmartPtr<NString> source = text(utf8);
        Laid laid;
        NTextLayout::layoutFrame(m_font, source.get(), align, mode, width, height, laid.raw, &laid.width,
            &laid.height);
        for (const NTextLayout::Line& line : laid.raw)
            laid.lines.push_back(lineText(source.get(), m_font, line));
        return laid;
    }

    double widthOf(const char* utf8)
    {
        return layout(utf8, NTextLayout::Break::Clipping, 1e9).width;
    }

    NSmartPtr<NFont> m_holder;
    NFontFreeType* m_font = nullptr;
};

TEST_F(NTextLayoutTest, WrapsAtWordsOrCharacters)
{
    double frame = widthOf("gamma delta") + 0.5;
    Laid words = layout("alpha beta gamma delta", NTextLayout::Break::WordWrap, frame);
    EXPECT_EQ(words.lines, (std::vector<std::string> { "alpha beta ", "gamma delta" }));
    // A word longer than the frame is broken where it must be.
    Laid longWord = layout("abcdefghijklmnop", NTextLayout::Break::WordWrap, widthOf("abcdefgh") + 0.1);
    EXPECT_EQ(longWord.lines, (std::vector<std::string> { "abcdefgh", "ijklmnop" }));
    Laid characters = layout("alpha beta gamma", NTextLayout::Break::CharacterWrap, widthOf("alpha be") + 0.1);
    EXPECT_EQ(characters.lines, (std::vector<std::string> { "alpha be", "ta gamma" }));
    // Paragraphs: CR LF ends one, a final line feed adds no empty line.
    Laid paragraphs = layout("one\r\ntwo\n\nfour\n", NTextLayout::Break::WordWrap, 1000);
    EXPECT_EQ(paragraphs.lines, (std::vector<std::string> { "one", "two", "", "four" }));
    EXPECT_GT(paragraphs.raw[1].baseline, paragraphs.raw[0].baseline);
}

TEST_F(NTextLayoutTest, TruncatesWithAnEllipsis)
{
    struct Case {
        NTextLayout::Break mode;
        const char* expected;
    };
    const Case cases[] = {
        { NTextLayout::Break::TruncateTail, "abcdef~" },
        { NTextLayout::Break::TruncateHead, "~uvwxyz" },
        { NTextLayout::Break::TruncateMiddle, "abc~xyz" },
    };
    double frame = widthOf("abcdef") + widthOf("\xE2\x80\xA6") + 0.5;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        Laid laid = layout("abcdefghijklmnopqrstuvwxyz", test.mode, frame);
        ASSERT_EQ(laid.lines.size(), 1u);
        EXPECT_EQ(laid.lines[0], test.expected);
        EXPECT_LE(laid.width, frame);
    }
    // Text that fits is left whole; clipping never shortens.
    EXPECT_EQ(layout("abc", NTextLayout::Break::TruncateTail, frame).lines[0], "abc");
    EXPECT_EQ(layout("abcdefghijklmnopqrstuvwxyz", NTextLayout::Break::Clipping, frame).lines[0].size(), 26u);
}

TEST_F(NTextLayoutTest, AlignsAndJustifiesWithinTheFrame)
{
    const double frame = 100;
    double ink = widthOf("ab");
    struct Case {
        NTextLayout::Align align;
        double offset;
    };
    const Case cases[] = {
        { NTextLayout::Align::Left, 0 },
        { NTextLayout::Align::Right, frame - ink },
        { NTextLayout::Align::Center, (frame - ink) / 2 },
        { NTextLayout::Align::Justified, 0 }, // a paragraph's last line stays left
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(int(test.align));
        Laid laid = layout("ab", NTextLayout::Break::WordWrap, frame, 1000, test.align);
        ASSERT_EQ(laid.raw.size(), 1u);
        EXPECT_NEAR(laid.raw[0].offset, test.offset, 1e-9);
    }
    // A justified line that wrapped reaches the right edge.
    Laid justified = layout("aa bb cc dd ee ff gg hh ii", NTextLayout::Break::WordWrap, 40, 1000,
        NTextLayout::Align::Justified);
    ASSERT_GT(justified.raw.size(), 1u);
    const NTextLayout::Glyph& last = justified.raw[0].glyphs.back().space
        ? justified.raw[0].glyphs[justified.raw[0].glyphs.size() - 2]
        : justified.raw[0].glyphs.back();
    EXPECT_NEAR(last.x + last.advance, 40, 1e-6);
}

TEST_F(NTextLayoutTest, StopsAtTheFrameBottom)
{
    double lineHeight = m_font->ascent() + m_font->descent() + m_font->leading();
    Laid all = layout("a\nb\nc\nd", NTextLayout::Break::WordWrap, 100);
    ASSERT_EQ(all.lines.size(), 4u);
    EXPECT_NEAR(all.height, m_font->ascent() + 3 * lineHeight + m_font->descent(), 1e-9);
    Laid two = layout("a\nb\nc\nd", NTextLayout::Break::WordWrap, 100, 2 * lineHeight);
    EXPECT_EQ(two.lines.size(), 2u);
    EXPECT_TRUE(layout("a", NTextLayout::Break::WordWrap, 100, 1).lines.empty());
    EXPECT_TRUE(layout("", NTextLayout::Break::WordWrap, 100).lines.empty());
}

} // namespace TextLayoutTests
