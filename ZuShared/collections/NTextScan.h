#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

// Small scanners over UTF-8 text for the value readers (dates, identifiers).
// They follow the string class's rules: splitting like
// componentsSeparatedByString, integers like intValue (the whole text must be
// the number, else 0), doubles like doubleValue (the leading decimal number),
// trimming of Unicode white space and line breaks.
namespace NTextScan {

// Splits at every occurrence of the separator. An empty text gives no pieces;
// a trailing separator adds no empty last piece; a separator that never occurs
// (or an empty one) gives the whole text. Answers the number of pieces, which
// may exceed capacity (only the first capacity pieces are stored).
inline size_t split(std::string_view text, std::string_view separator, std::string_view* pieces, size_t capacity)
{
    size_t count = 0;
    if (text.empty())
        return 0;
    size_t position = 0;
    for (;;) {
        size_t match = separator.empty() ? std::string_view::npos : text.find(separator, position);
        if (match == std::string_view::npos) {
            if (count < capacity)
                pieces[count] = text.substr(position);
            return count + 1;
        }
        if (count < capacity)
            pieces[count] = text.substr(position, match - position);
        ++count;
        position = match + separator.size();
        if (position >= text.size())
            return count;
    }
}

constexpr bool isScanSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Optional white space, an optional sign, decimal digits, optional white
// space; 0 for anything else and for values outside the signed 32-bit range.
inline int32_t intValue(std::string_view text)
{
    size_t i = 0;
    size_t end = text.size();
    while (i < end && isScanSpace(text[i]))
        ++i;
    while (end > i && isScanSpace(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == end)
        return 0;
    uint64_t value = 0;
    for (; i < end; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    int64_t signedValue = negative ? int64_t(0 - value) : int64_t(value);
    if (signedValue < INT32_MIN || signedValue > INT32_MAX)
        return 0;
    return int32_t(signedValue);
}

// The decimal number that begins the text (leading white space skipped): an
// optional sign, digits with an optional fraction, an optional exponent. 0.0
// when the text does not begin with one. No hexadecimal, infinity or NaN.
inline double doubleValue(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (isScanSpace(text[i]) || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t start = i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-'))
            ++e;
        if (e < text.size() && text[e] >= '0' && text[e] <= '9') {
            while (e < text.size() && text[e] >= '0' && text[e] <= '9')
                ++e;
            i = e;
        }
    }
    double value = 0.0;
    // Out-of-range exponents leave value at 0 or give the result_out_of_range
    // error; both are acceptable as "no usable number" for the callers.
    std::from_chars_result result = std::from_chars(text.data() + start, text.data() + i, value);
    if (result.ec != std::errc())
        return 0.0;
    return negative ? -value : value;
}

// The code point that ends at `end` (UTF-8), and where it starts; -1 for a
// broken sequence.
inline int32_t lastCodePoint(std::string_view text, size_t end, size_t* start)
{
    size_t i = end;
    int continuation = 0;
    while (i > 0 && (uint8_t(text[i - 1]) & 0xC0) == 0x80 && continuation < 3)
        --i, ++continuation;
    if (i == 0)
        return -1;
    --i;
    uint8_t lead = uint8_t(text[i]);
    int expected = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (expected != continuation)
        return -1;
    int32_t value = expected == 0 ? lead : expected == 1 ? (lead & 0x1F) : expected == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = i + 1; k < end; ++k)
        value = (value << 6) | (uint8_t(text[k]) & 0x3F);
    *start = i;
    return value;
}

inline int32_t firstCodePoint(std::string_view text, size_t begin, size_t* next)
{
    uint8_t lead = uint8_t(text[begin]);
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || begin + 1 + size_t(extra) > text.size())
        return -1;
    int32_t value = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k <= extra; ++k) {
        uint8_t byte = uint8_t(text[begin + size_t(k)]);
        if ((byte & 0xC0) != 0x80)
            return -1;
        value = (value << 6) | (byte & 0x3F);
    }
    *next = begin + 1 + size_t(extra);
    return value;
}

// Unicode white space and line breaks.
constexpr bool isWhitespaceOrNewline(int32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// The text without white space and line breaks at both ends.
inline std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = 0;
        int32_t c = firstCodePoint(text, begin, &next);
        if (c < 0 || !isWhitespaceOrNewline(c))
            break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = 0;
        int32_t c = lastCodePoint(text, end, &start);
        if (c < 0 || start < begin || !isWhitespaceOrNewline(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace NTextScan
