// The raw-video conversions of a 1920x1080 frame beside the plain copy of
// the same bytes (the memory-bandwidth floor any conversion stands on), and
// a sample buffer from the pool beside malloc and free of the same size
// (what the pool saves a converter per block: above glibc's mmap threshold,
// a fresh block faults in its pages every time).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/media/NMediaSampleBufferPool.h"
#include "ZuShared/media/NRawVideoConverter.h"

namespace MediaSampleBench {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

std::vector<uint8_t> randomBytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(42);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    return bytes;
}

void planarToBGRX(benchmark::State& state)
{
    std::vector<uint8_t> planar = randomBytes(size_t(kWidth) * kHeight * 3 / 2);
    std::vector<uint32_t> out(size_t(kWidth) * kHeight);
    NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
    int32_t uOffset = kWidth * kHeight;
    for (auto _ : state) {
        converter->planarToBGRX(planar.data(), kWidth, kHeight, 0, kWidth, uOffset, uOffset + uOffset / 4,
            kWidth / 2, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size() * 4));
}
BENCHMARK(planarToBGRX)->Unit(benchmark::kMillisecond);

void packedToPlanar(benchmark::State& state)
{
    std::vector<uint8_t> packed = randomBytes(size_t(kWidth) * kHeight * 2);
    std::vector<uint8_t> planar(size_t(kWidth) * kHeight * 3 / 2);
    NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
    int32_t uOffset = kWidth * kHeight;
    for (auto _ : state) {
        converter->packed422ToPlanar(packed.data(), kWidth * 2, kWidth, kHeight, 0, kWidth, uOffset,
            uOffset + uOffset / 4, kWidth / 2, planar.data());
        benchmark::DoNotOptimize(planar.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
}
BENCHMARK(packedToPlanar)->Unit(benchmark::kMillisecond);

// The anchor: copying the frame's 32-bit pixels.
void copyFrameAnchor(benchmark::State& state)
{
    std::vector<uint8_t> source = randomBytes(size_t(kWidth) * kHeight * 4);
    std::vector<uint8_t> destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(copyFrameAnchor)->Unit(benchmark::kMillisecond);

// One write per page, as a converter's output fills its buffer.
void touchPages(uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i += 4096)
        bytes[i] = uint8_t(i);
    benchmark::DoNotOptimize(bytes);
}

// Arguments: the buffer size (a block of sound, a frame's worth).
void pooledBuffer(benchmark::State& state)
{
    NSmartPtr<NMediaSampleBufferPool> pool;
    NMediaSampleBufferPool::create(pool);
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        NSmartPtr<NMediaSampleBufferPooled> buffer;
        pool->getBuffer(buffer);
        buffer->setLength(size);
        touchPages(buffer->mutableBytes(), size);
    }
}
BENCHMARK(pooledBuffer)->Arg(4096)->Arg(1 << 20);

// The anchor: a fresh block of the same size each time.
void mallocAnchor(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        uint8_t* block = static_cast<uint8_t*>(std::malloc(size));
        touchPages(block, size);
        std::free(block);
    }
}
BENCHMARK(mallocAnchor)->Arg(4096)->Arg(1 << 20);

} // namespace MediaSampleBench
