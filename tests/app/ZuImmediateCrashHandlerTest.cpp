#include "app/ZuImmediateCrashHandler.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

// The crash handler's set-up and upload pieces that run in an ordinary
// process. Whole crashes are tested by tests/app/crash/ with a program that
// crashes on purpose.

namespace {

std::string formBody(NDictionary* form, const char* boundary = kZuCrashReportBoundary)
{
    NSmartPtr<NString> text;
    if (boundary)
        NString::withCString(boundary, text);
    NSmartPtr<NData> body;
    ZuImmediateCrashHandler::generateFormData(form, text, body);
    EXPECT_TRUE(body);
    return body ? std::string(reinterpret_cast<const char*>(body->bytes()), body->length()) : std::string("(none)");
}

NSmartPtr<NDictionary> oneValue(NObject* value)
{
    NSmartPtr<NDictionary> form;
    NDictionary::withObjectForKey(value, NSTR("report"), form);
    return form;
}

} // namespace

TEST(ZuImmediateCrashHandler, FormDataOfTextAndNumbers)
{
    NSmartPtr<NString> text;
    NString::withCString("Gr\xc3\xbc\xc3\x9f" "e\nline two", text);
    EXPECT_EQ(formBody(oneValue(text)),
        "--0xKhTmLbOuNdArY\r\n"
        "Content-Disposition: form-data; name=\"report\"\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        "Gr\xc3\xbc\xc3\x9f" "e\nline two\r\n"
        "--0xKhTmLbOuNdArY--\r\n");

    struct Case {
        NSmartPtr<NNumber> number;
        const char* text;
    };
    NSmartPtr<NNumber> integer, large, negative, fraction, yes;
    NNumber::withInt(42, integer);
    NNumber::withUInt64(18446744073709551615ull, large);
    NNumber::withInt64(-7000000000, negative);
    NNumber::withDouble(1.5, fraction);
    NNumber::withBool(true, yes);
    const Case cases[] = { { integer, "42" }, { large, "18446744073709551615" }, { negative, "-7000000000" },
        { fraction, "1.5" }, { yes, "1" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formBody(oneValue(c.number)),
            std::string("--0xKhTmLbOuNdArY\r\n"
                        "Content-Disposition: form-data; name=\"report\"\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "\r\n")
                + c.text + "\r\n--0xKhTmLbOuNdArY--\r\n");
    }
}

TEST(ZuImmediateCrashHandler, FormDataRefusesOtherValuesAndEmptyInput)
{
    // A value that is neither text nor a number leaves an empty part and an
    // error line naming it and its class.
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(0, date);
    testing::internal::CaptureStderr();
    std::string body = formBody(oneValue(date));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, "--0xKhTmLbOuNdArY\r\n\r\n--0xKhTmLbOuNdArY--\r\n");
    NSmartPtr<NString> description;
    date->description(description);
    EXPECT_EQ(errors, "[CrashHandler] error: formValues contained illegal object {" + description->stdString()
            + "} of class NDate.\n");

    EXPECT_EQ(formBody(NMakeObject<NDictionary>()), "--0xKhTmLbOuNdArY--\r\n");
    EXPECT_EQ(formBody(nullptr), "");
    EXPECT_EQ(formBody(oneValue(NSTR("x")), nullptr), "");
}

TEST(ZuImmediateCrashHandler, VersionText)
{
    struct Case {
        const char* shortVersion;
        const char* build;
        const char* expected;
    };
    const Case cases[] = {
        { "1.2", "345", "1.2 (345)" },
        { nullptr, "345", "345" },
        { "", "345", "345" },
        { "1.2", nullptr, "1.2 ((null))" },
        { nullptr, nullptr, "(null)" },
    };
    for (const Case& c : cases) {
        char text[64];
        ZuImmediateCrashHandler::versionText(c.shortVersion, c.build, text, sizeof text);
        EXPECT_STREQ(text, c.expected);
    }
    char small[4];
    ZuImmediateCrashHandler::versionText("1.2", "345", small, sizeof small);
    EXPECT_STREQ(small, "1.2");
}

TEST(ZuImmediateCrashHandler, SystemNameFromOSRelease)
{
    struct Case {
        const char* text;
        const char* expected; // null: no name
    };
    const Case cases[] = {
        { "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
            "Debian GNU/Linux 12 (bookworm)" },
        { "PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\"" },
        { "PRETTY_NAME=\"With \\\"escapes\\\" and \\\\\"\n", "With \"escapes\" and \\" },
        { "NAME=Fedora\nVERSION_ID=40", "Fedora" },
        { "PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch" },
        { "# comment\nID=alpine\n", nullptr },
        { "", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char name[64] = "untouched";
        EXPECT_EQ(ZuImmediateCrashHandler::osNameFromRelease(c.text, name, sizeof name), c.expected != nullptr);
        if (c.expected)
            EXPECT_STREQ(name, c.expected);
    }
}

TEST(ZuImmediateCrashHandler, SignalThatCannotBeCaughtIsReported)
{
    ZuImmediateCrashHandler handler;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(handler.registerHandlerForSignal(SIGKILL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "[CrashHandler] error: signal handler setup for Killed failed with: Invalid argument (22).\n");
}

TEST(ZuImmediateCrashHandler, UploadCommand)
{
    char program[] = "zu";
    char option[] = "--crash-upload";
    char url[] = "https://crashes.example/misc/epic-fail";
    char other[] = "--dc";
    char* upload[] = { program, option, url, nullptr };
    char* bare[] = { program, option, nullptr };
    char* elsewhere[] = { program, other, option, nullptr };
    EXPECT_TRUE(ZuImmediateCrashHandler::isCrashUploadCommand(3, upload));
    EXPECT_TRUE(ZuImmediateCrashHandler::isCrashUploadCommand(2, bare));
    EXPECT_FALSE(ZuImmediateCrashHandler::isCrashUploadCommand(3, elsewhere));
    EXPECT_FALSE(ZuImmediateCrashHandler::isCrashUploadCommand(1, upload));

    NSmartPtr<NString> address;
    ZuImmediateCrashHandler::crashReportURL(address);
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->stdString().ends_with("/misc/epic-fail")) << address->stdString();
}
