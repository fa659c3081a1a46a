#include "ZuShared/media/QVPNVSHuffman.h"

#include <cstring>

#include "ZuShared/media/NBitStreamReader.h"
#include "ZuShared/media/NBitStreamWriter.h"
#include "ZuShared/media/QVPNVSTile.h"
#include "ZuShared/system/NLog.h"

#define kModule "NVSHuff"

const QVPNVSHuffmanDefinition kNVSStandardHuffmanTables[4] = {
    // Luminance DC.
    { { 0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 },
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } },
    // Luminance AC.
    { { 0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d },
        { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
            0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
            0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
            0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
            0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
            0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
            0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
            0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
            0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
            0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
            0xf9, 0xfa } },
    // Chrominance DC.
    { { 0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 },
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } },
    // Chrominance AC.
    { { 0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 },
        { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
            0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
            0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
            0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
            0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
            0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
            0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
            0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
            0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
            0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
            0xf9, 0xfa } },
};

NResult QVPNVSBuildHuffmanTables(const QVPNVSHuffmanDefinition& definition, bool dc, QVPNVSHuffmanCodes* codes,
    QVPNVSHuffmanDecodeTable* decode)
{
    int32_t total = 0;
    for (int32_t length = 1; length <= 16; ++length)
        total += definition.counts[length];
    if (total > 256 || total > int32_t(sizeof(definition.symbols))) {
        NLog(kModule, nullptr, 1, "bad huff table 1!");
        return NResult { kNResultFail };
    }
    // Canonical codes (Annex C): consecutive within a length, shifted left
    // by one from each length to the next.
    uint16_t codeOf[162];
    uint8_t lengthOf[162];
    int32_t index = 0;
    uint32_t code = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        for (int32_t i = 0; i < definition.counts[length]; ++i) {
            codeOf[index] = uint16_t(code);
            lengthOf[index] = uint8_t(length);
            ++index;
            ++code;
        }
        if (code >= (1u << length)) {
            NLog(kModule, nullptr, 1, "bad huff table 2!");
            return NResult { kNResultFail };
        }
        code <<= 1;
    }
    bool seen[256] = {};
    for (int32_t i = 0; i < total; ++i) {
        uint8_t symbol = definition.symbols[i];
        if ((dc && symbol > 15) || seen[symbol]) {
            NLog(kModule, nullptr, 1, "bad huff table 3!");
            return NResult { kNResultFail };
        }
        seen[symbol] = true;
    }
    if (codes) {
        std::memset(codes, 0, sizeof(*codes));
        for (int32_t i = 0; i < total; ++i) {
            codes->code[definition.symbols[i]] = codeOf[i];
            codes->length[definition.symbols[i]] = lengthOf[i];
        }
    }
    if (decode) {
        std::memset(decode, 0, sizeof(*decode));
        std::memcpy(decode->symbols, definition.symbols, size_t(total));
        int32_t first = 0;
        for (int32_t length = 1; length <= 16; ++length) {
            int32_t count = definition.counts[length];
            if (count) {
                decode->valueOffset[length] = first - int32_t(codeOf[first]);
                decode->maxCode[length] = int32_t(codeOf[first + count - 1]);
                first += count;
            } else {
                decode->maxCode[length] = -1;
            }
        }
        decode->maxCode[0] = -1;
        decode->maxCode[17] = 0x7FFFFFFF;
    }
    return NResult {};
}

namespace {

NResult nvsWriteSymbol(NBitStreamWriter& writer, const QVPNVSHuffmanCodes& codes, uint32_t symbol)
{
    uint8_t length = codes.length[symbol & 0xFF];
    if (!length) {
        NLog(kModule, nullptr, 1, "no code for symbol 0x%02x.", symbol);
        return NResult { kNResultFail };
    }
    return writer.writeBits16(length, codes.code[symbol & 0xFF]);
}

// The low `category` bits of v (v > 0) or of v - 1 (v < 0).
NResult nvsWriteExtraBits(NBitStreamWriter& writer, int32_t v, int32_t category)
{
    if (!category)
        return NResult {};
    uint32_t bits = uint32_t(v > 0 ? v : v - 1) & ((1u << category) - 1);
    return writer.writeBits16(category, uint16_t(bits));
}

NResult nvsReadSymbol(NBitStreamReader& reader, const QVPNVSHuffmanDecodeTable& table, uint8_t* symbol)
{
    int32_t code = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        uint8_t bit = 0;
        NResult read = reader.readBits8(1, &bit);
        if (read.failed())
            return read;
        code = (code << 1) | bit;
        if (table.maxCode[length] >= 0 && code <= table.maxCode[length]) {
            int32_t index = code + table.valueOffset[length];
            if (index < 0 || index > 255)
                break;
            *symbol = table.symbols[index];
            return NResult {};
        }
    }
    NLog(kModule, nullptr, 1, "bad huffman code.");
    return NResult { kNResultFail };
}

NResult nvsReadValue(NBitStreamReader& reader, int32_t category, int16_t* out)
{
    if (!category) {
        *out = 0;
        return NResult {};
    }
    uint16_t bits = 0;
    NResult read = reader.readBits16(category, &bits);
    if (read.failed())
        return read;
    int32_t value = bits;
    if (!(bits & (1u << (category - 1))))
        value = value - (1 << category) + 1;
    *out = int16_t(value);
    return NResult {};
}

} // namespace

NResult QVPNVSWriteBlock(NBitStreamWriter& writer, const int16_t* block, bool withDC, int32_t k0, int32_t k1,
    const QVPNVSBlockCodes& codes)
{
    NResult result;
    if (withDC) {
        int32_t dc = block[0];
        int32_t category = QVPNVSCategory(dc);
        if (category > kNVSMaxDCCategory) {
            NLog(kModule, nullptr, 1, "DC numBits: %d.", category);
            return NResult { kNResultFail };
        }
        if ((result = nvsWriteSymbol(writer, *codes.dc, uint32_t(category))).failed())
            return result;
        if ((result = nvsWriteExtraBits(writer, dc, category)).failed())
            return result;
    }
    if (k0 < 1)
        k0 = 1;
    if (k1 > 64)
        k1 = 64;
    int32_t run = 0;
    for (int32_t k = k0; k < k1; ++k) {
        int32_t v = block[kNVSZigzagToNatural[k]];
        if (!v) {
            ++run;
            continue;
        }
        int32_t category = QVPNVSCategory(v);
        if (category > kNVSMaxACCategory) {
            NLog(kModule, nullptr, 1, "AC numBits: %d (coeff: %d).", category, v);
            return NResult { kNResultFail };
        }
        while (run >= 16) {
            if ((result = nvsWriteSymbol(writer, *codes.ac, 0xF0)).failed())
                return result;
            run -= 16;
        }
        if ((result = nvsWriteSymbol(writer, *codes.ac, uint32_t(run * 16 + category))).failed())
            return result;
        if ((result = nvsWriteExtraBits(writer, v, category)).failed())
            return result;
        run = 0;
    }
    if (run > 0)
        result = nvsWriteSymbol(writer, *codes.ac, 0x00);
    return result;
}

NResult QVPNVSReadBlock(NBitStreamReader& reader, int16_t* block, bool withDC, int32_t k0, int32_t k1,
    const QVPNVSBlockDecodeTables& tables)
{
    NResult result;
    uint8_t symbol = 0;
    if (withDC) {
        if ((result = nvsReadSymbol(reader, *tables.dc, &symbol)).failed())
            return result;
        if (symbol > kNVSMaxDCCategory) {
            NLog(kModule, nullptr, 1, "DC category %d out of range.", symbol);
            return NResult { kNResultFail };
        }
        if ((result = nvsReadValue(reader, symbol, &block[0])).failed())
            return result;
    }
    if (k0 < 1)
        k0 = 1;
    if (k1 > 64)
        k1 = 64;
    int32_t k = k0;
    while (k < k1) {
        if ((result = nvsReadSymbol(reader, *tables.ac, &symbol)).failed())
            return result;
        int32_t run = symbol >> 4;
        int32_t category = symbol & 15;
        if (symbol == 0x00)
            break;      // the rest of the range is zero
        if (category == 0) {
            if (symbol != 0xF0) {
                NLog(kModule, nullptr, 1, "AC symbol 0x%02x has no meaning.", symbol);
                return NResult { kNResultFail };
            }
            // Sixteen zeros; a coefficient must follow inside the range.
            k += 16;
            if (k >= k1) {
                NLog(kModule, nullptr, 1, "zero run past the range end %d.", k1);
                return NResult { kNResultFail };
            }
            continue;
        }
        if (category > kNVSMaxACCategory) {
            NLog(kModule, nullptr, 1, "AC category %d out of range.", category);
            return NResult { kNResultFail };
        }
        k += run;
        if (k >= k1) {
            NLog(kModule, nullptr, 1, "AC position %d past the range end %d.", k, k1);
            return NResult { kNResultFail };
        }
        if ((result = nvsReadValue(reader, category, &block[kNVSZigzagToNatural[k]])).failed())
            return result;
        ++k;
    }
    return NResult {};
}
