#include "ZuShared/media/graphics/NImageDecoderLinux.h"

#include <setjmp.h>
#include <tiffio.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/LazyLibrary.h"

#define kModule "NImageDecoder"

N_REGISTER_CLASS(NImageDecoderLinux, NImageDecoder, 1);

VMAC_LAZY_LIBRARY_DEFINE(LibPNG, N_LIBPNG_FUNCTIONS, "libpng16.so.16", "libpng16-16")
VMAC_LAZY_LIBRARY_DEFINE(LibJPEG, N_LIBJPEG_FUNCTIONS, "libjpeg.so.62", "libjpeg62-turbo")

namespace {

std::atomic<int64_t> gImageDecodeMaximumSide { NImageDecoderLinux::kMaximumSide };

enum class ImageKind { None, PNG, JPEG, TIFF };

// Only these starts are taken for images: the PNG signature's first four
// bytes, a JPEG whose first segment is the JFIF header, and the TIFF header
// in either byte order.
ImageKind sniffImageKind(const uint8_t* bytes, uint64_t length)
{
    if (length < 4)
        return ImageKind::None;
    static const uint8_t kPNG[4] = { 0x89, 0x50, 0x4E, 0x47 };
    static const uint8_t kJFIF[4] = { 0xFF, 0xD8, 0xFF, 0xE0 };
    static const uint8_t kTIFFLittle[4] = { 0x49, 0x49, 0x2A, 0x00 };
    static const uint8_t kTIFFBig[4] = { 0x4D, 0x4D, 0x00, 0x2A };
    if (std::memcmp(bytes, kPNG, 4) == 0)
        return ImageKind::PNG;
    if (std::memcmp(bytes, kJFIF, 4) == 0)
        return ImageKind::JPEG;
    if (std::memcmp(bytes, kTIFFLittle, 4) == 0 || std::memcmp(bytes, kTIFFBig, 4) == 0)
        return ImageKind::TIFF;
    return ImageKind::None;
}

// The pixels decoded rows turn into. The 32-bit targets premultiply in
// place; the 16-bit one packs a decoded 32-bit row into its own.
enum class DecodeTarget { RGBA, BGRA, RGB555 };

// Round(c × a / 255) for 8-bit values, without a division.
inline uint8_t premultipliedComponent(unsigned c, unsigned a)
{
    unsigned t = c * a + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// Pixels with the alpha byte last (R, G, B, A or B, G, R, A).
void premultiplyDecodedRow(uint8_t* row, int64_t width)
{
    for (int64_t x = 0; x < width; ++x, row += 4) {
        unsigned a = row[3];
        if (a == 255)
            continue;
        row[0] = premultipliedComponent(row[0], a);
        row[1] = premultipliedComponent(row[1], a);
        row[2] = premultipliedComponent(row[2], a);
    }
}

// R, G, B, A bytes to RGB555 words, composited over black (what drawing the
// picture into a cleared 16-bit bitmap gives); each component keeps its top
// five bits.
void packDecodedRowAs555(const uint8_t* rgba, uint8_t* target, int64_t width)
{
    for (int64_t x = 0; x < width; ++x, rgba += 4, target += 2) {
        unsigned a = rgba[3];
        unsigned r = a == 255 ? rgba[0] : premultipliedComponent(rgba[0], a);
        unsigned g = a == 255 ? rgba[1] : premultipliedComponent(rgba[1], a);
        unsigned b = a == 255 ? rgba[2] : premultipliedComponent(rgba[2], a);
        uint16_t word = uint16_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        std::memcpy(target, &word, 2);
    }
}

// Where decoded rows go: the bitmap's rows, and for RGB555 a 32-bit row (or
// picture, for interlaced images) to decode into first.
struct DecodeRows {
    DecodeTarget target;
    uint8_t* pixels;
    int64_t bytesPerRow;
    int64_t width;
    int64_t height;
    uint8_t* scratch; // width × 4 bytes, or width × 4 × height for a whole picture
    bool premultiply;

    uint8_t* bitmapRow(int64_t y) const { return pixels + y * bytesPerRow; }
    // The row a decoder writes 32-bit pixels of row y into.
    uint8_t* decodeRow(int64_t y, bool wholePicture) const
    {
        if (target != DecodeTarget::RGB555)
            return bitmapRow(y);
        return wholePicture ? scratch + y * width * 4 : scratch;
    }
    // Turns the decoded 32-bit row y into the bitmap's pixels.
    void finishRow(int64_t y, bool wholePicture) const
    {
        if (target == DecodeTarget::RGB555)
            packDecodedRowAs555(decodeRow(y, wholePicture), bitmapRow(y), width);
        else if (premultiply)
            premultiplyDecodedRow(bitmapRow(y), width);
    }
};

// Holds the bitmap's pixels locked for the decoder's writes and sizing.
class DecoderPixelsLock {
public:
    explicit DecoderPixelsLock(NBitmap* bitmap)
        : m_bitmap(bitmap)
    {
        m_bitmap->lockPixels();
    }
    ~DecoderPixelsLock() { m_bitmap->unlockPixels(); }
    DecoderPixelsLock(const DecoderPixelsLock&) = delete;
    DecoderPixelsLock& operator=(const DecoderPixelsLock&) = delete;

private:
    NBitmap* m_bitmap;
};

// ---- PNG ----
//
// libpng reports errors by longjmp: the functions that call it set the jump
// point first and keep nothing on their frame that needs destroying.

struct PngMemorySource {
    const uint8_t* bytes;
    size_t length;
    size_t offset;
};

void pngReadFromMemory(png_structp png, png_bytep out, size_t count)
{
    PngMemorySource* source = static_cast<PngMemorySource*>(pngCalls().png_get_io_ptr(png));
    if (count > source->length - source->offset)
        pngCalls().png_error(png, "the data ends inside the image");
    std::memcpy(out, source->bytes + source->offset, count);
    source->offset += count;
}

[[noreturn]] void pngFailed(png_structp png, png_const_charp message)
{
    NLog(kModule, pngCalls().png_get_error_ptr(png), 3, "PNG refused: %s", message);
    pngCalls().png_longjmp(png, 1);
    // The call never returns (it aborts when no jump point is set); the
    // table's pointer does not say so.
    std::abort();
}

void pngWarned(png_structp png, png_const_charp message)
{
    NLog(kModule, pngCalls().png_get_error_ptr(png), 3, "PNG warning: %s", message);
}

class PngDecoding {
public:
    PngDecoding(const void* owner, const uint8_t* bytes, size_t length)
        : m_source { bytes, length, 0 }
    {
        m_png = pngCalls().png_create_read_struct(PNG_LIBPNG_VER_STRING, const_cast<void*>(owner), pngFailed, pngWarned);
        if (m_png)
            m_info = pngCalls().png_create_info_struct(m_png);
        if (m_info)
            pngCalls().png_set_read_fn(m_png, &m_source, pngReadFromMemory);
    }
    ~PngDecoding() { pngCalls().png_destroy_read_struct(m_png ? &m_png : nullptr, m_info ? &m_info : nullptr, nullptr); }
    PngDecoding(const PngDecoding&) = delete;
    PngDecoding& operator=(const PngDecoding&) = delete;

    bool isReady() const { return m_png && m_info; }
    png_structp png() const { return m_png; }
    png_infop info() const { return m_info; }

private:
    PngMemorySource m_source;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

bool pngReadHeader(PngDecoding& decoding, uint32_t* width, uint32_t* height, bool* interlaced)
{
    png_structp png = decoding.png();
    png_infop info = decoding.info();
    if (setjmp(*pngCalls().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf))))
        return false;
    // The picture is all that is wanted: text, profiles and unknown chunks
    // are skipped unread (compressed text could otherwise inflate a lot).
    static const png_byte kSkipped[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf\0hIST\0tIME\0pCAL\0sCAL\0";
    pngCalls().png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    pngCalls().png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int((sizeof kSkipped - 1) / 5));
    pngCalls().png_read_info(png, info);
    *width = pngCalls().png_get_image_width(png, info);
    *height = pngCalls().png_get_image_height(png, info);
    *interlaced = pngCalls().png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    return true;
}

// Every colour type and depth becomes 8-bit R, G, B, A (or B, G, R, A), with
// an opaque alpha added where the image has none. No gamma or colour
// profile is applied. `hasAlpha` tells whether any pixel can be translucent.
bool pngSetOutput(PngDecoding& decoding, bool bgr, bool* hasAlpha)
{
    png_structp png = decoding.png();
    png_infop info = decoding.info();
    if (setjmp(*pngCalls().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf))))
        return false;
    int colorType = pngCalls().png_get_color_type(png, info);
    int depth = pngCalls().png_get_bit_depth(png, info);
    bool transparency = pngCalls().png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        pngCalls().png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8)
        pngCalls().png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        pngCalls().png_set_tRNS_to_alpha(png);
    if (depth == 16)
        pngCalls().png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        pngCalls().png_set_gray_to_rgb(png);
    if (bgr)
        pngCalls().png_set_bgr(png);
    *hasAlpha = transparency || (colorType & PNG_COLOR_MASK_ALPHA);
    if (!*hasAlpha)
        pngCalls().png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    (void)pngCalls().png_set_interlace_handling(png);
    pngCalls().png_read_update_info(png, info);
    if (pngCalls().png_get_rowbytes(png, info) != size_t(pngCalls().png_get_image_width(png, info)) * 4)
        pngCalls().png_error(png, "unexpected row length after conversion");
    return true;
}

bool pngReadPicture(PngDecoding& decoding, const DecodeRows& rows, bool interlaced, uint8_t** rowPointers)
{
    png_structp png = decoding.png();
    if (setjmp(*pngCalls().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf))))
        return false;
    if (!interlaced) {
        for (int64_t y = 0; y < rows.height; ++y) {
            pngCalls().png_read_row(png, rows.decodeRow(y, false), nullptr);
            rows.finishRow(y, false);
        }
    } else {
        // Every pass writes into rows of the whole picture; only then are
        // the pixels final.
        for (int64_t y = 0; y < rows.height; ++y)
            rowPointers[y] = rows.decodeRow(y, true);
        pngCalls().png_read_image(png, rowPointers);
        for (int64_t y = 0; y < rows.height; ++y)
            rows.finishRow(y, true);
    }
    pngCalls().png_read_end(png, nullptr);
    return true;
}

// ---- JPEG ----

struct JpegErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    const void* owner;
};

[[noreturn]] void jpegFailed(j_common_ptr info)
{
    JpegErrorManager* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    NLog(kModule, manager->owner, 3, "JPEG refused: %s", message);
    longjmp(manager->jump, 1);
}

// Warnings about damaged data are logged and the decoding goes on, as
// viewers do, except for data that ends early: a cut-off picture is refused
// rather than completed with grey.
void jpegMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    if (info->err->msg_code == JWRN_JPEG_EOF)
        jpegFailed(info);
    // Damaged data can warn once per coefficient: format only what is logged.
    if (!NLogIsEnabled(kNLogLevelDebug))
        return;
    JpegErrorManager* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    NLog(kModule, manager->owner, 3, "JPEG warning: %s", message);
}

// A progressive picture may be sent in many scans, each re-reading the
// whole coefficient store; past this many it is taken for an attack on the
// decoder's time.
constexpr int kJpegMaximumScans = 500;

void jpegProgress(j_common_ptr info)
{
    j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kJpegMaximumScans) {
        JpegErrorManager* manager = reinterpret_cast<JpegErrorManager*>(info->err);
        NLog(kModule, manager->owner, 3, "JPEG refused: more than %d scans", kJpegMaximumScans);
        longjmp(manager->jump, 1);
    }
}

class JpegDecoding {
public:
    JpegDecoding(const void* owner, const uint8_t* bytes, size_t length)
    {
        m_info.err = jpegCalls().jpeg_std_error(&m_errors.base);
        m_errors.base.error_exit = jpegFailed;
        m_errors.base.emit_message = jpegMessage;
        m_errors.owner = owner;
        m_progress.progress_monitor = jpegProgress;
        m_bytes = bytes;
        m_length = length;
    }
    ~JpegDecoding()
    {
        if (m_created)
            jpegCalls().jpeg_destroy_decompress(&m_info);
    }
    JpegDecoding(const JpegDecoding&) = delete;
    JpegDecoding& operator=(const JpegDecoding&) = delete;

    jpeg_decompress_struct* info() { return &m_info; }
    JpegErrorManager* errors() { return &m_errors; }
    jpeg_progress_mgr* progress() { return &m_progress; }
    const uint8_t* bytes() const { return m_bytes; }
    size_t length() const { return m_length; }
    void setCreated() { m_created = true; }

private:
    jpeg_decompress_struct m_info {};
    JpegErrorManager m_errors {};
    jpeg_progress_mgr m_progress {};
    const uint8_t* m_bytes;
    size_t m_length;
    bool m_created = false;
};

bool jpegReadHeader(JpegDecoding& decoding, uint32_t* width, uint32_t* height)
{
    jpeg_decompress_struct* info = decoding.info();
    if (setjmp(decoding.errors()->jump))
        return false;
    jpegCalls().jpeg_CreateDecompress(info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    decoding.setCreated();
    info->progress = decoding.progress();
    jpegCalls().jpeg_mem_src(info, decoding.bytes(), static_cast<unsigned long>(decoding.length()));
    if (jpegCalls().jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return false;
    *width = info->image_width;
    *height = info->image_height;
    return true;
}

bool jpegReadPicture(JpegDecoding& decoding, const DecodeRows& rows)
{
    jpeg_decompress_struct* info = decoding.info();
    if (setjmp(decoding.errors()->jump))
        return false;
    switch (rows.target) {
    case DecodeTarget::RGBA:
        info->out_color_space = JCS_EXT_RGBA;
        break;
    case DecodeTarget::BGRA:
        info->out_color_space = JCS_EXT_BGRA;
        break;
    case DecodeTarget::RGB555:
        info->out_color_space = JCS_EXT_RGBX;
        break;
    }
    jpegCalls().jpeg_start_decompress(info);
    if (int64_t(info->output_width) != rows.width || int64_t(info->output_height) != rows.height
        || info->output_components != 4) {
        NLog(kModule, decoding.errors()->owner, 3, "JPEG refused: the output does not match the header");
        return false;
    }
    while (info->output_scanline < info->output_height) {
        int64_t y = info->output_scanline;
        JSAMPROW row = rows.decodeRow(y, false);
        if (jpegCalls().jpeg_read_scanlines(info, &row, 1) != 1)
            return false;
        // JPEG pixels are opaque: only RGB555 needs work after decoding.
        if (rows.target == DecodeTarget::RGB555)
            rows.finishRow(y, false);
    }
    jpegCalls().jpeg_finish_decompress(info);
    return true;
}

// ---- TIFF ----
//
// libtiff reads through these callbacks from memory; every read is bounded
// by the bytes left, and a single allocation of the library by the side
// limit's picture.

struct TiffMemorySource {
    const uint8_t* bytes;
    uint64_t length;
    uint64_t offset;
};

tmsize_t tiffReadFromMemory(thandle_t handle, void* out, tmsize_t count)
{
    TiffMemorySource* source = static_cast<TiffMemorySource*>(handle);
    if (count <= 0 || source->offset >= source->length)
        return 0;
    uint64_t take = std::min<uint64_t>(uint64_t(count), source->length - source->offset);
    std::memcpy(out, source->bytes + source->offset, size_t(take));
    source->offset += take;
    return tmsize_t(take);
}

tmsize_t tiffRefuseWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t tiffSeekInMemory(thandle_t handle, toff_t offset, int whence)
{
    TiffMemorySource* source = static_cast<TiffMemorySource*>(handle);
    uint64_t base = whence == SEEK_CUR ? source->offset : whence == SEEK_END ? source->length : 0;
    uint64_t target = 0;
    if (__builtin_add_overflow(base, uint64_t(offset), &target))
        return toff_t(-1);
    source->offset = target;
    return target;
}

int tiffCloseMemory(thandle_t)
{
    return 0;
}

toff_t tiffMemorySize(thandle_t handle)
{
    return static_cast<TiffMemorySource*>(handle)->length;
}

int tiffRefuseMap(thandle_t, void**, toff_t*)
{
    return 0;
}

void tiffNoUnmap(thandle_t, void*, toff_t)
{
}

int tiffReport(TIFF*, void* owner, const char* module, const char* format, va_list arguments, const char* what)
{
    char message[256];
    std::vsnprintf(message, sizeof message, format, arguments);
    NLog(kModule, owner, 3, "TIFF %s: %s: %s", what, module ? module : "", message);
    return 1; // handled: the library's process-wide handler stays silent
}

int tiffFailed(TIFF* tiff, void* owner, const char* module, const char* format, va_list arguments)
{
    return tiffReport(tiff, owner, module, format, arguments, "refused");
}

int tiffWarned(TIFF* tiff, void* owner, const char* module, const char* format, va_list arguments)
{
    return tiffReport(tiff, owner, module, format, arguments, "warning");
}

// libtiff, opened by the first TIFF picture rather than linked: it brings
// in the libraries of every compression a TIFF may use (WebP, Zstandard,
// LZMA, LERC, JBIG, libdeflate), which a program that never sees a TIFF
// does not load.
#define NIMAGE_LIBTIFF_FUNCTIONS(F) \
    F(TIFFOpenOptionsAlloc) \
    F(TIFFOpenOptionsFree) \
    F(TIFFOpenOptionsSetMaxSingleMemAlloc) \
    F(TIFFOpenOptionsSetErrorHandlerExtR) \
    F(TIFFOpenOptionsSetWarningHandlerExtR) \
    F(TIFFClientOpenExt) \
    F(TIFFClose) \
    F(TIFFGetField) \
    F(TIFFRGBAImageOK) \
    F(TIFFReadRGBAImageOriented)

struct LibTIFF {
#define NIMAGE_LIBTIFF_MEMBER(name) decltype(&::name) name = nullptr;
    NIMAGE_LIBTIFF_FUNCTIONS(NIMAGE_LIBTIFF_MEMBER)
#undef NIMAGE_LIBTIFF_MEMBER
};

// Debian 12's libtiff6.
constexpr char kLibTIFFFile[] = "libtiff.so.6";
constexpr char kLibTIFFPackage[] = "libtiff6";
// Tests: the file opened instead (null: kLibTIFFFile).
std::atomic<const char*> gLibTIFFFileForTest { nullptr };

// The calls, loaded at the first call; null when the library cannot be
// loaded, said once in the log.
const LibTIFF* libTIFF()
{
    static LibTIFF calls;
    static const bool loaded = [] {
        std::string why;
        const char* forTest = gLibTIFFFileForTest.load(std::memory_order_acquire);
        const char* file = forTest ? forTest : kLibTIFFFile;
        void* handle = vmac::LazyLibraryOpen(file, why);
        bool found = handle != nullptr;
#define NIMAGE_LIBTIFF_LOOK_UP(name) \
    found = found && vmac::LazyLibraryLookUp(handle, file, #name, calls.name, why);
        NIMAGE_LIBTIFF_FUNCTIONS(NIMAGE_LIBTIFF_LOOK_UP)
#undef NIMAGE_LIBTIFF_LOOK_UP
        if (!found)
            NLog(kModule, nullptr, 1, "no TIFF pictures: %s",
                vmac::LazyLibraryMissingText(kLibTIFFFile, kLibTIFFPackage, why).c_str());
        return found;
    }();
    return loaded ? &calls : nullptr;
}

// The open picture, closed with it.
class TiffDecoding {
public:
    TiffDecoding(const LibTIFF* calls, const void* owner, const uint8_t* bytes, uint64_t length)
        : m_calls(calls)
        , m_source { bytes, length, 0 }
    {
        TIFFOpenOptions* options = m_calls->TIFFOpenOptionsAlloc();
        if (!options)
            return;
        int64_t side = gImageDecodeMaximumSide.load(std::memory_order_relaxed);
        m_calls->TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(side * side * 4 + 65536));
        m_calls->TIFFOpenOptionsSetErrorHandlerExtR(options, tiffFailed, const_cast<void*>(owner));
        m_calls->TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarned, const_cast<void*>(owner));
        // "m": no memory mapping, the callbacks read.
        m_tiff = m_calls->TIFFClientOpenExt("image", "rm", &m_source, tiffReadFromMemory, tiffRefuseWrite,
            tiffSeekInMemory,
            tiffCloseMemory, tiffMemorySize, tiffRefuseMap, tiffNoUnmap, options);
        m_calls->TIFFOpenOptionsFree(options);
    }
    ~TiffDecoding()
    {
        if (m_tiff)
            m_calls->TIFFClose(m_tiff);
    }
    TiffDecoding(const TiffDecoding&) = delete;
    TiffDecoding& operator=(const TiffDecoding&) = delete;

    TIFF* tiff() const { return m_tiff; }

private:
    const LibTIFF* m_calls;
    TiffMemorySource m_source;
    TIFF* m_tiff = nullptr;
};

// libtiff's pixels (R, G, B, A in the bytes of a 32-bit word, alpha
// already multiplied in) to the target's rows.
void tiffCopyRows(const uint32_t* raster, const DecodeRows& rows)
{
    for (int64_t y = 0; y < rows.height; ++y) {
        const uint32_t* in = raster + y * rows.width;
        uint8_t* out = rows.decodeRow(y, false);
        for (int64_t x = 0; x < rows.width; ++x, out += 4) {
            uint32_t pixel = in[x];
            uint8_t r = uint8_t(TIFFGetR(pixel));
            uint8_t g = uint8_t(TIFFGetG(pixel));
            uint8_t b = uint8_t(TIFFGetB(pixel));
            uint8_t a = uint8_t(TIFFGetA(pixel));
            if (rows.target == DecodeTarget::BGRA) {
                out[0] = b;
                out[2] = r;
            } else {
                out[0] = r;
                out[2] = b;
            }
            out[1] = g;
            // RGB555 is composited over black, which the premultiplied
            // colour already is.
            out[3] = rows.target == DecodeTarget::RGB555 ? 255 : a;
        }
        rows.finishRow(y, false);
    }
}

// ---- Both ----

bool sideIsAcceptable(const void* owner, uint32_t width, uint32_t height)
{
    int64_t limit = gImageDecodeMaximumSide.load(std::memory_order_relaxed);
    if (width == 0 || height == 0 || int64_t(width) > limit || int64_t(height) > limit) {
        NLog(kModule, owner, 1, "a %ux%u picture is refused (at most %lld a side)", width, height, (long long)limit);
        return false;
    }
    return true;
}

// Refuses a picture above the side limit; otherwise sizes and clears the
// bitmap for it, checks that the bitmap really holds it and fills `rows`.
NResult prepareDecodeTarget(const void* owner, NBitmap* bitmap, uint32_t width, uint32_t height, DecodeRows* rows)
{
    if (!sideIsAcceptable(owner, width, height))
        return NResult { kNResultFail };
    if (bitmap->setSize(width, height).failed())
        return NResult { kNResultFail };
    NIntSize size = bitmap->size();
    uint8_t* pixels = bitmap->pixelData();
    int64_t bytesPerRow = bitmap->bytesPerRow();
    int64_t clearLength = 0;
    if (!pixels || size.width != width || size.height != height || bytesPerRow < width * bitmap->bytesPerPixel()
        || __builtin_mul_overflow(bytesPerRow, height, &clearLength) || clearLength > bitmap->bufferLength()) {
        NLog(kModule, owner, 1, "the bitmap cannot hold a %lldx%lld picture", (long long)width, (long long)height);
        return NResult { kNResultFail };
    }
    std::memset(pixels, 0, size_t(clearLength));
    NBitmapFormat format = bitmap->format();
    if (format != kNBitmapFormatRGBA32 && format != kNBitmapFormatBGRA32 && format != kNBitmapFormatRGB555) {
        NLog(kModule, owner, 3, "cannot decode into format %d", format);
        return NResult { kNResultFail };
    }
    if (bitmap->bytesPerPixel() != NBitmapBytesPerPixel(format)) {
        NLog(kModule, owner, 1, "the bitmap's pixels do not have the size of format %d", format);
        return NResult { kNResultFail };
    }
    rows->target = format == kNBitmapFormatRGBA32 ? DecodeTarget::RGBA
        : format == kNBitmapFormatBGRA32          ? DecodeTarget::BGRA
                                                  : DecodeTarget::RGB555;
    rows->pixels = pixels;
    rows->bytesPerRow = bytesPerRow;
    rows->width = width;
    rows->height = height;
    rows->scratch = nullptr;
    rows->premultiply = false;
    return NResult { kNResultOK };
}

NResult decodePNG(const void* owner, NData* data, NBitmap* bitmap)
{
    // Without libpng the picture cannot be decoded; the log line says why.
    if (!vmac::LazyLibrarySharedOrLog<LibPNG>(kModule, owner, "cannot read this PNG picture"))
        return NResult { kNResultFail };
    PngDecoding decoding(owner, data->bytes(), size_t(data->length()));
    if (!decoding.isReady())
        return NResult { kNResultFail };
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;
    if (!pngReadHeader(decoding, &width, &height, &interlaced))
        return NResult { kNResultFail };
    DecodeRows rows;
    NResult result = prepareDecodeTarget(owner, bitmap, width, height, &rows);
    if (result.failed())
        return result;
    bool hasAlpha = false;
    if (!pngSetOutput(decoding, rows.target == DecodeTarget::BGRA, &hasAlpha))
        return NResult { kNResultFail };
    rows.premultiply = hasAlpha;
    // An interlaced picture needs its row pointers, and for RGB555 a whole
    // 32-bit picture, until the last pass.
    uint64_t scratchLength = rows.target != DecodeTarget::RGB555 ? 0
        : interlaced                                            ? uint64_t(width) * height * 4
                                                                : uint64_t(width) * 4;
    uint8_t* scratch = scratchLength ? static_cast<uint8_t*>(NMalloc(size_t(scratchLength))) : nullptr;
    uint8_t** rowPointers
        = interlaced ? static_cast<uint8_t**>(NMalloc(size_t(height) * sizeof(uint8_t*))) : nullptr;
    bool decoded = false;
    if ((!scratchLength || scratch) && (!interlaced || rowPointers)) {
        rows.scratch = scratch;
        decoded = pngReadPicture(decoding, rows, interlaced, rowPointers);
    } else {
        NLog(kModule, owner, 1, "no memory to decode a %ux%u picture", width, height);
    }
    NFreeNotNull(scratch);
    NFreeNotNull(rowPointers);
    return NResult { decoded ? kNResultOK : kNResultFail };
}

NResult decodeJPEG(const void* owner, NData* data, NBitmap* bitmap)
{
    if (!vmac::LazyLibrarySharedOrLog<LibJPEG>(kModule, owner, "cannot read this JPEG picture"))
        return NResult { kNResultFail };
    JpegDecoding decoding(owner, data->bytes(), size_t(data->length()));
    uint32_t width = 0;
    uint32_t height = 0;
    if (!jpegReadHeader(decoding, &width, &height))
        return NResult { kNResultFail };
    DecodeRows rows;
    NResult result = prepareDecodeTarget(owner, bitmap, width, height, &rows);
    if (result.failed())
        return result;
    uint8_t* scratch = nullptr;
    if (rows.target == DecodeTarget::RGB555) {
        scratch = static_cast<uint8_t*>(NMalloc(size_t(width) * 4));
        if (!scratch) {
            NLog(kModule, owner, 1, "no memory to decode a %ux%u picture", width, height);
            return NResult { kNResultFail };
        }
    }
    rows.scratch = scratch;
    bool decoded = jpegReadPicture(decoding, rows);
    NFreeNotNull(scratch);
    return NResult { decoded ? kNResultOK : kNResultFail };
}

NResult decodeTIFF(const void* owner, NData* data, NBitmap* bitmap)
{
    const LibTIFF* calls = libTIFF();
    if (!calls)
        return NResult { kNResultFail };
    TiffDecoding decoding(calls, owner, data->bytes(), data->length());
    TIFF* tiff = decoding.tiff();
    if (!tiff)
        return NResult { kNResultFail };
    uint32_t width = 0;
    uint32_t height = 0;
    if (!calls->TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width)
        || !calls->TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height)) {
        NLog(kModule, owner, 3, "TIFF without a picture size");
        return NResult { kNResultFail };
    }
    char why[1024];
    if (!calls->TIFFRGBAImageOK(tiff, why)) {
        NLog(kModule, owner, 3, "TIFF refused: %s", why);
        return NResult { kNResultFail };
    }
    DecodeRows rows;
    NResult result = prepareDecodeTarget(owner, bitmap, width, height, &rows);
    if (result.failed())
        return result;
    uint64_t pixels = uint64_t(width) * height;
    uint32_t* raster = static_cast<uint32_t*>(NMalloc(size_t(pixels * 4)));
    uint8_t* scratch = rows.target == DecodeTarget::RGB555 ? static_cast<uint8_t*>(NMalloc(size_t(width) * 4)) : nullptr;
    bool decoded = false;
    if (raster && (rows.target != DecodeTarget::RGB555 || scratch)) {
        rows.scratch = scratch;
        decoded = calls->TIFFReadRGBAImageOriented(tiff, width, height, raster, ORIENTATION_TOPLEFT, 0) == 1;
        if (decoded)
            tiffCopyRows(raster, rows);
    } else {
        NLog(kModule, owner, 1, "no memory to decode a %ux%u picture", width, height);
    }
    NFreeNotNull(raster);
    NFreeNotNull(scratch);
    return NResult { decoded ? kNResultOK : kNResultFail };
}

} // namespace

NImageDecoderLinux::~NImageDecoderLinux() = default;

void NImageDecoderLinux::setMaximumSideForTesting(int64_t side)
{
    gImageDecodeMaximumSide.store(side > 0 ? side : kMaximumSide, std::memory_order_relaxed);
}

void NImageDecoderLinux::useTIFFFileForTesting(const char* file)
{
    gLibTIFFFileForTest.store(file, std::memory_order_release);
}

NResult NImageDecoderLinux::decodeData(NData* data, NBitmap* bitmap)
{
    if (!data || !bitmap)
        return NResult { kNResultFail };
    if (bitmap->format() == kNBitmapFormatRGB565) {
        NLog(kModule, this, 3, "cannot decode into format %d", bitmap->format());
        return NResult { kNResultFail };
    }
    ImageKind kind = sniffImageKind(data->bytes(), data->length());
    if (kind == ImageKind::None) {
        NLog(kModule, this, 3, "not a PNG, JFIF or TIFF image (%llu bytes)", (unsigned long long)data->length());
        return NResult { kNResultFail };
    }
    DecoderPixelsLock lock(bitmap);
    switch (kind) {
    case ImageKind::PNG:
        return decodePNG(this, data, bitmap);
    case ImageKind::JPEG:
        return decodeJPEG(this, data, bitmap);
    case ImageKind::TIFF:
        return decodeTIFF(this, data, bitmap);
    case ImageKind::None:
        break;
    }
    return NResult { kNResultFail };
}
