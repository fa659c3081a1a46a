// Inflating about 1 MiB of JSON-like text against bare zlib in the same
// run. The anchor knows the inflated size and inflates in one call into a
// buffer of that size, the least any caller of zlib can do; our side goes
// through inflateData (a new data holding the result; gzip states its size
// in its trailer, zlib framing does not unless the caller gives it) and
// NGUnZipStream (read from an in-memory source into the caller's buffer).

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NGUnZipStream.h"
#include "ZuShared/stream/NZLibHelper.h"
#include "bench/foundation/NAllocationCounter.h"

namespace {

// Records of a host list, as a gateway answer of about 1 MiB.
const std::string& plainText()
{
    static const std::string text = [] {
        std::string out = "{\"hosts\":[";
        for (int i = 0; out.size() < (1u << 20); ++i) {
            out += "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"host-" + std::to_string(i)
                + ".example.net\",\"address\":\"10." + std::to_string(i % 256) + "." + std::to_string(i / 256)
                + ".1\",\"online\":" + (i % 3 ? "true" : "false") + ",\"load\":" + std::to_string(i * 0.001)
                + ",\"comment\":\"last seen by gateway " + std::to_string(i % 17) + "\"},";
        }
        out.back() = ']';
        return out + "}";
    }();
    return text;
}

// zlib's window bits: 15 zlib framing, 31 gzip. Made once per process, so
// that a run under callgrind counts the inflating and little else.
std::vector<uint8_t> deflateText(int windowBits)
{
    const std::string& text = plainText();
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&stream, uLong(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

const std::vector<uint8_t>& deflated(int windowBits)
{
    static const std::vector<uint8_t> zlibFramed = deflateText(15);
    static const std::vector<uint8_t> gzipFramed = deflateText(31);
    return windowBits == 31 ? gzipFramed : zlibFramed;
}

NZLibFormat formatOf(int windowBits)
{
    return windowBits == 31 ? kNZLibFormatGZip : kNZLibFormatZLib;
}

void finish(benchmark::State& state, uint64_t allocationsBefore)
{
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocationsBefore) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plainText().size()));
}

// range(0): zlib's window bits of the data.
void BM_InflateData(benchmark::State& state)
{
    int windowBits = int(state.range(0));
    const std::vector<uint8_t>& compressed = deflated(windowBits);
    NSmartPtr<NData> data;
    NData::withBytes(compressed.data(), compressed.size(), data);
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        NSmartPtr<NMutableData> out;
        if (NZLibHelper::inflateData(data, formatOf(windowBits), out).failed() || out->length() != plainText().size())
            state.SkipWithError("inflateData failed");
        benchmark::DoNotOptimize(out->bytes());
    }
    finish(state, before);
}
BENCHMARK(BM_InflateData)->Arg(15)->Arg(31)->Unit(benchmark::kMicrosecond);

// The same with the inflated size given, as a caller that knows it does.
void BM_InflateDataKnownSize(benchmark::State& state)
{
    int windowBits = int(state.range(0));
    const std::vector<uint8_t>& compressed = deflated(windowBits);
    NSmartPtr<NData> data;
    NData::withBytes(compressed.data(), compressed.size(), data);
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        NSmartPtr<NMutableData> out;
        if (NZLibHelper::inflateData(data, formatOf(windowBits), out, kNZLibInflateDataMaxLength, plainText().size()).failed()
            || out->length() != plainText().size())
            state.SkipWithError("inflateData failed");
        benchmark::DoNotOptimize(out->bytes());
    }
    finish(state, before);
}
BENCHMARK(BM_InflateDataKnownSize)->Arg(15)->Unit(benchmark::kMicrosecond);

// Read as the HTTP client reads a body, into a buffer the size of the text.
void BM_GUnZipStream(benchmark::State& state)
{
    int windowBits = int(state.range(0));
    const std::vector<uint8_t>& compressed = deflated(windowBits);
    std::vector<uint8_t> out(plainText().size());
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        NSmartPtr<NDataInputStream> source;
        NDataInputStream::withBytes(compressed.data(), compressed.size(), source);
        NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(formatOf(windowBits));
        (void)stream->setSource(source);
        uint64_t total = 0;
        for (;;) {
            uint64_t got = 0;
            NResult result = stream->read(out.data() + total, out.size() - total, &got);
            total += got;
            if (result.failed() || (got == 0 && total == out.size()))
                break;
        }
        if (total != out.size())
            state.SkipWithError("NGUnZipStream failed");
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, before);
}
BENCHMARK(BM_GUnZipStream)->Arg(15)->Arg(31)->Unit(benchmark::kMicrosecond);

// The anchor: one inflate into a buffer of the known size.
void BM_InflateBareZlibKnownSize(benchmark::State& state)
{
    int windowBits = int(state.range(0));
    const std::vector<uint8_t>& compressed = deflated(windowBits);
    std::vector<uint8_t> out(plainText().size());
    uint64_t before = NAllocationCount();
    for (auto _ : state) {
        z_stream stream {};
        inflateInit2(&stream, windowBits);
        stream.next_in = const_cast<Bytef*>(compressed.data());
        stream.avail_in = uInt(compressed.size());
        stream.next_out = out.data();
        stream.avail_out = uInt(out.size());
        if (inflate(&stream, Z_FINISH) != Z_STREAM_END || stream.total_out != out.size())
            state.SkipWithError("inflate failed");
        inflateEnd(&stream);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, before);
}
BENCHMARK(BM_InflateBareZlibKnownSize)->Arg(15)->Arg(31)->Unit(benchmark::kMicrosecond);

} // namespace
