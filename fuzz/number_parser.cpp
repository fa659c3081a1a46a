// Reads arbitrary UTF-8 text as numbers, the way settings values, header
// fields and command lines are read (the first byte picks the base of the
// integer reads). The integer reads agree with one another (the 64-bit
// reads alike, the 32-bit read refusing what leaves 32 bits, the unsigned
// read refusing a minus sign), an integer read writes back in its base and
// reads again to the same value, and a real read reads back from its
// shortest exact text.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

NSmartPtr<NString> numberFuzzText(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withCString(text.c_str(), string);
    return string;
}

std::string numberFuzzDigits(uint64_t value, int base)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % uint64_t(base)]);
        value /= uint64_t(base);
    } while (value);
    return digits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1 || size > 512)
        return 0;
    const int bases[] = { 10, 16, 2, 8, 36, 0, 1, 37 };
    int base = data[0] < 8 ? bases[data[0]] : 2 + data[0] % 35;
    NSmartPtr<NString> text;
    NString::withBytes(data + 1, size - 1, kNStringEncodingUTF8, text);
    if (!text)
        return 0;

    int64_t wide = 0;
    NResult wideResult = text->getInt64(&wide, base);
    int64_t asLong = 0;
    fuzzCheck(text->getLong(&asLong, base).m_code == wideResult.m_code && (wideResult.failed() || asLong == wide));
    if (base < 2 || base > 36)
        fuzzCheck(wideResult.m_code == kNResultInvalidArguments);

    int32_t narrow = 0;
    NResult narrowResult = text->getInt(&narrow, base);
    if (wideResult.failed())
        fuzzCheck(narrowResult.m_code == wideResult.m_code);
    else if (wide < INT32_MIN || wide > INT32_MAX)
        fuzzCheck(narrowResult.m_code == kNResultOverflow);
    else
        fuzzCheck(narrowResult.ok() && narrow == wide);

    uint64_t unsignedValue = 0;
    NResult unsignedResult = text->getUInt64(&unsignedValue, base);
    std::string trimmed = text->stdString();
    size_t first = trimmed.find_first_not_of(" \t\n\r");
    bool minus = first != std::string::npos && trimmed[first] == '-';
    if (minus)
        fuzzCheck(unsignedResult.failed());
    else
        fuzzCheck(unsignedResult.m_code == wideResult.m_code && (wideResult.failed() || unsignedValue == uint64_t(wide)));

    if (wideResult.ok()) {
        // The value's digits in the base, with the sign the value has,
        // read back the same (arithmetic wraps at 64 bits both ways).
        bool negative = wide < 0;
        uint64_t magnitude = negative ? 0 - uint64_t(wide) : uint64_t(wide);
        int64_t again = 0;
        fuzzCheck(numberFuzzText((negative ? "-" : "") + numberFuzzDigits(magnitude, base))->getInt64(&again, base).ok());
        fuzzCheck(again == wide);
    }

    double real = 0;
    fuzzCheck(text->getDouble(&real).ok());
    fuzzCheck(!std::isnan(real));
    if (std::isfinite(real)) {
        char shortest[40];
        std::snprintf(shortest, sizeof shortest, "%.17g", real);
        double again = 1;
        fuzzCheck(numberFuzzText(shortest)->getDouble(&again).ok());
        fuzzCheck(std::memcmp(&again, &real, sizeof real) == 0);
        fuzzCheck(text->doubleValue() == real || (real == 0 && text->doubleValue() == 0));
    }
    return 0;
}
