// The tagged coding of a channel message and the transport's output queue.
// A 20-field message (type code, integers of every width, floats, doubles,
// a short string, a 64-byte blob and one nested object) is encoded through
// the encoder over a data stream, as the channel servers do, and decoded by
// reading every field; the anchor writes the same bytes with bare varint and
// memcpy calls into a stack array, and a reader written for exactly these
// fields. NDestStreamingBuffer's throughput to a null sink is set against
// a hand-written queue and thread doing the same hand-over.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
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

// The anchors' own zig-zag varint writer and reader, written out here so
// that the anchors share nothing with the coder they are set against.
inline size_t anchorPutVarint(int64_t value, uint8_t* out)
{
    uint64_t u = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    size_t n = 0;
    while (u > 127) {
        out[n++] = uint8_t(u | 128);
        u >>= 7;
    }
    out[n++] = uint8_t(u);
    return n;
}

inline int64_t anchorGetVarint(const uint8_t* bytes, size_t length, size_t& at)
{
    uint64_t u = 0;
    for (int shift = 0; at < length && shift < 64; shift += 7) {
        uint8_t byte = bytes[at++];
        u |= uint64_t(byte & 127) << shift;
        if (byte < 128)
            break;
    }
    return int64_t((u >> 1) ^ (0 - (u & 1)));
}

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
        auto key = [&](int field, int type) { n += anchorPutVarint(int64_t(field) * 8 + type, bytes + n); };
        auto integer = [&](int field, int64_t value) {
            key(field, 0);
            n += anchorPutVarint(value, bytes + n);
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
        n += anchorPutVarint(int64_t(titleLength), bytes + n);
        std::memcpy(bytes + n, title, titleLength);
        n += titleLength;
        key(13, 3);
        n += anchorPutVarint(64, bytes + n);
        std::memcpy(bytes + n, message.blob, 64);
        n += 64;
        integer(14, 7);
        integer(15, 8);
        key(16, 5);
        uint8_t nested[32];
        size_t m = 0;
        m += anchorPutVarint(0, nested + m);
        m += anchorPutVarint(100, nested + m);
        m += anchorPutVarint(8, nested + m);
        m += anchorPutVarint(200, nested + m);
        m += anchorPutVarint(16, nested + m);
        m += anchorPutVarint(3, nested + m);
        key(17, 6);
        n += anchorPutVarint(int64_t(m), bytes + n);
        std::memcpy(bytes + n, nested, m);
        n += m;
        produced = n;
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(produced));
}
BENCHMARK(BM_TaggedEncodeBareAnchor);

// What a decoded message holds.
struct BenchDecoded {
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
    uint8_t blob[64] = {};
    bool nothing = false;
    int32_t x = 0, y = 0;
    uint8_t z = 0;

    uint64_t checksum() const
    {
        return width + height + a + b + uint32_t(x + y + z + type + port + flag) + uint64_t(time + delta)
            + mask + uint64_t(rate + scale + period + big) + blob[63] + (title ? title->length() : 0) + nothing;
    }
};

// Parse, then read every field the way a message class's decode does.
void BM_TaggedDecode20Fields(benchmark::State& state)
{
    std::vector<uint8_t> bytes = encodedBenchMessage();
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        BenchDecoded m;
        NBinaryDecoder decoder;
        if (decoder.parse(bytes.data(), bytes.size()).failed())
            state.SkipWithError("parse failed");
        NSmartPtr<NObject> nothing;
        NResult r = decoder.decodeUInt8(m.type, 0, 0);
        r = decoder.decodeUInt32(m.width, 1, 0);
        r = decoder.decodeUInt32(m.height, 2, 0);
        r = decoder.decodeInt64(m.time, 3, 0);
        r = decoder.decodeInt32(m.delta, 4, 0);
        r = decoder.decodeUInt16(m.port, 5, 0);
        r = decoder.decodeInt8(m.flag, 6, 0);
        r = decoder.decodeUInt64(m.mask, 7, 0);
        r = decoder.decodeFloat(m.rate, 8, 0);
        r = decoder.decodeDouble(m.period, 9, 0);
        r = decoder.decodeDouble(m.big, 10, 0);
        r = decoder.decodeFloat(m.scale, 11, 0);
        r = decoder.decodeString(m.title, 12, 0);
        r = decoder.decodeBytes(m.blob, sizeof m.blob, 13, 0);
        r = decoder.decodeUInt32(m.a, 14, 0);
        r = decoder.decodeUInt32(m.b, 15, 0);
        m.nothing = decoder.decodeObject(nothing, 16, 0).m_code == kNResultNotFound;
        NSmartPtr<MDataDecoder> sub;
        r = decoder.decodeSubDecoder(sub, 17, 0);
        if (r.failed())
            state.SkipWithError("nested read failed");
        r = sub->decodeInt32(m.x, 0, 0);
        r = sub->decodeInt32(m.y, 1, 0);
        r = sub->decodeUInt8(m.z, 2, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(m.checksum());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_TaggedDecode20Fields);

// The anchor: a reader written for exactly these fields, one pass over the
// bytes with a switch on the field number, into the same values (the
// string as a new NString, as the decoder hands it out).
void BM_TaggedDecodeBareAnchor(benchmark::State& state)
{
    std::vector<uint8_t> encoded = encodedBenchMessage();
    uint64_t allocations = NAllocationCount();
    for (auto _ : state) {
        BenchDecoded m;
        const uint8_t* bytes = encoded.data();
        size_t length = encoded.size();
        benchmark::DoNotOptimize(bytes);
        size_t at = 0;
        while (at < length) {
            int64_t key = anchorGetVarint(bytes, length, at);
            int field = int(key >> 3);
            switch (key & 7) {
            case 0: {
                int64_t value = anchorGetVarint(bytes, length, at);
                switch (field) {
                case 0: m.type = uint8_t(value); break;
                case 1: m.width = uint32_t(value); break;
                case 2: m.height = uint32_t(value); break;
                case 3: m.time = value; break;
                case 4: m.delta = int32_t(value); break;
                case 5: m.port = uint16_t(value); break;
                case 6: m.flag = int8_t(value); break;
                case 7: m.mask = uint64_t(value); break;
                case 14: m.a = uint32_t(value); break;
                case 15: m.b = uint32_t(value); break;
                }
                break;
            }
            case 1: {
                float value;
                std::memcpy(&value, bytes + at, 4);
                at += 4;
                (field == 8 ? m.rate : m.scale) = value;
                break;
            }
            case 2: {
                double value;
                std::memcpy(&value, bytes + at, 8);
                at += 8;
                (field == 9 ? m.period : m.big) = value;
                break;
            }
            case 3:
            case 4:
            case 6: {
                size_t size = size_t(anchorGetVarint(bytes, length, at));
                if (field == 12)
                    NString::withBytes(bytes + at, size, kNStringEncodingUTF8, m.title);
                else if (field == 13 && size == sizeof m.blob)
                    std::memcpy(m.blob, bytes + at, size);
                else if (field == 17) {
                    size_t end = at + size;
                    size_t inner = at;
                    while (inner < end) {
                        int64_t innerKey = anchorGetVarint(bytes, end, inner);
                        int64_t value = anchorGetVarint(bytes, end, inner);
                        switch (innerKey >> 3) {
                        case 0: m.x = int32_t(value); break;
                        case 1: m.y = int32_t(value); break;
                        case 2: m.z = uint8_t(value); break;
                        }
                    }
                }
                at += size;
                break;
            }
            case 5:
                m.nothing = field == 16;
                break;
            }
        }
        benchmark::DoNotOptimize(m.checksum());
    }
    state.counters["allocs/op"] = benchmark::Counter(double(NAllocationCount() - allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded.size()));
}
BENCHMARK(BM_TaggedDecodeBareAnchor);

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

// The anchor does the same work by hand: a 32 KiB ring under a mutex with
// two condition variables, filled by the benchmark thread and drained
// straight from the ring into the sink by a thread of its own.
class AnchorStreamQueue {
public:
    explicit AnchorStreamQueue(NOutputStream* sink)
        : m_sink(sink)
        , m_ring(32768)
        , m_thread([this] { drain(); })
    {
    }
    ~AnchorStreamQueue()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_dataQueued.notify_one();
        m_thread.join();
    }
    void write(const uint8_t* bytes, size_t length)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (length) {
            m_spaceFreed.wait(lock, [this] { return m_count < m_ring.size(); });
            size_t tail = (m_head + m_count) % m_ring.size();
            size_t n = std::min({ length, m_ring.size() - m_count, m_ring.size() - tail });
            std::memcpy(m_ring.data() + tail, bytes, n);
            m_count += n;
            bytes += n;
            length -= n;
            m_dataQueued.notify_one();
        }
    }
    void flush()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_spaceFreed.wait(lock, [this] { return m_count == 0; });
    }

private:
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_dataQueued.wait(lock, [this] { return m_count > 0 || m_closed; });
            if (m_closed)
                return;
            size_t n = std::min(m_count, m_ring.size() - m_head);
            const uint8_t* piece = m_ring.data() + m_head;
            lock.unlock();
            (void)m_sink->write(piece, n);
            lock.lock();
            m_head = (m_head + n) % m_ring.size();
            m_count -= n;
            m_spaceFreed.notify_one();
        }
    }

    NOutputStream* m_sink;
    std::vector<uint8_t> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    bool m_closed = false;
    std::mutex m_mutex;
    std::condition_variable m_dataQueued;
    std::condition_variable m_spaceFreed;
    std::thread m_thread;
};

void BM_StreamQueueToNullSinkAnchor(benchmark::State& state)
{
    size_t piece = size_t(state.range(0));
    std::vector<uint8_t> bytes(piece, 0x3C);
    NSmartPtr<NullSink> sink = NMakeObject<NullSink>();
    {
        AnchorStreamQueue queue(sink.get());
        for (auto _ : state)
            queue.write(bytes.data(), piece);
        queue.flush();
    }
    benchmark::DoNotOptimize(sink->m_checksum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
}
BENCHMARK(BM_StreamQueueToNullSinkAnchor)->Arg(64)->Arg(1357)->Arg(16384)->UseRealTime();

} // namespace
