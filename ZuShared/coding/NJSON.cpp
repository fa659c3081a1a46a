#include "ZuShared/coding/NJSON.h"

#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "ZuShared/coding/NNumberText.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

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

// The number of leading characters that form a decimal number: an optional
// sign, digits with an optional fraction (at least one digit in all), an
// optional exponent with digits.
size_t jsonDecimalPrefix(const std::string& token)
{
    size_t i = 0;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < token.size() && NCharIsDigit(NChar(token[i]))) {
        ++i;
        ++digits;
    }
    if (i < token.size() && token[i] == '.') {
        size_t after = i + 1;
        size_t fraction = 0;
        while (after < token.size() && NCharIsDigit(NChar(token[after]))) {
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
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        size_t exponent = i + 1;
        if (exponent < token.size() && (token[exponent] == '+' || token[exponent] == '-'))
            ++exponent;
        size_t exponentDigits = 0;
        while (exponent < token.size() && NCharIsDigit(NChar(token[exponent]))) {
            ++exponent;
            ++exponentDigits;
        }
        if (exponentDigits)
            i = exponent;
    }
    return i;
}

// A whole token of an optional sign and decimal digits, without overflow.
bool jsonParseInteger(const std::string& token, int64_t* value)
{
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    if (i == token.size())
        return false;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < token.size(); ++i) {
        if (!NCharIsDigit(NChar(token[i])))
            return false;
        uint64_t digit = uint64_t(token[i] - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

void jsonAppendASCII(NMutableString* out, const char* text, size_t length)
{
    NChar* units = out->reserveAppend(length);
    for (size_t i = 0; i < length; ++i)
        units[i] = NChar(uint8_t(text[i]));
    out->commitAppend(length);
}

void jsonWriteString(NString* string, NMutableString* out)
{
    static const char kHex[] = "0123456789ABCDEF";
    const NChar* units = string->characters();
    uint64_t length = string->length();
    out->appendCharacter('"');
    uint64_t start = 0;
    for (uint64_t i = 0; i < length; ++i) {
        NChar c = units[i];
        if (c >= 0x20 && c <= 0x7F && c != '"' && c != '\\')
            continue;
        out->appendCharacters(units + start, i - start);
        start = i + 1;
        switch (c) {
        case '\t': jsonAppendASCII(out, "\\t", 2); break;
        case '\n': jsonAppendASCII(out, "\\n", 2); break;
        case '\r': jsonAppendASCII(out, "\\r", 2); break;
        case '"': jsonAppendASCII(out, "\\\"", 2); break;
        case '\\': jsonAppendASCII(out, "\\\\", 2); break;
        default: {
            // Other control characters would make the text invalid JSON;
            // everything above ASCII keeps the text ASCII.
            char escape[6] = { '\\', 'u', kHex[c >> 12], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15] };
            jsonAppendASCII(out, escape, 6);
            break;
        }
        }
    }
    out->appendCharacters(units + start, length - start);
    out->appendCharacter('"');
}

bool jsonWriteValue(NObject* object, NMutableString* out, int depth)
{
    if (!object || NCast<NNull>(object)) {
        jsonAppendASCII(out, "null", 4);
        return true;
    }
    if (NString* string = NCast<NString>(object)) {
        jsonWriteString(string, out);
        return true;
    }
    if (NNumber* number = NCast<NNumber>(object)) {
        std::string text;
        if (!NNumberText(number, text))
            text = "null"; // NaN and the infinities have no JSON form
        jsonAppendASCII(out, text.data(), text.size());
        return true;
    }
    bool isDictionary = NCast<NDictionary>(object) != nullptr;
    if (isDictionary || NCast<NArray>(object)) {
        if (depth >= kNJSONMaxDepth) {
            NLog(kModule, nullptr, 3, "nesting deeper than %d not written", kNJSONMaxDepth);
            return false;
        }
    }
    if (isDictionary) {
        const NHashTable& table = static_cast<NDictionary*>(object)->table();
        out->appendCharacter('{');
        bool first = true;
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            if (!first)
                out->appendCharacter(',');
            first = false;
            if (!jsonWriteValue(node->key, out, depth + 1))
                return false;
            out->appendCharacter(':');
            if (!jsonWriteValue(node->value, out, depth + 1))
                return false;
        }
        out->appendCharacter('}');
        return true;
    }
    if (NArray* array = NCast<NArray>(object)) {
        out->appendCharacter('[');
        uint64_t count = array->count();
        for (uint64_t i = 0; i < count; ++i) {
            if (i)
                out->appendCharacter(',');
            if (!jsonWriteValue(array->objectAtIndexNoRetain(i), out, depth + 1))
                return false;
        }
        out->appendCharacter(']');
        return true;
    }
    NSmartPtr<NString> description;
    object->description(description);
    NLog(kModule, nullptr, 3, "don't know how to jsonize %s", description ? description->utf8String() : "(null)");
    return false;
}

} // namespace

NJSON::NJSON(NString* text)
    : m_text(text)
    , m_units(text->characters())
    , m_length(text->length())
{
}

NJSON::~NJSON() = default;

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
    NSmartPtr<NObject> result;
    if (!parser->parseValue(0, result))
        return NResult { kNResultFail };
    out = result;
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
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    out = text;
    return NResult { jsonWriteValue(object, text, 0) ? kNResultOK : kNResultFail };
}

void NJSON::skipWhitespace()
{
    while (m_position < m_length && NCharIsSpace(m_units[m_position]))
        ++m_position;
}

bool NJSON::parseValue(int depth, NSmartPtr<NObject>& out)
{
    skipWhitespace();
    if (m_position >= m_length)
        return false;
    NChar c = m_units[m_position];
    if (c == '"') {
        ++m_position;
        return parseString(out);
    }
    if (c == '{' || c == '[') {
        if (depth >= kNJSONMaxDepth) {
            NLog(kModule, nullptr, 3, "nesting deeper than %d refused", kNJSONMaxDepth);
            return false;
        }
        ++m_position;
        return c == '{' ? parseObject(depth + 1, out) : parseArray(depth + 1, out);
    }
    return parseToken(out);
}

bool NJSON::parseString(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableString> string;
    NMutableString::create(string);
    for (;;) {
        uint64_t start = m_position;
        while (m_position < m_length && m_units[m_position] != '"' && m_units[m_position] != '\\')
            ++m_position;
        string->appendCharacters(m_units + start, m_position - start);
        if (m_position >= m_length)
            return false;
        if (m_units[m_position++] == '"')
            break;
        if (m_position >= m_length)
            return false;
        NChar escaped = m_units[m_position++];
        switch (escaped) {
        case 'n': string->appendCharacter('\n'); break;
        case 'r': string->appendCharacter('\r'); break;
        case 't': string->appendCharacter('\t'); break;
        case 'b': string->appendCharacter(8); break;
        case 'f': string->appendCharacter(12); break;
        case 'u': {
            // One UTF-16 unit; characters beyond the basic plane arrive as
            // two escaped surrogates and are kept as they are.
            if (m_length - m_position < 4)
                return false;
            NChar unit = 0;
            for (int i = 0; i < 4; ++i) {
                NChar digit = m_units[m_position++];
                if (!NCharIsHexDigit(digit))
                    return false;
                unit = NChar(unit << 4 | NCharDigitValue(digit));
            }
            string->appendCharacter(unit);
            break;
        }
        default: string->appendCharacter(escaped); break;
        }
    }
    out = string.get();
    return true;
}

bool NJSON::parseObject(int depth, NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    skipWhitespace();
    if (m_position < m_length && m_units[m_position] == '}') {
        ++m_position;
        out = dictionary.get();
        return true;
    }
    for (;;) {
        NSmartPtr<NObject> key;
        if (!parseValue(depth, key))
            return false;
        skipWhitespace();
        if (m_position >= m_length || m_units[m_position] != ':')
            return false;
        ++m_position;
        NSmartPtr<NObject> value;
        if (!parseValue(depth, value))
            return false;
        dictionary->setObjectForKey(value, key);
        skipWhitespace();
        if (m_position >= m_length)
            return false;
        NChar separator = m_units[m_position++];
        if (separator == '}')
            break;
        if (separator != ',')
            return false;
    }
    out = dictionary.get();
    return true;
}

bool NJSON::parseArray(int depth, NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    skipWhitespace();
    if (m_position < m_length && m_units[m_position] == ']') {
        ++m_position;
        out = array.get();
        return true;
    }
    for (;;) {
        NSmartPtr<NObject> element;
        if (!parseValue(depth, element))
            return false;
        array->addObject(element);
        skipWhitespace();
        if (m_position >= m_length)
            return false;
        NChar separator = m_units[m_position++];
        if (separator == ']')
            break;
        if (separator != ',')
            return false;
    }
    out = array.get();
    return true;
}

bool NJSON::parseToken(NSmartPtr<NObject>& out)
{
    std::string token;
    while (m_position < m_length && jsonIsTokenCharacter(m_units[m_position]))
        token += char(m_units[m_position++]);
    if (token.empty())
        return false;
    if (token == "true" || token == "false") {
        NSmartPtr<NNumber> flag;
        NNumber::withBool(token == "true", flag);
        out = flag.get();
        return true;
    }
    if (token == "null") {
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        out = null.get();
        return out != nullptr;
    }
    NSmartPtr<NNumber> number;
    int64_t integer = 0;
    if (jsonParseInteger(token, &integer)) {
        if (integer >= INT32_MIN && integer <= INT32_MAX)
            NNumber::withInt(int32_t(integer), number);
        else
            NNumber::withInt64(integer, number);
    } else {
        size_t length = jsonDecimalPrefix(token);
        double value = 0.0;
        if (length) {
            token.resize(length);
            value = strtod_l(token.c_str(), nullptr, jsonCLocale());
        }
        NNumber::withDouble(value, number);
    }
    out = number.get();
    return true;
}
