#pragma once

#include <array>
#include <cstdint>

namespace vmac {

constexpr int64_t kSceneGlyphWidth = 8;
constexpr int64_t kSceneGlyphHeight = 16;
// The font's size in pixels: Liberation Mono's advance is 0.6 em, so 13
// pixels give 8-pixel cells, with room for accents and descenders in 16
// rows.
constexpr int kSceneGlyphPixelSize = 13;
constexpr const char* kSceneGlyphFontFile = "LiberationMono-Regular.ttf";

// One cell: the ink's coverage of each pixel, 0 (paper) to 255 (ink).
using SceneGlyph = std::array<std::array<uint8_t, kSceneGlyphWidth>, kSceneGlyphHeight>;

// The desktop's text glyphs for the character codes 0-255 (Latin-1): the
// monospaced Liberation face drawn by FreeType, hinted and antialiased, on
// one baseline, each glyph centred on its advance. Made once per process
// from the same font file and library, so the same text always gives the
// same pixels. Control codes and the spaces are blank, as is a character
// the face lacks. Without the font (the fonts-liberation2 package), every
// other character is an empty box, as a desktop shows a glyph it has no
// font for, and a warning is logged once.
const std::array<SceneGlyph, 256>& sceneGlyphs();

} // namespace vmac
