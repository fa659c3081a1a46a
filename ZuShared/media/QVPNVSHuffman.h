#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

class NBitStreamWriter;
struct NBitStreamReader;

// The entropy coding of the screen codec's DCT tiles: JPEG-style Huffman
// codes (canonical codes derived from count and symbol lists) for the DC
// value and for ranges of AC positions in zigzag order. The tables start as
// the typical tables of JPEG's Annex K; a frame may replace them.

// A table as it travels: counts[k] codes of length k (k = 1..16; counts[0]
// unused and 0), then the symbols in order of increasing code length.
struct QVPNVSHuffmanDefinition {
    uint8_t counts[17];
    uint8_t symbols[162];
};

enum QVPNVSHuffmanTableIndex : int32_t {
    kNVSHuffLumaDC = 0,
    kNVSHuffLumaAC = 1,
    kNVSHuffChromaDC = 2,
    kNVSHuffChromaAC = 3,
};

// The four standard tables in the order luma DC, luma AC, chroma DC, chroma AC.
extern const QVPNVSHuffmanDefinition kNVSStandardHuffmanTables[4];

constexpr int32_t kNVSMaxDCCategory = 11;
constexpr int32_t kNVSMaxACCategory = 10;

// The encoder's form: code and length by symbol (length 0: no code).
struct QVPNVSHuffmanCodes {
    uint16_t code[256];
    uint8_t length[256];
};

// The decoder's form (canonical decoding by code length).
struct QVPNVSHuffmanDecodeTable {
    int32_t maxCode[18];    // largest code of each length, -1 when none
    int32_t valueOffset[18];
    uint8_t symbols[256];
};

// Derives codes from a table and checks it: more than 256 codes, a code that
// does not fit its length, a DC symbol above 15 or a symbol listed twice are
// logged ("bad huff table 1!", "2!", "3!") and give -1. The decode table may
// be null.
NResult QVPNVSBuildHuffmanTables(const QVPNVSHuffmanDefinition& definition, bool dc, QVPNVSHuffmanCodes* codes,
    QVPNVSHuffmanDecodeTable* decode);

// The category of a value: the bit length of |v| (0 for 0).
inline int32_t QVPNVSCategory(int32_t v)
{
    uint32_t magnitude = uint32_t(v < 0 ? -v : v);
    return magnitude ? 32 - __builtin_clz(magnitude) : 0;
}

// The coding tables one block uses.
struct QVPNVSBlockCodes {
    const QVPNVSHuffmanCodes* dc;
    const QVPNVSHuffmanCodes* ac;
};
struct QVPNVSBlockDecodeTables {
    const QVPNVSHuffmanDecodeTable* dc;
    const QVPNVSHuffmanDecodeTable* ac;
};

// Writes one block (64 coefficients, natural order): the DC value when
// withDC, then the AC range [k0, k1) of zigzag positions when k1 > k0 (with
// zero-run symbols and an end-of-range symbol when the range ends in
// zeros). A DC category above 11 or an AC category above 10 is logged under
// "NVSHuff" and gives -1.
NResult QVPNVSWriteBlock(NBitStreamWriter& writer, const int16_t* block, bool withDC, int32_t k0, int32_t k1,
    const QVPNVSBlockCodes& codes);

// Reads what QVPNVSWriteBlock wrote into block (natural order; only the
// positions read are set). Unknown codes, categories out of range, runs
// past k1 and symbols of no meaning give -1; running out of data gives -10.
NResult QVPNVSReadBlock(NBitStreamReader& reader, int16_t* block, bool withDC, int32_t k0, int32_t k1,
    const QVPNVSBlockDecodeTables& tables);
