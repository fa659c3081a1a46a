#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "ZuShared/media/QVPNVSQuantizer.h"

// libjpeg-turbo as an independent model of the screen codec's transform:
// an image compressed with 4:4:4 sampling, the accurate integer DCT and the
// quantisation tables Q[i] = floor(T[t(i)] / 2) (the factor-8 divisors over
// 8) holds, block for block, the coefficients our transform must produce;
// decompressing it gives libjpeg's own reconstruction of them.
namespace QVPNVSJpegOracle {

[[noreturn]] inline void failHard(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    std::fprintf(stderr, "libjpeg: %s\n", message);
    std::abort();
}

// The factor-8 divisors over 8, natural order, as libjpeg takes them.
inline void quantTable(QVPNVSComponent component, unsigned int out[64])
{
    uint16_t divisors[64];
    QVPNVSBuildDivisors(8, component, divisors);
    for (int i = 0; i < 64; ++i)
        out[i] = divisors[i] / 8;
}

inline void setUpCompressor(jpeg_compress_struct& c, int width, int height)
{
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    c.dct_method = JDCT_ISLOW;
    for (int i = 0; i < c.num_components; ++i) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    unsigned int luma[64], chroma[64];
    quantTable(QVPNVSComponent::Luma, luma);
    quantTable(QVPNVSComponent::Chroma, chroma);
    jpeg_add_quant_table(&c, 0, luma, 100, FALSE);
    jpeg_add_quant_table(&c, 1, chroma, 100, FALSE);
}

// Reads the header of a compressed image; the caller destroys d.
inline void openDecompressor(jpeg_decompress_struct& d, jpeg_error_mgr& error, const std::vector<uint8_t>& jpeg)
{
    d.err = jpeg_std_error(&error);
    error.error_exit = [](j_common_ptr info) { failHard(info); };
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), (unsigned long)jpeg.size());
    jpeg_read_header(&d, TRUE);
}

// Compresses width x height B, G, R, X pixels (rows pitch bytes apart).
inline std::vector<uint8_t> compress(const uint8_t* pixels, int width, int height, size_t pitch)
{
    jpeg_compress_struct c {};
    jpeg_error_mgr error {};
    c.err = jpeg_std_error(&error);
    error.error_exit = [](j_common_ptr info) { failHard(info); };
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    setUpCompressor(c, width, height);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(c.next_scanline) * pitch);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// The quantised coefficients of every 8 x 8 block, row-major over the
// blocks, each as Y, Cb, Cr in natural order (192 values).
inline std::vector<int16_t> coefficients(const std::vector<uint8_t>& jpeg, int& blocksWide, int& blocksHigh)
{
    jpeg_decompress_struct d {};
    jpeg_error_mgr error {};
    openDecompressor(d, error, jpeg);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    blocksWide = int(d.comp_info[0].width_in_blocks);
    blocksHigh = int(d.comp_info[0].height_in_blocks);
    std::vector<int16_t> out(size_t(blocksWide) * size_t(blocksHigh) * 192);
    for (int component = 0; component < 3; ++component) {
        for (int by = 0; by < blocksHigh; ++by) {
            JBLOCKARRAY rows = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[component],
                JDIMENSION(by), 1, FALSE);
            for (int bx = 0; bx < blocksWide; ++bx)
                for (int k = 0; k < 64; ++k)
                    out[(size_t(by) * size_t(blocksWide) + size_t(bx)) * 192 + size_t(64 * component + k)] = rows[0][bx][k];
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// libjpeg's own reconstruction: B, G, R, X pixels, width x 4 bytes a row.
inline std::vector<uint8_t> decompress(const std::vector<uint8_t>& jpeg, int& width, int& height)
{
    jpeg_decompress_struct d {};
    jpeg_error_mgr error {};
    openDecompressor(d, error, jpeg);
    d.out_color_space = JCS_EXT_BGRX;
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    width = int(d.output_width);
    height = int(d.output_height);
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels.data() + size_t(d.output_scanline) * size_t(width) * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

} // namespace QVPNVSJpegOracle
