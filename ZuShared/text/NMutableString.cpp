#include "ZuShared/text/NMutableString.h"

#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/object/NObjectArena.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NStringFormatEngine.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NMutableString"

namespace {

// The white space and line breaks that trimming removes: the Unicode space,
// line and paragraph separators (Z*), tab to carriage return, and NEL.
bool mutableIsTrimmed(NChar unit)
{
    if ((unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85)
        return true;
    if (unit < 0x80)
        return false;
    const LibICUCommon* icu = LibICUCommon::used();
    if (!icu)
        return false;
    int8_t type = icu->u_charType(unit);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Writes the formatter's output onto the end of a mutable string.
class MutableStringFormatSink final : public NFormatSink {
public:
    explicit MutableStringFormatSink(NMutableString* string)
        : m_string(string)
    {
    }

    void writeUnits(const NChar* units, size_t count) override { m_string->appendCharacters(units, count); }
    void writeUTF8(const uint8_t* bytes, size_t count) override { m_string->appendUTF8Bytes(bytes, count); }
    void writeASCII(const char* text, size_t count) override
    {
        NChar* out = m_string->reserveAppend(count);
        for (size_t i = 0; i < count; ++i)
            out[i] = NChar(uint8_t(text[i]));
        m_string->commitAppend(count);
    }
    void writeRepeated(NChar unit, size_t count) override
    {
        NChar* out = m_string->reserveAppend(count);
        for (size_t i = 0; i < count; ++i)
            out[i] = unit;
        m_string->commitAppend(count);
    }
    void writeString(NString* string) override { m_string->appendString(string); }

private:
    NMutableString* m_string;
};

} // namespace

NMutableString::NMutableString()
{
    m_flags = kMutable | kBorrowedUnits;
}

NMutableString::~NMutableString() = default;

void NMutableString::create(NSmartPtr<NMutableString>& out)
{
    out = NMakeObject<NMutableString>();
}

void NMutableString::createWithCapacity(uint64_t units, NSmartPtr<NMutableString>& out, NObjectArena* arena)
{
    // The units follow the object in one block, which the object's own
    // deletion frees as a whole; growing past them moves to a block of
    // their own.
    size_t extra = (units + 1) * sizeof(NChar);
    NSmartPtr<NMutableString> string;
    if (arena) {
        string = arena->makeWithExtra<NMutableString>(extra);
    } else {
        void* memory = NObject::operator new(sizeof(NMutableString) + extra);
        string = ::new (memory) NMutableString();
    }
    string->m_units = reinterpret_cast<NChar*>(reinterpret_cast<uint8_t*>(string.get()) + sizeof(NMutableString));
    string->m_units[0] = 0;
    string->m_capacity = units + 1;
    string->m_flags = kMutable | kBorrowedUnits | kInlineUnits;
    out = std::move(string);
}

void NMutableString::withString(NString* string, NSmartPtr<NMutableString>& out)
{
    out = NMakeObject<NMutableString>();
    out->appendString(string);
}

void NMutableString::withCString(const char* text, NStringEncoding encoding, NSmartPtr<NMutableString>& out)
{
    out = nullptr;
    if (!text)
        return;
    withBytes(text, std::strlen(text), encoding, out);
}

void NMutableString::withBytes(const void* bytes, uint64_t length, NStringEncoding encoding,
    NSmartPtr<NMutableString>& out)
{
    out = nullptr;
    if (!bytes && length)
        return;
    NSmartPtr<NMutableString> string = NMakeObject<NMutableString>();
    NChar* units = string->reserveAppend(length);
    int64_t count = NStringDecodeBytes(static_cast<const uint8_t*>(bytes), int64_t(length), encoding, units);
    if (count < 0)
        return;
    string->commitAppend(uint64_t(count));
    out = string;
}

void NMutableString::withData(NData* data, NStringEncoding encoding, NSmartPtr<NMutableString>& out)
{
    if (!data) {
        out = nullptr;
        return;
    }
    withBytes(data->bytes(), data->length(), encoding, out);
}

void NMutableString::withFormatV(NSmartPtr<NMutableString>& out, NString* format, va_list arguments)
{
    out = NMakeObject<NMutableString>();
    out->appendFormatV(format, arguments);
}

void NMutableString::ensureCapacity(uint64_t length)
{
    bool writable = (m_flags & (kBorrowedUnits | kInlineUnits)) != kBorrowedUnits;
    if (writable && length + 1 <= m_capacity)
        return;
    uint64_t capacity = m_capacity * 2;
    if (capacity < length + 1)
        capacity = length + 1;
    if (capacity < 16)
        capacity = 16;
    NChar* units;
    if (m_flags & kBorrowedUnits) {
        units = static_cast<NChar*>(NMalloc(capacity * sizeof(NChar)));
        if (m_length)
            std::memcpy(units, m_units, m_length * sizeof(NChar));
        units[m_length] = 0;
        m_flags &= uint8_t(~(kBorrowedUnits | kInlineUnits));
    } else {
        units = static_cast<NChar*>(NRealloc(m_units, capacity * sizeof(NChar)));
        if (!units)
            throw std::bad_alloc();
    }
    m_units = units;
    m_capacity = capacity;
}

NChar* NMutableString::reserveAppendSlowly(uint64_t count)
{
    dropCaches();
    ensureCapacity(m_length + count);
    return m_units + m_length;
}

void NMutableString::setUnits(NChar* units, uint64_t length)
{
    dropCaches();
    if (!(m_flags & kBorrowedUnits))
        NFree(m_units);
    m_units = units;
    m_length = length;
    m_capacity = length + 1;
    m_units[length] = 0;
    m_flags &= uint8_t(~(kBorrowedUnits | kInlineUnits));
}

void NMutableString::replaceUnits(uint64_t location, uint64_t length, const NChar* units, uint64_t count)
{
    dropCaches();
    // The new units may come from this very string.
    std::vector<NChar> own;
    if (count && units >= m_units && units < m_units + m_length + 1) {
        own.assign(units, units + count);
        units = own.data();
    }
    uint64_t tail = m_length - location - length;
    uint64_t newLength = m_length - length + count;
    ensureCapacity(newLength);
    if (tail && count != length)
        std::memmove(m_units + location + count, m_units + location + length, tail * sizeof(NChar));
    if (count)
        std::memcpy(m_units + location, units, count * sizeof(NChar));
    m_length = newLength;
    m_units[m_length] = 0;
}

void NMutableString::moveToImmutable(NSmartPtr<NString>& out)
{
    dropCaches();
    if ((m_flags & kBorrowedUnits) || m_length == 0) {
        // Units in the object's own block cannot be handed over: they are
        // copied, and this string keeps its block, empty.
        out = createWithUnits(m_units, m_length);
        if (m_flags & kInlineUnits) {
            m_length = 0;
            m_units[0] = 0;
        }
        return;
    }
    NChar* units = m_units;
    uint64_t capacity = m_capacity;
    if (capacity > m_length + 1 + 32) {
        if (void* smaller = NRealloc(units, (m_length + 1) * sizeof(NChar))) {
            units = static_cast<NChar*>(smaller);
            capacity = m_length + 1;
        }
    }
    out = adoptUnits(units, m_length, capacity);
    m_units = const_cast<NChar*>(kNoUnits);
    m_length = 0;
    m_capacity = 0;
    m_flags |= kBorrowedUnits;
    m_flags &= uint8_t(~kInlineUnits);
}

void NMutableString::appendCString(const char* text, NStringEncoding encoding)
{
    dropCaches();
    if (!text)
        return;
    uint64_t length = std::strlen(text);
    NChar* units = reserveAppend(length);
    int64_t count = NStringDecodeBytes(reinterpret_cast<const uint8_t*>(text), int64_t(length), encoding, units);
    commitAppend(count > 0 ? uint64_t(count) : 0);
}

void NMutableString::appendUTF8String(const char* text)
{
    appendCString(text, kNStringEncodingUTF8);
}

int NMutableString::appendFormatVariadic(NString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int count = appendFormatV(format, arguments);
    va_end(arguments);
    return count;
}

int NMutableString::appendFormatV(NString* format, va_list arguments)
{
    dropCaches();
    if (!format)
        return 0;
    // Formatting a string onto itself: the format must outlive the edits.
    NSmartPtr<NString> formatCopy;
    if (format == this) {
        formatCopy = createWithUnits(m_units, m_length);
        format = formatCopy.get();
    }
    MutableStringFormatSink sink(this);
    return NStringFormatEngine::formatUnits(sink, format->characters(), format->length(), arguments);
}

int NMutableString::appendCFormatVariadic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int count = appendCFormatV(format, arguments);
    va_end(arguments);
    return count;
}

int NMutableString::appendCFormatV(const char* format, va_list arguments)
{
    dropCaches();
    if (!format)
        return 0;
    MutableStringFormatSink sink(this);
    return NStringFormatEngine::formatUTF8(sink, format, std::strlen(format), arguments);
}

void NMutableString::appendString(NString* string)
{
    dropCaches();
    if (!string)
        return;
    replaceUnits(m_length, 0, string->m_units, string->m_length);
}

void NMutableString::appendCharacters(const NChar* units, uint64_t count)
{
    replaceUnits(m_length, 0, units, count);
}

void NMutableString::appendUTF8Bytes(const uint8_t* bytes, uint64_t length)
{
    NChar* units = reserveAppend(length);
    int64_t count = 0;
    NUTF8ToUTF16(units, bytes, int64_t(length), &count);
    commitAppend(uint64_t(count));
}

void NMutableString::appendCharacterSlowly(NChar unit)
{
    NChar* out = reserveAppendSlowly(1);
    out[0] = unit;
    commitAppend(1);
}

void NMutableString::appendSubstring(NString* string, uint64_t location, uint64_t length)
{
    if (!string || length == 0)
        return;
    replaceUnits(m_length, 0, string->m_units + location, length);
}

void NMutableString::mapCase(CaseMapping mapping)
{
    dropCaches();
    if (m_length == 0)
        return;
    const LibICUCommon* icu = LibICUCommon::used();
    if (!icu) {
        // Without ICU (said once in the log) ASCII letters are still mapped:
        // callers compare lower-cased host names, words and extensions. The
        // rest is left as it is, as no mapping of it can be had.
        const NChar first = mapping == CaseMapping::Upper ? 'a' : 'A';
        const int shift = mapping == CaseMapping::Upper ? -32 : 32;
        for (uint64_t i = 0; i < m_length; ++i)
            if (m_units[i] >= first && m_units[i] <= first + 25)
                m_units[i] = NChar(m_units[i] + shift);
        return;
    }
    // Case mapping can lengthen the text ("ß" becomes "SS").
    int32_t capacity = int32_t(m_length) + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
        NChar* units = static_cast<NChar*>(NMalloc((uint64_t(capacity) + 1) * sizeof(NChar)));
        UErrorCode error = U_ZERO_ERROR;
        auto mapper = mapping == CaseMapping::Upper ? icu->u_strToUpper : icu->u_strToLower;
        int32_t length = mapper(reinterpret_cast<UChar*>(units), capacity,
            reinterpret_cast<const UChar*>(m_units), int32_t(m_length), nullptr, &error);
        if (U_SUCCESS(error)) {
            setUnits(units, uint64_t(length));
            return;
        }
        NFree(units);
        if (error != U_BUFFER_OVERFLOW_ERROR) {
            NLog(kModule, this, 1, "%s-case mapping failed: %s", mapping == CaseMapping::Upper ? "upper" : "lower",
                icu->u_errorName(error));
            return;
        }
        capacity = length;
    }
}

void NMutableString::makeUppercase()
{
    mapCase(CaseMapping::Upper);
}

void NMutableString::makeLowercase()
{
    mapCase(CaseMapping::Lower);
}

void NMutableString::normalizeInto(int form)
{
    dropCaches();
    if (m_length == 0)
        return;
    const LibICUCommon* icu = LibICUCommon::used();
    if (!icu)
        return;
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* normalizer = nullptr;
    switch (form) {
    case 1:
        normalizer = icu->unorm2_getNFDInstance(&error);
        break;
    case 2:
        normalizer = icu->unorm2_getNFKDInstance(&error);
        break;
    case 3:
        normalizer = icu->unorm2_getNFCInstance(&error);
        break;
    default:
        normalizer = icu->unorm2_getNFKCInstance(&error);
        break;
    }
    if (U_FAILURE(error) || !normalizer) {
        NLog(kModule, this, 1, "no normalizer: %s", icu->u_errorName(error));
        return;
    }
    int32_t capacity = int32_t(m_length) * 2 + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
        NChar* units = static_cast<NChar*>(NMalloc((uint64_t(capacity) + 1) * sizeof(NChar)));
        error = U_ZERO_ERROR;
        int32_t length = icu->unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(m_units), int32_t(m_length),
            reinterpret_cast<UChar*>(units), capacity, &error);
        if (U_SUCCESS(error)) {
            setUnits(units, uint64_t(length));
            return;
        }
        NFree(units);
        if (error != U_BUFFER_OVERFLOW_ERROR) {
            NLog(kModule, this, 1, "normalization failed: %s", icu->u_errorName(error));
            return;
        }
        capacity = length;
    }
}

void NMutableString::trimWhitespace()
{
    dropCaches();
    uint64_t end = m_length;
    while (end > 0 && mutableIsTrimmed(m_units[end - 1]))
        --end;
    uint64_t start = 0;
    while (start < end && mutableIsTrimmed(m_units[start]))
        ++start;
    replaceUnits(end, m_length - end, nullptr, 0);
    replaceUnits(0, start, nullptr, 0);
}

void NMutableString::replaceCharactersInRange(uint64_t location, uint64_t length, NString* string)
{
    replaceUnits(location, length, string ? string->m_units : nullptr, string ? string->m_length : 0);
}

uint64_t NMutableString::replaceOccurrencesInRange(NString* target, NString* replacement, uint32_t options,
    uint64_t location, uint64_t length)
{
    dropCaches();
    if (!target || target->m_length == 0)
        return 0;
    // Built in one pass: the text before the range, then each stretch up to
    // a match followed by the replacement, then the rest.
    NSmartPtr<NString> keepTarget(target);
    NSmartPtr<NString> keepReplacement(replacement);
    const NChar* with = replacement ? replacement->m_units : nullptr;
    uint64_t withLength = replacement ? replacement->m_length : 0;
    std::vector<NChar> result;
    result.reserve(m_length);
    result.insert(result.end(), m_units, m_units + location);
    uint64_t end = location + length;
    uint64_t position = location;
    uint64_t count = 0;
    while (position < end) {
        uint64_t matchLength = 0;
        uint64_t match = findString(target, 0, position, end - position, &matchLength);
        if (match == NNotFound)
            break;
        result.insert(result.end(), m_units + position, m_units + match);
        result.insert(result.end(), with, with + withLength);
        position = match + matchLength;
        ++count;
    }
    if (!count)
        return 0;
    result.insert(result.end(), m_units + position, m_units + m_length);
    NChar* units = static_cast<NChar*>(NMalloc((result.size() + 1) * sizeof(NChar)));
    if (!result.empty())
        std::memcpy(units, result.data(), result.size() * sizeof(NChar));
    setUnits(units, result.size());
    return count;
}

uint64_t NMutableString::replaceOccurrences(NString* target, NString* replacement, uint32_t options)
{
    return replaceOccurrencesInRange(target, replacement, options, 0, m_length);
}

void NMutableString::setString(NString* string)
{
    replaceCharactersInRange(0, m_length, string);
}

void NMutableString::deleteCharactersInRange(uint64_t location, uint64_t length)
{
    replaceUnits(location, length, nullptr, 0);
}

void NMutableString::deleteAllCharacters()
{
    deleteCharactersInRange(0, m_length);
}

void NMutableString::insertString(NString* string, uint64_t index)
{
    replaceUnits(index, 0, string ? string->m_units : nullptr, string ? string->m_length : 0);
}

NSmartPtr<NMutableString>& NMutableString::appendDescription(NSmartPtr<NMutableString>& holder, NObject* object)
{
    if (!object) {
        holder->appendUTF8String("(null)");
        return holder;
    }
    NSmartPtr<NString> text;
    object->description(text);
    holder->appendString(text);
    return holder;
}

NSmartPtr<NMutableString>& NMutableString::appendInt(NSmartPtr<NMutableString>& holder, int32_t value)
{
    holder->appendCFormat("%d", value);
    return holder;
}

NSmartPtr<NMutableString>& NMutableString::appendInt64(NSmartPtr<NMutableString>& holder, int64_t value)
{
    holder->appendCFormat("%lld", static_cast<long long>(value));
    return holder;
}

NSmartPtr<NMutableString>& NMutableString::appendUInt64(NSmartPtr<NMutableString>& holder, uint64_t value)
{
    holder->appendCFormat("%llu", static_cast<unsigned long long>(value));
    return holder;
}
