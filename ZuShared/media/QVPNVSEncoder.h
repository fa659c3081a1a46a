#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/QVPNVSHuffman.h"
#include "ZuShared/media/QVPNVSTile.h"
#include "ZuShared/media/QVPNVSTileAnalyzer.h"
#include "ZuShared/media/QVPNVSTileCache.h"

class NBitStreamWriter;
class QVPNVSOpenCL;
class NMediaSample;
class NMediaType;
class NString;
struct NIntRect;

// The screen encoder failed to set up OpenCL; its user goes on without it.
constexpr int32_t kNResultNVSOpenCLFailed = -10115;

// Whether tiles are still being refined, so the caller keeps feeding idle
// frames.
class MQVPEncoderFrameInfo : public MObject {
    N_INTERFACE(MQVPEncoderFrameInfo, MObject)
public:
    virtual bool frameHasChanges() = 0;
};

class MQVPEncoderQualityMode : public MObject {
    N_INTERFACE(MQVPEncoderQualityMode, MObject)
public:
    // 1: the best quality at every level; 0: the quality follows setQuality.
    virtual void setQualityMode(int32_t mode) = 0;
};

class MQVPEncoderOpenCL : public MObject {
    N_INTERFACE(MQVPEncoderOpenCL, MObject)
public:
    virtual int32_t preferredInputSubType() = 0;
    virtual bool supportsOpenCL() = 0;
    virtual bool needsStagingDisabled() = 0;
    // Takes effect at initialisation.
    virtual void setShouldUseOpenCL(bool use) = 0;
    // Kept (retained); no other effect.
    virtual void setVideoAdapterInfo(NObject* info) = 0;
};

// The screen codec's encoder, "NVS": turns captured B, G, R, X frames into
// frames of the tile format (sub type 414). Only tiles inside the capture's
// changed rectangles are analysed; flat tiles travel as colours and masks,
// detailed tiles as quantised DCT coefficients spread over several frames
// (coarse first, sharper in each following frame), and detailed tiles seen
// before as tile cache references. The first sample that carries "rects"
// fixes the frame size; a sample of another size is refused. Driven by one
// thread (the video channel's); not locked.
class QVPNVSEncoder : public NVideoEncoder,
                      public MEncoderQualityControl,
                      public MQVPEncoderFrameInfo,
                      public MQVPEncoderQualityMode,
                      public MQVPEncoderOpenCL {
    N_CLASS(QVPNVSEncoder, NVideoEncoder, MEncoderQualityControl, MQVPEncoderFrameInfo, MQVPEncoderQualityMode,
        MQVPEncoderOpenCL)
public:
    QVPNVSEncoder();
    ~QVPNVSEncoder() override;

    void copyName(NSmartPtr<NString>& out) override;

    NResult setInputType(NMediaType* type) override;
    NResult putSample(NMediaSample* sample, int32_t flags) override;
    void pullSample(NSmartPtr<NMediaSample>& out) override;
    void copyOutputTypes(NSmartPtr<NArray>& out) override;
    void copyOutputType(NSmartPtr<NMediaType>& out) override;
    NResult setOutputType(NMediaType* type) override;

    double getQuality() override;
    NResult setQuality(double quality) override;
    bool frameHasChanges() override;
    void setQualityMode(int32_t mode) override;
    int32_t preferredInputSubType() override { return 201; }
    bool supportsOpenCL() override { return true; }
    bool needsStagingDisabled() override { return false; }
    void setShouldUseOpenCL(bool use) override;
    void setVideoAdapterInfo(NObject* info) override;

    // State, for tests and the codec's tools.
    bool initialized() const { return m_initialized; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    int32_t columns() const { return m_columns; }
    int32_t rows() const { return m_rows; }
    int32_t level() const { return m_level; }
    int32_t qualityMode() const { return m_qualityMode; }
    int32_t quantFactor() const { return m_quantFactor; }
    int32_t lastPassLength() const { return m_lastPassLength; }
    bool cacheEnabled() const { return m_cache.enabled(); }
    const QVPNVSTileCache& cache() const { return m_cache; }
    const QVPNVSTileState& tile(int32_t column, int32_t row) const { return m_tiles[size_t(row) * size_t(m_columns) + size_t(column)]; }
    bool openCLReady() const { return m_openCLReady; }
    // Replaces the processor kernels chosen at initialisation (tests compare sets).
    void setKernelsForTesting(const QVPNVSKernelSet* kernels) { m_kernelsOverride = kernels; }

private:
    NResult initialize(int32_t width, int32_t height);
    NResult setUpOpenCL();
    NResult applyLevel(int32_t level);
    NResult setQuantFactor(int32_t factor, bool forced);
    // Tiles columns column0..column1-1, rows row0..row1-1.
    struct TileSpan {
        int32_t column0, row0, column1, row1;
    };

    void markRects(const NIntRect* rects, uint64_t count);
    // Analyses the dirty tiles of this frame's changed rectangles (their
    // bounding box on the OpenCL device).
    NResult analyzeDirtyBox(const uint8_t* pixels, size_t pitch);
    // The pending flags of the rows the changed rectangles touch.
    void recomputeDirtyRows();
    // The box on the OpenCL device; checkLast lets tiles equal to the
    // previous frame keep their state.
    NResult analyzeDirtyBoxOpenCL(const uint8_t* pixels, size_t pitch, const uint8_t* previousPixels,
        size_t previousPitch, bool checkLast);
    // Rows firstRow..endRow-1; onlyPending skips rows already complete.
    void recomputeRowPending(int32_t firstRow, int32_t endRow, bool onlyPending);
    int32_t choosePassLength();
    NResult writeRegion(int32_t passLength);
    NResult writeTile(QVPNVSTileState& tile, int32_t column, int32_t row, int32_t passLength);
    NResult flushSkipRun();
    void switchCache(double time);
    void makeDebugInfo(NSmartPtr<NString>& out);
    void keepPrevious(NMediaSample* sample, bool locked);
    void updateCoverage(const NIntRect* rects, uint64_t count);

    bool m_initialized = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_columns = 0;
    int32_t m_rows = 0;

    int32_t m_requestedLevel = 5;
    int32_t m_qualityMode = 0;
    int32_t m_level = -1;
    int32_t m_coefficientBase = 0;
    int32_t m_quantFactor = 0;
    int32_t m_lastPassLength = 0;

    bool m_sendQuant = false;
    bool m_sendTables = false;
    bool m_fullRefreshPending = false;

    double m_cacheSwitchTime = 0;
    int64_t m_frameCounter = 0;

    std::unique_ptr<QVPNVSTileState[]> m_tiles;
    std::unique_ptr<bool[]> m_rowPending;
    int32_t m_dirtyColumn = -1;
    int32_t m_dirtyRow = -1;
    int32_t m_dirtyEndColumn = 0;
    int32_t m_dirtyEndRow = 0;
    // The tiles of this frame's changed rectangles, one span each: only
    // these are looked at, not every tile of their bounding box (two small
    // changes far apart would make the box most of the screen).
    std::vector<TileSpan> m_dirtySpans;
    uint32_t m_skipRun = 0;
    // The tiles whose coveredByLastRects is set.
    std::vector<TileSpan> m_coveredSpans;
    std::vector<bool> m_rowTouched;

    NSmartPtr<NBitStreamWriter> m_writer;
    NSmartPtr<NMediaType> m_outputType;
    NSmartPtr<NMediaSample> m_outputSample;
    NSmartPtr<NMediaSample> m_previousSample;
    bool m_previousLocked = false;

    const QVPNVSKernelSet* m_kernels = nullptr;
    const QVPNVSKernelSet* m_kernelsOverride = nullptr;
    std::unique_ptr<QVPNVSTileAnalyzer> m_analyzer;
    QVPNVSTileCache m_cache;
    QVPNVSHuffmanCodes m_huffman[4];

    bool m_useOpenCL = true;
    bool m_openCLReady = false;
    std::unique_ptr<QVPNVSOpenCL> m_openCL;
    NSmartPtr<NString> m_deviceName;
    NSmartPtr<NObject> m_videoAdapterInfo;
};

// The coefficient base L of a level (0..9; others are clamped).
int32_t QVPNVSCoefficientBase(int32_t level);
// setQuality's level for a quality in quality mode 0.
int32_t QVPNVSLevelForQuality(double quality);
