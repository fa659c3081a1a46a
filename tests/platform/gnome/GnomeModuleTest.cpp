// The GNOME back end's module opened by the program: every call looked up,
// or a refusal that says what is missing, with Debian's packages when a
// library the module needs is the missing file.

#include "platform/gnome/GnomeModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GnomeModule, LoadsEveryCallOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t code;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
    };
    const Case cases[] = {
        { "the built module", ZU_GNOME_MODULE_PATH, kNResultOK, {}, {} },
        { "no module", "/nonexistent-zu-folder/libzu-gnome.so", kNResultNotFound,
            { "/nonexistent-zu-folder/libzu-gnome.so: cannot open shared object file" }, { "Debian" } },
        { "a library the module needs is missing", ZU_TEST_NEEDS_GONE_PATH, kNResultNotFound,
            { "libzu_test_gone.so: cannot open shared object file",
                "Debian's packages libglib2.0-0, libpipewire-0.3-0, libwayland-client0 and libxkbcommon0 hold the libraries it needs" },
            {} },
        { "a library without the calls", "libz.so.1", kNResultNotFound, { "libz.so.1 has no zu_gnome_desktop_open" },
            { "Debian" } },
        { "no file named", nullptr, kNResultNotFound, { "no library named" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::GnomeModule calls;
        std::string why;
        EXPECT_EQ(vmac::GnomeModule::load(c.file, calls, why).m_code, c.code) << why;
        for (const std::string& text : c.said)
            EXPECT_NE(why.find(text), std::string::npos) << why;
        for (const std::string& text : c.notSaid)
            EXPECT_EQ(why.find(text), std::string::npos) << why;
        std::vector<bool> present;
#define GNOME_MODULE_TEST_PRESENT(name) present.push_back(calls.name != nullptr);
        VMAC_GNOME_MODULE_FUNCTIONS(GNOME_MODULE_TEST_PRESENT)
#undef GNOME_MODULE_TEST_PRESENT
        for (size_t i = 0; i < present.size(); ++i)
            EXPECT_EQ(present[i], c.code == kNResultOK) << "call " << i;
    }
}

} // namespace
