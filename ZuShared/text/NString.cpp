#include "ZuShared/text/NString.h"

#include <emmintrin.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/object/NMemory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NStringFormatEngine.h"
#include "ZuShared/text/NUTF8.h"

// A conversion kept by a string. Immutable strings publish entries into a
// lock-free list with compare-exchange and never remove one before the string
// dies; mutable strings drop the list on every edit.
struct NStringCacheEntry {
    NStringCacheEntry* next;
    uint32_t tag;
    char bytes[8]; // more follow
};

VMAC_LAZY_LIBRARY_DEFINE(LibICUCommon, N_LIBICUUC_FUNCTIONS, "libicuuc.so." U_ICU_VERSION_SHORT,
    "libicu" U_ICU_VERSION_SHORT)
VMAC_LAZY_LIBRARY_DEFINE(LibICUI18n, N_LIBICUI18N_FUNCTIONS, "libicui18n.so." U_ICU_VERSION_SHORT,
    "libicu" U_ICU_VERSION_SHORT)

const LibICUCommon* LibICUCommon::used()
{
    std::string why;
    const LibICUCommon* calls = shared(why);
    static const bool said = [&] {
        if (!calls)
            vmac::LazyLibraryLogMissing("NString", nullptr,
                "no case mapping, folding or normalization beyond ASCII and no legacy text encodings", kFile, kPackage,
                why);
        return true;
    }();
    (void)said;
    return calls;
}

namespace {

constexpr uint32_t kStringFileSystemTag = 0x10001;
// Texts up to this many units are built on the stack before their string
// is made in one allocation.
constexpr uint64_t kStringStackUnits = 256;

NStringCacheEntry* stringNewCacheEntry(uint32_t tag, size_t byteCount)
{
    void* memory = NMalloc(offsetof(NStringCacheEntry, bytes) + byteCount);
    NStringCacheEntry* entry = static_cast<NStringCacheEntry*>(memory);
    entry->next = nullptr;
    entry->tag = tag;
    return entry;
}

// Shrinks a freshly built entry that used much less than its worst case.
NStringCacheEntry* stringShrinkCacheEntry(NStringCacheEntry* entry, size_t reserved, size_t used)
{
    if (reserved - used < 64)
        return entry;
    void* smaller = NRealloc(entry, offsetof(NStringCacheEntry, bytes) + used);
    return smaller ? static_cast<NStringCacheEntry*>(smaller) : entry;
}

// UTF-8 where U+DC80-U+DCFF stand for the raw bytes 0x80-0xFF. A NUL or any
// other lone surrogate cannot be a path.
int64_t stringEncodeFileSystem(const NChar* units, int64_t count, uint8_t* out)
{
    int64_t written = 0;
    for (int64_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit == 0)
            return -1;
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out[written++] = uint8_t(unit & 0xFF);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && (units[i + 1] & 0xFC00) == 0xDC00) {
            uint32_t value = 0x10000 + (uint32_t(unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            NUTF8EncodeCodePoint(value, out, written);
            ++i;
            continue;
        }
        if (!NUTF8EncodeCodePoint(unit, out, written))
            return -1;
    }
    return written;
}

// The length of the UTF-8 form of the units, or -1 for a lone surrogate,
// which has none.
int64_t stringUTF8Length(const NChar* units, uint64_t count)
{
    int64_t bytes = 0;
    uint64_t i = 0;
    const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (i < count) {
        // ASCII, one byte a unit, eight units at a time.
        if (i + 8 <= count) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), zero)) == 0xFFFF) {
                bytes += 8;
                i += 8;
                continue;
            }
        }
        NChar unit = units[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unit > 0xDBFF || i + 1 >= count || (units[i + 1] & 0xFC00) != 0xDC00)
                return -1;
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
        ++i;
    }
    return bytes;
}

NChar* stringAllocateUnits(uint64_t count)
{
    NChar* units = static_cast<NChar*>(NMalloc((count + 1) * sizeof(NChar)));
    units[count] = 0;
    return units;
}

// Reads units, case-folded when asked, one code point's worth at a time, so
// that case-insensitive comparison and search see full Unicode case folding
// while match positions stay in source units.
class StringUnitReader {
public:
    StringUnitReader(const NChar* units, uint64_t start, uint64_t end, bool fold)
        : m_units(units)
        , m_position(start)
        , m_end(end)
        , m_fold(fold)
    {
    }

    // The next unit, or -1 at the end.
    int32_t peek()
    {
        if (m_bufferPosition < m_bufferLength)
            return m_buffer[m_bufferPosition];
        if (m_position >= m_end)
            return -1;
        if (!m_fold)
            return m_units[m_position];
        fill();
        return m_buffer[m_bufferPosition];
    }

    void advance()
    {
        if (m_bufferPosition < m_bufferLength) {
            ++m_bufferPosition;
            return;
        }
        ++m_position;
    }

    // True when no folded unit of the current code point is pending, so that
    // sourcePosition is a clean boundary.
    bool atBoundary() const { return m_bufferPosition >= m_bufferLength; }
    uint64_t sourcePosition() const { return m_position; }

private:
    void fill()
    {
        NChar unit = m_units[m_position];
        m_bufferPosition = 0;
        if (unit < 0x80) {
            m_buffer[0] = (unit >= 'A' && unit <= 'Z') ? NChar(unit + 32) : unit;
            m_bufferLength = 1;
            ++m_position;
            return;
        }
        int32_t sourceLength = 1;
        if ((unit & 0xFC00) == 0xD800 && m_position + 1 < m_end && (m_units[m_position + 1] & 0xFC00) == 0xDC00)
            sourceLength = 2;
        const LibICUCommon* icu = LibICUCommon::used();
        UErrorCode error = icu ? U_ZERO_ERROR : U_MISSING_RESOURCE_ERROR;
        int32_t length = !icu ? 0
                              : icu->u_strFoldCase(reinterpret_cast<UChar*>(m_buffer), 4,
                                  reinterpret_cast<const UChar*>(m_units + m_position), sourceLength,
                                  U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error) || length <= 0 || length > 4) {
            m_buffer[0] = unit;
            length = 1;
            sourceLength = 1;
        }
        m_bufferLength = length;
        m_position += uint64_t(sourceLength);
    }

    const NChar* m_units;
    uint64_t m_position;
    uint64_t m_end;
    bool m_fold;
    NChar m_buffer[4] = {};
    int32_t m_bufferLength = 0;
    int32_t m_bufferPosition = 0;
};

bool stringIsDecimalDigit(int32_t unit)
{
    return unit >= '0' && unit <= '9';
}

// Compares two runs of decimal digits by value: -1, 0 or 1.
int stringCompareDigitRuns(StringUnitReader& a, StringUnitReader& b)
{
    std::string left;
    std::string right;
    while (stringIsDecimalDigit(a.peek())) {
        if (!left.empty() || a.peek() != '0')
            left += char(a.peek());
        a.advance();
    }
    while (stringIsDecimalDigit(b.peek())) {
        if (!right.empty() || b.peek() != '0')
            right += char(b.peek());
        b.advance();
    }
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    int order = left.compare(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int stringCompareUnits(const NChar* a, uint64_t aStart, uint64_t aEnd, const NChar* b, uint64_t bStart, uint64_t bEnd,
    uint32_t options)
{
    bool fold = options & kNStringCaseInsensitive;
    bool numeric = options & kNStringNumeric;
    if (!fold && !numeric) {
        uint64_t aLength = aEnd - aStart;
        uint64_t bLength = bEnd - bStart;
        uint64_t common = aLength < bLength ? aLength : bLength;
        for (uint64_t i = 0; i < common; ++i) {
            if (a[aStart + i] != b[bStart + i])
                return a[aStart + i] < b[bStart + i] ? -1 : 1;
        }
        return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
    }
    StringUnitReader left(a, aStart, aEnd, fold);
    StringUnitReader right(b, bStart, bEnd, fold);
    for (;;) {
        int32_t x = left.peek();
        int32_t y = right.peek();
        if (x < 0 || y < 0)
            return x < 0 && y < 0 ? 0 : (x < 0 ? -1 : 1);
        if (numeric && stringIsDecimalDigit(x) && stringIsDecimalDigit(y)) {
            int order = stringCompareDigitRuns(left, right);
            if (order)
                return order;
            continue;
        }
        if (x != y)
            return x < y ? -1 : 1;
        left.advance();
        right.advance();
    }
}

// The end of a case-folded match of `needle` starting at `start`, or
// NNotFound. The match must end on a code point boundary at or before
// `end`.
uint64_t stringFoldedMatchEnd(const NChar* units, uint64_t start, uint64_t end, const std::vector<NChar>& needle)
{
    StringUnitReader reader(units, start, end, true);
    for (NChar wanted : needle) {
        int32_t unit = reader.peek();
        if (unit != wanted)
            return NNotFound;
        reader.advance();
    }
    return reader.atBoundary() ? reader.sourcePosition() : NNotFound;
}

bool stringIsPercentKept(uint8_t byte)
{
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
        return true;
    return byte && std::strchr("-_.!~*'();?@&=+$,", byte) != nullptr;
}

// The leading decimal number of an ASCII text: [sign] digits [. digits]
// [e [sign] digits], or [sign] . digits [...]. Answers its length, 0 when
// there is none.
size_t stringDecimalPrefix(const std::string& text)
{
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        size_t afterPoint = i + 1;
        size_t fraction = 0;
        while (afterPoint < text.size() && text[afterPoint] >= '0' && text[afterPoint] <= '9') {
            ++afterPoint;
            ++fraction;
        }
        if (digits || fraction) {
            i = afterPoint;
            digits += fraction;
        }
    }
    if (!digits)
        return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t exponent = i + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        size_t exponentDigits = 0;
        while (exponent < text.size() && text[exponent] >= '0' && text[exponent] <= '9') {
            ++exponent;
            ++exponentDigits;
        }
        if (exponentDigits)
            i = exponent;
    }
    return i;
}

// Collects the formatter's output as UTF-16 units, on the stack while they
// fit, so that a formatted string costs one allocation: its own.
class NStringUnitsFormatSink final : public NFormatSink {
public:
    NStringUnitsFormatSink() = default;
    ~NStringUnitsFormatSink() override
    {
        if (m_units != m_stack)
            NFree(m_units);
    }
    NStringUnitsFormatSink(const NStringUnitsFormatSink&) = delete;
    NStringUnitsFormatSink& operator=(const NStringUnitsFormatSink&) = delete;

    const NChar* units() const { return m_units; }
    uint64_t length() const { return m_length; }

    void writeUnits(const NChar* units, size_t count) override
    {
        if (count)
            std::memcpy(room(count), units, count * sizeof(NChar));
        m_length += count;
    }
    void writeUTF8(const uint8_t* bytes, size_t count) override
    {
        int64_t written = 0;
        NUTF8ToUTF16(room(count), bytes, int64_t(count), &written);
        m_length += uint64_t(written);
    }
    void writeASCII(const char* text, size_t count) override
    {
        NChar* out = room(count);
        for (size_t i = 0; i < count; ++i)
            out[i] = NChar(uint8_t(text[i]));
        m_length += count;
    }
    void writeRepeated(NChar unit, size_t count) override
    {
        NChar* out = room(count);
        for (size_t i = 0; i < count; ++i)
            out[i] = unit;
        m_length += count;
    }
    void writeString(NString* string) override { writeUnits(string->characters(), size_t(string->length())); }

private:
    // Room for `count` more units at the end.
    NChar* room(uint64_t count)
    {
        if (m_length + count > m_capacity) {
            uint64_t capacity = m_capacity * 2;
            if (capacity < m_length + count)
                capacity = m_length + count;
            NChar* grown = static_cast<NChar*>(NMalloc(capacity * sizeof(NChar)));
            if (!grown)
                throw std::bad_alloc();
            std::memcpy(grown, m_units, m_length * sizeof(NChar));
            if (m_units != m_stack)
                NFree(m_units);
            m_units = grown;
            m_capacity = capacity;
        }
        return m_units + m_length;
    }

    NChar m_stack[kStringStackUnits];
    NChar* m_units = m_stack;
    uint64_t m_length = 0;
    uint64_t m_capacity = kStringStackUnits;
};

locale_t stringCLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

} // namespace

uint64_t NStringHashUnits(const NChar* units, uint64_t count)
{
    return NHashBytes(units, count * sizeof(NChar), 0);
}

NString::NString()
    : m_units(const_cast<NChar*>(kNoUnits))
    , m_flags(kBorrowedUnits)
{
}

NString::NString(NChar* units, uint64_t length, uint64_t capacity, uint8_t flags)
    : m_units(units)
    , m_length(length)
    , m_capacity(capacity)
    , m_flags(flags)
{
}

NString::~NString()
{
    dropCaches();
    if (!(m_flags & kBorrowedUnits))
        NFree(m_units);
}

void NString::dropCaches()
{
    // Nothing was handed out: the common case of an edit, and no locked
    // exchange for it. Whoever drops caches has the string to itself.
    if (!m_caches.load(std::memory_order_relaxed))
        return;
    NStringCacheEntry* entry = m_caches.exchange(nullptr, std::memory_order_acquire);
    while (entry) {
        NStringCacheEntry* next = entry->next;
        NFree(entry);
        entry = next;
    }
}

NString* NString::createWithUnits(const NChar* units, uint64_t count)
{
    if (count == 0)
        return new NString();
    // The units follow the object in one block, which the object's own
    // deletion frees as a whole.
    void* memory = NObject::operator new(sizeof(NString) + (count + 1) * sizeof(NChar));
    NChar* copy = reinterpret_cast<NChar*>(static_cast<uint8_t*>(memory) + sizeof(NString));
    std::memcpy(copy, units, count * sizeof(NChar));
    copy[count] = 0;
    return ::new (memory) NString(copy, count, count + 1, kBorrowedUnits | kInlineUnits);
}

NString* NString::adoptUnits(NChar* units, uint64_t length, uint64_t capacity)
{
    return new NString(units, length, capacity, 0);
}

NString* NString::constantString(const NChar* units, uint64_t length)
{
    NString* string = new NString(const_cast<NChar*>(units), length, 0, kBorrowedUnits);
    // The reference nobody releases: the call site's static keeps it.
    string->retain();
    return string;
}

void NString::emptyString(NSmartPtr<NString>& out)
{
    out = NSTR("");
}

void NString::withCString(const char* text, NSmartPtr<NString>& out)
{
    withCString(text, kNStringEncodingUTF8, out);
}

void NString::withCString(const char* text, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    if (!text) {
        out = nullptr;
        return;
    }
    withBytes(text, std::strlen(text), encoding, out);
}

void NString::withUTF8String(const char* text, NSmartPtr<NString>& out)
{
    withCString(text, kNStringEncodingUTF8, out);
}

void NString::withStdString(const std::string& text, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    withCString(text.c_str(), encoding, out);
}

void NString::withBytes(const void* bytes, uint64_t length, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!bytes && length)
        return;
    if (length == 0) {
        out = new NString();
        return;
    }
    // Every encoding gives at most one unit per byte. A short text is
    // decoded on the stack into a string of one block.
    if (length <= kStringStackUnits) {
        NChar stackUnits[kStringStackUnits];
        int64_t count = NStringDecodeBytes(static_cast<const uint8_t*>(bytes), int64_t(length), encoding, stackUnits);
        if (count >= 0)
            out = createWithUnits(stackUnits, uint64_t(count));
        return;
    }
    NChar* units = stringAllocateUnits(length);
    int64_t count = NStringDecodeBytes(static_cast<const uint8_t*>(bytes), int64_t(length), encoding, units);
    if (count < 0) {
        NFree(units);
        return;
    }
    if (uint64_t(count) + 32 < length) {
        if (void* smaller = NRealloc(units, (uint64_t(count) + 1) * sizeof(NChar)))
            units = static_cast<NChar*>(smaller);
        length = uint64_t(count);
    }
    units[count] = 0;
    out = adoptUnits(units, uint64_t(count), length + 1);
}

void NString::withCharacters(const NChar* units, NSmartPtr<NString>& out)
{
    if (!units) {
        out = nullptr;
        return;
    }
    uint64_t count = 0;
    while (units[count])
        ++count;
    out = createWithUnits(units, count);
}

void NString::withCharacters(const NChar* units, uint64_t count, NSmartPtr<NString>& out)
{
    if (!units && count) {
        out = nullptr;
        return;
    }
    out = createWithUnits(units, count);
}

void NString::withFileSystemRepresentation(const char* text, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!text)
        return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    int64_t length = int64_t(std::strlen(text));
    NChar* units = stringAllocateUnits(uint64_t(length));
    int64_t written = 0;
    for (int64_t i = 0; i < length;) {
        uint32_t value = 0;
        int sequence = NUTF8DecodeSequence(bytes + i, length - i, &value);
        if (sequence < 0) {
            units[written++] = NChar(0xDC00 | bytes[i]);
            ++i;
            continue;
        }
        if (value >= 0x10000) {
            units[written++] = NChar(0xD800 + ((value - 0x10000) >> 10));
            units[written++] = NChar(0xDC00 + (value & 0x3FF));
        } else {
            units[written++] = NChar(value);
        }
        i += sequence;
    }
    units[written] = 0;
    out = adoptUnits(units, uint64_t(written), uint64_t(length) + 1);
}

void NString::withData(NData* data, NStringEncoding encoding, NSmartPtr<NString>& out)
{
    if (!data) {
        out = nullptr;
        return;
    }
    withBytes(data->bytes(), data->length(), encoding, out);
}

void NString::withFormatVariadic(NSmartPtr<NString>& out, NString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    withFormatV(out, format, arguments);
    va_end(arguments);
}

void NString::withFormatV(NSmartPtr<NString>& out, NString* format, va_list arguments)
{
    NStringUnitsFormatSink sink;
    if (format)
        NStringFormatEngine::formatUnits(sink, format->characters(), format->length(), arguments);
    out = createWithUnits(sink.units(), sink.length());
}

void NString::withCStringFormatVariadic(NSmartPtr<NString>& out, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    withCStringFormatV(out, format, arguments);
    va_end(arguments);
}

void NString::withCStringFormatV(NSmartPtr<NString>& out, const char* format, va_list arguments)
{
    NStringUnitsFormatSink sink;
    if (format)
        NStringFormatEngine::formatUTF8(sink, format, std::strlen(format), arguments);
    out = createWithUnits(sink.units(), sink.length());
}

bool NString::isEqual(NObject* other)
{
    if (other == this)
        return true;
    NString* string = NCast<NString>(other);
    if (!string || string->m_length != m_length)
        return false;
    return m_length == 0 || std::memcmp(string->m_units, m_units, m_length * sizeof(NChar)) == 0;
}

uint64_t NString::hash()
{
    if (!(m_flags & kMutable)) {
        uint64_t cached = m_hash.load(std::memory_order_relaxed);
        if (cached)
            return cached;
    }
    uint64_t value = NStringHashUnits(m_units, m_length);
    if (!(m_flags & kMutable))
        m_hash.store(value, std::memory_order_relaxed);
    return value;
}

void NString::description(NSmartPtr<NString>& out)
{
    out = this;
}

void NString::copy(NSmartPtr<NObject>& out)
{
    out = createWithUnits(m_units, m_length);
}

void NString::mutableCopy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableString> copy;
    NMutableString::withString(this, copy);
    out = copy.get();
}

void NString::mutableStringCopy(NString* string, NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(string, out);
}

const char* NString::cachedConversion(uint32_t tag)
{
    for (NStringCacheEntry* entry = m_caches.load(std::memory_order_acquire); entry; entry = entry->next) {
        if (entry->tag == tag)
            return entry->bytes;
    }

    // Build it; a whole zero unit of the widest encoding ends every buffer.
    int64_t capacity = tag == kStringFileSystemTag ? int64_t(m_length) * 3 : NStringEncodedCapacity(int64_t(m_length), tag);
    size_t reserved = size_t(capacity) + 4;
    NStringCacheEntry* entry = stringNewCacheEntry(tag, reserved);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(entry->bytes);
    int64_t written = tag == kStringFileSystemTag
        ? stringEncodeFileSystem(m_units, int64_t(m_length), bytes)
        : NStringEncodeUnits(m_units, int64_t(m_length), tag, true, bytes);
    if (written < 0) {
        NFree(entry);
        return nullptr;
    }
    std::memset(bytes + written, 0, 4);
    entry = stringShrinkCacheEntry(entry, reserved, size_t(written) + 4);

    // Publish it, unless another thread published the same conversion first:
    // then ours goes and theirs is answered.
    NStringCacheEntry* head = m_caches.load(std::memory_order_acquire);
    for (;;) {
        for (NStringCacheEntry* other = head; other; other = other->next) {
            if (other->tag == tag) {
                NFree(entry);
                return other->bytes;
            }
        }
        entry->next = head;
        if (m_caches.compare_exchange_weak(head, entry, std::memory_order_acq_rel, std::memory_order_acquire))
            return entry->bytes;
    }
}

const char* NString::cString(NStringEncoding encoding)
{
    return cachedConversion(NStringEncodingCanonical(encoding));
}

std::string NString::stdString(NStringEncoding encoding)
{
    const char* text = cString(encoding);
    return text ? std::string(text) : std::string();
}

std::string NString::encodedBytes(NStringEncoding encoding)
{
    NSmartPtr<NData> bytes;
    dataUsingEncoding(encoding, bytes);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes()), size_t(bytes->length())) : std::string();
}

void NString::dataUsingEncoding(NStringEncoding encoding, NSmartPtr<NData>& out)
{
    out = nullptr;
    int64_t capacity = NStringEncodedCapacity(int64_t(m_length), encoding);
    if (m_length == 0) {
        NData::withBytes(nullptr, 0, out);
        return;
    }
    // Short texts convert on the stack and are copied once; long ones go
    // straight into the data's own storage. Encoding 10 leads with a
    // byte-order mark, as external UTF-16 does.
    uint8_t stackBuffer[4096];
    if (capacity < int64_t(sizeof stackBuffer)) {
        int64_t written = NStringEncodeUnits(m_units, int64_t(m_length), encoding, true, stackBuffer);
        if (written >= 0)
            NData::withBytes(stackBuffer, uint64_t(written), out);
        return;
    }
    // UTF-8, by far the most common, is measured first so that the data
    // holds exactly its bytes; other encodings take the worst case and give
    // back what the storage rule gives back.
    NSmartPtr<NMutableData> data;
    if (NStringEncodingCanonical(encoding) == kNStringEncodingUTF8) {
        int64_t exact = stringUTF8Length(m_units, m_length);
        if (exact < 0)
            return;
        NMutableData::withCapacity(uint64_t(exact), data);
        data->setLength(uint64_t(exact));
    } else {
        NMutableData::create(data);
        data->setLength(uint64_t(capacity));
    }
    int64_t written = NStringEncodeUnits(m_units, int64_t(m_length), encoding, true, data->mutableBytes());
    if (written < 0)
        return;
    data->setLength(uint64_t(written));
    out = data.get();
}

const char* NString::fileSystemRepresentation()
{
    return cachedConversion(kStringFileSystemTag);
}

void NString::stringByAppendingString(NString* other, NSmartPtr<NString>& out)
{
    uint64_t otherLength = other ? other->m_length : 0;
    uint64_t total = m_length + otherLength;
    NChar* units = stringAllocateUnits(total);
    if (m_length)
        std::memcpy(units, m_units, m_length * sizeof(NChar));
    if (otherLength)
        std::memcpy(units + m_length, other->m_units, otherLength * sizeof(NChar));
    out = adoptUnits(units, total, total + 1);
}

void NString::stringByAppendingFormatVariadic(NSmartPtr<NString>& out, NString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    stringByAppendingFormatV(out, format, arguments);
    va_end(arguments);
}

void NString::stringByAppendingFormatV(NSmartPtr<NString>& out, NString* format, va_list arguments)
{
    NStringUnitsFormatSink sink;
    sink.writeUnits(m_units, m_length);
    if (format)
        NStringFormatEngine::formatUnits(sink, format->characters(), format->length(), arguments);
    out = createWithUnits(sink.units(), sink.length());
}

void NString::substringWithRange(uint64_t location, uint64_t length, NSmartPtr<NString>& out)
{
    out = createWithUnits(m_units + location, length);
}

void NString::substringFromIndex(uint64_t index, NSmartPtr<NString>& out)
{
    substringWithRange(index, m_length - index, out);
}

void NString::substringToIndex(uint64_t index, NSmartPtr<NString>& out)
{
    substringWithRange(0, index, out);
}

NResult NString::getInt64(int64_t* value, int base)
{
    uint64_t result = 0;
    if (base < 2 || base > 36)
        return NResult { kNResultInvalidArguments };
    // Parsed from the end: trailing space, digits, a sign, leading space.
    uint64_t end = m_length;
    while (end > 0 && NCharIsSpace(m_units[end - 1]))
        --end;
    uint64_t i = end;
    uint64_t place = 1;
    bool anyDigit = false;
    while (i > 0 && NCharIsDigitInBase(m_units[i - 1], base)) {
        result += uint64_t(NCharDigitValue(m_units[i - 1])) * place;
        place *= uint64_t(base);
        anyDigit = true;
        --i;
    }
    if (!anyDigit)
        return NResult { kNResultFail };
    if (i > 0 && m_units[i - 1] == '+') {
        --i;
    } else if (i > 0 && m_units[i - 1] == '-') {
        result = 0 - result;
        --i;
    }
    while (i > 0) {
        if (!NCharIsSpace(m_units[i - 1]))
            return NResult { kNResultFail };
        --i;
    }
    if (value)
        *value = int64_t(result);
    return NResult { kNResultOK };
}

NResult NString::getUInt64(uint64_t* value, int base)
{
    uint64_t end = m_length;
    while (end > 0 && NCharIsSpace(m_units[end - 1]))
        --end;
    uint64_t start = 0;
    while (start < end && NCharIsSpace(m_units[start]))
        ++start;
    if (start < end && m_units[start] == '-')
        return NResult { kNResultFail };
    int64_t signedValue = 0;
    NResult result = getInt64(&signedValue, base);
    if (result.failed())
        return result;
    if (value)
        *value = uint64_t(signedValue);
    return result;
}

NResult NString::getLong(int64_t* value, int base)
{
    return getInt64(value, base);
}

NResult NString::getInt(int32_t* value, int base)
{
    int64_t wide = 0;
    NResult result = getInt64(&wide, base);
    if (result.failed())
        return result;
    if (wide < INT32_MIN || wide > INT32_MAX)
        return NResult { kNResultOverflow };
    if (value)
        *value = int32_t(wide);
    return result;
}

NResult NString::getDouble(double* value)
{
    uint64_t i = 0;
    while (i < m_length && (NCharIsSpace(m_units[i]) || m_units[i] == 11 || m_units[i] == 12))
        ++i;
    std::string text;
    while (i < m_length && m_units[i] < 0x80 && m_units[i] != 0)
        text += char(m_units[i++]);
    size_t length = stringDecimalPrefix(text);
    double result = 0.0;
    if (length) {
        text.resize(length);
        result = strtod_l(text.c_str(), nullptr, stringCLocale());
    }
    if (value)
        *value = result;
    return NResult { kNResultOK };
}

int32_t NString::intValue()
{
    int32_t value = 0;
    return getInt(&value, 10).ok() ? value : 0;
}

int64_t NString::longValue()
{
    int64_t value = 0;
    return getLong(&value, 10).ok() ? value : 0;
}

int64_t NString::int64Value()
{
    int64_t value = 0;
    return getInt64(&value, 10).ok() ? value : 0;
}

uint64_t NString::uint64Value()
{
    uint64_t value = 0;
    return getUInt64(&value, 10).ok() ? value : 0;
}

double NString::doubleValue()
{
    double value = 0.0;
    (void)getDouble(&value);
    return value;
}

bool NString::hasPrefix(NString* prefix)
{
    if (!prefix || prefix->m_length == 0 || prefix->m_length > m_length)
        return false;
    return std::memcmp(m_units, prefix->m_units, prefix->m_length * sizeof(NChar)) == 0;
}

bool NString::hasSuffix(NString* suffix)
{
    if (!suffix || suffix->m_length == 0 || suffix->m_length > m_length)
        return false;
    return std::memcmp(m_units + m_length - suffix->m_length, suffix->m_units, suffix->m_length * sizeof(NChar)) == 0;
}

int NString::compare(NString* other)
{
    return compareWithOptions(other, 0);
}

int NString::compareWithOptions(NString* other, uint32_t options)
{
    return compareWithOptionsInRange(other, options, 0, m_length);
}

int NString::compareWithOptionsInRange(NString* other, uint32_t options, uint64_t location, uint64_t length)
{
    if (!other)
        return 1;
    options &= kNStringCompareMask;
    return stringCompareUnits(m_units, location, location + length, other->m_units, 0, other->m_length, options);
}

int NString::compareCString(const char* text, NStringEncoding encoding)
{
    const char* mine = cString(encoding);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(mine ? mine : "");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return int(*a) - int(*b);
}

NRange NString::rangeOfString(NString* string)
{
    return rangeOfStringInRange(string, 0, 0, m_length);
}

NRange NString::rangeOfStringWithOptions(NString* string, uint32_t options)
{
    return rangeOfStringInRange(string, options, 0, m_length);
}

NRange NString::rangeOfStringInRange(NString* string, uint32_t options, uint64_t location, uint64_t length)
{
    uint64_t matchLength = 0;
    uint64_t match = findString(string, options, location, length, &matchLength);
    return match == NNotFound ? NMakeRange(NNotFound, 0) : NMakeRange(match, matchLength);
}

void NString::componentsSeparatedByString(NString* separator, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    if (m_length == 0)
        return;
    uint64_t position = 0;
    while (position < m_length) {
        uint64_t matchLength = 0;
        uint64_t match = findString(separator, 0, position, m_length - position, &matchLength);
        NSmartPtr<NString> piece;
        if (match == NNotFound) {
            substringWithRange(position, m_length - position, piece);
            out->addObject(piece);
            return;
        }
        substringWithRange(position, match - position, piece);
        out->addObject(piece);
        position = match + matchLength;
    }
}

uint64_t NString::findString(NString* target, uint32_t options, uint64_t location, uint64_t length,
    uint64_t* matchLength) const
{
    *matchLength = 0;
    if (!target || target->m_length == 0)
        return NNotFound;
    uint64_t end = location + length;
    bool backwards = options & kNStringBackwards;
    bool anchored = options & kNStringAnchored;
    const NChar* needle = target->m_units;
    uint64_t needleLength = target->m_length;

    if (!(options & kNStringCaseInsensitive)) {
        if (needleLength > length)
            return NNotFound;
        uint64_t first = location;
        uint64_t last = end - needleLength;
        if (anchored) {
            if (backwards)
                first = last;
            else
                last = first;
        }
        for (uint64_t k = 0; k <= last - first; ++k) {
            uint64_t i = backwards ? last - k : first + k;
            if (m_units[i] == needle[0] && std::memcmp(m_units + i, needle, needleLength * sizeof(NChar)) == 0) {
                *matchLength = needleLength;
                return i;
            }
        }
        return NNotFound;
    }

    // Case-insensitive: the needle folded once, the text folded as it is read.
    std::vector<NChar> folded;
    StringUnitReader reader(needle, 0, needleLength, true);
    for (int32_t unit = reader.peek(); unit >= 0; unit = reader.peek()) {
        folded.push_back(NChar(unit));
        reader.advance();
    }
    if (length == 0)
        return NNotFound;
    for (uint64_t k = 0; k < length; ++k) {
        uint64_t i = backwards ? end - 1 - k : location + k;
        if (anchored && !backwards && i != location)
            break;
        uint64_t matchEnd = stringFoldedMatchEnd(m_units, i, end, folded);
        if (matchEnd == NNotFound)
            continue;
        if (anchored && backwards && matchEnd != end)
            continue;
        *matchLength = matchEnd - i;
        return i;
    }
    return NNotFound;
}

void NString::lowercaseString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->makeLowercase();
}

void NString::uppercaseString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->makeUppercase();
}

void NString::stringByTrimmingWhitespace(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->trimWhitespace();
}

void NString::decomposedString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->normalizeInto(1);
}

void NString::compatibilityDecomposedString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->normalizeInto(2);
}

void NString::precomposedString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->normalizeInto(3);
}

void NString::compatibilityPrecomposedString(NSmartPtr<NMutableString>& out)
{
    NMutableString::withString(this, out);
    out->normalizeInto(4);
}

void NString::stringByAddingPercentEscapes(NSmartPtr<NString>& out)
{
    out = nullptr;
    std::vector<uint8_t> bytes(m_length * 3 + 1);
    int64_t count = 0;
    if (!NUTF16ToUTF8(bytes.data(), m_units, int64_t(m_length), nullptr, &count, true))
        return;
    static const char hex[] = "0123456789ABCDEF";
    NChar* units = stringAllocateUnits(uint64_t(count) * 3);
    uint64_t written = 0;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[size_t(i)];
        if (stringIsPercentKept(byte)) {
            units[written++] = byte;
            continue;
        }
        units[written++] = '%';
        units[written++] = NChar(hex[byte >> 4]);
        units[written++] = NChar(hex[byte & 15]);
    }
    units[written] = 0;
    out = adoptUnits(units, written, uint64_t(count) * 3 + 1);
}

void NString::stringByReplacingPercentEscapes(NSmartPtr<NString>& out)
{
    out = nullptr;
    std::vector<uint8_t> bytes;
    bytes.reserve(m_length * 3);
    for (uint64_t i = 0; i < m_length; ++i) {
        NChar unit = m_units[i];
        if (unit == '%') {
            if (i + 2 >= m_length || !NCharIsHexDigit(m_units[i + 1]) || !NCharIsHexDigit(m_units[i + 2]))
                return;
            bytes.push_back(NHexPairToByte(m_units[i + 1], m_units[i + 2]));
            i += 2;
            continue;
        }
        uint8_t encoded[4];
        int64_t consumed = 0;
        int64_t written = 0;
        uint64_t take = ((unit & 0xFC00) == 0xD800 && i + 1 < m_length) ? 2 : 1;
        NUTF16ToUTF8(encoded, m_units + i, int64_t(take), &consumed, &written, true);
        if (consumed != int64_t(take))
            return;
        bytes.insert(bytes.end(), encoded, encoded + written);
        i += take - 1;
    }
    withBytes(bytes.data(), bytes.size(), kNStringEncodingUTF8, out);
}

void NString::stringByReplacingOccurrencesOfString(NString* target, NString* replacement, NSmartPtr<NString>& out)
{
    stringByReplacingOccurrencesOfStringInRange(target, replacement, 0, 0, m_length, out);
}

void NString::stringByReplacingOccurrencesOfStringInRange(NString* target, NString* replacement, uint32_t options,
    uint64_t location, uint64_t length, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::withString(this, text);
    text->replaceOccurrencesInRange(target, replacement, options, location, length);
    text->moveToImmutable(out);
}

void NString::stringByReplacingCharactersInRange(uint64_t location, uint64_t length, NString* replacement,
    NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::withString(this, text);
    text->replaceCharactersInRange(location, length, replacement);
    text->moveToImmutable(out);
}

int NCompareStrings(NString* a, NString* b, uint32_t options)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return a->compareWithOptions(b, options);
}
