// Pixel conversion and scaled drawing of the bitmap canvas against pixman,
// in the same run. Both sides convert a 512 x 512 picture of R, G, B, A
// bytes into RGB565, and scale a 256 x 256 B, G, R, A picture to 800 x 600
// with bilinear filtering (the canvas in 16.16 fixed point across and 8.8
// down; pixman with its bilinear filter and its own fixed point). Row copies
// between equal formats are measured against memcpy.

#include <benchmark/benchmark.h>

#include <pixman.h>

#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/media/graphics/NBitmapCanvas.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"

namespace CanvasBench {

constexpr int kSide = 512;
constexpr int kSmall = 256;
constexpr int kScaledWidth = 800;
constexpr int kScaledHeight = 600;

std::vector<uint32_t> noise(size_t count)
{
    std::mt19937 random(7);
    std::vector<uint32_t> pixels(count);
    for (uint32_t& p : pixels)
        p = random();
    return pixels;
}

NSmartPtr<NBitmapGeneric> bitmapOf(NBitmapFormat format, int width, int height)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(format, bitmap);
    (void)bitmap->setSizeWithBytesPerRow(width, height, width * NBitmapBytesPerPixel(format));
    return bitmap;
}

void BM_CanvasConvertRGBAToRGB565(benchmark::State& state)
{
    std::vector<uint32_t> source = noise(size_t(kSide) * kSide);
    NSmartPtr<NBitmapGeneric> target = bitmapOf(kNBitmapFormatRGB565, kSide, kSide);
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(target.get(), canvas);
    for (auto _ : state) {
        canvas->putPixelsRGBA32(source.data(), kSide, kSide, kSide * 4, false, 0, 0);
        benchmark::DoNotOptimize(target->pixelData());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_CanvasConvertRGBAToRGB565);

void BM_PixmanConvertRGBAToRGB565(benchmark::State& state)
{
    std::vector<uint32_t> source = noise(size_t(kSide) * kSide);
    std::vector<uint16_t> target(size_t(kSide) * kSide);
    pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8b8g8r8, kSide, kSide, source.data(), kSide * 4);
    pixman_image_t* to = pixman_image_create_bits(PIXMAN_r5g6b5, kSide, kSide,
        reinterpret_cast<uint32_t*>(target.data()), kSide * 2);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, kSide, kSide);
        benchmark::DoNotOptimize(target.data());
    }
    pixman_image_unref(from);
    pixman_image_unref(to);
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_PixmanConvertRGBAToRGB565);

void BM_CanvasScaleBilinear(benchmark::State& state)
{
    std::vector<uint32_t> pixels = noise(size_t(kSmall) * kSmall);
    NSmartPtr<NBitmapGeneric> source;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, kSmall, kSmall, kSmall * 4, false, pixels.data(),
        NBitmapPixels::Wrap, source);
    NSmartPtr<NBitmapGeneric> target = bitmapOf(kNBitmapFormatBGRA32, kScaledWidth, kScaledHeight);
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(target.get(), canvas);
    for (auto _ : state) {
        canvas->drawBitmapInRect(source.get(), NIntRect { 0, 0, kSmall, kSmall },
            NIntRect { 0, 0, kScaledWidth, kScaledHeight });
        benchmark::DoNotOptimize(target->pixelData());
    }
    state.SetItemsProcessed(state.iterations() * kScaledWidth * kScaledHeight);
}
BENCHMARK(BM_CanvasScaleBilinear);

void BM_PixmanScaleBilinear(benchmark::State& state)
{
    std::vector<uint32_t> pixels = noise(size_t(kSmall) * kSmall);
    std::vector<uint32_t> target(size_t(kScaledWidth) * kScaledHeight);
    pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8r8g8b8, kSmall, kSmall, pixels.data(), kSmall * 4);
    pixman_image_t* to = pixman_image_create_bits(PIXMAN_a8r8g8b8, kScaledWidth, kScaledHeight, target.data(),
        kScaledWidth * 4);
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(double(kSmall) / kScaledWidth),
        pixman_double_to_fixed(double(kSmall) / kScaledHeight));
    pixman_image_set_transform(from, &transform);
    pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, kScaledWidth, kScaledHeight);
        benchmark::DoNotOptimize(target.data());
    }
    pixman_image_unref(from);
    pixman_image_unref(to);
    state.SetItemsProcessed(state.iterations() * kScaledWidth * kScaledHeight);
}
BENCHMARK(BM_PixmanScaleBilinear);

void BM_CanvasPutSameFormat(benchmark::State& state)
{
    std::vector<uint32_t> source = noise(size_t(kSide) * kSide);
    NSmartPtr<NBitmapGeneric> target = bitmapOf(kNBitmapFormatBGRA32, kSide, kSide);
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(target.get(), canvas);
    for (auto _ : state) {
        canvas->putPixelsBGRA32(source.data(), kSide, kSide, kSide * 4, false, 0, 0);
        benchmark::DoNotOptimize(target->pixelData());
    }
    state.SetBytesProcessed(state.iterations() * kSide * kSide * 4);
}
BENCHMARK(BM_CanvasPutSameFormat);

void BM_MemcpyRows(benchmark::State& state)
{
    std::vector<uint32_t> source = noise(size_t(kSide) * kSide);
    std::vector<uint32_t> target(size_t(kSide) * kSide);
    for (auto _ : state) {
        for (int y = 0; y < kSide; ++y)
            std::memcpy(target.data() + size_t(y) * kSide, source.data() + size_t(y) * kSide, kSide * 4);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * kSide * kSide * 4);
}
BENCHMARK(BM_MemcpyRows);

} // namespace CanvasBench
