// libopus, the OpenCL loader, libpng and libjpeg, opened by the first sound
// coder, the first device search and the first picture of their kind: every
// call looked up, or a refusal that says what is missing; and what the
// program does on a system without each of them.

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusDecoder.h"
#include "ZuShared/media/NOpusEncoder.h"
#include "ZuShared/media/QVPNVSOpenCLProbe.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoderLinux.h"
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

// Without libopus neither coder takes a format it would take with it.
std::string withoutOpus()
{
    std::string failures;
    NLogCapture capture;
    NSmartPtr<NMediaType> pcm;
    NMediaType::createPCM(2, 48000, 16, pcm);
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    if (encoder->setInputType(pcm).m_code != kNResultNotFound)
        failures += "the encoder took 48 kHz stereo; ";
    NSmartPtr<NMutableMediaType> opus;
    NMutableMediaType::createAudio(kNMediaTypeOpus, opus);
    opus->setIntForKey(kNMediaTypeChannels, 1);
    opus->setIntForKey(kNMediaTypeSampleRate, 24000);
    NSmartPtr<NOpusDecoder> decoder = NMakeObject<NOpusDecoder>();
    if (decoder->setInputType(opus).m_code != kNResultNotFound)
        failures += "the decoder took 24 kHz mono; ";
    // The log names the file, why, and what to do about it: the failure
    // is kept until the program starts again.
    for (const char* unavailable : { "no Opus encoder", "no Opus decoder" })
        if (!capture.contains(std::string(unavailable) + ": libopus.so.0 could not be loaded ("
                + kNLazyLibraryMissingFile + ": cannot open shared object file: No such file or directory); install "
                + "libopus0 and start the host again"))
            failures += std::string("no line for ") + unavailable + " in " + capture.text() + "; ";
    return failures;
}

// A picture's first bytes, enough for the decoder to tell its kind.
std::string refusedPicture(const std::vector<uint8_t>& bytes, const char* kind)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, bitmap);
    const int32_t code = NImageDecoderLinux().decodeData(data, bitmap).m_code;
    if (code != kNResultNotSupported)
        return std::string("a ") + kind + " picture gave " + std::to_string(code) + ", not refused; ";
    return {};
}

const std::vector<uint8_t> kPNGStart = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
    'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89 };
const std::vector<uint8_t> kJPEGStart = { 0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1,
    0, 0, 0xff, 0xd9 };

TEST(LazyMediaLibraries, WithoutTheLibraryItsWorkIsRefusedAndTheRestGoesOn)
{
    {
        SCOPED_TRACE("libopus");
        NExpectWithoutLibrary<LibOpus>(withoutOpus);
    }
    {
        SCOPED_TRACE("libpng");
        NExpectWithoutLibrary<LibPNG>([] { return refusedPicture(kPNGStart, "PNG"); });
    }
    {
        SCOPED_TRACE("libjpeg");
        NExpectWithoutLibrary<LibJPEG>([] { return refusedPicture(kJPEGStart, "JPEG"); });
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
