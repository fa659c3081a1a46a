#include "ZuShared/media/graphics/NTextLayout.h"

#include <algorithm>
#include <cmath>

#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/media/graphics/NRasterPath.h"
#include "ZuShared/text/NString.h"

#define kModule "NTextLayout"

namespace {

// Room for the rounding of sums of advances.
constexpr double kLayoutSlack = 1e-6;

bool isParagraphEnd(uint16_t unit)
{
    return unit == '\n' || unit == '\r' || unit == 0x2028 || unit == 0x2029;
}

bool isSpaceCharacter(uint32_t c)
{
    return c == ' ' || c == '\t' || c == 0x3000 || (c >= 0x2000 && c <= 0x200A);
}

// The end of the line's ink: the right edge of its last glyph that is not
// white space.
double lineInkWidth(const std::vector<NTextLayout::Glyph>& glyphs)
{
    for (size_t i = glyphs.size(); i > 0; --i) {
        if (!glyphs[i - 1].space)
            return glyphs[i - 1].x + glyphs[i - 1].advance;
    }
    return 0;
}

// The greedy breaking of one paragraph's glyphs into lines of at most
// `width`; white space hangs past the edge. Word wrapping breaks after
// white space, and inside a word only when the word alone is too wide.
void wrapParagraph(const std::vector<NTextLayout::Glyph>& glyphs, double width, bool words,
    std::vector<std::vector<NTextLayout::Glyph>>& out)
{
    size_t start = 0;
    size_t count = glyphs.size();
    while (start < count) {
        double origin = glyphs[start].x;
        size_t lastBreak = 0;
        size_t end = count;
        for (size_t i = start; i < count; ++i) {
            const NTextLayout::Glyph& glyph = glyphs[i];
            if (glyph.space) {
                lastBreak = i + 1;
                continue;
            }
            if (i > start && glyph.x + glyph.advance - origin > width + kLayoutSlack) {
                end = words && lastBreak > start ? lastBreak : i;
                break;
            }
        }
        std::vector<NTextLayout::Glyph> line(glyphs.begin() + ptrdiff_t(start), glyphs.begin() + ptrdiff_t(end));
        NTextLayout::place(line, 0);
        out.push_back(std::move(line));
        start = end;
    }
}

// The ellipsis that marks truncated text: its own glyph, or three full
// stops when the face has none.
std::vector<NTextLayout::Glyph> ellipsisGlyphs(NFontFreeType* font)
{
    std::vector<NTextLayout::Glyph> glyphs;
    uint32_t glyph = font->glyphForCharacter(0x2026);
    int copies = glyph ? 1 : 3;
    if (!glyph)
        glyph = font->glyphForCharacter('.');
    for (int i = 0; i < copies; ++i) {
        NTextLayout::Glyph g;
        g.font = font;
        g.glyph = glyph;
        g.advance = font->glyphAdvance(glyph);
        glyphs.push_back(g);
    }
    NTextLayout::place(glyphs, 0);
    return glyphs;
}

double glyphsWidth(const std::vector<NTextLayout::Glyph>& glyphs)
{
    return glyphs.empty() ? 0 : glyphs.back().x + glyphs.back().advance;
}

// One paragraph's line cut to `width` with an ellipsis at the head, tail or
// middle.
std::vector<NTextLayout::Glyph> truncateLine(NFontFreeType* font, const std::vector<NTextLayout::Glyph>& glyphs,
    double width, NTextLayout::Break mode)
{
    std::vector<NTextLayout::Glyph> ellipsis = ellipsisGlyphs(font);
    double room = width - glyphsWidth(ellipsis);
    size_t count = glyphs.size();
    // The longest start whose ink fits in `space`, and the longest end.
    auto headFitting = [&](double space) {
        size_t n = 0;
        while (n < count && glyphs[n].x + glyphs[n].advance <= space + kLayoutSlack)
            ++n;
        while (n > 0 && glyphs[n - 1].space)
            --n;
        return n;
    };
    auto tailFitting = [&](double space, size_t floor) {
        double total = glyphsWidth(glyphs);
        size_t n = count;
        while (n > floor && total - glyphs[n - 1].x <= space + kLayoutSlack)
            --n;
        while (n < count && glyphs[n].space)
            ++n;
        return n;
    };
    std::vector<NTextLayout::Glyph> line;
    if (mode == NTextLayout::Break::TruncateTail) {
        line.assign(glyphs.begin(), glyphs.begin() + ptrdiff_t(headFitting(room)));
        line.insert(line.end(), ellipsis.begin(), ellipsis.end());
    } else if (mode == NTextLayout::Break::TruncateHead) {
        line = ellipsis;
        line.insert(line.end(), glyphs.begin() + ptrdiff_t(tailFitting(room, 0)), glyphs.end());
    } else {
        size_t head = headFitting(room / 2);
        double used = head ? glyphs[head - 1].x + glyphs[head - 1].advance : 0;
        size_t tail = tailFitting(room - used, head);
        line.assign(glyphs.begin(), glyphs.begin() + ptrdiff_t(head));
        line.insert(line.end(), ellipsis.begin(), ellipsis.end());
        line.insert(line.end(), glyphs.begin() + ptrdiff_t(tail), glyphs.end());
    }
    NTextLayout::place(line, 0);
    return line;
}

// Spreads the room left in a line over its inner white space.
void justifyLine(std::vector<NTextLayout::Glyph>& glyphs, double width)
{
    double ink = lineInkWidth(glyphs);
    size_t last = glyphs.size();
    while (last > 0 && glyphs[last - 1].space)
        --last;
    size_t spaces = 0;
    for (size_t i = 0; i < last; ++i)
        spaces += glyphs[i].space ? 1 : 0;
    if (spaces == 0 || width <= ink)
        return;
    double extra = (width - ink) / double(spaces);
    double shift = 0;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        glyphs[i].x += shift;
        if (i < last && glyphs[i].space) {
            glyphs[i].advance += extra;
            shift += extra;
        }
    }
}

} // namespace

void NTextLayout::shape(NFontFreeType* font, NString* text, uint64_t start, uint64_t end, std::vector<Glyph>& out)
{
    uint64_t length = text ? text->length() : 0;
    end = std::min(end, length);
    uint32_t spaceGlyph = font->glyphForCharacter(' ');
    for (uint64_t i = start; i < end; ++i) {
        uint32_t c = text->characterAtIndex(i);
        Glyph glyph;
        glyph.font = font;
        glyph.index = i;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < end) {
            uint32_t low = text->characterAtIndex(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        glyph.space = isSpaceCharacter(c);
        if (c == '\t') {
            glyph.glyph = spaceGlyph;
            glyph.ink = false;
        } else if (c < 0x20 || c == 0x7F || isParagraphEnd(uint16_t(c))) {
            glyph.ink = false;
        } else {
            glyph.glyph = font->glyphForCharacter(c);
        }
        glyph.advance = glyph.ink || c == '\t' ? font->glyphAdvance(glyph.glyph) : 0;
        out.push_back(glyph);
    }
}

double NTextLayout::place(std::vector<Glyph>& glyphs, double x)
{
    for (Glyph& glyph : glyphs) {
        glyph.x = x;
        x += glyph.advance;
    }
    return x;
}

void NTextLayout::layoutFrame(NFontFreeType* font, NString* text, Align align, Break mode, double width,
    double height, std::vector<Line>& lines, double* usedWidth, double* usedHeight)
{
    lines.clear();
    *usedWidth = 0;
    *usedHeight = 0;
    uint64_t length = text ? text->length() : 0;
    double ascent = font->ascent();
    double descent = font->descent();
    double lineHeight = ascent + descent + font->leading();
    bool wraps = mode == Break::WordWrap || mode == Break::CharacterWrap;
    uint64_t start = 0;
    while (start < length) {
        uint64_t end = start;
        while (end < length && !isParagraphEnd(text->characterAtIndex(end)))
            ++end;
        std::vector<Glyph> glyphs;
        shape(font, text, start, end, glyphs);
        place(glyphs, 0);
        std::vector<std::vector<Glyph>> paragraph;
        if (wraps)
            wrapParagraph(glyphs, width, mode == Break::WordWrap, paragraph);
        else if (mode != Break::Clipping && lineInkWidth(glyphs) > width + kLayoutSlack)
            paragraph.push_back(truncateLine(font, glyphs, width, mode));
        else
            paragraph.push_back(std::move(glyphs));
        if (paragraph.empty())
            paragraph.emplace_back();
        for (size_t i = 0; i < paragraph.size(); ++i) {
            Line line;
            line.glyphs = std::move(paragraph[i]);
            line.width = lineInkWidth(line.glyphs);
            line.baseline = ascent + double(lines.size()) * lineHeight;
            if (line.baseline + descent > height + kLayoutSlack)
                return;
            double room = std::max(0.0, width - line.width);
            if (align == Align::Right)
                line.offset = room;
            else if (align == Align::Center)
                line.offset = room / 2;
            else if (align == Align::Justified && wraps && i + 1 < paragraph.size())
                justifyLine(line.glyphs, width);
            *usedWidth = std::max(*usedWidth, line.width);
            *usedHeight = line.baseline + descent;
            lines.push_back(std::move(line));
        }
        // A carriage return and line feed end one paragraph together.
        if (end < length && text->characterAtIndex(end) == '\r' && end + 1 < length
            && text->characterAtIndex(end + 1) == '\n')
            ++end;
        start = end + 1;
    }
}

void NTextLayout::appendOutlines(const std::vector<Glyph>& glyphs, double originX, double originY, NRasterPath& out)
{
    for (const Glyph& glyph : glyphs) {
        if (!glyph.ink || !glyph.font)
            continue;
        std::shared_ptr<const NRasterPath> outline = glyph.font->glyphOutline(glyph.glyph);
        if (outline->isEmpty())
            continue;
        NAffine move;
        move.tx = originX + glyph.x;
        move.ty = originY;
        out.append(outline->transformed(move));
    }
}

NRect NTextLayout::inkBounds(const std::vector<Glyph>& glyphs)
{
    bool any = false;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (const Glyph& glyph : glyphs) {
        if (!glyph.ink || !glyph.font)
            continue;
        std::shared_ptr<const NRasterPath> outline = glyph.font->glyphOutline(glyph.glyph);
        if (outline->isEmpty())
            continue;
        NRect box = outline->bounds();
        double left = box.x + glyph.x;
        double right = left + box.width;
        if (!any) {
            minX = left;
            maxX = right;
            minY = box.y;
            maxY = box.y + box.height;
            any = true;
            continue;
        }
        minX = std::min(minX, left);
        maxX = std::max(maxX, right);
        minY = std::min(minY, box.y);
        maxY = std::max(maxY, box.y + box.height);
    }
    return NRect { minX, minY, maxX - minX, maxY - minY };
}
