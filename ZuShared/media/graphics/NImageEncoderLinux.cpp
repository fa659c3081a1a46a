#include "ZuShared/media/graphics/NImageEncoderLinux.h"

#include <setjmp.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "platform/graphics/Image.h"

#define kModule "NImageEncoder"

N_REGISTER_CLASS(NImageEncoderLinux, NImageEncoder, 1);

namespace {

// Straight 8-bit components back from premultiplied ones.
inline uint8_t unpremultipliedComponent(unsigned c, unsigned a)
{
    if (a == 0)
        return 0;
    unsigned value = (c * 255 + a / 2) / a;
    return uint8_t(value > 255 ? 255 : value);
}

// One row of the image as 8-bit R, G, B (and A when the image has alpha)
// with straight alpha, the only input the PNG writer takes.
void encoderRowAsRGBA(const uint8_t* source, uint8_t* target, int64_t width, const vmac::ImageComponentOffsets& at,
    int pixelBytes)
{
    if (at.alpha < 0) {
        for (int64_t x = 0; x < width; ++x, source += pixelBytes, target += 3) {
            target[0] = source[at.red];
            target[1] = source[at.green];
            target[2] = source[at.blue];
        }
        return;
    }
    for (int64_t x = 0; x < width; ++x, source += pixelBytes, target += 4) {
        unsigned a = source[at.alpha];
        if (at.premultiplied && a != 255) {
            target[0] = unpremultipliedComponent(source[at.red], a);
            target[1] = unpremultipliedComponent(source[at.green], a);
            target[2] = unpremultipliedComponent(source[at.blue], a);
        } else {
            target[0] = source[at.red];
            target[1] = source[at.green];
            target[2] = source[at.blue];
        }
        target[3] = uint8_t(a);
    }
}

// ---- PNG ----
//
// libpng reports errors by longjmp: the function that calls it sets the jump
// point first and keeps nothing on its frame that needs destroying.

void pngWriteToData(png_structp png, png_bytep bytes, size_t count)
{
    static_cast<NMutableData*>(pngCalls().png_get_io_ptr(png))->appendBytes(bytes, count);
}

void pngFlushNothing(png_structp) { }

[[noreturn]] void pngEncodeFailed(png_structp png, png_const_charp message)
{
    NLog(kModule, pngCalls().png_get_error_ptr(png), 1, "PNG encoding failed: %s", message);
    pngCalls().png_longjmp(png, 1);
    // The call never returns (it aborts when no jump point is set); the
    // table's pointer does not say so.
    std::abort();
}

void pngEncodeWarned(png_structp png, png_const_charp message)
{
    NLog(kModule, pngCalls().png_get_error_ptr(png), 3, "PNG warning: %s", message);
}

class PngEncoding {
public:
    explicit PngEncoding(const void* owner)
    {
        m_png = pngCalls().png_create_write_struct(PNG_LIBPNG_VER_STRING, const_cast<void*>(owner), pngEncodeFailed,
            pngEncodeWarned);
        if (m_png)
            m_info = pngCalls().png_create_info_struct(m_png);
    }
    ~PngEncoding() { pngCalls().png_destroy_write_struct(m_png ? &m_png : nullptr, m_info ? &m_info : nullptr); }
    PngEncoding(const PngEncoding&) = delete;
    PngEncoding& operator=(const PngEncoding&) = delete;

    bool isReady() const { return m_png && m_info; }
    png_structp png() const { return m_png; }
    png_infop info() const { return m_info; }

private:
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

// Rows already in R, G, B, A (or R, G, B) order with straight alpha go to
// libpng as they are; any other row is converted into `scratch` first.
bool pngWriteImage(PngEncoding& encoding, vmac::Image* image, const vmac::ImageComponentOffsets& at,
    uint8_t* scratch, NMutableData* out)
{
    png_structp png = encoding.png();
    png_infop info = encoding.info();
    if (setjmp(*pngCalls().png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf))))
        return false;
    int pixelBytes = image->layout().bitsPerPixel / 8;
    bool hasAlpha = at.alpha >= 0;
    bool direct = !at.premultiplied && at.red == 0 && at.green == 1 && at.blue == 2
        && (hasAlpha ? at.alpha == 3 : pixelBytes == 3);
    pngCalls().png_set_write_fn(png, out, pngWriteToData, pngFlushNothing);
    pngCalls().png_set_IHDR(png, info, png_uint_32(image->width()), png_uint_32(image->height()), 8,
        hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    pngCalls().png_write_info(png, info);
    for (int64_t y = 0; y < image->height(); ++y) {
        const uint8_t* row = image->rowAddress(y);
        if (!direct) {
            encoderRowAsRGBA(row, scratch, image->width(), at, pixelBytes);
            row = scratch;
        }
        pngCalls().png_write_row(png, row);
    }
    pngCalls().png_write_end(png, nullptr);
    return true;
}

NResult encodePNG(const void* owner, vmac::Image* image, const vmac::ImageComponentOffsets& at, NMutableData* out)
{
    // Without libpng the picture cannot be encoded; the log line says why.
    if (!vmac::LazyLibrarySharedOrLog<LibPNG>(kModule, owner, "cannot write a PNG picture"))
        return NResult { kNResultFail };
    PngEncoding encoding(owner);
    if (!encoding.isReady())
        return NResult { kNResultFail };
    uint8_t* scratch = static_cast<uint8_t*>(NMalloc(size_t(image->width()) * 4));
    if (!scratch) {
        NLog(kModule, owner, 1, "no memory to encode a row of %lld pixels", (long long)image->width());
        return NResult { kNResultFail };
    }
    bool written = pngWriteImage(encoding, image, at, scratch, out);
    NFree(scratch);
    return NResult { written ? kNResultOK : kNResultFail };
}

// ---- JPEG ----

struct JpegEncodeErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
    const void* owner;
};

[[noreturn]] void jpegEncodeFailed(j_common_ptr info)
{
    JpegEncodeErrors* errors = reinterpret_cast<JpegEncodeErrors*>(info->err);
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    NLog(kModule, errors->owner, 1, "JPEG encoding failed: %s", message);
    longjmp(errors->jump, 1);
}

void jpegEncodeMessage(j_common_ptr, int) { }

// Writes the compressed bytes straight into the output data, growing it as
// the encoder asks for room and cutting it to what was written at the end.
struct JpegDataDestination {
    jpeg_destination_mgr base;
    NMutableData* out;
    uint64_t start;
};

constexpr uint64_t kJpegFirstChunk = 64 * 1024;

void jpegDestinationStart(j_compress_ptr info)
{
    JpegDataDestination* destination = reinterpret_cast<JpegDataDestination*>(info->dest);
    destination->out->setLength(destination->start + kJpegFirstChunk);
    destination->base.next_output_byte = destination->out->mutableBytes() + destination->start;
    destination->base.free_in_buffer = kJpegFirstChunk;
}

// Called with the whole room used: everything up to the data's length is
// written. The room for this image doubles each time.
boolean jpegDestinationFull(j_compress_ptr info)
{
    JpegDataDestination* destination = reinterpret_cast<JpegDataDestination*>(info->dest);
    uint64_t used = destination->out->length();
    uint64_t more = used - destination->start;
    destination->out->setLength(used + more);
    destination->base.next_output_byte = destination->out->mutableBytes() + used;
    destination->base.free_in_buffer = more;
    return TRUE;
}

void jpegDestinationEnd(j_compress_ptr info)
{
    JpegDataDestination* destination = reinterpret_cast<JpegDataDestination*>(info->dest);
    destination->out->setLength(destination->out->length() - destination->base.free_in_buffer);
}

class JpegEncoding {
public:
    JpegEncoding(const void* owner, NMutableData* out)
    {
        m_info.err = jpegCalls().jpeg_std_error(&m_errors.base);
        m_errors.base.error_exit = jpegEncodeFailed;
        m_errors.base.emit_message = jpegEncodeMessage;
        m_errors.owner = owner;
        m_destination.base.init_destination = jpegDestinationStart;
        m_destination.base.empty_output_buffer = jpegDestinationFull;
        m_destination.base.term_destination = jpegDestinationEnd;
        m_destination.out = out;
        m_destination.start = out->length();
    }
    ~JpegEncoding()
    {
        if (m_created)
            jpegCalls().jpeg_destroy_compress(&m_info);
    }
    JpegEncoding(const JpegEncoding&) = delete;
    JpegEncoding& operator=(const JpegEncoding&) = delete;

    jpeg_compress_struct* info() { return &m_info; }
    JpegEncodeErrors* errors() { return &m_errors; }
    jpeg_destination_mgr* destination() { return &m_destination.base; }
    void setCreated() { m_created = true; }

private:
    jpeg_compress_struct m_info {};
    JpegEncodeErrors m_errors {};
    JpegDataDestination m_destination {};
    bool m_created = false;
};

// The libjpeg input colour space that reads the image's pixels as they lie;
// JCS_UNKNOWN when none does.
J_COLOR_SPACE jpegInputSpace(const vmac::ImageComponentOffsets& at, int pixelBytes)
{
    if (pixelBytes == 3)
        return at.red == 0 && at.green == 1 && at.blue == 2 ? JCS_RGB : JCS_UNKNOWN;
    if (at.red == 0 && at.green == 1 && at.blue == 2)
        return JCS_EXT_RGBX;
    if (at.red == 2 && at.green == 1 && at.blue == 0)
        return JCS_EXT_BGRX;
    if (at.red == 1 && at.green == 2 && at.blue == 3)
        return JCS_EXT_XRGB;
    if (at.red == 3 && at.green == 2 && at.blue == 1)
        return JCS_EXT_XBGR;
    return JCS_UNKNOWN;
}

// libjpeg's quality scale from 0-1; out-of-range values are clamped.
int jpegQualityPercent(float quality)
{
    if (!(quality > 0.0f))
        return 0;
    if (quality >= 1.0f)
        return 100;
    return int(std::lround(quality * 100.0f));
}

// The alpha component is dropped: a JPEG has none. Premultiplied colours
// are written as they are, which shows them over black.
bool jpegWriteImage(JpegEncoding& encoding, vmac::Image* image, J_COLOR_SPACE space, int quality)
{
    jpeg_compress_struct* info = encoding.info();
    if (setjmp(encoding.errors()->jump))
        return false;
    jpegCalls().jpeg_CreateCompress(info, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    encoding.setCreated();
    info->dest = encoding.destination();
    info->image_width = JDIMENSION(image->width());
    info->image_height = JDIMENSION(image->height());
    info->input_components = image->layout().bitsPerPixel / 8;
    info->in_color_space = space;
    jpegCalls().jpeg_set_defaults(info);
    jpegCalls().jpeg_set_quality(info, quality, TRUE);
    jpegCalls().jpeg_start_compress(info, TRUE);
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<uint8_t*>(image->rowAddress(info->next_scanline));
        jpegCalls().jpeg_write_scanlines(info, &row, 1);
    }
    jpegCalls().jpeg_finish_compress(info);
    return true;
}

NResult encodeJPEG(const void* owner, vmac::Image* image, const vmac::ImageComponentOffsets& at, float quality,
    NMutableData* out)
{
    int pixelBytes = image->layout().bitsPerPixel / 8;
    J_COLOR_SPACE space = jpegInputSpace(at, pixelBytes);
    // JPEG sizes are 16-bit; larger pictures are refused before the
    // encoder sees them.
    if (space == JCS_UNKNOWN || image->width() > JPEG_MAX_DIMENSION || image->height() > JPEG_MAX_DIMENSION) {
        NLog(kModule, owner, 1, "cannot write this image as JPEG: %N", image);
        return NResult { kNResultFail };
    }
    if (!vmac::LazyLibrarySharedOrLog<LibJPEG>(kModule, owner, "cannot write a JPEG picture"))
        return NResult { kNResultFail };
    JpegEncoding encoding(owner, out);
    return NResult { jpegWriteImage(encoding, image, space, jpegQualityPercent(quality)) ? kNResultOK : kNResultFail };
}

} // namespace

NImageEncoderLinux::~NImageEncoderLinux() = default;

bool NImageEncoderLinux::supportsType(NImageType type)
{
    return type == kNImageTypePNG || type == kNImageTypeJPEG;
}

// A type the encoder cannot write is refused here, not only when encoding.
NResult NImageEncoderLinux::setType(NImageType type)
{
    if (!supportsType(type)) {
        NLog(kModule, static_cast<NObject*>(this), 3, "type %d refused", type);
        return NResult { kNResultFail };
    }
    m_type = type;
    return NResult { kNResultOK };
}

void NImageEncoderLinux::setQuality(float quality)
{
    m_quality = quality;
}

NResult NImageEncoderLinux::encode(NBitmap* bitmap, NMutableData* out)
{
    if (!bitmap || !out)
        return NResult { kNResultFail };
    NSmartPtr<vmac::Image> image;
    bitmap->createCGImage(image);
    if (!image)
        return NResult { kNResultFail };
    return encodeCGImage(image, out);
}

NResult NImageEncoderLinux::encodeCGImage(vmac::Image* image, NMutableData* out)
{
    const void* self = static_cast<NObject*>(this);
    if (!image || !out)
        return NResult { kNResultFail };
    if (!supportsType(m_type))
        return NResult { kNResultFail };
    vmac::ImageComponentOffsets at;
    if (!vmac::Image::componentOffsets(image->layout(), &at)) {
        NLog(kModule, self, 1, "cannot encode the pixel layout of %N", image);
        return NResult { kNResultFail };
    }
    // Nothing of a failed encoding stays in the output.
    uint64_t start = out->length();
    NResult result = m_type == kNImageTypePNG ? encodePNG(self, image, at, out)
                                              : encodeJPEG(self, image, at, m_quality, out);
    if (result.failed())
        out->setLength(start);
    return result;
}
