#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NStringEncoding.h"
#include "ZuShared/text/NStringFormatEngine.h"

class NArray;
class NData;
class NMutableArray;
class NMutableString;
struct NStringCacheEntry;

// Comparison and search options, a bit set. Comparisons keep only these four
// bits.
constexpr uint32_t kNStringCaseInsensitive = 1; // compare case-folded text
constexpr uint32_t kNStringBackwards = 4;       // search from the end
constexpr uint32_t kNStringAnchored = 8;        // the match touches the start (the end when backwards)
constexpr uint32_t kNStringNumeric = 64;        // runs of digits compare by value
constexpr uint32_t kNStringCompareMask = 0x4D;

// The system's text: an immutable, reference-counted sequence of UTF-16 code
// units. Lengths and indexes count units. NMutableString adds editing.
//
// Immutable strings are shared freely between threads. The conversions a
// string hands out (cString, fileSystemRepresentation) are built once per
// kind and kept for the string's life, so a pointer answered on one thread
// stays valid while another thread asks for the same or another conversion.
// Indexes and ranges passed in must lie inside the string; that is the
// caller's to respect.
class NString : public NObject {
    N_CLASS(NString, NObject)
public:
    ~NString() override;

    // Constructors hand out a new string, retained; they answer null (and log
    // nothing) when the text is null or cannot be decoded.
    static void emptyString(NSmartPtr<NString>& out);
    static void withCString(const char* text, NSmartPtr<NString>& out); // UTF-8
    static void withCString(const char* text, NStringEncoding encoding, NSmartPtr<NString>& out);
    static void withUTF8String(const char* text, NSmartPtr<NString>& out);
    static void withStdString(const std::string& text, NStringEncoding encoding, NSmartPtr<NString>& out);
    static void withBytes(const void* bytes, uint64_t length, NStringEncoding encoding, NSmartPtr<NString>& out);
    // withBytes over the data's bytes and length; null for a null data.
    static void withData(NData* data, NStringEncoding encoding, NSmartPtr<NString>& out);
    // Zero-terminated UTF-16 units in host order.
    static void withCharacters(const NChar* units, NSmartPtr<NString>& out);
    static void withCharacters(const NChar* units, uint64_t count, NSmartPtr<NString>& out);
    // Bytes named by the file system: UTF-8, where a byte that is not part of
    // a well-formed sequence becomes the lone unit U+DC80-U+DCFF of the same
    // low byte, so that any name read from a directory converts back to the
    // same bytes through fileSystemRepresentation.
    static void withFileSystemRepresentation(const char* bytes, NSmartPtr<NString>& out);
    // A file's bytes decoded in the encoding; null when the file cannot be
    // read or decoded. Defined with the file handle.
    static void withContentsOfFile(NString* path, NStringEncoding encoding, NSmartPtr<NString>& out);

    // Formatted text (NStringFormatEngine): a format string of units or a
    // UTF-8 C format.
    // Holders may be passed for %N and the like (see NFormatPass).
    template<typename... Arguments>
    static void withFormat(NSmartPtr<NString>& out, NString* format, const Arguments&... arguments)
    {
        withFormatVariadic(out, format, NFormatPass(arguments)...);
    }
    template<typename... Arguments>
    static void withFormat(NSmartPtr<NString>& out, const char* format, const Arguments&... arguments)
    {
        withCStringFormatVariadic(out, format, NFormatPass(arguments)...);
    }
    template<typename... Arguments>
    static void withCStringFormat(NSmartPtr<NString>& out, const char* format, const Arguments&... arguments)
    {
        withCStringFormatVariadic(out, format, NFormatPass(arguments)...);
    }
    static void withFormatV(NSmartPtr<NString>& out, NString* format, va_list arguments);
    static void withCStringFormatV(NSmartPtr<NString>& out, const char* format, va_list arguments);

    // The string behind NSTR: units in static storage (zero-terminated),
    // never copied; the object is never freed, so extra retains and balanced
    // releases are harmless.
    static NString* constantString(const NChar* units, uint64_t length);

    // NObject
    bool isEqual(NObject* other) override;
    // NStringHashUnits over the units; kept by immutable strings once asked.
    uint64_t hash() override;
    void description(NSmartPtr<NString>& out) override; // the string itself
    void copy(NSmartPtr<NObject>& out) override;        // a new immutable string
    void mutableCopy(NSmartPtr<NObject>& out) override; // a new NMutableString

    bool isMutable() const { return m_flags & kMutable; }
    uint64_t length() const { return m_length; }
    NChar characterAtIndex(uint64_t index) const { return m_units[index]; }
    // The units, zero-terminated; valid until the string changes or dies.
    const NChar* characters() const { return m_units; }

    // The text in an encoding, zero-terminated, owned by the string; null
    // when a unit cannot be represented. Encoding 10 starts with a byte-order
    // mark. UTF-16 and UTF-32 buffers end in a whole zero unit.
    const char* cString(NStringEncoding encoding = kNStringEncodingUTF8);
    const char* utf8String() { return cString(kNStringEncodingUTF8); }
    // A copy of cString(encoding); empty when the text is not representable.
    std::string stdString(NStringEncoding encoding = kNStringEncodingUTF8);
    // The whole text in an encoding, NUL characters included (stdString
    // ends at the first); empty when the text is not representable.
    std::string encodedBytes(NStringEncoding encoding = kNStringEncodingUTF8);
    // The bytes in an encoding (encoding 10 led by a byte-order mark, so that
    // they read back in it); an empty data for an empty string, null when a
    // unit cannot be represented.
    void dataUsingEncoding(NStringEncoding encoding, NSmartPtr<NData>& out);
    // The path as file-system bytes (see withFileSystemRepresentation); null
    // when the text holds a NUL or another lone surrogate.
    const char* fileSystemRepresentation();

    void stringByAppendingString(NString* other, NSmartPtr<NString>& out);
    template<typename... Arguments>
    void stringByAppendingFormat(NSmartPtr<NString>& out, NString* format, const Arguments&... arguments)
    {
        stringByAppendingFormatVariadic(out, format, NFormatPass(arguments)...);
    }
    void stringByAppendingFormatV(NSmartPtr<NString>& out, NString* format, va_list arguments);
    void substringWithRange(uint64_t location, uint64_t length, NSmartPtr<NString>& out);
    void substringFromIndex(uint64_t index, NSmartPtr<NString>& out);
    void substringToIndex(uint64_t index, NSmartPtr<NString>& out);

    // Numbers. The integer parses accept optional white space (tab, line
    // feed, carriage return, space), an optional sign, digits of the base
    // ("0"-"9" in every base, letters up to the base's last), optional white
    // space; arithmetic wraps at 64 bits. They answer 0, -1 for malformed
    // text, and getInt -4 for a value outside 32 bits; the value is stored
    // (when the pointer is not null) only on success.
    NResult getInt(int32_t* value, int base = 10);
    NResult getLong(int64_t* value, int base = 10);
    NResult getInt64(int64_t* value, int base = 10);
    NResult getUInt64(uint64_t* value, int base = 10); // "+" is the only sign
    // The decimal number the text begins with ("." as the decimal point,
    // leading white space skipped), 0.0 when there is none; always answers 0.
    NResult getDouble(double* value);
    int32_t intValue();
    int64_t longValue();
    int64_t int64Value();
    uint64_t uint64Value();
    double doubleValue();

    // Where a string occurs: the first occurrence inside the range, the last
    // with kNStringBackwards; with kNStringAnchored only one touching the
    // range's start (its end when backwards); with kNStringCaseInsensitive
    // under full case folding (the range answered covers the units matched,
    // so "STRASSE" found in "straße" has length 6). {NNotFound, 0} when
    // absent; an empty or null string is never found.
    NRange rangeOfString(NString* string);
    NRange rangeOfStringWithOptions(NString* string, uint32_t options);
    NRange rangeOfStringInRange(NString* string, uint32_t options, uint64_t location, uint64_t length);

    // The pieces between the separators, as new immutable strings: an empty
    // string gives no piece; a leading separator an empty first piece; a
    // trailing one no empty last piece; neighbouring ones an empty piece
    // between them; a separator that never occurs (or an empty one) the
    // whole string.
    void componentsSeparatedByString(NString* separator, NSmartPtr<NMutableArray>& out);

    // Literal, case-sensitive tests; false for a null or empty argument.
    bool hasPrefix(NString* prefix);
    bool hasSuffix(NString* suffix);

    // Ordering by UTF-16 unit values (-1, 0, 1); a string orders before its
    // own extensions. Options: kNStringCaseInsensitive compares case-folded
    // text, kNStringNumeric compares runs of decimal digits by value; other
    // bits have no effect on ordering. A null other string orders first.
    int compare(NString* other);
    int compareWithOptions(NString* other, uint32_t options);
    // The range of self against the whole other string.
    int compareWithOptionsInRange(NString* other, uint32_t options, uint64_t location, uint64_t length);
    // strcmp of cString(encoding) with the C string, the raw byte difference.
    // An unrepresentable text compares as the empty string.
    int compareCString(const char* text, NStringEncoding encoding);

    // Case mapping under the current locale (ICU's default, from the
    // environment), white-space trimming and the Unicode normalization forms,
    // each into a new mutable string.
    void lowercaseString(NSmartPtr<NMutableString>& out);
    void uppercaseString(NSmartPtr<NMutableString>& out);
    void stringByTrimmingWhitespace(NSmartPtr<NMutableString>& out);
    void decomposedString(NSmartPtr<NMutableString>& out);              // NFD
    void compatibilityDecomposedString(NSmartPtr<NMutableString>& out); // NFKD
    void precomposedString(NSmartPtr<NMutableString>& out);             // NFC
    void compatibilityPrecomposedString(NSmartPtr<NMutableString>& out); // NFKC

    // URL percent escapes: the UTF-8 bytes of the text, every byte other
    // than an ASCII letter, digit or one of - _ . ! ~ * ' ( ) ; ? @ & = + $ ,
    // written as "%" and two upper-case hex digits. Null for a lone
    // surrogate.
    void stringByAddingPercentEscapes(NSmartPtr<NString>& out);
    // The inverse; null when a "%" is not followed by two hex digits or the
    // bytes are not UTF-8.
    void stringByReplacingPercentEscapes(NSmartPtr<NString>& out);

    // Every non-overlapping, literal, case-sensitive occurrence replaced,
    // searching forwards; the options have no effect.
    void stringByReplacingOccurrencesOfString(NString* target, NString* replacement, NSmartPtr<NString>& out);
    void stringByReplacingOccurrencesOfStringInRange(NString* target, NString* replacement, uint32_t options,
        uint64_t location, uint64_t length, NSmartPtr<NString>& out);
    void stringByReplacingCharactersInRange(uint64_t location, uint64_t length, NString* replacement,
        NSmartPtr<NString>& out);

    static void mutableStringCopy(NString* string, NSmartPtr<NMutableString>& out);

    // Path operations (NStringPath.cpp). "/" separates components; all but
    // stringByAppendingPathComponent first collapse doubled separators and
    // drop a trailing one (the root "/" stays). A backslash is never a
    // separator; alone it counts as the root.
    // Appends "/" and the component; an empty path gives the component.
    void stringByAppendingPathComponent(NString* component, NSmartPtr<NString>& out);
    // "/usr//local/" gives "/", "usr", "local"; the empty path none.
    void pathComponents(NSmartPtr<NArray>& out);
    // "/usr/local" gives "/usr", "/usr" the root, "a/b" "a", "name" "".
    void stringByDeletingLastPathComponent(NSmartPtr<NString>& out);
    // Without the last component's extension: "archive.tar.gz" gives
    // "archive.tar"; "dir.d/file" stays whole.
    void stringByDeletingPathExtension(NSmartPtr<NString>& out);
    // The root answers "/", the empty path "".
    void lastPathComponent(NSmartPtr<NString>& out);
    // The text after the last "." of the last component, or "".
    void pathExtension(NSmartPtr<NString>& out);
    // The components joined again with "/", or with the given separator.
    void standardizedPath(NSmartPtr<NMutableString>& out);
    void standardizedPathWithSeparator(NString* separator, NSmartPtr<NMutableString>& out);

protected:
    enum : uint8_t {
        kMutable = 1,
        kBorrowedUnits = 2, // m_units is not a heap block of ours to free
        kInlineUnits = 4,   // with kBorrowedUnits: m_units lies in the object's own block
    };

    // The units of every empty string that owns none.
    static constexpr NChar kNoUnits[1] = { 0 };

    NString();
    // Takes over a heap block of `length` units plus a zero unit.
    NString(NChar* units, uint64_t length, uint64_t capacity, uint8_t flags);

    // Where `target` occurs inside [location, location + length) under the
    // search options (1, 4, 8): its index and, through matchLength, the units
    // it covers (they differ from the target's length when case folding
    // matched "ß" with "ss"); NNotFound when it does not occur.
    uint64_t findString(NString* target, uint32_t options, uint64_t location, uint64_t length,
        uint64_t* matchLength) const;
    // Frees every cached conversion; for mutation, which has the string to
    // itself.
    void dropCaches();

    // Builds a new immutable string over a copy of the units, held in the
    // same heap block as the object: one allocation per string.
    static NString* createWithUnits(const NChar* units, uint64_t count);
    // Builds a new immutable string owning a heap block (length + 1 units).
    static NString* adoptUnits(NChar* units, uint64_t length, uint64_t capacity);

    NChar* m_units;
    uint64_t m_length = 0;
    uint64_t m_capacity = 0; // units allocated (or inline), the terminator included; 0 when borrowed
    std::atomic<NStringCacheEntry*> m_caches { nullptr };
    std::atomic<uint64_t> m_hash { 0 }; // immutable strings only; 0 until computed
    uint8_t m_flags = 0;

    friend class NMutableString;

private:
    const char* cachedConversion(uint32_t tag);
    static void withFormatVariadic(NSmartPtr<NString>& out, NString* format, ...);
    static void withCStringFormatVariadic(NSmartPtr<NString>& out, const char* format, ...);
    void stringByAppendingFormatVariadic(NSmartPtr<NString>& out, NString* format, ...);
};

// A literal as an NString*, converted at compile time and wrapped once per
// call site: NSTR("text"). The object lives for the whole process. The
// literal becomes a UTF-16 literal, so write characters as themselves or as
// \u escapes: NSTR("\u20ac"); a \x escape names one UTF-16 unit, not a
// UTF-8 byte.
template<size_t N>
struct NStringLiteralUnits {
    NChar units[N];
};

template<size_t N>
consteval NStringLiteralUnits<N> NStringLiteralFrom(const char16_t (&literal)[N])
{
    NStringLiteralUnits<N> out {};
    for (size_t i = 0; i < N; ++i)
        out.units[i] = NChar(literal[i]);
    return out;
}

#define NSTR(literal)                                                                          \
    ([]() -> NString* {                                                                        \
        static constexpr auto kNStringUnits = NStringLiteralFrom(u"" literal);                 \
        static NString* const kNString = NString::constantString(kNStringUnits.units,          \
            sizeof(kNStringUnits.units) / sizeof(NChar) - 1);                                  \
        return kNString;                                                                       \
    }())

// The hash of text: NHashBytes over the UTF-16 units as little-endian byte
// pairs, keyed with the process's hash key (NHashKey.h), so that nobody
// outside the process can choose texts whose hashes collide. Equal units
// give equal hashes within a process; the value differs between processes.
uint64_t NStringHashUnits(const NChar* units, uint64_t count);

// Null orders first: both null 0, only a null -1, only b null 1, else
// a->compareWithOptions(b, options).
int NCompareStrings(NString* a, NString* b, uint32_t options);
