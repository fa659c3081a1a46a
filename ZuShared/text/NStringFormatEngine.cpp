#include "ZuShared/text/NStringFormatEngine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

namespace {

enum FormatFlag : uint8_t {
    kFormatZero = 1,
    kFormatMinus = 2,
    kFormatPlus = 4,
    kFormatSpace = 8,
};

constexpr uint32_t kFormatMaxFixedWidth = 256;
constexpr uint32_t kFormatMaxPrecision = 400;

struct FormatSpec {
    uint8_t flags = 0;
    uint32_t width = 0;
    uint32_t precision = 0;
    bool hasPrecision = false;
    bool wide = false;       // l, ll, z, j, t: 64-bit integers
    bool wideString = false; // l: %s takes UTF-16
};

// Arguments from a va_list (the caller's promise that they match).
struct FormatVaArguments {
    va_list list;

    int32_t int32() { return va_arg(list, int); }
    int64_t int64() { return va_arg(list, long long); }
    double real() { return va_arg(list, double); }
    const char* cString() { return va_arg(list, const char*); }
    const NChar* units() { return va_arg(list, const NChar*); }
    NObject* object() { return va_arg(list, NObject*); }
    const void* pointer() { return va_arg(list, const void*); }
};

// Arguments from an array: each conversion takes the next entry and gets
// zero or null when its kind does not match or the array is used up.
struct FormatArrayArguments {
    const NFormatArgument* items;
    size_t count;
    size_t next = 0;

    const NFormatArgument* take(NFormatArgument::Kind kind)
    {
        if (next >= count)
            return nullptr;
        const NFormatArgument* item = &items[next++];
        return item->kind == kind ? item : nullptr;
    }
    int32_t int32()
    {
        const NFormatArgument* item = take(NFormatArgument::kInteger);
        return item ? int32_t(item->integer) : 0;
    }
    int64_t int64()
    {
        const NFormatArgument* item = take(NFormatArgument::kInteger);
        return item ? item->integer : 0;
    }
    double real()
    {
        const NFormatArgument* item = take(NFormatArgument::kReal);
        return item ? item->real : 0.0;
    }
    const char* cString()
    {
        const NFormatArgument* item = take(NFormatArgument::kCString);
        return item ? item->cString : nullptr;
    }
    const NChar* units()
    {
        const NFormatArgument* item = take(NFormatArgument::kUnits);
        return item ? item->units : nullptr;
    }
    NObject* object()
    {
        const NFormatArgument* item = take(NFormatArgument::kObject);
        return item ? item->object : nullptr;
    }
    // %p only prints an address, so every kind that holds one will do.
    const void* pointer()
    {
        if (next >= count)
            return nullptr;
        const NFormatArgument& item = items[next++];
        return item.kind == NFormatArgument::kInteger ? reinterpret_cast<const void*>(uintptr_t(item.integer))
            : item.kind == NFormatArgument::kReal ? nullptr
                                                  : item.pointer;
    }
};

// Whether the bytes are all ASCII, which needs no further checking: most
// formats and %s arguments are.
inline bool formatIsASCII(const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    uint64_t any = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        any |= word;
    }
    for (; i < count; ++i)
        any |= bytes[i];
    return !(any & 0x8080808080808080ULL);
}

// A literal run of an 8-bit format: its well-formed UTF-8 up to the first
// bad byte; the rest of the run is dropped.
void formatLiteral(NFormatSink& sink, const char* text, size_t count)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    if (formatIsASCII(bytes, count)) {
        sink.writeASCII(text, count);
        return;
    }
    int64_t valid = NUTF8ValidPrefixLength(bytes, int64_t(count));
    if (valid > 0)
        sink.writeUTF8(bytes, size_t(valid));
}

void formatLiteral(NFormatSink& sink, const NChar* units, size_t count)
{
    sink.writeUnits(units, count);
}

char formatSignCharacter(bool negative, uint8_t flags)
{
    if (negative)
        return '-';
    if (flags & kFormatPlus)
        return '+';
    if (flags & kFormatSpace)
        return ' ';
    return 0;
}

// Writes sign and digits padded to the width: zeros between sign and digits
// with "0" unless "-" is also given, spaces on the left otherwise.
void formatPadded(NFormatSink& sink, char sign, const char* digits, size_t digitCount, uint32_t width, bool zeroFill)
{
    size_t length = digitCount + (sign ? 1 : 0);
    size_t pad = width > length ? width - length : 0;
    char buffer[160];
    if (length + pad <= sizeof buffer) {
        size_t n = 0;
        if (!zeroFill) {
            std::memset(buffer, ' ', pad);
            n = pad;
        }
        if (sign)
            buffer[n++] = sign;
        if (zeroFill) {
            std::memset(buffer + n, '0', pad);
            n += pad;
        }
        std::memcpy(buffer + n, digits, digitCount);
        sink.writeASCII(buffer, n + digitCount);
        return;
    }
    if (!zeroFill)
        sink.writeRepeated(' ', pad);
    if (sign)
        sink.writeASCII(&sign, 1);
    if (zeroFill)
        sink.writeRepeated('0', pad);
    sink.writeASCII(digits, digitCount);
}

void formatInteger(NFormatSink& sink, bool negative, uint64_t magnitude, unsigned base, bool upper, const FormatSpec& directive)
{
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[65];
    size_t position = sizeof digits;
    do {
        digits[--position] = digitSet[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    bool zeroFill = (directive.flags & kFormatZero) && !(directive.flags & kFormatMinus);
    formatPadded(sink, formatSignCharacter(negative, directive.flags), digits + position, sizeof digits - position,
        directive.width, zeroFill);
}

// A floating conversion through the C library: %e %E %g %G always, and %f
// where the fixed-point arithmetic below does not reach.
void formatWithCLibrary(NFormatSink& sink, double value, char conversion, const FormatSpec& directive, bool allowMinus)
{
    char format[48];
    size_t n = 0;
    format[n++] = '%';
    if (directive.flags & kFormatPlus)
        format[n++] = '+';
    if (directive.flags & kFormatSpace)
        format[n++] = ' ';
    if (directive.flags & kFormatZero)
        format[n++] = '0';
    if (allowMinus && (directive.flags & kFormatMinus))
        format[n++] = '-';
    format[n] = 0;
    uint32_t precision = directive.precision > kFormatMaxPrecision ? kFormatMaxPrecision : directive.precision;
    if (directive.hasPrecision)
        snprintf(format + n, sizeof format - n, "%u.%u%c", directive.width, precision, conversion);
    else
        snprintf(format + n, sizeof format - n, "%u%c", directive.width, conversion);
    char buffer[512];
    int length = snprintf(buffer, sizeof buffer, format, value);
    if (length < 0)
        return;
    if (size_t(length) < sizeof buffer) {
        sink.writeASCII(buffer, size_t(length));
        return;
    }
    std::vector<char> large(size_t(length) + 1);
    snprintf(large.data(), large.size(), format, value);
    sink.writeASCII(large.data(), size_t(length));
}

// %f: the C library's digits (exact: the decimal expansion of the binary
// value, rounded to the precision as printf rounds, the sign of -0.0 kept),
// padded by this formatter's rules: the width capped at 256, zeros between
// the sign and the digits with the zero flag, and the minus flag ignored.
// NaN and infinities are the C library's whole.
void formatFixed(NFormatSink& sink, double value, const FormatSpec& directive)
{
    uint32_t precision = directive.hasPrecision ? directive.precision : 6;
    if (precision > kFormatMaxPrecision)
        precision = kFormatMaxPrecision;
    FormatSpec fixedSpec = directive;
    fixedSpec.width = directive.width > kFormatMaxFixedWidth ? kFormatMaxFixedWidth : directive.width;
    fixedSpec.precision = precision;
    fixedSpec.hasPrecision = true;
    if (!std::isfinite(value)) {
        formatWithCLibrary(sink, value, 'f', fixedSpec, false);
        return;
    }
    // At most 309 integer digits, the point and the precision.
    char stackBuffer[512];
    std::vector<char> heapBuffer;
    char* text = stackBuffer;
    int length = snprintf(stackBuffer, sizeof stackBuffer, "%.*f", int(precision), value);
    if (length < 0)
        return;
    if (size_t(length) >= sizeof stackBuffer) {
        heapBuffer.resize(size_t(length) + 1);
        snprintf(heapBuffer.data(), heapBuffer.size(), "%.*f", int(precision), value);
        text = heapBuffer.data();
    }
    bool negative = text[0] == '-';
    const char* digits = negative ? text + 1 : text;
    formatPadded(sink, formatSignCharacter(negative, directive.flags), digits,
        size_t(length) - (negative ? 1 : 0), fixedSpec.width, directive.flags & kFormatZero);
}

void formatPaddedUTF8(NFormatSink& sink, const char* text, const FormatSpec& directive)
{
    if (!text)
        return;
    size_t length = std::strlen(text);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    bool ascii = formatIsASCII(bytes, length);
    int64_t units = ascii ? int64_t(length) : NUTF8UTF16Length(bytes, int64_t(length));
    if (units < 0)
        return;
    size_t pad = directive.width > uint64_t(units) ? directive.width - size_t(units) : 0;
    if (pad && !(directive.flags & kFormatMinus))
        sink.writeRepeated(' ', pad);
    if (ascii)
        sink.writeASCII(text, length);
    else
        sink.writeUTF8(bytes, length);
    if (pad && (directive.flags & kFormatMinus))
        sink.writeRepeated(' ', pad);
}

void formatPaddedUnits(NFormatSink& sink, const NChar* units, const FormatSpec& directive)
{
    if (!units)
        return;
    size_t length = 0;
    while (units[length])
        ++length;
    size_t pad = directive.width > length ? directive.width - length : 0;
    if (pad && !(directive.flags & kFormatMinus))
        sink.writeRepeated(' ', pad);
    sink.writeUnits(units, length);
    if (pad && (directive.flags & kFormatMinus))
        sink.writeRepeated(' ', pad);
}

void formatDescription(NFormatSink& sink, NObject* object)
{
    if (!object) {
        sink.writeASCII("(null)", 6);
        return;
    }
    NSmartPtr<NString> text;
    object->description(text);
    if (text)
        sink.writeString(text);
    else
        sink.writeASCII("(null)", 6);
}

template<typename Char>
uint32_t formatReadNumber(const Char* format, size_t length, size_t& i)
{
    uint64_t value = 0;
    for (int digits = 0; digits < 10 && i < length && format[i] >= '0' && format[i] <= '9'; ++digits, ++i)
        value = value * 10 + uint64_t(format[i] - '0');
    return value > NStringFormatEngine::kMaxWidth ? NStringFormatEngine::kMaxWidth : uint32_t(value);
}

template<typename Char, typename Arguments>
int formatRun(NFormatSink& sink, const Char* format, size_t length, Arguments& arguments)
{
    int conversions = 0;
    size_t runStart = 0;
    size_t i = 0;
    auto atEnd = [&](size_t at) { return at >= length || format[at] == 0; };
    while (!atEnd(i)) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        if (i > runStart)
            formatLiteral(sink, format + runStart, i - runStart);
        size_t specStart = i++;
        runStart = i;

        if (i < length && format[i] == 0) // "%" then a zero: both end here
            break;
        FormatSpec directive;
        for (; !atEnd(i); ++i) {
            Char c = format[i];
            if (c == ' ')
                directive.flags |= kFormatSpace;
            else if (c == '+')
                directive.flags |= kFormatPlus;
            else if (c == '-')
                directive.flags |= kFormatMinus;
            else if (c == '0')
                directive.flags |= kFormatZero;
            else
                break;
        }
        if (atEnd(i)) {
            // A lone "%" at the end is written; "%" with only flags is dropped.
            if (i == specStart + 1)
                formatLiteral(sink, format + specStart, 1);
            runStart = i;
            break;
        }
        if (format[i] >= '1' && format[i] <= '9')
            directive.width = formatReadNumber(format, length, i);
        if (!atEnd(i) && format[i] == '.') {
            ++i;
            directive.hasPrecision = true;
            directive.precision = formatReadNumber(format, length, i);
        }
        if (!atEnd(i) && format[i] == 'l') {
            ++i;
            directive.wide = true;
            directive.wideString = true;
            if (!atEnd(i) && format[i] == 'l')
                ++i;
        } else if (!atEnd(i) && format[i] == 'h') {
            ++i;
            if (!atEnd(i) && format[i] == 'h')
                ++i;
        } else if (!atEnd(i) && (format[i] == 'z' || format[i] == 'j' || format[i] == 't')) {
            ++i;
            directive.wide = true;
        }
        if (atEnd(i)) {
            // The format ends inside a conversion: its text, once.
            formatLiteral(sink, format + specStart, i - specStart);
            runStart = i;
            break;
        }

        Char conversion = format[i++];
        runStart = i;
        if (conversion == '%') {
            sink.writeASCII("%", 1);
            ++conversions;
            continue;
        }
        sink.beginConversion(uint32_t(conversion) < 0x80 ? char(conversion) : '?');
        switch (conversion) {
        case 'd':
        case 'i': {
            int64_t value = directive.wide ? arguments.int64() : arguments.int32();
            uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
            formatInteger(sink, value < 0, magnitude, 10, false, directive);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            uint64_t value = directive.wide ? uint64_t(arguments.int64()) : uint64_t(uint32_t(arguments.int32()));
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : conversion == 'b' ? 2 : 16;
            formatInteger(sink, false, value, base, conversion == 'X', directive);
            break;
        }
        case 'p':
            formatInteger(sink, false, uint64_t(reinterpret_cast<uintptr_t>(arguments.pointer())), 16, false, directive);
            break;
        case 'c': {
            NChar unit = NChar(uint8_t(arguments.int32()));
            sink.writeUnits(&unit, 1);
            break;
        }
        case 'C': {
            NChar unit = NChar(uint16_t(arguments.int32()));
            sink.writeUnits(&unit, 1);
            break;
        }
        case 's':
            if (directive.wideString)
                formatPaddedUnits(sink, arguments.units(), directive);
            else
                formatPaddedUTF8(sink, arguments.cString(), directive);
            break;
        case 'S':
            formatPaddedUnits(sink, arguments.units(), directive);
            break;
        case 'f':
            formatFixed(sink, arguments.real(), directive);
            break;
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            formatWithCLibrary(sink, arguments.real(), char(conversion), directive, true);
            break;
        case 'N':
        case 'O':
        case 'n':
        case '@':
            formatDescription(sink, arguments.object());
            break;
        default:
            // Unknown: dropped with its specification, no argument taken.
            sink.endConversion();
            continue;
        }
        sink.endConversion();
        ++conversions;
    }
    if (i > runStart)
        formatLiteral(sink, format + runStart, i - runStart);
    sink.endFormat();
    return conversions;
}

} // namespace

int NStringFormatEngine::formatUTF8(NFormatSink& sink, const char* format, size_t length, va_list arguments)
{
    if (!format)
        return 0;
    FormatVaArguments source;
    va_copy(source.list, arguments);
    int count = formatRun(sink, format, length, source);
    va_end(source.list);
    return count;
}

int NStringFormatEngine::formatUnits(NFormatSink& sink, const NChar* format, size_t length, va_list arguments)
{
    if (!format)
        return 0;
    FormatVaArguments source;
    va_copy(source.list, arguments);
    int count = formatRun(sink, format, length, source);
    va_end(source.list);
    return count;
}

int NStringFormatEngine::formatUTF8WithArguments(NFormatSink& sink, const char* format, size_t length,
    const NFormatArgument* arguments, size_t argumentCount)
{
    if (!format)
        return 0;
    FormatArrayArguments source { arguments, argumentCount };
    return formatRun(sink, format, length, source);
}

int NStringFormatEngine::formatUnitsWithArguments(NFormatSink& sink, const NChar* format, size_t length,
    const NFormatArgument* arguments, size_t argumentCount)
{
    if (!format)
        return 0;
    FormatArrayArguments source { arguments, argumentCount };
    return formatRun(sink, format, length, source);
}
