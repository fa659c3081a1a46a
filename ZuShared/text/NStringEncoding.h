#pragma once

#include <cstdint>

#include "ZuShared/object/NChar.h"

// Text encodings are named by their NSStringEncoding numbers. Every number
// not listed here means Mac Roman.
typedef uint32_t NStringEncoding;

constexpr NStringEncoding kNStringEncodingASCII = 1;
constexpr NStringEncoding kNStringEncodingUTF8 = 4;
// UTF-16 as an external representation: converted text starts with a
// byte-order mark (host order, so FF FE); on input a leading mark gives the
// byte order and is dropped, and text without one is big-endian.
constexpr NStringEncoding kNStringEncodingUnicode = 10;
constexpr NStringEncoding kNStringEncodingWindowsCP1251 = 11;
constexpr NStringEncoding kNStringEncodingMacRoman = 30;
constexpr NStringEncoding kNStringEncodingUTF16BE = 0x90000100;
constexpr NStringEncoding kNStringEncodingUTF16LE = 0x94000100;
constexpr NStringEncoding kNStringEncodingUTF32BE = 0x98000100;
constexpr NStringEncoding kNStringEncodingUTF32LE = 0x9C000100;

// The encoding a number stands for: the number itself when it is one of the
// above, else kNStringEncodingMacRoman.
NStringEncoding NStringEncodingCanonical(NStringEncoding encoding);

// Decodes `count` bytes into UTF-16 units at `destination`, which must hold
// at least max(count, 1) units. Answers the number of units written, or -1
// when the bytes are not valid in the encoding (a byte of 0x80 or more in
// ASCII, malformed UTF-8, a UTF-32 length that is not a multiple of 4 or a
// value that is no Unicode scalar, a byte the code page leaves undefined).
// UTF-16 input is taken unit by unit as it is; an odd last byte is ignored.
int64_t NStringDecodeBytes(const uint8_t* bytes, int64_t count, NStringEncoding encoding, NChar* destination);

// The most bytes `unitCount` units can take in the encoding, a leading
// byte-order mark included.
int64_t NStringEncodedCapacity(int64_t unitCount, NStringEncoding encoding);

// Encodes units into `destination` (NStringEncodedCapacity bytes). Answers the
// byte count, or -1 when a unit cannot be represented (a non-ASCII unit in
// ASCII, a lone surrogate in UTF-8 or UTF-32, a character the code page
// lacks). With byteOrderMark, encoding 10 is little-endian after a leading
// mark; without, it is big-endian, as unmarked text is read, so either
// reads back as it was. No other encoding writes a mark.
int64_t NStringEncodeUnits(const NChar* units, int64_t count, NStringEncoding encoding, bool byteOrderMark,
    uint8_t* destination);
