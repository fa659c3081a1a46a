#include "ZuShared/coding/NBase64.h"

#include <array>
#include <string>
#include <type_traits>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/system/NLog.h"

#define kModule "NBase64"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBase64Invalid = 0xFF;

constexpr std::array<uint8_t, 256> makeBase64DecodeTable()
{
    std::array<uint8_t, 256> table {};
    for (uint8_t& value : table)
        value = kBase64Invalid;
    for (uint8_t i = 0; i < 64; ++i)
        table[uint8_t(kBase64Alphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kBase64DecodeTable = makeBase64DecodeTable();

template<typename Unit>
uint8_t base64Value(Unit unit)
{
    auto code = static_cast<std::make_unsigned_t<Unit>>(unit);
    return code < 256 ? kBase64DecodeTable[code] : kBase64Invalid;
}

template<typename Unit>
NResult base64Decode(const Unit* text, size_t length, uint8_t* out, size_t* outLength)
{
    while (length && text[length - 1] == Unit('='))
        --length;
    size_t produced = 0;
    size_t i = 0;
    uint32_t group = 0;
    int count = 0;
    for (; i < length; ++i) {
        uint8_t value = base64Value(text[i]);
        if (value == kBase64Invalid) {
            NLog(kModule, nullptr, 3, "invalid Base64 character at offset %zu", i);
            return NResult { kNResultInvalidArguments };
        }
        group = (group << 6) | value;
        if (++count == 4) {
            out[produced++] = uint8_t(group >> 16);
            out[produced++] = uint8_t(group >> 8);
            out[produced++] = uint8_t(group);
            group = 0;
            count = 0;
        }
    }
    // Two characters carry one byte, three carry two; a single one carries
    // nothing and is ignored.
    if (count == 2) {
        out[produced++] = uint8_t(group >> 4);
    } else if (count == 3) {
        out[produced++] = uint8_t(group >> 10);
        out[produced++] = uint8_t(group >> 2);
    }
    if (outLength)
        *outLength = produced;
    return NResult { kNResultOK };
}

} // namespace

void NBase64EncodeInto(const void* bytes, size_t length, char* out)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = kBase64Alphabet[(group >> 6) & 63];
        *out++ = kBase64Alphabet[group & 63];
    }
    size_t left = length - i;
    if (left == 1) {
        uint32_t group = uint32_t(in[i]) << 16;
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (left == 2) {
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = kBase64Alphabet[(group >> 6) & 63];
        *out++ = '=';
    }
}

NResult NBase64DecodeInto(const char* text, size_t length, uint8_t* out, size_t* outLength)
{
    return base64Decode(text, length, out, outLength);
}

NResult NBase64DecodeInto(const NChar* text, size_t length, uint8_t* out, size_t* outLength)
{
    return base64Decode(text, length, out, outLength);
}

void NBase64AppendEncoded(NData* data, NMutableData* out)
{
    uint64_t length = data ? data->length() : 0;
    if (!length || !out)
        return;
    uint64_t start = out->length();
    out->setLength(start + NBase64EncodedLength(size_t(length)));
    NBase64EncodeInto(data->bytes(), size_t(length), reinterpret_cast<char*>(out->mutableBytes() + start));
}

void NBase64Encode(NData* data, NSmartPtr<NString>& out)
{
    uint64_t length = data ? data->length() : 0;
    std::string text(NBase64EncodedLength(size_t(length)), '\0');
    if (length)
        NBase64EncodeInto(data->bytes(), size_t(length), text.data());
    NString::withBytes(text.data(), text.size(), kNStringEncodingASCII, out);
}

void NBase64EncodeBytes(const void* bytes, size_t length, NSmartPtr<NMutableString>& out)
{
    std::string text(NBase64EncodedLength(length), '\0');
    if (length)
        NBase64EncodeInto(bytes, length, text.data());
    NMutableString::withBytes(text.data(), text.size(), kNStringEncodingASCII, out);
}

void NBase64Decode(NString* string, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!string)
        return;
    uint64_t length = string->length();
    NSmartPtr<NMutableData> data;
    NMutableData::withLength(NBase64DecodedMaxLength(size_t(length)), data);
    size_t decoded = 0;
    if (NBase64DecodeInto(string->characters(), size_t(length), data->mutableBytes(), &decoded).failed())
        return;
    data->setLength(decoded);
    out = data.get();
}
