// FreeType opened by the first font or scene text drawn: every call looked
// up, or a refusal that says what is missing.

#include "platform/graphics/LibFreeType.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LibFreeType, LoadsEveryCallOrSaysWhatIsMissing)
{
    N_EXPECT_LAZY_LIBRARY_CASES(vmac::LibFreeType, VMAC_LIBFREETYPE_FUNCTIONS, "FT_Done_Face");
}

} // namespace
