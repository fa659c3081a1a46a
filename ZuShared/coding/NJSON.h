#pragma once

#include <cstdint>

#include "ZuShared/coding/NCodingLimits.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NObjectArena.h"
#include "ZuShared/object/NResult.h"

class NMutableString;
class NString;

// JSON text to and from trees of the foundation's collections: the gateway's
// JSON requests and answers, the management policy, direct-management
// answers.
//
// Reading gives NMutableDictionary for objects, NMutableArray for arrays,
// NMutableString for strings, NNumber for numbers (int32 when the token is a
// decimal integer that fits 32 bits, else int64 when it fits 64 bits, else
// double) and for true and false (the shared instances), and the shared NNull
// for null. The reader is lenient where peers have relied on it: any value
// may be a dictionary key, control characters may stand unescaped in
// strings, an escaped character other than " \ / b f n r t u is taken as
// itself, a bare word that is not true, false or null is the number its
// leading decimal part gives (0.0 when it has none), and text after the first
// complete value is not looked at. Outside text is bounded: arrays and
// objects may nest kNJSONMaxDepth deep and hold kNCodingMaxEntries members
// or elements each (a repeated key counts every time), and the four
// characters of a \u escape must be hexadecimal digits.
//
// Writing is compact (no spaces, no line breaks). Strings escape tab, line
// feed, carriage return, quotation mark and backslash with a backslash, every
// other character below U+0020 and every one above U+007F as \u and four
// upper-case hex digits. Numbers are written by NNumberText; NaN and the
// infinities, which JSON cannot hold, as null. A dictionary's keys come in its
// walk order, each written as a value (so a number key stands unquoted).
// Strings, numbers, arrays, dictionaries, NNull and null references are
// written; anything else fails.
//
// The object is the parser's state for one parse; callers use the static
// functions. The objects of a parsed tree are made together in an
// NObjectArena (NObjectArena.h); they behave like any others, but one kept
// out of a large tree keeps a part of its memory. Equal string keys of the
// dictionaries of one text may be one and the same string object (keys are
// never to be changed while in a dictionary).
class NJSON : public NObject {
    N_CLASS(NJSON, NObject)
public:
    ~NJSON() override;

    // The top value (retained), or null when the text does not parse.
    static void objectWithString(NString* text, NSmartPtr<NObject>& out);
    // 0 with the top value in `out` (replacing what it held), or -1 with
    // `out` unchanged: text that is no JSON value, a null text, and an array
    // or object of more than kNCodingMaxEntries entries (logged).
    static NResult parse(NString* text, NSmartPtr<NObject>& out);

    // A new string with the JSON text, or null when some value cannot be
    // written.
    static void stringWithObject(NObject* object, NSmartPtr<NString>& out);
    // 0 or -1; `out` receives a new string in both cases, after a failure
    // holding the text written up to the failing value.
    static NResult write(NObject* object, NSmartPtr<NMutableString>& out);

private:
    explicit NJSON(NString* text);

    // Each answers the value parsed with one reference, or null on failure.
    NObject* parseValue(int depth);
    // A string value, or with a hash to fill a dictionary key: keys that
    // repeat within one text (the same names in every record) are made once
    // and shared.
    NObject* parseString(uint64_t* keyHash = nullptr);
    NObject* parseObject(int depth);
    NObject* parseArray(int depth);
    NObject* parseToken();
    NObject* parseNumber(const NChar* token, uint64_t length);
    void skipWhitespace();
    // Whether a container may take its `count`-th entry; logs the refusal
    // otherwise.
    bool admitsEntry(uint64_t count);

    NSmartPtr<NString> m_text;
    const uint16_t* m_units;
    uint64_t m_length;
    uint64_t m_position = 0;
    NObjectArena m_arena;
    // The key strings seen (retained), with their hashes: a small open
    // table, probed a few slots from the hash; once full, new keys replace
    // old ones.
    NMutableString* knownKey(uint64_t hash, const NChar* units, uint64_t length) const;
    void rememberKey(uint64_t hash, NMutableString* key);
    static constexpr size_t kKeySlots = 128;
    static constexpr size_t kKeyProbes = 4;
    NMutableString* m_keys[kKeySlots] = {};
    uint64_t m_keyHashes[kKeySlots] = {};
};

// How deep JSON arrays and objects may nest, reading and writing.
constexpr int kNJSONMaxDepth = 512;
