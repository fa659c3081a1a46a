// The encrypted stream records against a bare EVP loop in the same run: a
// writer sealing one full record (32766 data bytes, 32 KiB on the wire) per
// iteration into a sink, a reader taking one record's data per iteration
// from a prepared ciphertext stream, and the anchor running AES-128-CBC over
// 32 KiB buffers with one context per direction, its chain continuing.
// Goal: each record side at least 70 % of its anchor's rate.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"

namespace {

const uint8_t kCryptBenchKey[16] = { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8 };
constexpr uint64_t kCryptBenchRecord = NCryptOutputStream::kMaxRecord;
// 256 KiB of ciphertext: it stays in the cache as a socket's fresh bytes do.
constexpr int kCryptBenchRecords = 8;

void cryptBenchQuiet()
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
}

NSmartPtr<NData> cryptBenchKey()
{
    NSmartPtr<NData> key;
    NData::withBytes(kCryptBenchKey, sizeof kCryptBenchKey, key);
    return key;
}

// Takes every write and keeps nothing, as a fast socket would.
class CryptBenchSink : public NOutputStream {
    N_CLASS(CryptBenchSink, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        benchmark::DoNotOptimize(buffer);
        m_total += length;
        return NResult { kNResultOK };
    }
    uint64_t m_total = 0;
};

void BM_CryptRecordEncrypt(benchmark::State& state)
{
    cryptBenchQuiet();
    NSmartPtr<CryptBenchSink> sink = NMakeObject<CryptBenchSink>();
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(sink.get());
    NResult keyed = stream->setKey(cryptBenchKey());
    std::vector<uint8_t> data(kCryptBenchRecord, 0x5A);
    for (auto _ : state) {
        NResult written = stream->write(data.data(), data.size());
        benchmark::DoNotOptimize(written);
    }
    (void)keyed;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCryptBenchRecord));
}
BENCHMARK(BM_CryptRecordEncrypt);

// Ciphertext of many full records, made once.
const std::vector<uint8_t>& cryptBenchCiphertext()
{
    static const std::vector<uint8_t> bytes = [] {
        NSmartPtr<NMutableData> data;
        NMutableData::create(data);
        NSmartPtr<NDataOutputStream> out;
        NDataOutputStream::withData(data, out);
        NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(out.get());
        NResult keyed = stream->setKey(cryptBenchKey());
        (void)keyed;
        std::vector<uint8_t> record(kCryptBenchRecord, 0x33);
        for (int i = 0; i < kCryptBenchRecords; ++i) {
            NResult written = stream->write(record.data(), record.size());
            (void)written;
        }
        return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
    }();
    return bytes;
}

NSmartPtr<NCryptInputStream> cryptBenchReader()
{
    const std::vector<uint8_t>& wire = cryptBenchCiphertext();
    NSmartPtr<NDataInputStream> inner;
    NDataInputStream::withBytes(wire.data(), wire.size(), inner);
    NSmartPtr<NCryptInputStream> reader = NMakeObject<NCryptInputStream>(inner.get());
    NResult keyed = reader->setKey(cryptBenchKey());
    (void)keyed;
    return reader;
}

void BM_CryptRecordDecrypt(benchmark::State& state)
{
    cryptBenchQuiet();
    cryptBenchCiphertext();
    NSmartPtr<NCryptInputStream> reader = cryptBenchReader();
    std::vector<uint8_t> buffer(kCryptBenchRecord);
    int left = kCryptBenchRecords;
    for (auto _ : state) {
        if (!left) {
            state.PauseTiming();
            reader = cryptBenchReader();
            left = kCryptBenchRecords;
            state.ResumeTiming();
        }
        uint64_t got = 0;
        NResult read = reader->readFully(buffer.data(), buffer.size(), &got);
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(buffer.data());
        --left;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCryptBenchRecord));
}
BENCHMARK(BM_CryptRecordDecrypt);

// The anchor: 32 KiB through one EVP context per call, the CBC chain going
// on from call to call; Arg 1 encrypts, Arg 0 decrypts.
void BM_CryptRawEVP(benchmark::State& state)
{
    int encrypt = state.range(0) != 0 ? 1 : 0;
    static const uint8_t zero[16] = {};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, cipher, nullptr, kCryptBenchKey, zero, encrypt);
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<uint8_t> in(32768, 0x5A);
    std::vector<uint8_t> out(32768);
    for (auto _ : state) {
        int produced = 0;
        EVP_CipherUpdate(context, out.data(), &produced, in.data(), int(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32768);
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_CryptRawEVP)->Arg(1)->Arg(0);

} // namespace
