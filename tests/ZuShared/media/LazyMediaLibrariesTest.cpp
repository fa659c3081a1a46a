// libopus, the OpenCL loader, libpng and libjpeg, opened by the first sound
// coder, the first device search and the first picture of their kind: every
// call looked up, or a refusal that says what is missing.

#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/LibOpus.h"
#include "ZuShared/media/graphics/LibImageCodecs.h"

#include "tests/support/NLazyLibraryCases.h"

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

} // namespace
