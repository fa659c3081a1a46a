// libXss opened at the first suspension of the screen saver: every call
// looked up, or a refusal that says what is missing.

#include "platform/x11/LibXss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LibXss, LoadsEveryCallOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t code;
        const char* why;
    };
    const Case cases[] = {
        { "the installed library", vmac::LibXss::kFile, kNResultOK, "" },
        { "no library", "libXss-missing-for-test.so.1", kNResultNotFound, "libXss-missing-for-test.so.1" },
        { "a library without the calls", "libz.so.1", kNResultNotFound, "libz.so.1 has no XScreenSaverQueryExtension" },
        { "no file named", nullptr, kNResultNotFound, "no library named" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::LibXss calls;
        std::string why;
        EXPECT_EQ(vmac::LibXss::load(c.file, calls, why).m_code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        std::vector<bool> present;
#define LIBXSS_TEST_PRESENT(name) present.push_back(calls.name != nullptr);
        VMAC_LIBXSS_FUNCTIONS(LIBXSS_TEST_PRESENT)
#undef LIBXSS_TEST_PRESENT
        for (size_t i = 0; i < present.size(); ++i)
            EXPECT_EQ(present[i], c.code == kNResultOK) << "call " << i;
    }
}

} // namespace
