#include "ZuShared/collections/NData.h"

#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NConstData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

// Keeps a blob's hash apart from that of a text with the same bytes.
constexpr uint64_t kDataHashTweak = 0x4e44617461ull;

// Reads `length` hex digits through `digitAt` into a fresh buffer the result
// owns; null on an odd length or a non-hex digit.
template<typename DigitAt>
void dataFromHexDigits(uint64_t length, DigitAt digitAt, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (length % 2 != 0)
        return;
    uint64_t count = length / 2;
    if (count == 0) {
        NData::withBytes(nullptr, 0, out);
        return;
    }
    uint8_t* bytes = static_cast<uint8_t*>(NMalloc(count));
    for (uint64_t i = 0; i < count; ++i) {
        NChar high = digitAt(2 * i);
        NChar low = digitAt(2 * i + 1);
        if (!NCharIsHexDigit(high) || !NCharIsHexDigit(low)) {
            NFree(bytes);
            return;
        }
        bytes[i] = NHexPairToByte(high, low);
    }
    NConstData::withOwnedBytes(bytes, count, out);
}

} // namespace

void NData::getBytes(void* destination, uint64_t length) const
{
    if (!destination)
        return;
    uint64_t n = length < this->length() ? length : this->length();
    if (n)
        std::memcpy(destination, bytes(), n);
}

void NData::subdataWithRange(uint64_t location, uint64_t length, NSmartPtr<NData>& out) const
{
    const uint8_t* start = bytes();
    withBytes(start ? start + location : nullptr, length, out);
}

void NData::withBytes(const void* bytes, uint64_t length, NSmartPtr<NData>& out)
{
    if (!bytes || length == 0) {
        out = NMakeObject<NConstData>().get();
        return;
    }
    void* copy = NMalloc(length);
    std::memcpy(copy, bytes, length);
    NConstData::withOwnedBytes(copy, length, out);
}

void NData::withHexString(NString* string, NSmartPtr<NData>& out)
{
    if (!string) {
        out = nullptr;
        return;
    }
    dataFromHexDigits(string->length(), [string](uint64_t i) { return string->characterAtIndex(i); }, out);
}

void NData::withHexCString(const char* text, NSmartPtr<NData>& out)
{
    if (!text) {
        out = nullptr;
        return;
    }
    dataFromHexDigits(std::strlen(text), [text](uint64_t i) { return NChar(uint8_t(text[i])); }, out);
}

NRange NData::rangeOfBytesInRange(const void* pattern, uint64_t n, uint32_t options, uint64_t location,
    uint64_t length) const
{
    const NRange notFound { NNotFound, 0 };
    uint64_t total = this->length();
    // The range must lie inside the data (written so that nothing overflows)
    // and hold the pattern.
    if (location > total || length > total - location || total - location < n || length < n)
        return notFound;
    const uint8_t* data = bytes();
    if (n == 0)
        return NRange { location, 0 };

    if (options & kNDataSearchAnchored) {
        if (std::memcmp(data + location, pattern, n) == 0)
            return NRange { location, n };
        uint64_t end = location + length - n;
        if (std::memcmp(data + end, pattern, n) == 0)
            return NRange { end, n };
        return notFound;
    }
    const void* match = memmem(data + location, length, pattern, n);
    if (!match)
        return notFound;
    return NRange { uint64_t(static_cast<const uint8_t*>(match) - data), n };
}

NRange NData::rangeOfBytes(const void* pattern, uint64_t n, uint32_t options) const
{
    return rangeOfBytesInRange(pattern, n, options, 0, length());
}

NRange NData::rangeOfDataInRange(const NData* data, uint32_t options, uint64_t location, uint64_t length) const
{
    if (!data)
        return NRange { NNotFound, 0 };
    return rangeOfBytesInRange(data->bytes(), data->length(), options, location, length);
}

void NData::hexString(NSmartPtr<NMutableString>& out) const
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    const uint8_t* start = bytes();
    uint64_t n = start ? length() : 0;
    NChar* units = text->reserveAppend(2 * n);
    for (uint64_t i = 0; i < n; ++i)
        NByteToHexChars(start[i], units + 2 * i, false);
    text->commitAppend(2 * n);
    out = text;
}

std::string NData::byteString() const
{
    const uint8_t* start = bytes();
    if (!start)
        return std::string();
    return std::string(reinterpret_cast<const char*>(start), length());
}

bool NData::isEqual(NObject* other)
{
    NData* data = NCast<NData>(other);
    if (!data)
        return false;
    const uint8_t* mine = bytes();
    const uint8_t* theirs = data->bytes();
    if (!mine && !theirs)
        return true;
    uint64_t n = length();
    if (n != data->length())
        return false;
    return n == 0 || std::memcmp(mine, theirs, n) == 0;
}

uint64_t NData::hash()
{
    // Every byte counts, keyed: a hash of the first bytes alone, or one
    // without the key, would let a sender make any number of blobs that
    // share one hash.
    // Empty datas are equal whatever their storage, so all hash to 0.
    const uint8_t* start = bytes();
    uint64_t n = length();
    if (!start || n == 0)
        return 0;
    return NHashBytes(start, n, kDataHashTweak);
}

void NData::description(NSmartPtr<NString>& out)
{
    const uint8_t* start = bytes();
    uint64_t n = length();
    // At most 63 bytes in hex: "<data: " + 126 digits + ">" + zero.
    char text[160];
    if (start && n > 63) {
        snprintf(text, sizeof text, "<data: huge amount (%llu) of uninteresting bytes>",
            static_cast<unsigned long long>(n));
    } else {
        static const char digits[] = "0123456789ABCDEF";
        size_t at = 0;
        std::memcpy(text, "<data: ", 7);
        at = 7;
        for (uint64_t i = 0; start && i < n; ++i) {
            text[at++] = digits[start[i] >> 4];
            text[at++] = digits[start[i] & 15];
        }
        text[at++] = '>';
        text[at] = 0;
    }
    NString::withCString(text, out);
}

void NData::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NData> copy;
    withBytes(bytes(), length(), copy);
    out = copy.get();
}

void NData::mutableCopy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableData> copy;
    NMutableData::withBytes(bytes(), length(), copy);
    out = copy.get();
}
