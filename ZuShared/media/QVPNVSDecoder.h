#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZuShared/media/QVPNVSHuffman.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/media/QVPNVSTile.h"
#include "ZuShared/media/QVPNVSTileCache.h"
#include "ZuShared/media/QVPNVSTransform.h"
#include "ZuShared/object/NResult.h"

struct NBitStreamReader;

// Decodes frames of the screen codec into a B, G, R, X picture. The system
// itself never decodes its own screen; the codec's tests and tools use this
// to rebuild what a viewer would see and to check the encoder's stream
// frame by frame. Everything read is checked (tile accounting, slot numbers,
// counts, codes and categories); a bad frame fails with a code and a log
// line, and the state it leaves behind is only good for starting over.
// Owned by one thread.
class QVPNVSDecoder {
public:
    struct Tile {
        alignas(16) int16_t coefficients[kNVSTileCoefficients];
        uint8_t type;       // last record kind (kNVSTileNone before any)
        uint8_t count;      // DCT positions held (0..64)
        int32_t linkedSlot; // -1 when not linked
    };

    explicit QVPNVSDecoder(const QVPNVSKernelSet& kernels);
    ~QVPNVSDecoder();
    QVPNVSDecoder(const QVPNVSDecoder&) = delete;
    QVPNVSDecoder& operator=(const QVPNVSDecoder&) = delete;

    // A new grid of width x height pixels (1..65535), all black. -5 for a
    // bad size, -1 when memory runs out.
    NResult init(int32_t width, int32_t height);

    // One frame. -1 for malformed data, -10 when it ends early, -9 for a
    // cache reference to an empty slot.
    NResult decodeFrame(const uint8_t* data, size_t length);

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    int32_t columns() const { return m_columns; }
    int32_t rows() const { return m_rows; }
    int32_t quantFactor() const { return m_quantFactor; }
    int32_t lastPassLength() const { return m_passLength; }
    // Width x 4 bytes per row.
    const uint8_t* pixels() const { return m_pixels.data(); }
    size_t pitch() const { return size_t(m_width) * 4; }
    const Tile& tile(int32_t column, int32_t row) const { return m_tiles[size_t(row) * size_t(m_columns) + size_t(column)]; }

private:
    NResult readTables(NBitStreamReader& reader);
    NResult readRegion(NBitStreamReader& reader);
    NResult readTile(NBitStreamReader& reader, int32_t index, uint8_t type);
    NResult readDCT(NBitStreamReader& reader, Tile& tile);
    void paintTile(int32_t index, const uint8_t* payload);

    const QVPNVSKernelSet* m_kernels;
    QVPNVSInverseTransform m_inverse;
    QVPNVSTileCacheMirror m_mirror;
    QVPNVSHuffmanDecodeTable m_tables[4];
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_columns = 0;
    int32_t m_rows = 0;
    int32_t m_quantFactor = 0;
    int32_t m_passLength = 0;
    std::unique_ptr<Tile[]> m_tiles;
    std::vector<uint8_t> m_pixels;
};

class QVPNVSEncoder;

// Whether the decoder holds, tile by tile, what the encoder believes it
// sent: the same record kind, and for DCT tiles the same count and the
// encoder's coefficients up to that count (zero beyond). The first
// difference is described in `why` (may be null). Catches a stream that
// went out of step at the frame that did it.
bool QVPNVSStatesAgree(const QVPNVSEncoder& encoder, const QVPNVSDecoder& decoder, char* why, size_t whySize);
