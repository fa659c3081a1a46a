#pragma once

#include <cstdint>

// Character helpers on one UTF-16 code unit. ASCII rules only: every unit
// outside ASCII is neither a letter, nor a digit, nor space.

typedef uint16_t NChar;

constexpr bool NCharIsPrintable(NChar c) { return c >= 0x20 && c <= 0x7E; }
constexpr bool NCharIsUpper(NChar c) { return c >= 'A' && c <= 'Z'; }
constexpr bool NCharIsLower(NChar c) { return c >= 'a' && c <= 'z'; }
constexpr bool NCharIsAlpha(NChar c) { return NCharIsUpper(c) || NCharIsLower(c); }
constexpr bool NCharIsDigit(NChar c) { return c >= '0' && c <= '9'; }
constexpr bool NCharIsAlphanumeric(NChar c) { return NCharIsAlpha(c) || NCharIsDigit(c); }
// Vertical tab and form feed are deliberately not space.
constexpr bool NCharIsSpace(NChar c) { return c == 9 || c == 10 || c == 13 || c == 32; }
constexpr bool NCharIsHexDigit(NChar c)
{
    return NCharIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool NCharIsDigitInBase(NChar c, int base)
{
    if (NCharIsDigit(c))
        return true;
    return (c >= 'a' && c <= 'a' + base - 11) || (c >= 'A' && c <= 'A' + base - 11);
}

constexpr int NCharDigitValue(NChar c)
{
    if (NCharIsDigit(c))
        return c - '0';
    if (NCharIsLower(c))
        return c - 'a' + 10;
    if (NCharIsUpper(c))
        return c - 'A' + 10;
    return -1;
}

constexpr NChar NCharToUpper(NChar c) { return NCharIsLower(c) ? NChar(c - 'a' + 'A') : c; }
constexpr NChar NCharToLower(NChar c) { return NCharIsUpper(c) ? NChar(c - 'A' + 'a') : c; }

// For a unit already known to be a hex digit; no validation.
constexpr uint8_t NHexCharValue(NChar c)
{
    if (c <= '9')
        return uint8_t(c - '0');
    if (c <= 'F')
        return uint8_t(c - 'A' + 10);
    return uint8_t(c - 'a' + 10);
}

constexpr uint8_t NHexPairToByte(NChar high, NChar low)
{
    return uint8_t(NHexCharValue(high) * 16 + NHexCharValue(low));
}

inline void NByteToHexChars(uint8_t byte, NChar* out, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out[0] = NChar(digits[byte >> 4]);
    out[1] = NChar(digits[byte & 15]);
}

// Reads no unit at or beyond max.
inline uint64_t NStrLen16(const NChar* units, uint64_t max)
{
    uint64_t n = 0;
    while (n < max && units[n])
        ++n;
    return n;
}
