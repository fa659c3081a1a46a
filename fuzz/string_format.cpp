// Feeds arbitrary format strings to the formatter with a fixed array of
// arguments of every kind, so that no input can make it read an argument
// that is not there. Checks that the UTF-8 output is well-formed, that the
// UTF-8 and UTF-16 sinks agree, and that the output stays within the width
// limit's reach. Beside that, one floating or integer conversion built from
// the input's first bytes (value, conversion, flags, width, precision) must
// print exactly what the C library prints, wherever this formatter means the
// same as C: every flag of %e %E %g %G, every flag but "-" of %f (which
// pads on the left whatever it is given), and for integers the flags and
// widths without a precision.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringFormatEngine.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"
#include "fuzz/FuzzSupport.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class UnitCollector final : public NFormatSink {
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

    // UTF-8 with U+FFFD for every unit that has no UTF-8 form.
    std::string utf8() const
    {
        std::string out;
        for (size_t i = 0; i < m_units.size(); ++i) {
            uint8_t bytes[4];
            int64_t written = 0;
            NChar unit = m_units[i];
            uint32_t value = unit;
            if ((unit & 0xFC00) == 0xD800 && i + 1 < m_units.size() && (m_units[i + 1] & 0xFC00) == 0xDC00)
                value = 0x10000 + (uint32_t(unit - 0xD800) << 10) + (m_units[++i] - 0xDC00);
            else if ((unit & 0xF800) == 0xD800)
                value = 0xFFFD;
            NUTF8EncodeCodePoint(value, bytes, written);
            out.append(reinterpret_cast<char*>(bytes), size_t(written));
        }
        return out;
    }

    std::vector<NChar> m_units;
};

const NChar kWide[] = { 'w', 0xE9, 0xD83D, 0xDE00, 0xDC00, 0 };

void compareWithCLibrary(const uint8_t* data, size_t size)
{
    if (size < 12)
        return;
    const char conversions[] = { 'f', 'e', 'E', 'g', 'G', 'd', 'i', 'u', 'x', 'X', 'o' };
    char conversion = conversions[data[8] % sizeof conversions];
    bool real = conversion == 'f' || conversion == 'e' || conversion == 'E' || conversion == 'g' || conversion == 'G';
    bool isSigned = conversion == 'd' || conversion == 'i';
    std::string format = "%";
    const char flags[] = { '+', ' ', '0', '-' };
    for (int i = 0; i < 4; ++i) {
        if (!(data[9] & (1 << i)))
            continue;
        if (flags[i] == '-' && !(conversion == 'e' || conversion == 'E' || conversion == 'g' || conversion == 'G'))
            continue; // numbers of this formatter stay right-aligned
        if ((flags[i] == '+' || flags[i] == ' ') && !real && !isSigned)
            continue; // C signs only signed conversions
        format += flags[i];
    }
    if (data[10] % 3 == 0)
        format += std::to_string(1 + data[10] % 60);
    if (real && data[11] % 4 != 0)
        format += "." + std::to_string(data[11] % 130);
    bool wide = !real && (data[11] & 1);
    if (wide)
        format += "ll";
    format += conversion;

    char expected[600];
    NUTF8TextBuffer ours;
    if (real) {
        double value;
        std::memcpy(&value, data, sizeof value);
        snprintf(expected, sizeof expected, format.c_str(), value);
        ours.appendFormat(format.c_str(), value);
    } else if (wide) {
        long long value;
        std::memcpy(&value, data, sizeof value);
        snprintf(expected, sizeof expected, format.c_str(), value);
        ours.appendFormat(format.c_str(), value);
    } else {
        int32_t value;
        std::memcpy(&value, data, sizeof value);
        snprintf(expected, sizeof expected, format.c_str(), value);
        ours.appendFormat(format.c_str(), value);
    }
    check(std::string(ours.data(), ours.length()) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size > 4096)
        return 0;
    compareWithCLibrary(data, size);
    NString* object = NSTR("object\u20ac");
    const NFormatArgument arguments[] = {
        NFormatArgument::withInteger(-42),
        NFormatArgument::withReal(3.25),
        NFormatArgument::withCString("text\xc3\xa9"),
        NFormatArgument::withUnits(kWide),
        NFormatArgument::withObject(object),
        NFormatArgument::withPointer(data),
        NFormatArgument::withInteger(INT64_MIN),
        NFormatArgument::withReal(-1e300),
        NFormatArgument::withCString("bad\xc0\xaf"),
        NFormatArgument::withObject(nullptr),
        NFormatArgument::withCString(nullptr),
        NFormatArgument::withInteger(0xD83D),
        NFormatArgument::withReal(__builtin_nan("")),
        NFormatArgument::withUnits(nullptr),
    };
    const size_t argumentCount = sizeof arguments / sizeof *arguments;
    const char* format = reinterpret_cast<const char*>(data);

    size_t percents = 0;
    for (size_t i = 0; i < size && data[i]; ++i)
        percents += data[i] == '%';

    NUTF8TextBuffer buffer;
    int conversions = NStringFormatEngine::formatUTF8WithArguments(buffer, format, size, arguments, argumentCount);
    check(conversions >= 0 && size_t(conversions) <= percents);
    check(buffer.data()[buffer.length()] == 0);
    check(NUTF8UTF16Length(reinterpret_cast<const uint8_t*>(buffer.data()), int64_t(buffer.length())) >= 0);
    // Each specification prints at most a capped width or a bounded value.
    check(buffer.length() <= size * 3 + percents * (NStringFormatEngine::kMaxWidth * 3 + 400));

    UnitCollector units;
    int unitConversions = NStringFormatEngine::formatUTF8WithArguments(units, format, size, arguments, argumentCount);
    check(unitConversions == conversions);
    check(units.utf8() == std::string(buffer.data(), buffer.length()));

    // The same bytes read as a UTF-16 format.
    std::vector<NChar> wideFormat(size / 2 + 1);
    if (size >= 2)
        std::memcpy(wideFormat.data(), data, (size / 2) * 2);
    UnitCollector wide;
    NUTF8TextBuffer wideBuffer;
    int wideConversions = NStringFormatEngine::formatUnitsWithArguments(wide, wideFormat.data(), size / 2, arguments,
        argumentCount);
    check(NStringFormatEngine::formatUnitsWithArguments(wideBuffer, wideFormat.data(), size / 2, arguments,
              argumentCount)
        == wideConversions);
    check(wide.utf8() == std::string(wideBuffer.data(), wideBuffer.length()));
    return 0;
}
