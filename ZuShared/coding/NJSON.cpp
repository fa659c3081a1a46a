#include "ZuShared/coding/NJSON.h"

#include <emmintrin.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <string>

#include "ZuShared/coding/NNumberText.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NJSON"

namespace {

locale_t jsonCLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

bool jsonIsTokenCharacter(NChar c)
{
    return NCharIsAlphanumeric(c) || c == '+' || c == '-' || c == '.';
}

// The first unit from `at` that is a quotation mark or a backslash, eight
// units at a time; `length` when there is none.
uint64_t jsonFindQuoteOrBackslash(const NChar* units, uint64_t at, uint64_t length)
{
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    while (at + 8 <= length) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(block, quote), _mm_cmpeq_epi16(block, backslash)));
        if (mask)
            return at + uint64_t(__builtin_ctz(unsigned(mask)) / 2);
        at += 8;
    }
    while (at < length && units[at] != '"' && units[at] != '\\')
        ++at;
    return at;
}

bool jsonIsDigit(NChar c)
{
    return c >= '0' && c <= '9';
}

// The number of leading units that form a decimal number: an optional
// sign, digits with an optional fraction (at least one digit in all), an
// optional exponent with digits.
size_t jsonDecimalPrefix(const NChar* token, size_t length)
{
    size_t i = 0;
    if (i < length && (token[i] == '+' || token[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < length && jsonIsDigit(token[i])) {
        ++i;
        ++digits;
    }
    if (i < length && token[i] == '.') {
        size_t after = i + 1;
        size_t fraction = 0;
        while (after < length && jsonIsDigit(token[after])) {
            ++after;
            ++fraction;
        }
        if (digits || fraction) {
            i = after;
            digits += fraction;
        }
    }
    if (!digits)
        return 0;
    if (i < length && (token[i] == 'e' || token[i] == 'E')) {
        size_t exponent = i + 1;
        if (exponent < length && (token[exponent] == '+' || token[exponent] == '-'))
            ++exponent;
        size_t exponentDigits = 0;
        while (exponent < length && jsonIsDigit(token[exponent])) {
            ++exponent;
            ++exponentDigits;
        }
        if (exponentDigits)
            i = exponent;
    }
    return i;
}

// A whole token of an optional sign and decimal digits, without overflow.
bool jsonParseInteger(const NChar* token, size_t length, int64_t* value)
{
    size_t i = 0;
    bool negative = false;
    if (i < length && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    if (i == length)
        return false;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < length; ++i) {
        if (!jsonIsDigit(token[i]))
            return false;
        uint64_t digit = uint64_t(token[i] - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

// The value of a decimal number's text, as the C library reads it in the
// "C" locale. The exact conversion of the standard library comes first; the
// C library takes what it does not read whole (a plus sign, a value beyond
// the range of double, which the C library turns into an infinity or 0).
double jsonDecimalValue(const char* text, size_t length)
{
    const char* start = text;
    if (length && *start == '+')
        ++start;
    double value = 0;
    std::from_chars_result read = std::from_chars(start, text + length, value);
    if (read.ec == std::errc() && read.ptr == text + length)
        return value;
    return strtod_l(text, nullptr, jsonCLocale());
}

// The JSON text as it is written: ASCII only, in one growing buffer.
class JSONTextBuffer {
public:
    JSONTextBuffer() = default;
    ~JSONTextBuffer() { NFree(m_bytes); }
    JSONTextBuffer(const JSONTextBuffer&) = delete;
    JSONTextBuffer& operator=(const JSONTextBuffer&) = delete;

    // Room for `count` more bytes: write them, then commit what was written.
    char* room(size_t count)
    {
        if (m_length + count > m_capacity)
            grow(count);
        return m_bytes + m_length;
    }
    void commit(size_t count) { m_length += count; }
    void put(char c) { *room(1) = c, commit(1); }
    void put(const char* text, size_t count)
    {
        std::memcpy(room(count), text, count);
        commit(count);
    }

    const char* bytes() const { return m_bytes; }
    size_t length() const { return m_length; }

private:
    void grow(size_t count)
    {
        size_t capacity = m_capacity ? m_capacity * 2 : 4096;
        while (capacity < m_length + count)
            capacity *= 2;
        char* grown = static_cast<char*>(NRealloc(m_bytes, capacity));
        if (!grown)
            throw std::bad_alloc();
        m_bytes = grown;
        m_capacity = capacity;
    }

    char* m_bytes = nullptr;
    size_t m_length = 0;
    size_t m_capacity = 0;
};

void jsonWriteString(NString* string, JSONTextBuffer& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    const NChar* units = string->characters();
    size_t length = size_t(string->length());
    out.put('"');
    size_t i = 0;
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    // Units from 0x20 to 0x7F, shifted to start at the lowest signed value,
    // lie at or below this; everything else above it.
    const __m128i shift = _mm_set1_epi16(int16_t(0x8020));
    const __m128i last = _mm_set1_epi16(int16_t(0x8000 + 0x7F - 0x20));
    while (i < length) {
        // A run written as it is: printable ASCII and DEL, but for the two
        // characters that need a backslash; eight units at a time while
        // they all are.
        size_t start = i;
        char* run = out.room(length - i);
        while (i + 8 <= length) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            __m128i outside = _mm_cmpgt_epi16(_mm_sub_epi16(block, shift), last);
            __m128i special = _mm_or_si128(_mm_cmpeq_epi16(block, quote), _mm_cmpeq_epi16(block, backslash));
            if (_mm_movemask_epi8(_mm_or_si128(outside, special)))
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(run + (i - start)), _mm_packus_epi16(block, block));
            i += 8;
        }
        while (i < length && units[i] >= 0x20 && units[i] <= 0x7F && units[i] != '"' && units[i] != '\\') {
            run[i - start] = char(units[i]);
            ++i;
        }
        out.commit(i - start);
        if (i >= length)
            break;
        NChar c = units[i++];
        switch (c) {
        case '\t': out.put("\\t", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\r': out.put("\\r", 2); break;
        case '"': out.put("\\\"", 2); break;
        case '\\': out.put("\\\\", 2); break;
        default: {
            // Other control characters would make the text invalid JSON;
            // everything above ASCII keeps the text ASCII.
            char escape[6] = { '\\', 'u', kHex[c >> 12], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15] };
            out.put(escape, 6);
            break;
        }
        }
    }
    out.put('"');
}

void jsonWriteNumber(NNumber* number, JSONTextBuffer& out)
{
    char text[kNNumberTextMaxLength];
    size_t length = NNumberText(number, text);
    if (!length)
        out.put("null", 4); // NaN and the infinities have no JSON form
    else
        out.put(text, length);
}

enum class JSONKind : uint8_t { Null, String, Number, Dictionary, Array, Other };

// The kind of a value: by its class name for the classes the reader makes
// and the usual ones (which then need no cast), by casts for anything
// derived from them.
JSONKind jsonKindOf(NObject* object)
{
    if (!object)
        return JSONKind::Null;
    const char* name = object->className();
    if (name == NMutableString::kClassName || name == NString::kClassName)
        return JSONKind::String;
    if (name == NNumber::kClassName)
        return JSONKind::Number;
    if (name == NMutableDictionary::kClassName || name == NDictionary::kClassName)
        return JSONKind::Dictionary;
    if (name == NMutableArray::kClassName || name == NArray::kClassName)
        return JSONKind::Array;
    if (NCast<NNull>(object))
        return JSONKind::Null;
    if (NCast<NString>(object))
        return JSONKind::String;
    if (NCast<NNumber>(object))
        return JSONKind::Number;
    if (NCast<NDictionary>(object))
        return JSONKind::Dictionary;
    if (NCast<NArray>(object))
        return JSONKind::Array;
    return JSONKind::Other;
}

template<typename T>
T* jsonAs(NObject* object, const char* exactName)
{
    return object->className() == exactName ? static_cast<T*>(object) : NCast<T>(object);
}

// The writer walks trees of scattered objects: the objects of the next
// entry are asked for while the current one is written.
inline void jsonPrefetch(NObject* object)
{
    __builtin_prefetch(object);
}

bool jsonWriteValue(NObject* object, JSONTextBuffer& out, int depth)
{
    JSONKind kind = jsonKindOf(object);
    switch (kind) {
    case JSONKind::Null:
        out.put("null", 4);
        return true;
    case JSONKind::String:
        jsonWriteString(jsonAs<NString>(object, NMutableString::kClassName), out);
        return true;
    case JSONKind::Number:
        jsonWriteNumber(jsonAs<NNumber>(object, NNumber::kClassName), out);
        return true;
    case JSONKind::Dictionary:
    case JSONKind::Array:
        if (depth >= kNJSONMaxDepth) {
            NLog(kModule, nullptr, 3, "nesting deeper than %d not written", kNJSONMaxDepth);
            return false;
        }
        break;
    case JSONKind::Other: {
        NSmartPtr<NString> description;
        object->description(description);
        NLog(kModule, nullptr, 3, "don't know how to jsonize %s", description ? description->utf8String() : "(null)");
        return false;
    }
    }
    if (kind == JSONKind::Dictionary) {
        const NHashTable& table = jsonAs<NDictionary>(object, NMutableDictionary::kClassName)->table();
        out.put('{');
        bool first = true;
        NHashTable::Walk walk = table.walk();
        NHashTable::Node* node = table.nextNode(walk);
        while (node) {
            NHashTable::Node* next = table.nextNode(walk);
            if (next) {
                jsonPrefetch(next->key);
                jsonPrefetch(next->value);
            }
            if (!first)
                out.put(',');
            first = false;
            if (!jsonWriteValue(node->key, out, depth + 1))
                return false;
            out.put(':');
            if (!jsonWriteValue(node->value, out, depth + 1))
                return false;
            node = next;
        }
        out.put('}');
        return true;
    }
    NArray* array = jsonAs<NArray>(object, NMutableArray::kClassName);
    out.put('[');
    uint64_t count = array->count();
    for (uint64_t i = 0; i < count; ++i) {
        if (i + 1 < count)
            jsonPrefetch(array->objectAtIndexNoRetain(i + 1));
        if (i)
            out.put(',');
        if (!jsonWriteValue(array->objectAtIndexNoRetain(i), out, depth + 1))
            return false;
    }
    out.put(']');
    return true;
}

} // namespace

NJSON::NJSON(NString* text)
    : m_text(text)
    , m_units(text->characters())
    , m_length(text->length())
{
}

NJSON::~NJSON()
{
    for (NMutableString* key : m_keys)
        NReleaseObject(key);
}

void NJSON::objectWithString(NString* text, NSmartPtr<NObject>& out)
{
    NSmartPtr<NObject> result;
    if (parse(text, result).failed()) {
        out = nullptr;
        return;
    }
    out = result;
}

NResult NJSON::parse(NString* text, NSmartPtr<NObject>& out)
{
    if (!text)
        return NResult { kNResultFail };
    NSmartPtr<NJSON> parser(new NJSON(text));
    NSmartPtr<NObject> result = NSmartPtr<NObject>::adopt(parser->parseValue(0));
    if (!result)
        return NResult { kNResultFail };
    out = std::move(result);
    return NResult { kNResultOK };
}

void NJSON::stringWithObject(NObject* object, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    if (write(object, text).failed()) {
        out = nullptr;
        return;
    }
    out = text.get();
}

NResult NJSON::write(NObject* object, NSmartPtr<NMutableString>& out)
{
    JSONTextBuffer buffer;
    bool written = jsonWriteValue(object, buffer, 0);
    // The text is ASCII: it widens unit by unit into a string of its size.
    NSmartPtr<NMutableString> text;
    NMutableString::createWithCapacity(buffer.length(), text);
    NChar* units = text->reserveAppend(buffer.length());
    int64_t count = 0;
    NUTF8ToUTF16(units, reinterpret_cast<const uint8_t*>(buffer.bytes()), int64_t(buffer.length()), &count);
    text->commitAppend(uint64_t(count));
    out = std::move(text);
    return NResult { written ? kNResultOK : kNResultFail };
}

bool NJSON::admitsEntry(uint64_t count)
{
    if (count <= kNCodingMaxEntries)
        return true;
    NLog(kModule, nullptr, kNLogLevelWarn, "container of more than %llu entries refused",
        (unsigned long long)kNCodingMaxEntries);
    return false;
}

void NJSON::skipWhitespace()
{
    while (m_position < m_length && NCharIsSpace(m_units[m_position]))
        ++m_position;
}

NObject* NJSON::parseValue(int depth)
{
    skipWhitespace();
    if (m_position >= m_length)
        return nullptr;
    NChar c = m_units[m_position];
    if (c == '"') {
        ++m_position;
        return parseString();
    }
    if (c == '{' || c == '[') {
        if (depth >= kNJSONMaxDepth) {
            NLog(kModule, nullptr, 3, "nesting deeper than %d refused", kNJSONMaxDepth);
            return nullptr;
        }
        ++m_position;
        return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
    }
    return parseToken();
}

NMutableString* NJSON::knownKey(uint64_t hash, const NChar* units, uint64_t length) const
{
    for (size_t probe = 0; probe < kKeyProbes; ++probe) {
        size_t slot = size_t(hash + probe) % kKeySlots;
        NMutableString* known = m_keys[slot];
        if (!known)
            return nullptr;
        if (m_keyHashes[slot] == hash && known->length() == length
            && std::memcmp(known->characters(), units, length * sizeof(NChar)) == 0)
            return known;
    }
    return nullptr;
}

void NJSON::rememberKey(uint64_t hash, NMutableString* key)
{
    // The first free slot of the few tried, else the first of them.
    size_t chosen = size_t(hash) % kKeySlots;
    for (size_t probe = 0; probe < kKeyProbes; ++probe) {
        size_t slot = size_t(hash + probe) % kKeySlots;
        if (!m_keys[slot]) {
            chosen = slot;
            break;
        }
    }
    key->retain();
    NReleaseObject(m_keys[chosen]);
    m_keys[chosen] = key;
    m_keyHashes[chosen] = hash;
}

NObject* NJSON::parseString(uint64_t* keyHash)
{
    // Up to the closing quotation mark first: the string is made once, with
    // room for that many units (escapes only shorten the text).
    const NChar* units = m_units;
    uint64_t start = m_position;
    uint64_t end = start;
    bool escapes = false;
    for (;;) {
        end = jsonFindQuoteOrBackslash(units, end, m_length);
        if (end >= m_length || units[end] == '"')
            break;
        escapes = true;
        end += 2; // the backslash and the unit it escapes
    }
    if (end >= m_length)
        return nullptr; // not closed before the end
    uint64_t hash = 0;
    if (keyHash && !escapes) {
        hash = NStringHashUnits(units + start, end - start);
        if (NMutableString* known = knownKey(hash, units + start, end - start)) {
            m_position = end + 1;
            *keyHash = hash;
            known->retain();
            return known;
        }
    }
    NSmartPtr<NMutableString> string;
    NMutableString::createWithCapacity(end - start, string, &m_arena);
    NChar* out = string->reserveAppend(end - start);
    uint64_t written = 0;
    if (!escapes) {
        std::memcpy(out, units + start, (end - start) * sizeof(NChar));
        written = end - start;
    } else {
        uint64_t i = start;
        while (i < end) {
            NChar c = units[i++];
            if (c != '\\') {
                out[written++] = c;
                continue;
            }
            NChar escaped = units[i++];
            switch (escaped) {
            case 'n': out[written++] = '\n'; break;
            case 'r': out[written++] = '\r'; break;
            case 't': out[written++] = '\t'; break;
            case 'b': out[written++] = 8; break;
            case 'f': out[written++] = 12; break;
            case 'u': {
                // One UTF-16 unit; characters beyond the basic plane arrive
                // as two escaped surrogates and are kept as they are. The
                // four digits lie before the closing quotation mark, which
                // is none of them.
                if (end - i < 4)
                    return nullptr;
                NChar unit = 0;
                for (int k = 0; k < 4; ++k) {
                    NChar digit = units[i++];
                    if (!NCharIsHexDigit(digit))
                        return nullptr;
                    unit = NChar(unit << 4 | NCharDigitValue(digit));
                }
                out[written++] = unit;
                break;
            }
            default: out[written++] = escaped; break;
            }
        }
    }
    string->commitAppend(written);
    m_position = end + 1;
    if (keyHash) {
        if (escapes)
            hash = NStringHashUnits(string->characters(), string->length());
        rememberKey(hash, string);
        *keyHash = hash;
    }
    return string.leak();
}

NObject* NJSON::parseObject(int depth)
{
    NSmartPtr<NMutableDictionary> dictionary = m_arena.make<NMutableDictionary>();
    skipWhitespace();
    if (m_position < m_length && m_units[m_position] == '}') {
        ++m_position;
        return dictionary.leak();
    }
    for (uint64_t entries = 1;; ++entries) {
        if (!admitsEntry(entries))
            return nullptr;
        // String keys, nearly all of them, come with their hash.
        skipWhitespace();
        uint64_t hash = 0;
        bool hashed = m_position < m_length && m_units[m_position] == '"';
        NSmartPtr<NObject> key;
        if (hashed) {
            ++m_position;
            key = NSmartPtr<NObject>::adopt(parseString(&hash));
        } else {
            key = NSmartPtr<NObject>::adopt(parseValue(depth));
        }
        if (!key)
            return nullptr;
        skipWhitespace();
        if (m_position >= m_length || m_units[m_position] != ':')
            return nullptr;
        ++m_position;
        NObject* value = parseValue(depth);
        if (!value)
            return nullptr;
        // A repeated key keeps the last value.
        if (hashed)
            dictionary->m_table.adoptObjectForKey(value, key.leak(), hash);
        else
            dictionary->m_table.adoptObjectForKey(value, key.leak());
        skipWhitespace();
        if (m_position >= m_length)
            return nullptr;
        NChar separator = m_units[m_position++];
        if (separator == '}')
            break;
        if (separator != ',')
            return nullptr;
    }
    return dictionary.leak();
}

NObject* NJSON::parseArray(int depth)
{
    NSmartPtr<NMutableArray> array = m_arena.make<NMutableArray>();
    skipWhitespace();
    if (m_position < m_length && m_units[m_position] == ']') {
        ++m_position;
        return array.leak();
    }
    for (uint64_t entries = 1;; ++entries) {
        if (!admitsEntry(entries))
            return nullptr;
        NObject* element = parseValue(depth);
        if (!element)
            return nullptr;
        array->m_items.append(element);
        skipWhitespace();
        if (m_position >= m_length)
            return nullptr;
        NChar separator = m_units[m_position++];
        if (separator == ']')
            break;
        if (separator != ',')
            return nullptr;
    }
    return array.leak();
}

NObject* NJSON::parseToken()
{
    const NChar* token = m_units + m_position;
    uint64_t length = 0;
    while (m_position + length < m_length && jsonIsTokenCharacter(token[length]))
        ++length;
    m_position += length;
    if (length == 0)
        return nullptr;
    auto is = [&](const char* word, uint64_t size) {
        if (length != size)
            return false;
        for (uint64_t i = 0; i < size; ++i) {
            if (token[i] != NChar(word[i]))
                return false;
        }
        return true;
    };
    if (is("true", 4) || is("false", 5)) {
        NSmartPtr<NNumber> flag;
        NNumber::withBool(length == 4, flag);
        return flag.leak();
    }
    if (is("null", 4)) {
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        return null.leak();
    }
    return parseNumber(token, length);
}

NObject* NJSON::parseNumber(const NChar* token, uint64_t length)
{
    int64_t integer = 0;
    if (jsonParseInteger(token, length, &integer)) {
        // 0 to 9 are the shared numbers, as every creator gives them.
        if (uint64_t(integer) <= 9) {
            NSmartPtr<NNumber> digit;
            NNumber::withInt(int32_t(integer), digit);
            return digit.leak();
        }
        if (integer >= INT32_MIN && integer <= INT32_MAX)
            return m_arena.make<NNumber>(int32_t(integer)).leak();
        return m_arena.make<NNumber>(integer).leak();
    }
    // Anything else is the number its leading decimal part gives, 0.0 when
    // it has none.
    size_t prefix = jsonDecimalPrefix(token, size_t(length));
    double value = 0.0;
    if (prefix) {
        char stackText[64];
        std::string heapText;
        char* text = stackText;
        if (prefix >= sizeof stackText) {
            heapText.resize(prefix + 1);
            text = heapText.data();
        }
        for (size_t i = 0; i < prefix; ++i)
            text[i] = char(token[i]);
        text[prefix] = 0;
        value = jsonDecimalValue(text, prefix);
    }
    return m_arena.make<NNumber>(value).leak();
}
