#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"

class NInputStream;
class NString;

// The access code's hash and the generator of new codes. The agent server
// compares the hash of what a viewer types with the stored hash; the
// editors, the settings import and the agent's periodic check make hashes
// with the same function, so every part agrees on salt and count.

// Characters of a generated code: the first two from this 56-character
// alphabet (no 0, I, O, j, l, o), the others decimal digits.
constexpr char kQVAccessCodeAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghikmnpqrstuvwxyz";
constexpr char kQVAccessCodeDigits[] = "0123456789";
// The length of the codes the agent generates.
constexpr int32_t kQVAccessCodeLength = 6;

// PBKDF2 with HMAC-SHA256 over the code's UTF-8 bytes, the fixed salt
// "quivertoadsy", 5000 iterations and 32 bytes, written as 64 lower-case hex
// digits. Null for a null code, a code that is no valid text (a lone
// surrogate) or a failed derivation.
void hashAccessCode(NString* code, NSmartPtr<NString>& out);

// A new code of `count` characters, one byte from `random` per character:
// positions 0 and 1 take the alphabet character at byte mod 56, the others
// the digit at byte mod 10. The remainder is taken plainly, so the first 32
// letters and the digits 0 to 5 come up slightly more often.
//
// Fails closed: without a source (-5), with a negative count (-5) or when a
// read fails (the read's code) there is no code at all, never a predictable
// one. A count of 0 gives the empty text.
NResult generateAccessCode(NInputStream* random, int32_t count, NSmartPtr<NString>& out);
