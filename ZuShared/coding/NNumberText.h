#pragma once

#include <cstddef>
#include <string>

class NNumber;

// The text of a number as the JSON and INI writers print it: booleans "true"
// and "false", integer kinds in decimal (the unsigned kinds unsigned), float
// and double in fixed point with six decimals ("%f": 0.1 gives 0.100000).
//
// Fixed point drops what lies past the sixth decimal (1e-7 would come back
// as 0) and spells huge values out digit by digit, so it is used only when
// its text reads back as the same value and the magnitude is below 1e15;
// otherwise the number is written with 17 significant digits ("%.17g", with
// ".0" added when that text looks like an integer, so that it still reads as
// a real). NaN and the infinities have no text: the answer is false and
// `text` is left empty.
bool NNumberText(NNumber* number, std::string& text);

// The same into a caller's buffer, for writers that must not allocate per
// number: the length written, 0 for NaN and the infinities.
constexpr size_t kNNumberTextMaxLength = 48;
size_t NNumberText(NNumber* number, char (&text)[kNNumberTextMaxLength]);
