// Text and shape drawing on the platform bitmap against FreeType's own
// anti-aliasing renderer, in the same run. Both sides draw one line of 14
// point text in the same face into 32-bit B, G, R, A pixels: FreeType
// renders each glyph to a coverage bitmap that is blended in; ours fills the
// glyph outlines with the bitmap's rasteriser, as drawString does. The
// shapes have no outside anchor: they are measured for their own trend.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "ZuShared/media/graphics/NBitmapRaster.h"
#include "ZuShared/media/graphics/NColor.h"
#include "ZuShared/media/graphics/NFont.h"
#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/text/NString.h"

namespace DrawingBench {

constexpr int kWidth = 400;
constexpr int kHeight = 30;
constexpr float kSize = 14;
const char kLine[] = "The quick brown fox jumps over the lazy dog 0123";

NSmartPtr<NBitmapRaster> canvas(int width, int height)
{
    NSmartPtr<NBitmapRaster> bitmap = NMakeObject<NBitmapRaster>();
    bitmap->setFormat(kNBitmapFormatBGRA32);
    (void)bitmap->setSize(width, height);
    return bitmap;
}

void BM_DrawStringOurs(benchmark::State& state)
{
    NSmartPtr<NString> text;
    NString::withUTF8String(kLine, text);
    NSmartPtr<NFont> font;
    NFont::createDefault(kSize, font);
    NSmartPtr<NBitmapRaster> bitmap = canvas(kWidth, kHeight);
    if (!font) {
        state.SkipWithError("no font");
        return;
    }
    for (auto _ : state) {
        bitmap->drawString(text.get(), font.get(), 2, 20);
        benchmark::DoNotOptimize(bitmap->pixelData());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sizeof kLine - 1));
}
BENCHMARK(BM_DrawStringOurs);

// The anchor: FT_Load_Char with rendering at a subpixel pen position, then
// the coverage blended as black text.
void BM_DrawStringFreeTypeRenderer(benchmark::State& state)
{
    NSmartPtr<NFont> font;
    NFont::createDefault(kSize, font);
    NFontFreeType* face = NCast<NFontFreeType>(font);
    NObject* descriptor = font ? font->copyFontDescriptor() : nullptr;
    NFontDescriptorFreeType* file = NCast<NFontDescriptorFreeType>(descriptor);
    FT_Library library = nullptr;
    FT_Face ftFace = nullptr;
    if (!face || !file || FT_Init_FreeType(&library) != 0
        || FT_New_Face(library, file->path().c_str(), 0, &ftFace) != 0) {
        state.SkipWithError("no face");
        return;
    }
    FT_Set_Char_Size(ftFace, FT_F26Dot6(kSize * 64), 0, 72, 72);
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0);
    for (auto _ : state) {
        double pen = 2;
        for (const char* c = kLine; *c; ++c) {
            FT_Vector shift { FT_Pos((pen - int(pen)) * 64), 0 };
            FT_Set_Transform(ftFace, nullptr, &shift);
            if (FT_Load_Char(ftFace, FT_ULong(*c), FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0)
                continue;
            FT_GlyphSlot slot = ftFace->glyph;
            int left = int(pen) + slot->bitmap_left;
            int top = 20 - slot->bitmap_top;
            for (unsigned row = 0; row < slot->bitmap.rows; ++row) {
                int y = top + int(row);
                if (y < 0 || y >= kHeight)
                    continue;
                for (unsigned column = 0; column < slot->bitmap.width; ++column) {
                    int x = left + int(column);
                    if (x < 0 || x >= kWidth)
                        continue;
                    unsigned coverage = slot->bitmap.buffer[row * unsigned(slot->bitmap.pitch) + column];
                    uint8_t* p = &pixels[(size_t(y) * kWidth + size_t(x)) * 4];
                    unsigned keep = 255 - coverage;
                    p[0] = uint8_t(p[0] * keep / 255);
                    p[1] = uint8_t(p[1] * keep / 255);
                    p[2] = uint8_t(p[2] * keep / 255);
                    p[3] = uint8_t(coverage + p[3] * keep / 255);
                }
            }
            pen += double(slot->linearHoriAdvance) / 65536.0;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sizeof kLine - 1));
    FT_Done_Face(ftFace);
    FT_Done_FreeType(library);
}
BENCHMARK(BM_DrawStringFreeTypeRenderer);

void BM_FillCircle(benchmark::State& state)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(256, 256);
    NSmartPtr<NColor> red = NMakeObject<NColor>(230, 40, 40, 200);
    bitmap->setFillColor(red.get());
    for (auto _ : state) {
        bitmap->fillCircle(128, 128, 100);
        benchmark::DoNotOptimize(bitmap->pixelData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 4);
}
BENCHMARK(BM_FillCircle);

void BM_StrokeDashedRoundedRect(benchmark::State& state)
{
    NSmartPtr<NBitmapRaster> bitmap = canvas(256, 256);
    const float dashes[] = { 6, 3 };
    bitmap->setLineDash(dashes, 2);
    bitmap->setLineWidth(3);
    for (auto _ : state) {
        bitmap->strokeRoundedRect(NRect { 20, 20, 216, 216 }, 24);
        benchmark::DoNotOptimize(bitmap->pixelData());
    }
}
BENCHMARK(BM_StrokeDashedRoundedRect);

} // namespace DrawingBench
