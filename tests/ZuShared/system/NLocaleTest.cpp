#include "ZuShared/system/NLocale.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/system/NLocaleLinux.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"

using filetest::text;

TEST(NLocale, LanguageFromTheEnvironment)
{
    struct Case {
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        const char* answer;
    };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, nullptr, "en" },
        { nullptr, nullptr, nullptr, "C", "en" },
        { nullptr, nullptr, nullptr, "POSIX", "en" },
        { nullptr, nullptr, nullptr, "C.UTF-8", "en" },
        { nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE" },
        { nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS" },
        { nullptr, nullptr, nullptr, "fr", "fr" },
        { nullptr, nullptr, "pt_BR.UTF-8", "de_DE.UTF-8", "pt-BR" },
        { nullptr, "it_IT", "pt_BR", "de_DE", "it-IT" },
        { "nl_BE:fr_BE", "it_IT", nullptr, "de_DE", "nl-BE" },
        { "", "", "", "es_ES.UTF-8", "es-ES" },
        { "../../etc", nullptr, nullptr, "ja_JP.eucJP", "ja-JP" },
    };
    ScopedEnvironment environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.all ? c.all : "-") + " "
            + (c.messages ? c.messages : "-") + " " + (c.lang ? c.lang : "-"));
        environment.set("LANGUAGE", c.language);
        environment.set("LC_ALL", c.all);
        environment.set("LC_MESSAGES", c.messages);
        environment.set("LANG", c.lang);
        NSmartPtr<NString> language;
        NLocale::preferredLanguage(language);
        EXPECT_EQ(text(language), c.answer);
    }
    NSmartPtr<NLocale> locale;
    NLocale::newInstance(locale);
    ASSERT_TRUE(locale);
    EXPECT_STREQ(locale->className(), "NLocaleLinux");
    NLocale::newInstance(locale, 1);
    EXPECT_FALSE(locale) << "one implementation";
}
