#include "ZuShared/media/QVPNVSEncoder.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/media/NBitStreamWriter.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/media/QVPNVSOpenCL.h"
#include "ZuShared/media/QVPNVSQuantizer.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NCPUInfo.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#include "ZuShared/media/NVideoEncoders.h"

#define kModule "NVSEncoder"

// Registered with the other video encoders (NVideoEncoders.cpp), under its
// class name and the interface at once.

namespace {

constexpr int32_t kNVSCoefficientBases[10] = { 2, 3, 4, 6, 8, 10, 13, 15, 32, 64 };
// The largest grid the region header can describe (13-bit positions,
// 16-bit pixel sizes).
constexpr int32_t kNVSMaxDimension = 65535;

struct NVSTileRange {
    int32_t column0, row0, column1, row1;   // end exclusive; empty when column1 <= column0 or row1 <= row0
};

int32_t nvsClampTo(int64_t value, int32_t low, int32_t high)
{
    return value < low ? low : value > high ? high : int32_t(value);
}

int64_t nvsFloorDiv8(int64_t v)
{
    return v >= 0 ? v / 8 : -((-v + 7) / 8);
}

} // namespace

int32_t QVPNVSCoefficientBase(int32_t level)
{
    return kNVSCoefficientBases[level < 0 ? 0 : level > 9 ? 9 : level];
}

int32_t QVPNVSLevelForQuality(double quality)
{
    double scaled = (quality - 0.5) * 2 * 10;
    if (!(scaled > 0))
        return 0;
    if (scaled >= 9)
        return 9;
    return int32_t(scaled);
}

QVPNVSEncoder::QVPNVSEncoder()
{
    NLog(kModule, this, 3, "init.");
}

QVPNVSEncoder::~QVPNVSEncoder()
{
    NLog(kModule, this, 3, "fini.");
    keepPrevious(nullptr, false);
}

void QVPNVSEncoder::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String("NVS", out);
}

NResult QVPNVSEncoder::setInputType(NMediaType* type)
{
    if (type && type->majorType() == NMediaMajorTypeVideo && (type->subType() == kNMediaTypeRGBA || type->subType() == 203))
        return NResult {};
    return NResult { kNResultFail };
}

void QVPNVSEncoder::pullSample(NSmartPtr<NMediaSample>& out)
{
    out = m_outputSample;
    m_outputSample = nullptr;
}

void QVPNVSEncoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(kNMediaTypeNVS, type);
    NSmartPtr<NMutableArray> types;
    NMutableArray::withObject(type, types);
    out = types.get();
}

void QVPNVSEncoder::copyOutputType(NSmartPtr<NMediaType>& out)
{
    out = nullptr;
}

NResult QVPNVSEncoder::setOutputType(NMediaType* type)
{
    return NResult { type && type->subType() == kNMediaTypeNVS ? 0 : kNResultFail };
}

double QVPNVSEncoder::getQuality()
{
    return m_level < 0 ? 0.0 : m_level / 10.0;
}

NResult QVPNVSEncoder::setQuality(double quality)
{
    int32_t level = m_qualityMode == 1 ? 9 : QVPNVSLevelForQuality(quality);
    (void)applyLevel(level);
    return NResult {};
}

bool QVPNVSEncoder::frameHasChanges()
{
    if (!m_initialized)
        return false;
    for (int32_t row = 0; row < m_rows; ++row) {
        if (m_rowPending[row])
            return true;
    }
    return false;
}

void QVPNVSEncoder::setQualityMode(int32_t mode)
{
    NLog(kModule, this, 3, "setting quality mode to: %d.", mode);
    m_qualityMode = mode;
    if (mode == 1)
        (void)applyLevel(9);
}

void QVPNVSEncoder::setShouldUseOpenCL(bool use)
{
    NLog(kModule, this, 3, "setting shouldUseOpenCL to %d.", int32_t(use));
    m_useOpenCL = use;
}

void QVPNVSEncoder::setVideoAdapterInfo(NObject* info)
{
    m_videoAdapterInfo = info;
}

NResult QVPNVSEncoder::applyLevel(int32_t level)
{
    if (!m_initialized) {
        m_requestedLevel = level;
        return NResult {};
    }
    if (level == m_level)
        return NResult {};
    int32_t factor = m_qualityMode == 1 ? 1 : 8;
    NResult result = setQuantFactor(factor, false);
    if (result.failed())
        return result;
    m_level = level;
    m_coefficientBase = QVPNVSCoefficientBase(level);
    return NResult {};
}

NResult QVPNVSEncoder::setQuantFactor(int32_t factor, bool forced)
{
    if (factor == m_quantFactor && !forced)
        return NResult {};
    NLog(kModule, this, 3, "changing quant factor from %d to %d (isForced %d).", m_quantFactor, factor, int32_t(forced));
    uint16_t luma[64], chroma[64];
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Luma, luma);
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Chroma, chroma);
    if (!m_openCLReady)
        NLog(kModule, this, 3, "computing reciprocal table.");
    m_analyzer->transform().setDivisors(luma, chroma);
    if (m_openCLReady) {
        NResult uploaded = m_openCL->setDivisors(luma, chroma);
        if (uploaded.failed())
            return uploaded;
    }
    // Any change of the factor, up or down, sends everything again: tiles
    // still being refined and cache slots hold coefficients of the old
    // divisors, which the decoder would scale with the new ones.
    if (m_quantFactor != 0 && factor != m_quantFactor)
        m_fullRefreshPending = true;
    m_quantFactor = factor;
    m_sendQuant = true;
    return NResult {};
}

NResult QVPNVSEncoder::setUpOpenCL()
{
    NLog(kModule, this, 3, "initializing OpenCL.");
    m_openCL.reset(new (std::nothrow) QVPNVSOpenCL());
    if (!m_openCL)
        return NResult { kNResultFail };
    NResult result = m_openCL->setUp(m_columns, m_rows, this);
    if (result.failed())
        return result;
    m_deviceName = m_openCL->deviceName();
    m_openCLReady = true;
    return NResult {};
}

NResult QVPNVSEncoder::analyzeDirtyBoxOpenCL(const uint8_t* pixels, size_t pitch, const uint8_t* previousPixels,
    size_t previousPitch, bool checkLast)
{
    // The box in pixels, clipped to the frame.
    int32_t x = 8 * m_dirtyColumn;
    int32_t y = 8 * m_dirtyRow;
    int32_t w = 8 * (m_dirtyEndColumn - m_dirtyColumn);
    int32_t h = 8 * (m_dirtyEndRow - m_dirtyRow);
    if (x >= m_width || y >= m_height)
        return NResult { kNResultInvalidArguments };
    if (x + w > m_width)
        w = m_width - x;
    if (y + h > m_height)
        h = m_height - y;
    const uint8_t* slots = nullptr;
    NResult result = m_openCL->runFrame(pixels, pitch, previousPixels, previousPitch, checkLast, m_width, m_height, x,
        y, w, h, slots);
    if (result.failed())
        return result;
    int32_t across = (w + 7) / 8;
    int32_t down = (h + 7) / 8;
    for (int32_t r = 0; r < down && result.ok(); ++r) {
        QVPNVSTileState* line = &m_tiles[size_t(m_dirtyRow + r) * size_t(m_columns)];
        for (int32_t c = 0; c < across; ++c) {
            const uint8_t* slot = slots + (size_t(r) * size_t(across) + size_t(c)) * kNVSOpenCLBytesPerTile;
            QVPNVSTileState& tile = line[m_dirtyColumn + c];
            tile.dirty = false;
            uint8_t type = slot[0];
            switch (type) {
            case kNVSTileSolid:
                std::memcpy(tile.payload(), slot + 1, 3);
                break;
            case kNVSTileMono:
                std::memcpy(tile.payload() + kNVSMonoMaskOffset, slot + 1, 8);
                break;
            case kNVSTileTwoColor:
                std::memcpy(tile.payload(), slot + 1, 14);
                break;
            case kNVSTileDCT:
                tile.sent = 0;
                for (int32_t i = 0; i < kNVSTileCoefficients; ++i)
                    tile.coefficients[i] = int16_t(uint16_t(slot[2 + 2 * i] | slot[3 + 2 * i] << 8));
                tile.hash = uint32_t(slot[386]) | uint32_t(slot[387]) << 8 | uint32_t(slot[388]) << 16
                    | uint32_t(slot[389]) << 24;
                break;
            case kNVSTileSkip:
                continue;
            case kNVSTileBlack:
            case kNVSTileWhite:
            case 5:
            case 6:
                break;
            default:
                NLog(kModule, this, 3, "assert: @%d:%d, unknown OpenCL tileType: %d.", m_dirtyColumn + c,
                    m_dirtyRow + r, int32_t(type));
                result = NResult { kNResultFail };
                break;
            }
            if (result.failed())
                break;
            tile.type = type;
            tile.complete = false;
        }
    }
    NResult finished = m_openCL->finishFrame();
    return result.failed() ? result : finished;
}

NResult QVPNVSEncoder::initialize(int32_t width, int32_t height)
{
    NLog(kModule, this, 2, "initializing (%d x %d).", width, height);
    if (width <= 0 || height <= 0 || width > kNVSMaxDimension || height > kNVSMaxDimension) {
        NLog(kModule, this, 1, "frame size %d x %d out of range.", width, height);
        return NResult { kNResultFail };
    }
    const QVPNVSKernelSet* kernels = m_kernelsOverride;
    if (!kernels) {
        NSmartPtr<NCPUInfo> cpu;
        NCPUInfo::sharedInstance(cpu);
        kernels = QVPNVSSelectKernels(cpu.get());
    }
    if (!kernels) {
        NLog(kModule, this, 1, "no available optimizations.");
        return NResult { kNResultFail };
    }
    m_width = width;
    m_height = height;
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(kNMediaTypeNVS, type);
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    m_outputType = type.get();

    m_analyzer.reset(new (std::nothrow) QVPNVSTileAnalyzer(*kernels, width, height));
    if (!m_analyzer || m_cache.init().failed())
        return NResult { kNResultFail };
    for (int32_t i = 0; i < 4; ++i) {
        NResult built = QVPNVSBuildHuffmanTables(kNVSStandardHuffmanTables[i], i == kNVSHuffLumaDC || i == kNVSHuffChromaDC,
            &m_huffman[i], nullptr);
        if (built.failed())
            return built;
    }
    m_cache.setEnabled(true);
    m_cacheSwitchTime = 0;
    m_sendTables = false;
    m_fullRefreshPending = false;
    m_frameCounter = 0;

    m_columns = (width + 7) / 8;
    m_rows = (height + 7) / 8;
    NLog(kModule, this, 3, "tiles size %d x %d.", m_columns, m_rows);
    size_t count = size_t(m_columns) * size_t(m_rows);
    m_tiles.reset(new (std::nothrow) QVPNVSTileState[count]);
    m_rowPending.reset(new (std::nothrow) bool[size_t(m_rows)]());
    if (!m_tiles || !m_rowPending)
        return NResult { kNResultFail };
    for (size_t i = 0; i < count; ++i)
        m_tiles[i].reset();
    m_coveredSpans.clear();
    m_initialized = true;
    NLog(kModule, this, 3, "initialization done.");

    m_kernels = kernels;
    NLog(kModule, this, 3, "optimizations: %s.", kernels->name);

    m_level = -1;
    m_quantFactor = 0;
    NResult level = applyLevel(m_requestedLevel);
    if (level.failed())
        return level;

    m_openCLReady = false;
    m_openCL.reset();
    m_deviceName = nullptr;
    if (m_useOpenCL) {
        if (setUpOpenCL().failed()) {
            NLog(kModule, this, 2, "OpenCL initialization failed.");
            return NResult { kNResultNVSOpenCLFailed };
        }
        NLog(kModule, this, 2, "OpenCL encoder initialized.");
        return setQuantFactor(m_quantFactor, true);
    }
    return NResult {};
}

void QVPNVSEncoder::markRects(const NIntRect* rects, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const NIntRect& rect = rects[i];
        if (rect.width <= 0 || rect.height <= 0)
            continue;
        // Clipped to the grid: a rectangle reaching outside the frame marks
        // only the tiles it shares with it.
        int32_t column0 = nvsClampTo(nvsFloorDiv8(rect.x), 0, m_columns);
        int32_t row0 = nvsClampTo(nvsFloorDiv8(rect.y), 0, m_rows);
        int32_t column1 = nvsClampTo(nvsFloorDiv8(rect.x + rect.width + 7), 0, m_columns);
        int32_t row1 = nvsClampTo(nvsFloorDiv8(rect.y + rect.height + 7), 0, m_rows);
        if (column1 <= column0 || row1 <= row0)
            continue;
        for (int32_t row = row0; row < row1; ++row) {
            QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
            for (int32_t column = column0; column < column1; ++column)
                line[column].dirty = true;
        }
        m_dirtySpans.push_back(TileSpan { column0, row0, column1, row1 });
        if (m_dirtyColumn < 0 || column0 < m_dirtyColumn)
            m_dirtyColumn = column0;
        if (m_dirtyRow < 0 || row0 < m_dirtyRow)
            m_dirtyRow = row0;
        if (column1 > m_dirtyEndColumn)
            m_dirtyEndColumn = column1;
        if (row1 > m_dirtyEndRow)
            m_dirtyEndRow = row1;
    }
}

void QVPNVSEncoder::updateCoverage(const NIntRect* rects, uint64_t count)
{
    // Only the tiles the previous frame covered hold flags to clear.
    for (const TileSpan& span : m_coveredSpans) {
        for (int32_t row = span.row0; row < span.row1; ++row) {
            QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
            for (int32_t column = span.column0; column < span.column1; ++column)
                line[column].coveredByLastRects = false;
        }
    }
    m_coveredSpans.clear();
    for (uint64_t i = 0; i < count; ++i) {
        const NIntRect& rect = rects[i];
        if (rect.width <= 0 || rect.height <= 0)
            continue;
        // Tiles whose top-left pixel lies inside the rectangle.
        int32_t column0 = nvsClampTo(nvsFloorDiv8(rect.x + 7), 0, m_columns);
        int32_t row0 = nvsClampTo(nvsFloorDiv8(rect.y + 7), 0, m_rows);
        int32_t column1 = nvsClampTo(nvsFloorDiv8(rect.x + rect.width - 1) + 1, 0, m_columns);
        int32_t row1 = nvsClampTo(nvsFloorDiv8(rect.y + rect.height - 1) + 1, 0, m_rows);
        if (column1 <= column0 || row1 <= row0)
            continue;
        for (int32_t row = row0; row < row1; ++row) {
            QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
            for (int32_t column = column0; column < column1; ++column)
                line[column].coveredByLastRects = true;
        }
        m_coveredSpans.push_back(TileSpan { column0, row0, column1, row1 });
    }
}

NResult QVPNVSEncoder::analyzeDirtyBox(const uint8_t* pixels, size_t pitch)
{
    const uint8_t* previousPixels = nullptr;
    size_t previousPitch = 0;
    if (m_previousSample) {
        NMediaSampleBuffer* buffer = m_previousSample->bufferNoRetain();
        previousPixels = buffer ? buffer->bytes() : nullptr;
        NMediaType* type = m_previousSample->typeNoRetain();
        previousPitch = type && type->hasKey(kNMediaTypePitch) ? size_t(type->int64ForKey(kNMediaTypePitch)) : size_t(m_width) * 4;
    }
    QVPNVSAnalysisOptions options;
    options.hashing = m_cache.enabled();
    options.keepUnchanged = m_frameCounter > 0 && !m_fullRefreshPending;
    if (m_openCLReady) {
        // A full refresh reports no tile as unchanged.
        NResult result = analyzeDirtyBoxOpenCL(pixels, pitch, previousPixels, previousPitch, options.keepUnchanged);
        if (result.ok())
            return result;
        NLog(kModule, this, 2, "OpenCL processing failed, disabling.");
        m_openCLReady = false;
        m_useOpenCL = false;
        m_openCL.reset();
        return NResult { kNResultNVSOpenCLFailed };
    }
    // Each rectangle's own tiles; a tile that two rectangles share is
    // analysed once (the first clears its dirty flag).
    for (const TileSpan& span : m_dirtySpans) {
        for (int32_t row = span.row0; row < span.row1; ++row) {
            QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
            for (int32_t column = span.column0; column < span.column1; ++column) {
                QVPNVSTileState& tile = line[column];
                if (!tile.dirty)
                    continue;
                NResult result
                    = m_analyzer->analyzeTile(tile, column, row, pixels, pitch, previousPixels, previousPitch, options);
                if (result.failed())
                    return result;
                tile.dirty = false;
            }
        }
    }
    return NResult {};
}

void QVPNVSEncoder::recomputeDirtyRows()
{
    // Rows of the box that no rectangle touches keep their flags; with many
    // rectangles a row is looked at once.
    if (m_dirtySpans.size() == 1) {
        recomputeRowPending(m_dirtySpans[0].row0, m_dirtySpans[0].row1, false);
        return;
    }
    std::vector<bool>& touched = m_rowTouched;
    touched.assign(size_t(m_rows), false);
    for (const TileSpan& span : m_dirtySpans) {
        for (int32_t row = span.row0; row < span.row1; ++row)
            touched[size_t(row)] = true;
    }
    for (int32_t row = m_dirtyRow; row < m_dirtyEndRow; ++row) {
        if (touched[size_t(row)])
            recomputeRowPending(row, row + 1, false);
    }
}

void QVPNVSEncoder::recomputeRowPending(int32_t firstRow, int32_t endRow, bool onlyPending)
{
    for (int32_t row = firstRow; row < endRow; ++row) {
        if (onlyPending && !m_rowPending[row])
            continue;
        const QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
        bool pending = false;
        for (int32_t column = 0; column < m_columns && !pending; ++column)
            pending = !line[column].complete;
        m_rowPending[row] = pending;
    }
}

int32_t QVPNVSEncoder::choosePassLength()
{
    // Bands of consecutive pending rows; in each, every run of columns with
    // an incomplete tile counts as a rectangle from its first to its last
    // row with one.
    int64_t area = 0;
    int32_t row = 0;
    while (row < m_rows) {
        if (!m_rowPending[row]) {
            ++row;
            continue;
        }
        int32_t bandStart = row;
        while (row < m_rows && m_rowPending[row])
            ++row;
        int32_t bandEnd = row;
        int32_t column = 0;
        while (column < m_columns) {
            int32_t first = -1, last = -1;
            int32_t runStart = column;
            while (column < m_columns) {
                int32_t top = -1, bottom = -1;
                for (int32_t r = bandStart; r < bandEnd; ++r) {
                    if (!m_tiles[size_t(r) * size_t(m_columns) + size_t(column)].complete) {
                        if (top < 0)
                            top = r;
                        bottom = r;
                    }
                }
                if (top < 0)
                    break;
                if (first < 0 || top < first)
                    first = top;
                if (bottom > last)
                    last = bottom;
                ++column;
            }
            if (column > runStart)
                area += int64_t(column - runStart) * int64_t(last - first + 1);
            else
                ++column;
        }
    }
    if (!area)
        return 0;
    float a = float(m_coefficientBase) * float(int64_t(m_columns) * m_rows) / float(area);
    if (a < 1.0f)
        a = 1.0f;
    if (a > 64.0f)
        a = 64.0f;
    return int32_t(a);
}

NResult QVPNVSEncoder::flushSkipRun()
{
    while (m_skipRun > 0) {
        uint32_t run = m_skipRun > 65535 ? 65535 : m_skipRun;
        NResult result = m_writer->writeBits8(4, kNVSTileSkip);
        if (result.ok())
            result = m_writer->writeBits16(16, uint16_t(run));
        if (result.failed())
            return result;
        m_skipRun -= run;
    }
    return NResult {};
}

NResult QVPNVSEncoder::writeTile(QVPNVSTileState& tile, int32_t column, int32_t row, int32_t passLength)
{
    NBitStreamWriter& writer = *m_writer;
    NResult result;
    const uint8_t* payload = tile.payload();
    switch (tile.type) {
    case kNVSTileBlack:
    case kNVSTileWhite:
        result = writer.writeBits8(4, tile.type);
        tile.complete = true;
        return result;
    case kNVSTileSolid:
        if ((result = writer.writeBits8(4, tile.type)).ok())
            result = writer.writeBytes(payload, 3);
        tile.complete = true;
        return result;
    case kNVSTileMono:
        if ((result = writer.writeBits8(4, tile.type)).ok())
            result = writer.writeBytes(payload + kNVSMonoMaskOffset, 8);
        tile.complete = true;
        return result;
    case kNVSTileTwoColor:
        if ((result = writer.writeBits8(4, tile.type)).ok())
            result = writer.writeBytes(payload, 14);
        tile.complete = true;
        return result;
    case kNVSTileDCT:
    case kNVSTileCacheHit:
        break;
    default:
        NLog(kModule, this, 3, "assert: @%d:%d, unknown tileType: %d.", column, row, tile.type);
        return NResult { kNResultFail };
    }

    QVPNVSTileCache::Plan plan;
    if ((result = m_cache.planDCTRecord(tile, passLength, plan)).failed()) {
        NLog(kModule, this, 3, "assert: bad tile type @ ST %d:%d : %d.", column, row, tile.type);
        return result;
    }
    switch (plan.record) {
    case QVPNVSTileCache::Record::CacheHit:
        if ((result = writer.writeBits8(4, kNVSTileCacheHit)).ok())
            result = writer.writeBits16(16, plan.slot);
        return result;
    case QVPNVSTileCache::Record::CatchUp:
        return writer.writeBits8(4, kNVSTileCacheCatchUp);
    case QVPNVSTileCache::Record::DCT:
        break;
    }
    bool first = plan.previousSent == 0;
    if ((result = writer.writeBits8(4, kNVSTileDCT)).failed())
        return result;
    if ((result = writer.writeBits8(1, first ? 1 : 0)).failed())
        return result;
    if ((result = writer.writeBits8(1, plan.cacheRefine ? 1 : 0)).failed())
        return result;
    int32_t k0 = first ? 1 : plan.previousSent;
    int32_t k1 = (first ? 0 : plan.previousSent) + passLength;
    if (k1 > 64)
        k1 = 64;
    const QVPNVSBlockCodes luma { &m_huffman[kNVSHuffLumaDC], &m_huffman[kNVSHuffLumaAC] };
    const QVPNVSBlockCodes chroma { &m_huffman[kNVSHuffChromaDC], &m_huffman[kNVSHuffChromaAC] };
    for (int32_t block = 0; block < 3; ++block) {
        result = QVPNVSWriteBlock(writer, tile.coefficients + block * kNVSBlockCoefficients, first, k0, k1,
            block ? chroma : luma);
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult QVPNVSEncoder::writeRegion(int32_t passLength)
{
    NBitStreamWriter& writer = *m_writer;
    NResult result = writer.writeBits8(2, 0);
    if (result.ok())
        result = writer.writeBits16(13, 0);
    if (result.ok())
        result = writer.writeBits16(13, 0);
    if (result.ok())
        result = writer.writeBits16(16, uint16_t(m_width));
    if (result.ok())
        result = writer.writeBits16(16, uint16_t(m_height));
    if (result.ok())
        result = writer.writeBits8(6, uint8_t(passLength - 1));
    if (result.failed())
        return result;
    m_skipRun = 0;
    for (int32_t row = 0; row < m_rows; ++row) {
        if (!m_rowPending[row]) {
            m_skipRun += uint32_t(m_columns);
            continue;
        }
        QVPNVSTileState* line = &m_tiles[size_t(row) * size_t(m_columns)];
        for (int32_t column = 0; column < m_columns; ++column) {
            QVPNVSTileState& tile = line[column];
            if (tile.complete) {
                ++m_skipRun;
                continue;
            }
            if ((result = flushSkipRun()).failed())
                return result;
            if ((result = writeTile(tile, column, row, passLength)).failed())
                return result;
        }
    }
    return flushSkipRun();
}

void QVPNVSEncoder::switchCache(double time)
{
    if (!m_cache.enabled()) {
        if (time - m_cacheSwitchTime > 5.0) {
            m_cache.setEnabled(true);
            m_cache.resetTileCache();
            m_cacheSwitchTime = 0;
        }
        return;
    }
    int32_t hits = m_cache.hits();
    int32_t misses = m_cache.misses();
    if (!hits || !misses)
        return;
    if (float(misses) / float(hits) <= 0.5f) {
        m_cacheSwitchTime = 0;
    } else if (m_cacheSwitchTime == 0) {
        m_cacheSwitchTime = time;
    }
    if (m_cacheSwitchTime != 0 && time - m_cacheSwitchTime > 1.0) {
        // Disabling advances the cache's generation, so tiles linked so far
        // stop following slots the decoder may overwrite.
        m_cache.setEnabled(false);
        m_cacheSwitchTime = time;
    }
}

void QVPNVSEncoder::makeDebugInfo(NSmartPtr<NString>& out)
{
    char text[512];
    int n = std::snprintf(text, sizeof(text), "QMode: %d\nQLevel: %d\nQFactor: %d\n%s", m_qualityMode, m_level,
        m_quantFactor, m_cache.enabled() ? "[Cache]" : "");
    if (m_openCLReady) {
        n += std::snprintf(text + n, sizeof(text) - size_t(n), "[OpenCL]");
        if (m_deviceName)
            n += std::snprintf(text + n, sizeof(text) - size_t(n), "\nOpenCL device:%s", m_deviceName->cString());
    } else {
        n += std::snprintf(text + n, sizeof(text) - size_t(n), "\nOptimizations: %s", m_kernels ? m_kernels->name : "");
    }
    std::snprintf(text + n, sizeof(text) - size_t(n), "\n+CACHE\n+CACHE_DISABLING\n+OPENCL\n+CHECK_DIRTY");
    NString::withUTF8String(text, out);
}

void QVPNVSEncoder::keepPrevious(NMediaSample* sample, bool locked)
{
    if (m_previousSample.get() == sample)
        return;
    if (m_previousSample && m_previousLocked) {
        NMediaSampleBuffer* buffer = m_previousSample->bufferNoRetain();
        if (MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer))
            locking->unlock();
    }
    m_previousSample = sample;
    m_previousLocked = locked;
}

NResult QVPNVSEncoder::putSample(NMediaSample* sample, int32_t)
{
    if (!sample)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    NSmartPtr<NSampleInfoRects> rectsInfo;
    if (attachments) {
        NSmartPtr<NString> key;
        NString::withUTF8String(kNMediaSampleAttachmentRects, key);
        attachments->get(key, rectsInfo);
    }
    const NIntRect* rects = rectsInfo ? rectsInfo->rects().items : nullptr;
    uint64_t rectCount = rectsInfo ? rectsInfo->rects().count : 0;

    NMediaType* type = sample->typeNoRetain();
    int64_t width = type && type->hasKey(kNMediaTypeWidth) ? type->int64ForKey(kNMediaTypeWidth) : 0;
    int64_t height = type && type->hasKey(kNMediaTypeHeight) ? type->int64ForKey(kNMediaTypeHeight) : 0;
    if (!m_initialized) {
        if (!rectsInfo) {
            NLog(kModule, this, 3, "idle frame but not initialized yet, do nothing.");
            return NResult {};
        }
        if (width <= 0 || height <= 0 || width > kNVSMaxDimension || height > kNVSMaxDimension) {
            NLog(kModule, this, 1, "frame size %lld x %lld out of range.", (long long)width, (long long)height);
            return NResult { kNResultFail };
        }
        NResult init = initialize(int32_t(width), int32_t(height));
        if (init.failed())
            return init;
    }
    if (width != m_width || height != m_height) {
        NLog(kModule, this, 1, "frame size %lld x %lld differs from the encoder's %d x %d.", (long long)width,
            (long long)height, m_width, m_height);
        return NResult { kNResultFail };
    }
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    if (!buffer) {
        NLog(kModule, this, 1, "frame without pixels.");
        return NResult { kNResultFail };
    }
    // The buffer stays locked while the sample is kept as the previous frame.
    bool locked = false;
    if (sample != m_previousSample.get()) {
        if (MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer)) {
            NResult lock = locking->lock();
            if (lock.failed())
                return lock;
            locked = true;
        }
    } else {
        locked = m_previousLocked;
    }
    auto unlockOnFailure = [&](NResult failure) {
        if (locked && sample != m_previousSample.get()) {
            if (MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer))
                locking->unlock();
        }
        return failure;
    };
    // A locked buffer shows its bytes; they must cover every row.
    size_t pitch = type->hasKey(kNMediaTypePitch) ? size_t(type->int64ForKey(kNMediaTypePitch)) : size_t(m_width) * 4;
    size_t needed = pitch * size_t(m_height - 1) + size_t(m_width) * 4;
    if (pitch < size_t(m_width) * 4 || !buffer->bytes() || buffer->length() < needed) {
        NLog(kModule, this, 1, "frame buffer too small for %d x %d pixels.", m_width, m_height);
        return unlockOnFailure(NResult { kNResultFail });
    }

    m_cache.clearFrameCounts();
    NBitStreamWriter::create(m_writer);

    // A pending full refresh runs before the header, so the header that
    // announces the cache reset is the one of the frame that performs it.
    m_dirtyColumn = m_dirtyRow = -1;
    m_dirtyEndColumn = m_dirtyEndRow = 0;
    m_dirtySpans.clear();
    if (m_fullRefreshPending) {
        NLog(kModule, this, 3, "should invalidate fb.");
        m_cache.resetTileCache();
        size_t count = size_t(m_columns) * size_t(m_rows);
        for (size_t i = 0; i < count; ++i)
            m_tiles[i].dirty = true;
        m_dirtyColumn = m_dirtyRow = 0;
        m_dirtyEndColumn = m_columns;
        m_dirtyEndRow = m_rows;
        m_dirtySpans.push_back(TileSpan { 0, 0, m_columns, m_rows });
    } else {
        markRects(rects, rectCount);
    }

    NResult result = m_writer->writeBits8(1, m_sendTables ? 1 : 0);
    if (result.ok())
        result = m_writer->writeBits8(1, m_sendQuant ? 1 : 0);
    if (result.ok())
        result = m_writer->writeBits8(1, m_cache.takeResetAnnouncement() ? 1 : 0);
    if (result.ok() && m_sendQuant) {
        NLog(kModule, this, 3, "writing quant factor.");
        result = m_writer->writeBits8(6, uint8_t(m_quantFactor));
        m_sendQuant = false;
    }
    if (result.failed())
        return unlockOnFailure(result);

    // Only rows the changed rectangles touch (on OpenCL: of their box) can
    // have changed their pending state.
    if (m_dirtyColumn >= 0) {
        result = analyzeDirtyBox(buffer->bytes(), pitch);
        if (result.failed())
            return unlockOnFailure(result);
        if (m_openCLReady)
            recomputeRowPending(m_dirtyRow, m_dirtyEndRow, false);
        else
            recomputeDirtyRows();
    }

    int32_t passLength = choosePassLength();
    m_lastPassLength = passLength;
    if (passLength > 0) {
        result = writeRegion(passLength);
        if (result.failed())
            return unlockOnFailure(result);
    }
    // Writing completes tiles only in rows that were pending.
    if (passLength > 0)
        recomputeRowPending(0, m_rows, true);
    m_fullRefreshPending = false;

    switchCache(sample->timeStamp());

    result = m_writer->writeBits8(2, 2);
    if (result.ok())
        result = m_writer->writeZeroBits(32);
    if (result.failed())
        return unlockOnFailure(result);

    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NString> debugKey, debugText;
    NString::withUTF8String("debugInfo", debugKey);
    makeDebugInfo(debugText);
    info->setObjectForKey(debugText, debugKey);
    NMediaSample::createWithBytes(m_outputType, m_writer->bytes(), m_writer->byteCount(), 0, info,
        sample->timeStamp(), m_outputSample);

    ++m_frameCounter;
    keepPrevious(sample, locked);
    updateCoverage(rects, rectCount);
    return NResult {};
}

NObject* QVPNVSEncoderCreate()
{
    return NClassFactoryConstruct<QVPNVSEncoder>();
}
