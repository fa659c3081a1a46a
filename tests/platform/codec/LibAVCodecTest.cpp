// libavcodec opened when a codec first needs it: the look-up of every call,
// a clear refusal when the library or a call is missing, and a process that
// maps none of it until its first AAC encoder or H.264 decompression
// session. The cases that depend on the process's first load run in a child
// of their own (gtest's threadsafe death tests start the program afresh).

#include "platform/codec/LibAVCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codec/AACEncoderCodec.h"
#include "platform/codec/DecompressionSession.h"
#include "platform/machine/Machine.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "tests/platform/media/ParameterSetBuilder.h"
#include "tests/support/NLogCapture.h"

namespace {

constexpr char kMissingCodecFile[] = "libavcodec-missing-for-test.so.59";

bool mapsLibAVCodec()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libavcodec.so") != std::string::npos;
}

vmac::AudioStreamDescription libAVPCM()
{
    vmac::AudioStreamDescription d;
    d.sampleRate = 48000;
    d.formatID = vmac::kAudioFormatLinearPCM;
    d.formatFlags = vmac::kLinearPCMSignedInteger | vmac::kLinearPCMPacked;
    d.bytesPerPacket = 4;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 4;
    d.channelsPerFrame = 2;
    d.bitsPerChannel = 16;
    return d;
}

vmac::AudioStreamDescription libAVAAC()
{
    vmac::AudioStreamDescription d;
    d.sampleRate = 48000;
    d.formatID = vmac::kAudioFormatAAC;
    d.framesPerPacket = 1024;
    d.channelsPerFrame = 2;
    return d;
}

int32_t initializeAAC()
{
    NSmartPtr<vmac::AACEncoderCodec> codec = NMakeObject<vmac::AACEncoderCodec>();
    return codec->initialize(libAVPCM(), libAVAAC(), nullptr, 0);
}

int32_t createH264Session()
{
    std::vector<uint8_t> sps = buildH264SPS({});
    std::vector<uint8_t> pps = h264PPS();
    const uint8_t* sets[2] = { sps.data(), pps.data() };
    uint64_t sizes[2] = { sps.size(), pps.size() };
    NSmartPtr<vmac::FormatDescription> format;
    if (vmac::FormatDescription::createFromH264ParameterSets(2, sets, sizes, 4, format).failed())
        return 1;
    vmac::DecompressionAttributes attributes;
    attributes.pixelFormat = vmac::kPixelFormat420v;
    NSmartPtr<vmac::DecompressionSession> session;
    return vmac::DecompressionSession::create(
        format, &attributes, [](void*, void*, int32_t, uint32_t, vmac::PixelBuffer*, vmac::MediaTime) {}, nullptr,
        session);
}

// Runs in the child: nothing of libavcodec is mapped until the first
// encoder, which works and maps it.
void childLoadsAtTheFirstEncoder()
{
    if (mapsLibAVCodec()) {
        std::fprintf(stderr, "mapped before any codec\n");
        std::exit(1);
    }
    if (vmac::Machine::resetForTesting().failed() || mapsLibAVCodec()) {
        std::fprintf(stderr, "the machine's start failed or mapped it\n");
        std::exit(2);
    }
    int32_t status = initializeAAC();
    if (status != vmac::kCodecNoError) {
        std::fprintf(stderr, "encoder: %d\n", status);
        std::exit(3);
    }
    std::exit(mapsLibAVCodec() ? 0 : 4);
}

// Runs in the child: with the library missing, the encoder and the session
// fail with their codes and the log says what is missing, once.
void childRefusesWithoutTheLibrary(const char* codecFile, const char* utilFile, const char* missing)
{
    vmac::LibAVCodec::setFilesForTesting(codecFile, utilFile);
    NLogCapture log(kNLogLevelWarn);
    int32_t encoder = initializeAAC();
    int32_t session = createH264Session();
    int32_t again = initializeAAC();
    const std::string& text = log.text();
    size_t first = text.find("could not be loaded");
    bool once = first != std::string::npos && text.find("could not be loaded", first + 1) == std::string::npos;
    // The file the codecs are loaded from, why (the file that is missing),
    // and libavcodec's package, which brings libavutil's.
    const std::string line = std::string("no AAC encoder and no H.264 decoder: ") + codecFile
        + " could not be loaded (" + missing + ": cannot open shared object file: No such file or directory); install "
        + "libavcodec" + std::string(vmac::LibAVCodec::kCodecFile).substr(std::strlen("libavcodec.so."))
        + " and start the host again";
    bool named = text.find(line) != std::string::npos;
    if (encoder != vmac::kCodecStateError || again != vmac::kCodecStateError
        || session != vmac::kVideoErrorCouldNotFindDecoder || !once || !named
        || (std::strcmp(codecFile, missing) == 0 && mapsLibAVCodec())) {
        std::fprintf(stderr, "encoder %d, again %d, session %d, log:\n%s\nnot one line:\n%s\n", encoder, again, session,
            text.c_str(), line.c_str());
        std::exit(1);
    }
    std::exit(0);
}

} // namespace

TEST(LibAVCodec, LoadsEveryCallOrSaysWhatIsMissing)
{
    const char* codec = vmac::LibAVCodec::kCodecFile;
    const char* util = vmac::LibAVCodec::kUtilFile;
    struct Case {
        const char* name;
        const char* codecFile;
        const char* utilFile;
        int32_t code;
        const char* why;
    };
    const Case cases[] = {
        { "the installed libraries", codec, util, kNResultOK, "" },
        { "no codec library", kMissingCodecFile, util, kNResultNotFound, kMissingCodecFile },
        { "no util library", codec, "libavutil-missing-for-test.so.57", kNResultNotFound,
            "libavutil-missing-for-test.so.57" },
        { "a codec library without the calls", "libz.so.1", util, kNResultNotFound,
            "libz.so.1 has no avcodec_find_encoder_by_name" },
        { "a util library without the calls", codec, "libz.so.1", kNResultNotFound, "libz.so.1 has no av_log_set_level" },
        { "no file named", nullptr, util, kNResultInvalidArguments, "no library named" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::LibAVCodec calls;
        std::string why;
        EXPECT_EQ(vmac::LibAVCodec::load(c.codecFile, c.utilFile, calls, why).m_code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Every call or none.
        std::vector<bool> present;
#define LIBAV_TEST_PRESENT(name) present.push_back(calls.name != nullptr);
        VMAC_LIBAVCODEC_FUNCTIONS(LIBAV_TEST_PRESENT)
        VMAC_LIBAVUTIL_FUNCTIONS(LIBAV_TEST_PRESENT)
#undef LIBAV_TEST_PRESENT
        for (size_t i = 0; i < present.size(); ++i)
            EXPECT_EQ(present[i], c.code == kNResultOK) << "call " << i;
    }
}

TEST(LibAVCodec, NothingIsMappedBeforeTheFirstEncoder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(childLoadsAtTheFirstEncoder(), ::testing::ExitedWithCode(0), "");
}

TEST(LibAVCodec, WithoutTheLibraryEncoderAndSessionFailClearly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr char kMissingUtilFile[] = "libavutil-missing-for-test.so.57";
    {
        SCOPED_TRACE("no libavcodec");
        EXPECT_EXIT(childRefusesWithoutTheLibrary(kMissingCodecFile, vmac::LibAVCodec::kUtilFile, kMissingCodecFile),
            ::testing::ExitedWithCode(0), "");
    }
    {
        SCOPED_TRACE("no libavutil");
        EXPECT_EXIT(
            childRefusesWithoutTheLibrary(vmac::LibAVCodec::kCodecFile, kMissingUtilFile, kMissingUtilFile),
            ::testing::ExitedWithCode(0), "");
    }
}
