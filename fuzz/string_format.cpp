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
//
// The same format is also made into a log message as the logger makes one:
// its values' control characters escaped, cut after a limit taken from the
// input's last two bytes, and the note that ends a cut message. Checked:
// the note gives the message's length as formatted (before escapes), what
// is kept is the escaped text's beginning, within the limit, never ending
// inside an escape or a character, and the line made of it stays bounded,
// plain and JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/system/NLoggerOutput.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringFormatEngine.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"
#include "fuzz/FuzzSupport.h"

namespace {

// A broken promise: says which, for the input the fuzzer keeps.
void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "string_format: the check at line %d failed\n", line);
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
// Control characters a value may carry: C0, DEL and C1 (U+0085).
const NChar kWideControls[] = { 'a', 0x1B, '[', 0x7F, 0x85, '\n', 0x9F, 0 };

// Formats into a buffer, noting where every value (not only the first few)
// is in the buffer's text once the buffer has escaped it.
class ValueTracker final : public NFormatSink {
public:
    explicit ValueTracker(NUTF8TextBuffer& buffer)
        : m_buffer(buffer)
    {
    }
    void writeUnits(const NChar* units, size_t count) override { m_buffer.writeUnits(units, count); }
    void writeUTF8(const uint8_t* bytes, size_t count) override { m_buffer.writeUTF8(bytes, count); }
    void writeASCII(const char* text, size_t count) override { m_buffer.writeASCII(text, count); }
    void writeRepeated(NChar unit, size_t count) override { m_buffer.writeRepeated(unit, count); }
    void writeString(NString* string) override { m_buffer.writeString(string); }
    void beginConversion(char conversion) override
    {
        m_start = m_buffer.length();
        m_buffer.beginConversion(conversion);
    }
    void endConversion() override
    {
        m_buffer.endConversion();
        m_values.emplace_back(m_start, m_buffer.length());
    }
    void endFormat() override { m_buffer.endFormat(); }

    std::vector<std::pair<size_t, size_t>> m_values;

private:
    NUTF8TextBuffer& m_buffer;
    size_t m_start = 0;
};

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

// The message of a log line as the logger makes it, cut after `limit`
// bytes, against the same text whole.
void checkLogMessage(const char* format, size_t size, const NFormatArgument* arguments, size_t count, size_t limit,
    bool json)
{
    NLogRecord record;
    record.json = json;
    // As formatted, nothing escaped: the length a cut note gives.
    NUTF8TextBuffer plain;
    NStringFormatEngine::formatUTF8WithArguments(plain, format, size, arguments, count);
    // Whole, escaped as a line has it, with the place of every value.
    NUTF8TextBuffer whole;
    NLogBeginMessage(record, 0, whole);
    ValueTracker tracker(whole);
    NStringFormatEngine::formatUTF8WithArguments(tracker, format, size, arguments, count);
    NLogEndMessage(whole);
    check(whole.cutBytes() == 0);
    check(whole.formattedLength() == plain.length());
    check(json ? whole.length() == plain.length() : whole.length() >= plain.length());

    NUTF8TextBuffer message;
    NLogBeginMessage(record, limit, message);
    NStringFormatEngine::formatUTF8WithArguments(message, format, size, arguments, count);
    size_t kept = message.length();
    bool cut = message.cutBytes() > 0;
    check(message.formattedLength() == plain.length());
    NLogEndMessage(message);
    std::string text(message.data(), message.length());
    check(kept <= limit);
    if (!cut) {
        check(text == std::string(whole.data(), whole.length()));
    } else {
        // The beginning of the escaped text, as much as fits: what follows
        // (a character, or an escape of up to six bytes) did not.
        check(whole.length() > limit);
        check(std::memcmp(text.data(), whole.data(), kept) == 0);
        check(limit - kept < 6);
        check(NUTF8UTF16Length(reinterpret_cast<const uint8_t*>(text.data()), int64_t(kept)) >= 0);
        check(text.substr(kept) == " ... [cut: the message had " + std::to_string(plain.length()) + " bytes]");
        // Never inside an escape: in a value every backslash begins one
        // (no argument here holds a backslash of its own).
        for (const auto& [start, end] : tracker.m_values) {
            if (json)
                break;
            for (size_t at = start; at < end; ++at) {
                if (whole.data()[at] != '\\')
                    continue;
                char kind = at + 1 < end ? whole.data()[at + 1] : 0;
                size_t length = kind == 'x' ? 4 : kind == 'u' ? 6 : 2;
                check(!(kept > at && kept < at + length));
                at += length - 1;
            }
        }
    }
    // The line: bounded by the message's limit whatever the values were.
    NLogLineFields fields;
    fields.time = fields.date = fields.thread = fields.module = fields.object = true;
    record.module = "StringFormatFuzz";
    record.object = format;
    NUTF8TextBuffer line;
    NLogFormatLine(record, fields, message.data(), message.length(), line);
    size_t note = 64;
    check(line.length() <= 200 + (json ? 6 : 1) * (limit + note));
    check(NUTF8UTF16Length(reinterpret_cast<const uint8_t*>(line.data()), int64_t(line.length())) >= 0);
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
        NFormatArgument::withCString("tab\there\r\nline\x1b[31m\x7f\xc2\x85\xc2\x9f end"),
        NFormatArgument::withUnits(kWideControls),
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

    // The logger's limit, from the last two bytes: mostly small, so that
    // inputs reach the cut; at times the logger's own.
    if (size >= 2) {
        size_t limit = size_t(data[size - 2]) | size_t(data[size - 1]) << 8;
        limit = limit % 7 == 0 ? kNLogMostMessageBytes : 1 + limit % 300;
        checkLogMessage(format, size, arguments, argumentCount, limit, false);
        checkLogMessage(format, size, arguments, argumentCount, limit, true);
    }
    return 0;
}
