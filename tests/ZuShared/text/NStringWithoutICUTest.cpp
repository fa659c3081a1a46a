// The strings on a system without ICU's libraries: ASCII case mapping,
// case-insensitive comparison and trimming work as with ICU; what only ICU
// can do (mapping and folding beyond ASCII, other white space, the
// normalization forms, legacy encodings) leaves the text as it is or is
// refused.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringEncoding.h"
#include "tests/support/NLazyLibraryCases.h"

namespace {

NSmartPtr<NString> withoutICUText(const char* utf8)
{
    NSmartPtr<NString> out;
    NString::withCString(utf8, out);
    return out;
}

enum class Operation { Upper, Lower, Trim, Decompose, Precompose };

std::string withoutICUApply(Operation operation, const char* input)
{
    NSmartPtr<NString> text = withoutICUText(input);
    NSmartPtr<NMutableString> out;
    switch (operation) {
    case Operation::Upper:
        text->uppercaseString(out);
        break;
    case Operation::Lower:
        text->lowercaseString(out);
        break;
    case Operation::Trim:
        text->stringByTrimmingWhitespace(out);
        break;
    case Operation::Decompose:
        text->decomposedString(out);
        break;
    case Operation::Precompose:
        text->precomposedString(out);
        break;
    }
    return out ? out->stdString() : std::string("(null)");
}

std::string withoutICUChecks()
{
    struct MappingCase {
        Operation operation;
        const char* input;
        const char* expected;
    };
    const MappingCase mappings[] = {
        // ASCII is mapped; "ß" and "É" need ICU and stay.
        { Operation::Upper, "abc stra\xC3\x9F" "e", "ABC STRA\xC3\x9F" "E" },
        { Operation::Lower, "ABC \xC3\x89T\xC3\x89", "abc \xC3\x89t\xC3\x89" },
        { Operation::Lower, "LocalHost", "localhost" },
        { Operation::Upper, "file.jpeg", "FILE.JPEG" },
        { Operation::Lower, "[@`{~] 09", "[@`{~] 09" },
        // ASCII white space, NEL among it, is trimmed; the ideographic
        // space needs ICU's character types and stays.
        { Operation::Trim, " \t\r\n abc \xC2\x85", "abc" },
        { Operation::Trim, "\xE3\x80\x80" "abc", "\xE3\x80\x80" "abc" },
        // No normalization: the text is left as it is.
        { Operation::Decompose, "\xC3\xA9", "\xC3\xA9" },
        { Operation::Precompose, "e\xCC\x81", "e\xCC\x81" },
    };
    std::string failures;
    for (const MappingCase& c : mappings) {
        const std::string got = withoutICUApply(c.operation, c.input);
        if (got != c.expected)
            failures += std::string("\"") + c.input + "\" gave \"" + got + "\", not \"" + c.expected + "\"; ";
    }
    struct CompareCase {
        const char* a;
        const char* b;
        bool equal;
    };
    const CompareCase comparisons[] = {
        { "HELLO World", "hello world", true },
        { "Settings.PLIST", "settings.plist", true },
        { "hello", "help", false },
        // Folding beyond ASCII needs ICU.
        { "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", false },
    };
    for (const CompareCase& c : comparisons) {
        const bool equal = withoutICUText(c.a)->compareWithOptions(withoutICUText(c.b), kNStringCaseInsensitive) == 0;
        if (equal != c.equal)
            failures += std::string(c.a) + (c.equal ? " differs from " : " equals ") + c.b + " ignoring case; ";
    }
    // A legacy encoding needs ICU's converters: refused, not guessed.
    NSmartPtr<NString> cyrillic;
    const unsigned char cp1251[] = { 0xCF, 0xF0, 0xE8 };
    NString::withBytes(cp1251, sizeof cp1251, kNStringEncodingWindowsCP1251, cyrillic);
    if (cyrillic)
        failures += "Windows-1251 text was decoded as \"" + cyrillic->stdString() + "\"; ";
    return failures;
}

TEST(NStringWithoutICU, AsciiCaseMappingFoldingAndTrimmingStayTheRestIsLeftAlone)
{
    NExpectWithoutLibrary<LibICUCommon>(withoutICUChecks);
}

} // namespace
