#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"

class NFontFreeType;
class NRasterPath;
class NString;

// Lays text out in lines for the drawing bitmap: one glyph per character (a
// surrogate pair is one character), placed by unhinted advances without
// ligatures or kerning. Control characters take no room and draw nothing; a
// character the face lacks draws its missing-glyph box. Distances are
// points, y growing upwards from a line's baseline. No state; any thread.
class NTextLayout {
public:
    enum class Break {
        WordWrap,
        CharacterWrap,
        Clipping,
        TruncateHead,
        TruncateTail,
        TruncateMiddle,
    };
    enum class Align {
        Left,
        Right,
        Center,
        Justified,
    };

    struct Glyph {
        NFontFreeType* font = nullptr;
        uint32_t glyph = 0;
        double x = 0;       // from the line's start
        double advance = 0;
        uint64_t index = 0; // of its first UTF-16 unit in the text
        bool space = false; // white space: a break opportunity that hangs at a line's end
        bool ink = true;    // false for control characters
    };

    struct Line {
        std::vector<Glyph> glyphs;
        double width = 0;    // typographic width without hanging white space
        double offset = 0;   // from the frame's left edge
        double baseline = 0; // from the frame's top, downwards
    };

    // The glyphs of the text's units [start, end) in one font.
    static void shape(NFontFreeType* font, NString* text, uint64_t start, uint64_t end, std::vector<Glyph>& out);
    // Positions glyphs one after another from `x`; answers the end.
    static double place(std::vector<Glyph>& glyphs, double x);

    // Breaks the text into paragraphs and lines within `width`; lines go on
    // while a line's descent still lies within `height`. `usedWidth` is the
    // widest line, `usedHeight` the depth of the last line's descent.
    static void layoutFrame(NFontFreeType* font, NString* text, Align align, Break mode, double width, double height,
        std::vector<Line>& lines, double* usedWidth, double* usedHeight);

    // The outlines of the glyphs with the line's origin at (originX,
    // originY), y up.
    static void appendOutlines(const std::vector<Glyph>& glyphs, double originX, double originY, NRasterPath& out);
    // The union of the glyphs' ink, relative to the line origin; all zero
    // when nothing has ink.
    static NRect inkBounds(const std::vector<Glyph>& glyphs);
};
