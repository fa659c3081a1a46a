#include "filetransfer/QVPFTUtils.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"

namespace {

TEST(QVPFTUtils, PlainFileNames)
{
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        { "report.pdf", true },
        { "back\\slash", true },
        { " .. ", true },
        { "...", true },
        { "", false },
        { "   ", false },
        { "\t\n", false },
        { ".", false },
        { "..", false },
        { "a/b", false },
        { "../x", false },
        { "/etc/x", false },
        { "x/", false },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> name;
        NString::withUTF8String(c.name, name);
        EXPECT_EQ(QVPFTUtils::isValidFileName(name), c.valid) << '"' << c.name << '"';
    }
    EXPECT_FALSE(QVPFTUtils::isValidFileName(nullptr));
}

} // namespace
