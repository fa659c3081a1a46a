#include "ZuShared/media/QVPNVSDecoder.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ZuShared/media/NBitStreamReader.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/system/NLog.h"

#define kModule "NVSDecoder"

namespace {

void nvsDecoderFill(uint8_t* topLeft, size_t pitch, int32_t width, int32_t height, const uint8_t rgb[3])
{
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = topLeft + size_t(y) * pitch;
        for (int32_t x = 0; x < width; ++x, pixel += 4) {
            pixel[0] = rgb[2];
            pixel[1] = rgb[1];
            pixel[2] = rgb[0];
            pixel[3] = 255;
        }
    }
}

// Mask bit 1 << x of byte y picks colour b.
void nvsDecoderMask(uint8_t* topLeft, size_t pitch, int32_t width, int32_t height, const uint8_t a[3],
    const uint8_t b[3], const uint8_t mask[8])
{
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = topLeft + size_t(y) * pitch;
        for (int32_t x = 0; x < width; ++x, pixel += 4) {
            const uint8_t* rgb = (mask[y] >> x) & 1 ? b : a;
            pixel[0] = rgb[2];
            pixel[1] = rgb[1];
            pixel[2] = rgb[0];
            pixel[3] = 255;
        }
    }
}

} // namespace

QVPNVSDecoder::QVPNVSDecoder(const QVPNVSKernelSet& kernels)
    : m_kernels(&kernels)
    , m_inverse(kernels)
{
}

QVPNVSDecoder::~QVPNVSDecoder() = default;

NResult QVPNVSDecoder::init(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        NLog(kModule, this, 1, "frame size %d x %d out of range.", width, height);
        return NResult { kNResultInvalidArguments };
    }
    m_width = width;
    m_height = height;
    m_columns = (width + 7) / 8;
    m_rows = (height + 7) / 8;
    m_quantFactor = 0;
    size_t count = size_t(m_columns) * size_t(m_rows);
    m_tiles.reset(new (std::nothrow) Tile[count]);
    if (!m_tiles || m_mirror.init().failed())
        return NResult { kNResultFail };
    for (size_t i = 0; i < count; ++i) {
        std::memset(m_tiles[i].coefficients, 0, sizeof(m_tiles[i].coefficients));
        m_tiles[i].type = kNVSTileNone;
        m_tiles[i].count = 0;
        m_tiles[i].linkedSlot = -1;
    }
    m_pixels.assign(size_t(width) * size_t(height) * 4, 0);
    for (size_t i = 3; i < m_pixels.size(); i += 4)
        m_pixels[i] = 255;
    for (int32_t i = 0; i < 4; ++i) {
        NResult built = QVPNVSBuildHuffmanTables(kNVSStandardHuffmanTables[i], i == kNVSHuffLumaDC || i == kNVSHuffChromaDC,
            nullptr, &m_tables[i]);
        if (built.failed())
            return built;
    }
    return NResult {};
}

NResult QVPNVSDecoder::readTables(NBitStreamReader& reader)
{
    QVPNVSHuffmanDecodeTable tables[4];
    for (int32_t i = 0; i < 4; ++i) {
        QVPNVSHuffmanDefinition definition;
        NResult result = reader.readBytes(definition.counts, 17);
        if (result.ok())
            result = reader.readBytes(definition.symbols, 162);
        if (result.failed())
            return result;
        if (definition.counts[0] != 0) {
            NLog(kModule, this, 1, "table %d: count byte 0 is %d.", i, definition.counts[0]);
            return NResult { kNResultFail };
        }
        result = QVPNVSBuildHuffmanTables(definition, i == kNVSHuffLumaDC || i == kNVSHuffChromaDC, nullptr, &tables[i]);
        if (result.failed())
            return result;
    }
    std::memcpy(m_tables, tables, sizeof(m_tables));
    return NResult {};
}

NResult QVPNVSDecoder::decodeFrame(const uint8_t* data, size_t length)
{
    if (!m_tiles) {
        NLog(kModule, this, 1, "decoder not initialized.");
        return NResult { kNResultFail };
    }
    if (!data || length > size_t(INT32_MAX)) {
        NLog(kModule, this, 1, "bad frame buffer (%zu bytes).", length);
        return NResult { kNResultInvalidArguments };
    }
    NBitStreamReader reader;
    reader.init(data, int32_t(length));
    uint8_t t = 0, q = 0, z = 0;
    NResult result = reader.readBits8(1, &t);
    if (result.ok())
        result = reader.readBits8(1, &q);
    if (result.ok())
        result = reader.readBits8(1, &z);
    if (result.failed()) {
        NLog(kModule, this, 1, "frame header cut short.");
        return result;
    }
    if (t && (result = readTables(reader)).failed())
        return result;
    if (q) {
        uint8_t factor = 0;
        if ((result = reader.readBits8(6, &factor)).failed())
            return result;
        m_quantFactor = factor;
        m_inverse.setQuantFactor(factor);
    }
    if (z)
        m_mirror.reset();
    bool regionSeen = false;
    for (;;) {
        uint8_t code = 0;
        if ((result = reader.readBits8(2, &code)).failed()) {
            NLog(kModule, this, 1, "frame ends without an end code.");
            return result;
        }
        if (code == 2)
            return NResult {};
        if (code != 0) {
            NLog(kModule, this, 1, "unknown frame code %d.", code);
            return NResult { kNResultFail };
        }
        if (regionSeen) {
            NLog(kModule, this, 1, "second region in a frame.");
            return NResult { kNResultFail };
        }
        regionSeen = true;
        if ((result = readRegion(reader)).failed())
            return result;
    }
}

NResult QVPNVSDecoder::readRegion(NBitStreamReader& reader)
{
    uint16_t column = 0, row = 0, width = 0, height = 0;
    uint8_t pass = 0;
    NResult result = reader.readBits16(13, &column);
    if (result.ok())
        result = reader.readBits16(13, &row);
    if (result.ok())
        result = reader.readBits16(16, &width);
    if (result.ok())
        result = reader.readBits16(16, &height);
    if (result.ok())
        result = reader.readBits8(6, &pass);
    if (result.failed())
        return result;
    if (column != 0 || row != 0 || width != m_width || height != m_height) {
        NLog(kModule, this, 1, "region %d:%d %d x %d does not cover the %d x %d frame.", column, row, width, height,
            m_width, m_height);
        return NResult { kNResultFail };
    }
    m_passLength = pass + 1;
    int64_t total = int64_t(m_columns) * m_rows;
    int64_t index = 0;
    while (index < total) {
        uint8_t type = 0;
        if ((result = reader.readBits8(4, &type)).failed())
            return result;
        if (type == kNVSTileSkip) {
            uint16_t run = 0;
            if ((result = reader.readBits16(16, &run)).failed())
                return result;
            if (run == 0 || run > total - index) {
                NLog(kModule, this, 1, "skip run %d at tile %lld of %lld.", run, (long long)index, (long long)total);
                return NResult { kNResultFail };
            }
            index += run;
            continue;
        }
        if ((result = readTile(reader, int32_t(index), type)).failed())
            return result;
        ++index;
    }
    return NResult {};
}

NResult QVPNVSDecoder::readDCT(NBitStreamReader& reader, Tile& tile)
{
    uint8_t first = 0, refine = 0;
    NResult result = reader.readBits8(1, &first);
    if (result.ok())
        result = reader.readBits8(1, &refine);
    if (result.failed())
        return result;
    if (m_quantFactor == 0) {
        NLog(kModule, this, 1, "DCT data before any quantiser.");
        return NResult { kNResultFail };
    }
    int32_t s = 0;
    if (first) {
        std::memset(tile.coefficients, 0, sizeof(tile.coefficients));
        tile.count = 0;
    } else {
        if ((tile.type != kNVSTileDCT && tile.type != kNVSTileCacheHit) || tile.count == 0 || tile.count >= 64) {
            NLog(kModule, this, 1, "continuation of a tile of type %d holding %d positions.", tile.type, tile.count);
            return NResult { kNResultFail };
        }
        s = tile.count;
    }
    if (refine && tile.linkedSlot < 0) {
        NLog(kModule, this, 1, "cache refinement of an unlinked tile.");
        return NResult { kNResultFail };
    }
    int32_t k0 = first ? 1 : s;
    int32_t k1 = s + m_passLength;
    if (k1 > 64)
        k1 = 64;
    const QVPNVSBlockDecodeTables luma { &m_tables[kNVSHuffLumaDC], &m_tables[kNVSHuffLumaAC] };
    const QVPNVSBlockDecodeTables chroma { &m_tables[kNVSHuffChromaDC], &m_tables[kNVSHuffChromaAC] };
    for (int32_t block = 0; block < 3; ++block) {
        result = QVPNVSReadBlock(reader, tile.coefficients + block * kNVSBlockCoefficients, first != 0, k0, k1,
            block ? chroma : luma);
        if (result.failed())
            return result;
    }
    tile.count = uint8_t(k1);
    tile.type = kNVSTileDCT;
    if (refine) {
        result = m_mirror.refine(uint32_t(tile.linkedSlot), tile.coefficients, tile.count);
        tile.linkedSlot = -1;
        return result;
    }
    tile.linkedSlot = -1;
    if (first) {
        uint16_t slot = 0;
        return m_mirror.fill(tile.coefficients, tile.count, &slot);
    }
    return NResult {};
}

NResult QVPNVSDecoder::readTile(NBitStreamReader& reader, int32_t index, uint8_t type)
{
    Tile& tile = m_tiles[index];
    uint8_t payload[14] = {};
    NResult result;
    switch (type) {
    case kNVSTileBlack:
    case kNVSTileWhite:
        break;
    case kNVSTileSolid:
        result = reader.readBytes(payload, 3);
        break;
    case kNVSTileMono:
        result = reader.readBytes(payload, 8);
        break;
    case kNVSTileTwoColor:
        result = reader.readBytes(payload, 14);
        break;
    case kNVSTileDCT:
        result = readDCT(reader, tile);
        break;
    case kNVSTileCacheHit: {
        uint16_t slot = 0;
        if ((result = reader.readBits16(16, &slot)).failed())
            return result;
        int32_t count = 0;
        if ((result = m_mirror.copy(slot, tile.coefficients, &count)).failed()) {
            NLog(kModule, this, 1, "cache hit on slot %d failed (%d).", slot, result.m_code);
            return result;
        }
        tile.count = uint8_t(count);
        tile.linkedSlot = slot;
        break;
    }
    case kNVSTileCacheCatchUp: {
        if (tile.type != kNVSTileCacheHit || tile.linkedSlot < 0) {
            NLog(kModule, this, 1, "catch-up for a tile not linked to the cache.");
            return NResult { kNResultFail };
        }
        int32_t count = 0;
        if ((result = m_mirror.copy(uint32_t(tile.linkedSlot), tile.coefficients, &count)).failed())
            return result;
        tile.count = uint8_t(count);
        type = kNVSTileCacheHit;
        break;
    }
    default:
        NLog(kModule, this, 1, "unknown tile type %d.", type);
        return NResult { kNResultFail };
    }
    if (result.failed())
        return result;
    if (type != kNVSTileDCT) {
        tile.type = type;
        if (type != kNVSTileCacheHit) {
            tile.count = 0;
            tile.linkedSlot = -1;
        }
    }
    paintTile(index, payload);
    return NResult {};
}

void QVPNVSDecoder::paintTile(int32_t index, const uint8_t* payload)
{
    const Tile& tile = m_tiles[index];
    int32_t column = index % m_columns;
    int32_t row = index / m_columns;
    int32_t width = m_width - 8 * column < 8 ? m_width - 8 * column : 8;
    int32_t height = m_height - 8 * row < 8 ? m_height - 8 * row : 8;
    size_t pitch = this->pitch();
    uint8_t* topLeft = m_pixels.data() + size_t(8 * row) * pitch + size_t(32 * column);
    static const uint8_t black[3] = { 0, 0, 0 };
    static const uint8_t white[3] = { 255, 255, 255 };
    switch (tile.type) {
    case kNVSTileBlack:
        nvsDecoderFill(topLeft, pitch, width, height, black);
        break;
    case kNVSTileWhite:
        nvsDecoderFill(topLeft, pitch, width, height, white);
        break;
    case kNVSTileSolid:
        nvsDecoderFill(topLeft, pitch, width, height, payload);
        break;
    case kNVSTileMono:
        nvsDecoderMask(topLeft, pitch, width, height, black, white, payload);
        break;
    case kNVSTileTwoColor:
        nvsDecoderMask(topLeft, pitch, width, height, payload, payload + 3, payload + 6);
        break;
    default:
        m_inverse.reconstructTile(tile.coefficients, topLeft, pitch, width, height);
        break;
    }
}

bool QVPNVSStatesAgree(const QVPNVSEncoder& encoder, const QVPNVSDecoder& decoder, char* why, size_t whySize)
{
    if (encoder.columns() != decoder.columns() || encoder.rows() != decoder.rows()) {
        if (why)
            std::snprintf(why, whySize, "grid %d x %d vs %d x %d", encoder.columns(), encoder.rows(), decoder.columns(),
                decoder.rows());
        return false;
    }
    for (int32_t row = 0; row < encoder.rows(); ++row) {
        for (int32_t column = 0; column < encoder.columns(); ++column) {
            const QVPNVSTileState& e = encoder.tile(column, row);
            const QVPNVSDecoder::Tile& d = decoder.tile(column, row);
            if (e.type == kNVSTileNone)
                continue;
            if (e.type != d.type) {
                if (why)
                    std::snprintf(why, whySize, "tile %d:%d type %d vs %d", column, row, e.type, d.type);
                return false;
            }
            if (e.type != kNVSTileDCT && e.type != kNVSTileCacheHit)
                continue;
            if (e.sent != d.count) {
                if (why)
                    std::snprintf(why, whySize, "tile %d:%d count %d vs %d", column, row, e.sent, d.count);
                return false;
            }
            for (int32_t block = 0; block < 3; ++block) {
                for (int32_t k = 0; k < 64; ++k) {
                    int32_t i = block * 64 + kNVSZigzagToNatural[k];
                    int32_t expected = k < e.sent ? e.coefficients[i] : 0;
                    if (expected != d.coefficients[i]) {
                        if (why)
                            std::snprintf(why, whySize, "tile %d:%d coefficient %d: %d vs %d", column, row, i, expected,
                                d.coefficients[i]);
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
