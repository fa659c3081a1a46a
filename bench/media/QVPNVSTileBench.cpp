// The screen codec's per-tile kernels, the reference set beside the SSE2
// set, and the analysis of every tile of a changed 1080p desktop beside
// libjpeg-turbo compressing the same frame with the same transform (the
// accurate integer DCT, 4:4:4, the factor-8 tables).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/media/QVPNVSQuantizer.h"
#include "ZuShared/media/QVPNVSTileAnalyzer.h"
#include "ZuShared/media/QVPNVSTransform.h"
#include "tests/ZuShared/media/QVPNVSJpegOracle.h"
#include "tests/support/QVPNVSDesktopFrame.h"

namespace {

// Argument 0: the reference set; 1: SSE2.
const QVPNVSKernelSet* kernelSet(benchmark::State& state)
{
    const QVPNVSKernelSet* set = state.range(0) ? QVPNVSSSE2Kernels() : &QVPNVSScalarKernels();
    if (!set)
        state.SkipWithError("no SSE2 kernels in this build");
    else
        state.SetLabel(set->name);
    return set;
}

// 64 tiles of detailed content, so that the caches stay warm but the data
// varies.
struct TileSamples {
    QVPNVSDesktopFrame frame = QVPNVSDesktopFrame::make(1920, 1080, 3);
    std::vector<const uint8_t*> detailed;

    TileSamples()
    {
        // Tiles of the photo-like area and the anti-aliased text.
        for (int32_t ty = 10; ty < 30 && detailed.size() < 64; ++ty)
            for (int32_t tx = 150; tx < 220 && detailed.size() < 64; tx += 3)
                detailed.push_back(frame.at(8 * tx, 8 * ty));
    }
};

const TileSamples& samples()
{
    static TileSamples instance;
    return instance;
}

void rowsAt(const uint8_t* topLeft, size_t pitch, const uint8_t* rows[8])
{
    for (int r = 0; r < 8; ++r)
        rows[r] = topLeft + size_t(r) * pitch;
}

void BM_NVSConvertColors(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    const TileSamples& s = samples();
    QVPNVSSamplePlanes planes;
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t* rows[8];
        rowsAt(s.detailed[i++ % s.detailed.size()], s.frame.pitch, rows);
        set->convertColors(rows, 8, 8, planes);
        benchmark::DoNotOptimize(planes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSConvertColors)->Arg(0)->Arg(1);

void BM_NVSConvertSamples(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    QVPNVSSamplePlanes planes;
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 16; ++x)
            planes.samples[0][r][x] = uint8_t(r * 31 + x * 7);
    alignas(16) int16_t workspace[64];
    for (auto _ : state) {
        set->convertSamples(planes.samples[0], workspace);
        benchmark::DoNotOptimize(workspace);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSConvertSamples)->Arg(0)->Arg(1);

void BM_NVSForwardDCT(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    std::mt19937 random(1);
    alignas(16) int16_t blocks[16][64];
    for (auto& block : blocks)
        for (int16_t& s : block)
            s = int16_t(int(random() % 256) - 128);
    alignas(16) int16_t workspace[64];
    size_t i = 0;
    for (auto _ : state) {
        std::memcpy(workspace, blocks[i++ % 16], sizeof workspace);
        set->forwardDCT(workspace);
        benchmark::DoNotOptimize(workspace);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSForwardDCT)->Arg(0)->Arg(1);

void BM_NVSQuantize(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    uint16_t divisors[64];
    QVPNVSBuildDivisors(8, QVPNVSComponent::Luma, divisors);
    QVPNVSReciprocalTable table;
    QVPNVSBuildReciprocalTable(divisors, table);
    std::mt19937 random(2);
    alignas(16) int16_t workspace[64], coefficients[64];
    for (int16_t& x : workspace)
        x = int16_t(int(random() % 4001) - 2000);
    for (auto _ : state) {
        set->quantize(coefficients, table, workspace);
        benchmark::DoNotOptimize(coefficients);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSQuantize)->Arg(0)->Arg(1);

void BM_NVSScanTile(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    const TileSamples& s = samples();
    QVPNVSTileScan scan;
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t* tile = s.detailed[i++ % s.detailed.size()];
        // Compared with itself: every pixel is visited.
        set->scanTile(tile, s.frame.pitch, 8, 8, tile, s.frame.pitch, true, scan);
        benchmark::DoNotOptimize(scan);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSScanTile)->Arg(0)->Arg(1);

// The whole forward transform of one detailed tile: colour conversion and
// three times sample conversion, DCT and quantisation.
void BM_NVSTransformTile(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    const TileSamples& s = samples();
    QVPNVSTransform transform(*set);
    alignas(16) int16_t coefficients[192];
    size_t i = 0;
    for (auto _ : state) {
        transform.transformTile(s.detailed[i++ % s.detailed.size()], s.frame.pitch, 8, 8, coefficients);
        benchmark::DoNotOptimize(coefficients);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSTransformTile)->Arg(0)->Arg(1);

// The decoder's reconstruction of one detailed tile.
void BM_NVSReconstructTile(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    const TileSamples& s = samples();
    QVPNVSTransform transform(QVPNVSScalarKernels());
    std::vector<std::vector<int16_t>> blocks;
    for (const uint8_t* tile : s.detailed) {
        alignas(16) int16_t coefficients[192];
        transform.transformTile(tile, s.frame.pitch, 8, 8, coefficients);
        blocks.emplace_back(coefficients, coefficients + 192);
    }
    QVPNVSInverseTransform inverse(*set);
    uint8_t pixels[8 * 32];
    size_t i = 0;
    for (auto _ : state) {
        inverse.reconstructTile(blocks[i++ % blocks.size()].data(), pixels, 32, 8, 8);
        benchmark::DoNotOptimize(pixels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NVSReconstructTile)->Arg(0)->Arg(1);

// Every tile of a 1080p desktop that changed as a whole (the first frame,
// or a full refresh): the analysis the encoder runs before it writes.
void BM_NVSAnalyzeChangedDesktop1080p(benchmark::State& state)
{
    const QVPNVSKernelSet* set = kernelSet(state);
    if (!set)
        return;
    const QVPNVSDesktopFrame& frame = samples().frame;
    QVPNVSTileAnalyzer analyzer(*set, frame.width, frame.height);
    std::vector<QVPNVSTileState> tiles(size_t(analyzer.columns()) * size_t(analyzer.rows()));
    for (QVPNVSTileState& tile : tiles)
        tile.reset();
    const QVPNVSAnalysisOptions options { true, false };
    int64_t detailed = 0;
    for (auto _ : state) {
        size_t index = 0;
        for (int32_t row = 0; row < analyzer.rows(); ++row)
            for (int32_t column = 0; column < analyzer.columns(); ++column)
                (void)analyzer.analyzeTile(tiles[index++], column, row, frame.pixels.data(), frame.pitch, nullptr, 0, options);
        benchmark::ClobberMemory();
    }
    for (const QVPNVSTileState& tile : tiles)
        detailed += tile.type == kNVSTileDCT;
    state.counters["detailedTiles"] = double(detailed);
    state.SetItemsProcessed(state.iterations() * int64_t(tiles.size()));
}
BENCHMARK(BM_NVSAnalyzeChangedDesktop1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The anchor: libjpeg-turbo compressing the same frame into memory.
void BM_LibjpegTurboCompressDesktop1080p(benchmark::State& state)
{
    const QVPNVSDesktopFrame& frame = samples().frame;
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> jpeg = QVPNVSJpegOracle::compress(frame.pixels.data(), frame.width, frame.height, frame.pitch);
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_LibjpegTurboCompressDesktop1080p)->Unit(benchmark::kMillisecond);

} // namespace
