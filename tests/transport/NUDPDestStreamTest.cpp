#include "transport/NUDPDestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

class NUDPDestStreamTest : public ::testing::Test {
protected:
    NSmartPtr<NUDPDestStream> makeStream(uint64_t capacity = 0x20000)
    {
        return NMakeObject<NUDPDestStream>(&m_wake, m_writeCondition, 3, capacity);
    }

    NUDPWakeSignal m_wake;
    NSmartPtr<NCondition> m_writeCondition = NMakeObject<NCondition>();
};

namespace {

double nudpSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(NUDPDestStreamTest, WriteNeverRefusesBytesAndGrows)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13);
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    EXPECT_EQ(stream->bufferedBytes(), 200000u);
    EXPECT_EQ(stream->totalBytesWritten(), 200000u);

    // Taken out in packet-sized pieces, in order.
    std::vector<uint8_t> out;
    uint8_t piece[1366];
    for (;;) {
        uint64_t count = stream->take(piece, sizeof piece);
        if (!count)
            break;
        EXPECT_LE(count, sizeof piece);
        out.insert(out.end(), piece, piece + count);
    }
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(stream->bufferedBytes(), 0u);
}

TEST_F(NUDPDestStreamTest, FreeSpaceAndPriority)
{
    NSmartPtr<NUDPDestStream> stream = makeStream(16);
    EXPECT_EQ(stream->hasFreeSpace().m_code, 0);
    uint8_t bytes[16] = {};
    ASSERT_EQ(stream->write(bytes, 16).m_code, 0);
    EXPECT_EQ(stream->hasFreeSpace().m_code, kNResultSocketInProgress);
    uint8_t piece[4];
    EXPECT_EQ(stream->take(piece, 4), 4u);
    EXPECT_EQ(stream->hasFreeSpace().m_code, 0);

    EXPECT_EQ(stream->priority(), 5);
    stream->setPriority(9);
    EXPECT_EQ(stream->priority(), 9);
    EXPECT_EQ(stream->channel(), 3);
}

TEST_F(NUDPDestStreamTest, InterfacesByName)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream.get());
    MStreamPriority* priority = NCast<MStreamPriority>(stream.get());
    MOutputStreamFlush* flush = NCast<MOutputStreamFlush>(stream.get());
    ASSERT_TRUE(info && priority && flush);
    EXPECT_NE(NCast<NOutputStream>(stream.get()), nullptr);
    priority->setPriority(11);
    EXPECT_EQ(stream->priority(), 11);
    uint8_t byte = 1;
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    EXPECT_EQ(info->bufferedBytes(), 1u);
    // Cancelling is closing.
    NCast<MCancellable>(stream.get())->cancel();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(flush->flush().m_code, kNResultCancelled);
}

TEST_F(NUDPDestStreamTest, WaitUntilBufferedBelow)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    std::vector<uint8_t> bytes(5000);
    ASSERT_EQ(stream->write(bytes.data(), 5000).m_code, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 0).m_code, kNResultSocketInProgress);
    EXPECT_LT(nudpSecondsSince(start), 0.5);
    EXPECT_EQ(stream->waitUntilBufferedBelow(5000, 0).m_code, 0);

    // The sender taking bytes wakes a waiting producer before its time is up.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<uint8_t> piece(4500);
        (void)stream->take(piece.data(), piece.size());
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 5000000).m_code, 0);
    EXPECT_LT(nudpSecondsSince(start), 4.0);
    taker.join();
    EXPECT_EQ(stream->bufferedBytes(), 500u);
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 0).m_code, 0);

    // A waiter is released by close.
    ASSERT_EQ(stream->write(bytes.data(), 5000).m_code, 0);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream->close();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 5000000).m_code, kNResultCancelled);
    EXPECT_LT(nudpSecondsSince(start), 4.0);
    closer.join();
    EXPECT_EQ(stream->waitUntilBufferedBelow(100000, 0).m_code, kNResultCancelled);
}

TEST_F(NUDPDestStreamTest, FlushWaitsForTheSenderOrFailsWhenClosed)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    EXPECT_EQ(stream->flush().m_code, 0);
    std::vector<uint8_t> bytes(3000);
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<uint8_t> piece(3000);
        (void)stream->take(piece.data(), piece.size());
    });
    EXPECT_EQ(stream->flush().m_code, 0);
    taker.join();

    // The sender stopped with bytes left: flush reports it instead of waiting.
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    stream->close();
    EXPECT_EQ(stream->flush().m_code, kNResultCancelled);
}

// Every write wakes the sender, into an empty stream or behind bytes it has
// not taken yet; a closed stream wakes nobody.
TEST_F(NUDPDestStreamTest, WritesWakeTheSenderUntilClosed)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    NMutexInlineRec mutex;
    uint8_t byte = 7;
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    {
        // Raised before the sender sleeps: the sleep does not happen.
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 5.0);
        EXPECT_LT(nudpSecondsSince(start), 1.0);
    }
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 5.0);
        EXPECT_LT(nudpSecondsSince(start), 1.0) << "bytes behind bytes not taken yet wake it too";
    }
    uint8_t taken[2];
    ASSERT_EQ(stream->take(taken, sizeof taken), 2u);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)stream->write(&byte, 1);
    });
    {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 5.0);
        EXPECT_LT(nudpSecondsSince(start), 4.0);
    }
    writer.join();

    ASSERT_EQ(stream->take(taken, sizeof taken), 1u);
    stream->close();
    EXPECT_EQ(stream->write(&byte, 1).m_code, kNResultCancelled);
    EXPECT_EQ(stream->bufferedBytes(), 0u);
    {
        // A closed stream is detached: its writes no longer raise the signal.
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 0.05);
        EXPECT_GE(nudpSecondsSince(start), 0.04);
    }
}

// The signal is raised, and the writers woken, after the lock the woken
// thread takes is let go. A raise or a take racing the sleeper's last look
// is never lost: every round ends long before its five-second wait would.
TEST_F(NUDPDestStreamTest, WakeUpsRacingTheSleeperAreNeverLost)
{
    NMutexInlineRec mutex;
    std::atomic<int> round { 0 };
    constexpr int kRounds = 500;
    std::thread raiser([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (round.load() == i)
                std::this_thread::yield();
            m_wake.raise();
        }
    });
    double slowest = 0;
    for (int i = 0; i < kRounds; ++i) {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        round.store(i + 1);
        m_wake.wait(mutex, 5.0);
        slowest = std::max(slowest, nudpSecondsSince(start));
    }
    raiser.join();
    EXPECT_LT(slowest, 1.0);

    NSmartPtr<NUDPDestStream> stream = makeStream(4096);
    std::vector<uint8_t> bytes(4096);
    std::atomic<bool> done { false };
    std::thread taker([&] {
        std::vector<uint8_t> piece(4096);
        uint8_t* buffers[1] = { piece.data() };
        uint32_t lengths[1] = {};
        while (!done.load()) {
            if (!stream->takePackets(buffers, lengths, 1, piece.size()))
                std::this_thread::yield();
        }
    });
    slowest = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
        auto start = std::chrono::steady_clock::now();
        while (stream->bufferedBytes() > 0)
            ASSERT_NE(stream->waitUntilBufferedBelow(0, 5000000).m_code, kNResultCancelled);
        slowest = std::max(slowest, nudpSecondsSince(start));
    }
    done.store(true);
    taker.join();
    EXPECT_LT(slowest, 1.0);
}

// A sending pass takes many packets under one hold of the stream's mutex:
// whole payloads but the last, in order, at most as many as asked for, and a
// writer waiting for room is let on.
TEST_F(NUDPDestStreamTest, TakesPacketsTogether)
{
    NSmartPtr<NUDPDestStream> stream = makeStream(8 * 1366);
    std::vector<uint8_t> bytes(5 * 1366 + 7);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + (i >> 9));
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);

    std::vector<std::vector<uint8_t>> pieces(8, std::vector<uint8_t>(1366));
    uint8_t* buffers[8];
    for (int i = 0; i < 8; ++i)
        buffers[i] = pieces[size_t(i)].data();
    uint32_t lengths[8] = {};
    EXPECT_EQ(stream->takePackets(buffers, lengths, 2, 1366), 2u) << "no more than asked for";
    EXPECT_EQ(stream->takePackets(buffers + 2, lengths + 2, 6, 1366), 4u);
    EXPECT_EQ(stream->takePackets(buffers, lengths, 6, 1366), 0u);
    std::vector<uint8_t> out;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lengths[i], i < 5 ? 1366u : 7u);
        out.insert(out.end(), buffers[i], buffers[i] + lengths[i]);
    }
    EXPECT_EQ(out, bytes);

    int32_t priority = 0;
    uint64_t buffered = 1;
    stream->setPriority(9);
    stream->peek(&priority, &buffered);
    EXPECT_EQ(priority, 9);
    EXPECT_EQ(buffered, 0u);

    // A writer waiting for the stream to fall to its mark is woken by a take
    // that brings it there.
    std::vector<uint8_t> full(6 * 1366, 0x5a);
    ASSERT_EQ(stream->write(full.data(), full.size()).m_code, 0);
    std::atomic<int> waited { 1 };
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { waited = stream->waitUntilBufferedBelow(2 * 1366, 5000000).m_code; });
    // A take before the writer waits finds the stream at its mark, which
    // ends the wait at once as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stream->takePackets(buffers, lengths, 4, 1366), 4u);
    writer.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_LT(nudpSecondsSince(start), 2.0);
}

// Packets taken by reference point into the stream's blocks; a payload that
// spans two blocks is copied instead. Whatever the sizes of the writes and
// packets, the payloads read back are the bytes written, in order, and every
// block a packet points into lives until the packet lets it go, even after
// the stream has moved past it and after the stream itself is gone.
TEST_F(NUDPDestStreamTest, PacketsTakenByReferenceKeepTheirBlocks)
{
    constexpr uint64_t kBlock = NUDPStreamChunk::kSize;
    struct Case {
        std::vector<uint64_t> writes;
        uint64_t packet;
    };
    const Case cases[] = {
        { { 3 * kBlock + 17 }, 1366 },
        { { kBlock - 1, 1, 1, kBlock }, 1366 },
        { { 65536, 65536, 65536 }, 1024 }, // packets end exactly on block edges
        { { 1, 2, 3, 5000, kBlock + 1, 7 }, 1000 },
        { { 2 * kBlock }, kBlock }, // whole blocks as one payload
        { { 100, 100, 100 }, 1500 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "packet " << c.packet << ", first write " << c.writes[0]);
        NSmartPtr<NUDPDestStream> stream = makeStream();
        std::vector<uint8_t> written;
        for (uint64_t size : c.writes) {
            std::vector<uint8_t> bytes(size);
            for (uint64_t i = 0; i < size; ++i)
                bytes[i] = uint8_t((written.size() + i) * 31 + ((written.size() + i) >> 11));
            ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
            written.insert(written.end(), bytes.begin(), bytes.end());
        }
        struct Taken {
            std::vector<uint8_t> copy;
            uint32_t length = 0;
            const uint8_t* external = nullptr;
            NUDPStreamChunk* chunk = nullptr;
        };
        std::vector<Taken> taken;
        uint64_t copied = 0;
        for (;;) {
            Taken t;
            t.copy.resize(c.packet);
            uint8_t* buffer = t.copy.data();
            if (!stream->takePackets(&buffer, &t.length, 1, c.packet, &t.external, &t.chunk))
                break;
            EXPECT_EQ(t.external == nullptr, t.chunk == nullptr);
            if (!t.external)
                ++copied;
            taken.push_back(std::move(t));
        }
        EXPECT_EQ(stream->bufferedBytes(), 0u);
        // Only payloads across an edge between blocks were copied.
        uint64_t edges = 0;
        for (uint64_t offset = 0, i = 0; i < taken.size(); offset += taken[i].length, ++i)
            edges += offset / kBlock != (offset + taken[i].length - 1) / kBlock;
        EXPECT_EQ(copied, edges);
        // The stream goes first; the packets' blocks stay.
        stream = nullptr;
        std::vector<uint8_t> out;
        for (Taken& t : taken) {
            const uint8_t* bytes = t.external ? t.external : t.copy.data();
            out.insert(out.end(), bytes, bytes + t.length);
        }
        EXPECT_EQ(out, written);
        uint64_t pooledBefore = NUDPStreamChunk::pooledCount();
        for (Taken& t : taken) {
            if (t.chunk)
                t.chunk->release();
        }
        EXPECT_GE(NUDPStreamChunk::pooledCount(), std::min<uint64_t>(pooledBefore + 1, NUDPStreamChunk::kPooled))
            << "the last packet's block went back to the pool";
    }
}

// Writers copy their bytes outside the stream's mutex while the sender takes
// by reference: with two writers and a taker at once, each write arrives
// whole and in one piece of the stream, and the stream holds exactly what
// was written.
TEST_F(NUDPDestStreamTest, ConcurrentWritersAndTakerKeepEveryWriteWhole)
{
    NSmartPtr<NUDPDestStream> stream = makeStream(1 << 20);
    constexpr int kWrites = 300;
    constexpr uint64_t kWriteSize = 9000; // not a divisor of the block size
    std::atomic<bool> writing { true };
    auto writer = [&](uint8_t id) {
        std::vector<uint8_t> bytes(kWriteSize);
        for (int w = 0; w < kWrites; ++w) {
            // Each write: its writer's id, its number, then a pattern of both.
            for (uint64_t i = 0; i < kWriteSize; ++i)
                bytes[i] = uint8_t(id * 101 + w * 7 + i);
            bytes[0] = id;
            bytes[1] = uint8_t(w);
            while (stream->bufferedBytes() > 512 * 1024)
                std::this_thread::yield();
            ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
        }
    };
    std::vector<uint8_t> out;
    std::thread taker([&] {
        std::vector<uint8_t> copy(1366);
        for (;;) {
            uint8_t* buffer = copy.data();
            uint32_t length = 0;
            const uint8_t* external = nullptr;
            NUDPStreamChunk* chunk = nullptr;
            if (!stream->takePackets(&buffer, &length, 1, 1366, &external, &chunk)) {
                if (!writing.load())
                    return;
                std::this_thread::yield();
                continue;
            }
            const uint8_t* bytes = external ? external : copy.data();
            out.insert(out.end(), bytes, bytes + length);
            if (chunk)
                chunk->release();
        }
    });
    std::thread first(writer, uint8_t(1));
    std::thread second(writer, uint8_t(2));
    first.join();
    second.join();
    writing.store(false);
    taker.join();
    ASSERT_EQ(out.size(), 2 * kWrites * kWriteSize);
    int next[3] = { 0, 0, 0 };
    for (uint64_t at = 0; at < out.size(); at += kWriteSize) {
        uint8_t id = out[at];
        ASSERT_TRUE(id == 1 || id == 2) << "at " << at;
        int w = next[id]++;
        ASSERT_EQ(out[at + 1], uint8_t(w)) << "writer " << int(id) << "'s writes in order";
        for (uint64_t i = 2; i < kWriteSize; ++i)
            ASSERT_EQ(out[at + i], uint8_t(id * 101 + w * 7 + i)) << "at " << at + i;
    }
    EXPECT_EQ(next[1], kWrites);
    EXPECT_EQ(next[2], kWrites);
}
