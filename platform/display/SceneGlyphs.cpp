#include "platform/display/SceneGlyphs.h"

#include <algorithm>
#include <string>

#include "ZuShared/system/NLog.h"
#include "platform/graphics/FontFiles.h"
#include "platform/graphics/LibFreeType.h"

#define kModule "vmac.SceneGlyphs"

namespace vmac {

namespace {

bool sceneGlyphDrawn(uint32_t code)
{
    return (code > 0x20 && code < 0x7F) || code > 0xA0;
}

// A box one pixel in from the cell's sides, over the letters' height.
void sceneGlyphBox(SceneGlyph& cell)
{
    for (int64_t row = 3; row <= 12; ++row) {
        for (int64_t column = 1; column <= 6; ++column) {
            bool edge = row == 3 || row == 12 || column == 1 || column == 6;
            cell[size_t(row)][size_t(column)] = edge ? 255 : 0;
        }
    }
}

bool sceneGlyphsFromFont(const std::string& path, std::array<SceneGlyph, 256>& out)
{
    const LibFreeType* ft = LazyLibrarySharedOrLog<LibFreeType>(kModule, nullptr, "the scenes' text drawn as boxes");
    FT_Library library = nullptr;
    if (!ft || ft->FT_Init_FreeType(&library) != 0)
        return false;
    FT_Face face = nullptr;
    bool drawn = ft->FT_New_Face(library, path.c_str(), 0, &face) == 0
        && ft->FT_Set_Pixel_Sizes(face, 0, kSceneGlyphPixelSize) == 0;
    if (drawn) {
        // The line's ascent and descent, rounded to whole pixels, centred
        // in the cell's height.
        auto ascent = int64_t(face->size->metrics.ascender >> 6);
        auto descent = int64_t(-(face->size->metrics.descender >> 6));
        int64_t baseline = std::clamp<int64_t>((kSceneGlyphHeight - ascent - descent) / 2 + ascent, 1,
            kSceneGlyphHeight - 1);
        for (uint32_t code = 0; code < 256; ++code) {
            if (!sceneGlyphDrawn(code))
                continue;
            FT_UInt index = ft->FT_Get_Char_Index(face, code);
            if (index == 0 || ft->FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0
                || ft->FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
                continue;
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)
                continue;
            auto advance = int64_t(face->glyph->advance.x >> 6);
            int64_t left = face->glyph->bitmap_left + (kSceneGlyphWidth - advance) / 2;
            int64_t top = baseline - face->glyph->bitmap_top;
            SceneGlyph& cell = out[code];
            for (int64_t row = 0; row < int64_t(bitmap.rows); ++row) {
                int64_t y = top + row;
                if (y < 0 || y >= kSceneGlyphHeight)
                    continue;
                const unsigned char* line = bitmap.buffer + row * bitmap.pitch;
                for (int64_t column = 0; column < int64_t(bitmap.width); ++column) {
                    int64_t x = left + column;
                    if (x >= 0 && x < kSceneGlyphWidth)
                        cell[size_t(y)][size_t(x)] = std::max(cell[size_t(y)][size_t(x)], line[column]);
                }
            }
        }
    }
    if (face)
        ft->FT_Done_Face(face);
    ft->FT_Done_FreeType(library);
    return drawn;
}

} // namespace

const std::array<SceneGlyph, 256>& sceneGlyphs()
{
    static const auto glyphs = [] {
        std::array<SceneGlyph, 256> made {};
        std::string path = fontFilePath(kSceneGlyphFontFile);
        if (!path.empty() && sceneGlyphsFromFont(path, made))
            return made;
        NLog(kModule, nullptr, kNLogLevelWarn, "no font %s in the font folders: the desktop's text shows as boxes",
            kSceneGlyphFontFile);
        made = {};
        for (uint32_t code = 0; code < 256; ++code) {
            if (sceneGlyphDrawn(code))
                sceneGlyphBox(made[code]);
        }
        return made;
    }();
    return glyphs;
}

} // namespace vmac
