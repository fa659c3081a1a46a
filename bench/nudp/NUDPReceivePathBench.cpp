// The processor cost of the reliable UDP receive path per data packet, from
// the datagram as the system hands it over to the bytes a reader takes out:
// reading the packet, queueing it (with its acknowledgement) and reading the
// stream, 64 packets (one received batch) at a time. Two ways of reading it: the whole packet into a record
// and then into the queue's (two copies of the payload), or the header alone
// with the payload copied once, from the datagram into the queue's record.
// The anchor is the least any receive path does with the same datagrams:
// copying each payload once into a queue, and once out to the reader.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ZuShared/system/NLogger.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPRecvQueue.h"

namespace {

constexpr uint64_t kReceiveBatch = 64;
constexpr uint64_t kReceiveSegment = 1372;

// A batch of full data packets as they arrive, with consecutive sequence
// numbers from `first`.
void layOutBatch(std::vector<uint8_t>& bytes, uint16_t first)
{
    for (uint64_t i = 0; i < kReceiveBatch; ++i) {
        uint8_t* datagram = bytes.data() + i * kReceiveSegment;
        uint16_t sequence = uint16_t(first + i);
        datagram[0] = NUDP_Data;
        datagram[1] = uint8_t(sequence >> 8);
        datagram[2] = uint8_t(sequence);
        datagram[3] = uint8_t(sequence >> 8);
        datagram[4] = uint8_t(sequence);
        datagram[5] = 1;
    }
}

void BM_NUDPReceivePath(benchmark::State& state)
{
    NLogger::shared()->removeAllOutputs();
    bool headerOnly = state.range(0) == 1;
    NSmartPtr<NUDPRecvQueue> queue = NMakeObject<NUDPRecvQueue>(kReceiveSegment, kNUDPWindow);
    std::vector<uint8_t> datagrams(kReceiveBatch * kReceiveSegment, 0x5a);
    std::vector<uint8_t> out(kReceiveBatch * kReceiveSegment);
    uint16_t next = 1;
    for (auto _ : state) {
        layOutBatch(datagrams, next);
        next = uint16_t(next + kReceiveBatch);
        for (uint64_t i = 0; i < kReceiveBatch; ++i) {
            const uint8_t* datagram = datagrams.data() + i * kReceiveSegment;
            bool readable = false;
            bool keepAlive = false;
            NUDPPacket packet;
            NUDPPacket ack;
            if (headerOnly) {
                const uint8_t* payload = nullptr;
                if (packet.readHeader(datagram, kReceiveSegment, NUDPPacket::kReadCapacity, &payload).failed())
                    state.SkipWithError("unreadable datagram");
                queue->insert(packet, payload, &readable, &ack, &keepAlive);
            } else {
                if (packet.read(datagram, kReceiveSegment, NUDPPacket::kReadCapacity).failed())
                    state.SkipWithError("unreadable datagram");
                queue->insert(packet, &readable, &ack, &keepAlive);
            }
            benchmark::DoNotOptimize(ack.sequence);
        }
        NUDPPacket ack;
        uint64_t count = 0;
        bool windowUpdate = false;
        queue->readData(nullptr, out.data(), out.size(), &count, &windowUpdate, &ack);
        if (count != kReceiveBatch * (kReceiveSegment - NUDPPacket::kDataHeaderLength))
            state.SkipWithError("the stream came out short");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kReceiveBatch));
    state.SetBytesProcessed(int64_t(state.iterations() * kReceiveBatch * (kReceiveSegment - 6)));
}

// The anchor: each payload copied into a record of a pool and out again.
void BM_NUDPReceivePathAnchor(benchmark::State& state)
{
    std::vector<uint8_t> datagrams(kReceiveBatch * kReceiveSegment, 0x5a);
    std::vector<std::vector<uint8_t>> records(kReceiveBatch, std::vector<uint8_t>(NUDPPacket::kPayloadCapacity));
    std::vector<uint8_t> out(kReceiveBatch * kReceiveSegment);
    uint64_t payload = kReceiveSegment - NUDPPacket::kDataHeaderLength;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kReceiveBatch; ++i)
            std::memcpy(records[i].data(), datagrams.data() + i * kReceiveSegment + 6, payload);
        for (uint64_t i = 0; i < kReceiveBatch; ++i)
            std::memcpy(out.data() + i * payload, records[i].data(), payload);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kReceiveBatch));
    state.SetBytesProcessed(int64_t(state.iterations() * kReceiveBatch * payload));
}

} // namespace

// 0: the whole packet read, then queued; 1: the header read, the payload
// queued from the datagram.
BENCHMARK(BM_NUDPReceivePath)->Arg(0)->Arg(1);
BENCHMARK(BM_NUDPReceivePathAnchor);
