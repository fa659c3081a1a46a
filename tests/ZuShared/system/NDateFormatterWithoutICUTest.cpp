// The date formatter on a system without ICU's internationalisation
// library: no text is made up; the formatter answers none, with or without
// a template, and the caller shows the date its own way.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/system/NDateFormatter.h"
#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLazyLibraryCases.h"

namespace {

std::string withoutICUDates()
{
    std::string failures;
    NSmartPtr<NDate> date = NMakeObject<NDate>(981173106.0);
    NSmartPtr<NString> formatTemplate;
    NString::withCString("yMMMd", formatTemplate);
    const NString* templates[] = { nullptr, formatTemplate.get() };
    for (const NString* each : templates) {
        NSmartPtr<NDateFormatter> formatter;
        if (each)
            NDateFormatter::withTemplate(const_cast<NString*>(each), formatter);
        else
            NDateFormatter::newInstance(formatter);
        if (!formatter) {
            failures += "no formatter object; ";
            continue;
        }
        NSmartPtr<NString> answer;
        formatter->stringFromDate(date, answer);
        if (answer)
            failures += "a date was formatted as \"" + answer->stdString() + "\"; ";
    }
    return failures;
}

TEST(NDateFormatterWithoutICU, NoTextIsMadeUp)
{
    NExpectWithoutLibrary<LibICUI18n>(withoutICUDates);
}

} // namespace
