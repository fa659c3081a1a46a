// The monotonic clock sits on the transport and media hot paths: NTime::now
// against std::chrono::steady_clock, which reads the same clock.

#include <benchmark/benchmark.h>

#include <chrono>

#include "ZuShared/collections/NTime.h"

namespace {

void BM_NTimeNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(NTime::now());
}
BENCHMARK(BM_NTimeNow)->Threads(1)->Threads(4);

void BM_SteadyClockNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow)->Threads(1)->Threads(4);

} // namespace
