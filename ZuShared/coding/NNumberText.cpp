#include "ZuShared/coding/NNumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NNumber.h"

namespace {

// Fixed point with six decimals (the digits printf's "%f" gives, rounded
// the same way, half to even on the exact value), kept when it reads back
// as the same value.
void appendReal(double value, bool single, std::string& text)
{
    if (std::fabs(value) < 1e15) {
        char fixed[48];
        std::to_chars_result written = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed, 6);
        double back = 0;
        std::from_chars_result read = std::from_chars(fixed, written.ptr, back);
        if (read.ec == std::errc() && (single ? float(back) == float(value) : back == value)) {
            text.append(fixed, size_t(written.ptr - fixed));
            return;
        }
    }
    // printf's "%.17g", which to_chars gives exactly.
    char buffer[40];
    std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::general, 17);
    *written.ptr = 0;
    text.append(buffer, size_t(written.ptr - buffer));
    if (!std::strpbrk(buffer, ".e"))
        text += ".0";
}

} // namespace

bool NNumberText(NNumber* number, std::string& text)
{
    text.clear();
    char buffer[32];
    switch (number->type()) {
    case NNumber::kBool:
        text = number->boolValue() ? "true" : "false";
        return true;
    case NNumber::kUInt32:
    case NNumber::kUInt64:
        std::snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)number->uint64Value());
        text = buffer;
        return true;
    case NNumber::kFloat:
    case NNumber::kDouble: {
        double value = number->doubleValue();
        if (!std::isfinite(value))
            return false;
        appendReal(value, number->type() == NNumber::kFloat, text);
        return true;
    }
    default:
        std::snprintf(buffer, sizeof buffer, "%lld", (long long)number->int64Value());
        text = buffer;
        return true;
    }
}
