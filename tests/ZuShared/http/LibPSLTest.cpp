// libpsl opened by the first cookie domain checked: every call looked up,
// or a refusal that says what is missing.

#include "ZuShared/http/LibPSL.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LibPSL, LoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<LibPSL>("psl_latest", [](const LibPSL& calls) {
        std::vector<bool> set;
#define LIBPSL_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        N_LIBPSL_FUNCTIONS(LIBPSL_TEST_PRESENT)
#undef LIBPSL_TEST_PRESENT
        return set;
    });
}

} // namespace
