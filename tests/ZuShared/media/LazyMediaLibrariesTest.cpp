// libopus, the OpenCL loader, libpng and libjpeg, opened by the first sound
// coder, the first device search and the first picture of their kind: every
// call looked up, or a refusal that says what is missing.

#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LazyMediaLibraries, LibOpusLoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<LibOpus>("opus_decoder_create", [](const LibOpus& calls) {
        std::vector<bool> set;
#define LIBOPUS_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        N_LIBOPUS_FUNCTIONS(LIBOPUS_TEST_PRESENT)
#undef LIBOPUS_TEST_PRESENT
        return set;
    });
}

TEST(LazyMediaLibraries, LibOpenCLLoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<LibOpenCL>("clBuildProgram", [](const LibOpenCL& calls) {
        std::vector<bool> set;
#define LIBOPENCL_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        N_LIBOPENCL_FUNCTIONS(LIBOPENCL_TEST_PRESENT)
#undef LIBOPENCL_TEST_PRESENT
        return set;
    });
}

TEST(LazyMediaLibraries, LibPNGLoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<LibPNG>("png_create_info_struct", [](const LibPNG& calls) {
        std::vector<bool> set;
#define LIBPNG_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        N_LIBPNG_FUNCTIONS(LIBPNG_TEST_PRESENT)
#undef LIBPNG_TEST_PRESENT
        return set;
    });
}

TEST(LazyMediaLibraries, LibJPEGLoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<LibJPEG>("jpeg_CreateCompress", [](const LibJPEG& calls) {
        std::vector<bool> set;
#define LIBJPEG_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        N_LIBJPEG_FUNCTIONS(LIBJPEG_TEST_PRESENT)
#undef LIBJPEG_TEST_PRESENT
        return set;
    });
}

} // namespace
