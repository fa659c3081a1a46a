#pragma once

#include <setjmp.h>

#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// The calls of libpng that the image decoder and encoder make.
#define N_LIBPNG_FUNCTIONS(F) \
    F(png_create_info_struct) \
    F(png_create_read_struct) \
    F(png_create_write_struct) \
    F(png_destroy_read_struct) \
    F(png_destroy_write_struct) \
    F(png_error) \
    F(png_get_bit_depth) \
    F(png_get_color_type) \
    F(png_get_error_ptr) \
    F(png_get_image_height) \
    F(png_get_image_width) \
    F(png_get_interlace_type) \
    F(png_get_io_ptr) \
    F(png_get_rowbytes) \
    F(png_get_valid) \
    F(png_longjmp) \
    F(png_read_end) \
    F(png_read_image) \
    F(png_read_info) \
    F(png_read_row) \
    F(png_read_update_info) \
    F(png_set_IHDR) \
    F(png_set_add_alpha) \
    F(png_set_bgr) \
    F(png_set_expand_gray_1_2_4_to_8) \
    F(png_set_gray_to_rgb) \
    F(png_set_interlace_handling) \
    F(png_set_keep_unknown_chunks) \
    F(png_set_longjmp_fn) \
    F(png_set_palette_to_rgb) \
    F(png_set_read_fn) \
    F(png_set_strip_16) \
    F(png_set_tRNS_to_alpha) \
    F(png_set_write_fn) \
    F(png_write_end) \
    F(png_write_info) \
    F(png_write_row)

// The calls of libjpeg that the image decoder and encoder make.
#define N_LIBJPEG_FUNCTIONS(F) \
    F(jpeg_CreateCompress) \
    F(jpeg_CreateDecompress) \
    F(jpeg_destroy_compress) \
    F(jpeg_destroy_decompress) \
    F(jpeg_finish_compress) \
    F(jpeg_finish_decompress) \
    F(jpeg_mem_src) \
    F(jpeg_read_header) \
    F(jpeg_read_scanlines) \
    F(jpeg_set_defaults) \
    F(jpeg_set_quality) \
    F(jpeg_start_compress) \
    F(jpeg_start_decompress) \
    F(jpeg_std_error) \
    F(jpeg_write_scanlines)

// libpng and libjpeg, each opened by the first picture of its kind decoded
// or encoded rather than linked into the program: most of the tool's
// commands never read or write one.
//
// The libraries stay loaded for the life of the process. Any thread. (Their
// loading lives beside the decoder, in NImageDecoderLinux.cpp.)
struct LibPNG {
    VMAC_LAZY_LIBRARY_DECLARE(LibPNG, N_LIBPNG_FUNCTIONS)

    // The process's calls for a picture being read or written (so that
    // they were loaded).
    static const LibPNG& loaded() { return vmac::LazyLibraryLoaded<LibPNG>(); }
};

struct LibJPEG {
    VMAC_LAZY_LIBRARY_DECLARE(LibJPEG, N_LIBJPEG_FUNCTIONS)
    static const LibJPEG& loaded() { return vmac::LazyLibraryLoaded<LibJPEG>(); }
};

// The calls for a picture being read or written, whose entry point made
// sure they were loaded.
inline const LibPNG& pngCalls()
{
    return LibPNG::loaded();
}

inline const LibJPEG& jpegCalls()
{
    return LibJPEG::loaded();
}
