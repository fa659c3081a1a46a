// Image decoding and encoding against libpng and libjpeg-turbo used plainly,
// in the same run, on one synthetic 1920x1080 screenshot (a desktop with
// windows, text-like strokes, gradients and a photograph-like area). Both
// sides decode into, and encode from, 32-bit B, G, R, A pixels in a buffer
// reused across iterations; ours goes through the bitmap and the image
// record as callers use them.

#include <benchmark/benchmark.h>

#include <png.h>
#include <setjmp.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/media/graphics/NImageEncoderLinux.h"

namespace ImageCodingBench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kJpegQuality = 70; // the encoder's default quality, 0.7

// B, G, R, A rows, opaque.
std::vector<uint8_t> screenshot()
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    std::mt19937 random(1080);
    auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = &pixels[(size_t(y) * kWidth + size_t(x)) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            put(x, y, uint8_t(20 + y / 12), uint8_t(60 + x / 24), uint8_t(120 + (x + y) / 40));
    struct Window {
        int x, y, w, h;
    };
    const Window windows[] = { { 80, 60, 900, 620 }, { 700, 300, 1000, 700 }, { 1300, 80, 560, 400 } };
    for (const Window& window : windows) {
        for (int y = window.y; y < window.y + window.h && y < kHeight; ++y) {
            for (int x = window.x; x < window.x + window.w && x < kWidth; ++x) {
                bool title = y < window.y + 28;
                put(x, y, title ? 210 : 250, title ? 210 : 250, title ? 215 : 248);
            }
        }
        // Lines of 8x16 glyph cells with random strokes, as text.
        for (int line = window.y + 40; line + 16 < window.y + window.h && line + 16 < kHeight; line += 20) {
            for (int cell = window.x + 12; cell + 8 < window.x + window.w - 12 && cell + 8 < kWidth; cell += 8) {
                if (random() % 7 == 0)
                    continue;
                for (int stroke = 0; stroke < 6; ++stroke) {
                    int sx = cell + int(random() % 7);
                    int sy = line + 3 + int(random() % 11);
                    put(sx, sy, 30, 30, 40);
                    put(sx, sy + 1, 30, 30, 40);
                }
            }
        }
    }
    // A photograph: smooth colour with grain.
    for (int y = 720; y < 1040; ++y)
        for (int x = 100; x < 620; ++x)
            put(x, y, uint8_t((x + int(random() % 24)) & 255), uint8_t((y / 2 + int(random() % 24)) & 255),
                uint8_t(90 + int(random() % 40)));
    return pixels;
}

// ---- The anchors: libpng and libjpeg-turbo used plainly ----

struct PngBytes {
    const std::vector<uint8_t>* bytes;
    size_t offset;
};

void pngReadBytes(png_structp png, png_bytep out, size_t count)
{
    PngBytes* source = static_cast<PngBytes*>(png_get_io_ptr(png));
    if (count > source->bytes->size() - source->offset)
        png_error(png, "short");
    std::memcpy(out, source->bytes->data() + source->offset, count);
    source->offset += count;
}

void pngWriteBytes(png_structp png, png_bytep bytes, size_t count)
{
    std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + count);
}

void pngFlushNothing(png_structp) { }

// An RGB PNG as screenshot tools write it (libpng's default compression).
bool plainPngEncode(const std::vector<uint8_t>& bgra, png_uint_32 colorType, std::vector<uint8_t>& out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, pngWriteBytes, pngFlushNothing);
    png_set_IHDR(png, info, kWidth, kHeight, 8, int(colorType), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    if (colorType == PNG_COLOR_TYPE_RGB)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < kHeight; ++y)
        png_write_row(png, &bgra[size_t(y) * kWidth * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool plainPngDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>& bgra)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngBytes source { &file, 0 };
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, pngReadBytes);
    png_read_info(png, info);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    for (int y = 0; y < kHeight; ++y)
        png_read_row(png, &bgra[size_t(y) * kWidth * 4], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool plainJpegEncode(const std::vector<uint8_t>& bgra, int quality, std::vector<uint8_t>& out)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&bgra[size_t(info.next_scanline) * kWidth * 4]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out.assign(buffer, buffer + length);
    std::free(buffer);
    return true;
}

bool plainJpegDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>& bgra)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &bgra[size_t(info.output_scanline) * kWidth * 4];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The picture and its files, made once.
struct Files {
    std::vector<uint8_t> pixels = screenshot();
    std::vector<uint8_t> png;
    std::vector<uint8_t> jpeg;
    Files()
    {
        plainPngEncode(pixels, PNG_COLOR_TYPE_RGB, png);
        plainJpegEncode(pixels, 90, jpeg);
    }
};

const Files& files()
{
    static const Files made;
    return made;
}

NSmartPtr<NBitmapGeneric> screenshotBitmap()
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithData(kNBitmapFormatBGRA32, kWidth, kHeight, kWidth * 4, false,
        const_cast<uint8_t*>(files().pixels.data()), NBitmapPixels::Copy, bitmap);
    return bitmap;
}

// ---- Decoding ----

void decodeOurs(benchmark::State& state, const std::vector<uint8_t>& file)
{
    NSmartPtr<NData> data;
    NData::withBytes(file.data(), file.size(), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, bitmap);
    for (auto _ : state) {
        if (NImageDecoder::decode(data, bitmap).failed())
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(bitmap->pixelData());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

void BM_DecodePNG(benchmark::State& state)
{
    decodeOurs(state, files().png);
}
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

void BM_DecodePNG_Libpng(benchmark::State& state)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        if (!plainPngDecode(files().png, pixels))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_DecodePNG_Libpng)->Unit(benchmark::kMillisecond);

void BM_DecodeJPEG(benchmark::State& state)
{
    decodeOurs(state, files().jpeg);
}
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMillisecond);

void BM_DecodeJPEG_Libjpeg(benchmark::State& state)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        plainJpegDecode(files().jpeg, pixels);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_DecodeJPEG_Libjpeg)->Unit(benchmark::kMillisecond);

// ---- Encoding ----

void encodeOurs(benchmark::State& state, NImageType type)
{
    NSmartPtr<NBitmapGeneric> bitmap = screenshotBitmap();
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    (void)encoder->setType(type);
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    for (auto _ : state) {
        out->setLength(0);
        if (encoder->encode(bitmap, out).failed())
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(out->bytes());
    }
    state.counters["bytes"] = double(out->length());
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

void BM_EncodePNG(benchmark::State& state)
{
    encodeOurs(state, kNImageTypePNG);
}
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond);

// The same pixels written as our encoder writes a 32-bit bitmap: RGBA.
void BM_EncodePNG_Libpng(benchmark::State& state)
{
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        if (!plainPngEncode(files().pixels, PNG_COLOR_TYPE_RGB_ALPHA, out))
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_EncodePNG_Libpng)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG(benchmark::State& state)
{
    encodeOurs(state, kNImageTypeJPEG);
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG_Libjpeg(benchmark::State& state)
{
    std::vector<uint8_t> out;
    for (auto _ : state) {
        plainJpegEncode(files().pixels, kJpegQuality, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_EncodeJPEG_Libjpeg)->Unit(benchmark::kMillisecond);

} // namespace ImageCodingBench
