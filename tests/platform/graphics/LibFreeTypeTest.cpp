// FreeType opened by the first font or scene text drawn: every call looked
// up, or a refusal that says what is missing.

#include "platform/graphics/LibFreeType.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LibFreeType, LoadsEveryCallOrSaysWhatIsMissing)
{
    NExpectLazyLibraryCases<vmac::LibFreeType>("FT_Done_Face", [](const vmac::LibFreeType& calls) {
        std::vector<bool> set;
#define LIBFREETYPE_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
        VMAC_LIBFREETYPE_FUNCTIONS(LIBFREETYPE_TEST_PRESENT)
#undef LIBFREETYPE_TEST_PRESENT
        return set;
    });
}

} // namespace
