// The tagged coding of a channel message and the transport's output queue.
// A 20-field message (type code, integers of every width, floats, doubles,
// a short string, a 64-byte blob and one nested object) is encoded through
// the encoder over a data stream, as the channel servers do, and decoded by
// reading every field; the anchor writes the same bytes with bare varint and
// memcpy calls into a stack array. NDestStreamingBuffer's throughput to a
// null sink is set against the same writes made straight into the sink.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NDestStreamingBuffer.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/text/NString.h"
#include "bench/foundation/NAllocationCounter.h"

namespace {

struct BenchMessage {
    uint8_t blob[64];
    NSmartPtr<NString> title;

    BenchMessage()
    {
        for (int i = 0; i < 64; ++i)
            blob[i] = uint8_t(i * 7);
        NString::withCString("frame 1920x1080 h264", title);
    }

    // Twenty fields: 0 to 16 here, 17 nested with three of its own.
    NResult encode(MDataEncoder* e) const
    {
        NResult r = e->encodeUInt8(12, 0);
        if (r.ok())
            r = e->encodeUInt32(1920, 1);
        if (r.ok())
            r = e->encodeUInt32(1080, 2);
        if (r.ok())
            r = e->encodeInt64(1234567890123, 3);
        if (r.ok())
            r = e->encodeInt32(-42, 4);
        if (r.ok())
            r = e->encodeUInt16(443, 5);
        if (r.ok())
            r = e->encodeInt8(-1, 6);
        if (r.ok())
            r = e->encodeUInt64(UINT64_MAX, 7);
        if (r.ok())
            r = e->encodeFloat(29.97f, 8);
        if (r.ok())
            r = e->encodeDouble(0.0333667, 9);
        if (r.ok())
            r = e->encodeDouble(1e10, 10);
        if (r.ok())
            r = e->encodeFloat(1.5f, 11);
        if (r.ok())
            r = e->encodeString(title, 12);
        if (r.ok())
            r = e->encodeBytes(blob, sizeof blob, 13);
        if (r.ok())
            r = e->encodeUInt32(7, 14);
        if (r.ok())
            r = e->encodeUInt32(8, 15);
        if (r.ok())
            r = e->encodeObject(nullptr, 16);
        if (r.ok()) {
            NSmartPtr<MDataEncoder> sub;
            e->createSubEncoder(sub);
            r = sub->encodeInt32(100, 0);
            if (r.ok())
                r = sub->encodeInt32(200, 1);
            if (r.ok())
                r = sub->encodeUInt8(3, 2);
            if (r.ok())
                r = e->encodeSubEncoder(sub, 17);
        }
        return r;
    }
};

std::vector<uint8_t> encodedBenchMessage()
{
    BenchMessage message;
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    (void)message.encode(encoder);
    NData* data = encoder->data();
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

void BM_TaggedEncode20Fields(benchmark::State& state)
{
    BenchMessage message;
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(4096, data);
    NSmartPtr<NDataOutputStream> stream;
    NDataOutputStream::withData(data, stream);
    NSmartPtr<NBinaryEncoder> encoder;
    NBinaryEncoder::create(stream, encoder);
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        data->setLength(0);
        if (message.encode(encoder).failed())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(data->bytes());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data->length()));
}
BENCHMARK(BM_TaggedEncode20Fields);

// The anchor: the same bytes from bare varint and memcpy calls.
void BM_TaggedEncodeBareAnchor(benchmark::State& state)
{
    BenchMessage message;
    const char* title = message.title->utf8String();
    size_t titleLength = std::strlen(title);
    size_t produced = 0;
    for (auto _ : state) {
        uint8_t bytes[512];
        size_t n = 0;
        auto key = [&](int field, int type) { n += NVarintEncode(int64_t(field) * 8 + type, bytes + n); };
        auto integer = [&](int field, int64_t value) {
            key(field, 0);
            n += NVarintEncode(value, bytes + n);
        };
        auto fixed = [&](int field, int type, const void* value, size_t size) {
            key(field, type);
            std::memcpy(bytes + n, value, size);
            n += size;
        };
        // Values the compiler cannot fold, as a message's fields are.
        int64_t values[8] = { 12, 1920, 1080, 1234567890123, -42, 443, -1, -1 };
        float f1 = 29.97f, f2 = 1.5f;
        double d1 = 0.0333667, d2 = 1e10;
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(f1);
        benchmark::DoNotOptimize(f2);
        benchmark::DoNotOptimize(d1);
        benchmark::DoNotOptimize(d2);
        for (int field = 0; field < 8; ++field)
            integer(field, values[field]);
        fixed(8, 1, &f1, 4);
        fixed(9, 2, &d1, 8);
        fixed(10, 2, &d2, 8);
        fixed(11, 1, &f2, 4);
        key(12, 4);
        n += NVarintEncode(int64_t(titleLength), bytes + n);
        std::memcpy(bytes + n, title, titleLength);
        n += titleLength;
        key(13, 3);
        n += NVarintEncode(64, bytes + n);
        std::memcpy(bytes + n, message.blob, 64);
        n += 64;
        integer(14, 7);
        integer(15, 8);
        key(16, 5);
        uint8_t nested[32];
        size_t m = 0;
        m += NVarintEncode(0, nested + m);
        m += NVarintEncode(100, nested + m);
        m += NVarintEncode(8, nested + m);
        m += NVarintEncode(200, nested + m);
        m += NVarintEncode(16, nested + m);
        m += NVarintEncode(3, nested + m);
        key(17, 6);
        n += NVarintEncode(int64_t(m), bytes + n);
        std::memcpy(bytes + n, nested, m);
        n += m;
        produced = n;
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(produced));
}
BENCHMARK(BM_TaggedEncodeBareAnchor);

// Parse, then read every field the way a message class's decode does.
void BM_TaggedDecode20Fields(benchmark::State& state)
{
    std::vector<uint8_t> bytes = encodedBenchMessage();
    uint8_t blob[64];
    for (auto _ : state) {
        NBinaryDecoder decoder;
        if (decoder.parse(bytes.data(), bytes.size()).failed())
            state.SkipWithError("parse failed");
        uint8_t type = 0;
        uint32_t width = 0, height = 0, a = 0, b = 0;
        int64_t time = 0;
        int32_t delta = 0;
        uint16_t port = 0;
        int8_t flag = 0;
        uint64_t mask = 0;
        float rate = 0, scale = 0;
        double period = 0, big = 0;
        NSmartPtr<NString> title;
        NSmartPtr<NObject> nothing;
        NResult r = decoder.decodeUInt8(type, 0, 0);
        r = decoder.decodeUInt32(width, 1, 0);
        r = decoder.decodeUInt32(height, 2, 0);
        r = decoder.decodeInt64(time, 3, 0);
        r = decoder.decodeInt32(delta, 4, 0);
        r = decoder.decodeUInt16(port, 5, 0);
        r = decoder.decodeInt8(flag, 6, 0);
        r = decoder.decodeUInt64(mask, 7, 0);
        r = decoder.decodeFloat(rate, 8, 0);
        r = decoder.decodeDouble(period, 9, 0);
        r = decoder.decodeDouble(big, 10, 0);
        r = decoder.decodeFloat(scale, 11, 0);
        r = decoder.decodeString(title, 12, 0);
        r = decoder.decodeBytes(blob, sizeof blob, 13, 0);
        r = decoder.decodeUInt32(a, 14, 0);
        r = decoder.decodeUInt32(b, 15, 0);
        r = decoder.decodeObject(nothing, 16, 0);
        NSmartPtr<MDataDecoder> sub;
        r = decoder.decodeSubDecoder(sub, 17, 0);
        if (r.failed())
            state.SkipWithError("nested read failed");
        int32_t x = 0, y = 0;
        uint8_t z = 0;
        r = sub->decodeInt32(x, 0, 0);
        r = sub->decodeInt32(y, 1, 0);
        r = sub->decodeUInt8(z, 2, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(width + height + a + b + uint32_t(x + y + z + type + port + flag));
        benchmark::DoNotOptimize(time + delta + int64_t(mask) + int64_t(rate + scale + period + big));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_TaggedDecode20Fields);

// Accepts everything and looks at each piece once.
class NullSink : public NOutputStream {
    N_CLASS(NullSink, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        if (length)
            m_checksum += static_cast<const uint8_t*>(buffer)[length - 1];
        m_bytes += length;
        return NResult { kNResultOK };
    }
    uint64_t m_checksum = 0;
    uint64_t m_bytes = 0;
};

// Writes of a transport message's size into a queue of the transport's
// size; the writer thread drains it into the sink.
void BM_DestStreamingBufferToNullSink(benchmark::State& state)
{
    size_t piece = size_t(state.range(0));
    std::vector<uint8_t> bytes(piece, 0x3C);
    NSmartPtr<NullSink> sink = NMakeObject<NullSink>();
    NSmartPtr<NDestStreamingBuffer> buffer;
    NDestStreamingBuffer::create(sink, 32768, buffer);
    for (auto _ : state) {
        if (buffer->write(bytes.data(), piece).failed())
            state.SkipWithError("write failed");
    }
    (void)buffer->flush();
    buffer->close();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
}
BENCHMARK(BM_DestStreamingBufferToNullSink)->Arg(64)->Arg(1357)->Arg(16384)->UseRealTime();

// The anchor: the same copy into 32 KiB of storage and the same sink write,
// on the calling thread, without the queue's lock and thread hand-over.
void BM_NullSinkDirectAnchor(benchmark::State& state)
{
    size_t piece = size_t(state.range(0));
    std::vector<uint8_t> bytes(piece, 0x3C);
    std::vector<uint8_t> storage(32768);
    NSmartPtr<NullSink> sink = NMakeObject<NullSink>();
    NOutputStream* output = sink.get();
    size_t offset = 0;
    for (auto _ : state) {
        if (offset + piece > storage.size())
            offset = 0;
        std::memcpy(storage.data() + offset, bytes.data(), piece);
        if (output->write(storage.data() + offset, piece).failed())
            state.SkipWithError("write failed");
        offset += piece;
    }
    benchmark::DoNotOptimize(sink->m_checksum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
}
BENCHMARK(BM_NullSinkDirectAnchor)->Arg(64)->Arg(1357)->Arg(16384);

} // namespace
