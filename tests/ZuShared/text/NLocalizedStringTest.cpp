#include "ZuShared/text/NLocalizedString.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NLogCapture.h"

namespace {

TEST(NLocalizedString, TextWithoutTranslationComesBackUnchanged)
{
    const char* texts[] = { "Settings", "Remote user %N", "" };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        NSmartPtr<NString> expected;
        NString::withCString(text, expected);
        NSmartPtr<NString> localized;
        NLocalizedString(text, "[Mac] Settings - window title", localized);
        ASSERT_TRUE(localized);
        EXPECT_TRUE(NIsEqual(localized, expected));
        NSmartPtr<NString> commentFirst;
        NLocalizedStringCommentFirst("[Mac] Settings - window title", text, commentFirst);
        EXPECT_TRUE(NIsEqual(commentFirst, expected));
        NSmartPtr<NString> byKey;
        NLocalizedStringWithKey(expected, byKey);
        EXPECT_TRUE(NIsEqual(byKey, expected));
    }
}

TEST(NLocalizedString, NullTextGivesNullWhateverTheComment)
{
    NSmartPtr<NString> out;
    NString::withCString("stale", out);
    NLocalizedString(nullptr, "comment", out);
    EXPECT_FALSE(out);
    NString::withCString("stale", out);
    NLocalizedString(nullptr, nullptr, out);
    EXPECT_FALSE(out);
    NString::withCString("stale", out);
    NLocalizedStringWithKey(nullptr, out);
    EXPECT_FALSE(out);
}

// Tables beside the test program, for a language no system has, with the
// preferred language set through LANGUAGE. Everything goes when the test
// ends, and the lookup forgets what it read.
class LocalizedTables : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "translations";
        std::filesystem::create_directories(m_folder);
        m_environment.set("LANGUAGE", nullptr);
        m_environment.set("LC_ALL", nullptr);
        m_environment.set("LC_MESSAGES", nullptr);
        m_environment.set("LANG", nullptr);
    }
    void TearDown() override
    {
        for (const std::string& name : m_written)
            std::filesystem::remove(m_folder / name);
        std::error_code ignored;
        std::filesystem::remove(m_folder, ignored); // only when empty
        NLocalizedStringReloadTables();
    }
    void writeTable(const std::string& language, const std::string& text)
    {
        std::string name = language + ".strings";
        std::ofstream(m_folder / name, std::ios::binary) << text;
        m_written.push_back(name);
    }
    void useLanguage(const char* language)
    {
        m_environment.set("LANGUAGE", language);
        NLocalizedStringReloadTables();
    }
    static std::string localized(const char* english)
    {
        NSmartPtr<NString> out;
        NLocalizedString(english, "[Mac] Test - label", out);
        return out ? out->stdString() : std::string("(null)");
    }

    std::filesystem::path m_folder;
    std::vector<std::string> m_written;
    ScopedEnvironment m_environment;
};

const char kGermanTable[] = "/* [Mac] Settings - window title */\n"
                            "\"Settings\" = \"Einstellungen\";\n"
                            "// a line comment\n"
                            "\"Remote user %N\"=\"Benutzer %N aus der Ferne\" ;\n"
                            "\"Say \\\"hi\\\"\\n\" = \"Sag \\u201Ehallo\\u201C\\tnun\";\n"
                            "\"Stra\xc3\x9f" "e\" = \"Stra\xc3\x9f" "e (de)\";\n";

TEST_F(LocalizedTables, TheTableOfThePreferredLanguageOverridesTheEnglishText)
{
    writeTable("x-zutest", kGermanTable);
    useLanguage("x_zutest");
    EXPECT_EQ(localized("Settings"), "Einstellungen");
    // Conversions are part of the key; the caller formats the result.
    EXPECT_EQ(localized("Remote user %N"), "Benutzer %N aus der Ferne");
    EXPECT_EQ(localized("Say \"hi\"\n"), "Sag \u201Ehallo\u201C\tnun");
    EXPECT_EQ(localized("Stra\xc3\x9f" "e"), "Stra\xc3\x9f" "e (de)");
    // What the table lacks stays English; null stays null.
    EXPECT_EQ(localized("Quit"), "Quit");
    EXPECT_EQ(localized("settings"), "settings");
    EXPECT_EQ(localized(nullptr), "(null)");
    NSmartPtr<NString> byKey;
    NLocalizedStringWithKey(NSTR("Settings"), byKey);
    EXPECT_EQ(byKey->stdString(), "Einstellungen");

    // A region without a table of its own takes the language's.
    useLanguage("x_zutest_RG.UTF-8");
    EXPECT_EQ(localized("Settings"), "Einstellungen");
    // Another language has no table: English.
    useLanguage("x_other");
    EXPECT_EQ(localized("Settings"), "Settings");
}

TEST_F(LocalizedTables, AMalformedTableIsSaidAndEnglishIsUsed)
{
    const char* const tables[] = {
        "\"Settings\" = \"Einstellungen\"\n\"Quit\" = \"Beenden\";\n", // a ";" missing
        "\"Settings\" = \"Einstellungen;\n",                          // a text not closed
        "/* never closed\n\"Settings\" = \"Einstellungen\";\n",
        "\"Settings\" = \"\\x\";\n",                                  // an unknown escape
        "\"Settings\" = \"\\u12\";\n",                                // a short \u
        "\"A\xff\" = \"B\";\n",                                         // no UTF-8
    };
    for (const char* table : tables) {
        SCOPED_TRACE(table);
        writeTable("x-zutest", table);
        NLogCapture log;
        useLanguage("x_zutest");
        EXPECT_EQ(localized("Settings"), "Settings");
        EXPECT_TRUE(log.contains("translation table")) << log.text();
    }
}

} // namespace
