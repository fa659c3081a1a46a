// Varints, the message builder, the ring buffer and AES against their
// anchors. AES runs the two
// sizes the transport uses: a reliable-UDP payload (1357 bytes, 1360 once
// whole blocks) with the IV reset before each datagram, and a 32 KiB stream
// record; the anchor is a bare EVP loop doing the same work in the same run.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NRingBuffer.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "bench/foundation/NAllocationCounter.h"

namespace {

// Values spread over every varint length, as channel numbers, times and
// lengths are.
std::vector<int64_t> varintValues()
{
    std::mt19937_64 random(42);
    std::vector<int64_t> values(4096);
    for (int64_t& value : values) {
        int bits = int(random() % 64);
        value = int64_t(random() >> (63 - bits)) * ((random() & 1) ? 1 : -1);
    }
    return values;
}

void BM_VarintEncode(benchmark::State& state)
{
    std::vector<int64_t> values = varintValues();
    std::vector<uint8_t> out(values.size() * kNVarintMaxLength);
    for (auto _ : state) {
        uint8_t* p = out.data();
        for (int64_t value : values)
            p += NVarintEncode(value, p);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}
BENCHMARK(BM_VarintEncode);

void BM_VarintDecode(benchmark::State& state)
{
    std::vector<int64_t> values = varintValues();
    std::vector<uint8_t> bytes(values.size() * kNVarintMaxLength);
    size_t length = 0;
    for (int64_t value : values)
        length += NVarintEncode(value, bytes.data() + length);
    for (auto _ : state) {
        NByteReader reader;
        reader.m_data = bytes.data();
        reader.m_length = length;
        int64_t sum = 0;
        int64_t value = 0;
        while (reader.readVarint(&value).ok())
            sum += value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}
BENCHMARK(BM_VarintDecode);

// One multichannel packet as the transport builds it: a type byte, the
// channel and a time as varints, the length as a varint, then the payload.
// Below 2048 bytes the builder must not touch the heap (allocs/op = 0).
void BM_WriteByteBufferSmallMessage(benchmark::State& state)
{
    size_t payloadLength = size_t(state.range(0));
    std::vector<uint8_t> payload(payloadLength, 0x61);
    uint64_t allocations = NAllocationCount();
    int64_t channel = 3;
    for (auto _ : state) {
        NWriteByteBuffer buffer;
        uint8_t type = 130;
        (void)buffer.writeBytes(&type, 1);
        (void)buffer.writeVarint(channel);
        (void)buffer.writeVarint(123456789);
        (void)buffer.writeVarint(int64_t(payloadLength));
        (void)buffer.writeBytes(payload.data(), payloadLength);
        benchmark::DoNotOptimize(buffer.bytes());
        benchmark::DoNotOptimize(buffer.length());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payloadLength));
}
BENCHMARK(BM_WriteByteBufferSmallMessage)->Arg(64)->Arg(1200);

// The anchor: the same bytes written into a plain stack array.
void BM_StackArrayMessageAnchor(benchmark::State& state)
{
    size_t payloadLength = size_t(state.range(0));
    std::vector<uint8_t> payload(payloadLength, 0x61);
    int64_t channel = 3;
    for (auto _ : state) {
        uint8_t bytes[2048];
        size_t length = 0;
        bytes[length++] = 130;
        length += NVarintEncode(channel, bytes + length);
        length += NVarintEncode(123456789, bytes + length);
        length += NVarintEncode(int64_t(payloadLength), bytes + length);
        std::memcpy(bytes + length, payload.data(), payloadLength);
        length += payloadLength;
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payloadLength));
}
BENCHMARK(BM_StackArrayMessageAnchor)->Arg(64)->Arg(1200);

// Writes and drains a ring buffer of the transport queue's size, so that
// pieces wrap around its end.
void BM_RingBufferThroughput(benchmark::State& state)
{
    size_t piece = size_t(state.range(0));
    NRingBuffer ring(32768);
    std::vector<uint8_t> in(piece, 0x5A), out(piece);
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        if (ring.write(in.data(), piece).failed())
            state.SkipWithError("write failed");
        ring.read(out.data(), piece);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
}
BENCHMARK(BM_RingBufferThroughput)->Arg(1357)->Arg(16384);

// The anchor: a ring written out here, 32 KiB with head and count, each
// piece copied in and out in at most two parts where it wraps, as the ring
// buffer does.
void BM_PlainRingAnchor(benchmark::State& state)
{
    size_t piece = size_t(state.range(0));
    std::vector<uint8_t> in(piece, 0x5A), ring(32768), out(piece);
    size_t head = 0, count = 0;
    const size_t size = ring.size();
    for (auto _ : state) {
        size_t tail = (head + count) & (size - 1);
        size_t first = std::min(piece, size - tail);
        std::memcpy(ring.data() + tail, in.data(), first);
        std::memcpy(ring.data(), in.data() + first, piece - first);
        count += piece;
        first = std::min(piece, size - head);
        std::memcpy(out.data(), ring.data() + head, first);
        std::memcpy(out.data() + first, ring.data(), piece - first);
        head = (head + piece) & (size - 1);
        count -= piece;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
}
BENCHMARK(BM_PlainRingAnchor)->Arg(1357)->Arg(16384);

const unsigned char kBenchKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
const unsigned char kBenchIV[16] = { 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 };

// range(0): bytes per call; range(1): 1 to reset the IV before each call.
void BM_AESCBCEncrypt(benchmark::State& state)
{
    size_t length = size_t(state.range(0));
    bool resetEach = state.range(1) != 0;
    NSmartPtr<NAESCryptorCBC> cryptor;
    if (NAESCryptorCBC::create(kBenchKey, 128, kBenchIV, cryptor).failed()) {
        state.SkipWithError("no AES");
        return;
    }
    std::vector<uint8_t> in(length, 0x33), out(length);
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        if (resetEach && cryptor->reset(kBenchIV).failed())
            state.SkipWithError("reset failed");
        if (cryptor->encrypt(in.data(), length, out.data()).failed())
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_AESCBCEncrypt)->Args({ 1360, 1 })->Args({ 32768, 0 });

// The anchor: one EVP context, the IV set the same way, the same update.
void BM_AESCBCEncryptRawEVP(benchmark::State& state)
{
    size_t length = size_t(state.range(0));
    bool resetEach = state.range(1) != 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, cipher, nullptr, kBenchKey, kBenchIV);
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<uint8_t> in(length, 0x33), out(length);
    for (auto _ : state) {
        if (resetEach)
            EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, kBenchIV, -1);
        int produced = 0;
        EVP_EncryptUpdate(context, out.data(), &produced, in.data(), int(length));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_AESCBCEncryptRawEVP)->Args({ 1360, 1 })->Args({ 32768, 0 });

void BM_AESCBCDecrypt(benchmark::State& state)
{
    size_t length = size_t(state.range(0));
    NSmartPtr<NAESCryptorCBC> cryptor;
    if (NAESCryptorCBC::create(kBenchKey, 128, kBenchIV, cryptor).failed()) {
        state.SkipWithError("no AES");
        return;
    }
    std::vector<uint8_t> in(length, 0x33), out(length);
    for (auto _ : state) {
        if (cryptor->reset(kBenchIV).failed() || cryptor->decrypt(in.data(), length, out.data()).failed())
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_AESCBCDecrypt)->Arg(1360);

} // namespace
