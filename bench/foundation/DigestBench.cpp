// The digests on 64-byte inputs (a handshake key, an access-code hash step,
// a Digest authentication line) against bare EVP in the same run: one
// context made once and reused with init, update and final per digest,
// which is the least any caller of libcrypto can do.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "ZuShared/coding/NMD5.h"
#include "ZuShared/coding/NSHA.h"
#include "bench/foundation/NAllocationCounter.h"

namespace {

std::vector<uint8_t> digestInput()
{
    std::vector<uint8_t> input(64);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t(i * 37 + 11);
    return input;
}

void countAllocations(benchmark::State& state, uint64_t before)
{
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - before) / double(state.iterations()));
}

// An object made, fed and finished per digest, as callers use one.
void BM_SHA256Object64(benchmark::State& state)
{
    std::vector<uint8_t> input = digestInput();
    uint8_t digest[32];
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        NSHA sha(256);
        (void)sha.update(input.data(), input.size());
        if (sha.finish(digest, sizeof digest).failed())
            state.SkipWithError("SHA-256 failed");
        benchmark::DoNotOptimize(digest);
    }
    countAllocations(state, before);
}
BENCHMARK(BM_SHA256Object64);

void BM_SHA256OneShot64(benchmark::State& state)
{
    std::vector<uint8_t> input = digestInput();
    uint8_t digest[32];
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        if (NSHA::digestBytes(256, input.data(), input.size(), digest).failed())
            state.SkipWithError("SHA-256 failed");
        benchmark::DoNotOptimize(digest);
    }
    countAllocations(state, before);
}
BENCHMARK(BM_SHA256OneShot64);

void bareEVP(benchmark::State& state, const char* name, size_t length)
{
    std::vector<uint8_t> input = digestInput();
    EVP_MD* algorithm = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        unsigned int produced = 0;
        EVP_DigestInit_ex(context, algorithm, nullptr);
        EVP_DigestUpdate(context, input.data(), input.size());
        EVP_DigestFinal_ex(context, digest, &produced);
        if (produced != length)
            state.SkipWithError("EVP failed");
        benchmark::DoNotOptimize(digest);
    }
    countAllocations(state, before);
    EVP_MD_CTX_free(context);
    EVP_MD_free(algorithm);
}

void BM_SHA256BareEVP64(benchmark::State& state)
{
    bareEVP(state, "SHA256", 32);
}
BENCHMARK(BM_SHA256BareEVP64);

void BM_MD5Object64(benchmark::State& state)
{
    std::vector<uint8_t> input = digestInput();
    uint8_t digest[16];
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        NMD5 md5;
        (void)md5.update(input.data(), input.size());
        if (md5.finish(digest).failed())
            state.SkipWithError("MD5 failed");
        benchmark::DoNotOptimize(digest);
    }
    countAllocations(state, before);
}
BENCHMARK(BM_MD5Object64);

void BM_MD5OneShot64(benchmark::State& state)
{
    std::vector<uint8_t> input = digestInput();
    uint8_t digest[16];
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        if (NMD5::digest(input.data(), input.size(), digest).failed())
            state.SkipWithError("MD5 failed");
        benchmark::DoNotOptimize(digest);
    }
    countAllocations(state, before);
}
BENCHMARK(BM_MD5OneShot64);

void BM_MD5BareEVP64(benchmark::State& state)
{
    bareEVP(state, "MD5", 16);
}
BENCHMARK(BM_MD5BareEVP64);

} // namespace
