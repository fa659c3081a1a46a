// ICU's libraries opened by the first string, text encoding or date format
// that needs them: every call looked up under its versioned name, or a
// refusal that says what is missing.

#include "ZuShared/text/LibICU.h"

#include "tests/support/NLazyLibraryCases.h"

namespace {

TEST(LibICU, LoadsEveryCallOrSaysWhatIsMissing)
{
    {
        SCOPED_TRACE("the common library");
        N_EXPECT_LAZY_LIBRARY_CASES(LibICUCommon, N_LIBICUUC_FUNCTIONS, "u_charType_" U_ICU_VERSION_SHORT);
    }
    {
        SCOPED_TRACE("the internationalisation library");
        N_EXPECT_LAZY_LIBRARY_CASES(LibICUI18n, N_LIBICUI18N_FUNCTIONS, "udat_applyPattern_" U_ICU_VERSION_SHORT);
    }
    std::string why;
    const LibICUCommon* icu = LibICUCommon::shared(why);
    ASSERT_NE(icu, nullptr) << why;
    EXPECT_EQ(icu, LibICUCommon::used());
    EXPECT_EQ(icu->u_charType(0x2003), U_SPACE_SEPARATOR);
}

} // namespace
