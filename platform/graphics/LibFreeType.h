#pragma once

#include <string>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

namespace vmac {

// The calls of FreeType that the fonts and the desktop scenes' text make.
#define VMAC_LIBFREETYPE_FUNCTIONS(F) \
    F(FT_Done_Face) \
    F(FT_Done_FreeType) \
    F(FT_Get_Char_Index) \
    F(FT_Get_Postscript_Name) \
    F(FT_Get_Sfnt_Table) \
    F(FT_Init_FreeType) \
    F(FT_Load_Glyph) \
    F(FT_New_Face) \
    F(FT_Outline_Decompose) \
    F(FT_Outline_Get_CBox) \
    F(FT_Render_Glyph) \
    F(FT_Set_Char_Size) \
    F(FT_Set_Pixel_Sizes)

// FreeType, opened by the first font or scene text drawn rather than linked
// into the program: it brings in PNG and Brotli, which most of the tool's
// commands never need.
//
// The library stays loaded for the life of the process. Any thread. (Its
// loading lives beside the font files, in FontFiles.cpp.)
struct LibFreeType {
    VMAC_LAZY_LIBRARY_DECLARE(LibFreeType, VMAC_LIBFREETYPE_FUNCTIONS)

    // The process's calls for a caller that holds a FreeType object (so
    // that they were loaded).
    static const LibFreeType& loaded() { return LazyLibraryLoaded<LibFreeType>(); }
};

} // namespace vmac
