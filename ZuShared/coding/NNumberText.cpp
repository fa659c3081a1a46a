#include "ZuShared/coding/NNumberText.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ZuShared/collections/NNumber.h"

namespace {

// Fixed point with six decimals (the digits printf's "%f" gives, rounded
// the same way, half to even on the exact value), kept when it reads back
// as the same value; else printf's "%.17g" (which to_chars gives exactly),
// with ".0" when that looks like an integer. Answers the length written.
size_t realText(double value, bool single, char (&text)[kNNumberTextMaxLength])
{
    if (std::fabs(value) < 1e15) {
        std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
        double back = 0;
        std::from_chars_result read = std::from_chars(text, written.ptr, back);
        if (written.ec == std::errc() && read.ec == std::errc() && (single ? float(back) == float(value) : back == value))
            return size_t(written.ptr - text);
    }
    std::to_chars_result written = std::to_chars(text, text + sizeof text - 3, value, std::chars_format::general, 17);
    size_t length = size_t(written.ptr - text);
    if (!std::memchr(text, '.', length) && !std::memchr(text, 'e', length)) {
        text[length++] = '.';
        text[length++] = '0';
    }
    return length;
}

} // namespace

size_t NNumberText(NNumber* number, char (&text)[kNNumberTextMaxLength])
{
    std::to_chars_result written;
    switch (number->type()) {
    case NNumber::kBool:
        if (number->boolValue()) {
            std::memcpy(text, "true", 4);
            return 4;
        }
        std::memcpy(text, "false", 5);
        return 5;
    case NNumber::kUInt32:
    case NNumber::kUInt64:
        written = std::to_chars(text, text + sizeof text, number->uint64Value());
        return size_t(written.ptr - text);
    case NNumber::kFloat:
    case NNumber::kDouble: {
        double value = number->doubleValue();
        if (!std::isfinite(value))
            return 0;
        return realText(value, number->type() == NNumber::kFloat, text);
    }
    default:
        written = std::to_chars(text, text + sizeof text, number->int64Value());
        return size_t(written.ptr - text);
    }
}

bool NNumberText(NNumber* number, std::string& text)
{
    char buffer[kNNumberTextMaxLength];
    size_t length = NNumberText(number, buffer);
    text.assign(buffer, length);
    return length > 0;
}
