// The reliable UDP receive queue: reordering, duplicates and stale packets,
// acknowledgements with their cumulative point, free window and runs,
// in-order reads per channel, messages delivered past holes, shifts and
// decryption.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "transport/NUDPPacket.h"
#include "transport/NUDPRecvQueue.h"

namespace {

constexpr uint64_t kSegment = 1372;
constexpr uint64_t kCapacity = 0x100000;

NUDPPacket dataPacket(uint16_t sequence, uint8_t channel, const std::string& bytes, uint16_t transmission = 0)
{
    NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    packet.sequence = sequence;
    packet.transmission = transmission ? transmission : sequence;
    packet.channel = channel;
    std::memcpy(packet.payload, bytes.data(), bytes.size());
    packet.payloadLength = uint32_t(bytes.size());
    return packet;
}

NUDPPacket fragment(NUDPPacketType type, uint16_t sequence, uint16_t tag, const std::string& bytes)
{
    NUDPPacket packet = dataPacket(sequence, 0, bytes);
    packet.type = type;
    packet.tag = tag;
    return packet;
}

std::vector<std::pair<uint16_t, uint16_t>> runsOf(const NUDPPacket& ack)
{
    std::vector<std::pair<uint16_t, uint16_t>> runs;
    for (uint32_t i = 0; i + 4 <= ack.payloadLength; i += 4) {
        runs.emplace_back(uint16_t(ack.payload[i] << 8 | ack.payload[i + 1]),
            uint16_t(ack.payload[i + 2] << 8 | ack.payload[i + 3]));
    }
    return runs;
}

struct Inserted {
    bool readable = false;
    bool keepAlive = false;
    NUDPPacket ack;
};

Inserted insert(NUDPRecvQueue* queue, const NUDPPacket& packet)
{
    Inserted result;
    queue->insert(packet, &result.readable, &result.ack, &result.keepAlive);
    return result;
}

std::string readAll(NUDPRecvQueue* queue, int64_t* channel = nullptr, uint64_t size = 4096)
{
    std::vector<uint8_t> buffer(size);
    uint64_t count = 0;
    bool update = false;
    NUDPPacket ack;
    queue->readData(channel, buffer.data(), size, &count, &update, &ack);
    return std::string(buffer.begin(), buffer.begin() + std::ptrdiff_t(count));
}

class NUDPRecvQueueTest : public ::testing::Test {
protected:
    NSmartPtr<NUDPRecvQueue> m_queue = NMakeObject<NUDPRecvQueue>(kSegment, kCapacity);
};

TEST_F(NUDPRecvQueueTest, AcknowledgesHolesWithRunsUntilTheyFill)
{
    Inserted first = insert(m_queue, dataPacket(1, 0, "a", 11));
    EXPECT_TRUE(first.readable);
    EXPECT_EQ(first.ack.type, NUDP_Ack);
    EXPECT_EQ(first.ack.sequence, 1);
    EXPECT_EQ(first.ack.transmission, 11);
    EXPECT_EQ(first.ack.freeWindow, kCapacity - 1);
    EXPECT_TRUE(runsOf(first.ack).empty());

    insert(m_queue, dataPacket(3, 0, "c"));
    Inserted afterFour = insert(m_queue, dataPacket(4, 0, "d", 44));
    EXPECT_EQ(afterFour.ack.sequence, 1);
    EXPECT_EQ(afterFour.ack.transmission, 44);
    EXPECT_EQ(runsOf(afterFour.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 3, 4 } }));

    // A duplicate is dropped and still acknowledged, with its own echo.
    Inserted duplicate = insert(m_queue, dataPacket(3, 0, "X", 45));
    EXPECT_EQ(duplicate.ack.transmission, 45);
    EXPECT_EQ(m_queue->queuedRecords(), 3u);
    EXPECT_EQ(m_queue->queuedBytes(), 3);

    Inserted afterTwo = insert(m_queue, dataPacket(2, 0, "b"));
    EXPECT_EQ(afterTwo.ack.sequence, 4);
    EXPECT_TRUE(runsOf(afterTwo.ack).empty());
    EXPECT_EQ(readAll(m_queue), "abcd");
    EXPECT_EQ(m_queue->nextExpected(), 5);
    EXPECT_EQ(m_queue->freeWindow(), kCapacity);
}

TEST_F(NUDPRecvQueueTest, AnAcknowledgementHoldsAtMost339Runs)
{
    // Every other packet is missing: each arrival beyond the first hole is a
    // run of its own.
    for (uint16_t sequence = 2; sequence <= 1000; sequence += 2)
        insert(m_queue, dataPacket(sequence, 0, "x"));
    Inserted last = insert(m_queue, dataPacket(1002, 0, "x"));
    std::vector<std::pair<uint16_t, uint16_t>> runs = runsOf(last.ack);
    ASSERT_EQ(runs.size(), 339u);
    EXPECT_EQ(runs.front(), std::make_pair(uint16_t(2), uint16_t(2)));
    EXPECT_EQ(runs.back(), std::make_pair(uint16_t(678), uint16_t(678)));
    EXPECT_EQ(last.ack.sequence, 0);
    uint8_t wire[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    ASSERT_EQ(last.ack.write(wire, &length).m_code, 0);
    EXPECT_EQ(length, 17u + 4 * 339);
    EXPECT_LE(length, 1373u);
}

TEST_F(NUDPRecvQueueTest, DropsPacketsBeforeTheNextExpectedAcrossTheWrap)
{
    for (uint16_t sequence = 1; sequence <= 4; ++sequence)
        insert(m_queue, dataPacket(sequence, 0, "y"));
    EXPECT_EQ(readAll(m_queue), "yyyy");
    ASSERT_EQ(m_queue->nextExpected(), 5);
    Inserted stale = insert(m_queue, dataPacket(65530, 0, "stale"));
    EXPECT_FALSE(stale.readable);
    EXPECT_EQ(stale.ack.sequence, 4);
    EXPECT_EQ(m_queue->queuedRecords(), 0u);
}

TEST_F(NUDPRecvQueueTest, WrapsFrom65535ToZero)
{
    // Shifts in steps of less than half the number space bring the next
    // expected to 65534.
    bool readable = false;
    NUDPPacket ack;
    for (uint16_t target : { 30000, 60000, 65533 }) {
        NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
        shift.sequence = target;
        m_queue->shift(shift, &readable, &ack);
    }
    ASSERT_EQ(m_queue->nextExpected(), 65534);
    insert(m_queue, dataPacket(1, 0, "d"));
    insert(m_queue, dataPacket(0, 0, "c"));
    Inserted hole = insert(m_queue, dataPacket(65535, 0, "b"));
    EXPECT_EQ(hole.ack.sequence, 65533);
    EXPECT_EQ(runsOf(hole.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 65535, 1 } }));
    insert(m_queue, dataPacket(65534, 0, "a"));
    EXPECT_EQ(readAll(m_queue), "abcd");
    EXPECT_EQ(m_queue->nextExpected(), 2);
}

// Against a model of what arrived: whatever the order (shuffled, with holes
// that never fill and duplicates), across the wrap or not, and with reads
// taking the in-order bytes as they come, every acknowledgement's cumulative
// point is the last sequence before the first hole and its runs are the
// blocks received beyond it.
TEST_F(NUDPRecvQueueTest, AcknowledgementsFollowEveryArrivalOrder)
{
    for (uint16_t start : { uint16_t(1), uint16_t(65400) }) {
        SCOPED_TRACE(start);
        NSmartPtr<NUDPRecvQueue> queue = NMakeObject<NUDPRecvQueue>(kSegment, kCapacity);
        bool readable = false;
        NUDPPacket ack;
        for (uint16_t target : { uint16_t(30000), uint16_t(60000), uint16_t(start - 1) }) {
            if (start == 1)
                break;
            NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
            shift.sequence = target;
            queue->shift(shift, &readable, &ack);
        }
        ASSERT_EQ(queue->nextExpected(), start);

        constexpr int kCount = 600;
        std::mt19937 random(start);
        std::vector<int> order;
        for (int d = 0; d < kCount; ++d) {
            if (random() % 10 == 0 && d % 97 != 0)
                continue; // never arrives
            order.push_back(d);
            if (random() % 8 == 0)
                order.push_back(d); // arrives twice
        }
        std::shuffle(order.begin(), order.end(), random);
        // Sent in order, delivered roughly so: a local shuffle keeps most of
        // the holes short-lived, as on a real link.
        std::sort(order.begin(), order.end());
        for (size_t i = 0; i + 1 < order.size(); ++i) {
            if (random() % 3 == 0)
                std::swap(order[i], order[std::min(order.size() - 1, i + 1 + random() % 20)]);
        }
        std::set<int> arrived;
        int firstMissing = 0;
        for (size_t step = 0; step < order.size(); ++step) {
            int d = order[step];
            Inserted got = insert(queue, dataPacket(uint16_t(start + d), 0, "x"));
            arrived.insert(d);
            while (arrived.count(firstMissing))
                ++firstMissing;
            ASSERT_EQ(got.ack.sequence, uint16_t(start + firstMissing - 1)) << "after " << d;
            std::vector<std::pair<uint16_t, uint16_t>> runs;
            for (auto it = arrived.upper_bound(firstMissing); it != arrived.end() && runs.size() < 339;) {
                int first = *it;
                int last = first;
                while (++it != arrived.end() && *it == last + 1)
                    last = *it;
                runs.emplace_back(uint16_t(start + first), uint16_t(start + last));
            }
            ASSERT_EQ(runsOf(got.ack), runs) << "after " << d;
            // Now and then the application reads what is in order.
            if (step % 7 == 0)
                (void)readAll(queue, nullptr, 1 << 20);
        }
    }
}

TEST_F(NUDPRecvQueueTest, AChannelFilteredReadStopsAtAnotherChannel)
{
    insert(m_queue, dataPacket(1, 1, "one"));
    insert(m_queue, dataPacket(2, 2, "two"));
    insert(m_queue, dataPacket(3, 1, "three"));
    int64_t channel = -1;
    EXPECT_EQ(readAll(m_queue, &channel), "one");
    EXPECT_EQ(channel, 1);
    EXPECT_EQ(readAll(m_queue, &channel), "two");
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(readAll(m_queue, &channel), "three");
    EXPECT_EQ(channel, 1);

    // Without the channel, reads run across channels.
    insert(m_queue, dataPacket(4, 7, "ab"));
    insert(m_queue, dataPacket(5, 9, "cd"));
    EXPECT_EQ(readAll(m_queue), "abcd");
}

TEST_F(NUDPRecvQueueTest, OnlyAReadPastAWholeRecordUpdatesTheWindow)
{
    insert(m_queue, dataPacket(1, 0, "abcdef", 21));
    insert(m_queue, dataPacket(2, 0, "gh", 22));
    uint8_t buffer[16];
    uint64_t count = 0;
    bool update = true;
    NUDPPacket ack;
    m_queue->readData(nullptr, buffer, 4, &count, &update, &ack);
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(update);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_EQ(m_queue->queuedBytes(), 4);

    m_queue->readData(nullptr, buffer, 3, &count, &update, &ack);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "efg");
    EXPECT_TRUE(update);
    EXPECT_EQ(ack.type, NUDP_Ack);
    EXPECT_EQ(ack.sequence, 2);
    EXPECT_EQ(ack.transmission, 22);
    EXPECT_EQ(ack.freeWindow, kCapacity - 1);
    EXPECT_EQ(m_queue->nextExpected(), 2);
}

// Packets read with their payload left in the received datagram: the queue
// copies the bytes when it takes the packet, so the datagram's buffer may be
// reused at once; a header claiming more than a record holds is dropped.
TEST_F(NUDPRecvQueueTest, APayloadLeftInTheDatagramIsCopiedWhenQueued)
{
    std::vector<uint8_t> datagram(NUDPPacket::kWriteBufferSize);
    auto arrive = [&](uint16_t sequence, const std::string& text) {
        NUDPPacket packet = dataPacket(sequence, 0, text);
        uint64_t length = 0;
        ASSERT_EQ(packet.write(datagram.data(), &length).m_code, 0);
        NUDPPacket header;
        const uint8_t* payload = nullptr;
        ASSERT_EQ(header.readHeader(datagram.data(), length, NUDPPacket::kReadCapacity, &payload).m_code, 0);
        bool readable = false;
        bool keepAlive = false;
        NUDPPacket ack;
        m_queue->insert(header, payload, &readable, &ack, &keepAlive);
        EXPECT_EQ(ack.sequence, sequence);
        // The buffer goes on to the next datagram.
        std::memset(datagram.data(), 0xcc, datagram.size());
    };
    arrive(1, std::string(1366, 'a'));
    arrive(2, "second");
    arrive(3, std::string(700, 'c'));
    EXPECT_EQ(readAll(m_queue, nullptr, 4096), std::string(1366, 'a') + "second" + std::string(700, 'c'));

    NUDPPacket oversized = dataPacket(4, 0, "x");
    oversized.payloadLength = uint32_t(NUDPPacket::kPayloadCapacity + 1);
    std::vector<uint8_t> source(NUDPPacket::kPayloadCapacity + 1, 'x');
    bool readable = true;
    bool keepAlive = true;
    NUDPPacket ack;
    m_queue->insert(oversized, source.data(), &readable, &ack, &keepAlive);
    EXPECT_FALSE(readable);
    EXPECT_EQ(ack.sequence, 3);
    EXPECT_EQ(m_queue->queuedBytes(), 0);
    EXPECT_EQ(m_queue->nextExpected(), 4);
    EXPECT_EQ(m_queue->queuedRecords(), 0u);
}

TEST_F(NUDPRecvQueueTest, DeliversAMessageBeforeAnEarlierHoleFills)
{
    insert(m_queue, dataPacket(1, 0, "head"));
    // 2 is missing; a three-fragment message follows.
    insert(m_queue, fragment(NUDP_MessageLast, 5, 77, "baz"));
    Inserted middle = insert(m_queue, fragment(NUDP_MessageMiddle, 4, 77, "bar"));
    EXPECT_TRUE(middle.readable); // "head" is readable
    EXPECT_EQ(readAll(m_queue), "head");
    int32_t tag = 0;
    NSmartPtr<NMutableData> message;
    EXPECT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, kNResultSocketEmpty);
    EXPECT_FALSE(m_queue->hasReadable());
    Inserted first = insert(m_queue, fragment(NUDP_MessageFirst, 3, 77, "foo"));
    EXPECT_TRUE(first.readable);

    int32_t reserved = 9;
    ASSERT_EQ(m_queue->readMessage(&tag, &reserved, message).m_code, 0);
    EXPECT_EQ(tag, 77);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "foobarbaz");
    NMutableData* buffer = message.get();
    EXPECT_FALSE(m_queue->hasReadable());
    EXPECT_EQ(m_queue->nextExpected(), 2);

    // The hole fills: the head passes the delivered message at once.
    insert(m_queue, fragment(NUDP_MessageWhole, 6, 8, "solo"));
    insert(m_queue, dataPacket(2, 0, "late"));
    EXPECT_EQ(readAll(m_queue), "late");
    EXPECT_EQ(m_queue->nextExpected(), 6);
    ASSERT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, 0);
    EXPECT_EQ(tag, 8);
    EXPECT_EQ(message.get(), buffer); // the same buffer, new contents
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "solo");
    EXPECT_EQ(m_queue->nextExpected(), 7);
    EXPECT_EQ(m_queue->queuedBytes(), 0);
}

TEST_F(NUDPRecvQueueTest, AMessageWithAHoleIsNotCompleteAndOtherTagsArePassedOver)
{
    insert(m_queue, fragment(NUDP_MessageFirst, 1, 5, "a"));
    insert(m_queue, fragment(NUDP_MessageLast, 3, 5, "c"));
    int32_t tag = 0;
    NSmartPtr<NMutableData> message;
    EXPECT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, kNResultSocketEmpty);
    EXPECT_FALSE(m_queue->hasReadable());
    // A whole message of another tag fills the hole: it is passed over by
    // the first message, which completes without it, and comes out next.
    EXPECT_TRUE(insert(m_queue, fragment(NUDP_MessageWhole, 2, 6, "x")).readable);
    ASSERT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, 0);
    EXPECT_EQ(tag, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "ac");
    ASSERT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, 0);
    EXPECT_EQ(tag, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "x");
    EXPECT_EQ(m_queue->nextExpected(), 4);

    // A first fragment where a middle one belongs breaks a message.
    insert(m_queue, fragment(NUDP_MessageFirst, 4, 7, "p"));
    insert(m_queue, fragment(NUDP_MessageFirst, 5, 7, "q"));
    EXPECT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, kNResultSocketEmpty);
}

NUDPPacket shiftTo(uint16_t target, uint16_t transmission)
{
    NUDPPacket shift = NUDPPacket::make(NUDP_ShiftSeqNum);
    shift.sequence = target;
    shift.transmission = transmission;
    return shift;
}

// A shift skips the sequences that never came; stream data that came stays
// and is read in order, whether it lies before the target or beyond it.
TEST_F(NUDPRecvQueueTest, AShiftNeverDropsStreamData)
{
    insert(m_queue, dataPacket(1, 0, "first..."));
    insert(m_queue, dataPacket(3, 0, "third"));
    bool readable = false;
    NUDPPacket ack;
    m_queue->shift(shiftTo(2, 99), &readable, &ack);
    EXPECT_TRUE(readable);
    EXPECT_EQ(ack.sequence, 3) << "1 came, 2 is skipped, 3 came";
    EXPECT_EQ(ack.transmission, 99);
    EXPECT_TRUE(runsOf(ack).empty());
    EXPECT_EQ(m_queue->queuedBytes(), 13);
    EXPECT_EQ(readAll(m_queue), "first...third");
    EXPECT_EQ(m_queue->nextExpected(), 4);
    EXPECT_EQ(m_queue->queuedRecords(), 0u);

    // A shift behind the next expected changes nothing but is acknowledged.
    m_queue->shift(shiftTo(2, 100), &readable, &ack);
    EXPECT_FALSE(readable);
    EXPECT_EQ(m_queue->nextExpected(), 4);
    EXPECT_EQ(ack.transmission, 100);
    EXPECT_EQ(ack.sequence, 3);
}

// Fragments up to the target of a message that cannot complete are dropped
// (its missing fragment will never come); a complete message there stays
// until read; data on both sides of the target is read in order; a late
// data packet that fills a skipped number before the head has passed it
// is read in its place.
TEST_F(NUDPRecvQueueTest, AShiftDropsOnlyFragmentsOfAbandonedMessages)
{
    insert(m_queue, dataPacket(4, 0, "a"));
    insert(m_queue, fragment(NUDP_MessageFirst, 5, 9, "m1")); // 6 is lost
    insert(m_queue, fragment(NUDP_MessageLast, 7, 9, "m3"));
    insert(m_queue, fragment(NUDP_MessageWhole, 8, 10, "whole"));
    insert(m_queue, dataPacket(11, 0, "c"));
    bool readable = false;
    NUDPPacket ack;
    m_queue->shift(shiftTo(9, 7), &readable, &ack);
    EXPECT_EQ(ack.sequence, 9) << "1-3 and 6 skipped, 4, 5, 7 and 8 came";
    EXPECT_EQ(runsOf(ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 11, 11 } }));
    EXPECT_EQ(m_queue->nextExpected(), 4) << "the unread data holds the head";
    // 10 was never skipped: the late 9 fills the last skipped number.
    Inserted late = insert(m_queue, dataPacket(9, 0, "b"));
    EXPECT_EQ(late.ack.sequence, 9);
    insert(m_queue, dataPacket(10, 0, "-"));
    EXPECT_EQ(readAll(m_queue), "ab-c");
    int32_t tag = 0;
    NSmartPtr<NMutableData> message;
    ASSERT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, 0);
    EXPECT_EQ(tag, 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->bytes()), message->length()), "whole");
    EXPECT_EQ(m_queue->readMessage(&tag, nullptr, message).m_code, kNResultSocketEmpty);
    EXPECT_EQ(m_queue->nextExpected(), 12);
    EXPECT_EQ(m_queue->queuedRecords(), 0u);
    EXPECT_EQ(m_queue->queuedBytes(), 0);
    EXPECT_EQ(m_queue->freeWindow(), kCapacity);
}

// An unread message holds the head while a shift skips a lost data packet
// and the fragment after it: the data beyond the target can be read. A late
// copy of the skipped data packet that comes before that read is read in
// its place; one that comes after it would come out of order: it is
// acknowledged and dropped.
TEST_F(NUDPRecvQueueTest, ASkippedPacketArrivingAfterDataBeyondItWasReadIsDropped)
{
    struct Case {
        const char* name;
        bool lateBeforeRead;
        const char* stream;
    };
    const Case cases[] = {
        { "late packet after the read", false, "fourth" },
        { "late packet before the read", true, "secondfourth" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NUDPRecvQueue> queue = NMakeObject<NUDPRecvQueue>(kSegment, kCapacity);
        insert(queue, fragment(NUDP_MessageWhole, 1, 7, "message"));
        // 2 ("second") and the fragment at 3 are lost.
        insert(queue, dataPacket(4, 0, "fourth"));
        bool readable = false;
        NUDPPacket ack;
        queue->shift(shiftTo(3, 20), &readable, &ack);
        EXPECT_TRUE(readable);
        std::string stream;
        Inserted late;
        if (c.lateBeforeRead)
            late = insert(queue, dataPacket(2, 0, "second", 30));
        stream += readAll(queue);
        if (!c.lateBeforeRead)
            late = insert(queue, dataPacket(2, 0, "second", 30));
        EXPECT_EQ(late.ack.transmission, 30) << "acknowledged either way";
        EXPECT_EQ(late.ack.sequence, 4);
        stream += readAll(queue);
        EXPECT_EQ(stream, c.stream);

        int32_t tag = 0;
        NSmartPtr<NMutableData> message;
        ASSERT_EQ(queue->readMessage(&tag, nullptr, message).m_code, 0);
        EXPECT_EQ(tag, 7);
        EXPECT_EQ(queue->nextExpected(), 5);
        EXPECT_EQ(queue->queuedRecords(), 0u);
        EXPECT_EQ(queue->queuedBytes(), 0);
        EXPECT_EQ(readAll(queue), "");
    }
}

TEST_F(NUDPRecvQueueTest, KeepAlivesAreAnsweredAndNeverQueued)
{
    Inserted keepAlive = insert(m_queue, dataPacket(0, 0, "", 7));
    EXPECT_TRUE(keepAlive.keepAlive);
    EXPECT_FALSE(keepAlive.readable);
    EXPECT_EQ(keepAlive.ack.transmission, 7);
    EXPECT_EQ(keepAlive.ack.sequence, 0);
    EXPECT_EQ(m_queue->queuedRecords(), 0u);
}

TEST_F(NUDPRecvQueueTest, DecryptsWithTheKeyAndDropsWhatDoesNotDecrypt)
{
    std::vector<uint8_t> keyBytes(16);
    for (size_t i = 0; i < keyBytes.size(); ++i)
        keyBytes[i] = uint8_t(0xA0 + i);
    NSmartPtr<NData> key;
    NData::withBytes(keyBytes.data(), keyBytes.size(), key);
    ASSERT_EQ(m_queue->setKey(key).m_code, 0);
    NSmartPtr<NAESCryptorCBC> cryptor;
    ASSERT_EQ(NAESCryptorCBC::create(keyBytes.data(), 128, NUDPPacket::kFixedIV, cryptor).m_code, 0);

    // Written encrypted and read back as the receiver thread does.
    NUDPPacket plain = dataPacket(1, 3, "secret stream bytes");
    uint8_t wire[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    ASSERT_EQ(plain.writeEncrypted(wire, &length, cryptor).m_code, 0);
    NUDPPacket received;
    ASSERT_EQ(received.read(wire, length, NUDPPacket::kReadCapacity).m_code, 0);
    EXPECT_TRUE(insert(m_queue, received).readable);

    // A payload that is not whole blocks is dropped, and acknowledged.
    NUDPPacket broken = dataPacket(2, 3, std::string(20, 'z'));
    Inserted dropped = insert(m_queue, broken);
    EXPECT_EQ(dropped.ack.sequence, 1);
    EXPECT_EQ(m_queue->queuedRecords(), 1u);
    int64_t channel = -1;
    EXPECT_EQ(readAll(m_queue, &channel), "secret stream bytes");
    EXPECT_EQ(channel, 3);

    EXPECT_EQ(m_queue->setKey(nullptr).m_code, 0);
    insert(m_queue, dataPacket(2, 0, "clear"));
    EXPECT_EQ(readAll(m_queue), "clear");
}

TEST_F(NUDPRecvQueueTest, APeerIgnoringTheWindowCannotGrowTheQueueWithoutBound)
{
    std::string full(1366, 'w');
    // Everything beyond a hole at 1: nothing can be read.
    uint16_t sequence = 2;
    uint64_t bound = NUDPRecvQueue::kOverCapacityFactor * kCapacity;
    while (uint64_t(m_queue->queuedBytes()) <= bound)
        insert(m_queue, dataPacket(sequence++, 0, full));
    uint64_t records = m_queue->queuedRecords();
    Inserted refused = insert(m_queue, dataPacket(sequence++, 0, full));
    EXPECT_EQ(m_queue->queuedRecords(), records);
    EXPECT_EQ(refused.ack.freeWindow, 0u);
    // The packet the head waits for is always taken.
    EXPECT_TRUE(insert(m_queue, dataPacket(1, 0, full)).readable);
    EXPECT_EQ(m_queue->queuedRecords(), records + 1);
}

} // namespace
