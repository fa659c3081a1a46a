// libpulse opened when the session's sound is first opened: every call
// looked up, or a refusal that says what is missing; and the sound not
// opened on a system without it.

#include "platform/pulse/LibPulse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pulse/PulseSound.h"
#include "tests/support/NLazyLibraryCases.h"

TEST(LibPulse, LoadsEveryCallOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t code;
        const char* why;
    };
    const Case cases[] = {
        { "the installed library", vmac::LibPulse::kFile, kNResultOK, "" },
        { "no library", "libpulse-missing-for-test.so.0", kNResultNotFound, "libpulse-missing-for-test.so.0" },
        { "a library without the calls", "libz.so.1", kNResultNotFound, "libz.so.1 has no pa_channel_map_init_extend" },
        { "no file named", nullptr, kNResultNotFound, "no library named" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::LibPulse calls;
        std::string why;
        EXPECT_EQ(vmac::LibPulse::load(c.file, calls, why).m_code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        std::vector<bool> present;
#define LIBPULSE_TEST_PRESENT(name) present.push_back(calls.name != nullptr);
        VMAC_LIBPULSE_FUNCTIONS(LIBPULSE_TEST_PRESENT)
#undef LIBPULSE_TEST_PRESENT
        for (size_t i = 0; i < present.size(); ++i)
            EXPECT_EQ(present[i], c.code == kNResultOK) << "call " << i;
    }
}

// Without libpulse the session's sound is refused, again at a second try,
// with the reason the host's log line gives ("no sound is shared: " and
// it): which file is missing, why, and what to install. No sound is handed
// out, and nothing of it is left to stop.
TEST(LibPulse, WithoutTheLibraryNoSoundIsOpened)
{
    NExpectWithoutLibrary<vmac::LibPulse>([] {
        std::string failures;
        const std::string line = NLazyLibraryMissingLine("no sound is shared", vmac::LibPulse::kFile, "libpulse0");
        for (const char* server : { static_cast<const char*>(nullptr), "unix:/nonexistent/pulse/native" }) {
            NSmartPtr<vmac::PulseSound> sound;
            std::string reason;
            const int32_t code = vmac::PulseSound::open(server, sound, reason).m_code;
            if (code != kNResultNotFound)
                failures += std::string("open(") + (server ? server : "null") + ") gave " + std::to_string(code) + "; ";
            if (sound)
                failures += "a sound was handed out; ";
            if ("no sound is shared: " + reason != line)
                failures += "the reason was \"" + reason + "\"; ";
        }
        return failures;
    });
}
