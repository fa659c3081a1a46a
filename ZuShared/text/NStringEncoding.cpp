#include "ZuShared/text/NStringEncoding.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NStringEncoding"

namespace {

// A single-byte code page: bytes below 0x80 are ASCII; the upper half comes
// from ICU's table, keeping only mappings that convert both ways.
struct SingleByteCodePage {
    NChar upperHalf[128]; // 0: the byte is undefined
    struct Entry {
        NChar unit;
        uint8_t byte;
    };
    Entry byUnit[128]; // sorted by unit, for encoding
    int entryCount;
};

SingleByteCodePage buildCodePage(const char* converterName, int undefinedByte)
{
    SingleByteCodePage page {};
    const LibICUCommon* icu = LibICUCommon::used();
    if (!icu) {
        NLog(kModule, nullptr, 1, "no converter for %s", converterName);
        return page;
    }
    UErrorCode error = U_ZERO_ERROR;
    UConverter* converter = icu->ucnv_open(converterName, &error);
    if (U_FAILURE(error) || !converter) {
        NLog(kModule, nullptr, 1, "no converter for %s: %s", converterName, icu->u_errorName(error));
        return page;
    }
    icu->ucnv_setToUCallBack(converter, icu->UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
    icu->ucnv_setFromUCallBack(converter, icu->UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
    icu->ucnv_setFallback(converter, false);
    for (int byte = 0x80; byte < 0x100; ++byte) {
        if (byte == undefinedByte)
            continue;
        char in = char(byte);
        UChar units[4];
        error = U_ZERO_ERROR;
        icu->ucnv_reset(converter);
        int32_t unitCount = icu->ucnv_toUChars(converter, units, 4, &in, 1, &error);
        if (U_FAILURE(error) || unitCount != 1)
            continue;
        char back[8];
        error = U_ZERO_ERROR;
        icu->ucnv_reset(converter);
        int32_t backCount = icu->ucnv_fromUChars(converter, back, sizeof back, units, 1, &error);
        if (U_FAILURE(error) || backCount != 1 || uint8_t(back[0]) != byte)
            continue;
        page.upperHalf[byte - 0x80] = NChar(units[0]);
        page.byUnit[page.entryCount++] = { NChar(units[0]), uint8_t(byte) };
    }
    icu->ucnv_close(converter);
    std::sort(page.byUnit, page.byUnit + page.entryCount,
        [](const SingleByteCodePage::Entry& a, const SingleByteCodePage::Entry& b) { return a.unit < b.unit; });
    return page;
}

const SingleByteCodePage& codePageFor(NStringEncoding encoding)
{
    // Built once, on first use, from ICU's tables. Windows-1251 leaves 0x98
    // undefined in the published code page (ICU maps it to U+0098).
    static const SingleByteCodePage cp1251 = buildCodePage("windows-1251", 0x98);
    static const SingleByteCodePage macRoman = buildCodePage("macintosh", -1);
    return encoding == kNStringEncodingWindowsCP1251 ? cp1251 : macRoman;
}

int64_t decodeSingleByte(const uint8_t* bytes, int64_t count, NStringEncoding encoding, NChar* destination)
{
    const SingleByteCodePage* page = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (byte < 0x80) {
            destination[i] = byte;
            continue;
        }
        if (encoding == kNStringEncodingASCII)
            return -1;
        if (!page)
            page = &codePageFor(encoding);
        NChar unit = page->upperHalf[byte - 0x80];
        if (!unit)
            return -1;
        destination[i] = unit;
    }
    return count;
}

int64_t encodeSingleByte(const NChar* units, int64_t count, NStringEncoding encoding, uint8_t* destination)
{
    const SingleByteCodePage* page = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit < 0x80) {
            destination[i] = uint8_t(unit);
            continue;
        }
        if (encoding == kNStringEncodingASCII)
            return -1;
        if (!page)
            page = &codePageFor(encoding);
        const SingleByteCodePage::Entry* end = page->byUnit + page->entryCount;
        const SingleByteCodePage::Entry* found = std::lower_bound(page->byUnit, end, unit,
            [](const SingleByteCodePage::Entry& entry, NChar value) { return entry.unit < value; });
        if (found == end || found->unit != unit)
            return -1;
        destination[i] = found->byte;
    }
    return count;
}

int64_t decodeUTF16(const uint8_t* bytes, int64_t count, bool bigEndian, NChar* destination)
{
    int64_t units = count / 2;
    for (int64_t i = 0; i < units; ++i) {
        uint8_t first = bytes[2 * i];
        uint8_t second = bytes[2 * i + 1];
        destination[i] = bigEndian ? NChar((first << 8) | second) : NChar((second << 8) | first);
    }
    return units;
}

int64_t decodeUTF32(const uint8_t* bytes, int64_t count, bool bigEndian, NChar* destination)
{
    if (count % 4)
        return -1;
    int64_t written = 0;
    for (int64_t i = 0; i < count; i += 4) {
        const uint8_t* b = bytes + i;
        uint32_t value = bigEndian ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]
                                   : (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return -1;
        if (value >= 0x10000) {
            destination[written++] = NChar(0xD800 + ((value - 0x10000) >> 10));
            destination[written++] = NChar(0xDC00 + (value & 0x3FF));
        } else {
            destination[written++] = NChar(value);
        }
    }
    return written;
}

void putUnit16(uint8_t* out, NChar unit, bool bigEndian)
{
    out[bigEndian ? 0 : 1] = uint8_t(unit >> 8);
    out[bigEndian ? 1 : 0] = uint8_t(unit);
}

int64_t encodeUTF16(const NChar* units, int64_t count, bool bigEndian, bool byteOrderMark, uint8_t* destination)
{
    int64_t written = 0;
    if (byteOrderMark) {
        putUnit16(destination, 0xFEFF, bigEndian);
        written = 2;
    }
    for (int64_t i = 0; i < count; ++i, written += 2)
        putUnit16(destination + written, units[i], bigEndian);
    return written;
}

int64_t encodeUTF32(const NChar* units, int64_t count, bool bigEndian, uint8_t* destination)
{
    int64_t written = 0;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t value = units[i];
        if (value >= 0xD800 && value <= 0xDFFF) {
            if (value > 0xDBFF || i + 1 >= count || (units[i + 1] & 0xFC00) != 0xDC00)
                return -1;
            value = 0x10000 + ((value - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        uint8_t* out = destination + written;
        for (int k = 0; k < 4; ++k)
            out[bigEndian ? k : 3 - k] = uint8_t(value >> (24 - 8 * k));
        written += 4;
    }
    return written;
}

} // namespace

NStringEncoding NStringEncodingCanonical(NStringEncoding encoding)
{
    switch (encoding) {
    case kNStringEncodingASCII:
    case kNStringEncodingUTF8:
    case kNStringEncodingUnicode:
    case kNStringEncodingWindowsCP1251:
    case kNStringEncodingUTF16BE:
    case kNStringEncodingUTF16LE:
    case kNStringEncodingUTF32BE:
    case kNStringEncodingUTF32LE:
        return encoding;
    default:
        return kNStringEncodingMacRoman;
    }
}

int64_t NStringDecodeBytes(const uint8_t* bytes, int64_t count, NStringEncoding encoding, NChar* destination)
{
    if (count <= 0)
        return 0;
    switch (NStringEncodingCanonical(encoding)) {
    case kNStringEncodingUTF8: {
        int64_t written = 0;
        return NUTF8ToUTF16(destination, bytes, count, &written) ? written : -1;
    }
    case kNStringEncodingUTF16LE:
        return decodeUTF16(bytes, count, false, destination);
    case kNStringEncodingUTF16BE:
        return decodeUTF16(bytes, count, true, destination);
    case kNStringEncodingUnicode:
        if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
            return decodeUTF16(bytes + 2, count - 2, false, destination);
        if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
            return decodeUTF16(bytes + 2, count - 2, true, destination);
        return decodeUTF16(bytes, count, true, destination);
    case kNStringEncodingUTF32LE:
        return decodeUTF32(bytes, count, false, destination);
    case kNStringEncodingUTF32BE:
        return decodeUTF32(bytes, count, true, destination);
    case kNStringEncodingASCII:
    case kNStringEncodingWindowsCP1251:
        return decodeSingleByte(bytes, count, encoding, destination);
    default:
        return decodeSingleByte(bytes, count, kNStringEncodingMacRoman, destination);
    }
}

int64_t NStringEncodedCapacity(int64_t unitCount, NStringEncoding encoding)
{
    switch (NStringEncodingCanonical(encoding)) {
    case kNStringEncodingUTF8:
        return unitCount * 3;
    case kNStringEncodingUnicode:
        return unitCount * 2 + 2;
    case kNStringEncodingUTF16LE:
    case kNStringEncodingUTF16BE:
        return unitCount * 2;
    case kNStringEncodingUTF32LE:
    case kNStringEncodingUTF32BE:
        return unitCount * 4;
    default:
        return unitCount;
    }
}

int64_t NStringEncodeUnits(const NChar* units, int64_t count, NStringEncoding encoding, bool byteOrderMark,
    uint8_t* destination)
{
    if (count < 0)
        return -1;
    switch (NStringEncodingCanonical(encoding)) {
    case kNStringEncodingUTF8: {
        int64_t written = 0;
        return NUTF16ToUTF8(destination, units, count, nullptr, &written, true) ? written : -1;
    }
    case kNStringEncodingUnicode:
        // Read back, text without a mark is big-endian: written without
        // one, it must be so too.
        return byteOrderMark ? encodeUTF16(units, count, false, true, destination)
                             : encodeUTF16(units, count, true, false, destination);
    case kNStringEncodingUTF16LE:
        return encodeUTF16(units, count, false, false, destination);
    case kNStringEncodingUTF16BE:
        return encodeUTF16(units, count, true, false, destination);
    case kNStringEncodingUTF32LE:
        return encodeUTF32(units, count, false, destination);
    case kNStringEncodingUTF32BE:
        return encodeUTF32(units, count, true, destination);
    case kNStringEncodingASCII:
    case kNStringEncodingWindowsCP1251:
        return encodeSingleByte(units, count, encoding, destination);
    default:
        return encodeSingleByte(units, count, kNStringEncodingMacRoman, destination);
    }
}
