// libpsl opened by the first cookie domain checked: every call looked up,
// or a refusal that says what is missing.

#include "ZuShared/http/LibPSL.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LibPSL, LoadsEveryCallOrSaysWhatIsMissing)
{
    N_EXPECT_LAZY_LIBRARY_CASES(LibPSL, N_LIBPSL_FUNCTIONS, "psl_latest");
}

} // namespace
