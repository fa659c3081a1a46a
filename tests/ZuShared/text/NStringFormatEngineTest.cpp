#include "ZuShared/text/NStringFormatEngine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"
#include "tests/ZuShared/text/TextTestSupport.h"

namespace {

using texttest::text;
using Arg = NFormatArgument;

// Collects UTF-16 units, the way a string or a text output does.
class UnitSink final : public NFormatSink {
public:
    void writeUnits(const NChar* units, size_t count) override { m_units.insert(m_units.end(), units, units + count); }
    void writeUTF8(const uint8_t* bytes, size_t count) override
    {
        std::vector<NChar> decoded(count + 1);
        int64_t written = 0;
        NUTF8ToUTF16(decoded.data(), bytes, int64_t(count), &written);
        m_units.insert(m_units.end(), decoded.begin(), decoded.begin() + written);
    }
    void writeASCII(const char* text, size_t count) override
    {
        for (size_t i = 0; i < count; ++i)
            m_units.push_back(NChar(uint8_t(text[i])));
    }
    void writeRepeated(NChar unit, size_t count) override { m_units.insert(m_units.end(), count, unit); }
    void writeString(NString* string) override
    {
        m_units.insert(m_units.end(), string->characters(), string->characters() + string->length());
    }
    std::string utf8() const
    {
        std::vector<uint8_t> bytes(m_units.size() * 3 + 1);
        int64_t written = 0;
        NUTF16ToUTF8(bytes.data(), m_units.data(), int64_t(m_units.size()), nullptr, &written, true);
        return std::string(bytes.begin(), bytes.begin() + written);
    }

    std::vector<NChar> m_units;
};

std::vector<NChar> toUnits(const std::string& utf8)
{
    std::vector<NChar> units(utf8.size() + 1);
    int64_t count = 0;
    NUTF8ToUTF16(units.data(), reinterpret_cast<const uint8_t*>(utf8.data()), int64_t(utf8.size()), &count);
    units.resize(size_t(count));
    return units;
}

struct FormatCase {
    std::string format;
    std::vector<Arg> arguments;
    std::string expected;
    int conversions;
};

// Runs one case through the three paths that share the engine: the UTF-8
// format into a UTF-8 buffer and into units, and the UTF-16 form of the
// format into units.
void checkCase(const FormatCase& c)
{
    SCOPED_TRACE("format \"" + c.format + "\"");
    NUTF8TextBuffer buffer;
    int count = NStringFormatEngine::formatUTF8WithArguments(buffer, c.format.data(), c.format.size(),
        c.arguments.data(), c.arguments.size());
    EXPECT_EQ(std::string(buffer.data(), buffer.length()), c.expected);
    EXPECT_EQ(count, c.conversions);

    UnitSink units;
    NStringFormatEngine::formatUTF8WithArguments(units, c.format.data(), c.format.size(), c.arguments.data(),
        c.arguments.size());
    EXPECT_EQ(units.utf8(), c.expected);

    // The UTF-16 form, where the format has one.
    if (NUTF8UTF16Length(reinterpret_cast<const uint8_t*>(c.format.data()), int64_t(c.format.size())) < 0)
        return;
    std::vector<NChar> format = toUnits(c.format);
    UnitSink fromUnits;
    count = NStringFormatEngine::formatUnitsWithArguments(fromUnits, format.data(), format.size(), c.arguments.data(),
        c.arguments.size());
    EXPECT_EQ(fromUnits.utf8(), c.expected);
    EXPECT_EQ(count, c.conversions);
}

TEST(NStringFormatEngine, Integers)
{
    const FormatCase cases[] = {
        { "%d", { Arg::withInteger(-5) }, "-5", 1 },
        { "%5d", { Arg::withInteger(-42) }, "  -42", 1 },
        { "%05d", { Arg::withInteger(-42) }, "-0042", 1 },
        { "%-5d", { Arg::withInteger(42) }, "   42", 1 }, // "-" stops zero padding only
        { "%-05d", { Arg::withInteger(42) }, "   42", 1 },
        { "%+d", { Arg::withInteger(7) }, "+7", 1 },
        { "% d", { Arg::withInteger(7) }, " 7", 1 },
        { "%+ d", { Arg::withInteger(7) }, "+7", 1 },
        { "%i", { Arg::withInteger(INT32_MIN) }, "-2147483648", 1 },
        { "%d", { Arg::withInteger(0x100000001LL) }, "1", 1 }, // plain %d takes 32 bits
        { "%ld", { Arg::withInteger(0x100000001LL) }, "4294967297", 1 },
        { "%lld", { Arg::withInteger(INT64_MIN) }, "-9223372036854775808", 1 },
        { "%zd %jd %td", { Arg::withInteger(-1), Arg::withInteger(1LL << 40), Arg::withInteger(-(1LL << 40)) },
            "-1 1099511627776 -1099511627776", 3 },
        { "%zu", { Arg::withInteger(-1) }, "18446744073709551615", 1 },
        { "%u", { Arg::withInteger(-1) }, "4294967295", 1 },
        { "%lu", { Arg::withInteger(-1) }, "18446744073709551615", 1 },
        { "%hd %hhd", { Arg::withInteger(70000), Arg::withInteger(300) }, "70000 300", 2 }, // h is ignored
        { "%x", { Arg::withInteger(255) }, "ff", 1 },
        { "%X", { Arg::withInteger(255) }, "FF", 1 },
        { "%08X", { Arg::withInteger(255) }, "000000FF", 1 },
        { "%+x", { Arg::withInteger(255) }, "+ff", 1 },
        { "%llx", { Arg::withInteger(-1) }, "ffffffffffffffff", 1 },
        { "%o", { Arg::withInteger(8) }, "10", 1 },
        { "%b", { Arg::withInteger(5) }, "101", 1 },
        { "%lb", { Arg::withInteger(1LL << 40) }, "1" + std::string(40, '0'), 1 },
        { "%p", { Arg::withPointer(reinterpret_cast<void*>(0xABCDEF12345ULL)) }, "abcdef12345", 1 },
        { "%p", { Arg::withPointer(nullptr) }, "0", 1 },
        { "%4.4X", { Arg::withInteger(0) }, "   0", 1 }, // precision only for floating point
        { "%12d|", { Arg::withInteger(1) }, "           1|", 1 },
    };
    for (const FormatCase& c : cases)
        checkCase(c);
}

TEST(NStringFormatEngine, FixedPointAndFloating)
{
    const FormatCase cases[] = {
        { "%.2f", { Arg::withReal(12.34) }, "12.34", 1 },
        { "%.2f", { Arg::withReal(0.29) }, "0.29", 1 },
        { "%.0f", { Arg::withReal(2.5) }, "2", 1 }, // as C rounds: the exact value, ties to even
        { "%.0f", { Arg::withReal(3.5) }, "4", 1 },
        { "%.3f", { Arg::withReal(962331889350824.0) }, "962331889350824.000", 1 },
        { "%f", { Arg::withReal(-0.0) }, "-0.000000", 1 },
        { "%.0f", { Arg::withReal(-0.0) }, "-0", 1 },
        { "%+.1f", { Arg::withReal(-0.0) }, "-0.0", 1 },
        { "%f", { Arg::withReal(1.5) }, "1.500000", 1 },
        { "%.2f", { Arg::withReal(-0.001) }, "-0.00", 1 },
        { "%06.2f", { Arg::withReal(3.14159) }, "003.14", 1 },
        { "%-06.2f", { Arg::withReal(3.14159) }, "003.14", 1 },
        { "%+.1f", { Arg::withReal(2) }, "+2.0", 1 },
        { "%8.3f|", { Arg::withReal(-1.0005) }, "  -1.000|", 1 }, // -1.000499999... in binary
        { "%.f", { Arg::withReal(2.5) }, "2", 1 }, // a point without digits is precision 0
        { "%f", { Arg::withReal(0.0) }, "0.000000", 1 },
        { "%.18f", { Arg::withReal(0.5) }, "0.500000000000000000", 1 },
        { "%f", { Arg::withReal(1e20) }, "100000000000000000000.000000", 1 },
        { "%.20f", { Arg::withReal(0.25) }, "0.25000000000000000000", 1 },
        { "%f", { Arg::withReal(NAN) }, "nan", 1 },
        { "%f %f", { Arg::withReal(INFINITY), Arg::withReal(-INFINITY) }, "inf -inf", 2 },
        { "%300f", { Arg::withReal(1) }, std::string(256 - 8, ' ') + "1.000000", 1 },
        // e, E, g, G take their double and print as C does; the next
        // conversion gets its own argument.
        { "%e|%d", { Arg::withReal(1.5), Arg::withInteger(7) }, "1.500000e+00|7", 2 },
        { "%E", { Arg::withReal(-12345.678) }, "-1.234568E+04", 1 },
        { "%.3g %g %G", { Arg::withReal(0.00012345), Arg::withReal(100000), Arg::withReal(1e-10) },
            "0.000123 100000 1E-10", 3 },
        { "%-10.2e|", { Arg::withReal(3.0) }, "3.00e+00  |", 1 },
        { "%+012.3e", { Arg::withReal(3.0) }, "+003.000e+00", 1 },
    };
    for (const FormatCase& c : cases)
        checkCase(c);
}

TEST(NStringFormatEngine, CharactersStringsAndObjects)
{
    static const NChar wide[] = { 'w', 0xE9, 0xD83D, 0xDE00, 0 };
    NSmartPtr<NObject> object = NMakeObject<NObject>();
    const FormatCase cases[] = {
        { "%c", { Arg::withInteger(0xE9) }, "\xc3\xa9", 1 }, // U+00E9, no sign extension
        { "%c", { Arg::withInteger(0x141) }, "A", 1 },        // the low byte
        { "%C", { Arg::withInteger(0xE9) }, "\xc3\xa9", 1 },
        { "%C", { Arg::withInteger(0x263A) }, "\xe2\x98\xba", 1 },
        { "%5c|", { Arg::withInteger('x') }, "x|", 1 },       // no width for characters
        { "%s", { Arg::withCString("caf\xc3\xa9") }, "caf\xc3\xa9", 1 },
        { "%5s", { Arg::withCString("ab") }, "   ab", 1 },
        { "%-5s|", { Arg::withCString("ab") }, "ab   |", 1 },
        { "%05s", { Arg::withCString("ab") }, "   ab", 1 },
        { "%4s", { Arg::withCString("\xc3\xa9") }, "   \xc3\xa9", 1 }, // width in units
        { "<%s>", { Arg::withCString("bad\xc0\xaf") }, "<>", 1 }, // not UTF-8: nothing at all
        { "<%5s>", { Arg::withCString(nullptr) }, "<>", 1 },
        { "%S", { Arg::withUnits(wide) }, "w\xc3\xa9\xf0\x9f\x98\x80", 1 },
        { "%ls|%-6S|", { Arg::withUnits(wide), Arg::withUnits(wide) },
            "w\xc3\xa9\xf0\x9f\x98\x80|w\xc3\xa9\xf0\x9f\x98\x80  |", 2 },
        { "%N %O %n %@", { Arg::withObject(object), Arg::withObject(nullptr), Arg::withObject(NSTR("str")),
                             Arg::withObject(NSTR("\u20ac")) },
            "NObject (null) str \xe2\x82\xac", 4 },
        { "%10N|", { Arg::withObject(NSTR("x")) }, "x|", 1 },
    };
    for (const FormatCase& c : cases)
        checkCase(c);
}

TEST(NStringFormatEngine, ScanningEdges)
{
    const FormatCase cases[] = {
        { "plain text", {}, "plain text", 0 },
        { "", {}, "", 0 },
        { "100%%", {}, "100%", 1 },
        { "%%%%", {}, "%%", 2 },
        { "abc%", {}, "abc%", 0 },          // a lone "%" at the end is written
        { "abc%-", {}, "abc", 0 },          // only flags: dropped
        { "abc%+ 0", {}, "abc", 0 },
        { "abc%5", {}, "abc%5", 0 },        // the end inside a specification
        { "abc%5.", {}, "abc%5.", 0 },
        { "abc%5.2", {}, "abc%5.2", 0 },
        { "abc%5l", {}, "abc%5l", 0 },
        { "%k%d", { Arg::withInteger(5) }, "5", 1 }, // unknown: dropped, takes nothing
        { "a%yb", {}, "ab", 0 },
        { "%4097d", { Arg::withInteger(1) }, std::string(4095, ' ') + "1", 1 }, // widths are capped
        { "%99999999999d", { Arg::withInteger(1) }, "d", 0 }, // ten digits at most, then "9" is unknown
        { "%d %d", { Arg::withInteger(1) }, "1 0", 2 },      // arguments run out: zero
        { "%s %d", { Arg::withInteger(1), Arg::withInteger(2) }, " 2", 2 }, // wrong kind: null
        { "a\xff" "b%dc", { Arg::withInteger(5) }, "a5c", 1 }, // a literal run stops at a bad byte
        { "\xe2\x82\xac%d\xe2\x82\xac", { Arg::withInteger(1) }, "\xe2\x82\xac" "1\xe2\x82\xac", 1 },
    };
    for (const FormatCase& c : cases)
        checkCase(c);

    // A zero ends the format; right after "%" it takes the "%" with it.
    const char format[] = "ab%\0cd";
    NUTF8TextBuffer buffer;
    NStringFormatEngine::formatUTF8WithArguments(buffer, format, sizeof format - 1, nullptr, 0);
    EXPECT_STREQ(buffer.data(), "ab");
    buffer.clear();
    const char format2[] = "ab\0%d";
    NStringFormatEngine::formatUTF8WithArguments(buffer, format2, sizeof format2 - 1, nullptr, 0);
    EXPECT_STREQ(buffer.data(), "ab");
    const NChar units[] = { 'x', '%', 0, 'd' };
    UnitSink sink;
    NStringFormatEngine::formatUnitsWithArguments(sink, units, 4, nullptr, 0);
    EXPECT_EQ(sink.utf8(), "x");
}

// The variadic entry points read each argument with its real C type.
TEST(NStringFormatEngine, VariadicEntryPoints)
{
    NSmartPtr<NString> s;
    NString::withCStringFormat(s, "%d|%ld|%lld|%u|%c|%s|%f|%e|%zu|%p|%N", -1, 1L << 40, -(1LL << 50), 4000000000u,
        0xE9, "str", 0.5, 2.0, size_t(7), reinterpret_cast<void*>(0xff), NSTR("obj"));
    EXPECT_EQ(text(s), "-1|1099511627776|-1125899906842624|4000000000|\xc3\xa9|str|0.500000|2.000000e+00|7|ff|obj");
    EXPECT_FALSE(s->isMutable());

    static const NChar key[] = { 'k', 'e', 'y', 0 };
    NString::withFormat(s, NSTR("%S=%d"), key, 42);
    EXPECT_EQ(text(s), "key=42");
    NString::withFormat(s, "%s=%d", "c", 1);
    EXPECT_EQ(text(s), "c=1");

    NSmartPtr<NMutableString> m;
    NMutableString::create(m);
    EXPECT_EQ(m->appendFormat(NSTR("%d%%%q"), 5), 2);
    EXPECT_EQ(m->appendCFormat(" %s %g", "\xc3\xa9", 0.25), 2);
    EXPECT_EQ(text(m), "5% \xc3\xa9 0.25");
    NMutableString::withFormat(m, NSTR("[%5s]"), "ab");
    EXPECT_EQ(text(m), "[   ab]");
    NMutableString::withFormat(m, "<%C>", 0x41);
    EXPECT_EQ(text(m), "<A>");

    // A format string that is the very string appended to.
    NMutableString::withFormat(m, "%%d/");
    m->appendFormat(m, 9);
    EXPECT_EQ(text(m), "%d/9/");

    // A holder passes its object.
    NSmartPtr<NString> held = texttest::utf8("held");
    NString::withFormat(s, "%N|%@", held, NSmartPtr<NString>());
    EXPECT_EQ(text(s), "held|(null)");

    NSmartPtr<NString> appended;
    NSTR("n=")->stringByAppendingFormat(appended, NSTR("%d"), 3);
    EXPECT_EQ(text(appended), "n=3");
}

// Decimal and hexadecimal integers with flags and widths that mean the same
// as in C, and %e/%g in full, against the C library on random values.
TEST(NStringFormatEngine, AgreesWithCLibraryOnRandomValues)
{
    std::mt19937_64 random(117);
    const char* integerFormats[] = { "%d", "%5d", "%012d", "%+d", "% 8d", "%x", "%08X", "%o", "%u", "%20lld",
        "%+015lld", "%llx" };
    const char* realFormats[] = { "%e", "%.3e", "%-12.4E|", "%+g", "%.10g", "%012.5G", "% e" };
    for (int n = 0; n < 3000; ++n) {
        int64_t wide = int64_t(random());
        if (n % 3 == 0)
            wide >>= random() % 60;
        int32_t narrow = int32_t(wide);
        const char* format = integerFormats[n % (sizeof integerFormats / sizeof *integerFormats)];
        bool isWide = std::strstr(format, "ll") != nullptr;
        char expected[128];
        if (isWide)
            snprintf(expected, sizeof expected, format, static_cast<long long>(wide));
        else
            snprintf(expected, sizeof expected, format, narrow);
        NUTF8TextBuffer ours;
        if (isWide)
            ours.appendFormat(format, static_cast<long long>(wide));
        else
            ours.appendFormat(format, narrow);
        ASSERT_STREQ(ours.data(), expected) << format << " " << wide;

        double real = std::ldexp(double(int64_t(random() >> 11)) / double(1LL << 52), int(random() % 200) - 100);
        if (random() % 2)
            real = -real;
        format = realFormats[n % (sizeof realFormats / sizeof *realFormats)];
        snprintf(expected, sizeof expected, format, real);
        NUTF8TextBuffer floating;
        floating.appendFormat(format, real);
        ASSERT_STREQ(floating.data(), expected) << format << " " << real;
    }
}

// A random double: any finite bit pattern, values with few decimals, exact
// ties of the decimal rounding, zeros of either sign and tiny magnitudes.
double formatRandomReal(std::mt19937_64& random)
{
    switch (random() % 6) {
    case 0: {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return std::isfinite(value) ? value : 1.0;
    }
    case 1:
        return double(int64_t(random() % 4000000000000000LL) - 2000000000000000LL) / std::pow(10.0, double(random() % 12));
    case 2:
        return (double(int64_t(random() % 2000001) - 1000000) + 0.5) / std::pow(2.0, double(random() % 8));
    case 3:
        return random() % 2 ? 0.0 : -0.0;
    case 4:
        return std::ldexp(double(random() >> 11), int(random() % 2100) - 1100);
    default:
        return std::ldexp(double(int64_t(random() >> 11)) / double(1LL << 52), int(random() % 120) - 60)
            * (random() % 2 ? 1 : -1);
    }
}

// Every %f, %e, %E, %g and %G prints what the C library prints: digits,
// rounding and the sign of -0.0, over many random values, precisions,
// widths and flags. The minus flag is left out of %f, which pads on the
// left whatever it is given.
TEST(NStringFormatEngine, FloatingConversionsMatchTheCLibrary)
{
    std::mt19937_64 random(2117);
    const char conversions[] = { 'f', 'e', 'E', 'g', 'G' };
    for (int n = 0; n < 60000; ++n) {
        double real = formatRandomReal(random);
        char conversion = conversions[random() % 5];
        std::string format = "%";
        for (char flag : { '+', ' ', '0', '-' }) {
            if (flag == '-' && conversion == 'f')
                continue;
            if (random() % 4 == 0)
                format += flag;
        }
        if (random() % 3 == 0)
            format += std::to_string(1 + random() % 40);
        if (random() % 4 != 0) {
            uint64_t precision = random() % 8 == 0 ? random() % 120 : random() % 21;
            format += "." + std::to_string(precision);
        }
        format += conversion;
        int length = snprintf(nullptr, 0, format.c_str(), real);
        std::vector<char> expected(size_t(length) + 1);
        snprintf(expected.data(), expected.size(), format.c_str(), real);
        NUTF8TextBuffer ours;
        ours.appendFormat(format.c_str(), real);
        ASSERT_STREQ(ours.data(), expected.data()) << format << " of " << std::hexfloat << real;
    }
}

} // namespace
