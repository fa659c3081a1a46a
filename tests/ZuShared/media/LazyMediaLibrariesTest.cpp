// libopus and the OpenCL loader, opened by the first sound coder and the
// first device search: every call looked up, or a refusal that says what is
// missing.

#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"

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

} // namespace
