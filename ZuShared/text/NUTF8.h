#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/object/NChar.h"

// Conversions between UTF-8 bytes and UTF-16 or UTF-32 units that work on the
// caller's buffers, without allocating and in one pass. The string class, the
// formatter and the text output and input stand on them.
//
// Decoding is strict (RFC 3629): overlong forms (C0 80 for U+0000, E0 80 AF
// for "/"), encoded surrogates (ED A0 80), values above U+10FFFF and the old
// five- and six-byte forms are all malformed. Text from the wire and from
// files goes through here, and an overlong "/" or NUL must not slip past a
// check made on the decoded text.
//
// Buffer sizes the callers provide: one UTF-16 unit or one UTF-32 unit per
// input byte; up to 3 bytes per UTF-16 unit for UTF-8 output (6 is what the
// callers traditionally reserve). A count of 0 or less converts nothing and
// succeeds.

// The length announced by a lead byte: 1 for 0x00-0x7F, 2 for 110xxxxx, 3 for
// 1110xxxx, 4 for 11110xxx, 5 for 111110xx, 6 for 1111110x; -1 for a
// continuation byte (10xxxxxx) and for 0xFE and 0xFF. Only the bit pattern is
// looked at: whether the sequence is well formed is the decoders' business.
int NUTF8SequenceLength(uint8_t lead);

// Decodes one well-formed sequence at the start of `bytes` (at most `count`
// bytes are read). Answers its length (1 to 4) and stores the code point, or
// answers -1 when the bytes do not begin with a complete, well-formed
// sequence (nothing stored).
int NUTF8DecodeSequence(const uint8_t* bytes, int64_t count, uint32_t* codePoint);

// Decodes all bytes into UTF-16 units. False at the first malformed or
// truncated sequence. The out-count (may be null) receives the units written,
// on failure those of the well-formed sequences before the bad one, so that a
// caller can keep the valid prefix.
bool NUTF8ToUTF16(NChar* destination, const uint8_t* source, int64_t count, int64_t* outCount);

// The same into code points, one 32-bit unit each.
bool NUTF8ToUTF32(uint32_t* destination, const uint8_t* source, int64_t count, int64_t* outCount);

// Encodes UTF-16 units as UTF-8 as far as it can: a unit pair from D800-DBFF
// and DC00-DFFF becomes one 4-byte sequence; a lone surrogate, or any
// non-ASCII unit when allowNonASCII is false, stops the conversion there. The
// out-parameters (may be null) receive the units consumed and the bytes
// written up to the stop, so that a caller can write the converted prefix and
// resume. True only when every unit was consumed.
bool NUTF16ToUTF8(uint8_t* destination, const NChar* source, int64_t count, int64_t* outConsumed,
    int64_t* outWritten, bool allowNonASCII);

// The code point at units[index], advancing index past it: a surrogate pair
// gives one code point, a lone surrogate U+FFFD. index must be below count.
uint32_t NUTF16NextCodePoint(const NChar* units, uint64_t count, uint64_t& index);

// The UTF-8 bytes of all the units (a zero unit does not end them); a lone
// surrogate becomes U+FFFD. For text bound for the wire, which must not stop
// or fail on a stray unit.
std::string NUTF16ToUTF8Replacing(const NChar* units, uint64_t count);

// Appends the UTF-8 form of one code point at destination[position] and
// advances the position (1 to 4 bytes). False, with nothing written, for a
// surrogate code point or one above U+10FFFF.
bool NUTF8EncodeCodePoint(uint32_t codePoint, uint8_t* destination, int64_t& position);

// The length of the longest run of complete, well-formed sequences at the
// start of the bytes (all of them when they are well-formed).
int64_t NUTF8ValidPrefixLength(const uint8_t* bytes, int64_t count);

// The number of code points in the bytes, or -1 when they are malformed.
int64_t NUTF8CharacterCount(const uint8_t* bytes, int64_t count);

// The number of UTF-16 units the bytes decode to, or -1 when they are
// malformed. Lets a caller size a buffer exactly or pad by decoded width.
int64_t NUTF8UTF16Length(const uint8_t* bytes, int64_t count);
