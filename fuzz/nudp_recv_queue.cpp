// fuzz-link: zu_transport
// Feeds one reliable UDP receive queue a sequence of operations from the
// input: raw datagrams parsed as the receiver does, compact data packets and
// message fragments near the next expected sequence number, shifts, stream
// reads (with and without a channel) and message reads. Checks after each
// step that the queued byte count never goes negative, the free window stays
// within the capacity, every acknowledgement's run list is whole pairs that
// fit one segment and ascend beyond the cumulative point, and reads never
// hand out more than asked.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NLogger.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPRecvQueue.h"

namespace {

constexpr uint64_t kFuzzQueueCapacity = 64 * 1024;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkAck(const NUDPPacket& ack)
{
    check(ack.type == NUDP_Ack);
    check(ack.payloadLength % 4 == 0);
    check(NUDPPacket::kAckHeaderLength + ack.payloadLength <= kNUDPSegmentSize + 1);
    uint16_t previous = ack.sequence;
    for (uint32_t i = 0; i < ack.payloadLength; i += 4) {
        uint16_t first = uint16_t(ack.payload[i] << 8 | ack.payload[i + 1]);
        uint16_t last = uint16_t(ack.payload[i + 2] << 8 | ack.payload[i + 3]);
        // A hole of at least one before every run.
        check(NUDPSerialAfter(first, uint16_t(previous + 1)));
        check(!NUDPSerialBefore(last, first));
        previous = last;
    }
}

void checkQueue(NUDPRecvQueue* queue)
{
    check(queue->queuedBytes() >= 0);
    check(queue->freeWindow() <= kFuzzQueueCapacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;

    NSmartPtr<NUDPRecvQueue> queue = NMakeObject<NUDPRecvQueue>(kNUDPSegmentSize, kFuzzQueueCapacity);
    std::vector<uint8_t> buffer(4096);
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        uint8_t op = next();
        NUDPPacket ack;
        bool readable = false;
        bool keepAlive = false;
        switch (op % 5) {
        case 0: { // a raw datagram
            size_t length = next();
            if (length > size - i)
                length = size - i;
            NUDPPacket packet;
            bool parsed = packet.read(data + i, length, NUDPPacket::kReadCapacity).ok();
            i += length;
            if (!parsed)
                break;
            if (packet.isData() || packet.isMessage()) {
                queue->insert(packet, &readable, &ack, &keepAlive);
                checkAck(ack);
            } else if (packet.type == NUDP_ShiftSeqNum) {
                queue->shift(packet, &readable, &ack);
                checkAck(ack);
            }
            break;
        }
        case 1: { // a packet near the next expected number
            static const NUDPPacketType kTypes[] = { NUDP_Data, NUDP_Data, NUDP_MessageFirst, NUDP_MessageMiddle,
                NUDP_MessageLast, NUDP_MessageWhole };
            NUDPPacket packet = NUDPPacket::make(kTypes[(op >> 3) % 6]);
            packet.sequence = uint16_t(queue->nextExpected() + int(next()) - 32);
            packet.transmission = uint16_t(next());
            packet.channel = uint8_t(op >> 6);
            packet.tag = uint16_t(op >> 7);
            // At most what a datagram read can hold: a longer count would
            // make the loop below write past the record's payload array,
            // which no received packet can do (the reader refuses more
            // than kReadCapacity bytes).
            packet.payloadLength = uint32_t(std::min<uint64_t>(uint64_t(next()) * 6, NUDPPacket::kReadCapacity));
            for (uint32_t k = 0; k < packet.payloadLength; ++k)
                packet.payload[k] = uint8_t(k + op);
            queue->insert(packet, &readable, &ack, &keepAlive);
            checkAck(ack);
            break;
        }
        case 2: { // a shift
            NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
            shift.sequence = uint16_t(queue->nextExpected() + int(next()) - 16);
            queue->shift(shift, &readable, &ack);
            checkAck(ack);
            break;
        }
        case 3: { // a stream read
            uint64_t want = uint64_t(next()) * 16 + 1;
            int64_t channel = -1;
            uint64_t count = 0;
            bool update = false;
            queue->readData((op & 8) ? &channel : nullptr, buffer.data(), want, &count, &update, &ack);
            check(count <= want);
            if (update)
                checkAck(ack);
            break;
        }
        default: { // a message read
            int32_t tag = 0;
            NSmartPtr<NMutableData> message;
            if (queue->readMessage(&tag, nullptr, message).ok())
                check(message && tag >= 0 && tag <= 0xFFFF);
            break;
        }
        }
        checkQueue(queue);
    }
    return 0;
}
