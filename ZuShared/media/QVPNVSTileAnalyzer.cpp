#include "ZuShared/media/QVPNVSTileAnalyzer.h"

#include <cstring>

#include "ZuShared/system/NLog.h"

#define kModule "NVSEncoder"

namespace {

constexpr uint32_t kNVSColorWhite = 0xFFFFFF;
constexpr uint32_t kNVSColorBlack = 0;

// Writes a colour read as B | G << 8 | R << 16 as the bytes R, G, B.
void nvsStoreRGB(uint32_t color, uint8_t* out)
{
    out[0] = uint8_t(color >> 16);
    out[1] = uint8_t(color >> 8);
    out[2] = uint8_t(color);
}

bool nvsIsBlackOrWhite(uint32_t color)
{
    return color == kNVSColorBlack || color == kNVSColorWhite;
}

} // namespace

QVPNVSTileAnalyzer::QVPNVSTileAnalyzer(const QVPNVSKernelSet& kernels, int32_t width, int32_t height)
    : m_transform(kernels)
    , m_width(width > 0 ? width : 0)
    , m_height(height > 0 ? height : 0)
    , m_columns((m_width + 7) / 8)
    , m_rows((m_height + 7) / 8)
{
}

NResult QVPNVSTileAnalyzer::analyzeTile(QVPNVSTileState& tile, int32_t column, int32_t row, const uint8_t* pixels,
    size_t pitch, const uint8_t* previousPixels, size_t previousPitch, const QVPNVSAnalysisOptions& options)
{
    if (column < 0 || row < 0 || column >= m_columns || row >= m_rows || !pixels) {
        NLog(kModule, this, 1, "tile %d:%d outside the %d x %d grid.", column, row, m_columns, m_rows);
        return NResult { kNResultInvalidArguments };
    }
    int32_t width = m_width - 8 * column < 8 ? m_width - 8 * column : 8;
    int32_t height = m_height - 8 * row < 8 ? m_height - 8 * row : 8;
    size_t offset = size_t(8 * row) * pitch + size_t(32 * column);
    const uint8_t* topLeft = pixels + offset;
    // Only tiles that lay inside the previous frame's changed rectangles are
    // compared; elsewhere the previous frame tells nothing new.
    const uint8_t* previous = nullptr;
    if (previousPixels && tile.coveredByLastRects)
        previous = previousPixels + size_t(8 * row) * previousPitch + size_t(32 * column);

    QVPNVSTileScan scan;
    m_transform.kernels().scanTile(topLeft, pitch, width, height, previous, previousPitch, options.hashing, scan);
    tile.hash = scan.hash;
    if (scan.unchanged && options.keepUnchanged)
        return NResult {};

    tile.complete = false;
    uint8_t* payload = tile.payload();
    switch (scan.colorState) {
    case 1:
        if (scan.colorA == kNVSColorWhite) {
            tile.type = kNVSTileWhite;
        } else if (scan.colorA == kNVSColorBlack) {
            tile.type = kNVSTileBlack;
        } else {
            tile.type = kNVSTileSolid;
            nvsStoreRGB(scan.colorA, payload);
        }
        break;
    case 2:
        if (nvsIsBlackOrWhite(scan.colorA) && nvsIsBlackOrWhite(scan.colorB)) {
            // A set bit always means white, whichever colour came first.
            tile.type = kNVSTileMono;
            uint8_t invert = scan.colorA == kNVSColorWhite ? 0xFF : 0x00;
            for (int32_t y = 0; y < 8; ++y)
                payload[kNVSMonoMaskOffset + y] = uint8_t(scan.mask[y] ^ invert);
        } else {
            tile.type = kNVSTileTwoColor;
            nvsStoreRGB(scan.colorA, payload + kNVSTwoColorAOffset);
            nvsStoreRGB(scan.colorB, payload + kNVSTwoColorBOffset);
            std::memcpy(payload + kNVSTwoColorMaskOffset, scan.mask, 8);
        }
        break;
    default:
        tile.type = kNVSTileDCT;
        tile.sent = 0;
        m_transform.transformTile(topLeft, pitch, width, height, tile.coefficients);
        break;
    }
    return NResult {};
}
