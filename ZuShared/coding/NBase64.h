#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableData;
class NMutableString;
class NString;

// Base64 in the standard alphabet of RFC 4648 (A-Z, a-z, 0-9, "+", "/"),
// padded with "=", without line breaks: HTTP Basic authentication, the
// websocket handshake and the agent's stored settings.
//
// The decoder drops every "=" at the end of the text (any number of them),
// turns each group of four characters into three bytes, a remainder of two
// characters into one byte and of three into two, and ignores a single
// character left over. Any other character (line breaks, spaces, "=" before
// the end) makes the text invalid.

// The characters of the encoding of `length` bytes.
constexpr size_t NBase64EncodedLength(size_t length)
{
    return (length + 2) / 3 * 4;
}

// The most bytes a text of `length` characters decodes to.
constexpr size_t NBase64DecodedMaxLength(size_t length)
{
    return length / 4 * 3 + 2;
}

// Writes NBase64EncodedLength(length) characters (no terminating zero).
void NBase64EncodeInto(const void* bytes, size_t length, char* out);

// Decodes `length` characters into `out` (room for
// NBase64DecodedMaxLength(length) bytes) and stores the byte count in
// `outLength`. -5, with nothing stored in `outLength`, for an invalid text.
NResult NBase64DecodeInto(const char* text, size_t length, uint8_t* out, size_t* outLength);
// The same over UTF-16 units (a string's characters).
NResult NBase64DecodeInto(const NChar* text, size_t length, uint8_t* out, size_t* outLength);

// Appends the encoding of the data's bytes to `out` as ASCII bytes.
void NBase64AppendEncoded(NData* data, NMutableData* out);

// The encoding of the data's bytes as a new string (empty for an empty or
// null data).
void NBase64Encode(NData* data, NSmartPtr<NString>& out);
// The encoding of the bytes as a new mutable string.
void NBase64EncodeBytes(const void* bytes, size_t length, NSmartPtr<NMutableString>& out);
// The bytes of a Base64 text as new data; null for a null string or an
// invalid text.
void NBase64Decode(NString* string, NSmartPtr<NData>& out);
