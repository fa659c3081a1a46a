// libopus, the OpenCL loader, libpng and libjpeg, opened by the first sound
// coder, the first device search and the first picture of their kind: every
// call looked up, or a refusal that says what is missing; and what the
// program does on a system without each of them (and without libtiff).

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusDecoder.h"
#include "ZuShared/media/NOpusEncoder.h"
#include "ZuShared/media/QVPNVSOpenCLProbe.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoderLinux.h"
#include "ZuShared/media/graphics/NImageEncoderLinux.h"
#include "ZuShared/object/NClassFactory.h"
#include "tests/support/NLazyLibraryCases.h"
#include "tests/support/NLogCapture.h"

namespace {

TEST(LazyMediaLibraries, LoadEveryCallOrSayWhatIsMissing)
{
    {
        SCOPED_TRACE("libopus");
        N_EXPECT_LAZY_LIBRARY_CASES(LibOpus, N_LIBOPUS_FUNCTIONS, "opus_decoder_create");
    }
    {
        SCOPED_TRACE("the OpenCL loader");
        N_EXPECT_LAZY_LIBRARY_CASES(LibOpenCL, N_LIBOPENCL_FUNCTIONS, "clBuildProgram");
    }
    {
        SCOPED_TRACE("libpng");
        N_EXPECT_LAZY_LIBRARY_CASES(LibPNG, N_LIBPNG_FUNCTIONS, "png_create_info_struct");
    }
    {
        SCOPED_TRACE("libjpeg");
        N_EXPECT_LAZY_LIBRARY_CASES(LibJPEG, N_LIBJPEG_FUNCTIONS, "jpeg_CreateCompress");
    }
}

// Without libopus neither coder takes a format it would take with it: the
// coder cannot be created, which answers -1 as any failed creation does.
std::string withoutOpus()
{
    std::string failures;
    NLogCapture capture;
    NSmartPtr<NMediaType> pcm;
    NMediaType::createPCM(2, 48000, 16, pcm);
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    if (const int32_t code = encoder->setInputType(pcm).m_code; code != kNResultFail)
        failures += "the encoder answered 48 kHz stereo with " + std::to_string(code) + "; ";
    NSmartPtr<NMutableMediaType> opus;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opus);
    opus->setIntForKey(kNMediaTypeChannels, 1);
    opus->setIntForKey(kNMediaTypeSampleRate, 24000);
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    if (const int32_t code = decoder->setInputType(opus).m_code; code != kNResultFail)
        failures += "the decoder answered 24 kHz mono with " + std::to_string(code) + "; ";
    // The log names the file, why, and what to do about it: the failure
    // is kept until the program starts again.
    for (const char* unavailable : { "no Opus encoder", "no Opus decoder" })
        if (!capture.contains(std::string(unavailable) + ": libopus.so.0 could not be loaded ("
                + kNLazyLibraryMissingFile + ": cannot open shared object file: No such file or directory); install "
                + "libopus0 and start the host again"))
            failures += std::string("no line for ") + unavailable + " in " + capture.text() + "; ";
    return failures;
}

// A picture's first bytes, enough for the decoder to tell its kind: it
// cannot be decoded, -1 as for any picture that cannot be.
std::string refusedPicture(const std::vector<uint8_t>& bytes, const char* kind)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, bitmap);
    const int32_t code = NImageDecoderLinux().decodeData(data, bitmap).m_code;
    if (code != kNResultFail)
        return std::string("a ") + kind + " picture gave " + std::to_string(code) + ", not refused; ";
    return {};
}

// A picture of that kind cannot be written either: -1, as for any
// encoding that fails, and nothing written.
std::string refusedEncoding(NImageType type, const char* kind)
{
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatRGBA32, bitmap);
    if (bitmap->setSize(2, 2).failed())
        return "no bitmap to encode; ";
    NSmartPtr<NImageEncoderLinux> encoder = NMakeObject<NImageEncoderLinux>();
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    if (encoder->setType(type).failed())
        return std::string("the encoder does not take ") + kind + "; ";
    const int32_t code = encoder->encode(bitmap, out).m_code;
    if (code != kNResultFail || out->length() != 0)
        return std::string("a ") + kind + " encoding gave " + std::to_string(code) + " and "
            + std::to_string(out->length()) + " bytes, not refused; ";
    return {};
}

const std::vector<uint8_t> kPNGStart = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
    'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89 };
const std::vector<uint8_t> kJPEGStart = { 0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1,
    0, 0, 0xff, 0xd9 };

const std::vector<uint8_t> kTIFFStart = { 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0 };
// A whole 1x1 PNG, R 0x10 G 0x20 B 0x30, opaque.
const std::vector<uint8_t> kOnePixelPNG = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
    0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15,
    0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x10, 0x50, 0x30, 0xf8, 0x0f, 0x00,
    0x02, 0x04, 0x01, 0x60, 0x8d, 0xbc, 0xbb, 0x71, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
    0x82 };

// Without libtiff every TIFF is refused, the log says so once, and the
// other kinds still decode.
std::string withoutTIFF()
{
    std::string failures;
    NLogCapture capture;
    failures += refusedPicture(kTIFFStart, "TIFF");
    failures += refusedPicture(kTIFFStart, "second TIFF");
    NSmartPtr<NData> data;
    NData::withBytes(kOnePixelPNG.data(), kOnePixelPNG.size(), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, bitmap);
    const int32_t png = NImageDecoderLinux().decodeData(data, bitmap).m_code;
    if (png != kNResultOK || bitmap->size().width != 1 || bitmap->size().height != 1)
        failures += "a PNG gave " + std::to_string(png) + " after the TIFFs; ";
    else if (std::vector<uint8_t>(bitmap->rowAddress(0), bitmap->rowAddress(0) + 4)
        != std::vector<uint8_t> { 0x30, 0x20, 0x10, 0xff })
        failures += "the PNG's pixel is wrong; ";
    const std::string line = NLazyLibraryMissingLine("no TIFF pictures", "libtiff.so.6", "libtiff6");
    const size_t lines = NLazyLibraryCount(capture.text(), line);
    if (lines != 1)
        failures += std::to_string(lines) + " lines \"" + line + "\" in " + capture.text() + "; ";
    return failures;
}

TEST(LazyMediaLibraries, WithoutTheLibraryItsWorkIsRefusedAndTheRestGoesOn)
{
    {
        SCOPED_TRACE("libopus");
        NExpectWithoutLibrary<LibOpus>(withoutOpus);
    }
    {
        SCOPED_TRACE("libpng");
        NExpectWithoutLibrary<LibPNG>(
            [] { return refusedPicture(kPNGStart, "PNG") + refusedEncoding(kNImageTypePNG, "PNG"); });
    }
    {
        SCOPED_TRACE("libjpeg");
        NExpectWithoutLibrary<LibJPEG>(
            [] { return refusedPicture(kJPEGStart, "JPEG") + refusedEncoding(kNImageTypeJPEG, "JPEG"); });
    }
    {
        SCOPED_TRACE("libtiff");
        NExpectWithoutLibraryFile(NImageDecoderLinux::useTIFFFileForTesting, withoutTIFF);
    }
    {
        SCOPED_TRACE("the OpenCL loader");
        NExpectWithoutLibrary<LibOpenCL>([] {
            return QVPNVSOpenCLProbe::firstDeviceInProcess(CL_DEVICE_TYPE_ALL) ? std::string("a device was found")
                                                                                : std::string();
        });
    }
}

} // namespace
