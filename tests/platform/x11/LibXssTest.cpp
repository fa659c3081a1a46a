// libXss opened at the first suspension of the screen saver: every call
// looked up, or a refusal that says what is missing; and the display kept
// awake without it.

#include "platform/x11/LibXss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/X11ScreenSaver.h"
#include "tests/support/NLazyLibraryCases.h"
#include "tests/support/NLogCapture.h"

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

// Without libXss keeping the display awake does not suspend the screen
// saver and says once which file is missing and what to install, not that
// the server lacks the extension; the keep-awakes after it (and stop) go on
// without asking again. The library's loading comes before any request to
// the server, so the saver is given no display here; a session bus of none
// keeps the session's inhibitors out of it.
TEST(LibXss, WithoutTheLibraryTheScreenSaverIsNotSuspended)
{
    NExpectWithoutLibrary<vmac::LibXss>([] {
        std::string failures;
        NLogCapture capture;
        {
            vmac::X11ScreenSaver saver(nullptr);
            saver.setSessionBusForTesting(nullptr, "");
            for (int round = 0; round < 2; ++round) {
                saver.keepAwake(true);
                if (saver.isSuspended())
                    failures += "suspended at round " + std::to_string(round) + "; ";
                saver.keepAwake(false);
            }
            saver.keepAwake(true);
            saver.stop();
            if (saver.isSuspended())
                failures += "suspended after stop; ";
        }
        const std::string& text = capture.text();
        const std::string line
            = NLazyLibraryMissingLine("the X screen saver cannot be suspended", vmac::LibXss::kFile, "libxss1");
        const size_t lines = NLazyLibraryCount(text, line);
        if (lines != 1)
            failures += std::to_string(lines) + " lines \"" + line + "\" in " + text + "; ";
        if (text.find("MIT-SCREEN-SAVER") != std::string::npos)
            failures += "the server was said to lack the extension: " + text + "; ";
        return failures;
    });
}

} // namespace
