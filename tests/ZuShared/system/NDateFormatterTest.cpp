#include "ZuShared/system/NDateFormatter.h"

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <string>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::text;

TEST(NDateFormatter, ShortStylesAndTemplatesInTheLocale)
{
    // The tests run with TZ=UTC; the locale is pinned for the expected texts
    // and put back afterwards.
    std::string previousLocale = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    NSmartPtr<NDate> date = NMakeObject<NDate>(981173106.0); // 2001-02-03 04:05:06 UTC

    NSmartPtr<NDateFormatter> formatter;
    NDateFormatter::newInstance(formatter);
    ASSERT_TRUE(formatter);
    EXPECT_STREQ(formatter->className(), "NDateFormatterLinux");
    NSmartPtr<NString> answer;
    formatter->stringFromDate(date, answer);
    // ICU puts a narrow no-break space before the day period.
    EXPECT_EQ(text(answer), "2/3/01, 4:05\u202FAM");

    struct Case {
        const char* formatTemplate;
        const char* answer;
    };
    const Case cases[] = {
        { "yyyyMMdd", "02/03/2001" },
        { "yMMMd", "Feb 3, 2001" },
        { "Hms", "04:05:06" },
        { "EEEE", "Saturday" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formatTemplate);
        NSmartPtr<NString> formatTemplate;
        NString::withCString(c.formatTemplate, formatTemplate);
        NDateFormatter::withTemplate(formatTemplate, formatter);
        ASSERT_TRUE(formatter);
        formatter->stringFromDate(date, answer);
        EXPECT_EQ(text(answer), c.answer);
    }
    formatter->stringFromDate(nullptr, answer);
    EXPECT_FALSE(answer);

    // A German formatter orders the same fields its own way.
    uloc_setDefault("de_DE", &status);
    NDateFormatter::withTemplate(NSTR("yyyyMMdd"), formatter);
    formatter->stringFromDate(date, answer);
    EXPECT_EQ(text(answer), "03.02.2001");
    uloc_setDefault(previousLocale.c_str(), &status);
}
