#include "ZuShared/collections/NValue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NString.h"

namespace {

const char kValuePointerType[] = "^v";
const char kValueRangeType[] = "{NRange=LL}";

// Encodings nest through pointers and structures; deeper texts are refused
// instead of recursing without bound.
constexpr int kValueMaxEncodingDepth = 64;

bool valueIsNameStart(char c)
{
    return NCharIsAlpha(NChar(uint8_t(c))) || c == '_';
}

bool valueIsNameChar(char c)
{
    return NCharIsAlphanumeric(NChar(uint8_t(c))) || c == '_';
}

// Reads one encoding at `text`; answers its size and moves `text` past it,
// or -1.
int64_t valueEncodingSize(const char*& text, int depth)
{
    if (depth > kValueMaxEncodingDepth)
        return -1;
    char c = *text;
    switch (c) {
    case '*':
    case 'L':
    case 'Q':
    case 'd':
    case 'l':
    case 'q':
        ++text;
        return 8;
    case 'B':
    case 'C':
    case 'c':
        ++text;
        return 1;
    case 'I':
    case 'f':
    case 'i':
        ++text;
        return 4;
    case 'S':
    case 's':
        ++text;
        return 2;
    case 'v':
        ++text;
        return 0;
    case '^':
        ++text;
        if (valueEncodingSize(text, depth + 1) < 0)
            return -1;
        return 8;
    case '{': {
        ++text;
        if (!valueIsNameStart(*text))
            return -1;
        while (valueIsNameChar(*text))
            ++text;
        if (*text != '=')
            return -1;
        ++text;
        int64_t total = 0;
        while (*text != '}') {
            int64_t member = valueEncodingSize(text, depth + 1);
            if (member < 0)
                return -1;
            total += member;
        }
        ++text;
        return total;
    }
    default:
        return -1;
    }
}

void valueAppendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void valueAppendFormat(std::string& text, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        size_t old = text.size();
        text.resize(old + size_t(length) + 1);
        vsnprintf(&text[old], size_t(length) + 1, format, again);
        text.resize(old + size_t(length));
    }
    va_end(again);
}

} // namespace

NValue::NValue()
    : m_bytes(NGrowableArray<uint8_t>::make(0))
    , m_type(NGrowableArray<char>::make(0))
{
}

NValue::~NValue()
{
    m_bytes.freeStorage();
    m_type.freeStorage();
}

void NValue::withBytes(const void* bytes, uint64_t length, const char* typeEncoding, NSmartPtr<NValue>& out)
{
    NSmartPtr<NValue> value = NMakeObject<NValue>();
    value->m_bytes.replace(0, 0, static_cast<const uint8_t*>(bytes), length);
    value->m_type.replace(0, 0, typeEncoding, std::strlen(typeEncoding) + 1);
    out = value;
}

void NValue::withPointer(const void* pointer, NSmartPtr<NValue>& out)
{
    withBytes(&pointer, sizeof pointer, kValuePointerType, out);
}

void NValue::withRange(uint64_t location, uint64_t length, NSmartPtr<NValue>& out)
{
    NRange range { location, length };
    withBytes(&range, sizeof range, kValueRangeType, out);
}

void NValue::withPoint(double x, double y, NSmartPtr<NValue>& out)
{
    NPoint point { x, y };
    withBytes(&point, sizeof point, NPoint::typeEncoding(), out);
}

void NValue::withSize(double width, double height, NSmartPtr<NValue>& out)
{
    NSize size { width, height };
    withBytes(&size, sizeof size, NSize::typeEncoding(), out);
}

void NValue::withRect(NRect rect, NSmartPtr<NValue>& out)
{
    withBytes(&rect, sizeof rect, NRect::typeEncoding(), out);
}

void NValue::withIntPoint(int64_t x, int64_t y, NSmartPtr<NValue>& out)
{
    NIntPoint point { x, y };
    withBytes(&point, sizeof point, NIntPoint::typeEncoding(), out);
}

void NValue::withIntSize(int64_t width, int64_t height, NSmartPtr<NValue>& out)
{
    NIntSize size { width, height };
    withBytes(&size, sizeof size, NIntSize::typeEncoding(), out);
}

void NValue::withIntRect(NIntRect rect, NSmartPtr<NValue>& out)
{
    withBytes(&rect, sizeof rect, NIntRect::typeEncoding(), out);
}

// A value shorter than the record (another tag, or bytes from outside) must
// not be read past its end: the missing bytes read as zero.
void NValue::readRecord(void* record, uint64_t size)
{
    std::memset(record, 0, size);
    uint64_t available = m_bytes.count < size ? m_bytes.count : size;
    if (available)
        std::memcpy(record, m_bytes.items, available);
}

void* NValue::pointerValue()
{
    void* pointer;
    readRecord(&pointer, sizeof pointer);
    return pointer;
}

NRange NValue::rangeValue()
{
    NRange range;
    readRecord(&range, sizeof range);
    return range;
}

NPoint NValue::pointValue()
{
    NPoint point;
    readRecord(&point, sizeof point);
    return point;
}

NSize NValue::sizeValue()
{
    NSize size;
    readRecord(&size, sizeof size);
    return size;
}

NRect NValue::rectValue()
{
    NRect rect;
    readRecord(&rect, sizeof rect);
    return rect;
}

NIntPoint NValue::intPointValue()
{
    NIntPoint point;
    readRecord(&point, sizeof point);
    return point;
}

NIntSize NValue::intSizeValue()
{
    NIntSize size;
    readRecord(&size, sizeof size);
    return size;
}

NIntRect NValue::intRectValue()
{
    NIntRect rect;
    readRecord(&rect, sizeof rect);
    return rect;
}

void NValue::getValue(void* destination)
{
    if (m_bytes.count)
        std::memcpy(destination, m_bytes.items, m_bytes.count);
}

int64_t NValue::sizeOfTypeEncoding(const char* text)
{
    if (!text)
        return -1;
    const char* position = text;
    int64_t size = valueEncodingSize(position, 0);
    if (size < 0 || *position != 0)
        return -1;
    return size;
}

bool NValue::isEqual(NObject* other)
{
    NValue* value = NCast<NValue>(other);
    if (!value)
        return false;
    if (value->m_bytes.count != m_bytes.count || value->m_type.count != m_type.count)
        return false;
    if (m_bytes.count && std::memcmp(value->m_bytes.items, m_bytes.items, m_bytes.count) != 0)
        return false;
    return m_type.count == 0 || std::memcmp(value->m_type.items, m_type.items, m_type.count) == 0;
}

uint64_t NValue::hash()
{
    // Every byte counts, keyed: a value's bytes may come from outside, and a
    // hash of a few of them, or of their words' XOR, would let a sender make
    // any number of values that share one. The type need not enter: equal
    // values have equal bytes.
    constexpr uint64_t kValueHashTweak = 0x4e56616c7565ull;
    return NHashBytes(m_bytes.items, m_bytes.count, kValueHashTweak);
}

void NValue::description(NSmartPtr<NString>& out)
{
    const char* type = m_type.items ? m_type.items : "";
    std::string text = "<NValue: ";
    if (std::strcmp(type, kValueRangeType) == 0) {
        NRange r = rangeValue();
        valueAppendFormat(text, "NRange %d.%d", int32_t(r.location), int32_t(r.length));
    } else if (std::strcmp(type, NPoint::typeEncoding()) == 0) {
        NPoint p = pointValue();
        valueAppendFormat(text, "NPoint %f.%f", p.x, p.y);
    } else if (std::strcmp(type, NSize::typeEncoding()) == 0) {
        NSize s = sizeValue();
        valueAppendFormat(text, "NSize %f.%f", s.width, s.height);
    } else if (std::strcmp(type, NRect::typeEncoding()) == 0) {
        NRect r = rectValue();
        valueAppendFormat(text, "NRect %f.%f %f.%f", r.x, r.y, r.width, r.height);
    } else if (std::strcmp(type, NIntPoint::typeEncoding()) == 0) {
        NIntPoint p = intPointValue();
        valueAppendFormat(text, "NIntPoint %d.%d", int32_t(p.x), int32_t(p.y));
    } else if (std::strcmp(type, NIntSize::typeEncoding()) == 0) {
        NIntSize s = intSizeValue();
        valueAppendFormat(text, "NIntSize %d.%d", int32_t(s.width), int32_t(s.height));
    } else if (std::strcmp(type, NIntRect::typeEncoding()) == 0) {
        NIntRect r = intRectValue();
        valueAppendFormat(text, "NIntRect %d.%d %d.%d", int32_t(r.x), int32_t(r.y), int32_t(r.width),
            int32_t(r.height));
    } else if (std::strcmp(type, kValuePointerType) == 0) {
        valueAppendFormat(text, "ptr 0x%08llx", (unsigned long long)(uintptr_t(pointerValue())));
    } else {
        valueAppendFormat(text, "type %s size %d", type, int32_t(m_bytes.count));
    }
    text += ">";
    NString::withCString(text.c_str(), out);
}

void NValue::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NValue> value = NMakeObject<NValue>();
    value->m_bytes = m_bytes.copy();
    value->m_type = m_type.copy();
    out = value.get();
}
